// The device text decides, before anything touches a port or a socket, whether and how a stream
// connects. The port table is set to the Windows names here, so the texts read as on the host's home.
#include "support/StreamTestSupport.h"

#include <gtest/gtest.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

std::vector<std::string> windowsPortNames()
{
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i)
        names.push_back(i < 10 ? "COM" + std::to_string(i) : "\\\\.\\COM" + std::to_string(i));
    return names;
}

// One device text with the complete list of errors its open must log. The lists are compared
// whole, so an extra, missing or reordered line fails the case.
struct AddressCase
{
    std::string device;
    std::vector<std::string> errors; // level-4 "NDI" lines, in order
};

// Keeps the log's order and drops other levels and categories, so progress lines such as the one
// announcing the search don't count as errors.
std::vector<std::string> errorLines(const LogLines& log)
{
    std::vector<std::string> lines;
    for (const auto& e : log.entries())
    {
        if (e.level == Log::Error && e.category == "NDI")
            lines.push_back(e.message);
    }
    return lines;
}

// kInvalid and kNoConnection are expected together, in this order, for a text that is neither an
// address, a known port nor a search. The other refusals log a single line. All of them are
// compared letter for letter.
const std::string kInvalid = "Invalid Ip address or COM port!";
const std::string kNoConnection = "Connection could not be established!";
const std::string kSerialOnly =
    "Serial is only supported for PolarisSerial and Aurora. Polaris Vega Aurora use "
    "TCP/IP communication. Please specify the device TCP address and port in the GUI";
const std::string kTcpOnly =
    "TCP/IP connection is only supported for PolarisVega. Polaris Serial and Polaris "
    "Aurora use serial connection. Please specify the serial port in the GUI";
const std::string kProbeFailed = "Failed to probe device!";
const std::string kNotFound = "No NDI tracking system found!";

// Each case gets a new log and a new stream, so neither a text nor an error carries over to the
// next one. Pass a null sim when there is no device to watch, and 0 as tcpPort to leave the
// stream's own port setting alone.
template <SystemType Type>
void expectRefused(const std::vector<AddressCase>& cases, const ndisim::Simulator* sim, int tcpPort)
{
    for (const AddressCase& c : cases)
    {
        SCOPED_TRACE("device text \"" + c.device + "\"");
        LogLines log;
        PolarisAuroraTrackingStream<Type> stream;
        stream.setHardwareDevice(c.device);
        // With the simulator's port set, a text such as localhost would lead to the simulator if
        // it were resolved, and the command log would show it.
        if (tcpPort > 0)
            stream.setHardwareIPPort(tcpPort);
        EXPECT_FALSE(stream.open());
        EXPECT_EQ(stream.currentState(), Stream::State::Closed);
        EXPECT_EQ(errorLines(log), c.errors) << log.dump();
        // An index of -1 means no such line: the refusal, the failed probe and the failed search
        // all come before the connecting step is announced.
        EXPECT_EQ(log.indexOfPrefix("Connecting to "), -1) << log.dump();
        // A search keeps the text it started from when nothing answers.
        EXPECT_EQ(stream.hardwareDevice(), c.device);
    }
    // Checked once after the loop, since a command sent by any of the cases would still be in the
    // log.
    if (sim != nullptr)
    {
        EXPECT_TRUE(sim->commandLog().empty()) << joinLines(sim->commandLines());
    }
}

} // namespace

TEST(OpenAddress, KnownPortNamesAreExactlyTheTwentyNamesOfThePortTable)
{
    // isKnownSerialPort is static and is handed no table, so it goes by the one installed here.
    // Install it before the first call.
    SerialPortTable ports(windowsPortNames());
    for (const std::string& name : windowsPortNames())
    {
        EXPECT_TRUE(PolarisSerialTrackingStream::isKnownSerialPort(name)) << name;
    }
    // Near misses, which show that the whole name is compared: a prefix missing from 10 on or
    // added below 10, numbers outside 1 to 20, lower case, and a trailing space.
    for (const std::string name : {"COM0", "COM10", "COM12", "COM21", "\\\\.\\COM9", "\\\\.\\COM21", "com3",
                                   "COM3 ", "", "auto", "/dev/ttyUSB0"})
    {
        EXPECT_FALSE(PolarisSerialTrackingStream::isKnownSerialPort(name)) << name;
    }
}

TEST(OpenAddress, KnownPortNamesFollowAReplacedTable)
{
    // Linux names (the client's default table there) or whatever a test installs.
    SerialPortTable ports({"/dev/ttyUSB0", "/dev/pts/42"});
    EXPECT_TRUE(AuroraTrackingStream::isKnownSerialPort("/dev/ttyUSB0"));
    EXPECT_TRUE(AuroraTrackingStream::isKnownSerialPort("/dev/pts/42"));
    EXPECT_FALSE(AuroraTrackingStream::isKnownSerialPort("COM1"));
    EXPECT_FALSE(AuroraTrackingStream::isKnownSerialPort(""));
}

TEST(OpenAddress, AnIpAddressIsADottedQuadAnywhereInTheText)
{
    struct Case
    {
        const char* text;
        bool address;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"192.168.0.100", true},
        {"999.999.999.999", true}, {"cam 10.0.0.5:8765", true},
        {"x1.2.3.4y", true},       {"1.2.3.4.5", true},
        {"1.2.3", false},          {"1234.5.6", false},
        {"camera.local", false},   {"", false},
        {"auto", false},           {"COM3", false},
        {"1..2.3.4", false},       {"a.b.c.d", false},
        {"1234.5.6.7", true},      {"12345.6.7", false},
        {"1.2.3.", false},         {".1.2.3.4", true},
        {"1.2.3.4444", true},      {"v1.2.3-4.5.6.7", true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(PolarisVegaTrackingStream::isIpAddress(c.text), c.address) << c.text;
    }
}

TEST(OpenAddress, PolarisVegaRefusesEverythingButAnAddressBeforeConnecting)
{
    // COM3 and \\.\COM12 count as serial ports below only because this table lists them.
    SerialPortTable ports(windowsPortNames());
    SimulatedTracker tracker(simulatorConfig(SystemType::PolarisVega), SimulatedTracker::Endpoint::Tcp);
    // The first five texts mean serial to the stream: empty, containing auto, or a name in the
    // table. They get the serial message alone. COM12 without its prefix and Auto with a capital
    // fall through to the invalid-address pair.
    const std::vector<AddressCase> cases = {
        {"", {kSerialOnly}},
        {"auto", {kSerialOnly}},
        {"auto1", {kSerialOnly}},
        {"COM3", {kSerialOnly}},
        {"\\\\.\\COM12", {kSerialOnly}},
        {"COM12", {kInvalid, kNoConnection}},
        {"Auto", {kInvalid, kNoConnection}},
        {"localhost", {kInvalid, kNoConnection}},
        {"camera.local", {kInvalid, kNoConnection}},
    };
    expectRefused<SystemType::PolarisVega>(cases, &tracker.sim(), tracker.port());
}

TEST(OpenAddress, SerialTypesRefuseAddressesAndUnknownNamesAndProbeKnownOnes)
{
    SerialPortTable ports(windowsPortNames());
    // No device answers on the Windows names here: a known name gets as far as its probe, and a
    // search goes through all twenty names.
    const std::vector<AddressCase> cases = {
        {"127.0.0.1", {kTcpOnly}},
        {"cam 192.168.1.20", {kTcpOnly}},
        {"COM12", {kInvalid, kNoConnection}},
        {"Auto", {kInvalid, kNoConnection}},
        {"/dev/ttyUSB0", {kInvalid, kNoConnection}},
        {"camera", {kInvalid, kNoConnection}},
        {"COM3", {kProbeFailed}},
        {"\\\\.\\COM12", {kProbeFailed}},
        {"auto", {kNotFound}},
        {"auto1", {kNotFound}},
        {"", {kNotFound}},
    };
    // Both serial types must give the same errors for every text. No simulator runs here, so the
    // command check is skipped and the port stays unset.
    expectRefused<SystemType::PolarisSerial>(cases, nullptr, 0);
    expectRefused<SystemType::Aurora>(cases, nullptr, 0);
}

TEST(OpenAddress, OnlyTextsContainingLowerCaseAutoStartTheSearch)
{
    SerialPortTable ports(windowsPortNames());
    // The word may stand anywhere in the text, and an empty text searches too. Every open here
    // fails, found or not, so the search line in the log is what tells the two groups apart.
    for (const std::string device : {"auto", "auto1", "autodetect", "xautox", ""})
    {
        LogLines log;
        PolarisSerialTrackingStream stream;
        stream.setHardwareDevice(device);
        EXPECT_FALSE(stream.open());
        EXPECT_EQ(log.count(Log::Detail, "NDI", "Searching for tracking devices..."), 1u) << device;
    }
    // A different case or a space inside the word breaks the match, so these are treated as port
    // names and no search is announced.
    for (const std::string device : {"Auto", "AUTO", "au to"})
    {
        LogLines log;
        PolarisSerialTrackingStream stream;
        stream.setHardwareDevice(device);
        EXPECT_FALSE(stream.open());
        EXPECT_EQ(log.count(Log::Detail, "NDI", "Searching for tracking devices..."), 0u) << device;
    }
}
