// A poll that brings no new frame allocates nothing: the reply is decoded into the connection's
// buffers, the instruments are compared in place, no text is built and nothing is published.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include "../support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

class LoopAllocations : public ::testing::TestWithParam<bool>
{
};

} // namespace

TEST_P(LoopAllocations, APollWithoutANewFrameAllocatesNothing)
{
    const bool binary = GetParam();
    StreamRig<SystemType::PolarisVega> rig;
    FrameInjector injector(static_cast<std::uint16_t>(rig.tracker.port()));
    ASSERT_NE(injector.port(), 0);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    rig.stream->setHardwareIPPort(injector.port());
    rig.stream->setBinaryQueryMode(binary);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    ndisim::FrameReply frame;
    for (const auto& h : rig.sim().handles())
    {
        ndisim::HandleRecord r;
        r.handle = h.handle;
        r.transform = {1, 0, 0, 0, 10.0 * h.handle, 20, -1500, 0.2};
        r.portStatus = 0x31;
        r.frame = 1234;
        frame.handles.push_back(r);
    }
    for (int i = 0; i < 20; ++i)
        frame.strays.push_back(ndisim::Marker{{1.0 * i, 2, -1400}, false});
    injector.setFrame(frame);

    // The first snapshot tells which thread polls.
    std::atomic<std::thread::id> worker{};
    SignalReceiver receiver;
    rig.stream->signalNewData.connect(&receiver, [&worker](std::shared_ptr<const TrackingStreamData>)
                                      { worker = std::this_thread::get_id(); });
    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << rig.log.dump();
    ASSERT_TRUE(injector.waitForInjected(injector.injected() + 3, kGuardTimeout));

    zndi::test::startCountingAllocations(worker.load());
    ASSERT_TRUE(injector.waitForInjected(injector.injected() + 30, kGuardTimeout));
    const std::size_t withoutNewFrame = zndi::test::stopCountingAllocations();
    EXPECT_EQ(snapshots.size(), 1u) << "all polls after the first brought the same frame";

    // The count sees the worker's allocations: a new frame allocates its snapshot.
    zndi::test::startCountingAllocations(worker.load());
    for (auto& h : frame.handles)
        h.frame = 1235;
    injector.setFrame(frame);
    ASSERT_TRUE(snapshots.waitForCount(2, kGuardTimeout));
    const std::size_t withNewFrame = zndi::test::stopCountingAllocations();
    ASSERT_TRUE(rig.stream->stop());
    receiver.disconnectAll();

    EXPECT_EQ(withoutNewFrame, 0u) << "allocations by the worker during 30 polls without a new frame";
    EXPECT_GT(withNewFrame, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopAllocations, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Binary" : "Text"); });
