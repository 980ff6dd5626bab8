// A device slow to answer: one set-up reply of the open delayed (at several positions of the sequence,
// within and beyond the command's deadline), or every reply late, still gives every registered tool,
// tracked; a device whose replies grow slower while tracking gets its poses marked late, never plain ok.
#include "keeping_support.h"

#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>

#include <gtest/gtest.h>

#include <string>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// Every instrument seen with a pose in this snapshot.
bool allSeen(const TrackingStreamData& data)
{
    if (data.instruments().empty())
        return false;
    for (const auto& t : data.instruments())
        if (t.quality <= 0.0)
            return false;
    return true;
}

struct Delay
{
    const char* step;             // the command whose reply is late
    std::uint64_t reply;          // its reply number on a fresh Vega simulator (INIT is 1)
    std::chrono::milliseconds by; // how late
};

void PrintTo(const Delay& d, std::ostream* os)
{
    *os << d.step << " +" << d.by.count() << " ms";
}

class OpenThroughLateReply : public ::testing::TestWithParam<Delay>
{
};

} // namespace

// The Vega open with two tools: INIT, VER, APIREV, SFLIST, VSEL, PHSR, then per tool PHRQ, 16 PVWR,
// PINIT, PENA. One reply late by 0.9 s (within a deadline's second wait) or 2.2 s (beyond it: sent
// again): both tools are listed and tracked, and nothing late was taken for a later command's reply.
TEST_P(OpenThroughLateReply, EveryToolIsTracked)
{
    const Delay& d = GetParam();
    StreamRig<SystemType::PolarisVega> rig;
    ndisim::Faults faults;
    faults.delayReply[d.reply] = d.by;
    rig.sim().setFaults(faults);
    SnapshotRecorder snapshots(*rig.stream);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    const auto log = rig.sim().commandLog();
    ASSERT_GE(log.size(), d.reply);
    EXPECT_EQ(log[d.reply - 1].name, d.step) << "the delay hit the step it names";
    EXPECT_EQ(rig.stream->instrumentList()->size(), 2u) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("could not be uploaded"), 0u) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    EXPECT_NE(waitForSnapshot(snapshots, 0, allSeen), nullptr) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

INSTANTIATE_TEST_SUITE_P(Positions, OpenThroughLateReply,
                         ::testing::Values(Delay{"VER", 2, std::chrono::milliseconds(900)},
                                           Delay{"SFLIST", 4, std::chrono::milliseconds(900)},
                                           Delay{"PHSR", 6, std::chrono::milliseconds(900)},
                                           Delay{"PHRQ", 7, std::chrono::milliseconds(900)},
                                           Delay{"PVWR", 8, std::chrono::milliseconds(2200)},
                                           Delay{"PINIT", 24, std::chrono::milliseconds(900)},
                                           Delay{"PENA", 25, std::chrono::milliseconds(2200)},
                                           Delay{"PHRQ", 26, std::chrono::milliseconds(2200)}),
                         [](const ::testing::TestParamInfo<Delay>& info)
                         {
                             return std::string(info.param.step) + std::to_string(info.param.reply) + "by" +
                                    std::to_string(info.param.by.count());
                         });

// Every reply 110 ms late (beyond the 100 ms a poll waits): the open lists both tools and tracking
// publishes them; each late reply is waited for, none counted failed, none asked for twice.
TEST(SlowDevice, EveryReplyLateStillTracksEveryTool)
{
    StreamRig<SystemType::PolarisVega> rig;
    ndisim::Faults faults;
    faults.replyDelay = std::chrono::milliseconds(110);
    rig.sim().setFaults(faults);
    SnapshotRecorder snapshots(*rig.stream);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.stream->instrumentList()->size(), 2u) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    const auto seen =
        waitForSnapshot(snapshots, 0,
                        [](const TrackingStreamData& d)
                        {
                            const auto* stats = d.component<NDIPollStatisticsData>();
                            return allSeen(d) && stats && stats->statistics.framesPublished >= 5;
                        });
    ASSERT_NE(seen, nullptr) << rig.log.dump();
    const auto* stats = seen->component<NDIPollStatisticsData>();
    EXPECT_EQ(stats->statistics.pollsFailed, 0u) << "a late reply is waited for, not a failure";
    EXPECT_GE(stats->statistics.lastRoundTripUs, 110000u) << "the real time from query to reply";
    const auto polls = linesWithPrefix(rig.commands(), "BX");
    EXPECT_LE(polls.size(), stats->statistics.pollsSent + 1) << "each query sent once";
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}

// Replies growing slower while tracking (40 ms more per second): once a reply takes longer than the
// bound its poses are late, never ok; the warning comes once; a device fast again gives ok again.
TEST(SlowDevice, GrowingDelayMarksPosesLateOnceBeyondTheBoundAndOkWhenFastAgain)
{
    StreamRig<SystemType::PolarisVega> rig;
    SnapshotRecorder snapshots(*rig.stream);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ndisim::Faults growing;
    growing.delayGrowthPerSecond = std::chrono::milliseconds(40);
    rig.sim().setFaults(growing);
    ASSERT_TRUE(rig.stream->start());
    const auto lateOne = waitForSnapshot(snapshots, 0,
                                         [](const TrackingStreamData& d)
                                         {
                                             const auto* s = d.component<NDIPollStatisticsData>();
                                             return s && s->statistics.framesLate >= 3;
                                         });
    ASSERT_NE(lateOne, nullptr) << rig.log.dump();
    rig.sim().setFaults(ndisim::Faults{});
    const std::size_t fastFrom = snapshots.size();
    const auto okAgain =
        waitForSnapshot(snapshots, fastFrom,
                        [](const TrackingStreamData& d)
                        {
                            const auto* s = d.component<NDIToolStatesData>();
                            return s && !s->tools.empty() && s->tools[0].state == NDIToolState::Ok;
                        });
    ASSERT_NE(okAgain, nullptr) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());
    // Every snapshot: a pose on a reply later than the bound is never ok.
    for (const auto& snapshot : snapshots.all())
    {
        const auto* stats = snapshot->component<NDIPollStatisticsData>();
        const auto* states = snapshot->component<NDIToolStatesData>();
        if (!stats || !states || states->tools.empty())
            continue;
        if (stats->statistics.lastRoundTripUs > stats->statistics.lateBoundUs)
            EXPECT_NE(states->tools[0].state, NDIToolState::Ok)
                << stats->statistics.lastRoundTripUs << " us after its query";
        else
            EXPECT_NE(states->tools[0].state, NDIToolState::Late);
    }
    EXPECT_EQ(rig.log.countContaining("Replies of the NDI tracking system come late: "), 1u)
        << rig.log.dump();
    ASSERT_TRUE(rig.stream->close());
}
