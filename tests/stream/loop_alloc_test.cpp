// A poll that brings no new frame allocates nothing: the reply is decoded into the connection's
// buffers, the instruments are compared in place, no text is built and nothing is published. A poll
// that publishes allocates only what the host's snapshot needs: the loop's components and the shared
// pointer come back from earlier snapshots.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include "../support/AllocationCounter.h"

#include <stream/SnapshotRecycler.h>

#include <gtest/gtest.h>

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDISystemAlertsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>
#include <ZentarikStream/TrackingInstrumentFiducialsData.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// The parameter is the reply mode handed to setBinaryQueryMode(): true for binary, false for text.
// Each TEST_P below runs once in both.
class LoopAllocations : public ::testing::TestWithParam<bool>
{
};

// A Vega stream with two tools, polling the injector in the given reply mode.
void openWithTwoTools(StreamRig<SystemType::PolarisVega>& rig, FrameInjector& injector, bool binary)
{
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, without which they would go on with a stream that is
    // not open.
    ASSERT_NE(injector.port(), 0);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    // Port, tools and reply mode are all set before open(), so that the stream connects to the
    // injector and not straight to the simulator.
    rig.stream->setHardwareIPPort(injector.port());
    rig.stream->setBinaryQueryMode(binary);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
}

// Both tools seen in frame `number`, with 20 stray markers.
ndisim::FrameReply twoToolFrame(StreamRig<SystemType::PolarisVega>& rig, std::uint32_t number)
{
    // The handles are read from the simulator, so the stream must have been opened with its tools
    // before this is called; otherwise the frame would not hold the two tools.
    ndisim::FrameReply frame;
    for (const auto& h : rig.sim().handles())
    {
        ndisim::HandleRecord r;
        r.handle = h.handle;
        // The handle goes into the position so that the tools differ: handle 1 gives 10 and handle
        // 2 gives 20.
        r.transform = {1, 0, 0, 0, 10.0 * h.handle, 20, -1500, 0.2};
        r.portStatus = 0x31;
        r.frame = number;
        frame.handles.push_back(r);
    }
    for (int i = 0; i < 20; ++i)
        frame.strays.push_back(ndisim::Marker{{1.0 * i, 2, -1400}, false});
    return frame;
}

} // namespace

TEST_P(LoopAllocations, APollWithoutANewFrameAllocatesNothing)
{
    StreamRig<SystemType::PolarisVega> rig;
    FrameInjector injector(static_cast<std::uint16_t>(rig.tracker.port()));
    ASSERT_NO_FATAL_FAILURE(openWithTwoTools(rig, injector, GetParam()));
    // Polls are counted at the default log level: at level 1 every command and reply is logged as text.
    Log::g_globalLevel = Log::Warning;
    ndisim::FrameReply frame = twoToolFrame(rig, 1234);
    injector.setFrame(frame);

    // The first snapshot tells which thread polls.
    std::atomic<std::thread::id> worker{};
    SignalReceiver receiver;
    rig.stream->signalNewData.connect(&receiver, [&worker](std::shared_ptr<const TrackingStreamData>)
                                      { worker = std::this_thread::get_id(); });
    // Counts snapshots separately from the receiver above, which only notes the thread. Its size
    // later proves that the polls in the counted window published nothing.
    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << rig.log.dump();
    // Three more replies leave the first publication behind. Without this wait, allocations still
    // being made for the first snapshot could fall into the window that must count zero.
    ASSERT_TRUE(injector.waitForInjected(injector.injected() + 3, kGuardTimeout));

    zndi::test::startCountingAllocations(worker.load());
    // The target is relative to the replies injected so far: with 5 injected, it waits for 35.
    // Each of them repeats frame 1234, as setFrame() is not called in between.
    ASSERT_TRUE(injector.waitForInjected(injector.injected() + 30, kGuardTimeout));
    const std::size_t withoutNewFrame = zndi::test::stopCountingAllocations();
    EXPECT_EQ(snapshots.size(), 1u) << "all polls after the first brought the same frame";

    // The count sees the worker's allocations: a new frame allocates its snapshot.
    zndi::test::startCountingAllocations(worker.load());
    // Only the frame number changes, from 1234 to 1235; poses and markers stay as they were. The
    // number alone must be enough to make the loop publish.
    for (auto& h : frame.handles)
        h.frame = 1235;
    injector.setFrame(frame);
    ASSERT_TRUE(snapshots.waitForCount(2, kGuardTimeout));
    // Counting may stop while the worker is still finishing this poll, so the figure is only good
    // for the check that it is above zero. The exact count is the business of the next test.
    const std::size_t withNewFrame = zndi::test::stopCountingAllocations();
    ASSERT_TRUE(rig.stream->stop());
    receiver.disconnectAll();

    EXPECT_EQ(withoutNewFrame, 0u) << "allocations by the worker during 30 polls without a new frame";
    // Guards the zero above: if the counter watched the wrong thread or did not count at all, this
    // check would fail.
    EXPECT_GT(withNewFrame, 0u);
}

// Measures one publishing poll on the worker, then builds an equal snapshot by hand on the test's
// thread and measures that. The two counts must match, so no fixed number has to be kept up to
// date here.
TEST_P(LoopAllocations, APublishingPollAllocatesOnlyTheHostsSnapshot)
{
    StreamRig<SystemType::PolarisVega> rig;
    FrameInjector injector(static_cast<std::uint16_t>(rig.tracker.port()));
    ASSERT_NO_FATAL_FAILURE(openWithTwoTools(rig, injector, GetParam()));
    // Polls are counted at the default log level: at level 1 every command and reply is logged as text.
    Log::g_globalLevel = Log::Warning;
    // The number 500 never goes out: publish() writes its own number into every handle before it
    // hands the frame to the injector.
    ndisim::FrameReply frame = twoToolFrame(rig, 500);

    // A receiver that keeps nothing, so that every snapshot goes back as soon as it is delivered, and
    // that allocates nothing itself.
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint32_t lastFrame = 0;
    std::size_t lastStrays = 0;
    std::atomic<std::thread::id> worker{};
    SignalReceiver receiver;
    rig.stream->signalNewData.connect(&receiver,
                                      [&](std::shared_ptr<const TrackingStreamData> data)
                                      {
                                          const auto* number = data->component<NDIFrameNumberData>();
                                          const auto* fiducials =
                                              data->component<TrackingInstrumentFiducialsData>();
                                          // Everything the test reads is written under the mutex
                                          // before the notification. Only plain values are stored
                                          // and `data` is released on return, so the handler
                                          // neither keeps the snapshot alive nor adds allocations
                                          // to the count.
                                          std::lock_guard lock(mutex);
                                          worker = std::this_thread::get_id();
                                          lastFrame = number != nullptr ? number->frameNumber : 0;
                                          lastStrays = fiducials != nullptr ? fiducials->points.size() : 0;
                                          arrived.notify_all();
                                      });
    // Injects a frame and waits until the receiver has seen its number. The number must differ
    // from the last one published, or the wait would be satisfied at once by the earlier snapshot.
    const auto publish = [&](std::uint32_t number)
    {
        for (auto& h : frame.handles)
            h.frame = number;
        injector.setFrame(frame);
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock before sleeping, so a snapshot that arrives
        // between setFrame() and this wait is not missed.
        return arrived.wait_for(lock, kGuardTimeout, [&] { return lastFrame == number; });
    };

    ASSERT_TRUE(rig.stream->start());
    // Warming up: the first snapshots make the components that later ones reuse.
    for (std::uint32_t n = 501; n < 505; ++n)
        ASSERT_TRUE(publish(n)) << rig.log.dump();

    // Counting is tied to the worker's thread, so what publish() allocates on this thread while
    // handing over the frame is left out.
    zndi::test::startCountingAllocations(worker.load());
    ASSERT_TRUE(publish(505));
    const std::size_t published = zndi::test::stopCountingAllocations();
    ASSERT_TRUE(rig.stream->stop());
    receiver.disconnectAll();
    {
        std::lock_guard lock(mutex);
        // Guards against saving allocations at the cost of content: the 20 markers put in by
        // twoToolFrame() must still arrive through a component that has been used before.
        EXPECT_EQ(lastStrays, 20u) << "a reused fiducials component carries this frame's markers";
    }

    // What the host's snapshot costs by itself: the instrument copy and the component list.
    std::vector<std::unique_ptr<DataComponent>> components;
    // The components are made before counting starts, because in the loop they are reused and cost
    // nothing. Their number matters, as the growth of the snapshot's component list is part of
    // what is compared; a component added to the loop's snapshots must be added here too.
    components.push_back(std::make_unique<TrackingInstrumentFiducialsData>());
    components.push_back(std::make_unique<NDIFrameNumberData>(505));
    components.push_back(std::make_unique<NDIPollStatisticsData>());
    components.push_back(std::make_unique<NDIToolStatesData>());
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    {
        // The inner block mirrors the life of a snapshot whose receiver keeps nothing: it is
        // built, filled and destroyed within the counted window.
        std::unique_ptr<TrackingStreamData> snapshot = rig.stream->createTrackingStreamData();
        for (auto& c : components)
            snapshot->addComponent(std::move(c));
    }
    const std::size_t host = zndi::test::stopCountingAllocations();
    // Puts the measured cost into the test report, where it can be followed even while the test
    // passes.
    RecordProperty("host_allocations", static_cast<int>(host));

    // Equality works in both directions: a larger count means the loop allocates something of its
    // own, a smaller one that the snapshot built by hand no longer matches the loop's.
    EXPECT_EQ(published, host) << "allocations of a publishing poll beyond the host's snapshot";
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopAllocations, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Binary" : "Text"); });

// The Vega's BX2 poll, against the simulator on a manual clock: polls within one frame (replies without a
// frame item) allocate nothing; a poll that publishes allocates only the host's snapshot.
TEST(LoopAllocationsBx2, OnlyTheHostsSnapshotIsAllocated)
{
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::PolarisVega);
    config.device.apiRevision = "G.003.001";
    // With the manual clock frames move only through advanceFrames(), so every poll between two
    // calls of publish() meets the same frame.
    config.realTimeClock = false;
    StreamRig<SystemType::PolarisVega> rig(config);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    Log::g_globalLevel = Log::Warning;
    ndisim::Simulator& sim = rig.sim();

    std::mutex mutex;
    std::condition_variable arrived;
    std::uint32_t lastFrame = 0;
    std::atomic<std::thread::id> worker{};
    SignalReceiver receiver;
    rig.stream->signalNewData.connect(&receiver,
                                      [&](std::shared_ptr<const TrackingStreamData> data)
                                      {
                                          const auto* number = data->component<NDIFrameNumberData>();
                                          std::lock_guard lock(mutex);
                                          worker = std::this_thread::get_id();
                                          lastFrame = number != nullptr ? number->frameNumber : 0;
                                          arrived.notify_all();
                                      });
    // Advances the clock by one frame and waits for that very number. Only this test moves the
    // clock, so currentFrame() is still the number just made when it is read.
    const auto publish = [&]
    {
        sim.advanceFrames(1);
        const std::uint32_t number = sim.currentFrame();
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, kGuardTimeout, [&] { return lastFrame == number; });
    };
    ASSERT_TRUE(rig.stream->start());
    // Four frames of warming up, as in the test above, so that the measured poll finds components
    // to reuse.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(publish()) << rig.log.dump();

    // Counts the BX2 commands logged so far; the log is not cleared in this test, so the count
    // only grows. If the stream polled with another command it would stay 0 and the waits below
    // would run into their timeout.
    const auto polls = [&sim]
    {
        std::size_t n = 0;
        for (const auto& c : sim.commandLog())
            n += c.name == "BX2" ? 1 : 0;
        return n;
    };
    // The target is a total: with 10 polls logged, it waits for the 12th. A poll is sent only once
    // the one before it has been dealt with, so two more put the last publication outside the
    // counted window.
    ASSERT_TRUE(sim.waitForCommand("BX2", kGuardTimeout, polls() + 2));
    zndi::test::startCountingAllocations(worker.load());
    ASSERT_TRUE(sim.waitForCommand("BX2", kGuardTimeout, polls() + 30));
    const std::size_t withoutNewFrame = zndi::test::stopCountingAllocations();

    zndi::test::startCountingAllocations(worker.load());
    ASSERT_TRUE(publish());
    const std::size_t published = zndi::test::stopCountingAllocations();
    ASSERT_TRUE(rig.stream->stop());
    receiver.disconnectAll();

    // One component more than in the test above: the snapshot of a BX2 poll is compared with
    // system alerts included. The frame number 505 is arbitrary here, as only allocations are
    // compared.
    std::vector<std::unique_ptr<DataComponent>> components;
    components.push_back(std::make_unique<TrackingInstrumentFiducialsData>());
    components.push_back(std::make_unique<NDIFrameNumberData>(505));
    components.push_back(std::make_unique<NDISystemAlertsData>());
    components.push_back(std::make_unique<NDIPollStatisticsData>());
    components.push_back(std::make_unique<NDIToolStatesData>());
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    {
        std::unique_ptr<TrackingStreamData> snapshot = rig.stream->createTrackingStreamData();
        for (auto& c : components)
            snapshot->addComponent(std::move(c));
    }
    const std::size_t host = zndi::test::stopCountingAllocations();

    EXPECT_EQ(withoutNewFrame, 0u) << "allocations by the worker during 30 BX2 polls without a new frame";
    EXPECT_EQ(published, host) << "allocations of a publishing BX2 poll beyond the host's snapshot";
}

TEST(SnapshotRecycler, ComponentsComeBackWhenTheLastHolderLetsGo)
{
    std::shared_ptr<SnapshotRecycler> recycler = SnapshotRecycler::create();
    std::unique_ptr<TrackingInstrumentFiducialsData> fiducials =
        recycler->take<TrackingInstrumentFiducialsData>();
    // Gives the vector room for 30 points, which is checked at the end to have survived the round
    // trip.
    fiducials->points.resize(30);
    // The bare address is kept only for comparison, since ownership moves to the snapshot.
    const TrackingInstrumentFiducialsData* made = fiducials.get();
    auto snapshot = std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}, 1);
    snapshot->addComponent(std::move(fiducials));
    // A component of a type never taken is left to the snapshot.
    snapshot->addComponent(std::make_unique<NDIFrameNumberData>(7));

    std::shared_ptr<const TrackingStreamData> held = recycler->publish(std::move(snapshot));
    std::shared_ptr<const TrackingStreamData> second = held;
    // Two pointers share the snapshot, so letting go of the first must not return anything; the
    // spares may grow only when the second goes.
    held.reset();
    EXPECT_EQ(recycler->spares<TrackingInstrumentFiducialsData>(), 0u) << "still held";
    second.reset();
    EXPECT_EQ(recycler->spares<TrackingInstrumentFiducialsData>(), 1u);
    EXPECT_EQ(recycler->spares<NDIFrameNumberData>(), 0u);

    std::unique_ptr<TrackingInstrumentFiducialsData> again =
        recycler->take<TrackingInstrumentFiducialsData>();
    // The same address shows that the component was reused and not made anew. Its kept capacity is
    // what lets a later frame of up to 30 points be filled in without allocating.
    EXPECT_EQ(again.get(), made);
    EXPECT_GE(again->points.capacity(), 30u);
}

TEST(SnapshotRecycler, SnapshotsMayOutliveTheirRecycler)
{
    std::shared_ptr<SnapshotRecycler> recycler = SnapshotRecycler::create();
    auto snapshot = std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}, 1);
    snapshot->addComponent(recycler->take<NDIFrameNumberData>());
    std::shared_ptr<const TrackingStreamData> held = recycler->publish(std::move(snapshot));
    // A weak pointer observes the recycler without keeping it alive, so the two checks tell
    // exactly who does.
    std::weak_ptr<SnapshotRecycler> watch = recycler;
    recycler.reset();
    EXPECT_FALSE(watch.expired()) << "the snapshot keeps it";
    ASSERT_NE(held->component<NDIFrameNumberData>(), nullptr);
    // The last holder returns the component to a recycler that only this snapshot still keeps, and
    // the recycler must go right after. A spare that in turn held on to its recycler would form a
    // cycle, and `watch` would never expire.
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// The host drops snapshots on its own threads, several at once, while the loop takes the next frame's
// components: give-backs and takes meet on the recycler's spares (ThreadSanitizer watches them).
TEST(SnapshotRecycler, SnapshotsLetGoOnOtherThreadsComeBackWhileTheLoopTakes)
{
    std::shared_ptr<SnapshotRecycler> recycler = SnapshotRecycler::create();
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::shared_ptr<const TrackingStreamData>> queue;
    bool done = false;
    std::atomic<int> released{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i)
        holders.emplace_back(
            [&]
            {
                for (;;)
                {
                    std::vector<std::shared_ptr<const TrackingStreamData>> batch;
                    {
                        std::unique_lock lock(mutex);
                        ready.wait(lock, [&] { return done || !queue.empty(); });
                        // The wait ends with an empty queue only when `done` is set. A holder
                        // therefore leaves only after the queue has been drained, and no snapshot
                        // stays behind.
                        if (queue.empty())
                            return;
                        // Takes the whole queue in one step, so the lock is held only briefly.
                        batch.swap(queue);
                    }
                    released += static_cast<int>(batch.size());
                    // Runs outside the lock on purpose: releasing under the mutex would put the
                    // holders in line one after another, and the give-backs would no longer meet
                    // each other and the takes.
                    batch.clear(); // the last holder lets go here
                }
            });
    constexpr int kFrames = 3000;
    for (int frame = 0; frame < kFrames; ++frame)
    {
        std::unique_ptr<TrackingInstrumentFiducialsData> fiducials =
            recycler->take<TrackingInstrumentFiducialsData>();
        fiducials->points.resize(4);
        auto snapshot =
            std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}, frame);
        snapshot->addComponent(std::move(fiducials));
        snapshot->addComponent(recycler->take<NDIFrameNumberData>());
        // Ownership is moved on into the queue, so this thread keeps no reference and the release
        // happens on a holder's thread.
        std::shared_ptr<const TrackingStreamData> held = recycler->publish(std::move(snapshot));
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(held));
        }
        ready.notify_one();
    }
    {
        // `done` is set under the mutex so that a holder cannot check the predicate, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(mutex);
        done = true;
    }
    ready.notify_all();
    // All holders must have ended before the counts are read; until then a batch could still be on
    // its way back to the spares.
    for (std::thread& t : holders)
        t.join();
    EXPECT_EQ(released.load(), kFrames);
    // Every component came back to the spares (as many as are kept), none twice.
    const std::size_t spares = recycler->spares<TrackingInstrumentFiducialsData>();
    // How many spares are left depends on how the threads interleaved, so only the range is
    // checked: at least one came back, and no more than kSpares are kept.
    EXPECT_GE(spares, 1u);
    EXPECT_LE(spares, SnapshotRecycler::kSpares);
    EXPECT_GE(recycler->spares<NDIFrameNumberData>(), 1u);
    EXPECT_LE(recycler->spares<NDIFrameNumberData>(), SnapshotRecycler::kSpares);
    std::set<const DataComponent*> distinct;
    std::vector<std::unique_ptr<TrackingInstrumentFiducialsData>> taken;
    // Takes exactly as many as there are spares. One more would be newly made and would not hold
    // the 4 points that mark a used component.
    for (std::size_t i = 0; i < spares; ++i)
    {
        // `taken` keeps every component alive during the loop. Were they freed, a later one could
        // be given the same address and look like a spare handed out twice.
        taken.push_back(recycler->take<TrackingInstrumentFiducialsData>());
        EXPECT_TRUE(distinct.insert(taken.back().get()).second) << "a spare handed out twice";
        EXPECT_EQ(taken.back()->points.size(), 4u);
    }
}
