#pragma once

#include <ZentarikLib/Filesystem.h>

#include <memory>
#include <string>

namespace Zentarik
{

/// A loaded module (shared library). Destroying it unloads the module; nothing obtained from `symbol`
/// may be used afterwards.
class DynamicModule
{
public:
    virtual ~DynamicModule();
    /// Address of the exported symbol `name` (for a variable, the variable's address), or null if the
    /// module does not export it.
    virtual void* symbol(const char* name) const = 0;
};

/// Opens modules; the platform's way of loading shared libraries sits behind it.
class ModuleOpener
{
public:
    virtual ~ModuleOpener();
    /// Loads the module at `path` with all its symbols resolved now. On failure returns null and writes the
    /// platform's reason to `error`.
    virtual std::unique_ptr<DynamicModule> open(const Filesystem::Path& path, std::string& error) = 0;
};

/// POSIX implementation (dlopen, dlsym, dlclose); modules are loaded with local symbol scope.
class PosixModuleOpener : public ModuleOpener
{
public:
    std::unique_ptr<DynamicModule> open(const Filesystem::Path& path, std::string& error) override;
};

} // namespace Zentarik
