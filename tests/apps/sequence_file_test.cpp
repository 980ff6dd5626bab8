// The sequence file (--record) read back by ITK's MetaIO: the header Slicer and PLUS need, every
// transform and status of every frame, a file that opens after every frame (what a crash leaves),
// an existing file kept until the first frame, and no allocation per frame.

#include "AllocationCounter.h"
#include "Options.h"
#include "SequenceFile.h"
#include "SequenceReadBack.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace nditrack;
using zndi::test::readSequence;
using zndi::test::SequenceReadBack;

namespace
{

// The process id keeps parallel test runs apart and the atomic counter keeps calls within one run
// apart. Only the path is built here; no file is created, so each test decides whether one exists
// beforehand.
std::string tempPath(const char* stem)
{
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(counter++) + ".seq.mha"))
        .string();
}

// Gives a tool in state "ok" with a pose. The quaternion is in the order qw, qx, qy, qz. Space and
// tip stay unset, so tests that need them, or another state, change the returned object.
ToolPose pose(const std::string& id, const std::string& name, std::array<double, 4> q,
              std::array<double, 3> p)
{
    ToolPose t;
    t.id = id;
    t.name = name;
    t.state = "ok";
    t.hasPose = true;
    t.rotation = q;
    t.position = p;
    t.quality = 0.99;
    return t;
}

// A tool that is listed in its frame but has no pose: hasPose, rotation and position keep their
// defaults, and only the state says why.
ToolPose without(const std::string& id, const std::string& name, const std::string& state)
{
    ToolPose t;
    t.id = id;
    t.name = name;
    t.state = state;
    return t;
}

// A rotation and the row-major matrix it must give, worked out by hand.
struct KnownRotation
{
    std::array<double, 4> q; // qw, qx, qy, qz
    std::array<double, 9> r; // row-major
};

// The cosine and the sine of 45 degrees. A quaternion holds half the angle, so this value in qw
// and in one axis component is a turn of 90 degrees.
const double kHalf = std::sqrt(0.5);
// Worked for the second entry, with w = z = kHalf: r[0] = 1 - 2zz = 0, r[1] = -2wz = -1 and r[3] =
// 2wz = 1. Matrices that differ from their transposes are included, so swapping rows and columns
// cannot pass. Tests pick entries by index, so a new one belongs at the end, and the per-frame
// expectations of the first test depend on there being five.
const std::vector<KnownRotation> kRotations = {
    {{1, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {{kHalf, 0, 0, kHalf}, {0, -1, 0, 1, 0, 0, 0, 0, 1}}, // 90 degrees about z
    {{0, 1, 0, 0}, {1, 0, 0, 0, -1, 0, 0, 0, -1}},        // 180 degrees about x
    {{0.5, 0.5, 0.5, 0.5}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},  // 120 degrees about (1,1,1)
    {{kHalf, 0, kHalf, 0}, {0, 0, 1, 0, 1, 0, -1, 0, 0}}, // 90 degrees about y
};

// Compares the rotation part of a 4x4 row-major matrix with a 3x3 one. The strides differ: row 1,
// column 2 is m[6] but r[5]. The translation in m[3], m[7] and m[11] is left to the caller. The
// tolerance is there because kHalf is rounded, so its square is not exactly one half.
void expectRotation(const std::array<double, 16>& m, const std::array<double, 9>& r, const std::string& where)
{
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_NEAR(m[static_cast<std::size_t>(row * 4 + col)],
                        r[static_cast<std::size_t>(row * 3 + col)], 1e-12)
                << where << " row " << row << " col " << col;
    // The bottom row, m[12] to m[15], must be exactly 0 0 0 1, as no arithmetic on the pose goes
    // into it.
    for (int col = 0; col < 4; ++col)
        EXPECT_EQ(m[static_cast<std::size_t>(12 + col)], col == 3 ? 1.0 : 0.0) << where;
}

// What a transform without a pose must read back as. It is compared with exact equality, so nearly
// identity is not enough.
const std::array<double, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

} // namespace

TEST(SequenceFile, ReadBackByMetaIOHoldsEveryTransformAndStatus)
{
    const std::string path = tempPath("seq");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    // Frame 0..4: the stylus in each known rotation; the probe (name with a space) missing in frame 2,
    // out of the volume with a pose in frame 3, gone from frame 4 on; a third tool only from frame 3.
    std::vector<FrameRecord> written;
    for (std::size_t i = 0; i < kRotations.size(); ++i)
    {
        FrameRecord r;
        // Frames are 17 ms apart, so the relative times run from 0.000 to 0.068, while the
        // absolute ones start at 1797603701.142.
        r.timeMs = 1797603701142 + static_cast<std::int64_t>(i) * 17;
        r.frame = 1200 + static_cast<std::uint32_t>(i);
        // Only x changes from frame to frame, from 10.5 to 14.5, so a frame that repeated an
        // earlier pose would show. The coordinates are exact in binary and can be compared without
        // a tolerance.
        r.tools.push_back(pose("ndi-polaris-8700339", "Stylus", kRotations[i].q,
                               {10.5 + static_cast<double>(i), -20.25, -1500.125}));
        // Frame 2 lists the probe without a pose, while frame 4 does not list it at all. Both ways
        // of being absent must give the same result in the file.
        if (i < 4)
        {
            ToolPose probe = i == 2 ? without("ndi-aurora-1-610066", "Probe 1", "missing")
                                    : pose("ndi-aurora-1-610066", "Probe 1", kRotations[1].q, {1, 2, 3});
            // Only the state changes; hasPose stays true. This separates the two decisions checked
            // below: whether the pose is written, and whether its status is OK.
            if (i == 3)
                probe.state = "partly-out-of-volume";
            r.tools.push_back(probe);
        }
        if (i >= 3)
            r.tools.push_back(pose("ndi-polaris-8700449", "tool_8700449", kRotations[0].q, {0.1, 0.2, 0.3}));
        ASSERT_TRUE(file.add(r));
        // Kept so that frame numbers and times can be compared with what was given to add().
        written.push_back(r);
    }
    ASSERT_TRUE(file.close());

    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read) << back.problem;
    ASSERT_EQ(back.problem, "");
    EXPECT_EQ(back.nDims, 3);
    // There is no image data: the first two dimensions are 0 and the third counts the frames.
    EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, 5}));
    EXPECT_EQ(back.quantity, 0);
    EXPECT_LE(back.longestLine, 999U);
    // Fields the reader does not sort into frames or known header entries end up here. Exactly one
    // is expected, so an extra header field fails this test.
    ASSERT_EQ(back.otherFields.size(), 1U);
    EXPECT_EQ(back.otherFields[0], (std::pair<std::string, std::string>("Kinds", "domain domain list")));
    ASSERT_EQ(back.frames.size(), 5U);
    for (std::size_t i = 0; i < back.frames.size(); ++i)
    {
        const auto& f = back.frames[i];
        const std::string where = "frame " + std::to_string(i);
        EXPECT_EQ(f.frameNumber, written[i].frame) << where;
        char relative[16];
        // Timestamps count from the first frame. The fixed "0." holds only while i * 17 stays
        // below 1000; frame 3 gives 0.051.
        std::snprintf(relative, sizeof relative, "0.%03d", static_cast<int>(i) * 17);
        EXPECT_EQ(f.timestamp, std::string(relative)) << where;
        // The absolute time in seconds with three decimals. Adding 1000 and dropping the first
        // digit keeps leading zeros: 142 becomes 1142 and then "142", and 5 would become 1005 and
        // then "005".
        EXPECT_EQ(f.unfilteredTimestamp, std::to_string(written[i].timeMs / 1000) + "." +
                                             std::to_string(written[i].timeMs % 1000 + 1000).substr(1))
            << where;
        // Every tool met so far in every frame, in the order first met.
        std::vector<std::string> names;
        for (const auto& [name, m] : f.transforms)
            names.push_back(name);
        std::vector<std::string> expected = {"StylusToTrackerTransform", "Probe_1ToTrackerTransform"};
        // Frames 0 to 2 must not have the third tool: meeting a new tool adds nothing to frames
        // already written.
        if (i >= 3)
            expected.push_back("tool_8700449ToTrackerTransform");
        EXPECT_EQ(names, expected) << where;
        // Statuses are looked up by transform name, so the equal count together with the at()
        // calls below shows that each transform has its own status.
        ASSERT_EQ(f.statuses.size(), expected.size()) << where;

        const auto& stylus = f.transforms.at(0).second;
        expectRotation(stylus, kRotations[i].r, where);
        EXPECT_EQ(stylus[3], 10.5 + static_cast<double>(i)) << where;
        EXPECT_EQ(stylus[7], -20.25) << where;
        EXPECT_EQ(stylus[11], -1500.125) << where;
        EXPECT_EQ(f.statuses.at("StylusToTrackerTransform"), "OK") << where;

        const auto& probe = f.transforms.at(1).second;
        const std::string probeStatus = f.statuses.at("Probe_1ToTrackerTransform");
        if (i == 2 || i == 4) // missing, then no longer listed: identity, INVALID
        {
            EXPECT_EQ(probe, kIdentity) << where;
            EXPECT_EQ(probeStatus, "INVALID") << where;
        }
        else
        {
            expectRotation(probe, kRotations[1].r, where);
            EXPECT_EQ(probe[3], 1.0);
            EXPECT_EQ(probe[11], 3.0);
            // A pose out of the volume is written as the device gave it, marked INVALID.
            EXPECT_EQ(probeStatus, i == 3 ? "INVALID" : "OK") << where;
        }
    }
    std::filesystem::remove(path);
}

// A frame with the device's time stamp (a Vega with BX2) carries it as it came; one without carries none.
TEST(SequenceFile, TheDevicesTimeStampIsAFieldOfItsFrame)
{
    const std::string path = tempPath("seq-device-time");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    FrameRecord r;
    r.timeMs = 1797603701142;
    r.frame = 10;
    // Seconds and nanoseconds. The second part must be padded to nine digits: 5000001 becomes
    // ".005000001", not ".5000001".
    r.deviceTime = FrameRecord::DeviceTime{1797603701, 5000001};
    r.tools.push_back(pose("ndi-polaris-8700339", "Stylus", kRotations[0].q, {1, 2, 3}));
    ASSERT_TRUE(file.add(r));
    r.timeMs += 17;
    r.frame = 11;
    // The same record is used again without a device time, so the second frame shows that the
    // value of the first is not carried over.
    r.deviceTime.reset();
    ASSERT_TRUE(file.add(r));
    ASSERT_TRUE(file.close());
    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read) << back.problem;
    ASSERT_EQ(back.problem, "");
    ASSERT_EQ(back.frames.size(), 2U);
    // Compared as text because the value has 19 significant digits, more than a double can hold.
    EXPECT_EQ(back.frames[0].deviceTime, std::optional<std::string>("1797603701.005000001"));
    EXPECT_FALSE(back.frames[1].deviceTime.has_value());
    std::filesystem::remove(path);
}

// What a run that dies leaves: the file as it is after each frame, still open for writing.
TEST(SequenceFile, OpensAfterEveryFrameWithTheFramesWrittenSoFar)
{
    const std::string path = tempPath("seq-crash");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    // Twelve frames take the count in the header from one digit to two at i = 9, so an update of
    // DimSize in place must also cope with a number that grows.
    for (int i = 0; i < 12; ++i)
    {
        FrameRecord r;
        r.timeMs = 1000 + i * 5;
        r.frame = static_cast<std::uint32_t>(i);
        r.tools.push_back(pose("a", "A", {1, 0, 0, 0}, {static_cast<double>(i), 0, 0}));
        // The second tool has no pose in frames 0, 3, 6 and 9. It is missing from the very first
        // frame, yet its transform must be there from then on.
        r.tools.push_back(i % 3 == 0 ? without("b", "B", "missing")
                                     : pose("b", "B", {0, 0, 0, 1}, {0, 1, 2}));
        ASSERT_TRUE(file.add(r));
        // The file is read while the writer still has it open, so add() must have handed the whole
        // frame and the new count to the system before returning. Data held back in a buffer until
        // close() would fail here.
        const SequenceReadBack back = readSequence(path);
        ASSERT_TRUE(back.read) << "after frame " << i;
        ASSERT_EQ(back.problem, "") << "after frame " << i;
        EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, i + 1}));
        ASSERT_EQ(back.frames.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(back.frames.back().transforms.at(0).second[3], static_cast<double>(i));
        EXPECT_EQ(back.frames.back().statuses.at("BToTrackerTransform"), i % 3 == 0 ? "INVALID" : "OK");
        // Nothing after the closing line.
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        const std::string closing = "ElementDataFile = LOCAL\n";
        // Guards the subtraction below, which would wrap around for a text shorter than the
        // closing line.
        ASSERT_GE(text.size(), closing.size());
        EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
    }
    ASSERT_TRUE(file.close());
    std::filesystem::remove(path);
}

TEST(SequenceFile, AnExistingFileIsKeptUntilTheFirstFrameAndANewEmptyOneRemoved)
{
    const std::string kept = tempPath("seq-kept");
    {
        // The stream is a temporary that is destroyed at the end of the statement, so the text is
        // on file before open() sees it.
        std::ofstream(kept) << "an earlier recording\n";
    }
    {
        // Opening and closing without a frame must leave the old content alone, so open() may not
        // truncate the file.
        SequenceFile file;
        std::string error;
        ASSERT_TRUE(file.open(kept, error)) << error;
        EXPECT_TRUE(file.close());
    }
    std::ifstream in(kept);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "an earlier recording");
    {
        SequenceFile file;
        std::string error;
        ASSERT_TRUE(file.open(kept, error)) << error;
        // A record with no tools still counts as a frame. It is this first add() that replaces the
        // earlier recording, and the single frame in the count shows that nothing of the old text
        // is left in the way.
        FrameRecord r;
        r.timeMs = 5;
        ASSERT_TRUE(file.add(r));
        EXPECT_TRUE(file.close());
    }
    const SequenceReadBack back = readSequence(kept);
    ASSERT_TRUE(back.read);
    EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, 1}));
    std::filesystem::remove(kept);

    const std::string fresh = tempPath("seq-fresh");
    {
        // Here open() creates the file, so close() without a frame has to remove it again. The
        // difference from the case above is that nothing existed before open().
        SequenceFile file;
        std::string error;
        ASSERT_TRUE(file.open(fresh, error)) << error;
        EXPECT_TRUE(std::filesystem::exists(fresh));
        EXPECT_TRUE(file.close());
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // One object takes both refusals in turn: after a failed open() it can be asked again, and
    // error then holds the new reason alone.
    SequenceFile file;
    std::string error;
    EXPECT_FALSE(file.open("/nonexistent/x.seq.mha", error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // The device exists and can be written to, so only a check of the file type can refuse it.
    EXPECT_FALSE(file.open("/dev/null", error));
    EXPECT_EQ(error, "not a regular file");
}

TEST(SequenceFile, NamesAreLettersDigitsAndUnderscoresAndStayApart)
{
    // Characters other than letters, digits and underscores become underscores, an empty second
    // argument means the tracker, and an empty tool name becomes "Tool".
    EXPECT_EQ(SequenceFile::transformName("Probe 1", ""), "Probe_1ToTrackerTransform");
    EXPECT_EQ(SequenceFile::transformName("tool-8700339.v2", "Reference"),
              "tool_8700339_v2ToReferenceTransform");
    EXPECT_EQ(SequenceFile::transformName("", ""), "ToolToTrackerTransform");
    // The limit applies to the tool's part alone; the fixed ending is added after the cut and is
    // never shortened.
    EXPECT_EQ(SequenceFile::transformName(std::string(500, 'x'), "").size(),
              SequenceFile::kMaxNameLength + std::string("ToTrackerTransform").size());

    // Two tools whose names read the same, and a very long name: apart, and lines inside Slicer's limit.
    const std::string path = tempPath("seq-names");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    FrameRecord r;
    r.timeMs = 100;
    r.frame = 1;
    // Becomes Probe_1, the name the next tool already has. The first tool met keeps it and the
    // second gets "_2". The coordinates are ones that a short number format would round.
    r.tools.push_back(pose("x1", "Probe 1", {1, 0, 0, 0}, {-123456.78901234567, 1e-9, 98765.4321}));
    r.tools.push_back(pose("x2", "Probe_1", {1, 0, 0, 0}, {0, 0, 0}));
    // Written in full, this name would leave fewer than 100 of the 999 characters for the rest of
    // a line.
    r.tools.push_back(pose("x3", std::string(900, 'n'), {0.5, 0.5, 0.5, 0.5}, {0, 0, 0}));
    ASSERT_TRUE(file.add(r));
    ASSERT_TRUE(file.close());
    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read) << back.problem;
    EXPECT_LE(back.longestLine, 999U);
    ASSERT_EQ(back.frames.size(), 1U);
    ASSERT_EQ(back.frames[0].transforms.size(), 3U);
    EXPECT_EQ(back.frames[0].transforms[0].first, "Probe_1ToTrackerTransform");
    EXPECT_EQ(back.frames[0].transforms[1].first, "Probe_1_2ToTrackerTransform");
    // Numbers read back exactly.
    EXPECT_EQ(back.frames[0].transforms[0].second[3], -123456.78901234567);
    EXPECT_EQ(back.frames[0].transforms[0].second[7], 1e-9);
    std::filesystem::remove(path);
}

// However long the recording: no allocation per frame once the tools are known.
TEST(SequenceFile, WritesFramesWithoutAllocatingAndCountsThoseSlicerWouldMerge)
{
    const std::string path = tempPath("seq-long");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    // One record is reused for all frames, so the loop itself allocates nothing and what is
    // counted comes from add().
    FrameRecord r;
    r.frame = 0;
    r.tools.push_back(pose("a", "A", {kHalf, 0, 0, kHalf}, {1, 2, 3}));
    r.tools.push_back(without("b", "B", "missing"));
    r.timeMs = 1000;
    // The first frame is added before counting starts, because meeting the tools may allocate.
    ASSERT_TRUE(file.add(r));
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    for (int i = 1; i <= 5000; ++i)
    {
        // At i = 1000 the time is 4997 after 4996, a gap of 1 ms, and the next gap is 7 ms. This
        // happens at 1000, 2000, 3000, 4000 and 5000, which gives the 5 close frames expected
        // below.
        r.timeMs = 1000 + i * 4 - (i % 1000 == 0 ? 3 : 0); // every 1000th only 1 ms after the one before
        r.frame = static_cast<std::uint32_t>(i);
        // A plain break still reaches the call that stops the counting; an ASSERT would return
        // from the test with it running. A failed add() then shows in the number of frames.
        if (!file.add(r))
            break;
    }
    // Counting stops before the checks, which may allocate themselves.
    const std::size_t allocations = zndi::test::stopCountingAllocations();
    EXPECT_EQ(allocations, 0U);
    EXPECT_EQ(file.frames(), 5001U);
    EXPECT_EQ(file.closeFrames(), 5U);
    ASSERT_TRUE(file.close());
    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read);
    EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, 5001}));
    ASSERT_EQ(back.frames.size(), 5001U);
    EXPECT_EQ(back.frames.back().frameNumber, 5000U);
    std::filesystem::remove(path);
}

// A disk that fills up (here: a file size limit): the write fails, the runner is told once, and the
// file still opens with the frames written whole before.
TEST(SequenceFile, AFullDiskEndsTheRecordingWithAFileThatStillOpens)
{
    const std::string path = tempPath("seq-full");
    std::vector<std::string> told;
    // The writer takes ownership of the file, so it is opened here first and is reached only
    // through the writer after the move.
    auto file = std::make_unique<SequenceFile>();
    std::string error;
    ASSERT_TRUE(file->open(path, error)) << error;
    std::ostringstream csv;
    // The writer passes each frame both to the CSV output and to the sequence file. The callback
    // collects the messages meant for the user, so their number can be checked as well as their
    // text.
    SequenceWriter writer(PoseWriter::create(OutputFormat::Csv, csv), std::move(file),
                          [&](const std::string& t) { told.push_back(t); });
    ::signal(SIGXFSZ, SIG_IGN);
    // Past the size limit the system sends SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with "File too large" instead. The old limit is saved because
    // it applies to the whole process, later tests included.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit limit = before;
    // Only the soft limit is lowered; the hard one stays, so the process may raise the soft one
    // again afterwards.
    limit.rlim_cur = 8000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    FrameRecord r;
    r.tools.push_back(pose("a", "A", {kHalf, 0, 0, kHalf}, {1, 2, 3}));
    // Stops at the first failure; the 100 frames are only a bound in case none comes.
    for (int i = 0; i < 100 && !writer.failed(); ++i)
    {
        r.timeMs = 1000 + i * 10;
        r.frame = static_cast<std::uint32_t>(i);
        writer.frame(r);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_TRUE(writer.failed());
    writer.finish();
    // One message for the failure and one from finish(), so the failure is not reported again at
    // the end.
    ASSERT_EQ(told.size(), 2U);
    // A search from the end limited to position 0 finds the text only at the start, so this is a
    // prefix check. The number of the last frame is left open, as it depends on how many bytes a
    // frame takes.
    EXPECT_EQ(told[0].rfind(
                  "record: writing " + path + " failed: File too large (the recording ends with frame ", 0),
              0U)
        << told[0];
    EXPECT_NE(told[1].find("recorded "), std::string::npos) << told[1];
    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read) << back.problem;
    EXPECT_EQ(back.problem, "");
    ASSERT_GT(back.frames.size(), 5U);
    EXPECT_EQ(back.dimSize, (std::vector<int>{0, 0, static_cast<int>(back.frames.size())}));
    // Frame numbers start at 0 without gaps, so the last one must be the count less one. A frame
    // cut off by the limit must not be counted.
    EXPECT_EQ(back.frames.back().frameNumber, static_cast<std::uint32_t>(back.frames.size() - 1));
    EXPECT_LE(std::filesystem::file_size(path), 8000U);
    // The printed output went on: every frame given is in the CSV.
    const std::string printed = csv.str();
    EXPECT_GT(std::count(printed.begin(), printed.end(), '\n'), static_cast<long>(back.frames.size()));
    std::filesystem::remove(path);
}

// Poses relative to a reference tool are named after it; a tool with a tip has its tip's transform too
// (the tool's rotation at the tip's position); without the relative pose both are INVALID.
TEST(SequenceFile, ReferenceAndTipTransformsAreNamedAfterTheirSpace)
{
    const std::string path = tempPath("seq-ref");
    SequenceFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    FrameRecord r;
    r.timeMs = 1000;
    r.frame = 7;
    r.tools.push_back(pose("ndi-polaris-1", "Ref", kRotations[0].q, {0, 0, -1500}));
    ToolPose stylus = pose("ndi-polaris-2", "Stylus", kRotations[3].q, {10, 20, 30});
    // The space holds the id of the reference tool, but the transform is named after that tool's
    // name: "ndi-polaris-1" gives "ToRef".
    stylus.space = "ndi-polaris-1";
    // The tip's position is in the same space as the pose, not an offset from it, so it appears
    // unchanged as the translation of the tip transform.
    stylus.tip = std::array<double, 3>{11, 22, 33};
    r.tools.push_back(stylus);
    ASSERT_TRUE(file.add(r));
    r.timeMs = 1017;
    // This record has no tip, yet the tip transform must still be in the frame: it was met in the
    // first one and is now written as identity.
    r.tools[1] = without("ndi-polaris-2", "Stylus", "reference-missing");
    // The space is set again because it is part of the name; without it the tool would no longer
    // be in the reference's space.
    r.tools[1].space = "ndi-polaris-1";
    ASSERT_TRUE(file.add(r));
    ASSERT_TRUE(file.close());

    const SequenceReadBack back = readSequence(path);
    ASSERT_TRUE(back.read) << back.problem;
    ASSERT_EQ(back.frames.size(), 2U);
    const auto& first = back.frames[0];
    ASSERT_EQ(first.transforms.size(), 3U);
    EXPECT_EQ(first.transforms[0].first, "RefToTrackerTransform");
    EXPECT_EQ(first.transforms[1].first, "StylusToRefTransform");
    EXPECT_EQ(first.transforms[2].first, "StylusTipToRefTransform");
    expectRotation(first.transforms[1].second, kRotations[3].r, "stylus");
    expectRotation(first.transforms[2].second, kRotations[3].r, "tip");
    EXPECT_EQ(first.transforms[1].second[3], 10.0);
    EXPECT_EQ(first.transforms[2].second[3], 11.0);
    EXPECT_EQ(first.transforms[2].second[7], 22.0);
    EXPECT_EQ(first.transforms[2].second[11], 33.0);
    EXPECT_EQ(first.statuses.at("StylusTipToRefTransform"), "OK");
    const auto& second = back.frames[1];
    ASSERT_EQ(second.transforms.size(), 3U);
    EXPECT_EQ(second.transforms[1].second, kIdentity);
    EXPECT_EQ(second.transforms[2].second, kIdentity);
    EXPECT_EQ(second.statuses.at("StylusToRefTransform"), "INVALID");
    EXPECT_EQ(second.statuses.at("StylusTipToRefTransform"), "INVALID");
    // The reference has its own pose in this frame, so the stylus losing its relative pose does
    // not change the reference's status.
    EXPECT_EQ(second.statuses.at("RefToTrackerTransform"), "OK");
    std::filesystem::remove(path);
}
