// Opening the serial systems (Polaris Vicra/Spectra, Aurora) over real pseudo-terminals to the
// simulator: port search, probe, line rate, INIT, and what a failure leaves behind.
#include "support/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <unistd.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// A port name that no device answers on and that does not exist.
std::string missingPort(int i)
{
    // The process id keeps test runs going on at the same time from sharing a name, and i keeps
    // the names within one port table distinct.
    return "/tmp/zndi-no-such-port-" + std::to_string(::getpid()) + "-" + std::to_string(i);
}

// The simulator sits behind a pseudo-terminal whose name, from device(), goes into the port tables
// below. The caller owns the tracker and must keep it alive while a stream uses that name.
std::unique_ptr<SimulatedTracker> serialTracker(SystemType type = SystemType::PolarisSerial)
{
    return std::make_unique<SimulatedTracker>(simulatorConfig(type), SimulatedTracker::Endpoint::Pty);
}

// Unlike a missing port, this one exists and can be opened, but its commands get no reply, so a
// probe has to give up by itself. The fault is set before the tracker is handed out, so no stream
// can meet it answering.
std::unique_ptr<SimulatedTracker> silentTracker()
{
    auto tracker = serialTracker();
    ndisim::Faults faults;
    faults.silent = true;
    tracker->sim().setFaults(faults);
    return tracker;
}

double secondsOf(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

TEST(OpenSerial, SwitchesTheLineToTheDefaultRateBeforeInitialisingAndLogsEachStep)
{
    StreamRig<SystemType::PolarisSerial> rig;
    const std::string pty = rig.tracker.device();
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    const auto commands = rig.commands();
    // The 5 is the rate index, which stands for 115200 baud, as the baud check below confirms.
    const auto comm = indexOf(commands, "COMM:50001");
    ASSERT_GE(comm, 0) << joinLines(commands);
    EXPECT_EQ(linesWithPrefix(commands, "COMM:").size(), 1u) << joinLines(commands);
    // The search starts at the COMM, so only an INIT sent after the rate switch counts. A result
    // of -1 fails the assertion as well, which keeps the casts of init below valid.
    const auto init = indexOfPrefix(commands, "INIT:", static_cast<std::size_t>(comm));
    ASSERT_GT(init, comm) << joinLines(commands);
    // The device identity between INIT and the volumes.
    EXPECT_EQ(indexOfPrefix(commands, "VER:0", static_cast<std::size_t>(init)), init + 1)
        << joinLines(commands);
    EXPECT_EQ(indexOfPrefix(commands, "APIREV:", static_cast<std::size_t>(init)), init + 2)
        << joinLines(commands);
    EXPECT_EQ(indexOfPrefix(commands, "SFLIST:03", static_cast<std::size_t>(init)), init + 3)
        << joinLines(commands);
    EXPECT_EQ(rig.sim().baud(), 115200u);
    EXPECT_EQ(rig.sim().mode(), ndisim::DeviceMode::Initialised);

    // The closing warning belongs to a successful open here: no tool was registered, and a Polaris
    // still opens without one. An Aurora in the same position fails, as a later test shows.
    const std::vector<std::pair<int, std::string>> steps = {
        {Log::Information, "Connecting to " + pty + " as serial device..."},
        {Log::Information, "Connection established at " + pty + ". Using binary mode."},
        {Log::Detail, "Setting measurement rate to 5..."},
        {Log::Detail, "Initializing device..."},
        {Log::Detail, "Device initialized."},
        {Log::Detail, "Full initialization complete!"},
        {Log::Warning, "No tracking instruments initialized!"},
    };
    expectLoggedOnceInOrder(rig.log, steps);
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
    EXPECT_EQ(rig.stream->hardwareDevice(), pty);
}

TEST(OpenSerial, TheComCommandCarriesTheSelectedRateAndTheLineFollows)
{
    StreamRig<SystemType::Aurora> rig;
    // Text mode is chosen here because the connection line checked below names the mode.
    rig.stream->setBinaryQueryMode(false);
    // The position in this list is the rate index sent in the command: index 0 is 9600 baud, index
    // 6 is 921600.
    const std::uint32_t speeds[] = {9600, 14400, 19200, 38400, 57600, 115200, 921600, 1228739};
    for (int index = 0; index < 8; ++index)
    {
        SCOPED_TRACE("rate index " + std::to_string(index));
        rig.stream->setMeasurementRate(index);
        ASSERT_EQ(rig.stream->measurementRate(), index);
        // The same simulator and log serve all eight rounds. Without clearing both, the exact
        // counts below would include what earlier rounds sent and logged.
        rig.sim().clearCommandLog();
        rig.log.clear();
        ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
        // Comparing the whole list also proves that a single COMM was sent. Index 6, for example,
        // must give COMM:60001 and nothing else.
        EXPECT_EQ(linesWithPrefix(rig.commands(), "COMM:"),
                  std::vector<std::string>{"COMM:" + std::to_string(index) + "0001"});
        EXPECT_EQ(rig.sim().baud(), speeds[index]);
        EXPECT_EQ(
            rig.log.count(Log::Detail, "NDI", "Setting measurement rate to " + std::to_string(index) + "..."),
            1u);
        EXPECT_EQ(rig.log.count(Log::Information, "NDI",
                                "Connection established at " + rig.tracker.device() + ". Using text mode."),
                  1u);
        // The exchanges after the switch went through at the new speed.
        EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
        EXPECT_GT(rig.stream->numInstruments(false), 0);
        ASSERT_TRUE(rig.stream->close());
        // Closing takes the line back to 9600, so each round starts from the same rate whichever
        // one it selected before.
        EXPECT_EQ(rig.sim().baud(), 9600u);
    }
}

TEST(OpenSerial, SearchPicksTheFirstAnsweringPortAndKeepsItsName)
{
    auto second = serialTracker();
    auto fifth = serialTracker();
    // Two ports answer, with missing names before and between them. Order decides: the second name
    // must win, and the fifth must not receive even a probe.
    SerialPortTable ports(
        {missingPort(0), second->device(), missingPort(2), missingPort(3), fifth->device()});

    LogLines log;
    PolarisSerialTrackingStream stream;
    // The device text is auto without being set, so this open searches.
    ASSERT_EQ(stream.hardwareDevice(), "auto");
    ASSERT_TRUE(stream.open()) << log.dump();
    // The name found replaces auto in the stream, which is why the reopen below needs no search.
    EXPECT_EQ(stream.hardwareDevice(), second->device());
    EXPECT_EQ(log.count(Log::Detail, "NDI", "Searching for tracking devices..."), 1u);
    EXPECT_EQ(
        log.count(Log::Information, "NDI", "Connecting to " + second->device() + " as serial device..."), 1u);
    EXPECT_GE(indexOf(receivedCommands(second->sim()), "COMM:50001"), 0);
    EXPECT_TRUE(fifth->sim().commandLog().empty()) << joinLines(fifth->sim().commandLines());

    // Reopening goes straight to the port found.
    ASSERT_TRUE(stream.close());
    // The line announcing the first search would otherwise still be counted below.
    log.clear();
    ASSERT_TRUE(stream.open()) << log.dump();
    EXPECT_EQ(log.count(Log::Detail, "NDI", "Searching for tracking devices..."), 0u);
    EXPECT_TRUE(fifth->sim().commandLog().empty());
}

TEST(OpenSerial, SearchFindsADeviceBehindTheFifthName)
{
    auto fifth = serialTracker(SystemType::Aurora);
    // Four names that don't exist come first, so the search has to get past each failure and reach
    // the end of the table.
    SerialPortTable ports({missingPort(0), missingPort(1), missingPort(2), missingPort(3), fifth->device()});
    LogLines log;
    AuroraTrackingStream stream;
    ASSERT_TRUE(stream.open()) << log.dump();
    EXPECT_EQ(stream.hardwareDevice(), fifth->device());
}

TEST(OpenSerial, SearchTimes)
{
    // Measured, not asserted (the machine is shared): what the search costs per kind of port.
    using Clock = std::chrono::steady_clock;
    {
        // Each block builds its own devices, table and stream, so one measurement doesn't profit
        // from a port found in another. The device comes before the table because the table needs
        // its name.
        auto device = serialTracker();
        SerialPortTable ports({device->device()});
        LogLines log;
        PolarisSerialTrackingStream stream;
        const auto start = Clock::now();
        ASSERT_TRUE(stream.open()) << log.dump();
        const double opened = secondsOf(Clock::now() - start);
        std::cout << "[ measured ] open with the device behind the first name: " << opened << " s\n";
        // RecordProperty adds the figure to the test report, where it can be compared between
        // runs.
        RecordProperty("open_first_name_s", std::to_string(opened));
    }
    {
        auto device = serialTracker();
        SerialPortTable ports({missingPort(0), device->device()});
        PolarisSerialTrackingStream stream;
        const auto start = Clock::now();
        ASSERT_TRUE(stream.open());
        const double opened = secondsOf(Clock::now() - start);
        std::cout << "[ measured ] open after one missing name: " << opened << " s\n";
        RecordProperty("open_after_missing_name_s", std::to_string(opened));
    }
    {
        auto silent = silentTracker();
        auto device = serialTracker();
        // The silent port comes first, so the measured time includes waiting for its probe to give
        // up before the second port is tried.
        SerialPortTable ports({silent->device(), device->device()});
        PolarisSerialTrackingStream stream;
        const auto start = Clock::now();
        ASSERT_TRUE(stream.open());
        const double opened = secondsOf(Clock::now() - start);
        std::cout << "[ measured ] open after one silent port: " << opened << " s\n";
        RecordProperty("open_after_silent_port_s", std::to_string(opened));
        EXPECT_EQ(stream.hardwareDevice(), device->device());
    }
}

TEST(OpenSerial, ANamedPortWithoutAnAnsweringDeviceFailsItsProbe)
{
    auto silent = silentTracker();
    // The port has to be in the table: an unlisted name is refused as invalid and never reaches
    // the probe this test is about.
    SerialPortTable ports({silent->device()});
    LogLines log;
    PolarisSerialTrackingStream stream;
    stream.setHardwareDevice(silent->device());
    EXPECT_FALSE(stream.open());
    EXPECT_EQ(log.count(Log::Error, "NDI", "Failed to probe device!"), 1u) << log.dump();
    // The connecting line comes after a successful probe, so it must be missing here.
    EXPECT_EQ(log.indexOfPrefix("Connecting to "), -1) << log.dump();
    // Only the probe spoke on the line.
    EXPECT_EQ(linesWithPrefix(receivedCommands(silent->sim()), "COMM:").size(), 0u);
}

TEST(OpenSerial, SearchWithoutAnyAnsweringPortFails)
{
    auto silent = silentTracker();
    // One port that can't be opened and one that opens but stays silent: the search has to pass
    // over both kinds and then report a single error.
    SerialPortTable ports({missingPort(0), silent->device()});
    LogLines log;
    AuroraTrackingStream stream;
    // An empty text starts the search just as auto does, and the failed search must leave it
    // empty.
    stream.setHardwareDevice("");
    EXPECT_FALSE(stream.open());
    EXPECT_EQ(log.count(Log::Error, "NDI", "No NDI tracking system found!"), 1u) << log.dump();
    EXPECT_EQ(stream.hardwareDevice(), "");
}

TEST(OpenSerial, AnAuroraWithoutToolsFailsAndLeavesTheLineClosedAndReset)
{
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::Aurora);
    // The only sensor starts unplugged, so the device answers normally but has no tool to offer.
    // It is plugged in further down for the second open.
    config.device.sensors = {auroraSensor(3, "610029", false)};
    StreamRig<SystemType::Aurora> rig(config);
    // Both counts are taken with the rig built and the stream still closed, so the simulator's own
    // descriptors are part of the baseline.
    const int descriptors = openDescriptorCount();
    // The simulator holds a slave descriptor of its own to keep the pty alive.
    const int onPty = descriptorsOpenOn(rig.tracker.device());

    EXPECT_FALSE(rig.stream->open());
    EXPECT_EQ(rig.log.count(Log::Error, "NDI", "No tracking instruments available!"), 1u) << rig.log.dump();
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
    // A failed open still says goodbye: its last command puts the device back to rate index 0,
    // which is 9600 baud. Left at the faster rate, the device would not match the line at the next
    // open.
    EXPECT_EQ(rig.commands().back(), "COMM:00000") << joinLines(rig.commands());
    EXPECT_EQ(rig.sim().baud(), 9600u);
    EXPECT_EQ(settledDescriptorCount(descriptors), descriptors);
    EXPECT_EQ(descriptorsOpenOn(rig.tracker.device()), onPty);

    // The next open starts clean and finds the sensor plugged in meanwhile.
    ASSERT_TRUE(rig.sim().plugInSensor(0));
    rig.log.clear();
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.stream->numInstruments(false), 1);
}

TEST(OpenSerial, ADeviceThatVanishesDuringTheOpenFailsItWithTheReason)
{
    StreamRig<SystemType::PolarisSerial> rig;
    // Hang up right after the volumes were listed: the tool set-up talks to nobody.
    hangUpAfter(rig.sim(), "SFLIST");
    // The open runs asynchronously so that the wait for it can be limited and a hang reported as
    // such.
    auto opened = rig.stream->openAsync();
    ASSERT_EQ(opened.wait_for(kGuardTimeout), std::future_status::ready) << "the open hangs";
    EXPECT_FALSE(opened.get());
    EXPECT_EQ(rig.log.count(Log::Error, "NDI",
                            "Connection to the NDI tracking system was lost during initialization!"),
              1u)
        << rig.log.dump();
    // At least one, because how many commands fail before the open gives up is not fixed here.
    EXPECT_GE(rig.log.countContaining("NDI Tracking System Error: "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.log.count(Log::Detail, "NDI", "Full initialization complete!"), 0u);
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
    rig.sim().setCommandObserver({});
    // The simulator lets go of its own ends when it hangs up (on its thread, maybe after the open failed);
    // nothing of the client's may remain.
    const auto deadline = std::chrono::steady_clock::now() + kGuardTimeout;
    // The loop only waits and may run into its deadline. The check after it decides.
    while (descriptorsOpenOn(rig.tracker.device()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The expected count is zero, not a baseline as in the neighbouring tests, because the
    // simulator has closed its own ends too.
    EXPECT_EQ(descriptorsOpenOn(rig.tracker.device()), 0);
}

TEST(OpenSerial, AnExceptionDuringTheSetUpFailsTheOpenAndLeavesNothingBehind)
{
    StreamRig<SystemType::PolarisSerial> rig;
    // The order matters: the good file goes first, so that a tool is already listed when the
    // second one throws and the failed open has something to clear away.
    for (const char* file : {"tool_8700339.rom", "part_too_large.rom"})
    {
        rig.stream->registerTool(romTool(file, file));
    }
    const int descriptors = openDescriptorCount();
    const int onPty = descriptorsOpenOn(rig.tracker.device());

    // The exception must not leave open(): the caller sees false, as with any other failure.
    EXPECT_FALSE(rig.stream->open());
    // The part number of the second file does not fit a 32-bit integer. Nothing is logged after it but
    // the closing COMM's conversation (level 1).
    const std::vector<Log::Capture::Entry> entries = rig.log.entries();
    // Walks back over the trailing Detail entries to the last line of a higher level. With ten
    // entries of which the last two are Detail, last goes from 9 to 7. The index is signed so that
    // it can reach -1 when nothing else was logged.
    std::ptrdiff_t last = static_cast<std::ptrdiff_t>(entries.size()) - 1;
    while (last >= 0 && entries[static_cast<std::size_t>(last)].level == Log::Detail)
    {
        --last;
    }
    // Equal indices mean that the exception's message is the last thing said above Detail level.
    EXPECT_EQ(rig.log.indexOfPrefix("Error during initalization of the NDI tracking system: "), last)
        << rig.log.dump();
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
    // The first tool was listed before the failure; a failed open lists nothing.
    EXPECT_EQ(rig.stream->numInstruments(false), 0);
    // The exception takes the same way out as an ordinary failure: the device is reset to 9600
    // baud first, then the port is released, so both descriptor counts return to their baseline.
    EXPECT_EQ(rig.commands().back(), "COMM:00000") << joinLines(rig.commands());
    EXPECT_EQ(rig.sim().baud(), 9600u);
    EXPECT_EQ(settledDescriptorCount(descriptors), descriptors);
    EXPECT_EQ(descriptorsOpenOn(rig.tracker.device()), onPty);
}
