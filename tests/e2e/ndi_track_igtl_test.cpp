// ndi-track serving OpenIGTLink while it writes CSV, against ndi-sim, received by clients written
// against the OpenIGTLink library: what the clients receive is what the CSV of the same run says.

#include "IgtlClient.h"
#include "Process.h"
#include "Runs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace std::chrono_literals;

namespace
{

struct CsvPose
{
    long long frame = 0;
    std::string state;
    double position[3] = {};
    double rotation[4] = {};
    bool hasTip = false;
    double tip[3] = {};
    std::string space;
};

// CSV rows by tool name and the time the OpenIGTLink headers carry (ms): the device's time stamp where it
// gives one, the host's time otherwise; a busy machine can publish two frames within one ms.
using CsvPoses = std::multimap<std::pair<std::string, long long>, CsvPose>;

CsvPoses csvPoses(const std::string& text)
{
    CsvPoses poses;
    const std::vector<std::string> all = lines(text);
    for (std::size_t i = 1; i < all.size(); ++i)
    {
        const std::vector<std::string> f = split(all[i], ',');
        if (f.size() != 21)
        {
            ADD_FAILURE() << "bad CSV line: " << all[i];
            continue;
        }
        CsvPose p;
        p.frame = std::atoll(f[1].c_str());
        p.state = f[4];
        for (int k = 0; k < 3; ++k)
            p.position[k] = std::atof(f[5 + k].c_str());
        for (int k = 0; k < 4; ++k)
            p.rotation[k] = std::atof(f[8 + k].c_str());
        p.hasTip = !f[15].empty();
        for (int k = 0; k < 3; ++k)
            p.tip[k] = std::atof(f[15 + k].c_str());
        p.space = f[18];
        long long stampMs = std::atoll(f[0].c_str());
        // device_time_s
        if (const std::size_t dot = f[19].find('.'); dot != std::string::npos)
            stampMs = std::atoll(f[19].substr(0, dot).c_str()) * 1000 +
                      std::atoll(f[19].substr(dot + 1, 3).c_str());
        poses.emplace(std::make_pair(f[3], stampMs), p);
    }
    return poses;
}

// The matrix is the printed pose: position to the CSV's 3 decimals, rotation to its 6 (float on the wire).
void expectSamePose(const igtltest::Matrix& m, const CsvPose& pose)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(m[static_cast<std::size_t>(k)][3], pose.position[k], 0.0005 + 2e-4);
    const std::array<double, 4> q = igtltest::quaternionOf(m);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(q[k], pose.rotation[k], 5e-6 + 2e-6);
    EXPECT_EQ(m[3][0], 0.0F);
    EXPECT_EQ(m[3][1], 0.0F);
    EXPECT_EQ(m[3][2], 0.0F);
    EXPECT_EQ(m[3][3], 1.0F);
}

// The row of the tool at that host time whose position is nearest the matrix's; none without a row.
const CsvPose* rowNearest(const CsvPoses& poses, const std::string& name, long long timeMs,
                          const igtltest::Matrix& m)
{
    const CsvPose* best = nullptr;
    double bestDistance = 0;
    const auto [begin, end] = poses.equal_range({name, timeMs});
    for (auto it = begin; it != end; ++it)
    {
        double d = 0;
        for (int k = 0; k < 3; ++k)
            d += std::abs(m[static_cast<std::size_t>(k)][3] - it->second.position[k]);
        if (!best || d < bestDistance)
        {
            best = &it->second;
            bestDistance = d;
        }
    }
    return best;
}

class SimAndTrack
{
public:
    SimAndTrack(const TempDir& dir, std::vector<std::string> simArgs, std::vector<std::string> trackArgs)
        : m_dir(dir),
          m_sim(
              [&]
              {
                  simArgs.insert(simArgs.begin(), {kSim, "--system", "vega", "--listen", "127.0.0.1:0"});
                  return simArgs;
              }(),
              dir.file("sim.out"), dir.file("sim.err"))
    {
        const auto listening = waitForLine(dir.file("sim.out"), "listening tcp ", kGuard);
        if (!listening)
            return;
        const std::vector<std::string> words = split(*listening, ' ');
        // The table is drawn on standard output (it cannot go to --output, a file that records).
        m_table =
            std::search_n(trackArgs.begin(), trackArgs.end(), 1, std::string("table")) != trackArgs.end();
        trackArgs.insert(trackArgs.begin(), {kTrack, "--device", "127.0.0.1", "--ip-port", words.back(),
                                             "--rom", kRoms + "/tool_8700339.rom", "--rom",
                                             kRoms + "/tool_8700340.rom", "--igtl-port", "0"});
        if (!m_table)
            trackArgs.insert(trackArgs.begin() + 1, {"--output", dir.file("poses.csv")});
        m_track.emplace(trackArgs, dir.file("track.out"), dir.file("track.err"));
        const std::string prefix = "ndi-track: serving OpenIGTLink on 127.0.0.1:";
        if (const auto serving = waitForLine(dir.file("track.err"), prefix, kGuard))
            port = std::atoi(serving->substr(prefix.size()).c_str());
    }
    ~SimAndTrack() { m_sim.signal(SIGTERM); }

    std::optional<int> waitTrack() { return m_track->wait(kGuard); }
    std::string trackErrors() const { return readFile(m_dir.file("track.err")); }
    // What the runner wrote to --output (the CSV unless another --format was asked); the table's
    // standard output.
    std::string output() const { return readFile(m_dir.file(m_table ? "track.out" : "poses.csv")); }
    CsvPoses poses() const { return csvPoses(output()); }

    int port = 0;

private:
    bool m_table = false;
    const TempDir& m_dir;
    Process m_sim;
    std::optional<Process> m_track;
};

// A client that connects and never reads, with a small receive buffer.
class StalledClient
{
public:
    explicit StalledClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int bytes = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected =
            m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~StalledClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

    bool connected = false;

private:
    int m_fd = -1;
};

// The number before `word` in the run's OpenIGTLink summary line; -1 without one.
long long summaryCount(const std::string& errors, const std::string& word)
{
    for (const std::string& line : lines(errors))
        if (line.rfind("ndi-track: OpenIGTLink: ", 0) == 0 &&
            line.find(" clients served, ") != std::string::npos)
        {
            const std::size_t at = line.find(" " + word);
            if (at == std::string::npos)
                return -1;
            const std::size_t start = line.rfind(' ', at - 1) + 1;
            return std::atoll(line.substr(start, at - start).c_str());
        }
    return -1;
}

// Everything until the server closes at the end of the run.
std::vector<igtltest::Message> receiveAll(igtltest::Client& client)
{
    std::vector<igtltest::Message> all;
    while (auto m = client.receive(kGuard))
        all.push_back(std::move(*m));
    return all;
}

// Every TRANSFORM is the CSV pose of its tool at its host time, and from the first one on no frame with a
// valid pose lacks its TRANSFORM.
void expectTransformsCoverTheCsv(const std::vector<igtltest::Message>& received, const CsvPoses& poses,
                                 std::size_t minimum)
{
    std::map<std::pair<std::string, long long>, std::size_t> seen;
    std::size_t transforms = 0;
    long long first = -1;
    for (const igtltest::Message& m : received)
    {
        if (m.type != "TRANSFORM")
            continue;
        SCOPED_TRACE(m.device + " at " + std::to_string(m.timeMs()));
        EXPECT_TRUE(m.crcOk);
        const CsvPose* row = rowNearest(poses, m.device, m.timeMs(), m.matrix);
        ASSERT_NE(row, nullptr) << "no CSV row of this frame";
        EXPECT_EQ(row->state, "ok");
        expectSamePose(m.matrix, *row);
        const std::pair<std::string, long long> key(m.device, m.timeMs());
        EXPECT_LE(++seen[key], poses.count(key)) << "frame sent twice";
        ++transforms;
        if (first < 0)
            first = m.timeMs();
    }
    EXPECT_GE(transforms, minimum);
    std::map<std::pair<std::string, long long>, std::size_t> valid;
    for (const auto& [key, pose] : poses)
        if (key.second >= first && pose.state == "ok")
            ++valid[key];
    for (const auto& [key, count] : valid)
        EXPECT_EQ(seen[key], count) << key.first << " at " << key.second << ": a frame without its TRANSFORM";
}

} // namespace

TEST(NdiTrackIgtl, TransformsAreTheCsvPosesAndAMissingToolIsAStatusChange)
{
    TempDir dir;
    // Frames 180..210 come about 3 s after the simulator starts: well after the client connected.
    SimAndTrack run(dir, {"--missing", "0:180-210", "--strays", "3"}, {"--duration", "4.5", "--igtl-strays"});
    ASSERT_GT(run.port, 0) << run.trackErrors();
    igtltest::Client client;
    ASSERT_TRUE(client.connect(run.port));

    // TDATA between STT_TDATA and STP_TDATA only: start after 20 TRANSFORMs, stop after 20 TDATA.
    std::vector<igtltest::Message> received;
    int transforms = 0;
    int trackingData = 0;
    bool started = false;
    bool stopped = false;
    while (auto m = client.receive(kGuard))
    {
        if (m->type == "TRANSFORM" && ++transforms == 20)
            started = client.startTrackingData(0);
        if (m->type == "TDATA" && ++trackingData == 20)
            stopped = client.stopTrackingData();
        received.push_back(std::move(*m));
    }
    ASSERT_EQ(run.waitTrack(), 0) << run.trackErrors();
    ASSERT_TRUE(started);
    ASSERT_TRUE(stopped);
    const CsvPoses poses = run.poses();
    expectTransformsCoverTheCsv(received, poses, 150);

    // The tracking data: one RTS_TDATA for each request, TDATA only between them, every element the CSV pose.
    std::vector<std::size_t> replies;
    for (std::size_t i = 0; i < received.size(); ++i)
        if (received[i].type == "RTS_TDATA")
        {
            EXPECT_TRUE(received[i].crcOk);
            EXPECT_EQ(received[i].replyStatus, 0);
            replies.push_back(i);
        }
    ASSERT_EQ(replies.size(), 2U);
    int between = 0;
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        const igtltest::Message& m = received[i];
        if (m.type != "TDATA")
            continue;
        EXPECT_TRUE(i > replies[0] && i < replies[1]) << "TDATA outside STT_TDATA..STP_TDATA";
        EXPECT_TRUE(m.crcOk);
        ++between;
        EXPECT_FALSE(m.tools.empty());
        for (const auto& [name, matrix] : m.tools)
        {
            const CsvPose* row = rowNearest(poses, name, m.timeMs(), matrix);
            ASSERT_NE(row, nullptr) << name << " at " << m.timeMs();
            EXPECT_EQ(row->state, "ok");
            expectSamePose(matrix, *row);
        }
    }
    EXPECT_EQ(between, 20);

    // Tool 0 goes missing: STATUS "missing" first, no TRANSFORM until the STATUS "ok" that ends it.
    std::vector<std::string> states;
    bool missing = false;
    long long missingFrames = 0;
    for (const igtltest::Message& m : received)
    {
        if (m.type == "STATUS" && m.device == "tool_8700339")
        {
            EXPECT_TRUE(m.crcOk);
            states.push_back(m.errorName);
            missing = m.errorName == "missing";
            EXPECT_EQ(m.statusText, "tool_8700339 " + m.errorName);
            EXPECT_EQ(m.statusCode, missing ? 4 : 1); // not found, ok
        }
        if (m.type == "TRANSFORM" && m.device == "tool_8700339")
        {
            EXPECT_FALSE(missing) << "TRANSFORM of a missing tool at " << m.timeMs();
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "missing", "ok"}));
    for (const auto& [key, pose] : poses)
        if (pose.state == "missing")
        {
            EXPECT_EQ(key.first, "tool_8700339");
            EXPECT_TRUE(pose.frame >= 180 && pose.frame <= 210) << pose.frame;
            ++missingFrames;
        }
    EXPECT_GT(missingFrames, 20);

    // One POINT of the simulator's three stray markers per frame.
    std::set<long long> pointFrames;
    for (const igtltest::Message& m : received)
        if (m.type == "POINT")
        {
            EXPECT_EQ(m.device, "StrayMarkers");
            EXPECT_TRUE(m.crcOk);
            EXPECT_EQ(m.points.size(), 3U);
            EXPECT_TRUE(pointFrames.insert(m.timeMs()).second);
        }
    EXPECT_GE(pointFrames.size(), 150U);
    EXPECT_NE(run.trackErrors().find("1 clients served"), std::string::npos) << run.trackErrors();
}

TEST(NdiTrackIgtl, AStalledClientDelaysNeitherTheStreamNorTheOthers)
{
    TempDir dir;
    // 200 frames of 4 messages (3 tools, 50 strays: 7 kB a frame) overflow what the kernel holds and the
    // 512 messages the server queues for a client that never reads.
    SimAndTrack run(dir, {"--strays", "50"},
                    {"--frames", "200", "--rom", kRoms + "/tool_8700449.rom", "--igtl-name-suffix",
                     "ToTracker", "--igtl-strays"});
    ASSERT_GT(run.port, 0) << run.trackErrors();
    const StalledClient stalled(run.port);
    ASSERT_TRUE(stalled.connected);
    igtltest::Client first;
    igtltest::Client second;
    ASSERT_TRUE(first.connect(run.port));
    ASSERT_TRUE(second.connect(run.port));
    std::vector<igtltest::Message> fromSecond;
    std::thread reader([&] { fromSecond = receiveAll(second); });
    const std::vector<igtltest::Message> fromFirst = receiveAll(first);
    reader.join();
    ASSERT_EQ(run.waitTrack(), 0) << run.trackErrors();

    // The device names carry the suffix, fitted to the header's 20 bytes in the tool's name (its separator
    // goes, its digits stay); the CSV has the tool names.
    const std::map<std::string, std::string> sentAs{{"tool_8700339", "tool8700339ToTracker"},
                                                    {"tool_8700340", "tool8700340ToTracker"},
                                                    {"tool_8700449", "tool8700449ToTracker"}};
    CsvPoses poses;
    for (const auto& [key, pose] : run.poses())
        poses.emplace(std::make_pair(sentAs.at(key.first), key.second), pose);
    EXPECT_NE(run.trackErrors().find("device name 'tool_8700339ToTracker' is longer than 20 bytes; sent as "
                                     "'tool8700339ToTracker'"),
              std::string::npos)
        << run.trackErrors();
    expectTransformsCoverTheCsv(fromFirst, poses, 100);
    expectTransformsCoverTheCsv(fromSecond, poses, 100);

    // The stream's own accounting: every frame it published is in the CSV, and the device frame numbers
    // run on. A stream held up by a client would miss the rest of the run: one long gap; a loaded machine
    // may let frames go by now and then, never for a second.
    std::set<long long> frames;
    for (const auto& [key, pose] : poses)
        frames.insert(pose.frame);
    ASSERT_FALSE(frames.empty());
    const std::string errors = run.trackErrors();
    const std::string published = "frames: " + std::to_string(frames.size()) + " published, ";
    EXPECT_NE(errors.find(published), std::string::npos) << errors;
    long long longestGap = 0;
    for (auto it = std::next(frames.begin()); it != frames.end(); ++it)
        longestGap = std::max(longestGap, *it - *std::prev(it) - 1);
    EXPECT_LT(longestGap, 60) << longestGap << " device frames in a row never published";
    EXPECT_EQ(summaryCount(errors, "clients served"), 3) << errors;
    // Only the stalled client missed frames (the others got every frame), and they were counted.
    EXPECT_GT(summaryCount(errors, "frames missed"), 0) << errors;
    EXPECT_EQ(summaryCount(errors, "clients disconnected"), 0) << errors;
}

// A server that cannot listen ends the run with one message before the device is opened.
TEST(NdiTrackIgtl, AServerThatCannotListenEndsTheRunFirst)
{
    TempDir dir;
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--igtl-port", port},
         "cannot serve OpenIGTLink: cannot listen on 127.0.0.1:" + port + ": Address already in use"},
        {{"--igtl-port", "0", "--igtl-bind", "localhost"},
         "cannot serve OpenIGTLink: not an IPv4 address: localhost"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--simulate", "vega", "--frames", "5"});
        const TrackRun r = runTrack(dir, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "ndi-track: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
    close(taken);
}

// The live table's heading tells the clients and the frames missed by the one that never reads, as the
// summary at the end does.
TEST(NdiTrackIgtl, TheLiveTableShowsTheClientsAndTheDrops)
{
    TempDir dir;
    SimAndTrack run(
        dir, {"--rate", "120", "--strays", "50"},
        {"--frames", "200", "--rom", kRoms + "/tool_8700449.rom", "--igtl-strays", "--format", "table"});
    ASSERT_GT(run.port, 0) << run.trackErrors();
    const StalledClient stalled(run.port);
    ASSERT_TRUE(stalled.connected);
    ASSERT_EQ(run.waitTrack(), 0) << run.trackErrors();

    const std::string table = run.output();
    const std::regex heading("igtl 127\\.0\\.0\\.1:" + std::to_string(run.port) +
                             ": ([0-9]+) clients?, ([0-9]+) frames missed( \\([0-9, .]+\\))?\033\\[K\n");
    std::vector<std::pair<long long, long long>> shown; // clients, frames missed
    for (auto it = std::sregex_iterator(table.begin(), table.end(), heading); it != std::sregex_iterator();
         ++it)
        shown.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
    ASSERT_GE(shown.size(), 3U) << table;
    EXPECT_EQ(shown.back().first, 1);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i].second, shown[i - 1].second) << "missed frames are counted, never forgotten";
    const long long total = summaryCount(run.trackErrors(), "frames missed");
    EXPECT_GT(shown.back().second, 0) << table;
    EXPECT_LE(shown.back().second, total) << run.trackErrors();
}

// The device hangs up mid-stream and a device answers again on the same port: the client gets a STATUS of
// the tracker for the loss and one for the return, and TRANSFORMs again after it.
TEST(NdiTrackIgtl, TheTrackersLossAndReturnAreStatusMessages)
{
    TempDir dir;
    std::optional<SimProcess> sim;
    sim.emplace(dir, std::vector<std::string>{"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim->ready);
    const std::string devicePort = sim->port;
    Process track({kTrack, "--device", "127.0.0.1", "--ip-port", devicePort, "--rom",
                   kRoms + "/tool_8700339.rom", "--output", dir.file("poses.csv"), "--duration", "600",
                   "--igtl-port", "0"},
                  dir.file("track.out"), dir.file("track.err"));
    const std::string prefix = "ndi-track: serving OpenIGTLink on 127.0.0.1:";
    const auto serving = waitForLine(dir.file("track.err"), prefix, kGuard);
    ASSERT_TRUE(serving) << readFile(dir.file("track.err"));
    igtltest::Client client;
    ASSERT_TRUE(client.connect(std::atoi(serving->substr(prefix.size()).c_str())));

    std::vector<igtltest::Message> received;
    const auto receiveUntil = [&](const auto& done)
    {
        while (auto m = client.receive(kGuard))
        {
            received.push_back(std::move(*m));
            if (done(received.back()))
                return true;
        }
        return false;
    };
    // The tracker's own events; the keep-alives between them repeat its state.
    const auto isTracker = [](const igtltest::Message& m)
    { return m.type == "STATUS" && m.device == "Tracker" && m.errorName != "ok"; };
    const auto isReturn = [](const igtltest::Message& m)
    { return m.type == "STATUS" && m.device == "Tracker" && m.errorName == "reconnected"; };
    ASSERT_TRUE(receiveUntil([](const igtltest::Message& m) { return m.type == "TRANSFORM"; }))
        << readFile(dir.file("track.err"));
    sim.reset(); // the device goes away
    ASSERT_TRUE(receiveUntil(isTracker)) << readFile(dir.file("track.err"));
    TempDir secondDir;
    sim.emplace(secondDir,
                std::vector<std::string>{"--system", "vega", "--listen", "127.0.0.1:" + devicePort});
    ASSERT_TRUE(sim->ready) << "a restarted simulator takes the same port";
    ASSERT_TRUE(receiveUntil(isReturn)) << readFile(dir.file("track.err"));
    int transformsAfter = 0;
    ASSERT_TRUE(receiveUntil([&](const igtltest::Message& m)
                             { return m.type == "TRANSFORM" && ++transformsAfter == 5; }))
        << readFile(dir.file("track.err"));
    // Ctrl-C; the rest until the server closes.
    track.signal(SIGINT);
    receiveUntil([](const igtltest::Message&) { return false; });
    ASSERT_EQ(track.wait(kGuard), 0) << readFile(dir.file("track.err"));

    // Lost, then back, as the runner noted them; no TRANSFORM in between, and none before the loss
    // stamped after it.
    std::vector<std::string> tracker;
    std::size_t lost = received.size();
    std::size_t back = received.size();
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        const igtltest::Message& m = received[i];
        EXPECT_TRUE(m.crcOk) << m.type << " " << m.device;
        if (isTracker(m))
        {
            const std::string said = m.errorName + " " + std::to_string(m.statusCode) + " " + m.statusText;
            if (tracker.empty() || tracker.back() != said) // a keep-alive repeats the loss
                tracker.push_back(said);
            if (lost == received.size())
                lost = i;
            if (isReturn(m))
                back = i;
        }
    }
    const std::string err = readFile(dir.file("track.err"));
    const std::string lostNote = "ndi-track: device lost: ";
    const std::size_t noted = err.find(lostNote);
    ASSERT_NE(noted, std::string::npos) << err;
    const std::size_t causeEnd = err.find("; reconnecting\n", noted);
    ASSERT_NE(causeEnd, std::string::npos) << err;
    const std::string cause = err.substr(noted + lostNote.size(), causeEnd - noted - lostNote.size());
    EXPECT_EQ(cause, "Connection closed by the device");
    EXPECT_EQ(tracker, (std::vector<std::string>{"lost 7 tracker lost: " + cause,
                                                 "reconnected 1 tracker reconnected"}));
    ASSERT_LT(lost, back);
    for (std::size_t i = 0; i < lost; ++i)
        if (received[i].type == "TRANSFORM")
        {
            EXPECT_LE(received[i].timeMs(), received[lost].timeMs());
        }
    for (std::size_t i = lost; i < back; ++i)
    {
        EXPECT_NE(received[i].type, "TRANSFORM") << "a pose while the tracker was lost";
    }
    EXPECT_NE(err.find("ndi-track: reconnected after "), std::string::npos) << err;

    // The tool's own states: seen, missing for the one snapshot of the loss, seen again; and every pose
    // sent after the return is the CSV's.
    std::vector<std::string> toolStates;
    for (const igtltest::Message& m : received)
        if (m.type == "STATUS" && m.device == "tool_8700339")
            toolStates.push_back(m.errorName);
    EXPECT_EQ(toolStates, (std::vector<std::string>{"ok", "missing", "ok"}));
    const CsvPoses poses = csvPoses(readFile(dir.file("poses.csv")));
    const std::vector<igtltest::Message> afterReturn(received.begin() + static_cast<std::ptrdiff_t>(back),
                                                     received.end());
    expectTransformsCoverTheCsv(afterReturn, poses, 5);
}

// The simulator puts tool 0 out of the volume for a while, with a pose all the same: by default no TRANSFORM
// of it is sent in that window (its STATUS says why), with --igtl-send-invalid every one is; the other tool
// streams on.
TEST(NdiTrackIgtl, PosesOutOfTheVolumeAreHeldBackUnlessAskedFor)
{
    for (const bool sendInvalid : {false, true})
    {
        SCOPED_TRACE(sendInvalid ? "--igtl-send-invalid" : "by default");
        TempDir dir;
        std::vector<std::string> args{"--duration", "4.5"};
        if (sendInvalid)
            args.push_back("--igtl-send-invalid");
        SimAndTrack run(dir, {"--out-of-volume", "0:150-200"}, args);
        ASSERT_GT(run.port, 0) << run.trackErrors();
        igtltest::Client client;
        ASSERT_TRUE(client.connect(run.port));
        const std::vector<igtltest::Message> received = receiveAll(client);
        ASSERT_EQ(run.waitTrack(), 0) << run.trackErrors();
        const CsvPoses poses = run.poses();

        std::set<long long> outOfVolume; // host times of the rows with a pose out of the volume
        std::size_t rows = 0;
        for (const auto& [key, pose] : poses)
            if (key.first == "tool_8700339" && pose.state == "out-of-volume")
            {
                EXPECT_NE(pose.position[2], 0.0) << "the device gave a pose";
                outOfVolume.insert(key.second);
                ++rows;
            }
        ASSERT_GE(rows, 30U);
        std::vector<std::string> states;
        std::size_t sentOut = 0;
        std::size_t otherDuring = 0;
        for (const igtltest::Message& m : received)
        {
            if (m.type == "STATUS" && m.device == "tool_8700339")
                states.push_back(m.errorName + " " + std::to_string(m.statusCode));
            if (m.type == "TRANSFORM" && m.device == "tool_8700339")
            {
                const CsvPose* row = rowNearest(poses, m.device, m.timeMs(), m.matrix);
                ASSERT_NE(row, nullptr) << "no CSV row at " << m.timeMs();
                expectSamePose(m.matrix, *row);
                sentOut += row->state == "out-of-volume" ? 1 : 0;
            }
            if (m.type == "TRANSFORM" && m.device == "tool_8700340" && outOfVolume.count(m.timeMs()) != 0)
                ++otherDuring;
        }
        EXPECT_EQ(states, (std::vector<std::string>{"ok 1", "out-of-volume 8", "ok 1"}));
        EXPECT_EQ(sentOut, sendInvalid ? rows : 0U);
        EXPECT_GE(otherDuring, rows); // two frames within a millisecond at the window's edge count too
        if (!sendInvalid)
            expectTransformsCoverTheCsv(received, poses, 150);
    }
}

namespace
{

// Copies a sample tool definition to `to` under the directory.
std::string copiedRom(const TempDir& dir, const std::string& sample, const std::string& to)
{
    const std::filesystem::path target = std::filesystem::path(dir.file(to));
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(kRoms + "/" + sample, target);
    return target.string();
}

} // namespace

// Two tools that would share a device name are refused before the device opens, naming both and the
// option to use; with --name both stream under their names.
TEST(NdiTrackIgtl, ToolsThatWouldShareADeviceNameAreRefusedUntilNamedApart)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;
        std::string sharedName;
        std::vector<std::string> names; // the fix: one --name each
    };
    const Case cases[] = {
        {"cut to 20 bytes",
         {"navigation_pointer_tool_A.rom", "navigation_pointer_tool_B.rom"},
         "navigationpointertoo",
         {"PointerA", "PointerB"}},
        {"one stem in two folders", {"dA/probe.rom", "dB/probe.rom"}, "probe", {"probe", "ProbeB"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args{"--simulate", "vega", "--igtl-port", "0", "--format", "csv"};
        std::vector<std::string> paths;
        paths.push_back(copiedRom(dir, "tool_8700339.rom", c.files[0]));
        paths.push_back(copiedRom(dir, "tool_8700340.rom", c.files[1]));
        for (const std::string& p : paths)
            args.insert(args.end(), {"--rom", p});
        std::vector<std::string> refused = args;
        refused.insert(refused.end(), {"--frames", "5"});
        const TrackRun r = runTrack(dir, refused);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("ndi-track: tools " + paths[0] + " and " + paths[1] +
                             " would both be sent over OpenIGTLink as '" + c.sharedName + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("give one of them another name with --name, e.g. --name " + paths[1] + "=NAME"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("opening"), std::string::npos) << "refused after the open: " << r.err;
        EXPECT_EQ(r.out, "");

        // Named apart: both stream, under their names, in the CSV and on OpenIGTLink alike.
        std::vector<std::string> named = args;
        for (std::size_t i = 0; i < 2; ++i)
            if (c.names[i] != "probe")
                named.insert(named.end(), {"--name", paths[i] + "=" + c.names[i]});
        named.insert(named.begin(), kTrack);
        named.insert(named.end(), {"--duration", "2", "--output", dir.file("poses.csv")});
        Process track(named, dir.file("named.out"), dir.file("named.err"));
        const std::string prefix = "ndi-track: serving OpenIGTLink on 127.0.0.1:";
        const auto serving = waitForLine(dir.file("named.err"), prefix, kGuard);
        ASSERT_TRUE(serving) << readFile(dir.file("named.err"));
        igtltest::Client client;
        ASSERT_TRUE(client.connect(std::atoi(serving->substr(prefix.size()).c_str())));
        const std::vector<igtltest::Message> received = receiveAll(client);
        ASSERT_EQ(track.wait(kGuard), 0) << readFile(dir.file("named.err"));
        const CsvPoses poses = csvPoses(readFile(dir.file("poses.csv")));
        std::set<std::string> csvNames;
        for (const auto& [key, pose] : poses)
            csvNames.insert(key.first);
        EXPECT_EQ(csvNames, (std::set<std::string>{c.names[0], c.names[1]}));
        expectTransformsCoverTheCsv(received, poses, 40);
        std::set<std::string> devices;
        for (const igtltest::Message& m : received)
            if (m.type == "TRANSFORM")
                devices.insert(m.device);
        EXPECT_EQ(devices, (std::set<std::string>{c.names[0], c.names[1]}));
    }
}

// A tip and a reference tool, end to end: each tool's TRANSFORM in the reference's space named
// "<Name>To<RefName>", its tip's "<Name>TipTo<RefName>" (shortened to 20 bytes) with the tool's rotation at
// the CSV's tip position; the reference's own pose in camera space; without the reference, "<Name>Tip".
TEST(NdiTrackIgtl, TipsAndTheReferenceSpaceHaveTheirOwnTransforms)
{
    struct Case
    {
        bool reference;
        std::set<std::string> devices;
        std::string pose, tip;
    };
    const Case cases[] = {
        {true,
         {"PointerToReference", "PointerTipToReferenc", "Reference"},
         "PointerToReference",
         "PointerTipToReferenc"},
        {false, {"Pointer", "PointerTip", "Reference"}, "Pointer", "PointerTip"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reference ? "with --reference" : "camera space");
        TempDir dir;
        std::vector<std::string> args{kTrack,
                                      "--simulate",
                                      "vega",
                                      "--name",
                                      "tool_8700339=Pointer",
                                      "--name",
                                      "tool_8700340=Reference",
                                      "--tip",
                                      "Pointer=10,-5,120",
                                      "--igtl-port",
                                      "0",
                                      "--duration",
                                      "3",
                                      "--output",
                                      dir.file("poses.csv")};
        if (c.reference)
            args.insert(args.end(), {"--reference", "Reference"});
        Process track(args, dir.file("track.out"), dir.file("track.err"));
        const std::string prefix = "ndi-track: serving OpenIGTLink on 127.0.0.1:";
        const auto serving = waitForLine(dir.file("track.err"), prefix, kGuard);
        ASSERT_TRUE(serving) << readFile(dir.file("track.err"));
        igtltest::Client client;
        ASSERT_TRUE(client.connect(std::atoi(serving->substr(prefix.size()).c_str())));
        const std::vector<igtltest::Message> received = receiveAll(client);
        ASSERT_EQ(track.wait(kGuard), 0) << readFile(dir.file("track.err"));
        const CsvPoses poses = csvPoses(readFile(dir.file("poses.csv")));

        std::set<std::string> devices;
        std::size_t tips = 0;
        for (const igtltest::Message& m : received)
        {
            if (m.type != "TRANSFORM")
                continue;
            EXPECT_TRUE(m.crcOk);
            devices.insert(m.device);
            const std::string name = m.device == "Reference" ? "Reference" : "Pointer";
            // The row of the frame: the one whose rotation is the matrix's (a tip's translation is not the
            // row's position).
            const auto [begin, end] = poses.equal_range({name, m.timeMs()});
            ASSERT_NE(begin, end) << m.device << " at " << m.timeMs() << " has no CSV row";
            const std::array<double, 4> q = igtltest::quaternionOf(m.matrix);
            const auto distance = [&](const CsvPose& p)
            {
                double d = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    d += std::abs(q[k] - p.rotation[k]);
                return d;
            };
            auto nearest = begin;
            for (auto it = begin; it != end; ++it)
                if (distance(it->second) < distance(nearest->second))
                    nearest = it;
            const CsvPose& row = nearest->second;
            EXPECT_EQ(row.state, "ok");
            EXPECT_EQ(row.space, name == "Pointer" && c.reference ? "ndi-polaris-8700340" : "camera");
            if (m.device == c.tip)
            {
                ++tips;
                ASSERT_TRUE(row.hasTip);
                CsvPose atTip = row;
                std::copy(row.tip, row.tip + 3, atTip.position);
                expectSamePose(m.matrix, atTip);
            }
            else
            {
                expectSamePose(m.matrix, row);
            }
        }
        EXPECT_EQ(devices, c.devices);
        EXPECT_GE(tips, 100U);
    }
}
