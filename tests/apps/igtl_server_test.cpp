// The runner's OpenIGTLink server in-process, on loopback, with clients written against the library:
// requests, a stalled client among readers (newest frame, never a backlog; stale poses held back; a client
// that takes nothing disconnected), invalid poses held back, tips and reference spaces, keep-alives, and
// what a broken client can send.

#include "IgtlClient.h"

#include <IgtlServer.h>
#include <PoseOutput.h>

#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlPointMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_header.h>
#include <igtl_util.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// Tests that are not about time see no pose go stale and no keep-alive.
IgtlSettings untimed()
{
    IgtlSettings settings;
    settings.freshness = std::chrono::hours(1);
    settings.keepAlive = std::chrono::hours(1);
    // A slow build can take longer than the stall limit to publish a test's frames; a stalled client
    // dropped mid-message would read a cut message.
    settings.stallLimit = std::chrono::hours(1);
    return settings;
}

std::unique_ptr<IgtlServer> startServer(IgtlSettings settings = untimed())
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

    // The tracker first, then the tools in the order they came.
    ASSERT_TRUE(client.sendQuery("GET_STATUS"));
    std::vector<std::string> states;
    for (int i = 0; i < 3; ++i)
        if (auto s = client.receiveType("STATUS"))
            states.push_back(s->device + " " + s->errorName);
    EXPECT_EQ(states, (std::vector<std::string>{"Tracker ok", "tool0 ok", "tool1 missing"}));
}

// Every GET is answered: with what was asked, or a STATUS saying why there is none.
namespace
{

// A GET_ of a type the test client has no query for.
std::vector<std::uint8_t> packedQuery(const std::string& type)
{
    igtl::MessageBase::Pointer m = type == "GET_IMAGE"
                                       ? igtl::MessageBase::Pointer(igtl::GetImageMessage::New())
                                       : igtl::MessageBase::Pointer(igtl::GetPointMessage::New());
    m->Pack();
    const auto* bytes = static_cast<const std::uint8_t*>(m->GetPackPointer());
    return {bytes, bytes + m->GetPackSize()};
}

} // namespace

TEST(IgtlServer, EveryRequestWithoutAPoseIsAnsweredWithAStatusSayingWhy)
{
    struct Case
    {
        const char* type;
        const char* device;
        bool framesPublished; // a frame with a pose of tool0 only, then one without any pose
        std::string expected; // device, error name, code and text of the STATUS answer
    };
    const Case cases[] = {
        {"GET_TRANS", "", false, "Tracker no-pose 4 no frame yet"},
        {"GET_TDATA", "", false, "Tracker no-pose 4 no frame yet"},
        {"GET_TRANS", "tool0", false, "tool0 unknown 4 tool0 unknown"},
        {"GET_IMAGE", "", false, "Tracker unsupported 12 GET_IMAGE is not served"},
        {"GET_POINT", "", false, "Tracker unsupported 12 GET_POINT is not served"}, // strays not served
        {"GET_TRANS", "", true, "Tracker no-pose 4 no tool has a pose to send in the latest frame"},
        {"GET_TRANS", "tool1", true, "tool1 missing 4 tool1 missing"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.type) + " " + c.device);
        auto server = startServer();
        ASSERT_TRUE(server);
        igtltest::Client client;
        ASSERT_TRUE(connectClient(*server, client));
        if (c.framesPublished)
        {
            server->publish(frameOf(1, {1}));
            FrameRecord none = frameOf(2, {2});
            none.tools[0].state = "missing";
            none.tools[0].hasPose = false;
            server->publish(none);
            // The last message of the frames: tool0's change of state.
            bool seen = false;
            while (auto m = client.receive())
                if ((seen = m->type == "STATUS" && m->device == "tool0" && m->errorName == "missing"))
                    break;
            ASSERT_TRUE(seen);
        }
        if (std::string(c.type) == "GET_IMAGE" || std::string(c.type) == "GET_POINT")
        {
            ASSERT_TRUE(client.sendRaw(packedQuery(c.type)));
        }
        else
        {
            ASSERT_TRUE(client.sendQuery(c.type, c.device));
        }
        const std::optional<igtltest::Message> m = client.receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, "STATUS");
        EXPECT_TRUE(m->crcOk);
        EXPECT_EQ(m->device + " " + m->errorName + " " + std::to_string(m->statusCode) + " " + m->statusText,
                  c.expected);
    }
}

namespace
{

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// STT_TDATA with a header of version 1 (the library's own form) or 2 (an extended header of 12 bytes
// before the content, and `metadata` bytes of metadata after it), asking for `resolution`.
std::vector<std::uint8_t> startTrackingData(int version, std::uint32_t resolution, std::size_t metadata = 0)
{
    std::vector<std::uint8_t> body;
    if (version >= 2)
    {
        putBigEndian(body, 12, 2);                              // extended header size
        putBigEndian(body, metadata > 0 ? 2 : 0, 2);            // metadata header size
        putBigEndian(body, metadata > 0 ? metadata - 2 : 0, 4); // metadata size
        putBigEndian(body, 7, 4);                               // message id
    }
    putBigEndian(body, resolution, 4);
    const char coordinates[32] = "Tracker";
    body.insert(body.end(), coordinates, coordinates + 32);
    body.resize(body.size() + metadata, 0x5A);
    igtl_header header{};
    header.version = static_cast<igtl_uint16>(version);
    std::strncpy(header.name, "STT_TDATA", sizeof header.name);
    std::strncpy(header.device_name, "Tracker", sizeof header.device_name);
    header.body_size = body.size();
    header.crc = crc64(body.data(), body.size(), 0);
    igtl_header_convert_byte_order(&header);
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(&header),
                                    reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

} // namespace

TEST(IgtlServer, TrackingDataFollowsTheRequestedResolutionWhateverTheHeaderVersion)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> request;
        std::vector<long long> frames; // of the TDATA received, frames come every 10 ms
    };
    const Case cases[] = {
        {"version 1, 50 ms", startTrackingData(1, 50), {0, 5, 10, 15, 20}},
        {"version 2, 50 ms", startTrackingData(2, 50), {0, 5, 10, 15, 20}},
        {"version 2 with metadata, 70 ms", startTrackingData(2, 70, 10), {0, 7, 14}},
        {"version 1, 0: every frame", startTrackingData(1, 0), {0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        // Unsigned: 2^32 - 5 ms is once in 49 days, not every frame.
        {"version 2, -5 read unsigned", startTrackingData(2, static_cast<std::uint32_t>(-5)), {0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto server = startServer();
        ASSERT_TRUE(server);
        igtltest::Client client;
        ASSERT_TRUE(connectClient(*server, client));
        ASSERT_TRUE(client.sendRaw(c.request));
        auto reply = client.receiveType("RTS_TDATA");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->replyStatus, 0);
        for (long long k = 0; k <= 21; ++k) // 21: not due, marks the end
            server->publish(frameOf(k));
        std::vector<long long> frames;
        while (auto m = client.receive())
        {
            if (m->type == "TDATA")
                frames.push_back((m->timeMs() - kBaseMs) / 10);
            if (m->type == "TRANSFORM" && m->timeMs() == kBaseMs + 210 && m->device == "tool1")
                break;
        }
        EXPECT_EQ(frames, c.frames);
    }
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

// The runner hears of the return after the stream took the frames that follow it: the STATUS goes out
// just before the first of them, stamped no later; a loss is never stamped before a pose sent ahead of it.
TEST(IgtlServer, TheTrackersReturnComesBeforeTheFramesAfterItAndIsStampedNoLater)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    server->publish(frameOf(1));
    server->deviceConnection(false, kBaseMs + 5, "Connection closed by the device"); // before frame 1's time
    server->deviceConnection(true, kBaseMs + 40);
    server->publish(frameOf(3)); // taken at 30 ms, before the runner heard of the return at 40 ms
    std::vector<std::string> order;
    while (auto m = client.receive())
    {
        if (m->type == "STATUS" && m->device == "Tracker")
            order.push_back(m->errorName + "@" + std::to_string(m->timeMs() - kBaseMs));
        if (m->type == "TRANSFORM" && m->device == "tool0")
            order.push_back("pose@" + std::to_string(m->timeMs() - kBaseMs));
        if (m->type == "TRANSFORM" && m->device == "tool1" && m->timeMs() == kBaseMs + 30)
            break;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"pose@10", "lost@10", "reconnected@30", "pose@30"}));
}

namespace
{

// A client that reads nothing until asked to, with a small receive buffer: what the kernel holds for it
// is little, so that what the server keeps for it shows.
class SlowClient
{
public:
    explicit SlowClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int bytes = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SlowClient() { close(m_fd); }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // The next message (its header through the library, a TRANSFORM's body too, CRC checked); none when
    // nothing complete came within the time-out.
    std::optional<igtltest::Message> receive(std::chrono::milliseconds timeout = 10s)
    {
        igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
        header->InitPack();
        if (!readAll(header->GetPackPointer(), static_cast<std::size_t>(header->GetPackSize()), timeout))
            return std::nullopt;
        header->Unpack();
        igtltest::Message m;
        m.type = header->GetDeviceType();
        m.device = header->GetDeviceName();
        igtl::TimeStamp::Pointer time = igtl::TimeStamp::New();
        header->GetTimeStamp(time);
        time->GetTimeStamp(&m.seconds, &m.nanoseconds);
        igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
        igtl::MessageBase::Pointer other = igtl::MessageBase::New();
        igtl::MessageBase& body =
            m.type == "TRANSFORM" ? static_cast<igtl::MessageBase&>(*transform) : *other;
        body.SetMessageHeader(header);
        body.AllocatePack();
        if (!readAll(body.GetPackBodyPointer(), static_cast<std::size_t>(body.GetPackBodySize()), timeout))
            return std::nullopt;
        m.crcOk = (body.Unpack(1) & igtl::MessageHeader::UNPACK_BODY) != 0 || m.type != "TRANSFORM";
        if (m.type == "TRANSFORM")
        {
            igtl::Matrix4x4 matrix;
            transform->GetMatrix(matrix);
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c)
                    m.matrix[r][c] = matrix[r][c];
        }
        return m;
    }

    bool connected = false;

private:
    bool readAll(void* to, std::size_t size, std::chrono::milliseconds timeout)
    {
        auto* bytes = static_cast<std::uint8_t*>(to);
        std::size_t got = 0;
        while (got < size)
        {
            pollfd fd{m_fd, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
                return false;
            const ssize_t n = recv(m_fd, bytes + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
};

// Publishes frames from `k` on, in lockstep with `reader` (it never lags), until the stalled clients' sockets
// are full and the server replaces what waits for them; then `more` frames. Returns the next frame number.
long long publishUntilSuperseded(IgtlServer& server, igtltest::Client& reader, long long k, long long more)
{
    long long last = -1;
    for (; k < 200000 && (last < 0 || k < last); ++k)
    {
        server.publish(frameOf(k));
        EXPECT_TRUE(receivedTransform(reader, "tool1", k));
        if (last < 0 && server.stats().superseded > 0)
            last = k + more;
    }
    EXPECT_GT(server.stats().superseded, 0U) << "the stalled client's socket never filled";
    return k;
}

} // namespace

TEST(IgtlServer, AStalledClientGetsTheNewestFrameNotABacklogWhileTheOthersGetEveryFrame)
{
    IgtlSettings settings = untimed();
    settings.sendBufferBytes = 4096;
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    SlowClient stalled(server->port());
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.connections == 1; }));
    igtltest::Client first;
    igtltest::Client second;
    ASSERT_TRUE(connectClient(*server, first));
    ASSERT_TRUE(connectClient(*server, second));

    long long k = 0;
    std::uint64_t before = 0;
    for (; k < 200000; ++k)
    {
        server->publish(frameOf(k));
        ASSERT_TRUE(receivedTransform(first, "tool1", k));
        ASSERT_TRUE(receivedTransform(second, "tool1", k));
        if (before == 0 && server->stats().superseded > 0)
            before = static_cast<std::uint64_t>(k);
        if (before > 0 && k >= static_cast<long long>(before) + 500)
            break;
    }
    ++k;
    ASSERT_GT(before, 0U) << "the stalled client's socket never filled";
    EXPECT_EQ(server->stats().clients, 3U);

    // What the stalled client reads: whole messages, CRC intact, what the kernel held (frames in a row
    // from the first), then at once the newest frame, nothing of the frames between.
    std::vector<long long> frames; // of tool1's TRANSFORMs
    while (auto m = stalled.receive(5s))
    {
        ASSERT_TRUE(m->crcOk) << m->type;
        if (m->type == "TRANSFORM" && m->device == "tool1")
        {
            frames.push_back((m->timeMs() - kBaseMs) / 10);
            if (frames.back() == k - 1)
                break;
        }
    }
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back(), k - 1);
    // In order, none twice; far fewer than a backlog would be (the kernel takes what it takes when it has
    // room: each frame it took was the newest then).
    EXPECT_EQ(frames.front(), 0);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_EQ(std::set<long long>(frames.begin(), frames.end()).size(), frames.size());
    EXPECT_LT(frames.size() * 2, static_cast<std::size_t>(k)) << ::testing::PrintToString(frames);

    // Its missed frames are the frames it got nothing of; the readers missed none.
    const IgtlStats s = server->stats();
    ASSERT_EQ(s.missedByClient.size(), 3U);
    EXPECT_EQ(s.missedByClient[0], static_cast<std::uint64_t>(k) - frames.size());
    EXPECT_EQ(s.missedByClient[1], 0U);
    EXPECT_EQ(s.missedByClient[2], 0U);
    EXPECT_EQ(s.missedFrames, s.missedByClient[0]);
}

// A pose whose turn comes once it is older than the freshness bound is not sent: the client that resumes
// reading gets what the kernel held, then the next fresh frame, never the stale one that waited for it.
TEST(IgtlServer, APoseOlderThanTheFreshnessBoundAtItsTurnIsNotSent)
{
    IgtlSettings settings = untimed();
    settings.sendBufferBytes = 4096;
    settings.freshness = 20ms;
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    SlowClient stalled(server->port());
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.connections == 1; }));
    igtltest::Client reader;
    ASSERT_TRUE(connectClient(*server, reader));
    // A frame that still waits once it is older than the bound: the wait is the lower bound of its age,
    // whatever the machine's load. (The kernel may take a frame while it is fresh; then another is tried.)
    long long k = publishUntilSuperseded(*server, reader, 0, 20);
    long long waited = -1;
    for (int attempt = 0; attempt < 100 && waited < 0; ++attempt, ++k)
    {
        server->publish(frameOf(k));
        ASSERT_TRUE(receivedTransform(reader, "tool1", k));
        std::this_thread::sleep_for(settings.freshness * 2);
        if (server->stats().waiting >= 2)
            waited = k;
    }
    ASSERT_GE(waited, 0) << "the stalled client's socket always had room";
    std::vector<long long> frames;
    std::thread reading(
        [&]
        {
            while (auto m = stalled.receive(10s))
            {
                if (m->type == "TRANSFORM" && m->device == "tool1")
                    frames.push_back((m->timeMs() - kBaseMs) / 10);
                if (!frames.empty() && frames.back() == k)
                    break;
            }
        });
    // Reading made room; the waiting frame was found stale at its turn (both tools' TRANSFORMs).
    EXPECT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.stale >= 2 && s.waiting == 0; }));
    server->publish(frameOf(k));
    reading.join();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), k);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), waited), 0) << "a pose past the bound was sent";
    EXPECT_LT(frames[frames.size() - 2], waited);
}

// A client whose socket takes nothing for the stall limit is disconnected, with one line.
TEST(IgtlServer, AClientThatTakesNothingIsDisconnectedWithOneLine)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    IgtlSettings settings = untimed();
    settings.sendBufferBytes = 4096;
    settings.stallLimit = 300ms;
    settings.log = [&](const std::string& line)
    {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    };
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    SlowClient stalled(server->port());
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.connections == 1; }));
    igtltest::Client reader;
    ASSERT_TRUE(connectClient(*server, reader));
    // Frames go on coming (the reader gets every one); what waits for the stalled client never goes.
    long long k = publishUntilSuperseded(*server, reader, 0, 10);
    for (; server->stats().stalled == 0 && k < 1000000; ++k)
    {
        server->publish(frameOf(k));
        ASSERT_TRUE(receivedTransform(reader, "tool1", k));
    }
    EXPECT_TRUE(waitFor(*server, [](const IgtlStats& s) { return s.stalled == 1 && s.clients == 1; }));
    server.reset(); // the log's last counts said
    std::lock_guard lock(linesMutex);
    const auto said = std::count_if(
        lines.begin(), lines.end(),
        [](const std::string& l)
        { return l.find(" disconnected (took nothing for 0.3 s); it missed ") != std::string::npos; });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
}

// Protocol version 1 has no validity per message: only "ok" poses are sent as TRANSFORM (and in TDATA),
// unless invalid ones are asked for; the state goes out as STATUS either way.
TEST(IgtlServer, PosesThatAreNotOkAreHeldBackUnlessAskedFor)
{
    struct Case
    {
        const char* state;
        bool sendInvalid;
        bool sent;
        int code;
    };
    const Case cases[] = {
        {"ok", false, true, 1},
        {"partly-out-of-volume", false, false, 8},
        {"out-of-volume", false, false, 8},
        {"late", false, false, 7},
        {"partly-out-of-volume", true, true, 8},
        {"out-of-volume", true, true, 8},
        {"late", true, true, 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.state) + (c.sendInvalid ? " with invalid ones sent" : ""));
        IgtlSettings settings = untimed();
        settings.sendInvalid = c.sendInvalid;
        auto server = startServer(settings);
        ASSERT_TRUE(server);
        igtltest::Client client;
        ASSERT_TRUE(connectClient(*server, client));
        ASSERT_TRUE(client.startTrackingData(0));
        ASSERT_TRUE(client.receiveType("RTS_TDATA"));
        FrameRecord r = frameOf(1);
        r.tools[0].state = c.state; // the device gave a pose all the same
        server->publish(r);
        server->publish(frameOf(2)); // marks the end
        std::vector<std::string> got;
        while (auto m = client.receive())
        {
            if (m->type == "STATUS" && m->device == "tool0")
                got.push_back("STATUS " + m->errorName + " " + std::to_string(m->statusCode));
            if (m->type == "TRANSFORM" && m->device == "tool0")
                got.push_back("TRANSFORM " + std::to_string((m->timeMs() - kBaseMs) / 10));
            if (m->type == "TDATA" && m->timeMs() == kBaseMs + 10)
                got.push_back("TDATA of " + std::to_string(m->tools.size()));
            if (m->type == "TRANSFORM" && m->device == "tool1" && m->timeMs() == kBaseMs + 20)
                break;
        }
        // The error name field holds 19 bytes and its NUL.
        std::vector<std::string> expected{"STATUS " + std::string(c.state).substr(0, 19) + " " +
                                          std::to_string(c.code)};
        if (c.sent)
            expected.push_back("TRANSFORM 1");
        expected.push_back(c.sent ? "TDATA of 2" : "TDATA of 1");
        if (std::string(c.state) != "ok")
            expected.push_back("STATUS ok 1");
        expected.push_back("TRANSFORM 2");
        EXPECT_EQ(got, expected);
    }
}

// A tool in the reference tool's space and with a tip: "<Name>To<Ref>" and "<Name>TipTo<Ref>", the tip's
// matrix the tool's rotation at the tip's position; the reference itself in camera space.
TEST(IgtlServer, ToolsInAReferenceSpaceAndTheirTipsHaveTheirOwnTransforms)
{
    IgtlSettings settings = untimed();
    settings.nameSuffix = "ToTracker";
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    FrameRecord r = frameOf(1);
    r.tools[0].name = "Pointer";
    r.tools[0].space = r.tools[1].id;
    r.tools[0].rotation = {std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5)}; // 90 degrees about z
    r.tools[0].tip = std::array<double, 3>{4.0, -5.0, 6.0};
    r.tools[1].name = "Reference";
    r.tools[1].tip = std::array<double, 3>{0.5, 0.25, -1500.0};
    server->publish(r);
    std::map<std::string, igtltest::Matrix> got;
    while (got.size() < 4)
    {
        auto m = client.receiveType("TRANSFORM");
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->crcOk);
        got[m->device] = m->matrix;
    }
    ASSERT_EQ(got.count("PointerToReference"), 1U);
    ASSERT_EQ(got.count("PointerTipToReferenc"), 1U); // 21 bytes, shortened
    ASSERT_EQ(got.count("ReferenceToTracker"), 1U);
    ASSERT_EQ(got.count("ReferencTipToTracker"), 1U);
    const igtltest::Matrix& pose = got["PointerToReference"];
    const igtltest::Matrix& tip = got["PointerTipToReferenc"];
    for (std::size_t row = 0; row < 3; ++row)
        for (std::size_t col = 0; col < 3; ++col)
            EXPECT_EQ(tip[row][col], pose[row][col]);
    EXPECT_NEAR(pose[0][1], -1.0F, 1e-6);
    EXPECT_NEAR(pose[1][0], 1.0F, 1e-6);
    EXPECT_EQ(pose[0][3], 1.0F); // frame 1's position
    EXPECT_EQ(tip[0][3], 4.0F);
    EXPECT_EQ(tip[1][3], -5.0F);
    EXPECT_EQ(tip[2][3], 6.0F);
    EXPECT_EQ(got["ReferencTipToTracker"][2][3], -1500.0F);
}

// When nothing else is sent (no tool seen, or all held back), a client gets the tracker's STATUS.
TEST(IgtlServer, ASilentStreamSendsTheTrackersStatusAsAKeepAlive)
{
    IgtlSettings settings = untimed();
    settings.keepAlive = 100ms;
    auto server = startServer(settings);
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    FrameRecord none = frameOf(1, {1});
    none.tools[0].state = "out-of-volume"; // with a pose, held back
    server->publish(none);
    std::vector<std::string> got;
    std::int64_t previous = 0;
    while (got.size() < 5)
    {
        auto m = client.receive();
        ASSERT_TRUE(m);
        EXPECT_NE(m->type, "TRANSFORM");
        if (m->type == "STATUS" && m->device == "Tracker")
        {
            EXPECT_GE(m->timeMs(), previous);
            previous = m->timeMs();
            got.push_back(m->errorName + " " + std::to_string(m->statusCode) + " " + m->statusText);
        }
    }
    EXPECT_EQ(got, std::vector<std::string>(5, "ok 1 tracker ok"));
    server->deviceConnection(false, kBaseMs + 20, "Connection closed by the device");
    for (int i = 0; i < 3; ++i)
    {
        auto m = client.receiveType("STATUS");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->device + " " + m->errorName + " " + m->statusText,
                  "Tracker lost tracker lost: Connection closed by the device");
    }
}

// Messages larger than the kernel's buffers, so that every one of them is sent in parts: whatever the
// server keeps for a client that stops reading, a message it began to send is finished first.
TEST(IgtlServer, AStalledClientGetsWholeMessagesLargerThanTheSocketBuffers)
{
    IgtlSettings settings = untimed();
    settings.strays = true;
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

// The device's alerts: one STATUS of the tracker when they appear and one when they clear, none for the
// frames between; a frame with the device's time stamp has it in its poses' headers (to the ms).
TEST(IgtlServer, AlertsAreTrackerStatusesAndTheDeviceTimeStampsThePoses)
{
    auto server = startServer();
    ASSERT_TRUE(server);
    igtltest::Client client;
    ASSERT_TRUE(connectClient(*server, client));
    Zentarik::NDISystemAlert bump;
    bump.type = 1;
    bump.code = 2;
    std::snprintf(bump.text, sizeof bump.text, "bump detected");
    for (long long k = 1; k <= 6; ++k)
    {
        FrameRecord r = frameOf(k);
        r.alerts = std::vector<Zentarik::NDISystemAlert>{};
        if (k >= 2 && k <= 4)
            r.alerts->push_back(bump);
        if (k == 6)
            r.deviceTime = FrameRecord::DeviceTime{1797600000, 123987654};
        server->publish(r);
    }
    std::vector<std::string> statuses;
    long long stamped = 0;
    while (auto m = client.receive())
    {
        if (m->type == "STATUS" && m->device == "Tracker")
            statuses.push_back(m->errorName + " " + std::to_string(m->statusCode) + " " + m->statusText +
                               "@" + std::to_string(m->timeMs() - kBaseMs));
        if (m->type == "TRANSFORM" && m->device == "tool1" && m->matrix[0][3] == 6.0F)
        {
            stamped = m->timeMs();
            break;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"alert 1 tracker ok; alerts: bump detected (alert 2)@20",
                                                  "ok 1 tracker ok: alerts cleared@50"}));
    EXPECT_EQ(stamped, 1797600000123LL);
}
