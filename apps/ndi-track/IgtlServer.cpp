#include "IgtlServer.h"

#include "PoseOutput.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>

namespace nditrack
{

namespace
{

// Requests (GET_*, STT_*, STP_*) carry a few bytes; a larger body is skipped unread, and one beyond
// this is taken for garbage: the client is disconnected rather than read for minutes.
constexpr std::uint64_t kMaxRequestBody = 4096;
constexpr std::uint64_t kMaxSkippedBody = 64ULL << 20;
constexpr int kMaxIov = 64;

bool isRequest(const std::string& type)
{
    return type == "GET_TRANS" || type == "GET_TDATA" || type == "STT_TDATA" || type == "STP_TDATA" ||
           type == "GET_STATUS";
}

std::string peerOf(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string errorText(int error)
{
    return std::strerror(error);
}

} // namespace

struct IgtlServer::Client
{
    int fd = -1;
    std::string peer;
    // Shared with the publisher (m_mutex).
    std::deque<IgtlPacket> out;
    std::size_t offset = 0; // bytes of out.front() already sent
    bool dead = false;
    std::string deathReason;
    bool trackingData = false;
    std::int32_t resolutionMs = 0;
    std::int64_t lastTrackingDataMs = LLONG_MIN;
    // The server thread's only.
    std::vector<std::uint8_t> in; // the message being read: header, then body
    std::optional<IgtlRequestHeader> header;
    std::uint64_t skip = 0; // body bytes still to discard
};

std::unique_ptr<IgtlServer> IgtlServer::start(IgtlSettings settings, std::string& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    if (inet_pton(AF_INET, settings.bindAddress.c_str(), &address.sin_addr) != 1)
    {
        error = "not an IPv4 address: " + settings.bindAddress;
        return nullptr;
    }
    const std::string where = settings.bindAddress + ":" + std::to_string(settings.port);
    std::unique_ptr<IgtlServer> server(new IgtlServer(std::move(settings)));
    server->m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server->m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server->m_listenFd < 0 || server->m_wakeFd < 0)
    {
        error = "cannot create a socket: " + errorText(errno);
        return nullptr;
    }
    const int one = 1;
    setsockopt(server->m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(server->m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(server->m_listenFd, 16) != 0)
    {
        error = "cannot listen on " + where + ": " + errorText(errno);
        return nullptr;
    }
    socklen_t length = sizeof address;
    getsockname(server->m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    server->m_port = ntohs(address.sin_port);
    server->m_thread = std::thread([s = server.get()] { s->run(); });
    return server;
}

IgtlServer::IgtlServer(IgtlSettings settings) : m_settings(std::move(settings)) {}

IgtlServer::~IgtlServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    if (m_thread.joinable())
    {
        wake();
        m_thread.join();
    }
    for (const auto& client : m_clients)
        close(client->fd);
    if (m_listenFd >= 0)
        close(m_listenFd);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void IgtlServer::note(const std::string& line) const
{
    if (m_settings.log)
        m_settings.log(line);
}

const std::string& IgtlServer::deviceNameOf(const std::string& toolId, const std::string& toolName)
{
    auto found = m_deviceNameByTool.find(toolId);
    if (found != m_deviceNameByTool.end())
        return found->second;
    std::string name = (toolName.empty() ? toolId : toolName) + m_settings.nameSuffix;
    if (name.size() > kIgtlNameBytes)
    {
        const std::string cut = name.substr(0, kIgtlNameBytes);
        note("device name '" + name + "' is longer than " + std::to_string(kIgtlNameBytes) +
             " bytes; sent as '" + cut + "'");
        name = cut;
    }
    return m_deviceNameByTool.emplace(toolId, name).first->second;
}

void IgtlServer::publish(const FrameRecord& record)
{
    const std::int64_t timeMs = record.timeMs;
    std::vector<std::pair<std::string, IgtlPacket>> statuses;
    std::vector<std::pair<std::string, IgtlPacket>> transforms;
    std::vector<IgtlTool> valid;
    for (const ToolPose& tool : record.tools)
    {
        const std::string& name = deviceNameOf(tool.id, tool.name);
        std::string& last = m_stateByTool[tool.id];
        if (last != tool.state)
        {
            last = tool.state;
            statuses.emplace_back(name, packStatus(name, igtlStatusCodeOf(tool.state), tool.state,
                                                   name + " " + tool.state, timeMs));
        }
        if (tool.hasPose)
        {
            transforms.emplace_back(name, packTransform(name, tool, timeMs));
            valid.push_back({name, &tool});
        }
    }
    const IgtlPacket trackingData = packTrackingData(valid, timeMs);
    const IgtlPacket points = m_settings.strays ? packStrayPoints(record.strays, timeMs) : nullptr;

    bool pending = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, status] : statuses)
            m_statusByDevice[name] = status;
        m_latestTransforms = transforms;
        m_latestTrackingData = trackingData;
        m_latestTimeMs = timeMs;
        for (const auto& client : m_clients)
        {
            if (client->dead)
                continue;
            for (const auto& status : statuses)
                enqueue(*client, status.second);
            for (const auto& transform : transforms)
                enqueue(*client, transform.second);
            if (client->trackingData && (client->lastTrackingDataMs == LLONG_MIN ||
                                         timeMs - client->lastTrackingDataMs >= client->resolutionMs))
            {
                enqueue(*client, trackingData);
                client->lastTrackingDataMs = timeMs;
            }
            if (points)
                enqueue(*client, points);
            flush(*client);
            pending = pending || !client->out.empty() || client->dead;
        }
    }
    if (pending)
        wake();
}

void IgtlServer::deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause)
{
    const std::string state = connected ? "reconnected" : "lost";
    const std::string text = std::string("tracker ") + state + (cause.empty() ? "" : ": " + cause);
    const IgtlPacket status =
        packStatus(kIgtlTrackerName, igtlDeviceStatusCode(connected), state, text, timeMs);
    bool pending = false;
    {
        std::lock_guard lock(m_mutex);
        m_statusByDevice[kIgtlTrackerName] = status;
        for (const auto& client : m_clients)
        {
            if (client->dead)
                continue;
            enqueue(*client, status);
            flush(*client);
            pending = pending || !client->out.empty() || client->dead;
        }
    }
    if (pending)
        wake();
}

IgtlStats IgtlServer::stats() const
{
    std::lock_guard lock(m_mutex);
    IgtlStats s = m_stats;
    s.clients = m_clients.size();
    return s;
}

void IgtlServer::enqueue(Client& client, const IgtlPacket& packet)
{
    if (client.out.size() >= m_settings.queueLimit)
    {
        // The oldest whole message goes; one partly sent stays, or the byte stream would break.
        if (client.offset > 0 && client.out.size() > 1)
            client.out.erase(client.out.begin() + 1);
        else if (client.offset == 0)
            client.out.pop_front();
        ++m_stats.dropped;
    }
    client.out.push_back(packet);
}

void IgtlServer::flush(Client& client)
{
    while (!client.dead && !client.out.empty())
    {
        iovec parts[kMaxIov];
        int count = 0;
        for (auto it = client.out.begin(); it != client.out.end() && count < kMaxIov; ++it, ++count)
        {
            const std::size_t skip = count == 0 ? client.offset : 0;
            parts[count].iov_base = const_cast<std::uint8_t*>((*it)->data() + skip);
            parts[count].iov_len = (*it)->size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = sendmsg(client.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                client.dead = true;
                client.deathReason = errorText(errno);
            }
            return;
        }
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0)
        {
            const std::size_t rest = client.out.front()->size() - client.offset;
            if (left < rest)
            {
                client.offset += left;
                return; // the socket took no more
            }
            left -= rest;
            client.out.pop_front();
            client.offset = 0;
            ++m_stats.sent;
        }
    }
}

void IgtlServer::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void IgtlServer::run()
{
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (true)
    {
        fds.clear();
        polled.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        // Out of descriptors, the listener stays readable: it rests rather than spin.
        const bool resting = std::chrono::steady_clock::now() < m_acceptRestUntil;
        fds.push_back({m_listenFd, static_cast<short>(resting ? 0 : POLLIN), 0});
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            for (const auto& client : m_clients)
            {
                const short events = static_cast<short>(POLLIN | (client->out.empty() ? 0 : POLLOUT));
                fds.push_back({client->fd, events, 0});
                polled.push_back(client.get());
            }
        }
        if (poll(fds.data(), fds.size(), resting ? 100 : -1) < 0)
        {
            if (errno == EINTR)
                continue;
            note("stopped serving: " + errorText(errno));
            return;
        }
        if (fds[0].revents != 0)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(m_wakeFd, &count, sizeof count);
        }
        if (fds[1].revents != 0)
            accept();
        for (std::size_t i = 0; i < polled.size(); ++i)
        {
            Client& client = *polled[i];
            const short revents = fds[i + 2].revents;
            std::string why;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive(client, why))
            {
                std::lock_guard lock(m_mutex);
                if (!client.dead)
                {
                    client.dead = true;
                    client.deathReason = why;
                }
            }
            if ((revents & POLLOUT) != 0)
            {
                std::lock_guard lock(m_mutex);
                flush(client);
            }
        }
        std::lock_guard lock(m_mutex);
        for (auto it = m_clients.begin(); it != m_clients.end();)
        {
            if (!(*it)->dead)
            {
                ++it;
                continue;
            }
            note("client " + (*it)->peer + " disconnected (" + (*it)->deathReason + ")");
            close((*it)->fd);
            it = m_clients.erase(it);
        }
    }
}

void IgtlServer::accept()
{
    while (true)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd =
            accept4(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                note("cannot take a new client: " + errorText(errno));
                m_acceptRestUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            }
            return; // nothing more waiting (or a connection that went away before it was taken)
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (m_settings.sendBufferBytes > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_settings.sendBufferBytes,
                       sizeof m_settings.sendBufferBytes);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = peerOf(address);
        note("client " + client->peer + " connected");
        std::lock_guard lock(m_mutex);
        // A newcomer learns the current state of every tool and of the tracker.
        for (const auto& status : m_statusByDevice)
            enqueue(*client, status.second);
        flush(*client);
        ++m_stats.connections;
        m_clients.push_back(std::move(client));
    }
}

bool IgtlServer::receive(Client& client, std::string& why)
{
    std::uint8_t buffer[16384];
    while (true)
    {
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            if (!consume(client, buffer, static_cast<std::size_t>(n), why))
            {
                std::lock_guard lock(m_mutex);
                ++m_stats.rejected;
                return false;
            }
            continue;
        }
        if (n == 0)
        {
            why = "closed by the client";
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        why = errorText(errno);
        return false;
    }
}

bool IgtlServer::consume(Client& client, const std::uint8_t* data, std::size_t size, std::string& why)
{
    while (size > 0)
    {
        if (client.skip > 0)
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(client.skip, size));
            client.skip -= n;
            data += n;
            size -= n;
            continue;
        }
        const std::size_t wanted =
            kIgtlHeaderBytes + (client.header ? static_cast<std::size_t>(client.header->bodySize) : 0);
        const std::size_t n = std::min(size, wanted - client.in.size());
        client.in.insert(client.in.end(), data, data + n);
        data += n;
        size -= n;
        if (client.in.size() < wanted)
            return true;
        if (!client.header)
        {
            IgtlRequestHeader header = parseIgtlHeader(client.in.data());
            if (header.check != IgtlRequestHeader::Check::Ok)
            {
                why = "malformed message header";
                return false;
            }
            if (header.bodySize > kMaxSkippedBody)
            {
                why = "message body of " + std::to_string(header.bodySize) + " bytes";
                return false;
            }
            if (!isRequest(header.type) || header.bodySize > kMaxRequestBody)
            {
                client.skip = header.bodySize;
                client.in.clear();
                std::lock_guard lock(m_mutex);
                ++m_stats.ignored;
                continue;
            }
            client.header = header;
            if (header.bodySize > 0)
                continue;
        }
        const IgtlRequestHeader header = *client.header;
        if (igtlBodyCrcMatches(header, client.in.data() + kIgtlHeaderBytes))
        {
            answer(client, header);
        }
        else
        {
            std::lock_guard lock(m_mutex);
            ++m_stats.ignored;
        }
        client.in.clear();
        client.header.reset();
    }
    return true;
}

void IgtlServer::answer(Client& client, const IgtlRequestHeader& header)
{
    const std::int32_t resolution =
        header.type == "STT_TDATA" ? igtlRequestedResolution(header, client.in) : 0;
    const IgtlPacket reply =
        header.type == "STT_TDATA" || header.type == "STP_TDATA" ? packTrackingDataReply() : nullptr;
    std::lock_guard lock(m_mutex);
    if (header.type == "GET_TRANS")
    {
        bool found = false;
        for (const auto& [name, packet] : m_latestTransforms)
            if (header.deviceName.empty() || header.deviceName == name)
            {
                enqueue(client, packet);
                found = true;
            }
        // A tool without a pose in the latest frame answers with its state.
        if (!found && !header.deviceName.empty())
        {
            const auto status = m_statusByDevice.find(header.deviceName);
            enqueue(client, status != m_statusByDevice.end()
                                ? status->second
                                : packStatus(header.deviceName, igtlStatusCodeOf("missing"), "unknown",
                                             header.deviceName + " unknown", m_latestTimeMs));
        }
    }
    else if (header.type == "GET_TDATA")
    {
        if (m_latestTrackingData)
            enqueue(client, m_latestTrackingData);
    }
    else if (header.type == "GET_STATUS")
    {
        for (const auto& status : m_statusByDevice)
            enqueue(client, status.second);
    }
    else if (header.type == "STT_TDATA")
    {
        client.trackingData = true;
        client.resolutionMs = resolution;
        client.lastTrackingDataMs = LLONG_MIN;
        enqueue(client, reply);
    }
    else if (header.type == "STP_TDATA")
    {
        client.trackingData = false;
        enqueue(client, reply);
    }
    flush(client);
}

} // namespace nditrack
