// --record: a run of four wired sensors, one of them missing for part of it, recorded as a sequence
// metafile and read back by ITK's MetaIO; every frame, timestamp, transform and status against the
// CSV of the same run. ZNDI_RECORD_SECONDS=60 makes it a run of that length instead of 150 frames.

#include "Runs.h"
#include "SequenceReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace e2e;

namespace
{

// Rotation part of a row-major 4x4 as a unit quaternion (w, x, y, z) with w >= 0.
std::array<double, 4> quaternionOfRows(const std::array<double, 16>& m)
{
    // Row r, column c sits at index 4r + c, so the three translation values are at 3, 7 and 11,
    // and at(2, 1) reads m[9].
    const auto at = [&](int r, int c) { return m[static_cast<std::size_t>(r * 4 + c)]; };
    std::array<double, 4> q{};
    const double trace = at(0, 0) + at(1, 1) + at(2, 2);
    // The four branches each divide by four times the component that the diagonal shows to be
    // large, so the divisor stays away from zero. With a positive trace that component is w: the
    // identity has trace 3, s = 2 * sqrt(4) = 4, and gives (1, 0, 0, 0).
    if (trace > 0)
    {
        const double s = 2 * std::sqrt(1 + trace);
        q = {s / 4, (at(2, 1) - at(1, 2)) / s, (at(0, 2) - at(2, 0)) / s, (at(1, 0) - at(0, 1)) / s};
    }
    else if (at(0, 0) >= at(1, 1) && at(0, 0) >= at(2, 2))
    {
        // A half turn about x has the diagonal 1, -1, -1 and trace -1, which would make the first
        // formula divide by zero. Here s = 2 * sqrt(1 + 1 + 1 + 1) = 4 and the result is (0, 1, 0,
        // 0).
        const double s = 2 * std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2));
        q = {(at(2, 1) - at(1, 2)) / s, s / 4, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s};
    }
    else if (at(1, 1) >= at(2, 2))
    {
        const double s = 2 * std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2));
        q = {(at(0, 2) - at(2, 0)) / s, (at(0, 1) + at(1, 0)) / s, s / 4, (at(1, 2) + at(2, 1)) / s};
    }
    else
    {
        const double s = 2 * std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1));
        q = {(at(1, 0) - at(0, 1)) / s, (at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, s / 4};
    }
    // q and -q are the same rotation. The test compares component by component, so one sign has to
    // be fixed first.
    if (q[0] < 0)
        for (double& v : q)
            v = -v;
    return q;
}

// Whole milliseconds as seconds with three decimals, in integer arithmetic so that no rounding can
// enter: 16 gives "0.016" and 1250 gives "1.250". It expects ms >= 0, since a negative remainder
// would print its own sign.
std::string seconds(long long ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

// The transform's name in the file for a CSV tool name: "a-1" becomes "a_1ToTrackerTransform". The
// cast is needed because isalnum is undefined for negative char values.
std::string fieldOf(std::string name)
{
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "ToTrackerTransform";
}

// What the file must hold for a row without a pose; its status, not the matrix, marks it as
// invalid.
const std::array<double, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

} // namespace

TEST(Record, ASequenceFileReadBackByMetaIOHoldsEveryPoseOfTheCsv)
{
    TempDir dir;
    // Four sensors are wired, and sensor 1 is reported missing for a stretch inside the default
    // 150 frames, so both kinds of row are in the recording.
    SimProcess sim(dir,
                   {"--system", "aurora", "--pty", "--aurora-tool", "1:610029", "--aurora-tool", "2:610066",
                    "--aurora-tool", "3:610067", "--aurora-tool", "4:610068", "--missing", "1:60-160"});
    ASSERT_TRUE(sim.ready);
    const char* runSeconds = std::getenv("ZNDI_RECORD_SECONDS");
    std::vector<std::string> args = {"-a",
                                     "NDITracking.AuroraTrackingStream",
                                     "--device",
                                     sim.device,
                                     "--serial-ports",
                                     sim.device,
                                     "--format",
                                     "csv",
                                     "--record",
                                     dir.file("run.seq.mha")};
    if (runSeconds)
        args.insert(args.end(), {"--duration", runSeconds});
    else
        args.insert(args.end(), {"--frames", "150"});
    // A run of given length gets 30 seconds on top for start and close: a value of 60 allows 90
    // seconds. The frame-counted run uses the common guard.
    const TrackRun r =
        runTrack(dir, args, runSeconds ? std::chrono::seconds(std::atoi(runSeconds) + 30) : kGuard);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(r.out);

    // The CSV's rows by frame, in order.
    std::vector<std::vector<Row>> frames;
    // A new group starts when the time or the frame number differs from the last group's first
    // row. This relies on the rows of one frame being adjacent in the CSV.
    for (const Row& row : rows)
    {
        if (frames.empty() || frames.back().front().timeMs != row.timeMs ||
            frames.back().front().frame != row.frame)
            frames.emplace_back();
        frames.back().push_back(row);
    }
    ASSERT_GE(frames.size(), 150U);
    EXPECT_NE(r.err.find("ndi-track: recorded " + std::to_string(frames.size()) + " frames in " +
                         dir.file("run.seq.mha")),
              std::string::npos)
        << r.err;

    const zndi::test::SequenceReadBack back = zndi::test::readSequence(dir.file("run.seq.mha"));
    ASSERT_TRUE(back.read) << back.problem;
    ASSERT_EQ(back.problem, "");
    EXPECT_EQ(back.nDims, 3);
    // The sequence carries transforms without pixels: two image dimensions are 0 and the third
    // counts the frames.
    EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, static_cast<int>(frames.size())}));
    EXPECT_LE(back.longestLine, 999U);
    ASSERT_EQ(back.frames.size(), frames.size());

    std::map<std::string, std::size_t> states; // how many rows of each state were compared
    double worstRotation = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const zndi::test::SequenceFrame& f = back.frames[i];
        const std::string where = "frame " + std::to_string(i);
        EXPECT_EQ(f.frameNumber, static_cast<std::uint32_t>(std::stoul(frames[i].front().frame))) << where;
        // The timestamp counts from the first recorded frame, while the unfiltered one keeps the
        // CSV's own time. With a first row at 5000 ms, a row at 5016 ms must read "0.016" and
        // "5.016".
        EXPECT_EQ(f.timestamp, seconds(frames[i].front().timeMs - frames[0].front().timeMs)) << where;
        EXPECT_EQ(f.unfilteredTimestamp, seconds(frames[i].front().timeMs)) << where;
        ASSERT_EQ(f.transforms.size(), 4U) << where;
        for (const Row& row : frames[i])
        {
            const std::string field = fieldOf(row.name);
            // The transform is looked up by name, so the order of tools in the file may differ
            // from the order in the CSV.
            const auto found = std::find_if(f.transforms.begin(), f.transforms.end(),
                                            [&](const auto& t) { return t.first == field; });
            ASSERT_NE(found, f.transforms.end()) << where << " " << field;
            const std::array<double, 16>& m = found->second;
            // Counted before the pose check, so that rows without a pose are in the totals checked
            // at the end.
            ++states[row.state];
            EXPECT_EQ(f.statuses.at(field), row.state == "ok" ? "OK" : "INVALID") << where << " " << field;
            if (!row.hasPose)
            {
                EXPECT_EQ(m, kIdentity) << where << " " << field;
                continue;
            }
            // The CSV prints positions to 1 um: the file's, printed so, are the same text.
            for (int k = 0; k < 3; ++k)
            {
                // Both numbers go through the same format, so the comparison is of text at the
                // CSV's precision and needs no tolerance. Index 4k + 3 picks the translation
                // column.
                char csv[32], file[32];
                std::snprintf(csv, sizeof csv, "%.3f", row.position[k]);
                std::snprintf(file, sizeof file, "%.3f", m[static_cast<std::size_t>(4 * k + 3)]);
                EXPECT_STREQ(file, csv) << where << " " << field;
            }
            const std::array<double, 4> q = quaternionOfRows(m);
            for (int k = 0; k < 4; ++k)
            {
                // Kept only for the summary line at the end; the check itself is the one below.
                worstRotation =
                    std::max(worstRotation, std::abs(q[static_cast<std::size_t>(k)] - row.rotation[k]));
                EXPECT_NEAR(q[static_cast<std::size_t>(k)], row.rotation[k], 1e-6) << where << " " << field;
            }
            EXPECT_EQ(m[12], 0.0);
            EXPECT_EQ(m[15], 1.0);
        }
    }
    // The run had the missing sensor and the others tracked.
    EXPECT_GT(states["missing"], 20U);
    // Three sensors track throughout and the fourth adds more, so this floor is low on purpose.
    // With 150 frames and 40 missing rows it is 450 - 40 - 10 = 400 of the 600 rows.
    EXPECT_GT(states["ok"], 3 * frames.size() - states["missing"] - 10);
    std::printf("compared %zu frames, %zu rows (%zu ok, %zu missing); largest quaternion difference %.2g\n",
                frames.size(), rows.size(), states["ok"], states["missing"], worstRotation);
}
