// Opening a Polaris Vega over a loopback TCP connection to the simulator: connection, INIT with its
// long time-out, the short time-out after it, device errors during the open, and a vanishing device.
#include "support/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <ndi/Errors.h>

#include <arpa/inet.h>
#include <future>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// A loopback port with nobody listening: bound, read back, released.
int closedLoopbackPort()
{
    // A socket that is bound but has not been put into the listening state makes the kernel refuse
    // connections to its port, and after the close nothing holds the port at all. 0 reports
    // failure, so a caller has to check for it before using the number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname() then writes the chosen one back into
    // the same structure, in network byte order, hence the ntohs() at the end.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The checks short-circuit: without a socket neither bind() nor getsockname() runs, and the
    // branch below closes the descriptor only if there is one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Faults switched on as soon as the device has answered INIT.
void afterInit(ndisim::Simulator& sim, ndisim::Faults faults)
{
    // The observer outlives this call, so it keeps its own copy of the faults. The simulator is
    // captured by reference and has to live as long as the observer stays set.
    sim.setCommandObserver(
        [&sim, faults](const ndisim::LoggedCommand& command)
        {
            if (command.name == "INIT")
                sim.setFaults(faults);
        });
}

} // namespace

TEST(OpenTcp, ConnectsToTheAddressAndPortAndInitialisesWithoutComm)
{
    StreamRig<SystemType::PolarisVega> rig;
    const std::string target = "127.0.0.1:" + std::to_string(rig.tracker.port());
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    const auto commands = rig.commands();
    // Fatal, because front() on an empty list is undefined. The at() calls further down throw on a
    // short list instead, which fails the test.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "INIT:") << joinLines(commands);
    // The device identity between INIT and the volumes.
    EXPECT_EQ(commands.at(1), "VER:0") << joinLines(commands);
    EXPECT_EQ(commands.at(2), "APIREV:") << joinLines(commands);
    EXPECT_EQ(commands.at(3), "SFLIST:03") << joinLines(commands);
    // Searches the whole list, so a COMM sent late in the open would fail the test as well.
    EXPECT_TRUE(linesWithPrefix(commands, "COMM:").empty()) << joinLines(commands);
    EXPECT_EQ(rig.sim().mode(), ndisim::DeviceMode::Initialised);

    // The rig registers no tool, which is why the sequence ends in a warning. Other lines may
    // stand between these steps; only their relative order and single occurrence are checked.
    const std::vector<std::pair<int, std::string>> steps = {
        {Log::Information, "Connecting to " + target + " via IP..."},
        {Log::Information, "Connection established at 127.0.0.1. Using binary mode."},
        {Log::Detail, "Initializing device..."},
        {Log::Detail, "Device initialized."},
        {Log::Detail, "Full initialization complete!"},
        {Log::Warning, "No tracking instruments initialized!"},
    };
    expectLoggedOnceInOrder(rig.log, steps);
    EXPECT_EQ(rig.log.countContaining("Setting measurement rate"), 0u);
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
}

TEST(OpenTcp, TextModeIsNamedInTheConnectionLine)
{
    StreamRig<SystemType::PolarisVega> rig;
    // Has to come before open(), which writes the connection line. The test above leaves the mode
    // alone and gets "binary" there.
    rig.stream->setBinaryQueryMode(false);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.log.count(Log::Information, "NDI", "Connection established at 127.0.0.1. Using text mode."),
              1u);
}

TEST(OpenTcp, ARefusedConnectionFailsBeforeAnyCommand)
{
    // No StreamRig here, since its simulator would be listening. The log and the stream are set up
    // by hand, with the log first so that it outlives the stream and still captures what closing
    // writes.
    const int port = closedLoopbackPort();
    ASSERT_GT(port, 0);
    LogLines log;
    PolarisVegaTrackingStream stream;
    stream.setHardwareDevice("127.0.0.1");
    stream.setHardwareIPPort(port);
    // Counted once everything but the connection exists, so the comparison at the end shows
    // whether the failed open gave its socket back.
    const int descriptors = openDescriptorCount();
    EXPECT_FALSE(stream.open());
    EXPECT_EQ(
        log.count(Log::Information, "NDI", "Connecting to 127.0.0.1:" + std::to_string(port) + " via IP..."),
        1u);
    EXPECT_EQ(log.count(Log::Error, "NDI", "Connection could not be established!"), 1u) << log.dump();
    // The cause right after it.
    const auto line = log.indexOf("Connection could not be established!");
    EXPECT_EQ(log.indexOf("Cause: the connection was refused (nothing listens on that port)"), line + 1)
        << log.dump();
    // The same text has to reach a caller that asks the stream and does not read the log.
    EXPECT_EQ(stream.lastOpenFailure(), "Cause: the connection was refused (nothing listens on that port)");
    EXPECT_EQ(log.indexOfPrefix("Connection established"), -1) << log.dump();
    EXPECT_EQ(settledDescriptorCount(descriptors), descriptors);
}

TEST(OpenTcp, AnInitErrorReplyIsLoggedThroughTheCallbackAndTheOpenGoesOn)
{
    StreamRig<SystemType::PolarisVega> rig;
    ndisim::Faults faults;
    // The log prints the code in decimal: 0x0C appears as 12 in the line searched for below.
    faults.errorFor = {{"INIT", 0x0C}};
    rig.sim().setFaults(faults);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    const auto initializing = rig.log.indexOf("Initializing device...");
    const auto error = rig.log.indexOfPrefix("NDI Tracking System Error: 12 ");
    const auto initialized = rig.log.indexOf("Device initialized.");
    // An absent error line has position -1, which cannot be greater than the position before it,
    // so this check covers presence as well as order.
    EXPECT_GT(error, initializing) << rig.log.dump();
    EXPECT_GT(initialized, error) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error: 12 "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.log.entries().at(static_cast<std::size_t>(error)).level, Log::Error);
    // The rest of the sequence ran (and the uninitialised device refused it).
    EXPECT_GE(indexOf(rig.commands(), "SFLIST:03"), 0) << joinLines(rig.commands());
    EXPECT_EQ(rig.log.count(Log::Detail, "NDI", "Full initialization complete!"), 1u);
}

TEST(OpenTcp, InitMayTakeSecondsAndADeviceSilentAfterItFailsTheOpenNamingTheCommand)
{
    StreamRig<SystemType::PolarisVega> rig;
    ndisim::Faults slowInit;
    // 1.5 s lies well inside the 5 s that INIT is allowed, so the late reply has to be accepted
    // without an error line.
    slowInit.replyDelay = std::chrono::milliseconds(1500);
    rig.sim().setFaults(slowInit);
    // INIT's reply is already on its way (late); from then on the device says nothing at all.
    ndisim::Faults silent;
    silent.silent = true;
    afterInit(rig.sim(), silent);

    const auto start = std::chrono::steady_clock::now();
    // Opening asynchronously lets the test bound the wait: an open that hangs is reported after
    // kGuardTimeout instead of blocking inside open().
    auto opened = rig.stream->openAsync();
    ASSERT_EQ(opened.wait_for(kGuardTimeout), std::future_status::ready) << "the open hangs";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ measured ] open: INIT answered after 1.5 s, then a silent device: " << seconds << " s\n";
    rig.sim().setCommandObserver({});

    // The first command after INIT is waited for, waited for again and sent once more; then the open
    // ends with the command and the wait, before any further command.
    EXPECT_FALSE(opened.get()) << rig.log.dump();
    const auto initialized = rig.log.indexOf("Device initialized.");
    ASSERT_GE(initialized, 0) << rig.log.dump();
    const auto unanswered =
        rig.log.indexOfPrefix("The NDI tracking system did not answer \"VER:0\" within 3.0 s");
    EXPECT_GT(unanswered, initialized) << rig.log.dump();
    EXPECT_EQ(rig.log.indexOfPrefix("NDI Tracking System Error: "), -1) << "INIT must not time out:\n"
                                                                        << rig.log.dump();
    const auto commands = rig.commands();
    // Two entries are the first VER:0 and its single repetition. SFLIST:03 follows VER in a normal
    // open, so its absence shows that the sequence stopped there.
    EXPECT_EQ(linesWithPrefix(commands, "VER:").size(), 2u) << joinLines(commands);
    EXPECT_EQ(indexOf(commands, "SFLIST:03"), -1) << joinLines(commands);
    // A missing reason becomes an empty string, in which find() returns npos, so the check fails
    // instead of throwing.
    EXPECT_NE(rig.stream->lastOpenFailure().value_or("").find("did not answer \"VER:0\""), std::string::npos);
}

TEST(OpenTcp, ADeviceThatVanishesDuringTheOpenFailsItWithTheReason)
{
    StreamRig<SystemType::PolarisVega> rig;
    // The tool makes the two opens distinguishable: 0 instruments after the failed one, 1 after
    // the successful one.
    rig.stream->registerTool(romTool("pointer", "tool_8700339.rom"));
    // The simulator runs in this process, so its listening socket is already in the count, and
    // later both ends of the connection are too.
    const int descriptors = openDescriptorCount();
    hangUpAfter(rig.sim(), "SFLIST");
    auto opened = rig.stream->openAsync();
    ASSERT_EQ(opened.wait_for(kGuardTimeout), std::future_status::ready) << "the open hangs";
    EXPECT_FALSE(opened.get());
    // The hook has to go before the second open, whose own SFLIST would otherwise switch the
    // hang-up on again.
    rig.sim().setCommandObserver({});
    EXPECT_EQ(rig.log.count(Log::Error, "NDI",
                            "Connection to the NDI tracking system was lost during initialization!"),
              1u)
        << rig.log.dump();
    EXPECT_GE(rig.log.countContaining("NDI Tracking System Error: "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.stream->numInstruments(false), 0);
    EXPECT_EQ(settledDescriptorCount(descriptors), descriptors);

    // The device is back: the next open starts from scratch and succeeds.
    rig.log.clear();
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    // The tool was registered once, before the failed open, so finding it here shows that the
    // registration survived the failure.
    EXPECT_EQ(rig.stream->numInstruments(false), 1) << rig.log.dump();
}

// A device that never answered INIT (nothing, or nothing readable) is no device: the open fails with a
// line that says so, instead of reporting a stream without tools.
TEST(OpenTcp, AnInitWithoutAReadableReplyFailsTheOpenWithAClearLine)
{
    struct Case
    {
        const char* name;
        ndisim::Faults faults;
        // The text expected between the parentheses of the logged line, so each case proves its
        // own cause and not just some failure.
        const char* reason;
    };
    ndisim::Faults silent;
    silent.silent = true;
    ndisim::Faults badCrc;
    badCrc.corruptCrc = -1;
    const Case cases[] = {
        {"silent (waits out the 5 s INIT time-out)", silent, "Time-out waiting for the reply"},
        {"every reply with a wrong CRC", badCrc, "Bad CRC on reply"},
    };
    for (const Case& c : cases)
    {
        // A new rig for each case starts with an empty log, an empty command list and no faults,
        // so the counts below belong to one case only.
        StreamRig<SystemType::PolarisVega> rig;
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        rig.sim().setFaults(c.faults);
        EXPECT_FALSE(rig.stream->open()) << c.name << "\n" << rig.log.dump();
        EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed) << c.name;
        const std::string line = std::string("The NDI tracking system did not answer \"INIT:\" (") +
                                 c.reason + "): is it connected and switched on?";
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", line), 1u) << c.name << "\n" << rig.log.dump();
        EXPECT_EQ(rig.log.countContaining("Full initialization complete!"), 0u) << c.name;
        EXPECT_EQ(indexOf(rig.commands(), "SFLIST:03"), -1) << c.name << "\n" << joinLines(rig.commands());
        // A tool was registered, so an empty list shows that the failed open did not present it as
        // an instrument.
        EXPECT_EQ(rig.stream->instrumentList()->size(), 0u) << c.name;
    }
}

// At level 1 the conversation is in the log: each command with its CRC, each text reply, and a binary
// reply's body as hex with its length; above level 1 none of it.
TEST(OpenTcp, AtLevelOneTheLogShowsEveryCommandAndReply)
{
    StreamRig<SystemType::PolarisVega> rig;
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    // Two polls have to arrive before the stop, because the counts below expect at least two BX
    // commands and two binary replies.
    ASSERT_TRUE(rig.sim().waitForCommand("BX", kGuardTimeout, 2));
    ASSERT_TRUE(rig.stream->stop());
    EXPECT_EQ(rig.log.count(Log::Detail, "NDI", "Sent \"INIT:E3A5\""), 1u) << rig.log.dump();
    EXPECT_GE(rig.log.count(Log::Detail, "NDI", "Received \"OKAY\""), 1u);
    EXPECT_GE(rig.log.count(Log::Detail, "NDI", "Sent \"BX:180FDAAD\""), 2u);
    std::size_t binary = 0;
    for (const auto& e : rig.log.entries())
    {
        const std::string prefix = "Received binary reply, ";
        // rfind() with position 0 tries only the start of the message, so this is a prefix test.
        if (e.message.rfind(prefix, 0) != 0)
            continue;
        ++binary;
        EXPECT_EQ(e.level, Log::Detail);
        // stoul() stops at the first character that is not a digit: "73 bytes: ..." gives 73, and
        // the hex text then has to be 146 digits long.
        const std::size_t bytes = std::stoul(e.message.substr(prefix.size()));
        const std::size_t colon = e.message.find(" bytes: ");
        // Fatal, because adding 8 to npos would wrap round to a small offset. The 8 is the length
        // of " bytes: ".
        ASSERT_NE(colon, std::string::npos) << e.message;
        const std::string hex = e.message.substr(colon + 8);
        EXPECT_EQ(hex.size(), 2 * bytes) << e.message;
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << e.message;
    }
    // Without this the loop would pass even if no message had matched the prefix.
    EXPECT_GE(binary, 2u);

    rig.log.clear();
    Log::g_globalLevel = Log::Information;
    ASSERT_TRUE(rig.stream->start());
    // The simulator's command log still holds the polls of the first run, so waiting for two would
    // succeed at once. With 7 already logged, the wait is for the 9th.
    std::size_t polls = 0;
    for (const auto& c : rig.sim().commandLog())
        polls += c.name == "BX" ? 1 : 0;
    ASSERT_TRUE(rig.sim().waitForCommand("BX", kGuardTimeout, polls + 2));
    ASSERT_TRUE(rig.stream->stop());
    EXPECT_EQ(rig.log.countContaining("Sent \""), 0u) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("Received "), 0u) << rig.log.dump();
}
