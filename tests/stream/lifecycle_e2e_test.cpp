// Start, stop, close and destruction of a stream talking to the simulator, and what each of them
// puts on the wire.
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>

using namespace Zentarik;
using namespace Zentarik::test;

TEST(LifecycleE2E, StartAndStopSendTrackingModeCommandsAndClosingATcpStreamSendsNothing)
{
    StreamRig<SystemType::PolarisVega> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    // Drops what the open sent, so that index 0 below can only be the first command of the start.
    rig.sim().clearCommandLog();

    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(rig.sim().waitForCommand("TSTART", kGuardTimeout));
    EXPECT_EQ(rig.sim().mode(), ndisim::DeviceMode::Tracking);
    ASSERT_TRUE(rig.stream->stop());
    EXPECT_EQ(rig.sim().mode(), ndisim::DeviceMode::Initialised);

    // A copy of the log taken before the close. Comparing the whole list again afterwards shows
    // that the close added nothing, whatever the command might have been.
    const auto beforeClose = rig.commands();
    EXPECT_EQ(indexOf(beforeClose, "TSTART:"), 0) << joinLines(beforeClose);
    EXPECT_EQ(beforeClose.back(), "TSTOP:") << joinLines(beforeClose);

    ASSERT_TRUE(rig.stream->close());
    EXPECT_EQ(rig.commands(), beforeClose) << "closing a TCP stream sends nothing";
    EXPECT_FALSE(rig.stream->isInitialized());
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
}

TEST(LifecycleE2E, ClosingASerialStreamPutsTheLineBackTo9600BeforeClosing)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.sim().baud(), 115200u);
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(rig.stream->stop());
    // Cleared after the stop, so that the expected list can be exact: the close may send this one
    // COMM and nothing else, not even a second TSTOP.
    rig.sim().clearCommandLog();

    ASSERT_TRUE(rig.stream->close());
    EXPECT_EQ(rig.commands(), std::vector<std::string>{"COMM:00000"});
    EXPECT_EQ(rig.sim().baud(), 9600u);
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();

    // The device is back at the speed a port is opened with: a second open finds it again.
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
}

TEST(LifecycleE2E, DestroyingAnOpenStreamClosesItFirst)
{
    StreamRig<SystemType::Aurora> rig;
    rig.stream->setHardwareDevice("auto");
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    rig.sim().clearCommandLog();

    // Only the stream is destroyed here. The rig and its simulator live on, which is why the
    // command log and the line speed can still be read below.
    rig.stream.reset();
    const auto commands = rig.commands();
    const auto stop = indexOf(commands, "TSTOP:");
    const auto comm = indexOf(commands, "COMM:00000");
    // The order check alone would not show that tracking was stopped, so the presence of TSTOP is
    // checked by itself before COMM is required to come after it.
    EXPECT_GE(stop, 0) << joinLines(commands);
    EXPECT_GT(comm, stop) << joinLines(commands);
    EXPECT_EQ(rig.sim().baud(), 9600u);
}

// Records each state change together with what isInitialized() returns inside the handler, so the
// flag is tested at the moment listeners hear of a state and not some time later.
TEST(LifecycleE2E, InitialisedFromTheEndOfTheOpenUntilCloseBegins)
{
    StreamRig<SystemType::PolarisVega> rig;
    std::mutex mutex;
    std::vector<std::pair<Stream::State, bool>> seen;
    SignalReceiver receiver;
    rig.stream->signalStateChanged.connect(&receiver,
                                           [&](Stream::StateChange change)
                                           {
                                               // The lock allows the handler to run on a thread
                                               // other than the test's; the comparison at the end
                                               // takes the same mutex.
                                               std::lock_guard lock(mutex);
                                               seen.emplace_back(change.current, rig.stream->isInitialized());
                                           });

    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
    receiver.disconnectAll();

    // The flag must already be true when the first Open is announced and already false when
    // Closing is. A change that sets it after announcing the state would turn the second or the
    // sixth pair around.
    const std::vector<std::pair<Stream::State, bool>> expected = {
        {Stream::State::Opening, false}, {Stream::State::Open, true}, {Stream::State::Running, true},
        {Stream::State::Stopping, true}, {Stream::State::Open, true}, {Stream::State::Closing, false},
        {Stream::State::Closed, false},
    };
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, expected);
}

TEST(LifecycleE2E, CloseEmptiesTheInstrumentListAndAnnouncesItOnce)
{
    StreamRig<SystemType::PolarisVega> rig;
    rig.stream->registerTool(romTool("pointer", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("reference", "tool_8700340.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_EQ(rig.stream->numInstruments(false), 2) << rig.log.dump();

    // Connected only after the open, so that announcements made while the two tools were being
    // loaded are not counted. Exactly 1 is expected for the close, not one for each tool removed.
    std::atomic<int> instrumentsChanged{0};
    SignalReceiver receiver;
    rig.stream->signalInstrumentsChanged.connect(&receiver, [&] { ++instrumentsChanged; });
    ASSERT_TRUE(rig.stream->close());
    receiver.disconnectAll();

    EXPECT_EQ(rig.stream->numInstruments(false), 0);
    EXPECT_EQ(rig.stream->instrumentList()->size(), 0);
    EXPECT_EQ(instrumentsChanged.load(), 1);
}

TEST(LifecycleE2E, HundredOpensAndClosesLeakNoDescriptor)
{
    StreamRig<SystemType::PolarisVega> rig;
    // Counted while no connection exists, so the simulator's end of one cannot be in the count.
    const int before = openDescriptorCount();
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_TRUE(rig.stream->open()) << "open " << i << "\n" << rig.log.dump();
        ASSERT_TRUE(rig.stream->close());
    }
    // The counts must be equal, not merely close: one descriptor lost in each round would show as
    // 100 more than before.
    EXPECT_EQ(settledDescriptorCount(before), before);
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
}

TEST(LifecycleE2E, RepeatedSerialOpensAndClosesLeakNoDescriptor)
{
    StreamRig<SystemType::PolarisSerial> rig;
    const int before = openDescriptorCount();
    // Each round also depends on the close before it: the line has to be back at 9600 for the next
    // open to find the device.
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(rig.stream->open()) << "open " << i << "\n" << rig.log.dump();
        ASSERT_TRUE(rig.stream->close());
    }
    EXPECT_EQ(settledDescriptorCount(before), before);
}
