// A plugin module for the loader tests. Every step of its life is logged under "FakePlugin", so a test
// can capture the order in which the host creates, initialises and tears it down.

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/AlgorithmControllerFactory.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/Controller.h>
#include <ZentarikLib/FactoryBase.h>
#include <ZentarikLib/PluginAutoRegistrationGuard.h>
#include <ZentarikLib/PluginExports.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>
#include <ZentarikLib/ZentarikLibPlugin.h>

#include <memory>
#include <string>

namespace
{

using namespace Zentarik;

void note(const std::string& what)
{
    Log::log(Log::Information, "FakePlugin", std::string(FAKE_PLUGIN_ID) + ": " + what);
}

// Built when the library's static objects are initialised and destroyed when they are torn down,
// so its two notes frame all the others. It stands above guard because static objects of one
// source file are destroyed in reverse order: "module unloaded" is logged after guard has gone.
struct ModuleLifetime
{
    ModuleLifetime() { note("module loaded"); }
    ~ModuleLifetime() { note("module unloaded"); }
} moduleLifetime;

const char* pluginId()
{
    return FAKE_PLUGIN_ID;
}

// Takes the function rather than the id itself. While this object lives the id counts as loaded,
// so a test can ask the host whether the module is still in the process.
PluginAutoRegistrationGuard guard(&pluginId);

class EchoAlgorithm : public Algorithm
{
public:
    void compute() override { setStatus(Success); }
};

class FakeAlgorithmFactory : public AlgorithmFactory
{
public:
    FakeAlgorithmFactory() : AlgorithmFactory(std::string(FAKE_PLUGIN_ID) + "Factory", true)
    {
        Descriptor d;
        // qualifiedId() puts the factory name in front: for plugin Test.Good the id is
        // "Test.GoodFactory.Echo".
        d.id = qualifiedId("Echo");
        d.category = "Test;Echo";
        d.creator = [](const DataList&) { return std::make_unique<EchoAlgorithm>(); };
        d.compatibility = [](const DataList& data) { return data.empty(); };
        registerAlgorithm<EchoAlgorithm>(std::move(d));
    }
    ~FakeAlgorithmFactory() override { note("algorithm factory destroyed"); }
};

class FakeControllerFactory : public AlgorithmControllerFactory
{
public:
    FakeControllerFactory() : AlgorithmControllerFactory(std::string(FAKE_PLUGIN_ID) + "Factory", true) {}
    ~FakeControllerFactory() override { note("controller factory destroyed"); }
    std::unique_ptr<AlgorithmController> createController(Algorithm* algorithm) const override
    {
        // Null tells the registry that another factory may know the algorithm. A null argument
        // ends here too, since dynamic_cast of a null pointer gives null.
        if (!dynamic_cast<EchoAlgorithm*>(algorithm))
            return nullptr;
        return std::make_unique<AlgorithmController>(algorithm);
    }
};

// Shared by every copy of the conversion's function object; gone when the host drops the conversion.
struct ConversionToken
{
    ~ConversionToken() { note("conversion dropped"); }
};

class FakePlugin : public ZentarikLibPlugin
{
public:
    FakePlugin() { note("plugin created"); }
    ~FakePlugin() override { note("plugin destroyed"); }

    std::string vendor() const override { return "Test vendor"; }
    std::string description() const override { return "Fake plugin for the loader tests"; }
    std::vector<std::string> dependencies() const override
    {
        const std::string dependency = FAKE_PLUGIN_DEPENDENCY;
        // An empty setting means no dependency. Passed on as it is, it would ask for a plugin
        // whose id is empty.
        if (dependency.empty())
            return {};
        return {dependency};
    }
    int initialize() override
    {
        note("initialize");
        registerFactories(std::make_unique<FakeAlgorithmFactory>(), std::make_unique<FakeControllerFactory>(),
                          nullptr);
        // The local pointer ends with this method, so from then on the captured copies alone keep
        // the token alive, and its note marks the moment the last of them goes.
        auto token = std::make_shared<ConversionToken>();
        WorkspaceConversionRegistry::instance().addConversion(
            {std::string(FAKE_PLUGIN_ID) + " conversion", 1,
             [token](Properties& workspace, const Filesystem::Path&)
             {
                 workspace.setParam("convertedBy", FAKE_PLUGIN_ID);
                 return true;
             }});
        // The status is returned after everything has been registered. A module built with a
        // status such as 7 therefore leaves the loader factories and a conversion to take back.
        return FAKE_PLUGIN_INIT_STATUS;
    }
};

} // namespace

#ifndef FAKE_PLUGIN_NO_EXPORTS
// C linkage keeps the symbol names unmangled, so the loader can look them up by plain text;
// default visibility exports them even from a build that hides its symbols.
extern "C"
{
    // The symbol is a pointer variable, so a lookup gives the address of the pointer and has to be
    // dereferenced once to reach the text.
    __attribute__((visibility("default"))) const char* zentarikPluginDescriptor = FAKE_PLUGIN_DESCRIPTOR;

    __attribute__((visibility("default"))) const char* zentarikPluginId()
    {
        return pluginId();
    }

    __attribute__((visibility("default"))) Zentarik::PluginBase* zentarikCreatePlugin()
    {
        // Ownership passes to the caller, and deleting the object logs "plugin destroyed".
        return new FakePlugin;
    }
}
#endif
