#pragma once
// Helpers of the tracking-loop tests: a recorder of published snapshots, the pose a tool must have
// at a frame, and a frame injector: a loopback TCP relay between a stream and the simulator that
// passes the open sequence through and answers the tracking queries with frames a test writes.

#include <ZentarikCore/Signal.h>
#include <ZentarikStream/TrackingStream.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/Matrix.h>
#include <ndisim/CommandParser.h>
#include <ndisim/Motion.h>
#include <ndisim/Replies.h>
#include <ndisim/Simulator.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Zentarik::test
{

// Every snapshot a stream publishes, in order.
class SnapshotRecorder : public SignalReceiver
{
public:
    explicit SnapshotRecorder(TrackingStream& stream)
    {
        stream.signalNewData.connect(this,
                                     [this](std::shared_ptr<const TrackingStreamData> data)
                                     {
                                         std::lock_guard lock(m_mutex);
                                         m_snapshots.push_back(std::move(data));
                                         m_changed.notify_all();
                                     });
    }
    ~SnapshotRecorder() override { disconnectAll(); }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots.size();
    }
    std::vector<std::shared_ptr<const TrackingStreamData>> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots;
    }
    std::shared_ptr<const TrackingStreamData> last() const
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots.empty() ? nullptr : m_snapshots.back();
    }
    // Waits until at least `count` snapshots arrived; false at the deadline.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_snapshots.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<const TrackingStreamData>> m_snapshots;
};

// Number of tracking queries (BX or TX) the simulator received so far.
inline std::size_t trackingQueries(const ndisim::Simulator& sim)
{
    std::size_t n = 0;
    for (const auto& command : sim.commandLog())
        if (command.name == "BX" || command.name == "TX")
            ++n;
    return n;
}

// Waits until the simulator received `more` tracking queries after the first `seen`.
inline bool waitForMoreQueries(const ndisim::Simulator& sim, const std::string& name, std::size_t seen,
                               std::size_t more, std::chrono::milliseconds timeout)
{
    return sim.waitForCommand(name, timeout, seen + more);
}

// Milliseconds since 1970-01-01 UTC of the system clock, rounded toward zero: the unit of an
// instrument's timestamp, so that a clock read before a poll is never later than its frame time.
inline std::int64_t systemMillis()
{
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
}

// The 8 transform values of a pose as the device sends them.
inline std::array<double, 8> transformOf(const ndisim::Pose& pose)
{
    return {pose.rotation.q0,   pose.rotation.qx,   pose.rotation.qy,   pose.rotation.qz,
            pose.translation.x, pose.translation.y, pose.translation.z, pose.error};
}

// Pose matrix of a transform after the trip through a binary reply (single precision).
inline Matrix4 binaryMatrixOf(const std::array<double, 8>& t)
{
    float f[8];
    for (int i = 0; i < 8; ++i)
        f[i] = static_cast<float>(t[static_cast<std::size_t>(i)]);
    Matrix4 m{};
    ndi::transformToMatrix(f, m.data());
    return m;
}

inline Matrix4 exactMatrixOf(const std::array<double, 8>& t)
{
    Matrix4 m{};
    ndi::transformToMatrix(t.data(), m.data());
    return m;
}

// Largest difference of the rotation elements and of the translation elements.
struct MatrixDistance
{
    double rotation = 0.0;
    double translation = 0.0;
};
inline MatrixDistance distance(const Matrix4& a, const Matrix4& b)
{
    MatrixDistance d;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
        {
            const double e = std::abs(at(a, r, c) - at(b, r, c));
            if (c == 3)
                d.translation = std::max(d.translation, e);
            else
                d.rotation = std::max(d.rotation, e);
        }
    return d;
}

inline const TrackingInstrument* findInstrument(const TrackingStreamData& data, const std::string& id)
{
    for (const auto& t : data.instruments())
        if (t.id.ID() == id)
            return &t;
    return nullptr;
}

// A loopback relay in front of a simulator's TCP server: the stream connects to port(); every command
// goes on to the simulator and its reply comes back, except the tracking queries (BX, TX) while a
// frame is set: those are answered here with that frame, encoded by the simulator's reply encoders
// for the options the query asked for.
class FrameInjector
{
public:
    explicit FrameInjector(std::uint16_t simulatorPort) : m_simulatorPort(simulatorPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~FrameInjector()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    FrameInjector(const FrameInjector&) = delete;
    FrameInjector& operator=(const FrameInjector&) = delete;

    // 0 when the relay could not be set up.
    std::uint16_t port() const { return m_port; }

    // From now on the tracking queries are answered with this frame; none passes them on again.
    void setFrame(std::optional<ndisim::FrameReply> frame)
    {
        std::lock_guard lock(m_mutex);
        m_frame = std::move(frame);
    }

    // Tracking queries answered with a set frame.
    std::size_t injected() const
    {
        std::lock_guard lock(m_mutex);
        return m_injected;
    }
    bool waitForInjected(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_injected >= count; });
    }

private:
    static bool waitReadable(int fd, int milliseconds)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }

    static bool writeAll(int fd, const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0)
        {
            const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static int connectTo(std::uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }

    // Reads one whole reply of the simulator: binary by its length field, text up to its CR.
    bool readReply(int fd, std::string& reply)
    {
        reply.clear();
        char buffer[4096];
        while (!m_stop)
        {
            if (!waitReadable(fd, 50))
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            reply.append(buffer, static_cast<std::size_t>(n));
            if (reply.size() >= 2 && static_cast<unsigned char>(reply[0]) == 0xC4 &&
                static_cast<unsigned char>(reply[1]) == 0xA5)
            {
                if (reply.size() >= 4)
                {
                    const std::size_t body =
                        static_cast<unsigned char>(reply[2]) |
                        (static_cast<std::size_t>(static_cast<unsigned char>(reply[3])) << 8);
                    if (reply.size() >= body + 8)
                        return true;
                }
            }
            else if (!reply.empty() && reply.back() == '\r')
            {
                return true;
            }
        }
        return false;
    }

    // The injected reply for a tracking query, or nothing to pass it on.
    std::optional<std::string> answer(const std::string& line)
    {
        const ndisim::ParsedCommand command = ndisim::parseCommand(line);
        if (command.name != "BX" && command.name != "TX")
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        if (!m_frame)
            return std::nullopt;
        const auto options =
            static_cast<std::uint16_t>(std::stoul(command.parameters.substr(0, 4), nullptr, 16));
        std::string reply;
        if (command.name == "BX")
        {
            const ndisim::Bytes bytes = ndisim::binaryReply(ndisim::encodeBxBody(*m_frame, options));
            reply.assign(bytes.begin(), bytes.end());
        }
        else
        {
            reply = ndisim::textReply(ndisim::encodeTxText(*m_frame, options));
        }
        ++m_injected;
        m_changed.notify_all();
        return reply;
    }

    void serve(int client)
    {
        const int device = connectTo(m_simulatorPort);
        if (device < 0)
            return;
        std::string pending;
        std::string reply;
        char buffer[4096];
        while (!m_stop)
        {
            if (!waitReadable(client, 50))
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t cr;
            while ((cr = pending.find('\r')) != std::string::npos)
            {
                const std::string line = pending.substr(0, cr);
                pending.erase(0, cr + 1);
                if (auto injected = answer(line))
                {
                    writeAll(client, injected->data(), injected->size());
                    continue;
                }
                const std::string command = line + '\r';
                if (!writeAll(device, command.data(), command.size()) || !readReply(device, reply))
                {
                    ::close(device);
                    return;
                }
                writeAll(client, reply.data(), reply.size());
            }
        }
        ::close(device);
    }

    void run()
    {
        while (!m_stop)
        {
            if (!waitReadable(m_listener, 50))
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            serve(client);
            ::close(client);
        }
    }

    std::uint16_t m_simulatorPort;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<ndisim::FrameReply> m_frame;
    std::size_t m_injected = 0;
    std::thread m_thread;
};

} // namespace Zentarik::test
