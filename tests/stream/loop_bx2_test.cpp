// The Vega's poll with BX2 against the simulator over loopback TCP: chosen by the API revision read at
// open (BX below G.003, or when asked for), every frame published once with the device's own time
// stamp, the reasons of a tool without a pose, the system alerts said once when raised and cleared,
// and the frame frequency set before tracking where the device offers it.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Properties.h>

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDISystemAlertsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>

#include <gtest/gtest.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

ndisim::SimulatorConfig vegaWithApi(const std::string& revision)
{
    ndisim::SimulatorConfig config = simulatorConfig(SystemType::PolarisVega);
    config.device.apiRevision = revision;
    return config;
}

template <typename T> void configure(TrackingStream& stream, const std::string& key, const T& value)
{
    Properties p;
    p.setParam(key, value);
    stream.configure(&p);
}

std::size_t commandsNamed(const ndisim::Simulator& sim, const std::string& name)
{
    std::size_t n = 0;
    for (const auto& c : sim.commandLog())
        n += c.name == name ? 1 : 0;
    return n;
}

std::int64_t deviceTimeNs(const NDIFrameNumberData& f)
{
    return static_cast<std::int64_t>(f.deviceSeconds) * 1000000000 + f.deviceNanoseconds;
}

} // namespace

// Which poll a Vega gets: BX2 from API revision G.003 on, BX below it or when BX is asked for.
TEST(LoopBx2, PollCommandFollowsTheApiRevision)
{
    struct Case
    {
        const char* revision;
        const char* pollCommand; // null: not configured
        bool bx2;
    };
    const Case cases[] = {
        {"G.003.001", nullptr, true},
        {"G.002.005", nullptr, false},
        {"G.003.001", "bx", false},
        {"G.004.000", "auto", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.revision) + " " + (c.pollCommand ? c.pollCommand : "-"));
        StreamRig<SystemType::PolarisVega> rig(vegaWithApi(c.revision));
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        if (c.pollCommand)
            configure(*rig.stream, "pollCommand", std::string(c.pollCommand));
        SnapshotRecorder snapshots(*rig.stream);
        ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
        ASSERT_TRUE(rig.stream->start());
        ASSERT_TRUE(snapshots.waitForCount(5, kGuardTimeout)) << rig.log.dump();
        ASSERT_TRUE(rig.stream->stop());
        EXPECT_EQ(commandsNamed(rig.sim(), "BX2") > 0, c.bx2);
        EXPECT_EQ(commandsNamed(rig.sim(), "BX") > 0, !c.bx2);
        const auto last = snapshots.last();
        const auto* number = last->component<NDIFrameNumberData>();
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(number->hasDeviceTime, c.bx2);
        EXPECT_EQ(last->component<NDISystemAlertsData>() != nullptr, c.bx2);
        const auto* states = last->component<NDIToolStatesData>();
        ASSERT_NE(states, nullptr);
        ASSERT_EQ(states->tools.size(), 1u);
        EXPECT_EQ(states->tools[0].state, NDIToolState::Ok);
        EXPECT_TRUE(states->tools[0].hasPose);
        EXPECT_EQ(rig.log.countContaining("Error"), 0u) << rig.log.dump();
    }
}

// 240 frames (4 s of a 60 Hz Vega), the device clock moved one frame after every poll: every frame
// published once, none skipped or repeated, each with the simulator's own time stamp of its frame
// number (to the nanosecond), strictly increasing; a missing tool says why.
TEST(LoopBx2, EveryFrameOnceWithTheDeviceTimeAndTheReasons)
{
    ndisim::SimulatorConfig config = vegaWithApi("G.003.001");
    config.firstFrame = 1000;
    config.realTimeClock = false;
    // The second tool is missing with IR interference in frames 1100 to 1130.
    config.device.periods.push_back(
        ndisim::ConditionPeriod{1, ndisim::ToolCondition::Missing, 1100, 1130, 14});
    StreamRig<SystemType::PolarisVega> rig(config);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    ndisim::Simulator& sim = rig.sim();
    sim.setCommandObserver(
        [&sim](const ndisim::LoggedCommand& c)
        {
            if (c.name == "BX2")
                sim.advanceFrames(1);
        });
    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(240, 60s)) << rig.log.dump();
    ASSERT_TRUE(rig.stream->stop());
    sim.setCommandObserver({});

    const auto all = snapshots.all();
    std::uint32_t previousFrame = 0;
    std::int64_t previousTime = 0;
    std::size_t missing = 0;
    for (const auto& snapshot : all)
    {
        const auto* number = snapshot->component<NDIFrameNumberData>();
        ASSERT_NE(number, nullptr);
        ASSERT_TRUE(number->hasDeviceTime);
        const std::int64_t t = deviceTimeNs(*number);
        EXPECT_EQ(t, rig.sim().frameTimestampNs(number->frameNumber)) << number->frameNumber;
        if (previousFrame != 0)
        {
            EXPECT_EQ(number->frameNumber, previousFrame + 1) << "every frame, once";
            EXPECT_GT(t, previousTime);
        }
        previousFrame = number->frameNumber;
        previousTime = t;
        const auto* states = snapshot->component<NDIToolStatesData>();
        ASSERT_NE(states, nullptr);
        ASSERT_EQ(states->tools.size(), 2u);
        EXPECT_EQ(states->tools[0].reason, "");
        const bool inPeriod = number->frameNumber >= 1100 && number->frameNumber <= 1130;
        EXPECT_EQ(states->tools[1].state, inPeriod ? NDIToolState::Missing : NDIToolState::Ok);
        EXPECT_EQ(states->tools[1].hasPose, !inPeriod);
        EXPECT_EQ(states->tools[1].reason, inPeriod ? "ir-interference" : "");
        missing += inPeriod ? 1 : 0;
    }
    EXPECT_EQ(missing, 31u);
    const auto* polls = all.back()->component<NDIPollStatisticsData>();
    ASSERT_NE(polls, nullptr);
    EXPECT_EQ(polls->statistics.framesSkipped, 0u);
    EXPECT_EQ(polls->statistics.framesRepeated, 0u);
    EXPECT_EQ(polls->statistics.pollsFailed, 0u);
    EXPECT_EQ(polls->statistics.framesPublished, all.size());
}

// An alert present at open is read with GET and said once; one raised and cleared while tracking is
// said once each; every snapshot carries the current list.
TEST(LoopBx2, AlertsSaidOnceWhenRaisedAndCleared)
{
    ndisim::SimulatorConfig config = vegaWithApi("G.003.001");
    StreamRig<SystemType::PolarisVega> rig(config);
    rig.sim().raiseCondition(ndisim::Bx2Condition{ndisim::bx2::Alert, 8}); // temperature high, before open
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_TRUE(rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(3, kGuardTimeout));
    const auto hasAlert = [](const TrackingStreamData& d, std::uint8_t type, std::uint16_t code)
    {
        const auto* alerts = d.component<NDISystemAlertsData>();
        if (alerts == nullptr)
            return false;
        for (const NDISystemAlert& a : alerts->alerts)
            if (a.type == type && a.code == code)
                return true;
        return false;
    };
    EXPECT_TRUE(hasAlert(*snapshots.last(), 1, 8));

    rig.sim().raiseCondition(ndisim::Bx2Condition{ndisim::bx2::Alert, 2}); // bump detected
    std::size_t seen = snapshots.size();
    while (!hasAlert(*snapshots.last(), 1, 2))
        ASSERT_TRUE(snapshots.waitForCount(++seen, kGuardTimeout));
    rig.sim().clearCondition(ndisim::Bx2Condition{ndisim::bx2::Alert, 2});
    while (hasAlert(*snapshots.last(), 1, 2))
        ASSERT_TRUE(snapshots.waitForCount(++seen, kGuardTimeout));
    ASSERT_TRUE(snapshots.waitForCount(seen + 3, kGuardTimeout));
    ASSERT_TRUE(rig.stream->stop());

    EXPECT_EQ(indexOf(rig.commands(), "GET Info.Status.Alerts") >= 0, true);
    EXPECT_EQ(rig.log.count(Log::Warning, "NDI", "System alert raised: temperature high (alert 8)."), 1u)
        << rig.log.dump();
    EXPECT_EQ(rig.log.count(Log::Warning, "NDI", "System alert raised: bump detected (alert 2)."), 1u);
    EXPECT_EQ(rig.log.count(Log::Warning, "NDI", "System alert cleared: bump detected (alert 2)."), 1u);
    EXPECT_EQ(rig.log.countContaining("cleared: temperature high"), 0u);
    EXPECT_TRUE(hasAlert(*snapshots.last(), 1, 8));
    EXPECT_FALSE(hasAlert(*snapshots.last(), 1, 2));
}

// The frame frequency asked for is set before TSTART where the device accepts it, refused with a
// warning (the device's range named) where it does not.
TEST(LoopBx2, FrameFrequencySetBeforeTracking)
{
    struct Case
    {
        double hz;
        double expected;
        const char* line;
    };
    const Case cases[] = {
        {120.0, 120.0, "Frame frequency set to 120 Hz."},
        {400.0, 60.0,
         "Frame frequency 400 Hz is not one the device accepts (60 to 250 Hz); it stays at 60 Hz."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.hz));
        StreamRig<SystemType::PolarisVega> rig(vegaWithApi("G.003.001"));
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        configure(*rig.stream, "frameRate", c.hz);
        ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
        ASSERT_TRUE(rig.stream->start());
        ASSERT_TRUE(rig.stream->stop());
        EXPECT_EQ(rig.sim().frameRate(), c.expected);
        EXPECT_EQ(rig.log.countContaining(c.line), 1u) << rig.log.dump();
        const auto commands = rig.commands();
        const auto set = indexOfPrefix(commands, "SET Param.Tracking.Frame Frequency=");
        EXPECT_EQ(set >= 0, c.expected != 60.0);
        if (set >= 0)
        {
            EXPECT_LT(set, indexOf(commands, "TSTART:"));
        }
    }
}
