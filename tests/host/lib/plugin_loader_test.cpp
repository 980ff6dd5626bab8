/*
 * Tests the plugin loader from opening a module to unloading it. Compiled fake plugins log each
 * step of their life, and Log::Capture turns the notes into a list whose order can be compared.
 * Faults in the exported symbols are played by an in-process opener that hands the loader pointers
 * from this program. Several tests look at process-wide registries, so they compare sizes from
 * before and after or check that names are gone. The last test covers the guard that tells which
 * modules are in the process.
 */
#include "TestApplication.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/ApplicationController.h>
#include <ZentarikLib/Controller.h>
#include <ZentarikLib/FactoryRegistry.h>
#include <ZentarikLib/PluginAutoRegistrationGuard.h>
#include <ZentarikLib/PluginBase.h>
#include <ZentarikLib/PluginLoader.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>
#include <ZentarikLib/ZentarikLibPlugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace Zentarik;

namespace
{

// The "FakePlugin" notes of the captured log, in order.
std::vector<std::string> fakePluginNotes(const Log::Capture& capture)
{
    std::vector<std::string> notes;
    for (const auto& e : capture.entries())
        if (e.category == "FakePlugin")
            notes.push_back(e.message);
    return notes;
}

TEST(PluginLoader, LoadsInitialisesAndUnloadsAModuleInOrder)
{
    // A controller is created further down, and its panels need an application object.
    ensureApplication();
    Log::Capture capture(Log::Detail);
    FactoryRegistry& registry = FactoryRegistry::instance();
    WorkspaceConversionRegistry& conversions = WorkspaceConversionRegistry::instance();
    // The registry is shared by the whole process, so growth is measured from here and not from
    // zero.
    const std::size_t conversionsBefore = conversions.size();
    {
        PluginLoader loader;
        const PluginLoader::LoadResult result = loader.load(FAKE_PLUGIN_GOOD);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.pluginId, "Test.Good");
        EXPECT_EQ(loader.loadedPluginIds(), std::vector<std::string>{"Test.Good"});
        EXPECT_TRUE(PluginAutoRegistrationGuard::isLoaded("Test.Good"));

        const PluginDescriptor* descriptor = loader.descriptor("Test.Good");
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(descriptor->hostVersion, (Version{4, 4, 6}));
        EXPECT_EQ(descriptor->buildFlags.size(), 2u);
        ASSERT_TRUE(loader.plugin("Test.Good"));
        EXPECT_EQ(loader.plugin("Test.Good")->vendor(), "Test vendor");

        // What initialize() handed over is usable through the host's registries.
        AlgorithmFactory* factory = registry.algorithmFactory("Test.GoodFactory");
        ASSERT_TRUE(factory);
        EXPECT_TRUE(registry.controllerFactory("Test.GoodFactory"));
        std::unique_ptr<Algorithm> algorithm = registry.createAlgorithm("Test.GoodFactory.Echo");
        ASSERT_TRUE(algorithm);
        EXPECT_EQ(factory->algorithmId(*algorithm), "Test.GoodFactory.Echo");
        algorithm->compute();
        EXPECT_EQ(algorithm->status(), Algorithm::Success);
        std::unique_ptr<AlgorithmController> controller = registry.createController(algorithm.get());
        ASSERT_TRUE(controller);
        EXPECT_EQ(controller->algorithm(), algorithm.get());
        // Both must go before the unload: the code of the Echo algorithm, its destructor included,
        // lies in the module. The controller goes first because it refers to the algorithm.
        controller.reset();
        algorithm.reset();

        ASSERT_EQ(conversions.size(), conversionsBefore + 1);
        Properties workspace;
        // convert() returns the names of the conversions that were applied; the parameter read
        // next proves that the plugin's function itself ran on this workspace.
        EXPECT_EQ(conversions.convert(workspace, "w.zws"), std::vector<std::string>{"Test.Good conversion"});
        std::string convertedBy;
        EXPECT_TRUE(workspace.param("convertedBy", convertedBy));
        EXPECT_EQ(convertedBy, "Test.Good");

        std::string error;
        ASSERT_TRUE(loader.unload("Test.Good", &error)) << error;
        EXPECT_TRUE(loader.loadedPluginIds().empty());
        EXPECT_FALSE(loader.plugin("Test.Good"));
    }
    EXPECT_FALSE(registry.algorithmFactory("Test.GoodFactory"));
    EXPECT_FALSE(registry.controllerFactory("Test.GoodFactory"));
    EXPECT_FALSE(registry.algorithmDescriptor("Test.GoodFactory.Echo"));
    EXPECT_EQ(conversions.size(), conversionsBefore);
    // The guard's destructor ran: the module really left the process.
    EXPECT_FALSE(PluginAutoRegistrationGuard::isLoaded("Test.Good"));

    // Everything whose destructor is module code has to be gone before the module is: first the
    // plugin object, then the controller factory, the algorithm factory and the conversion. A
    // module closed earlier would leave the host calling into unmapped code.
    const std::vector<std::string> expected = {
        "Test.Good: module loaded",
        "Test.Good: plugin created",
        "Test.Good: initialize",
        "Test.Good: plugin destroyed",
        "Test.Good: controller factory destroyed",
        "Test.Good: algorithm factory destroyed",
        "Test.Good: conversion dropped",
        "Test.Good: module unloaded",
    };
    EXPECT_EQ(fakePluginNotes(capture), expected);
}

TEST(PluginLoader, PluginsRegisterIntoTheApplicationsRegistry)
{
    // Declared first so that it is destroyed last, after the loader and the application that refer
    // to it.
    FactoryRegistry registry;
    ApplicationController application(registry);
    PluginLoader loader(&application);
    const auto result = loader.load(FAKE_PLUGIN_GOOD);
    ASSERT_TRUE(result.ok) << result.error;
    // The cast to the host's class succeeds only if module and host agree on its type information.
    auto* plugin = dynamic_cast<ZentarikLibPlugin*>(loader.plugin("Test.Good"));
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->applicationController(), &application);
    EXPECT_TRUE(registry.algorithmFactory("Test.GoodFactory"));
    // The process-wide registry must stay untouched, or two applications in one process would see
    // each other's plugins.
    EXPECT_FALSE(FactoryRegistry::instance().algorithmFactory("Test.GoodFactory"));
    loader.unloadAll();
    EXPECT_TRUE(registry.algorithmFactories().empty());
}

// One module the loader must refuse, with the fragment expected in its error.
struct Refusal
{
    const char* name;
    const char* path;
    const char* id; // what the module would register under, if it got that far
    const char* reason;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class PluginLoaderRefusal : public testing::TestWithParam<Refusal>
{
};

// After a refusal the host must look as it did before: no plugin listed, no guard alive, no
// factory and no additional conversion.
TEST_P(PluginLoaderRefusal, IsReportedAndLeavesNothingBehind)
{
    Log::Capture capture(Log::Detail);
    const std::size_t conversionsBefore = WorkspaceConversionRegistry::instance().size();
    PluginLoader loader;
    const auto result = loader.load(GetParam().path);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(GetParam().reason), std::string::npos) << result.error;
    EXPECT_TRUE(loader.loadedPluginIds().empty());
    const std::string id = GetParam().id;
    EXPECT_FALSE(PluginAutoRegistrationGuard::isLoaded(id)) << "module still loaded";
    EXPECT_FALSE(FactoryRegistry::instance().algorithmFactory(id + "Factory"));
    EXPECT_EQ(WorkspaceConversionRegistry::instance().size(), conversionsBefore);
    const auto notes = fakePluginNotes(capture);
    // A file that could not be opened leaves no notes at all. If the module did run, its last note
    // has to be the unloading.
    if (!notes.empty())
    {
        EXPECT_EQ(notes.back(), id + ": module unloaded");
    }
}

// The modules fail at different depths, from a file that does not exist to an initialize() that
// returns 7 after registering its factories. The lambda supplies the test names, for which
// googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modules, PluginLoaderRefusal,
    testing::Values(
        Refusal{"BadMagic", FAKE_PLUGIN_BAD_MAGIC, "Test.BadMagic", "does not begin with the magic string"},
        Refusal{"OtherHost", FAKE_PLUGIN_OTHER_HOST, "Test.OtherHost",
                "built for host version 4.5.0, this host is 4.4.6 (major and minor version must match)"},
        Refusal{"MissingDependency", FAKE_PLUGIN_MISSING_DEPENDENCY, "Test.MissingDependency",
                "it depends on plugin Test.NotThere, which is not loaded"},
        Refusal{"InitFails", FAKE_PLUGIN_INIT_FAILS, "Test.InitFails", "initialize() returned 7"},
        Refusal{"NoExports", FAKE_PLUGIN_NO_EXPORTS, "Test.NoExports",
                "does not export zentarikPluginDescriptor"},
        Refusal{"NoFile", ZNDI_LIB_DIR "/no_such_plugin.so", "", "Cannot load plugin"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The plugin registers its factories and conversion before it returns its failure status, so there
// is something to undo. The list has the same order as that of a regular unload.
TEST(PluginLoader, AFailedInitialisationIsUndoneInUnloadOrder)
{
    Log::Capture capture(Log::Detail);
    PluginLoader loader;
    ASSERT_FALSE(loader.load(FAKE_PLUGIN_INIT_FAILS).ok);
    const std::vector<std::string> expected = {
        "Test.InitFails: module loaded",
        "Test.InitFails: plugin created",
        "Test.InitFails: initialize",
        "Test.InitFails: plugin destroyed",
        "Test.InitFails: controller factory destroyed",
        "Test.InitFails: algorithm factory destroyed",
        "Test.InitFails: conversion dropped",
        "Test.InitFails: module unloaded",
    };
    EXPECT_EQ(fakePluginNotes(capture), expected);
}

TEST(PluginLoader, DependenciesDecideLoadAndUnloadOrder)
{
    Log::Capture capture(Log::Detail);
    {
        PluginLoader loader;
        // The dependency is known only from the plugin object, so the module is opened and the
        // plugin created before the load is refused.
        const auto early = loader.load(FAKE_PLUGIN_DEPENDENT);
        EXPECT_FALSE(early.ok);
        EXPECT_NE(early.error.find("depends on plugin Test.Good"), std::string::npos) << early.error;

        ASSERT_TRUE(loader.load(FAKE_PLUGIN_GOOD).ok);
        const auto late = loader.load(FAKE_PLUGIN_DEPENDENT);
        ASSERT_TRUE(late.ok) << late.error;

        std::string error;
        // Unloading is refused as long as another loaded plugin names this one as a dependency,
        // and the refusal changes nothing: the plugin stays loaded.
        EXPECT_FALSE(loader.unload("Test.Good", &error));
        EXPECT_EQ(error, "Plugin Test.Good is still needed by plugin Test.Dependent");
        EXPECT_TRUE(loader.isLoaded("Test.Good"));
        EXPECT_FALSE(loader.unload("Test.Unknown", &error));
        EXPECT_EQ(error, "Plugin Test.Unknown is not loaded");
        // Drops the notes of the refused first load, which already hold a "Test.Dependent: module
        // unloaded". The search below would find that one instead of the note written by the
        // loader's destructor.
        capture.clear();
    } // the loader unloads the last loaded first
    const auto notes = fakePluginNotes(capture);
    const auto dependentGone = std::find(notes.begin(), notes.end(), "Test.Dependent: module unloaded");
    const auto goodGone = std::find(notes.begin(), notes.end(), "Test.Good: module unloaded");
    // Both notes must exist before their positions are compared; a missing one would give end()
    // and could satisfy the comparison by accident.
    ASSERT_NE(dependentGone, notes.end());
    ASSERT_NE(goodGone, notes.end());
    EXPECT_LT(dependentGone, goodGone);
}

TEST(PluginLoader, RefusesAPluginIdThatIsAlreadyLoaded)
{
    PluginLoader loader;
    ASSERT_TRUE(loader.load(FAKE_PLUGIN_GOOD).ok);
    // The same file is opened while the first load is still in use. The refusal must give back
    // only its own hold on the module, and the checks below show that guard and factory survive.
    const auto again = loader.load(FAKE_PLUGIN_GOOD);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.error.find("plugin Test.Good is already loaded from"), std::string::npos) << again.error;
    // The first load is untouched.
    EXPECT_TRUE(PluginAutoRegistrationGuard::isLoaded("Test.Good"));
    EXPECT_TRUE(FactoryRegistry::instance().createAlgorithm("Test.GoodFactory.Echo"));
}

// In-process "modules": symbols served from this test, for descriptor and entry faults that a compiled
// module cannot easily show.
struct FakeExports
{
    // Holds the address of the pointer variable, as a symbol lookup does, and not the text itself.
    // In all three fields null means that the symbol is not exported.
    const void* descriptorVariable = nullptr;
    void* idFunction = nullptr;
    void* createFunction = nullptr;
};

class FakeModule : public DynamicModule
{
public:
    FakeModule(FakeExports exports, bool& closed) : m_exports(exports), m_closed(closed) {}
    // Destruction is how a module is closed, so the flag records that the loader let go of it. The
    // flag is a reference and must outlive the module.
    ~FakeModule() override { m_closed = true; }
    void* symbol(const char* name) const override
    {
        const std::string n = name;
        if (n == "zentarikPluginDescriptor")
            return const_cast<void*>(m_exports.descriptorVariable);
        if (n == "zentarikPluginId")
            return m_exports.idFunction;
        if (n == "zentarikCreatePlugin")
            return m_exports.createFunction;
        return nullptr;
    }

private:
    FakeExports m_exports;
    bool& m_closed;
};

class FakeOpener : public ModuleOpener
{
public:
    FakeOpener(FakeExports exports, bool& closed) : m_exports(exports), m_closed(closed) {}
    std::unique_ptr<DynamicModule> open(const Filesystem::Path&, std::string&) override
    {
        // Reset on opening, so a true value afterwards can only come from the destruction of the
        // module made here.
        m_closed = false;
        return std::make_unique<FakeModule>(m_exports, m_closed);
    }

private:
    FakeExports m_exports;
    bool& m_closed;
};

const char* goodDescriptor = "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|pluginversion=";
const char* nullDescriptor = nullptr;
// With a limit of 4096 the text has 4196 characters, so its terminator lies beyond the range the
// loader may search, while the memory up to there is still valid. The static string keeps the
// pointer good for the rest of the run.
const char* unterminatedDescriptor = []
{
    static std::string text(PluginDescriptor::maxLength + 100, 'x');
    return text.c_str();
}();

const char* inProcessId()
{
    return "Test.InProcess";
}
const char* emptyId()
{
    return "";
}

// Declares no dependencies, so the loader gets past that check and reaches the exception in
// initialize().
class ThrowingPlugin : public PluginBase
{
public:
    std::string vendor() const override { return ""; }
    std::string description() const override { return ""; }
    std::vector<std::string> dependencies() const override { return {}; }
    int initialize() override { throw std::runtime_error("no device"); }
};

// Also fills the create slot in cases that must fail earlier; were it reached there, the error
// would speak of a missing plugin and not match the expected reason.
PluginBase* createNone()
{
    return nullptr;
}
PluginBase* createThrows()
{
    throw std::runtime_error("boom");
}
PluginBase* createThrowingPlugin()
{
    return new ThrowingPlugin;
}

// Takes any function and lets it decay to a pointer. The language leaves the conversion to void*
// to the platform; POSIX systems support it because dlsym() returns functions in this form.
void* fn(auto f)
{
    return reinterpret_cast<void*>(f);
}

struct EntryFault
{
    const char* name;
    FakeExports exports;
    const char* reason;
};

void PrintTo(const EntryFault& f, std::ostream* os)
{
    *os << f.name;
}

class PluginLoaderEntryFault : public testing::TestWithParam<EntryFault>
{
};

TEST_P(PluginLoaderEntryFault, IsRefusedAndTheModuleClosed)
{
    // Declared before the loader so that it outlives the modules that write to it.
    bool closed = false;
    PluginLoader loader(nullptr, std::make_unique<FakeOpener>(GetParam().exports, closed));
    const auto result = loader.load("in-process");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(GetParam().reason), std::string::npos) << result.error;
    // Checked while the loader is still alive: the module has to be closed by the refusal itself,
    // not later by the loader's destructor.
    EXPECT_TRUE(closed);
}

// The cases follow the steps of a load: read the descriptor, find the id and create functions, ask
// for the id, create the plugin, initialise it. Exceptions from the last two steps must come back
// as error text instead of leaving load().
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginLoaderEntryFault,
    testing::Values(
        EntryFault{"NullDescriptor", {&nullDescriptor, fn(inProcessId), fn(createNone)}, "is a null pointer"},
        EntryFault{"Unterminated",
                   {&unterminatedDescriptor, fn(inProcessId), fn(createNone)},
                   "not terminated within 4096 bytes"},
        EntryFault{
            "NoIdFunction", {&goodDescriptor, nullptr, fn(createNone)}, "does not export zentarikPluginId"},
        EntryFault{"NoCreateFunction",
                   {&goodDescriptor, fn(inProcessId), nullptr},
                   "does not export zentarikCreatePlugin"},
        EntryFault{"EmptyId", {&goodDescriptor, fn(emptyId), fn(createNone)}, "its plugin id is empty"},
        EntryFault{"NoPlugin",
                   {&goodDescriptor, fn(inProcessId), fn(createNone)},
                   "zentarikCreatePlugin returned no plugin"},
        EntryFault{"CreateThrows",
                   {&goodDescriptor, fn(inProcessId), fn(createThrows)},
                   "zentarikCreatePlugin threw: boom"},
        EntryFault{"InitializeThrows",
                   {&goodDescriptor, fn(inProcessId), fn(createThrowingPlugin)},
                   "initialize() threw: no device"}),
    [](const testing::TestParamInfo<EntryFault>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

const char* ndiId()
{
    return "Zentarik.NDI";
}
const char* noId()
{
    return nullptr;
}

// The list holds one entry per living guard with an id, so the same id may appear more than once
// and counts as loaded until its last guard is gone.
TEST(PluginAutoRegistrationGuard, ListsTheIdWhileItLives)
{
    EXPECT_FALSE(PluginAutoRegistrationGuard::isLoaded("Zentarik.NDI"));
    {
        PluginAutoRegistrationGuard first(&ndiId);
        EXPECT_EQ(first.pluginId(), "Zentarik.NDI");
        {
            PluginAutoRegistrationGuard second(&ndiId);
            // A function that returns null and a null function pointer both give a guard without
            // an id. Neither adds an entry, so the count of empty ids below stays 0.
            PluginAutoRegistrationGuard none(&noId);
            PluginAutoRegistrationGuard null(nullptr);
            EXPECT_EQ(none.pluginId(), "");
            const auto ids = PluginAutoRegistrationGuard::loadedPluginIds();
            // first and second share the id and are listed separately. After the inner block one
            // entry is left, which is enough for isLoaded().
            EXPECT_EQ(std::count(ids.begin(), ids.end(), "Zentarik.NDI"), 2);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), ""), 0);
        }
        // One entry per living guard.
        EXPECT_TRUE(PluginAutoRegistrationGuard::isLoaded("Zentarik.NDI"));
    }
    EXPECT_FALSE(PluginAutoRegistrationGuard::isLoaded("Zentarik.NDI"));
}

} // namespace
