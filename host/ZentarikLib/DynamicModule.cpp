#include <ZentarikLib/DynamicModule.h>

#include <dlfcn.h>

namespace Zentarik
{

DynamicModule::~DynamicModule() = default;
ModuleOpener::~ModuleOpener() = default;

namespace
{

class PosixModule : public DynamicModule
{
public:
    explicit PosixModule(void* handle) : m_handle(handle) {}
    ~PosixModule() override { dlclose(m_handle); }
    PosixModule(const PosixModule&) = delete;
    PosixModule& operator=(const PosixModule&) = delete;

    void* symbol(const char* name) const override
    {
        // dlsym may legitimately return null for a symbol that exists; only exported plugin entries are
        // looked up here, and none of them is null, so null means "not exported".
        return dlsym(m_handle, name);
    }

private:
    void* m_handle;
};

} // namespace

std::unique_ptr<DynamicModule> PosixModuleOpener::open(const Filesystem::Path& path, std::string& error)
{
    dlerror();
    void* handle = dlopen(path.str().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* reason = dlerror();
        error = reason ? reason : "unknown error";
        return nullptr;
    }
    return std::make_unique<PosixModule>(handle);
}

} // namespace Zentarik
