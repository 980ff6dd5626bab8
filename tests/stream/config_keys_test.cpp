// What a stream writes into its Properties block (keys, kinds, attributes, order) and what reading a
// block does to a closed stream; no device involved.
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Properties.h>

#include <gtest/gtest.h>

#include <ostream>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

using Attributes = Properties::Attributes;

// The measurement rate is an index into this list: the default 5 stands for 115200. The text must
// match the written attribute exactly, spaces included.
const std::string kRates = "9600, 14400, 19200, 38400, 57600, 115200, 921600, 1228739";

// The port names of the Windows client, so that COM3 is a known port and COM12 is not.
std::vector<std::string> windowsPortNames()
{
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i)
        names.push_back(i < 10 ? "COM" + std::to_string(i) : "\\\\.\\COM" + std::to_string(i));
    return names;
}

// Starts from an empty block, so each key found in the result was written by the stream itself.
template <typename S> Properties configurationOf(const S& stream)
{
    Properties p("stream");
    stream.configuration(&p);
    return p;
}

// Keeps the order in which the children are stored, so comparing the result checks their order as
// well as their names.
std::vector<std::string> childNames(const Properties& p)
{
    std::vector<std::string> names;
    for (const Properties* child : p.subProperties())
        names.push_back(child->name());
    return names;
}

template <typename S> void expectSerialDefaults()
{
    // The table is not handed to the stream; it has an effect just by existing. It therefore has
    // to be created before the block is written and stay in scope, so that the known ports do not
    // depend on the machine running the test.
    SerialPortTable ports(windowsPortNames());
    S stream;
    const Properties p = configurationOf(stream);

    // The comparison fixes the order too. A new serial stream writes neither hardwarePort nor
    // maxRange.
    EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"hardwareDevice", "measurementRate",
                                                        "binaryQueryMode", "selectedInstrument"}));
    Properties::Kind kind{};
    std::string text;
    ASSERT_TRUE(p.paramKind("hardwareDevice", kind));
    EXPECT_EQ(kind, Properties::Kind::Text);
    ASSERT_TRUE(p.param("hardwareDevice", text));
    EXPECT_EQ(text, "auto");
    EXPECT_EQ(p.paramAttributes("hardwareDevice"),
              (Attributes{{"label", "COM port"}, {"tooltip", "Auto-detect COM port upon open"}}));

    // Starts at a value that cannot be the expected one, so a read that left it untouched would be
    // noticed. The boolean below starts at false for the same reason.
    int rate = -1;
    ASSERT_TRUE(p.paramKind("measurementRate", kind));
    EXPECT_EQ(kind, Properties::Kind::Int);
    ASSERT_TRUE(p.param("measurementRate", rate));
    EXPECT_EQ(rate, 5);
    // The type number is the count of entries in the list of rates, eight.
    EXPECT_EQ(p.paramType("measurementRate"), 8);
    EXPECT_EQ(p.paramAttributes("measurementRate"), (Attributes{{"values", kRates}}));

    bool binary = false;
    ASSERT_TRUE(p.paramKind("binaryQueryMode", kind));
    EXPECT_EQ(kind, Properties::Kind::Bool);
    ASSERT_TRUE(p.param("binaryQueryMode", binary));
    EXPECT_TRUE(binary);
    EXPECT_TRUE(p.paramAttributes("binaryQueryMode").empty());

    EXPECT_EQ(childNames(p), std::vector<std::string>{"TrackingTargets"});
    const Properties* targets = p.subProperties("TrackingTargets");
    ASSERT_NE(targets, nullptr);
    // The tools block is written even when no tool is registered, marked as hidden and with
    // nothing in it.
    EXPECT_EQ(targets->attributes(), (Attributes{{"hidden", "true"}}));
    EXPECT_EQ(targets->numSubProperties(), 0u);
    EXPECT_TRUE(targets->paramNames().empty());

    ASSERT_TRUE(p.param("selectedInstrument", text));
    // The variable held "auto" from the earlier read, so the empty string was really read from the
    // block.
    EXPECT_EQ(text, "");
    EXPECT_EQ(p.paramAttributes("selectedInstrument"), (Attributes{{"hidden", "true"}}));
}

} // namespace

TEST(ConfigKeys, NewPolarisSerialStream)
{
    expectSerialDefaults<PolarisSerialTrackingStream>();
}
TEST(ConfigKeys, NewAuroraStream)
{
    expectSerialDefaults<AuroraTrackingStream>();
}

TEST(ConfigKeys, NewPolarisVegaStream)
{
    PolarisVegaTrackingStream stream;
    const Properties p = configurationOf(stream);
    // Compared with the serial streams, the TCP stream has a port number in place of the
    // measurement rate.
    EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"hardwareDevice", "hardwarePort", "binaryQueryMode",
                                                        "selectedInstrument"}));
    std::string text;
    ASSERT_TRUE(p.param("hardwareDevice", text));
    EXPECT_EQ(text, kDefaultPolarisVegaAddress);
    EXPECT_EQ(p.paramAttributes("hardwareDevice"), (Attributes{{"label", "IP address"}}));
    int port = 0;
    Properties::Kind kind{};
    ASSERT_TRUE(p.paramKind("hardwarePort", kind));
    EXPECT_EQ(kind, Properties::Kind::Int);
    ASSERT_TRUE(p.param("hardwarePort", port));
    EXPECT_EQ(port, 8765);
    EXPECT_TRUE(p.paramAttributes("hardwarePort").empty());
    EXPECT_EQ(p.paramType("hardwarePort"), 0);
    ASSERT_NE(p.subProperties("TrackingTargets"), nullptr);
}

namespace
{

// One device text and what saving makes of it. The text is given to a stream of the chosen
// connection type, and the last two fields are the expected results.
struct DeviceTextCase
{
    const char* name;
    // Chooses the stream: Polaris serial when true, Vega over TCP when false.
    bool serial;
    const char* device;
    const char* saved; // written and left in the stream
    // Whether the auto-detect tooltip must be present on the saved parameter.
    bool tooltip;
};

// A port is kept only in the form that the table holds, so COM12 is cleared while its long form
// stays. On TCP a dotted address anywhere in the text is enough, but a host name is cleared. The
// tooltip follows the text as it was set: an empty text has it, whereas an unknown port that is
// cleared to empty does not.
const DeviceTextCase kDeviceTexts[] = {
    {"KnownPort", true, "COM3", "COM3", false},
    {"LongFormOfPort12", true, "\\\\.\\COM12", "\\\\.\\COM12", false},
    {"ShortFormOfPort12", true, "COM12", "", false},
    {"AutoDetect", true, "auto-detect", "auto-detect", true},
    {"Empty", true, "", "", true},
    {"AddressOnSerial", true, "10.0.0.5", "", false},
    {"HostName", false, "tracker.local", "", false},
    {"DottedQuadWithinText", false, "cam 10.0.0.5:8765", "cam 10.0.0.5:8765", false},
    {"PortNameOnTcp", false, "COM3", "", false},
};

// Case names in test listings and failures, instead of a dump of the struct's bytes.
void PrintTo(const DeviceTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigDeviceText : public ::testing::TestWithParam<DeviceTextCase>
{
};

// Sets the text on a new stream, saves once and then looks at both the block and the stream, since
// saving changes both.
template <typename S> void expectDeviceText(const DeviceTextCase& c)
{
    SerialPortTable ports(windowsPortNames());
    S stream;
    stream.setHardwareDevice(c.device);
    // The stream is passed as const, yet writing the block also clears a device text that fails
    // the check. Anything that has to see the text as it was set must read it before this call.
    const Properties p = configurationOf(stream);
    std::string text;
    ASSERT_TRUE(p.param("hardwareDevice", text));
    EXPECT_EQ(text, c.saved);
    EXPECT_EQ(stream.hardwareDevice(), c.saved) << "saving cleans the stream too";
    std::string tooltip;
    // The return value tells whether the attribute exists; its text is not compared here.
    EXPECT_EQ(p.paramAttribute("hardwareDevice", "tooltip", tooltip), c.tooltip);
}

} // namespace

TEST_P(ConfigDeviceText, IsCheckedWhenSaved)
{
    const DeviceTextCase& c = GetParam();
    if (c.serial)
        expectDeviceText<PolarisSerialTrackingStream>(c);
    else
        expectDeviceText<PolarisVegaTrackingStream>(c);
}

// The names become part of the test names, so each has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigDeviceText, ::testing::ValuesIn(kDeviceTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives one block with the keys of both connection types to both kinds of stream. Each takes over
// the address and the port number, even where it has no use for them.
TEST(ConfigKeys, SettingsAreReadWithoutChecksForEveryConnectionType)
{
    PolarisSerialTrackingStream serial;
    PolarisVegaTrackingStream tcp;
    Properties p;
    p.setParam("hardwareDevice", std::string("10.1.2.3"));
    p.setParam("hardwarePort", 1234);
    p.setParam("binaryQueryMode", false);
    p.setParam("measurementRate", 6);
    p.setParam("maxRange", 1);
    serial.configure(&p);
    tcp.configure(&p);

    // The getters are read before any block is written. Saving the serial stream further down
    // clears this address, since it is not a known port.
    EXPECT_EQ(serial.hardwareDevice(), "10.1.2.3");
    EXPECT_EQ(serial.hardwareIPPort(), 1234);
    EXPECT_EQ(serial.measurementRate(), 6);
    EXPECT_EQ(serial.maxRange(), 1) << "a closed stream takes any non-negative range";
    EXPECT_EQ(tcp.hardwareDevice(), "10.1.2.3");
    EXPECT_EQ(tcp.hardwareIPPort(), 1234);
    EXPECT_EQ(tcp.measurementRate(), 5) << "no measurement rates on TCP";

    bool binary = true;
    ASSERT_TRUE(configurationOf(serial).param("binaryQueryMode", binary));
    EXPECT_FALSE(binary);
    ASSERT_TRUE(configurationOf(tcp).param("binaryQueryMode", binary));
    EXPECT_FALSE(binary);
}

TEST(ConfigKeys, AbsentKeysChangeNothing)
{
    SerialPortTable ports(windowsPortNames());
    PolarisSerialTrackingStream stream;
    // COM3 is in the table, so writing the block does not clear it. Port, rate and tool are all
    // set away from a new stream's state, so a key that was reset to its default would show in the
    // comparison.
    stream.setHardwareDevice("COM3");
    stream.setMeasurementRate(2);
    stream.registerTool(NDITrackingInstrumentInfo{});
    const Properties before = configurationOf(stream);
    Properties empty;
    stream.configure(&empty);
    EXPECT_EQ(configurationOf(stream), before);
}

TEST(ConfigKeys, RemovedKeysOnlyWarn)
{
    LogLines log;
    PolarisVegaTrackingStream stream;
    const Properties before = configurationOf(stream);
    Properties p;
    // The two old keys get different values because the values do not matter: a key's presence
    // alone causes its warning.
    p.setParam("startAfterInit", true);
    p.setParam("blockingInit", false);
    stream.configure(&p);
    EXPECT_EQ(
        log.count(Log::Warning, "NDI", "Parameter 'startAfterInit' was removed as it was not used anymore"),
        1u);
    EXPECT_EQ(
        log.count(Log::Warning, "NDI", "Parameter 'blockingInit' was removed as it was not used anymore"),
        1u);
    EXPECT_EQ(configurationOf(stream), before);

    Properties one;
    one.setParam("blockingInit", true);
    // Drops the warnings of the first block. Without this the count for startAfterInit would still
    // find the old line.
    log.clear();
    stream.configure(&one);
    EXPECT_EQ(log.countContaining("startAfterInit"), 0u);
    EXPECT_EQ(log.countContaining("blockingInit"), 1u);
}

namespace
{

// A key that expects a number or a boolean, and a text that cannot be read as one.
struct WrongKindCase
{
    // Also used as the test name, so it must be a valid one and must not occur twice in the table.
    const char* key;
    const char* text;
};

// Texts where numbers or a boolean belong.
const WrongKindCase kWrongKinds[] = {
    {"measurementRate", "fast"},
    {"hardwarePort", "eighty"},
    {"binaryQueryMode", "sometimes"},
    {"maxRange", "wide"},
};

void PrintTo(const WrongKindCase& c, std::ostream* os)
{
    *os << c.key << " = \"" << c.text << '"';
}

class ConfigWrongKind : public ::testing::TestWithParam<WrongKindCase>
{
};

} // namespace

// Each case starts from a new stream and reads a block holding just the wrong value, so the
// warning and any change can come only from that key.
TEST_P(ConfigWrongKind, IsReportedNamingTheKeyAndChangesNothing)
{
    const WrongKindCase& c = GetParam();
    LogLines log;
    SerialPortTable ports(windowsPortNames());
    PolarisSerialTrackingStream stream;
    // A serial stream does not write hardwarePort, so comparing blocks would not reveal a changed
    // port. Port and range are therefore set beforehand and checked through their getters as well.
    stream.setHardwareIPPort(4321);
    stream.setMaxRange(1);
    const Properties before = configurationOf(stream);

    Properties p;
    p.setParam(c.key, std::string(c.text));
    stream.configure(&p);

    EXPECT_EQ(configurationOf(stream), before);
    EXPECT_EQ(stream.hardwareIPPort(), 4321);
    EXPECT_EQ(stream.maxRange(), 1);
    std::size_t warnings = 0;
    // Only warnings that mention the key are counted, so other log lines do not matter. A value
    // must be reported exactly once.
    for (const auto& e : log.entries())
        if (e.level == Log::Warning && e.message.find(c.key) != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigWrongKind, ::testing::ValuesIn(kWrongKinds),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(ConfigKeys, RegisteredToolsAreWrittenInOrderWithPathAndPort)
{
    PolarisVegaTrackingStream stream;
    NDITrackingInstrumentInfo a;
    a.name = "pointer.rom";
    a.path = "/roms/pointer.rom";
    a.port = 2;
    // The handle is set but must not be saved; the parameter names checked below are Path and Port
    // alone.
    a.portHandle = 11;
    NDITrackingInstrumentInfo b;
    b.name = "reference.rom";
    b.path = "/roms/reference.rom";
    stream.registerTool(a);
    stream.registerTool(b);

    const Properties p = configurationOf(stream);
    const Properties* targets = p.subProperties("TrackingTargets");
    ASSERT_NE(targets, nullptr);
    ASSERT_EQ(childNames(*targets), (std::vector<std::string>{"pointer.rom", "reference.rom"}));
    const Properties* first = targets->subProperties("pointer.rom");
    EXPECT_EQ(first->paramNames(), (std::vector<std::string>{"Path", "Port"}));
    std::string path;
    int port = 0;
    ASSERT_TRUE(first->param("Path", path));
    ASSERT_TRUE(first->param("Port", port));
    EXPECT_EQ(path, "/roms/pointer.rom");
    EXPECT_EQ(port, 2);
    ASSERT_TRUE(targets->subProperties("reference.rom")->param("Port", port));
    // The second tool was registered without a port and is saved with -1. The variable held 2 from
    // the first tool, so this value was read anew.
    EXPECT_EQ(port, -1);
}

TEST(ConfigKeys, TrackingTargetsReplaceTheRegisteredToolsOfAClosedStream)
{
    PolarisVegaTrackingStream stream;
    NDITrackingInstrumentInfo old;
    old.name = "old.rom";
    old.path = "/roms/old.rom";
    // This tool has to be gone after the block is read, which the exact list of names below
    // proves.
    stream.registerTool(old);

    Properties p;
    Properties* targets = p.addSubProperties("TrackingTargets");
    Properties* a = targets->addSubProperties("A");
    a->setParam("Path", std::string("/roms/a.rom"));
    a->setParam("Port", 3);
    targets->addSubProperties("B")->setParam("Port", 4); // no Path: dropped
    targets->addSubProperties("C")->setParam("Path", std::string("/roms/c.rom"));
    stream.configure(&p);

    const Properties saved = configurationOf(stream);
    const Properties* restored = saved.subProperties("TrackingTargets");
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(childNames(*restored), (std::vector<std::string>{"A", "C"}));
    int port = -1;
    std::string path;
    ASSERT_TRUE(restored->subProperties("A")->param("Port", port));
    EXPECT_EQ(port, 3);
    ASSERT_TRUE(restored->subProperties("C")->param("Port", port));
    // A block entry without a port differs from a tool registered without one: the entry reads as
    // 0, while the registered tool keeps -1.
    EXPECT_EQ(port, 0) << "no Port reads as port 0";
    ASSERT_TRUE(restored->subProperties("C")->param("Path", path));
    EXPECT_EQ(path, "/roms/c.rom");

    // Without the block the tools stay; an empty block removes them all.
    Properties without;
    // The block has another key but no tools block, so this checks that the tools depend on their
    // own block being present and not on any block being read.
    without.setParam("binaryQueryMode", true);
    stream.configure(&without);
    EXPECT_EQ(childNames(*configurationOf(stream).subProperties("TrackingTargets")),
              (std::vector<std::string>{"A", "C"}));
    Properties emptyBlock;
    // Present but without children: the tools are replaced by an empty list, unlike when the block
    // is absent.
    emptyBlock.addSubProperties("TrackingTargets");
    stream.configure(&emptyBlock);
    EXPECT_EQ(configurationOf(stream).subProperties("TrackingTargets")->numSubProperties(), 0u);
}

TEST(ConfigKeys, ATipOffsetIsSavedWithItsToolsBlockAndReadBack)
{
    PolarisVegaTrackingStream stream;
    Properties p;
    Properties* targets = p.addSubProperties("TrackingTargets");
    Properties* pointer = targets->addSubProperties("pointer");
    pointer->setParam("Path", std::string("/roms/pointer.rom"));
    // The three numbers have exact binary forms, so they can be compared for equality after being
    // saved and read back.
    pointer->setParam("TipX", 1.25);
    pointer->setParam("TipY", -0.5);
    pointer->setParam("TipZ", -160.125);
    Properties* partial = targets->addSubProperties("partial");
    partial->setParam("Path", std::string("/roms/partial.rom"));
    // A tip counts only when all three coordinates are given. The lone TipX is dropped, but the
    // tool itself stays registered.
    partial->setParam("TipX", 4.0); // no TipY, TipZ: no tip
    targets->addSubProperties("plain")->setParam("Path", std::string("/roms/plain.rom"));
    stream.configure(&p);

    const Properties saved = configurationOf(stream);
    const Properties* restored = saved.subProperties("TrackingTargets");
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(childNames(*restored), (std::vector<std::string>{"pointer", "partial", "plain"}));
    const Properties* withTip = restored->subProperties("pointer");
    // Port is listed although the block read above had none, because a tool is always saved with
    // it. The tip keys follow after it.
    EXPECT_EQ(withTip->paramNames(), (std::vector<std::string>{"Path", "Port", "TipX", "TipY", "TipZ"}));
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    ASSERT_TRUE(withTip->param("TipX", x) && withTip->param("TipY", y) && withTip->param("TipZ", z));
    EXPECT_EQ(x, 1.25);
    EXPECT_EQ(y, -0.5);
    EXPECT_EQ(z, -160.125);
    // Blocks without a whole tip are saved as before.
    EXPECT_EQ(restored->subProperties("partial")->paramNames(), (std::vector<std::string>{"Path", "Port"}));
    EXPECT_EQ(restored->subProperties("plain")->paramNames(), (std::vector<std::string>{"Path", "Port"}));

    // A tip registered with the tool is saved the same way.
    NDITrackingInstrumentInfo needle;
    needle.name = "needle";
    needle.path = "/roms/needle.rom";
    needle.tip = std::array<double, 3>{0.0, 0.0, -210.0};
    stream.registerTool(needle);
    ASSERT_TRUE(
        configurationOf(stream).subProperties("TrackingTargets")->subProperties("needle")->param("TipZ", z));
    // The variable held -160.125 from the first tool, so -210 shows that the needle's own tip was
    // written.
    EXPECT_EQ(z, -210.0);
}

TEST(ConfigKeys, ASelectedInstrumentWithoutInstrumentsStaysPending)
{
    LogLines log;
    PolarisVegaTrackingStream stream;
    Properties p;
    p.setParam("selectedInstrument", std::string("ndi-polaris-8700340"));
    stream.configure(&p);
    EXPECT_EQ(log.countContaining("setMainById"), 0u) << "no list to apply it to";
    // Starts with a text that no stream would save, so that the empty result below must have been
    // read. The pending id does not appear in the saved block.
    std::string selected = "unset";
    ASSERT_TRUE(configurationOf(stream).param("selectedInstrument", selected));
    EXPECT_EQ(selected, "") << "what is saved is the main instrument, and there is none yet";
}
