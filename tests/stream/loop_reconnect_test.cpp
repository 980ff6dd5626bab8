// A lost device comes back and the stream finds it by itself: the simulator restarted on the same TCP
// port, a new pseudo-terminal behind the same path (a re-plugged USB adapter), a device reset in the
// middle of a session at 115200 baud, Aurora sensors plugged in and out while tracking. The stream stays
// started throughout, the instruments keep their IDs, and the outage is said in a handful of lines.
// Two hundred outages in a row leave no descriptor behind.
#include "keeping_support.h"

#include <ndi/Connection.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <unistd.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

constexpr const char* kLost = "Lost the connection to the NDI tracking system: ";
constexpr const char* kReconnected = "Reconnected to the NDI tracking system after ";

// A temporary folder for a link, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/zndi-keep-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Points `link` at `target`, replacing it in one step as a re-plugged adapter's name comes back.
void pointLink(const std::string& link, const std::string& target)
{
    const std::string fresh = link + ".new";
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, link);
}

std::set<std::string> instrumentSet(const TrackingStreamData& data)
{
    const auto ids = idsOf(data);
    return {ids.begin(), ids.end()};
}

// Once the stream is lost and back: it stayed started, said the outage in a few lines, and publishes
// the same instruments, seen again.
template <typename Rig>
void expectBackWithTheSameTools(Rig& rig, SnapshotRecorder& snapshots, const std::set<std::string>& before)
{
    ASSERT_TRUE(waitForLog(rig.log, kReconnected)) << rig.log.dump();
    const std::size_t from = snapshots.size();
    const auto back = waitForSnapshot(snapshots, from, anySeen);
    ASSERT_NE(back, nullptr) << rig.log.dump();
    EXPECT_EQ(instrumentSet(*back), before);
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Running);
    EXPECT_EQ(rig.stream->deviceLink().state, NDIDeviceLinkState::Reconnected);
    EXPECT_EQ(countAtLeast(rig.log, Log::Warning, kLost), 1u) << rig.log.dump();
    EXPECT_EQ(countAtLeast(rig.log, Log::Warning, kReconnected), 1u) << rig.log.dump();
    // The loss, its cause and the return: a handful of lines for the whole outage.
    EXPECT_LE(countAtLeast(rig.log, Log::Warning, ""), 6u) << rig.log.dump();
}

// Registers the two sample tools and starts tracking: the instruments of the first snapshot (none when
// it did not come).
template <typename Rig> std::set<std::string> startWithTwoTools(Rig& rig, SnapshotRecorder& snapshots)
{
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    const auto first = startTracking(rig, snapshots);
    return first ? instrumentSet(*first) : std::set<std::string>{};
}

// Waits until `test` holds; false at the deadline.
bool waitUntil(const std::function<bool()>& test)
{
    const auto deadline = std::chrono::steady_clock::now() + kGuardTimeout;
    while (!test())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Shortens the client's pause after INIT for its lifetime.
class ShortInitPause
{
public:
    explicit ShortInitPause(std::chrono::milliseconds pause) { ndi::setInitSettleTime(pause); }
    ~ShortInitPause() { ndi::setInitSettleTime(ndi::kInitSettleTime); }
    ShortInitPause(const ShortInitPause&) = delete;
    ShortInitPause& operator=(const ShortInitPause&) = delete;
};

} // namespace

// Lost and back 200 times, the simulator restarted on the same port each time: every outage is said
// once and ends in published poses of the same instruments, and the process holds as many descriptors
// at the end as before the first outage (ASan's leak check covers the memory). The waits between the
// attempts and the client's pause after INIT are cut so that a cycle takes milliseconds, not 0.35 s.
TEST(LoopReconnect, TwoHundredOutagesLeaveNoDescriptorOrInstrumentBehind)
{
    constexpr unsigned kCycles = 200;
    const ShortInitPause pause(1ms);
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::PolarisVega);
    config.device.frameRateHz = 250; // a gone device is found at the next poll, 4 ms later
    StreamRig<SystemType::PolarisVega> rig(config);
    rig.stream->setReconnectBackoffCap(2ms);
    SnapshotRecorder snapshots(*rig.stream);
    const auto before = startWithTwoTools(rig, snapshots);
    ASSERT_EQ(before.size(), 2u) << rig.log.dump();
    const auto port = static_cast<std::uint16_t>(rig.tracker.port());
    // The stream's socket and wake-up descriptor, the simulator's listener and its end of the connection.
    const int descriptors = openDescriptorCount();

    std::unique_ptr<ndisim::Simulator> device;
    for (unsigned cycle = 1; cycle <= kCycles; ++cycle)
    {
        SCOPED_TRACE("outage " + std::to_string(cycle));
        if (device)
            device->stop();
        else
            rig.tracker.stop();
        ASSERT_TRUE(waitForLog(rig.log, kLost)) << rig.log.dump();
        // Every other device stays away until an attempt was refused, so that failed attempts are
        // among the cycles too.
        if (cycle % 2 == 0)
        {
            ASSERT_TRUE(waitUntil([&] { return rig.stream->deviceLink().attempt >= 2; })) << rig.log.dump();
        }
        device.reset();
        device = std::make_unique<ndisim::Simulator>(config);
        ASSERT_TRUE(device->listenTcp("127.0.0.1", port).has_value());

        ASSERT_TRUE(waitForLog(rig.log, kReconnected)) << rig.log.dump();
        const auto back = waitForSnapshot(snapshots, snapshots.size(), anySeen);
        ASSERT_NE(back, nullptr) << rig.log.dump();
        ASSERT_EQ(instrumentSet(*back), before);
        ASSERT_EQ(countAtLeast(rig.log, Log::Warning, kLost), 1u) << rig.log.dump();
        ASSERT_EQ(countAtLeast(rig.log, Log::Warning, kReconnected), 1u) << rig.log.dump();
        ASSERT_GE(indexOf(receivedCommands(*device), "TSTART:"), 0);
        rig.log.clear();
    }
    EXPECT_EQ(rig.stream->deviceLink().outages, kCycles);
    EXPECT_EQ(rig.stream->deviceLink().state, NDIDeviceLinkState::Reconnected);
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Running);
    EXPECT_EQ(rig.stream->numInstruments(false), 2);
    EXPECT_EQ(settledDescriptorCount(descriptors), descriptors);
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

TEST(LoopReconnect, TcpSimulatorRestartedOnTheSamePort)
{
    StreamRig<SystemType::PolarisVega> rig;
    SnapshotRecorder snapshots(*rig.stream);
    const auto before = startWithTwoTools(rig, snapshots);
    ASSERT_EQ(before.size(), 2u) << rig.log.dump();
    const std::string mainBefore = rig.stream->instrumentList()->mainId();

    const auto port = static_cast<std::uint16_t>(rig.tracker.port());
    rig.tracker.stop();
    ASSERT_TRUE(waitForLog(rig.log, kLost)) << rig.log.dump();
    // Refused connects meanwhile; then a new device process on the same port.
    std::this_thread::sleep_for(600ms);
    ndisim::Simulator restarted(simulatorConfig(SystemType::PolarisVega));
    ASSERT_TRUE(restarted.listenTcp("127.0.0.1", port).has_value()) << "the port is free to take again";

    expectBackWithTheSameTools(rig, snapshots, before);
    EXPECT_EQ(rig.stream->instrumentList()->mainId(), mainBefore);
    // The whole open sequence ran on the new device.
    const auto commands = receivedCommands(restarted);
    for (const char* step : {"INIT:", "TSTART:"})
        EXPECT_GE(indexOf(commands, step), 0) << step << "\n" << joinLines(commands);
    EXPECT_EQ(linesWithPrefix(commands, "PVWR:").empty(), false) << "tools uploaded again";
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

TEST(LoopReconnect, SerialNewPseudoTerminalBehindTheSameLink)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.path() + "/ttyNDI";
    StreamRig<SystemType::PolarisSerial> rig;
    pointLink(link, rig.tracker.device());
    rig.ports.reset(); // restores the platform table before the new one is set
    rig.ports = std::make_unique<SerialPortTable>(std::vector<std::string>{link});
    rig.stream->setHardwareDevice(link);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    SnapshotRecorder snapshots(*rig.stream);
    const auto first = startTracking(rig, snapshots);
    ASSERT_NE(first, nullptr);

    rig.tracker.stop(); // the adapter is pulled: the line hangs up
    ASSERT_TRUE(waitForLog(rig.log, kLost)) << rig.log.dump();
    ndisim::Simulator replugged(simulatorConfig(SystemType::PolarisSerial));
    const auto slave = replugged.openPty();
    ASSERT_TRUE(slave.has_value());
    pointLink(link, *slave);

    expectBackWithTheSameTools(rig, snapshots, instrumentSet(*first));
    const auto commands = receivedCommands(replugged);
    EXPECT_GE(indexOf(commands, "COMM:50001"), 0) << joinLines(commands);
    EXPECT_EQ(replugged.baud(), 115200u);
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

TEST(LoopReconnect, DeviceResetMidSessionAt115200IsSetUpAgain)
{
    StreamRig<SystemType::PolarisSerial> rig;
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    SnapshotRecorder snapshots(*rig.stream);
    const auto first = startTracking(rig, snapshots);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(rig.sim().baud(), 115200u);

    rig.sim().clearCommandLog();
    ndisim::Faults faults;
    faults.resetAfter = 0; // power-cycled before the next command: back to 9600, tools forgotten
    rig.sim().setFaults(faults);
    ASSERT_TRUE(waitForLog(rig.log, kLost)) << rig.log.dump();

    expectBackWithTheSameTools(rig, snapshots, instrumentSet(*first));
    EXPECT_EQ(rig.sim().baud(), 115200u);
    EXPECT_EQ(rig.sim().mode(), ndisim::DeviceMode::Tracking);
    const auto commands = rig.commands();
    const auto comm = indexOfPrefix(commands, "COMM:50001");
    ASSERT_GE(comm, 0) << joinLines(commands);
    EXPECT_GE(indexOfPrefix(commands, "PVWR:", static_cast<std::size_t>(comm)), 0)
        << "the tool is uploaded again";
    EXPECT_GE(indexOfPrefix(commands, "TSTART:", static_cast<std::size_t>(comm)), 0);
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

TEST(LoopReconnect, AuroraSensorsPluggedInAndOutWhileTracking)
{
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::Aurora);
    config.device.sensors.push_back(auroraSensor(3, "610077", false));
    StreamRig<SystemType::Aurora> rig(config);
    SnapshotRecorder snapshots(*rig.stream);
    const auto first = startTracking(rig, snapshots);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->instruments().size(), 2u);
    const auto before = instrumentSet(*first);

    ASSERT_TRUE(rig.sim().plugInSensor(2));
    const auto plugged = waitForSnapshot(snapshots, snapshots.size(),
                                         [](const TrackingStreamData& d)
                                         {
                                             const auto* t = findInstrument(d, "ndi-aurora-3-610077");
                                             return t != nullptr && t->quality > 0.0;
                                         });
    ASSERT_NE(plugged, nullptr) << rig.log.dump();
    EXPECT_EQ(plugged->instruments().size(), 3u);
    for (const std::string& kept : before)
        EXPECT_EQ(instrumentSet(*plugged).count(kept), 1u) << kept;
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Running);

    ASSERT_TRUE(rig.sim().unplugSensor(0));
    const auto unplugged = waitForSnapshot(snapshots, snapshots.size(),
                                           [](const TrackingStreamData& d)
                                           {
                                               const auto* t = findInstrument(d, "ndi-aurora-1-610029");
                                               const auto* other = findInstrument(d, "ndi-aurora-2-610066");
                                               return t != nullptr && t->quality == 0.0 && t->active &&
                                                      other != nullptr && other->quality > 0.0;
                                           });
    ASSERT_NE(unplugged, nullptr) << rig.log.dump();
    EXPECT_EQ(unplugged->instruments().size(), 3u) << "an unplugged sensor goes missing, it is not removed";
    EXPECT_EQ(countAtLeast(rig.log, Log::Error, ""), 0u) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}
