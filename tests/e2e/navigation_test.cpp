// Navigation through the whole system: ndi-track against ndi-sim as processes. Reference-relative
// rows against the simulator's own trajectories, frame by frame; frames without the reference;
// tips in CSV, JSON and the table; the pivot command against the simulator's known tip.

#include "Runs.h"

#include <ndisim/Motion.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace
{

// Runs ndi-track as a process and compares its CSV, JSON, table and calibration output with values
// worked out independently in the test. The expected poses come from the simulator library's
// toolPose() with the shared kSeed, evaluated at the frame number each row carries, so a run may
// begin at any device frame. Most runs connect to an ndi-sim process, whose port trackArgs() puts
// on the command line; the workspace test uses --simulate instead. Each test owns a TempDir
// through which its runs hand files on, for example from pivot to --calibration.
const std::string kPointerRom = kRoms + "/tool_8700339.rom";
const std::string kReferenceRom = kRoms + "/tool_8700340.rom";
// The ids ndi-track prints in its output. On the command line the tests also name the same tools
// by ROM file stem, such as tool_8700339, and both forms must select the same tool.
const std::string kPointer = "ndi-polaris-8700339";
const std::string kReference = "ndi-polaris-8700340";

// Loads both tools in every run, then appends the caller's arguments. They come last so that a
// subcommand such as pivot and its own options follow the connection options.
std::vector<std::string> trackArgs(const SimProcess& sim, std::vector<std::string> more)
{
    std::vector<std::string> args = {"--device", "127.0.0.1", "--ip-port", sim.port,
                                     "--rom",    kPointerRom, "--rom",     kReferenceRom};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// T_ref⁻¹ T_tool of the simulator's exact poses: rotation qw qx qy qz, translation, mm.
struct Relative
{
    // The component order is that of Row::rotation, so the two arrays can be compared index by
    // index.
    double q[4];
    double t[3];
};

// Equals the inverse rotation only for a unit quaternion; nothing is normalised here.
ndisim::Quaternion conjugate(const ndisim::Quaternion& q)
{
    return {q.q0, -q.qx, -q.qy, -q.qz};
}

// Hamilton product a b: b's rotation is applied first, then a's, so the order of the arguments
// matters. Two quarter turns about z, each (0.7071, 0, 0, 0.7071), give (0, 0, 0, 1), a half turn.
ndisim::Quaternion multiply(const ndisim::Quaternion& a, const ndisim::Quaternion& b)
{
    return {a.q0 * b.q0 - a.qx * b.qx - a.qy * b.qy - a.qz * b.qz,
            a.q0 * b.qx + a.qx * b.q0 + a.qy * b.qz - a.qz * b.qy,
            a.q0 * b.qy - a.qx * b.qz + a.qy * b.q0 + a.qz * b.qx,
            a.q0 * b.qz + a.qx * b.qy - a.qy * b.qx + a.qz * b.q0};
}

// Gives the tool's pose in the reference's space and, through tipInReference, the tip in that
// space. Both poses are taken at the same frame, as both tools move. It is written out here rather
// than taken from ndi-track, so an error there cannot cancel out in the comparison.
Relative analytic(std::uint32_t frame, const ndisim::Vec3& tip, ndisim::Vec3& tipInReference)
{
    const ndisim::Pose tool = ndisim::toolPose(kSeed, 0, ndisim::Workspace::Optical, frame);
    const ndisim::Pose reference = ndisim::toolPose(kSeed, 1, ndisim::Workspace::Optical, frame);
    // Has no translation on purpose: the inverse is applied as R⁻¹(p - t), with the subtraction
    // done before the rotation. A translation here would shift the results a second time.
    const ndisim::Pose back{conjugate(reference.rotation), {}, 0.0};
    const ndisim::Vec3 d{tool.translation.x - reference.translation.x,
                         tool.translation.y - reference.translation.y,
                         tool.translation.z - reference.translation.z};
    // With the reference turned +90 degrees about z and the tool 10 mm along camera x from it, d =
    // (10, 0, 0) becomes t = (0, -10, 0).
    const ndisim::Vec3 t = ndisim::transformPoint(back, d);
    ndisim::Quaternion q = multiply(conjugate(reference.rotation), tool.rotation);
    // q and -q are the same rotation, but the test compares component by component, so the sign is
    // settled on the form with a non-negative scalar part.
    if (q.q0 < 0)
        q = {-q.q0, -q.qx, -q.qy, -q.qz};
    // The tip goes through camera space instead of through q and t above, so it doesn't depend on
    // the relative pose just computed.
    const ndisim::Vec3 tipCamera = ndisim::transformPoint(tool, tip);
    tipInReference = ndisim::transformPoint(back, {tipCamera.x - reference.translation.x,
                                                   tipCamera.y - reference.translation.y,
                                                   tipCamera.z - reference.translation.z});
    return Relative{{q.q0, q.qx, q.qy, q.qz}, {t.x, t.y, t.z}};
}

// Each pointer row must be either relative to the reference of its own frame or without any pose.
// An earlier reference pose must not be reused while the reference is hidden, as the moving tool
// would then get a plausible but wrong position.
TEST(NdiTrackNavigation, ReferenceRelativeRowsEqualTheAnalyticPosesAndFramesWithoutItHaveNone)
{
    TempDir dir;
    // The reference (tool 1) is hidden in frames 40..70 of every hundred: a 150-frame run meets at least
    // one whole window, however long the open took.
    std::vector<std::string> simArgs = {"--system", "vega", "--listen", "127.0.0.1:0"};
    for (const std::string& a : repeatedWindows("--missing", "1:", 40, 70))
        simArgs.push_back(a);
    SimProcess sim(dir, simArgs);
    ASSERT_TRUE(sim.ready);
    const ndisim::Vec3 tip{1.0, -2.0, -160.0};
    const TrackRun r =
        runTrack(dir, trackArgs(sim, {"--reference", "tool_8700340", "--tip", kPointer + "=1,-2,-160",
                                      "--frames", "150", "-o", dir.file("poses.csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(readFile(dir.file("poses.csv")));
    // Sets of frame numbers, so a frame counts once however many rows it has.
    std::set<std::string> relativeFrames;
    std::set<std::string> missingFrames;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id + " frame " + row.frame);
        const auto frame = static_cast<std::uint32_t>(std::atoll(row.frame.c_str()));
        // The bounds must be those given to repeatedWindows() above; otherwise the expected state
        // is wrong at the edges of the window.
        const bool hidden = inRepeatedWindow(frame, 40, 70);
        if (row.id == kReference)
        {
            // The reference itself stays in camera space; relative to itself it would be the
            // identity in every frame.
            EXPECT_EQ(row.space, "camera");
            EXPECT_EQ(row.state, hidden ? "missing" : "ok");
            continue;
        }
        ASSERT_EQ(row.id, kPointer);
        EXPECT_EQ(row.space, kReference);
        if (hidden)
        {
            EXPECT_EQ(row.state, "reference-missing");
            EXPECT_FALSE(row.hasPose) << "never a pose without the reference of the same frame";
            EXPECT_FALSE(row.hasTip);
            missingFrames.insert(row.frame);
            continue;
        }
        EXPECT_EQ(row.state, "ok");
        ASSERT_TRUE(row.hasPose);
        ndisim::Vec3 expectedTip;
        const Relative expected = analytic(frame, tip, expectedTip);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(row.position[k], expected.t[k], 0.01) << "axis " << k;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(row.rotation[k], expected.q[k], 1e-5) << "component " << k;
        ASSERT_TRUE(row.hasTip);
        EXPECT_NEAR(row.tip[0], expectedTip.x, 0.01);
        EXPECT_NEAR(row.tip[1], expectedTip.y, 0.01);
        EXPECT_NEAR(row.tip[2], expectedTip.z, 0.01);
        relativeFrames.insert(row.frame);
    }
    // 150 consecutive frames can hold two whole windows, 62 hidden frames, which leaves 88 with
    // the reference. The bound of 80 leaves room for a few more losses.
    EXPECT_GE(relativeFrames.size(), 80u);
    // A whole window is 31 frames; a busy machine may leave a few of them unpolled.
    EXPECT_GE(missingFrames.size(), 20u) << "the frames without the reference";
}

TEST(NdiTrackNavigation, ATipAppearsInJsonAndTheTable)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun json = runTrack(
        dir, trackArgs(sim, {"--tip", "tool_8700339=0,0,-160", "--frames", "20", "--format", "json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    int frames = 0;
    for (const std::string& line : jsonFrames(json.out))
    {
        const nlohmann::json record = nlohmann::json::parse(line);
        const auto frame = record["frame"].get<std::uint32_t>();
        for (const nlohmann::json& tool : record["tools"])
        {
            EXPECT_EQ(tool["space"], "camera");
            // Only the pointer was given a tip. The other tool must carry an explicit null, not
            // zeros that would read as a position.
            if (tool["id"] != kPointer)
            {
                EXPECT_TRUE(tool["tip"].is_null());
                continue;
            }
            const ndisim::Vec3 expected = ndisim::transformPoint(
                ndisim::toolPose(kSeed, 0, ndisim::Workspace::Optical, frame), {0.0, 0.0, -160.0});
            ASSERT_TRUE(tool["tip"].is_array()) << line;
            EXPECT_NEAR(tool["tip"][0].get<double>(), expected.x, 0.01);
            EXPECT_NEAR(tool["tip"][1].get<double>(), expected.y, 0.01);
            EXPECT_NEAR(tool["tip"][2].get<double>(), expected.z, 0.01);
        }
        ++frames;
    }
    // Guards the loop above, which would pass without checking anything if no frame were printed.
    EXPECT_EQ(frames, 20);

    // The table on standard output (a file given with -o records, it draws no table).
    const TrackRun table = runTrack(
        dir, trackArgs(sim, {"--tip", "tool_8700339=0,0,-160", "--frames", "20", "--format", "table"}));
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string drawn = table.out;
    EXPECT_NE(drawn.find("TIP X mm  TIP Y mm  TIP Z mm  SPACE"), std::string::npos) << drawn;
    // The dashes are the end of the three tip columns, directly before the space column.
    EXPECT_NE(drawn.find("-         -         -  camera"), std::string::npos) << "a tool without a tip";
}

TEST(NdiTrackNavigation, AReferenceThatIsNoToolEndsTheRunWithTheTools)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    // The name is well formed but matches neither loaded tool, which can only be told once the
    // tools are known. The message lists both forms of each name that could have been used.
    const TrackRun r = runTrack(dir, trackArgs(sim, {"--reference", "patient", "--frames", "20"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--reference patient: no such tool in the stream (tools: ndi-polaris-8700339 "
                         "(tool_8700339), ndi-polaris-8700340 (tool_8700340))"),
              std::string::npos)
        << r.err;
}

// Distance in mm between a JSON array of three numbers and a point; a non-numeric element throws
// and fails the test.
double distance(const nlohmann::json& v, const ndisim::Vec3& p)
{
    return std::hypot(v[0].get<double>() - p.x, v[1].get<double>() - p.y, v[2].get<double>() - p.z);
}

// Calibrates tool 0 against a fixed point in the camera's space, then tool 1 against a point
// carried by the moving tool 0, both into one file, and finally tracks with that file. The three
// steps depend on their order.
TEST(NdiTrackNavigation, PivotCommandRecoversTheSimulatorsTipOnTheCameraAndOnAMovingReference)
{
    TempDir dir;
    const ndisim::Vec3 tip{2.5, -1.0, -170.0};
    const ndisim::Vec3 atCamera{-20.0, 15.0, -1450.0};
    // In the coordinates of tool 0, not the camera's: the second simulator is started with on=0.
    const ndisim::Vec3 atReference{30.0, 60.0, -20.0};
    {
        SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--pivot",
                             "0:tip=2.5,-1,-170:at=-20,15,-1450:noise=0.25"});
        ASSERT_TRUE(sim.ready);
        const TrackRun r = runTrack(dir, trackArgs(sim, {"pivot", "--tool", "tool_8700339", "--seconds", "6",
                                                         "-o", dir.file("tips.json")}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("pivot calibration of ndi-polaris-8700339 (tool_8700339)"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("mm (camera coordinates)"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("pivot: "), std::string::npos) << "the progress line";
    }
    {
        // The same file gets the second tool beside the first; the divot is on the moving reference.
        SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--pivot",
                             "1:tip=2.5,-1,-170:at=30,60,-20:noise=0.25:on=0"});
        ASSERT_TRUE(sim.ready);
        const TrackRun r =
            runTrack(dir, trackArgs(sim, {"--reference", kPointer, "pivot", "--tool", kReference, "--seconds",
                                          "6", "-o", dir.file("tips.json")}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("mm (" + kPointer + " coordinates)"), std::string::npos) << r.out;
    }
    const nlohmann::json doc = nlohmann::json::parse(readFile(dir.file("tips.json")));
    // Two entries show that the second run kept the first tool's result when it wrote to the
    // existing file.
    ASSERT_EQ(doc["tools"].size(), 2u) << doc.dump();
    for (const nlohmann::json& entry : doc["tools"])
    {
        SCOPED_TRACE(entry.dump());
        const bool onReference = entry["tool"] == kReference;
        // Tighter than the 0.25 mm noise of a single pose, so the result has to come from a fit
        // over many poses.
        EXPECT_LT(distance(entry["tip"], tip), 0.2);
        EXPECT_LT(distance(entry["pivot"], onReference ? atReference : atCamera), 0.2);
        EXPECT_EQ(entry["space"], onReference ? kPointer : "camera");
        // The RMS residual is the noise's RMS length (0.25 mm).
        EXPECT_NEAR(entry["rms_mm"].get<double>(), 0.25, 0.05);
        // Twice the 20 degrees below which the command refuses a calibration, so these runs are
        // well clear of that limit.
        EXPECT_GT(entry["rotation_range_deg"].get<double>(), 40.0);
    }

    // The calibration file gives the tip to a run: the pivoting tool's tip rests at the pivot point.
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--pivot",
                         "0:tip=2.5,-1,-170:at=-20,15,-1450:noise=0.25"});
    ASSERT_TRUE(sim.ready);
    const TrackRun run = runTrack(
        dir, trackArgs(sim, {"--calibration", dir.file("tips.json"), "--frames", "30", "--format", "csv"}));
    ASSERT_EQ(run.status, 0) << run.err;
    int withTip = 0;
    for (const Row& row : parseCsv(run.out))
    {
        if (!row.hasTip)
            continue;
        ++withTip;
        // The other tool's tip is counted, but it doesn't pivot in this run, so there is no fixed
        // point to compare it with.
        if (row.id != kPointer)
            continue;
        // Each frame's noise (0.25 mm RMS length) plus the calibration's error.
        EXPECT_LT(std::hypot(row.tip[0] - atCamera.x, row.tip[1] - atCamera.y, row.tip[2] - atCamera.z), 1.5);
    }
    // 30 frames of two tools. An exact count also catches rows that the loop skipped for having no
    // tip.
    EXPECT_EQ(withTip, 60) << "both tools have a tip from the file";
}

// Covers two kinds of refusal with different exit statuses: 1 when the collected poses are unfit
// for a calibration, 2 when the tool is unknown or not given.
TEST(NdiTrackNavigation, PivotCommandRefusesDataItCannotTrust)
{
    TempDir dir;
    // range=5 keeps the tool's turning far below the 20 degrees needed, while 3 seconds give
    // enough poses, so the rotation range is the reason reported.
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--pivot",
                         "0:tip=0,0,-160:at=0,0,-1500:noise=0.25:range=5"});
    ASSERT_TRUE(sim.ready);
    const TrackRun small = runTrack(
        dir, trackArgs(sim, {"pivot", "--tool", kPointer, "--seconds", "3", "-o", dir.file("tips.json")}));
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.err.find("ndi-track: pivot calibration refused: rotation range too small: "),
              std::string::npos)
        << small.err;
    EXPECT_NE(small.err.find("at least 20.0 needed"), std::string::npos) << small.err;
    // The directory is new, so any content here would have come from the refused run.
    EXPECT_TRUE(readFile(dir.file("tips.json")).empty()) << "nothing written";

    // The rotation is still too small in this run, so the expected message also fixes the order of
    // the checks: the number of poses comes before their range.
    const TrackRun few = runTrack(dir, trackArgs(sim, {"pivot", "--tool", kPointer, "--seconds", "0.5"}));
    EXPECT_EQ(few.status, 1);
    EXPECT_NE(few.err.find("pivot calibration refused: too few poses: "), std::string::npos) << few.err;

    const TrackRun unknown = runTrack(dir, trackArgs(sim, {"pivot", "--tool", "pointer", "--seconds", "3"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("pivot: no tool pointer in the stream"), std::string::npos) << unknown.err;

    const TrackRun noTool = runTrack(dir, trackArgs(sim, {"pivot", "--seconds", "3"}));
    EXPECT_EQ(noTool.status, 2);
    EXPECT_NE(noTool.err.find("pivot needs --tool TOOL"), std::string::npos) << noTool.err;
}

TEST(NdiTrackNavigation, ATipIsSavedWithTheWorkspaceAndReadBackFromIt)
{
    TempDir dir;
    const std::string workspace = dir.file("session.xml");
    const TrackRun saved =
        runTrack(dir, {"--simulate", "vega", "--rom", kPointerRom, "--tip", "tool_8700339=0,0,-160",
                       "--save-workspace", workspace, "--frames", "2"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const std::string xml = readFile(workspace);
    EXPECT_NE(xml.find("<param name=\"TipZ\" type=\"double\">-160</param>"), std::string::npos) << xml;

    // No --tip this time: the tip comes from the tool's saved block.
    const TrackRun loaded =
        runTrack(dir, {"--workspace", workspace, "--simulate", "vega", "--frames", "3", "--format", "csv"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    int withTip = 0;
    for (const Row& row : parseCsv(loaded.out))
    {
        if (!row.hasTip)
            continue;
        ++withTip;
        // The row's own pose carries the saved tip: R(q) (0, 0, -160) + p.
        const ndisim::Pose pose{{row.rotation[0], row.rotation[1], row.rotation[2], row.rotation[3]},
                                {row.position[0], row.position[1], row.position[2]},
                                0.0};
        const ndisim::Vec3 expected = ndisim::transformPoint(pose, {0.0, 0.0, -160.0});
        EXPECT_NEAR(row.tip[0], expected.x, 0.01);
        EXPECT_NEAR(row.tip[1], expected.y, 0.01);
        EXPECT_NEAR(row.tip[2], expected.z, 0.01);
    }
    // Three frames of the single tool that was saved.
    EXPECT_EQ(withTip, 3);
}

} // namespace
