// The built module as the host sees it: loaded through the host's loader (never linked), its exports,
// plugin object, factories, stream algorithms, workspace conversion and embedded resource.

#include <ZentarikNDI/SerialPortTable.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/AlgorithmControllerFactory.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/Controller.h>
#include <ZentarikLib/FactoryRegistry.h>
#include <ZentarikLib/PluginAutoRegistrationGuard.h>
#include <ZentarikLib/PluginBase.h>
#include <ZentarikLib/PluginLoader.h>
#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>
#include <ZentarikStream/Data.h>
#include <ZentarikStream/Stream.h>

#include <ndisim/Simulator.h>

#include <QApplication>
#include <QFile>
#include <QResource>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Zentarik;
using namespace std::chrono_literals;

namespace
{

constexpr const char* kModule = ZNDI_PLUGIN_MODULE;
constexpr const char* kPluginId = "Zentarik.NDI";
constexpr const char* kResource = ":/tools/dummy_tool.rom";

// Loads the module in SetUp; the test destroys what it made from the factories before TearDown unloads.
class PluginModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Taken before loading, so tests can check that the module adds exactly one conversion and
        // that unloading brings the number back.
        conversionsBefore = WorkspaceConversionRegistry::instance().size();
        const PluginLoader::LoadResult result = loader.load(kModule);
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // is why TearDown asks whether the module is loaded.
        ASSERT_TRUE(result.ok) << result.error;
        ASSERT_EQ(result.pluginId, kPluginId);
    }

    void TearDown() override
    {
        if (loader.isLoaded(kPluginId))
        {
            EXPECT_TRUE(loader.unload(kPluginId));
        }
    }

    // Looked up anew on each call rather than stored: the registry answers null once the module is
    // unloaded, and a kept pointer would dangle.
    AlgorithmFactory* factory() const { return FactoryRegistry::instance().algorithmFactory("NDITracking"); }

    // The object's virtual functions and destructor are code inside the module, so it must be gone
    // before the module is unmapped. A refused or unknown id gives null.
    std::unique_ptr<Algorithm> create(const std::string& id) const
    {
        return FactoryRegistry::instance().createAlgorithm(id);
    }

    std::size_t conversionsBefore = 0;
    PluginLoader loader;
};

// A simulated Vega on 127.0.0.1:<port>.
struct SimulatedVega
{
    // The configuration is built in a lambda called on the spot because the simulator needs it
    // complete in the initialiser list, before the constructor body runs.
    explicit SimulatedVega(ndisim::Faults faults = {})
        : sim(
              []
              {
                  ndisim::SimulatorConfig config;
                  config.device.system = ndisim::SystemKind::Vega;
                  return config;
              }())
    {
        sim.setFaults(faults);
        // Asking for port 0 lets the system pick a free one, so parallel runs do not collide. A
        // failed listen leaves 0, which a test can check before connecting.
        port = sim.listenTcp("127.0.0.1", 0).value_or(0);
    }
    // Compares command names only, not their arguments. It sees what has been logged up to this
    // moment and does not wait; use waitForCommand for something still on its way.
    bool received(const std::string& command) const
    {
        for (const ndisim::LoggedCommand& c : sim.commandLog())
            if (c.name == command)
                return true;
        return false;
    }
    ndisim::Simulator sim;
    int port = 0;
};

Properties vegaAt(int port)
{
    Properties p;
    p.setParam("hardwareDevice", "127.0.0.1");
    p.setParam("hardwarePort", port);
    return p;
}

// Created on first use and shared by the process, as Qt allows one application object at a time.
// QApplication keeps references to argc and argv, so these are static too and must outlive it.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "plugin_module_test";
    static char* argv[] = {name, nullptr};
    // Must come before the constructor, which reads the variable to choose its platform plugin. A
    // value already in the environment wins, for instance to see the panels on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// Neither NDI algorithm nor stream.
class OtherAlgorithm : public Algorithm
{
public:
    void compute() override { setStatus(Success); }
};

} // namespace

TEST_F(PluginModule, DescriptorIsExactlyTheTextWithItsTerminator)
{
    // The module is already loaded: this only looks the variable up again.
    void* handle = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives null if the module is not resident. A handle that is returned counts as
    // one more reference, so it needs its own dlclose or the loader's unload would not unmap the
    // module.
    ASSERT_NE(handle, nullptr);
    // dlsym returns the address of the exported variable, not its value, hence the extra level of
    // pointer and the second null check on what it points to.
    auto* variable = static_cast<const char* const*>(dlsym(handle, "zentarikPluginDescriptor"));
    auto* id = reinterpret_cast<const char* (*)()>(dlsym(handle, "zentarikPluginId"));
    ASSERT_NE(variable, nullptr);
    ASSERT_NE(*variable, nullptr);
    ASSERT_NE(id, nullptr);
    // The text ends right after "pluginversion=". Since sizeof counts the terminator, any value
    // following the equals sign would fail the comparison at the last byte.
    static const char expected[] =
        "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=";
    EXPECT_EQ(std::memcmp(*variable, expected, sizeof expected), 0) << *variable; // NUL included
    EXPECT_EQ(std::strlen(*variable), sizeof expected - 1);
    EXPECT_STREQ(id(), kPluginId);
    dlclose(handle);

    // The same text as the loader parsed it: "hostversion=4.4.6" must come out as that version.
    const PluginDescriptor* parsed = loader.descriptor(kPluginId);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->hostVersion.str(), "4.4.6");
}

TEST_F(PluginModule, ExportsItsClassesAndKeepsTheClientInside)
{
    void* handle = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // Names are mangled by the Itanium C++ ABI: _ZTI marks a class's typeinfo, C1 a constructor,
    // and SystemTypeE1E a template argument of enum value 1. Typeinfo stands for the class here,
    // as dynamic_cast across modules depends on it.
    for (const char* symbol : {
             "zentarikPluginId", "zentarikCreatePlugin",
             "_ZTIN8Zentarik17NDITrackingStreamE",                                // NDITrackingStream
             "_ZTIN8Zentarik27PolarisAuroraTrackingStreamILNS_10SystemTypeE0EEE", // ...<PolarisSerial>
             "_ZTIN8Zentarik27PolarisAuroraTrackingStreamILNS_10SystemTypeE1EEE", // ...<PolarisVega>
             "_ZTIN8Zentarik27PolarisAuroraTrackingStreamILNS_10SystemTypeE2EEE", // ...<Aurora>
             "_ZN8Zentarik25NDITrackingInstrumentInfoC1Ev", // NDITrackingInstrumentInfo()
             "_ZTIN8Zentarik21NDITrackingControllerE",      // NDITrackingController
         })
        EXPECT_NE(dlsym(handle, symbol), nullptr) << symbol;
    // Hidden: the factories, the plugin class and the NDI client.
    for (const char* symbol : {"_ZTIN8Zentarik19NDIAlgorithmFactoryE", "_ZTIN8Zentarik9NDIPluginE",
                               "_ZN3ndi14serialPortNameB5cxx11Ei"})
        EXPECT_EQ(dlsym(handle, symbol), nullptr) << symbol;
    // Pairs with the dlopen above. dlsym on a handle also searches the libraries the module
    // depends on, so the null results above cover those as well.
    dlclose(handle);
}

TEST_F(PluginModule, PortTableHookReadsAndReplacesTheClientsTable)
{
    // The module is not linked, so the hook is fetched by symbol name and cast to function types
    // from the shared header; the test then works on the module's own copy of the table.
    void* handle = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto set = reinterpret_cast<SetSerialPortNamesFunction>(dlsym(handle, kSetSerialPortNamesSymbol));
    auto get = reinterpret_cast<SerialPortNameFunction>(dlsym(handle, kSerialPortNameSymbol));
    ASSERT_NE(set, nullptr);
    ASSERT_NE(get, nullptr);
    auto nameAt = [&](int index)
    {
        // The first call, without a buffer, only asks for the length; the second fetches the text.
        // An index outside the table gives -1, which max turns into an empty string instead of a
        // huge size.
        const int length = get(index, nullptr, 0);
        std::string name(static_cast<std::size_t>(std::max(length, 0)), '\0');
        get(index, name.data(), length + 1);
        return name;
    };

    EXPECT_EQ(nameAt(0), "/dev/ttyUSB0");
    EXPECT_EQ(nameAt(10), "/dev/ttyACM0");
    EXPECT_EQ(nameAt(19), "/dev/ttyS5");
    // The default table has the indices 0 to 19, so 20 and -1 are the nearest ones outside on
    // either side.
    EXPECT_EQ(get(20, nullptr, 0), -1);
    EXPECT_EQ(get(-1, nullptr, 0), -1);

    // One name shorter and one longer than the defaults. The new table replaces the old one as a
    // whole: index 2, a named port before, has no name afterwards.
    const char* names[] = {"/dev/pts/7", "/dev/a-rather-long-port-name"};
    set(names, 2);
    EXPECT_EQ(nameAt(0), "/dev/pts/7");
    EXPECT_EQ(nameAt(1), "/dev/a-rather-long-port-name");
    EXPECT_EQ(get(2, nullptr, 0), 0); // in the table, unnamed
    // Six bytes hold five characters and the terminator, so "/dev/a-rather-long-port-name" is cut
    // to "/dev/". The filling shows whether the buffer was written at all.
    char cut[6] = "xxxxx";
    EXPECT_EQ(get(1, cut, sizeof cut), 28); // the full length, the text cut to the buffer
    EXPECT_STREQ(cut, "/dev/");

    set(nullptr, -1);
    // A null table with the count -1 brings the built-in names back.
    EXPECT_EQ(nameAt(0), "/dev/ttyUSB0");
    dlclose(handle);
}

TEST_F(PluginModule, PluginObjectTellsWhatItIs)
{
    PluginBase* plugin = loader.plugin(kPluginId);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->description(), "Plugin for real-time streaming from NDI tracking systems");
    EXPECT_EQ(plugin->description().size(), 56U);
    EXPECT_EQ(plugin->dependencies(), std::vector<std::string>{"Zentarik.Stream"});
    EXPECT_FALSE(plugin->vendor().empty());
    // The guard is asked separately from the loader, since the module reports itself there; the
    // last test checks that unloading clears the entry.
    EXPECT_TRUE(PluginAutoRegistrationGuard::isLoaded(kPluginId));
}

TEST_F(PluginModule, InitializeRegistersBothFactoriesAndTheConversion)
{
    ASSERT_NE(factory(), nullptr);
    EXPECT_TRUE(factory()->isEnabled());
    AlgorithmControllerFactory* controllers = FactoryRegistry::instance().controllerFactory("NDITracking");
    ASSERT_NE(controllers, nullptr);
    EXPECT_TRUE(controllers->isEnabled());

    struct Expected
    {
        const char* id;
        const char* category;
        const char* name;
    };
    // In the order of registration, because the loop below compares by index. The display name is
    // the last component of the category: "IO;NDI Tracking;Aurora" gives "Aurora".
    const Expected expected[] = {
        {"NDITracking.PolarisVegaTrackingStream", "IO;NDI Tracking;Polaris Vega/Lyra", "Polaris Vega/Lyra"},
        {"NDITracking.PolarisVicraTrackingStream", "IO;NDI Tracking;Polaris Vicra/Spectra",
         "Polaris Vicra/Spectra"},
        {"NDITracking.AuroraTrackingStream", "IO;NDI Tracking;Aurora", "Aurora"},
    };
    const auto descriptors = factory()->algorithmDescriptors();
    // Fatal, because the loop indexes three descriptors without checking again.
    ASSERT_EQ(descriptors.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(descriptors[i]->id, expected[i].id);
        EXPECT_EQ(descriptors[i]->category, expected[i].category);
        EXPECT_EQ(descriptors[i]->priority, 0);
        EXPECT_EQ(descriptors[i]->version, 1);
        EXPECT_EQ(descriptors[i]->defaultProperties, nullptr);
        EXPECT_TRUE(descriptors[i]->isIo());

        std::unique_ptr<Algorithm> algorithm = create(expected[i].id);
        ASSERT_NE(algorithm, nullptr);
        EXPECT_EQ(algorithm->factoryInfo().id, expected[i].id);
        EXPECT_EQ(algorithm->factoryInfo().name, expected[i].name);
        EXPECT_TRUE(algorithm->factoryInfo().data.empty());
        // The way back from an object to its id. The three algorithms differ only in their stream
        // type, so this must tell the template instances apart.
        EXPECT_EQ(factory()->algorithmId(*algorithm), std::optional<std::string>(expected[i].id));
        auto* streamAlgorithm = dynamic_cast<StreamIoAlgorithm*>(algorithm.get());
        ASSERT_NE(streamAlgorithm, nullptr);
        // Creating an algorithm does not create its stream; compute does.
        EXPECT_EQ(streamAlgorithm->stream(), nullptr);
    }

    const auto conversions = WorkspaceConversionRegistry::instance().conversions();
    // Exactly one more than before loading, so a conversion registered twice would fail even
    // though the search below would still find it.
    ASSERT_EQ(conversions.size(), conversionsBefore + 1);
    bool found = false;
    for (const auto& c : conversions)
        found = found ||
                (c.description == "Renamed PolarisAuroraTrackingStream to camera-specific TrackingStream" &&
                 c.version == 33);
    EXPECT_TRUE(found);
}

// Tries the refusal at each level: the predicate, the creator called directly, creation through
// the registry, and the list of compatible descriptors.
TEST_F(PluginModule, AlgorithmsAreOnlyForAnEmptyDataList)
{
    const AlgorithmFactory::Descriptor* d =
        factory()->algorithmDescriptor("NDITracking.AuroraTrackingStream");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->compatibility);
    ASSERT_TRUE(d->creator);
    DataList one;
    one.add(std::make_shared<Data>());
    EXPECT_TRUE(d->compatibility(DataList{}));
    EXPECT_FALSE(d->compatibility(one));
    // The creator checks the data itself, so a caller that skips the predicate still gets null and
    // no algorithm.
    EXPECT_EQ(d->creator(one), nullptr);
    EXPECT_EQ(FactoryRegistry::instance().createAlgorithm(d->id, one), nullptr);
    EXPECT_EQ(factory()->compatibleDescriptors(one).size(), 0U);
    EXPECT_EQ(factory()->compatibleDescriptors(DataList{}).size(), 3U);
    EXPECT_EQ(create("NDITracking.PolarisAuroraTrackingStream"), nullptr); // the old id is gone
}

// What compute does with the open and start flags, against a live simulator.
struct FlagCase
{
    const char* name;
    // A vector of pairs rather than a map, so the keys are set in the order written and a repeated
    // key would stay visible.
    std::vector<std::pair<const char*, bool>> flags; // in this order, one configure
    int status;
    // The state right after compute; the test derives from it which commands the device must have
    // received.
    Stream::State state;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FlagCase. Without it, failures would print the parameter as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds the parameter to the existing fixture. TestWithParam would not do, as PluginModule already
// derives from Test and there would be two of them.
class PluginFlags : public PluginModule, public ::testing::WithParamInterface<FlagCase>
{
};

TEST_P(PluginFlags, ComputeOpensAndStartsAsConfigured)
{
    const FlagCase& c = GetParam();
    // Declared before the algorithm so that it is destroyed after it: the stream can still talk to
    // its device while it closes.
    SimulatedVega vega;
    ASSERT_NE(vega.port, 0);
    {
        std::unique_ptr<Algorithm> algorithm = create("NDITracking.PolarisVegaTrackingStream");
        ASSERT_NE(algorithm, nullptr);
        Properties p = vegaAt(vega.port);
        for (const auto& [key, value] : c.flags)
            p.setParam(key, value);
        algorithm->configure(&p);
        algorithm->compute();
        EXPECT_EQ(algorithm->status(), c.status);
        // The cast to a reference throws on a wrong type, which fails the test; the pointer
        // checked below is the stream itself.
        Stream* stream = dynamic_cast<StreamIoAlgorithm&>(*algorithm).stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->currentState(), c.state);
        // Checked in both directions: a closed case must not have sent INIT, and a merely open one
        // must not have sent TSTART.
        EXPECT_EQ(vega.received("INIT"), c.state != Stream::State::Closed);
        EXPECT_EQ(vega.received("TSTART"), c.state == Stream::State::Running);
    }
}

// The case names become part of the test names, where GoogleTest allows only letters, digits and
// underscores. A start flag without an open flag is no error: status 0 and a closed stream.
INSTANTIATE_TEST_SUITE_P(
    Flags, PluginFlags,
    ::testing::Values(
        FlagCase{"none", {}, 0, Stream::State::Closed},
        FlagCase{"startWithoutOpen", {{"start", true}}, 0, Stream::State::Closed},
        FlagCase{"openFalseWinsOverConnect", {{"open", false}, {"connect", true}}, 0, Stream::State::Closed},
        FlagCase{"autoOpenFalseWinsOverConnect",
                 {{"autoOpen", false}, {"connect", true}},
                 0,
                 Stream::State::Closed},
        FlagCase{"connect", {{"connect", true}}, 0, Stream::State::Open},
        FlagCase{"openAndStart", {{"open", true}, {"start", true}}, 0, Stream::State::Running},
        FlagCase{"autoOpenAutoStart", {{"autoOpen", true}, {"autoStart", true}}, 0, Stream::State::Running},
        FlagCase{"startFalseWinsOverAutoStart",
                 {{"open", true}, {"start", false}, {"autoStart", true}},
                 0,
                 Stream::State::Open}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// One flag comes from each configuration, so the stream runs only if the second one left "open"
// alone and the first had not fixed the start flag.
TEST_F(PluginModule, FlagsKeepTheirValueWhenAConfigurationOmitsThem)
{
    SimulatedVega vega;
    std::unique_ptr<Algorithm> algorithm = create("NDITracking.PolarisVegaTrackingStream");
    Properties first = vegaAt(vega.port);
    first.setParam("open", true);
    algorithm->configure(&first);
    // The address is given again, so the result depends on the flags alone and not on whether
    // other settings survive.
    Properties second = vegaAt(vega.port);
    second.setParam("autoStart", true);
    algorithm->configure(&second);
    algorithm->compute();
    EXPECT_EQ(algorithm->status(), 0);
    EXPECT_EQ(dynamic_cast<StreamIoAlgorithm&>(*algorithm).stream()->currentState(), Stream::State::Running);
}

TEST_F(PluginModule, FailedOpenGivesStatusOneAndNeverStarts)
{
    SimulatedVega vega;
    // Listening first and stopping then yields a port that was just in use and now refuses
    // connections, which is surer than a guessed number.
    vega.sim.stop(); // nothing listens on its port any more
    Log::Capture log(1);
    std::unique_ptr<Algorithm> algorithm = create("NDITracking.PolarisVegaTrackingStream");
    Properties p = vegaAt(vega.port);
    p.setParam("open", true);
    p.setParam("start", true);
    algorithm->configure(&p);
    algorithm->compute();
    // A failed open differs from a failed construction: both give status 1, but here the stream
    // stays, so its settings can be corrected and tried again.
    EXPECT_EQ(algorithm->status(), 1);
    Stream* stream = dynamic_cast<StreamIoAlgorithm&>(*algorithm).stream();
    ASSERT_NE(stream, nullptr); // kept, not opened
    EXPECT_EQ(stream->currentState(), Stream::State::Closed);
    EXPECT_EQ(log.count(Log::Error, "NDI", "Connection could not be established!"), 1U);
    EXPECT_EQ(log.countContaining("start"), 0U); // start() was not called: no refusal logged either
    EXPECT_EQ(log.countContaining("Could not instantiate"), 0U);

    // A second compute replaces the stream; it fails again.
    algorithm->compute();
    EXPECT_EQ(algorithm->status(), 1);
    EXPECT_NE(dynamic_cast<StreamIoAlgorithm&>(*algorithm).stream(), nullptr);
}

TEST_F(PluginModule, ConfigurationWithoutStreamIsWhatConfigureReceived)
{
    std::unique_ptr<Algorithm> algorithm = create("NDITracking.AuroraTrackingStream");
    Properties empty;
    algorithm->configuration(&empty);
    EXPECT_EQ(empty, Properties()); // nothing before any configure

    Properties given("named");
    given.setParam("hardwareDevice", "/dev/ttyUSB3");
    given.setParam("open", true);
    given.setParam("systemType", 2);
    // Nested entries are included to show that the stored copy is deep and not just the top level.
    given.addSubProperties("TrackingTargets")->addSubProperties("tool")->setParam("Path", "/x.rom");
    algorithm->configure(&given);
    Properties written;
    algorithm->configuration(&written);
    // Compared as a whole, so flags, an unasked-for "systemType" and the nested tool must all come
    // back as given, with nothing added.
    Properties expected = given;
    expected.setName(""); // the stored copy is unnamed
    EXPECT_EQ(written, expected);
    algorithm->configuration(nullptr); // no effect, no crash
}

TEST_F(PluginModule, ConfigurationWithStreamIsTheStreams)
{
    std::unique_ptr<Algorithm> algorithm = create("NDITracking.PolarisVegaTrackingStream");
    // Nothing needs to listen on this port: without an open flag, compute builds and configures
    // the stream but makes no connection.
    Properties p = vegaAt(1234);
    p.setParam("start", true);
    algorithm->configure(&p);
    algorithm->compute(); // never opened: no "open" given
    ASSERT_EQ(algorithm->status(), 0);
    Properties written;
    algorithm->configuration(&written);
    std::string device;
    int port = 0;
    EXPECT_TRUE(written.param("hardwareDevice", device));
    EXPECT_EQ(device, "127.0.0.1");
    EXPECT_TRUE(written.param("hardwarePort", port));
    EXPECT_EQ(port, 1234);
    // Unlike the case without a stream, where the received properties come back with their flags,
    // the stream now writes its own settings.
    EXPECT_FALSE(written.hasParam("start")); // the flags are never written
    // Not given above, so it can only come from the stream.
    EXPECT_TRUE(written.hasParam("binaryQueryMode"));
}

TEST_F(PluginModule, TakenStreamIsTheHostsAndReleasedOtherwise)
{
    SimulatedVega vega;
    // Outlives the algorithm's block but not the simulator declared before it, so the stream still
    // has its device when it closes.
    std::shared_ptr<Data> taken;
    {
        std::unique_ptr<Algorithm> algorithm = create("NDITracking.PolarisVegaTrackingStream");
        Properties p = vegaAt(vega.port);
        p.setParam("open", true);
        p.setParam("start", true);
        algorithm->configure(&p);
        algorithm->compute();
        ASSERT_EQ(algorithm->status(), 0);
        // Hands over shared ownership of the stream; the algorithm keeps its own pointer until
        // releaseStream below.
        DataList output = algorithm->takeOutput();
        ASSERT_EQ(output.size(), 1U);
        taken = output.at(0);
        EXPECT_TRUE(algorithm->takeOutput().empty()); // never twice
        auto& streamAlgorithm = dynamic_cast<StreamIoAlgorithm&>(*algorithm);
        // Lets go of the stream without closing it. The checks after the block show that neither
        // this nor the algorithm's destruction stops it.
        streamAlgorithm.releaseStream();
        EXPECT_EQ(streamAlgorithm.stream(), nullptr);
    }
    auto* stream = dynamic_cast<Stream*>(taken.get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->currentState(), Stream::State::Running); // alive, owned by the host's list
    // Must happen before TearDown, since the stream's code is in the module. Destroying the last
    // owner stops tracking, and the wait covers the time TSTOP needs to arrive.
    taken.reset();                                             // closes the stream
    EXPECT_TRUE(vega.sim.waitForCommand("TSTOP", 20s));
}

TEST_F(PluginModule, ControllerFactoryGivesTheNdiPanelOnlyToNdiAlgorithms)
{
    // The panel is a widget, and Qt aborts when a widget is made without an application object.
    application();
    AlgorithmControllerFactory* controllers = FactoryRegistry::instance().controllerFactory("NDITracking");
    ASSERT_NE(controllers, nullptr);
    // Both Polaris families give their stream the same default name, so the name does not tell
    // them apart; the algorithm's id does.
    const std::pair<const char*, const char*> streams[] = {
        {"NDITracking.PolarisVegaTrackingStream", "NDI Polaris Tracking Stream"},
        {"NDITracking.PolarisVicraTrackingStream", "NDI Polaris Tracking Stream"},
        {"NDITracking.AuroraTrackingStream", "NDI Aurora Tracking Stream"},
    };
    for (const auto& [id, streamName] : streams)
    {
        SCOPED_TRACE(id);
        std::unique_ptr<Algorithm> algorithm = create(id);
        algorithm->compute(); // a closed stream for the panel
        ASSERT_EQ(algorithm->status(), 0);
        Stream* stream = dynamic_cast<StreamIoAlgorithm&>(*algorithm).stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->name(), streamName);
        EXPECT_EQ(stream->currentState(), Stream::State::Closed);
        std::unique_ptr<AlgorithmController> panel = controllers->createController(algorithm.get());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->algorithm(), algorithm.get());
        // Asked through Qt's meta-object, because the module is not linked and the test only sees
        // the host's base class.
        EXPECT_STREQ(panel->metaObject()->className(), "Zentarik::NDITrackingController");
        panel->init();
        panel.reset(); // before its algorithm
    }
    OtherAlgorithm other;
    // An algorithm of another kind is turned down with null, as is a null pointer, so the host can
    // ask with whatever it has.
    EXPECT_EQ(controllers->createController(&other), nullptr);
    EXPECT_EQ(controllers->createController(nullptr), nullptr);
}

// The legacy conversion as the host runs it.
TEST_F(PluginModule, ConversionRenamesLegacyEntriesBySystemType)
{
    Properties workspace;
    Properties* algorithms = workspace.addSubProperties("Algorithms");
    // Appends one old-style entry; without a value the "systemType" key is missing altogether.
    // Repeated calls add further entries of the same name, which the order check below relies on.
    auto legacy = [&](std::optional<int> systemType)
    {
        Properties* b = algorithms->addSubProperties("NDITracking.PolarisAuroraTrackingStream");
        if (systemType)
            b->setParam("systemType", *systemType);
        b->setParam("hardwareDevice", "x");
        b->addSubProperties("TrackingTargets");
        return b;
    };
    legacy(1);
    algorithms->addSubProperties("Other.Algorithm")->setParam("systemType", 2);
    legacy(2);
    legacy(std::nullopt);
    legacy(3);
    // Differs from the old id only in the case of its first letter and has a valid type, so it
    // shows that the comparison is case-sensitive.
    algorithms->addSubProperties("ndiTracking.PolarisAuroraTrackingStream")->setParam("systemType", 0);
    legacy(0);

    const auto changed = WorkspaceConversionRegistry::instance().convert(workspace, "ws.xml");
    // The description is listed once per conversion that changed something, although three entries
    // were renamed.
    EXPECT_EQ(changed, std::vector<std::string>{
                           "Renamed PolarisAuroraTrackingStream to camera-specific TrackingStream"});
    std::vector<std::string> names;
    for (const Properties* b : algorithms->subProperties())
        names.push_back(b->name());
    // Order and number stay as they were. Type 1 became Vega, 2 Aurora and 0 Vicra; the entries
    // with no type and with type 3 keep the old id, as do the two with foreign names.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "NDITracking.PolarisVegaTrackingStream", "Other.Algorithm",
                         "NDITracking.AuroraTrackingStream", "NDITracking.PolarisAuroraTrackingStream",
                         "NDITracking.PolarisAuroraTrackingStream", "ndiTracking.PolarisAuroraTrackingStream",
                         "NDITracking.PolarisVicraTrackingStream"}));
    // Only the name changed.
    const Properties* first = algorithms->subProperties()[0];
    int systemType = -1;
    // The type stays in the entry although the new id already implies it.
    EXPECT_TRUE(first->param("systemType", systemType));
    EXPECT_EQ(systemType, 1);
    EXPECT_NE(first->subProperties("TrackingTargets"), nullptr);

    // Converted entries are new ids: a second run changes nothing.
    const Properties once = workspace;
    // The two entries that kept the old id are met again here and must again count as no change.
    EXPECT_TRUE(WorkspaceConversionRegistry::instance().convert(workspace, "ws.xml").empty());
    EXPECT_EQ(workspace, once);
}

TEST_F(PluginModule, ConversionLeavesWorkspacesWithoutLegacyEntriesAlone)
{
    // No "Algorithms" section at all: the conversion must look for it without creating it, or
    // saving the workspace would add an empty one.
    Properties none;
    none.addSubProperties("Data")->setParam("x", 1);
    const Properties noneBefore = none;
    EXPECT_TRUE(WorkspaceConversionRegistry::instance().convert(none, "").empty());
    EXPECT_EQ(none, noneBefore);
    EXPECT_EQ(none.subProperties("Algorithms"), nullptr); // not created

    // No type, one above the known range 0 to 2 and one below it. None says which new id is right,
    // so the entry must keep its old one.
    for (std::optional<int> value : {std::optional<int>(), std::optional<int>(3), std::optional<int>(-1)})
    {
        Properties ws;
        Properties* b =
            ws.addSubProperties("Algorithms")->addSubProperties("NDITracking.PolarisAuroraTrackingStream");
        if (value)
            b->setParam("systemType", *value);
        const Properties before = ws;
        // An empty result tells the host that nothing changed; the comparison with the copy
        // confirms it.
        EXPECT_TRUE(WorkspaceConversionRegistry::instance().convert(ws, "").empty());
        EXPECT_EQ(ws, before);
    }
}

TEST_F(PluginModule, EmbeddedDummyToolIsThereWhileLoadedAndGoneAfter)
{
    {
        // The block closes the file before unloading, since the resource's data lies in the
        // module's memory.
        QFile file(kResource);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(bytes.size(), 752);
        // The length is passed explicitly because the fourth byte is a NUL, at which the
        // constructor for plain strings would stop.
        EXPECT_EQ(bytes.left(4), QByteArray("NDI\0", 4));
        // Describes how the resource is stored. QFile unpacks it while reading, so the 752 bytes
        // above are the unpacked size.
        EXPECT_EQ(QResource(kResource).compressionAlgorithm(), QResource::ZlibCompression);
    }
    // Unloaded by hand to look at what remains: resource, guard, both factories and the conversion
    // must all be gone.
    ASSERT_TRUE(loader.unload(kPluginId));
    EXPECT_FALSE(QFile::exists(kResource));
    EXPECT_FALSE(QFile(kResource).open(QIODevice::ReadOnly));
    EXPECT_FALSE(PluginAutoRegistrationGuard::isLoaded(kPluginId));
    EXPECT_EQ(FactoryRegistry::instance().algorithmFactory("NDITracking"), nullptr);
    EXPECT_EQ(FactoryRegistry::instance().controllerFactory("NDITracking"), nullptr);
    EXPECT_EQ(WorkspaceConversionRegistry::instance().size(), conversionsBefore);
    // Really unmapped, so its statics (and the resource) went with it.
    void* handle = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
    // Null means that no reference is left. A handle still open from an earlier test in the same
    // process would keep the module mapped and fail here.
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr)
        dlclose(handle);

    // And back.
    const PluginLoader::LoadResult again = loader.load(kModule);
    // Loading again after a full unload shows that registration starts afresh; TearDown then
    // unloads this second instance.
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(QFile::exists(kResource));
}

// Qt's offscreen platform plugin leaves its screen objects behind at exit, and fontconfig its caches:
// not ours to find.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this function by its fixed name, hence extern "C". Each line is one
    // rule, matched against the module and function names in a leak's allocation stack.
    return "leak:libqoffscreen.so\nleak:libfontconfig\n";
}

// Qt is not built with ThreadSanitizer: its mutexes are invisible to it, so the panel's queued refresh
// from the stream's threads looks like a race inside Qt.
extern "C" const char* __tsan_default_suppressions()
{
    // Applies to reports with a frame in Qt's core library; races whose stacks stay in the plugin
    // or the host are still reported.
    return "race:libQt5Core.so\n";
}
