// A started stream against the simulator, frame by frame (the device's clock moves only when the test
// says): one snapshot per device frame however often it is polled, poses as the simulator's
// trajectory gives them for that frame number, hidden and disabled tools, stray markers.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikStream/TrackingInstrumentFiducialsData.h>

#include <gtest/gtest.h>

#include <map>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

constexpr std::uint64_t kUnlabelled = 0xcbf29ce484222325ULL;
constexpr unsigned kStrays = 6;
constexpr std::uint32_t kFrames = 10;
// Tool 1 is out of sight in frames 4 and 5; tool 2 is disabled from frame 6 on (the device reports it
// again from frame 8, but the stream no longer asks).
constexpr std::uint32_t kHiddenFirst = 4, kHiddenLast = 5;
constexpr std::uint32_t kDisabledFirst = 6, kDisabledLast = 7;

template <SystemType Type> ndisim::SimulatorConfig frameByFrameConfig()
{
    ndisim::SimulatorConfig config = simulatorConfig(Type);
    config.realTimeClock = false;
    config.firstFrame = 1;
    config.device.strayMarkers = kStrays;
    if (Type == SystemType::Aurora)
    {
        ndisim::AuroraSensor third;
        third.port = 3;
        third.partNumber = "610100";
        config.device.sensors.push_back(third);
    }
    config.device.periods = {
        ndisim::ConditionPeriod{1, ndisim::ToolCondition::Missing, kHiddenFirst, kHiddenLast},
        ndisim::ConditionPeriod{2, ndisim::ToolCondition::Disabled, kDisabledFirst, kDisabledLast},
    };
    return config;
}

struct Precision
{
    double rotation;
    double translation;
    double quality;
    double stray;
};

template <SystemType Type> void streamFrameByFrame(bool binary)
{
    const ndisim::SimulatorConfig config = frameByFrameConfig<Type>();
    const ndisim::Workspace workspace = ndisim::workspaceOf(config.device.system);
    const std::string query = binary ? "BX" : "TX";
    // Binary replies carry singles; text replies quaternions to 1e-4 and positions to 0.01 mm.
    const Precision precision =
        binary ? Precision{1e-6, 2e-4, 1e-7, 2e-4} : Precision{1e-3, 0.011, 2e-5, 0.011};

    StreamRig<Type> rig(config);
    if constexpr (Type != SystemType::Aurora)
    {
        rig.stream->registerTool(romTool("tool-a.rom", "tool_8700339.rom"));
        rig.stream->registerTool(romTool("tool-b.rom", "tool_8700340.rom"));
        rig.stream->registerTool(romTool("tool-c.rom", "tool_8700449.rom"));
    }
    rig.stream->setBinaryQueryMode(binary);
    SnapshotRecorder snapshots(*rig.stream);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    ASSERT_EQ(rig.stream->numInstruments(false), 3);
    // The system clock before the device showed the frame: no frame time is earlier.
    std::int64_t frameShown = systemMillis();
    ASSERT_TRUE(rig.stream->start());

    std::map<std::string, unsigned> toolOf; // instrument ID -> simulator tool index
    std::int64_t disabledAt = -1;           // frame time that switched tool 2 off
    for (std::uint32_t step = 0; step < kFrames; ++step)
    {
        const std::uint32_t frame = rig.sim().currentFrame();
        ASSERT_EQ(frame, 1 + step);
        ASSERT_TRUE(snapshots.waitForCount(step + 1, kGuardTimeout)) << "frame " << frame << "\n"
                                                                     << rig.log.dump();
        const std::int64_t snapshotSeen = systemMillis();
        // Three more polls of the same frame publish nothing.
        const std::size_t seen = trackingQueries(rig.sim());
        ASSERT_TRUE(rig.sim().waitForCommand(query, kGuardTimeout, seen + 3));
        ASSERT_EQ(snapshots.size(), step + 1) << "frame " << frame << " published more than once";

        const auto data = snapshots.last();
        ASSERT_EQ(data->instruments().size(), 3u);
        if (toolOf.empty())
        {
            // All tools are in sight in the first frame: tell them apart by their poses.
            for (const auto& t : data->instruments())
                for (unsigned k = 0; k < 3; ++k)
                {
                    const auto expected = binaryMatrixOf(
                        transformOf(ndisim::toolPose(config.device.seed, k, workspace, frame)));
                    const auto d = distance(t.matrix, expected);
                    if (d.rotation < 1e-3 && d.translation < 0.02)
                        toolOf[t.id.ID()] = k;
                }
            ASSERT_EQ(toolOf.size(), 3u) << "every instrument matches one simulated tool";
            ASSERT_EQ(toolOf.at(rig.stream->mainInstrumentId()), 0u) << "the main instrument is tool 0";
        }

        std::optional<std::int64_t> frameTime;
        for (const auto& t : data->instruments())
        {
            SCOPED_TRACE("frame " + std::to_string(frame) + ", " + t.id.ID());
            const unsigned k = toolOf.at(t.id.ID());
            const bool hidden = k == 1 && frame >= kHiddenFirst && frame <= kHiddenLast;
            const bool switchedOff = k == 2 && frame >= kDisabledFirst;
            if (switchedOff && frame > kDisabledFirst)
            {
                // No longer updated at all.
                EXPECT_FALSE(t.active);
                EXPECT_EQ(t.matrix, identityMatrix4());
                EXPECT_EQ(t.timestamp, disabledAt);
                continue;
            }
            if (frameTime)
            {
                EXPECT_EQ(t.timestamp, *frameTime) << "one frame time for all instruments of a frame";
            }
            frameTime = t.timestamp;
            EXPECT_LE(t.timestamp, data->timestamp());
            EXPECT_GE(t.timestamp, frameShown) << "the frame time is when the frame came in";
            EXPECT_LE(t.timestamp, snapshotSeen);
            if (switchedOff)
            {
                EXPECT_FALSE(t.active);
                EXPECT_EQ(t.matrix, identityMatrix4());
                EXPECT_EQ(t.quality, 0.0);
                disabledAt = t.timestamp;
                continue;
            }
            if (hidden)
            {
                EXPECT_TRUE(t.active);
                EXPECT_EQ(t.matrix, identityMatrix4());
                EXPECT_EQ(t.quality, 0.0);
                continue;
            }
            const auto transform = transformOf(ndisim::toolPose(config.device.seed, k, workspace, frame));
            const auto d = distance(t.matrix, binaryMatrixOf(transform));
            EXPECT_TRUE(t.active);
            EXPECT_LT(d.rotation, precision.rotation);
            EXPECT_LT(d.translation, precision.translation);
            const double error =
                binary ? static_cast<double>(static_cast<float>(transform[7])) : transform[7];
            EXPECT_NEAR(t.quality, 1.0 - error / 10.0, precision.quality);
        }

        const auto* fiducials = data->component<TrackingInstrumentFiducialsData>();
        ASSERT_NE(fiducials, nullptr);
        ASSERT_EQ(fiducials->ids.size(), fiducials->points.size());
        for (const auto id : fiducials->ids)
            EXPECT_EQ(id, kUnlabelled);
        if (Type == SystemType::Aurora)
        {
            if (binary)
            {
                EXPECT_TRUE(fiducials->points.empty()) << "0x0801 asks for no stray markers";
            }
        }
        else
        {
            // Markers outside the characterised volume come only with option 0x0800 (binary queries).
            std::vector<ndisim::Marker> strays;
            for (const auto& m : ndisim::strayMarkers(config.device.seed, kStrays, frame))
                if (binary || !m.outOfVolume)
                    strays.push_back(m);
            ASSERT_EQ(fiducials->points.size(), strays.size());
            for (std::size_t i = 0; i < strays.size(); ++i)
            {
                EXPECT_NEAR(fiducials->points[i][0], strays[i].position.x, precision.stray);
                EXPECT_NEAR(fiducials->points[i][1], strays[i].position.y, precision.stray);
                EXPECT_NEAR(fiducials->points[i][2], strays[i].position.z, precision.stray);
            }
        }
        frameShown = systemMillis();
        rig.sim().advanceFrames(1);
    }
    ASSERT_TRUE(rig.stream->stop());

    // The query carries the option value of the system type.
    const std::string expected = binary ? (Type == SystemType::Aurora ? "BX:0801" : "BX:180F") : "TX:1005";
    const auto queries = linesWithPrefix(rig.commands(), query + ":");
    ASSERT_FALSE(queries.empty());
    for (const auto& line : queries)
        EXPECT_EQ(line, expected);
    EXPECT_EQ(rig.log.countContaining("Error while receiving tracking data"), 0u) << rig.log.dump();
}

} // namespace

TEST(LoopFrames, PolarisSerialBinary)
{
    streamFrameByFrame<SystemType::PolarisSerial>(true);
}
TEST(LoopFrames, PolarisSerialText)
{
    streamFrameByFrame<SystemType::PolarisSerial>(false);
}
TEST(LoopFrames, PolarisVegaBinary)
{
    streamFrameByFrame<SystemType::PolarisVega>(true);
}
TEST(LoopFrames, PolarisVegaText)
{
    streamFrameByFrame<SystemType::PolarisVega>(false);
}
TEST(LoopFrames, AuroraBinary)
{
    streamFrameByFrame<SystemType::Aurora>(true);
}
TEST(LoopFrames, AuroraText)
{
    streamFrameByFrame<SystemType::Aurora>(false);
}
