// The loop's accounting of every poll, against the simulator's faults: a script keyed to the
// tracking queries the simulator receives moves its frame clock and switches faults on and off, so
// that every count in the snapshots is known exactly.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikNDI/NDIPollStatisticsData.h>

#include <ZentarikNDI/NDIFrameNumberData.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

const NDIPollStatistics& statisticsOf(const TrackingStreamData& data)
{
    static const NDIPollStatistics none;
    const auto* component = data.component<NDIPollStatisticsData>();
    EXPECT_NE(component, nullptr);
    return component ? component->statistics : none;
}

std::uint32_t frameOf(const TrackingStreamData& data)
{
    const auto* component = data.component<NDIFrameNumberData>();
    return component ? component->frameNumber : 0;
}

// Runs `step(n)` on the simulator's thread once the reply to the n-th tracking query is computed
// (1-based), so that what it changes holds from query n + 1 on.
void onQueries(ndisim::Simulator& sim, std::function<void(std::size_t)> step)
{
    auto count = std::make_shared<std::size_t>(0);
    sim.setCommandObserver(
        [count, step = std::move(step)](const ndisim::LoggedCommand& c)
        {
            if (c.name == "BX" || c.name == "TX")
                step(++*count);
        });
}

class LoopAccounting : public ::testing::TestWithParam<bool>
{
};

} // namespace

TEST_P(LoopAccounting, CountsEveryPollAgainstTheSimulatorsFaults)
{
    const bool binary = GetParam();
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::PolarisVega);
    config.realTimeClock = false;
    config.firstFrame = 1;
    StreamRig<SystemType::PolarisVega> rig(config);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->setBinaryQueryMode(binary);
    const std::string query = binary ? "BX" : "TX";
    ndisim::Simulator& sim = rig.sim();

    // Query: what it meets. 1 frame 1, published; 3 frame 2; 5 frame 6 (frames 3 to 5 skipped);
    // 7 and 8 bad CRCs; 10 answered 0.3 s late (the device stalls; the stream waits for that reply
    // instead of asking again); 14 an error reply; 16 frame 7. All others hold the frame already
    // published.
    onQueries(sim,
              [&sim, query](std::size_t n)
              {
                  ndisim::Faults f = sim.faults();
                  switch (n)
                  {
                  case 2:
                      sim.advanceFrames(1);
                      break;
                  case 4:
                      sim.advanceFrames(4);
                      break;
                  case 6:
                      f.corruptCrc = 2;
                      break;
                  case 9:
                      f.replyDelay = std::chrono::milliseconds(300);
                      break;
                  case 10:
                      f.replyDelay = std::chrono::milliseconds(0);
                      break;
                  case 13:
                      f.errorFor[query] = 0x0D;
                      break;
                  case 14:
                      f.errorFor.clear();
                      break;
                  case 15:
                      sim.advanceFrames(1);
                      break;
                  default:
                      return;
                  }
                  sim.setFaults(f);
              });

    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(4, kGuardTimeout)) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());
    sim.setCommandObserver({});

    const auto all = snapshots.all();
    ASSERT_EQ(all.size(), 4u);
    struct Expected
    {
        std::uint32_t frame;
        NDIPollStatistics polls; // the round trip is not compared
    };
    const Expected expected[] = {
        {1, {1, 0, 0, 1, 0, 0, 0}},
        {2, {3, 0, 1, 2, 0, 0, 0}},
        {6, {5, 0, 2, 3, 3, 0, 0}},
        {7, {16, 3, 9, 4, 3, 0, 0}},
    };
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        SCOPED_TRACE("snapshot " + std::to_string(i));
        const NDIPollStatistics& s = statisticsOf(*all[i]);
        EXPECT_EQ(frameOf(*all[i]), expected[i].frame);
        EXPECT_EQ(s.pollsSent, expected[i].polls.pollsSent);
        EXPECT_EQ(s.pollsFailed, expected[i].polls.pollsFailed);
        EXPECT_EQ(s.repliesWithoutNewFrame, expected[i].polls.repliesWithoutNewFrame);
        EXPECT_EQ(s.framesPublished, expected[i].polls.framesPublished);
        EXPECT_EQ(s.framesSkipped, expected[i].polls.framesSkipped);
        EXPECT_EQ(s.framesRepeated, expected[i].polls.framesRepeated);
        EXPECT_GT(s.lastRoundTripUs, 0u);
        EXPECT_EQ(s.framesLate, 0u) << "the late reply held no new frame";
        EXPECT_GT(s.lateBoundUs, 0u);
    }
    // The late one was waited for: one query 10, and its reply was taken (no failure, no second query).
    EXPECT_EQ(rig.log.countContaining("Replies of the NDI tracking system come late: "), 1u)
        << rig.log.dump();
}

INSTANTIATE_TEST_SUITE_P(BinaryAndText, LoopAccounting, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "binary" : "text"; });

TEST(LoopAccounting, FrameNumbersThatStepBackAreCountedAsRepeated)
{
    StreamRig<SystemType::PolarisVega> rig;
    FrameInjector injector(static_cast<std::uint16_t>(rig.tracker.port()));
    ASSERT_NE(injector.port(), 0);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->setHardwareIPPort(injector.port());
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    const std::uint8_t handle = rig.sim().handles().at(0).handle;
    SnapshotRecorder snapshots(*rig.stream);

    const auto frameNumbered = [handle](std::uint32_t number)
    {
        ndisim::HandleRecord r;
        r.handle = handle;
        r.state = ndisim::HandleState::Valid;
        r.transform = {1, 0, 0, 0, 10, 20, -1500, 0.1};
        r.portStatus = 0x31;
        r.frame = number;
        ndisim::FrameReply frame;
        frame.handles = {r};
        return frame;
    };
    injector.setFrame(frameNumbered(10));
    ASSERT_TRUE(rig.stream->start());
    // 10, then 8 (a step back), 9, and 12 (10 and 11 never seen).
    std::size_t published = 1;
    for (const std::uint32_t number : {8u, 9u, 12u})
    {
        ASSERT_TRUE(snapshots.waitForCount(published, kGuardTimeout)) << rig.log.dump();
        injector.setFrame(frameNumbered(number));
        ++published;
    }
    ASSERT_TRUE(snapshots.waitForCount(published, kGuardTimeout)) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());

    const auto all = snapshots.all();
    ASSERT_GE(all.size(), 4u);
    const std::uint64_t repeated[] = {0, 1, 1, 1};
    const std::uint64_t skipped[] = {0, 0, 0, 2};
    for (std::size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE("snapshot " + std::to_string(i));
        const NDIPollStatistics& s = statisticsOf(*all[i]);
        EXPECT_EQ(s.framesPublished, i + 1);
        EXPECT_EQ(s.framesRepeated, repeated[i]);
        EXPECT_EQ(s.framesSkipped, skipped[i]);
        EXPECT_EQ(s.pollsFailed, 0u);
        EXPECT_EQ(s.pollsSent, s.framesPublished + s.repliesWithoutNewFrame);
    }
}
