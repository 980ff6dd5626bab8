// The runner's OpenIGTLink server in-process, on loopback, with clients written against the library:
// requests, a stalled client among readers, and what a broken client can send.

#include "IgtlClient.h"

#include <IgtlServer.h>
#include <PoseOutput.h>

#include <igtlTransformMessage.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using namespace nditrack;
using namespace std::chrono_literals;

namespace
{

constexpr std::int64_t kBaseMs = 1797600000000;

// Frame k: two tools moving with k; the second one missing in frames listed in `missing`.
FrameRecord frameOf(long long k, const std::vector<long long>& missing = {})
{
    FrameRecord r;
    r.timeMs = kBaseMs + k * 10;
    r.frame = static_cast<std::uint32_t>(k);
    for (int t = 0; t < 2; ++t)
    {
        ToolPose p;
        p.id = "ndi-polaris-" + std::to_string(t);
        p.name = "tool" + std::to_string(t);
        p.state = t == 1 && std::find(missing.begin(), missing.end(), k) != missing.end() ? "missing" : "ok";
        p.hasPose = p.state == "ok";
        p.position = {static_cast<double>(k), 10.0 * t, -1500.0};
        p.rotation = {1.0, 0.0, 0.0, 0.0};
        p.quality = 0.99;
        r.tools.push_back(p);
    }
    r.strays = {{1.0, 2.0, 3.0}};
    return r;
}

// Waits (a guard only) until the server's statistics satisfy `done`.
bool waitFor(const IgtlServer& server, const std::function<bool(const IgtlStats&)>& done)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end)
    {
        if (done(server.stats()))
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

std::unique_ptr<IgtlServer> startServer(IgtlSettings settings = {})
{
    settings.port = 0;
    std::string error;
    std::unique_ptr<IgtlServer> server = IgtlServer::start(std::move(settings), error);
    EXPECT_TRUE(server) << error;
    return server;
}

// Connects a client and waits until the server took it.
bool connectClient(IgtlServer& server, igtltest::Client& client)
{
    const std::uint64_t before = server.stats().connections;
    return client.connect(server.port()) &&
           waitFor(server, [&](const IgtlStats& s) { return s.connections > before; });
}

// The TRANSFORM of `device` at frame k, skipping STATUS and other tools.
testing::AssertionResult receivedTransform(igtltest::Client& client, const std::string& device, long long k)
{
    while (auto m = client.receive())
    {
        if (!m->crcOk)
            return testing::AssertionFailure() << m->type << " with a bad CRC";
        if (m->type != "TRANSFORM" || m->device != device)
            continue;
        if (m->timeMs() != kBaseMs + k * 10 || m->matrix[0][3] != static_cast<float>(k))
            return testing::AssertionFailure() << "frame at " << m->timeMs() << " where " << k << " was due";
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "nothing received";
}

} // namespace

TEST(IgtlServer, AnswersRequestsWithTheLatestFrame)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    server->publish(frameOf(1));
    server->publish(frameOf(2, {2}));
    ASSERT_TRUE(receivedTransform(client, "tool0", 1));
    ASSERT_TRUE(receivedTransform(client, "tool0", 2));

    ASSERT_TRUE(client.sendQuery("GET_TRANS", "tool0"));
    auto m = client.receiveType("TRANSFORM");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->device, "tool0");
    EXPECT_EQ(m->timeMs(), kBaseMs + 20);

    // A tool without a pose in the latest frame answers with its state; an unknown one says so.
    ASSERT_TRUE(client.sendQuery("GET_TRANS", "tool1"));
    m = client.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "STATUS");
    EXPECT_EQ(m->device, "tool1");
    EXPECT_EQ(m->errorName, "missing");
    ASSERT_TRUE(client.sendQuery("GET_TRANS", "nothing"));
    m = client.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "STATUS");
    EXPECT_EQ(m->device, "nothing");
    EXPECT_EQ(m->errorName, "unknown");

    ASSERT_TRUE(client.sendQuery("GET_TDATA"));
    m = client.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "TDATA");
    EXPECT_TRUE(m->crcOk);
    EXPECT_EQ(m->timeMs(), kBaseMs + 20);
    ASSERT_EQ(m->tools.size(), 1U);
    EXPECT_EQ(m->tools[0].first, "tool0");
    EXPECT_EQ(m->tools[0].second[0][3], 2.0F);

    ASSERT_TRUE(client.sendQuery("GET_STATUS"));
    std::vector<std::string> states;
    for (int i = 0; i < 2; ++i)
        if (auto s = client.receiveType("STATUS"))
            states.push_back(s->device + " " + s->errorName);
    EXPECT_EQ(states, (std::vector<std::string>{"tool0 ok", "tool1 missing"}));
}

TEST(IgtlServer, TrackingDataFollowsTheRequestedResolution)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    ASSERT_TRUE(client.startTrackingData(50)); // frames come every 10 ms: one in five
    auto reply = client.receiveType("RTS_TDATA");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->replyStatus, 0);
    for (long long k = 0; k <= 21; ++k) // 21: not due, marks the end
        server->publish(frameOf(k));
    std::vector<std::int64_t> times;
    while (auto m = client.receive())
    {
        if (m->type == "TDATA")
            times.push_back(m->timeMs());
        if (m->type == "TRANSFORM" && m->timeMs() == kBaseMs + 210 && m->device == "tool1")
            break;
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{kBaseMs, kBaseMs + 50, kBaseMs + 100, kBaseMs + 150,
                                                kBaseMs + 200}));
}

TEST(IgtlServer, NewcomersLearnTheToolStatesAndTheTrackerConnection)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    server->publish(frameOf(0, {0}));
    server->deviceConnection(false, kBaseMs + 5, "Connection closed by the device");
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    std::vector<std::string> states;
    for (int i = 0; i < 3; ++i)
        if (auto s = client.receiveType("STATUS"))
            states.push_back(s->device + " " + s->errorName + " " + std::to_string(s->statusCode) + " " +
                             s->statusText + " " + std::to_string(s->timeMs() - kBaseMs));
    EXPECT_EQ(states,
              (std::vector<std::string>{"Tracker lost 7 tracker lost: Connection closed by the device 5",
                                        "tool0 ok 1 tool0 ok 0", "tool1 missing 4 tool1 missing 0"}));
    server->deviceConnection(true, kBaseMs + 6);
    auto s = client.receiveType("STATUS");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->device + " " + s->errorName + " " + std::to_string(s->statusCode) + " " + s->statusText +
                  " " + std::to_string(s->timeMs() - kBaseMs),
              "Tracker reconnected 1 tracker reconnected 6");
}

TEST(IgtlServer, AStalledClientLosesWholeMessagesWhileTheOthersGetEveryFrame)
{
    IgtlSettings settings;
    settings.queueLimit = 16;
    settings.sendBufferBytes = 4096;
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    igtltest::Client stalled;
    igtltest::Client first;
    igtltest::Client second;
    ASSERT_TRUE(connectClient(*server, stalled));
    ASSERT_TRUE(connectClient(*server, first));
    ASSERT_TRUE(connectClient(*server, second));

    // Lockstep with the readers: a frame is published once both received the one before, so they
    // never lag; the stalled client's kernel buffers fill, then its queue.
    long long k = 0;
    long long last = -1;
    for (; k < 200000 && (last < 0 || k < last); ++k)
    {
        server->publish(frameOf(k));
        ASSERT_TRUE(receivedTransform(first, "tool1", k));
        ASSERT_TRUE(receivedTransform(second, "tool1", k));
        if (last < 0 && server->stats().dropped > 0)
            last = k + 100; // and some more
    }
    ASSERT_GT(server->stats().dropped, 0U) << "the stalled client never filled its queue";
    EXPECT_EQ(server->stats().clients, 3U);

    // What the stalled client finally reads is whole messages, CRC intact, ending with the last frame.
    std::int64_t previous = 0;
    std::size_t frames = 0;
    while (auto m = stalled.receive(5s))
    {
        ASSERT_TRUE(m->crcOk) << m->type;
        EXPECT_GE(m->timeMs(), previous);
        previous = m->timeMs();
        if (m->type == "TRANSFORM" && m->device == "tool1")
        {
            ++frames;
            if (m->timeMs() == kBaseMs + (k - 1) * 10)
                break;
        }
    }
    EXPECT_EQ(previous, kBaseMs + (k - 1) * 10);
    EXPECT_LT(frames, static_cast<std::size_t>(k));
}

// Messages larger than the kernel's buffers, so that every one of them is sent in parts: whatever the
// server keeps for a client that stops reading, a message it began to send is finished first.
TEST(IgtlServer, AStalledClientGetsWholeMessagesLargerThanTheSocketBuffers)
{
    IgtlSettings settings;
    settings.strays = true;
    settings.queueLimit = 16;
    settings.sendBufferBytes = 4096;
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    igtltest::Client stalled;
    igtltest::Client reader;
    ASSERT_TRUE(connectClient(*server, stalled));
    ASSERT_TRUE(connectClient(*server, reader));

    // 300 stray markers: a POINT message of about 40 kB per frame, 12 MB for the run; the stalled
    // client's socket takes a small part of it.
    constexpr long long kFrames = 300;
    for (long long k = 0; k < kFrames; ++k)
    {
        FrameRecord frame = frameOf(k);
        frame.strays.assign(300, {static_cast<double>(k), 2.0, 3.0});
        server->publish(frame);
        // Lockstep with the reader: the frame's POINT is the last message of the frame.
        std::optional<igtltest::Message> m;
        while ((m = reader.receive()) && m->type != "POINT")
        {
        }
        ASSERT_TRUE(m) << "the reader got no POINT of frame " << k;
        ASSERT_TRUE(m->crcOk);
        ASSERT_EQ(m->timeMs(), kBaseMs + k * 10);
        ASSERT_EQ(m->points.size(), 300u);
    }

    // The stalled client reads at last: whole messages, CRC intact, in order, up to the last frame.
    std::int64_t previous = 0;
    bool last = false;
    while (auto m = stalled.receive(5s))
    {
        ASSERT_TRUE(m->crcOk) << m->type << " at " << m->timeMs();
        EXPECT_GE(m->timeMs(), previous);
        previous = m->timeMs();
        if (m->type == "POINT")
        {
            ASSERT_EQ(m->points.size(), 300u) << "at " << m->timeMs();
            EXPECT_EQ(m->points.front()[0], static_cast<float>((m->timeMs() - kBaseMs) / 10));
            if (m->timeMs() == kBaseMs + (kFrames - 1) * 10)
            {
                last = true;
                break;
            }
        }
    }
    EXPECT_TRUE(last) << "the last frame's POINT never came; the last message was at " << previous;
}

namespace
{

// A packed GET_TRANS, for the cases to break.
std::vector<std::uint8_t> query()
{
    igtl::GetTransformMessage::Pointer m = igtl::GetTransformMessage::New();
    m->SetDeviceName("tool0");
    m->Pack();
    const auto* bytes = static_cast<const std::uint8_t*>(m->GetPackPointer());
    return {bytes, bytes + m->GetPackSize()};
}

std::vector<std::uint8_t> withBodySize(std::vector<std::uint8_t> bytes, std::uint64_t size)
{
    for (int i = 0; i < 8; ++i) // big-endian at byte 42
        bytes[static_cast<std::size_t>(42 + i)] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    return bytes;
}

struct BadInput
{
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool closeAfter;   // the client hangs up right after sending
    bool disconnected; // the server must drop the client (else it ignores the message and serves on)
};

std::vector<BadInput> badInputs()
{
    std::vector<std::uint8_t> version0 = query();
    version0[0] = 0;
    version0[1] = 0;
    std::vector<std::uint8_t> version9 = query();
    version9[1] = 9;
    std::vector<std::uint8_t> binaryType = query();
    binaryType[2] = 0x01;
    std::vector<std::uint8_t> unknown = withBodySize(query(), 100);
    const char type[12] = "NO_SUCH";
    std::copy(type, type + 12, unknown.begin() + 2);
    unknown.resize(unknown.size() + 100, 0xAB);
    std::vector<std::uint8_t> badCrc = withBodySize(query(), 4);
    badCrc.insert(badCrc.end(), {1, 2, 3, 4});
    std::vector<std::uint8_t> halfHeader = query();
    halfHeader.resize(30);
    std::vector<std::uint8_t> halfBody = withBodySize(query(), 1000);
    halfBody.resize(halfBody.size() + 10);
    return {
        {"malformed header: version 0", version0, false, true},
        {"malformed header: version 9", version9, false, true},
        {"malformed header: type name not text", binaryType, false, true},
        {"body size of gigabytes", withBodySize(query(), 5ULL << 30), false, true},
        {"body size of 2^64 - 1", withBodySize(query(), ~0ULL), false, true},
        {"unknown type with a body", unknown, false, false},
        {"request with a wrong CRC", badCrc, false, false},
        {"disconnect inside the header", halfHeader, true, true},
        {"disconnect inside the body", halfBody, true, true},
        {"disconnect without a word", {}, true, true},
    };
}

} // namespace

TEST(IgtlServer, BadInputAffectsOnlyTheClientThatSentIt)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    igtltest::Client good;
    ASSERT_TRUE(connectClient(*server, good));
    long long k = 0;
    for (const BadInput& c : badInputs())
    {
        SCOPED_TRACE(c.name);
        igtltest::Client bad;
        ASSERT_TRUE(connectClient(*server, bad));
        const IgtlStats before = server->stats();
        if (!c.bytes.empty())
        {
            ASSERT_TRUE(bad.sendRaw(c.bytes));
        }
        if (c.closeAfter)
            bad.close();
        if (c.disconnected)
        {
            EXPECT_TRUE(
                waitFor(*server, [&](const IgtlStats& s) { return s.clients == before.clients - 1; }));
            if (!c.closeAfter)
            {
                EXPECT_EQ(server->stats().rejected, before.rejected + 1);
            }
        }
        else
        {
            EXPECT_TRUE(
                waitFor(*server, [&](const IgtlStats& s) { return s.ignored == before.ignored + 1; }));
        }
        server->publish(frameOf(k));
        EXPECT_TRUE(receivedTransform(good, "tool1", k));
        if (!c.disconnected)
        {
            // Ignored: no answer to it (that would be tool0 of the frame before), and the frame arrives.
            EXPECT_TRUE(receivedTransform(bad, "tool0", k));
            EXPECT_EQ(server->stats().clients, before.clients);
            bad.close();
        }
        // The next case counts clients from here: this one must be gone first.
        EXPECT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.clients == 1; }));
        ++k;
    }
    EXPECT_EQ(server->stats().clients, 1U);
}

TEST(IgtlServer, OutOfDescriptorsItRestsAndTakesTheClientOnceThereIsRoom)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    IgtlSettings settings;
    settings.log = [&](const std::string& line)
    {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    };
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);

    // No descriptor left for the server to accept with: the limit at the highest one open, the holes filled.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = fd;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int f; (f = open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(f);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const auto said = [&]
    {
        std::lock_guard lock(linesMutex);
        return std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l)
                            { return l.rfind("cannot take a new client: ", 0) == 0; }) != lines.end();
    };
    EXPECT_TRUE(waitFor(*server, [&](const IgtlStats&) { return said(); }));
    EXPECT_EQ(server->stats().connections, 0U);

    for (int f : fillers)
        close(f);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.connections == 1 && s.clients == 1; }));
    close(fd);
}
