// What ndi-track writes, read back as a user's program would: the tool states of the simulator's
// windows frame by frame, empty and null poses, one record per device frame without tools, and how a
// failed write ends the run.

#include "Runs.h"

#include <ndisim/Motion.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace e2e;

namespace
{

// The simulator's windows (device frames at 150 Hz, reached well after the runner has opened).
// Tool 0: missing 200-229, out of volume 250-279. Tool 1: partly out of volume 200-229, disabled 300-310
// (and for the stream from then on: a tool the device disabled stays off).
const std::vector<std::string> kWindows = {"--rate",          "150",       "--missing",    "0:200-229",
                                           "--out-of-volume", "0:250-279", "--partly-out", "1:200-229",
                                           "--disabled",      "1:300-310"};
const std::map<std::string, unsigned> kToolIndex = {{"ndi-polaris-8700339", 0}, {"ndi-polaris-8700340", 1}};

struct Expected
{
    std::string state;
    bool hasPose;
};

// A tool outside the volume is reported with its pose only when the query asks for such data (the
// binary query does, the text one does not).
Expected expectedAt(unsigned tool, long long frame, bool binary)
{
    auto in = [&](long long first, long long last) { return frame >= first && frame <= last; };
    if (tool == 0 && in(200, 229))
        return {"missing", false};
    if (tool == 0 && in(250, 279))
        return {"out-of-volume", binary};
    if (tool == 1 && in(200, 229))
        return {"partly-out-of-volume", binary};
    if (tool == 1 && frame >= 300)
        return {"disabled", false};
    return {"ok", true};
}

// One tool of one frame, from either format.
struct Sample
{
    std::string id;
    long long frame = 0;
    std::string state;
    bool hasPose = false;
    double position[3] = {};
    double rmsMm = 0;
};

void expectStates(const std::vector<Sample>& samples, bool binary)
{
    std::map<std::string, std::size_t> seen; // "tool state" -> rows
    for (const Sample& s : samples)
    {
        SCOPED_TRACE(s.id + " frame " + std::to_string(s.frame));
        const auto index = kToolIndex.find(s.id);
        ASSERT_NE(index, kToolIndex.end());
        const Expected e = expectedAt(index->second, s.frame, binary);
        EXPECT_EQ(s.state, e.state);
        EXPECT_EQ(s.hasPose, e.hasPose);
        if (s.hasPose)
        {
            const ndisim::Pose pose = ndisim::toolPose(kSeed, index->second, ndisim::Workspace::Optical,
                                                       static_cast<std::uint32_t>(s.frame));
            EXPECT_NEAR(s.position[0], pose.translation.x, 0.02);
            EXPECT_NEAR(s.position[2], pose.translation.z, 0.02);
            EXPECT_NEAR(s.rmsMm, pose.error, 0.002);
        }
        ++seen[s.id + " " + s.state];
    }
    // Every window was crossed, so each state showed up.
    for (const char* key : {"ndi-polaris-8700339 ok", "ndi-polaris-8700339 missing",
                            "ndi-polaris-8700339 out-of-volume", "ndi-polaris-8700340 ok",
                            "ndi-polaris-8700340 partly-out-of-volume", "ndi-polaris-8700340 disabled"})
        EXPECT_GE(seen[key], 5u) << key;
}

// Runs ndi-track with both sample tools for 2.6 s against a Vega simulator with the windows above.
TrackRun runThroughTheWindows(const TempDir& dir, const std::vector<std::string>& format)
{
    std::vector<std::string> simArgs = {"--system", "vega", "--listen", "127.0.0.1:0"};
    simArgs.insert(simArgs.end(), kWindows.begin(), kWindows.end());
    SimProcess sim(dir, simArgs);
    if (!sim.ready)
        return {};
    std::vector<std::string> args = {"--device",   "127.0.0.1",
                                     "--ip-port",  sim.port,
                                     "--rom",      kRoms + "/tool_8700339.rom",
                                     "--rom",      kRoms + "/tool_8700340.rom",
                                     "--duration", "2.6"};
    args.insert(args.end(), format.begin(), format.end());
    return runTrack(dir, args);
}

} // namespace

TEST(NdiTrackOutput, CsvRowsCarryTheSimulatorsWindowsAsStatesWithEmptyPoses)
{
    TempDir dir;
    const TrackRun r = runThroughTheWindows(dir, {"--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<Sample> samples;
    for (const Row& row : parseCsv(r.out))
    {
        Sample s;
        s.id = row.id;
        ASSERT_FALSE(row.frame.empty());
        s.frame = std::atoll(row.frame.c_str());
        s.state = row.state;
        s.hasPose = row.hasPose;
        std::copy(row.position, row.position + 3, s.position);
        s.rmsMm = row.rmsMm;
        samples.push_back(s);
        if (!row.hasPose)
        {
            EXPECT_EQ(row.quality, 0.0) << row.id << " frame " << row.frame;
        }
    }
    expectStates(samples, true);
}

TEST(NdiTrackOutput, JsonCarriesTheWindowsOfTextRepliesWithNullPoses)
{
    TempDir dir;
    const TrackRun r = runThroughTheWindows(dir, {"--format", "json", "--text-mode"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<Sample> samples;
    for (const std::string& line : jsonFrames(r.out))
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        const QJsonObject frame = document.object();
        ASSERT_TRUE(frame.value("frame").isDouble()) << line;
        for (const QJsonValue& value : frame.value("tools").toArray())
        {
            const QJsonObject tool = value.toObject();
            Sample s;
            s.id = tool.value("id").toString().toStdString();
            s.frame = static_cast<long long>(frame.value("frame").toDouble());
            s.state = tool.value("state").toString().toStdString();
            const QJsonValue position = tool.value("position");
            s.hasPose = position.isArray();
            // Pose and fit error are there together or null together.
            EXPECT_EQ(tool.value("rotation").isArray(), s.hasPose) << line;
            EXPECT_EQ(tool.value("rms_mm").isDouble(), s.hasPose) << line;
            if (!s.hasPose)
            {
                EXPECT_TRUE(position.isNull()) << line;
                EXPECT_TRUE(tool.value("rotation").isNull()) << line;
                EXPECT_TRUE(tool.value("rms_mm").isNull()) << line;
            }
            else
            {
                for (int k = 0; k < 3; ++k)
                    s.position[k] = position.toArray().at(k).toDouble();
                s.rmsMm = tool.value("rms_mm").toDouble();
            }
            samples.push_back(s);
        }
    }
    expectStates(samples, false);
}

TEST(NdiTrackOutput, WithoutToolFilesEachDeviceFrameIsOneRecordWithItsNumber)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--strays", "3"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r = runTrack(
        dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--format", "json", "--duration", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<long long> frames;
    long long previous = -1;
    const std::vector<std::string> all = jsonFrames(r.out);
    for (const std::string& line : all)
    {
        const QJsonObject frame = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        ASSERT_TRUE(frame.value("frame").isDouble()) << "the dummy tool numbers the frame: " << line;
        const auto number = static_cast<long long>(frame.value("frame").toDouble());
        EXPECT_GT(number, previous) << "device frames in order, each once";
        previous = number;
        frames.insert(number);
        EXPECT_TRUE(frame.value("tools").toArray().isEmpty());
        EXPECT_EQ(frame.value("strays").toArray().size(), 3);
    }
    EXPECT_EQ(frames.size(), all.size());
    // A 60 Hz camera for 1.5 s: far fewer records than the 5 ms polls.
    EXPECT_GT(all.size(), 10u);
}

namespace
{

struct WriteFailure
{
    const char* name;
    std::vector<std::string> args; // "@dir" stands for the test's directory, "@full" for a full device
    bool stdoutFull;               // standard output on the full device
    const char* message;
    bool beforeOpening; // told before the stream opens (what cannot be known earlier is told at the end)
};

void PrintTo(const WriteFailure& c, std::ostream* os)
{
    *os << c.name;
}

class NdiTrackWriteFailure : public ::testing::TestWithParam<WriteFailure>
{
};

// A device on which every write fails with ENOSPC. As root a private node of it, so that a writer that
// replaced the file instead of writing into it could not touch the system's /dev/full.
std::string fullDevice(const TempDir& dir)
{
    const std::string own = dir.file("full");
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        return own;
    return "/dev/full";
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace

TEST_P(NdiTrackWriteFailure, EndsWithOneMessageAndExitOne)
{
    const WriteFailure& c = GetParam();
    TempDir dir;
    const std::string full = fullDevice(dir);
    std::vector<std::string> args = {kTrack, "--frames", "20"};
    for (const std::string& a : c.args)
        args.push_back(replaced(replaced(a, "@dir", dir.path()), "@full", full));
    std::optional<int> status;
    if (c.stdoutFull)
    {
        const int fd = ::open(full.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        Process p(args, fd, dir.file("track.err"));
        ::close(fd);
        status = p.wait(kGuard);
    }
    else
    {
        Process p(args, dir.file("track.out"), dir.file("track.err"));
        status = p.wait(kGuard);
    }
    const std::string err = readFile(dir.file("track.err"));
    ASSERT_TRUE(status.has_value()) << err;
    EXPECT_EQ(*status, 1) << err;
    const std::string message = replaced(replaced(c.message, "@dir", dir.path()), "@full", full);
    std::size_t told = 0;
    for (const std::string& line : lines(err))
        told += line.rfind("ndi-track: ", 0) == 0 && line.find(message) != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_EQ(err.find("done; closing"), std::string::npos) << err;
    if (c.beforeOpening)
    {
        EXPECT_EQ(err.find(": opening..."), std::string::npos) << err;
    }
    else
    {
        EXPECT_NE(err.find(": opening..."), std::string::npos) << err;
    }
    struct stat info
    {
    };
    ASSERT_EQ(::stat(full.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device was written into, not replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NdiTrackWriteFailure,
    ::testing::Values(WriteFailure{"posesToAFullDevice",
                                   {"-o", "@full"},
                                   false,
                                   "cannot write the poses to @full: No space left on device",
                                   false},
                      WriteFailure{"standardOutputOnAFullDevice",
                                   {},
                                   true,
                                   "cannot write the poses to standard output: No space left on device",
                                   false},
                      WriteFailure{"workspaceToAFullDevice",
                                   {"-o", "@dir/poses.csv", "--save-workspace", "@full"},
                                   false,
                                   "cannot write workspace @full",
                                   false},
                      WriteFailure{"posesIntoAMissingDirectory",
                                   {"-o", "@dir/none/poses.csv"},
                                   false,
                                   "cannot write @dir/none/poses.csv: No such file or directory",
                                   true},
                      WriteFailure{"workspaceIntoAMissingDirectory",
                                   {"-o", "@dir/poses.csv", "--save-workspace", "@dir/none/saved.xml"},
                                   false,
                                   "cannot write workspace @dir/none/saved.xml: No such file or directory",
                                   true},
                      WriteFailure{
                          "workspaceBesideAFile",
                          {"-o", "@dir/poses.csv", "--save-workspace", "@dir/poses.csv/saved.xml"},
                          false,
                          "cannot write workspace @dir/poses.csv/saved.xml: @dir/poses.csv is not a folder",
                          true}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

// `ndi-track | head -3`: once the reader is gone the run ends at once, quietly, with exit 0.
TEST(NdiTrackOutput, AClosedPipeEndsTheRunAtOnceAndQuietly)
{
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]); // the reader is gone before the first line
    // A run that would last a minute; the guard of 30 s ends the test if the runner keeps going.
    Process p({kTrack, "--duration", "60"}, ends[1], dir.file("track.err"));
    ::close(ends[1]);
    const std::optional<int> status = p.wait(kGuard);
    const std::string err = readFile(dir.file("track.err"));
    ASSERT_TRUE(status.has_value()) << "still running with nobody reading\n" << err;
    EXPECT_EQ(*status, 0) << err;
    EXPECT_EQ(err.find("cannot write"), std::string::npos) << err;
    EXPECT_EQ(err.find("Broken pipe"), std::string::npos) << err;
}

namespace
{

// What a terminal shows after the bytes, history included: the cursor moves, line erasing and the
// screen clearing the table uses, on a terminal of unbounded height and width.
std::vector<std::string> terminalText(const std::string& bytes)
{
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const char c = bytes[i];
        if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[')
        {
            std::size_t end = i + 2;
            while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end])))
                ++end;
            if (end == bytes.size())
                break;
            const std::string argument = bytes.substr(i + 2, end - i - 2);
            const int n = argument.empty() || argument[0] == '?' ? 1 : std::atoi(argument.c_str());
            switch (bytes[end])
            {
            case 'A':
                row -= std::min(row, static_cast<std::size_t>(n));
                break;
            case 'H':
                row = column = 0;
                break;
            case 'K':
                rows[row].resize(std::min(rows[row].size(), column));
                break;
            case 'J':
                if (argument == "2")
                    std::fill(rows.begin(), rows.end(), std::string());
                else
                {
                    rows[row].resize(std::min(rows[row].size(), column));
                    rows.resize(row + 1);
                }
                break;
            default: // wrapping on or off: no edge here
                break;
            }
            i = end;
        }
        else if (c == '\r')
            column = 0;
        else if (c == '\n')
        {
            if (++row == rows.size())
                rows.emplace_back();
        }
        else
        {
            if (rows[row].size() <= column)
                rows[row].resize(column + 1, ' ');
            rows[row][column++] = c;
        }
    }
    return rows;
}

std::size_t rowOf(const std::vector<std::string>& rows, const std::string& part, std::size_t from = 0)
{
    for (std::size_t i = from; i < rows.size(); ++i)
        if (rows[i].find(part) != std::string::npos)
            return i;
    return rows.size();
}

} // namespace

// The live table on a terminal that standard error shares: the warning of the open and the lines of a
// lost connection stay readable above the table, which is drawn once at the bottom.
TEST(NdiTrackOutput, TheLiveTableDrawsOverNoLineOfStandardError)
{
    TempDir dir;
    // The connection closes after 40 commands (during tracking); the stream reconnects.
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--drop-after", "40"});
    ASSERT_TRUE(sim.ready);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    Process p({kTrack, "--device", "127.0.0.1", "--ip-port", sim.port, "--frames", "90"}, terminal);
    ::close(terminal);
    std::string shown;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Read while it runs (a terminal's buffer is small), then what is left once it has ended.
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{master, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = ::poll(&ready, 1, 50) > 0 ? ::read(master, buffer, sizeof buffer) : 0;
        if (n > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break; // every writer has closed the terminal
        if (!status)
            status = p.wait(std::chrono::milliseconds(0));
    }
    ::close(master);
    // The terminal closes as the runner exits, a moment before it can be waited for.
    if (!status)
        status = p.wait(kGuard);
    ASSERT_TRUE(status.has_value()) << shown;
    EXPECT_EQ(*status, 0) << shown;

    const std::vector<std::string> rows = terminalText(shown);
    std::string text;
    for (const std::string& r : rows)
        text += r + "\n";
    const std::size_t opening = rowOf(rows, "ndi-track: NDITracking.PolarisVegaTrackingStream on 127.0.0.1:");
    const std::size_t warning = rowOf(rows, "[warning] NDI: No tracking instruments initialized!");
    const std::size_t lost = rowOf(rows, "ndi-track: device lost: ");
    const std::size_t back = rowOf(rows, "ndi-track: reconnected after ", lost);
    const std::size_t table = rowOf(rows, "TOOL ");
    const std::size_t summary = rowOf(rows, "ndi-track: polls: ");
    EXPECT_LT(opening, warning) << text;
    EXPECT_LT(warning, lost) << text;
    EXPECT_LT(lost, back) << text;
    EXPECT_LT(back, table) << text;
    EXPECT_LT(table, summary) << text;
    EXPECT_LT(summary, rows.size()) << text;
    // One table, the last one drawn: no rows of earlier drawings left behind.
    EXPECT_EQ(rowOf(rows, "TOOL ", table + 1), rows.size()) << text;
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& r)
                            { return r.find("Ctrl-C stops.") != std::string::npos; }),
              1)
        << text;
    EXPECT_NE(rows[table + 1].find("(no tools)"), std::string::npos) << text;
}

// A Vega with BX2 (API revision G.003): the device's time stamp in every row, strictly increasing with
// the frame number; the reason of the tool missing in frames 30 to 60 (IR interference); the bump alert
// of frames 40 to 80 said once when raised and once when cleared, and listed in the JSON records. Below
// G.003, or with --poll-command bx, BX gives no device time and no reasons.
TEST(NdiTrackOutput, Bx2GivesDeviceTimeReasonsAndAlerts)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> simArgs;
        std::vector<std::string> trackArgs;
        bool bx2;
    };
    const Case cases[] = {
        {"bx2", {}, {}, true},
        {"older api", {"--api-revision", "G.002.005"}, {}, false},
        {"bx asked for", {}, {"--poll-command", "bx"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Tool 1 unseen (IR interference) in frames 30..60 and a bump in 40..80 of every hundred: a
        // 150-frame run meets a whole window of each, however long the open took.
        std::vector<std::string> simArgs = {"--system", "vega", "--listen", "127.0.0.1:0"};
        for (const std::string& a : repeatedWindows("--missing", "1:", 30, 60, ":14"))
            simArgs.push_back(a);
        for (const std::string& a : repeatedWindows("--alert", "alert:2@", 40, 80))
            simArgs.push_back(a);
        simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
        SimProcess sim(dir, simArgs);
        ASSERT_TRUE(sim.ready);
        std::vector<std::string> args = {"--device",  "127.0.0.1",
                                         "--ip-port", sim.port,
                                         "--rom",     kRoms + "/tool_8700339.rom",
                                         "--rom",     kRoms + "/tool_8700340.rom",
                                         "--frames",  "150",
                                         "--format",  "csv"};
        args.insert(args.end(), c.trackArgs.begin(), c.trackArgs.end());
        const TrackRun r = runTrack(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> rows = parseCsv(r.out);
        ASSERT_GE(rows.size(), 200u);
        std::string previousTime;
        long long previousFrame = 0;
        std::size_t reasons = 0;
        // The alert's comings and goings in the frames the run saw.
        std::size_t raises = 0;
        std::size_t clears = 0;
        bool alerted = false;
        for (const Row& row : rows)
        {
            EXPECT_EQ(row.deviceTime.empty(), !c.bx2) << row.frame;
            const long long frame = std::atoll(row.frame.c_str());
            if (c.bx2 && frame != previousFrame)
            {
                // Same width ("s.nnnnnnnnn" with 10-digit seconds): text order is time order.
                if (!previousTime.empty())
                {
                    EXPECT_GT(row.deviceTime, previousTime) << row.frame;
                }
                previousTime = row.deviceTime;
            }
            if (frame != previousFrame)
            {
                const bool alert = inRepeatedWindow(frame, 40, 80);
                raises += alert && !alerted ? 1 : 0;
                clears += !alert && alerted ? 1 : 0;
                alerted = alert;
            }
            previousFrame = frame;
            const bool missing = row.id == "ndi-polaris-8700340" && inRepeatedWindow(frame, 30, 60);
            EXPECT_EQ(row.state, missing ? "missing" : "ok") << row.id << " " << row.frame;
            EXPECT_EQ(row.reason, missing && c.bx2 ? "ir-interference" : "") << row.id << " " << row.frame;
            reasons += row.reason.empty() ? 0 : 1;
        }
        if (c.bx2)
        {
            EXPECT_GE(reasons, 20u);
        }
        const auto count = [&](const std::string& text)
        {
            std::size_t n = 0;
            for (std::size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1))
                ++n;
            return n;
        };
        // Said once each time it comes and goes; the loop may see one frame more than the run wrote.
        const std::size_t raised = count("System alert raised: bump detected (alert 2).");
        const std::size_t cleared = count("System alert cleared: bump detected (alert 2).");
        if (c.bx2)
        {
            EXPECT_GE(raises, 1u);
            EXPECT_GE(raised, raises) << r.err;
            EXPECT_LE(raised, raises + 1) << r.err;
            EXPECT_GE(cleared, clears) << r.err;
            EXPECT_LE(cleared, clears + 1) << r.err;
        }
        else
        {
            EXPECT_EQ(raised, 0u) << r.err;
            EXPECT_EQ(cleared, 0u) << r.err;
        }
    }
}

TEST(NdiTrackOutput, JsonListsTheDevicesAlertsAndTheDeviceTime)
{
    TempDir dir;
    // A bump in frames 20..40 of every hundred: a 130-frame run meets a whole one.
    std::vector<std::string> simArgs = {"--system", "vega", "--listen", "127.0.0.1:0"};
    for (const std::string& a : repeatedWindows("--alert", "alert:2@", 20, 40))
        simArgs.push_back(a);
    SimProcess sim(dir, simArgs);
    ASSERT_TRUE(sim.ready);
    const TrackRun r = runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--rom",
                                      kRoms + "/tool_8700339.rom", "--frames", "130", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t withBump = 0;
    std::size_t records = 0;
    for (const std::string& line : lines(r.out))
    {
        QJsonParseError error{};
        const QJsonObject frame = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        if (!frame.contains("tools"))
            continue; // a statistics record
        ++records;
        EXPECT_TRUE(frame.value("device_time_s").isDouble()) << line;
        ASSERT_TRUE(frame.value("alerts").isArray()) << line;
        const QJsonArray alerts = frame.value("alerts").toArray();
        const long long number = static_cast<long long>(frame.value("frame").toDouble());
        const bool bump = alerts.size() == 1 && alerts.at(0).toObject().value("type").toString() == "alert" &&
                          alerts.at(0).toObject().value("code").toInt() == 2 &&
                          alerts.at(0).toObject().value("text").toString() == "bump detected";
        EXPECT_EQ(bump, inRepeatedWindow(number, 20, 40)) << line;
        EXPECT_EQ(alerts.isEmpty(), !bump) << line;
        withBump += bump ? 1 : 0;
        EXPECT_TRUE(frame.value("tools").toArray().at(0).toObject().value("reason").isNull()) << line;
    }
    EXPECT_GE(records, 130u);
    EXPECT_GE(withBump, 15u);
}

TEST(NdiTrackOutput, FrameRateSetOnTheVegaOrRefusedWithItsRange)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun set =
        runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--rom", kRoms + "/tool_8700339.rom",
                       "--frames", "40", "--format", "csv", "--frame-rate", "120", "--log-level", "2"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("Frame frequency set to 120 Hz."), std::string::npos) << set.err;
    const std::vector<Row> rows = parseCsv(set.out);
    ASSERT_GE(rows.size(), 2u);
    // 120 Hz on the device's clock: consecutive frames 1/120 s apart.
    const auto seconds = [](const Row& row) { return std::atof(row.deviceTime.c_str()); };
    const double period =
        (seconds(rows.back()) - seconds(rows.front())) /
        static_cast<double>(std::atoll(rows.back().frame.c_str()) - std::atoll(rows.front().frame.c_str()));
    EXPECT_NEAR(period, 1.0 / 120.0, 1e-5);

    const TrackRun refused =
        runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--rom", kRoms + "/tool_8700339.rom",
                       "--frames", "10", "--format", "csv", "--frame-rate", "400"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(
        refused.err.find("Frame frequency 400 Hz is not one the device accepts (60 to 250 Hz); it stays at "),
        std::string::npos)
        << refused.err;
}
