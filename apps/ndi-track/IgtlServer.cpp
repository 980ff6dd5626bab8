/*
 * Serves tracker frames over TCP as OpenIGTLink messages, working on two sides that meet under
 * m_mutex. The publishing side packs a frame's messages before it takes the lock, then offers them
 * to each live client's waiting list and tries to send at once. The server thread polls the
 * sockets, accepts clients, answers their requests, finishes sends that were cut short and removes
 * dead clients. Both sides send through offer() and flush(), which keep one waiting entry per key
 * and tally what became of each frame. A failed or stalled client is just marked dead by either
 * side; the server thread alone closes it and frees it.
 */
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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

namespace nditrack
{

namespace
{

// The most messages one sendmsg call takes. A longer backlog goes out over several rounds of the
// loop in flush(), and a partly sent message uses one of the places.
constexpr int kMaxIov = 64;
// How often the server thread wakes for its timed duties when nothing else wakes it.
constexpr std::chrono::milliseconds kTick{50};
// Longest the tracker's return waits for the frame it is to precede.
constexpr std::chrono::milliseconds kHoldReturn{250};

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

// Wall-clock time, used for message stamps when no recent frame supplies one. Waiting times,
// stalls and freshness are measured on the steady Clock instead, so that a change of the system
// time cannot upset them.
std::int64_t systemMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty space counts as the camera's, so such a tool gets no reference name in its device name.
bool inCameraSpace(const ToolPose& tool)
{
    return tool.space.empty() || tool.space == "camera";
}

// Cuts to tenths rather than rounding, and drops a zero tenth: 5000 ms gives "5 s", 250 ms gives
// "0.2 s".
std::string seconds(std::chrono::milliseconds ms)
{
    const long long whole = ms.count() / 1000;
    const long long tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

} // namespace

// One connection and its outgoing state. The waiting list, byKey and frames describe the same
// messages from three sides and must change together: each waiting entry has its key in byKey, and
// each entry with a frame number is counted in that frame's tally. offer(), settle() and flush()
// keep this true.
struct IgtlServer::Client
{
    struct Entry
    {
        std::string key;
        IgtlPacket packet;
        bool pose = false;       // held to the freshness bound
        std::uint64_t frame = 0; // the frame it belongs to, 0 for none
        Clock::time_point born;
    };
    // How much of a frame is still waiting, and whether any of it went out.
    struct Tally
    {
        // Entries of the frame still in the waiting list. At zero the frame is decided: missed if
        // nothing of it was delivered, and its tally is erased.
        int waiting = 0;
        bool delivered = false;
    };

    int fd = -1;
    std::string peer;
    // Shared with the publisher (m_mutex).
    IgtlPacket current; // partly sent: it goes out whole before anything else
    // Bytes of `current` the socket has already taken. The rest must follow before any other
    // message, or the client would lose its place in the byte stream.
    std::size_t offset = 0;
    std::list<Entry> waiting; // in the order of their last update
    // Holds iterators into `waiting`. This works because a std::list iterator stays valid while
    // other entries are added or erased; a vector would not do here.
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
    std::map<std::uint64_t, Tally> frames;
    // Counts just the frames that put at least one pose message in this client's list. A frame
    // with no valid pose is neither offered nor missed.
    std::uint64_t framesOffered = 0;
    std::uint64_t framesMissed = 0;
    // Numbers the replies, so that each gets a key of its own in the waiting list.
    std::uint64_t replies = 0;
    bool dead = false;
    // Set along with `dead` when the stall limit was the cause; it picks the kind under which the
    // disconnection is logged.
    bool stalled = false;
    std::string deathReason;
    bool trackingData = false;
    std::uint32_t resolutionMs = 0;
    // Host time of the last frame whose TDATA was offered. LLONG_MIN means none yet, and is tested
    // for by itself before any subtraction because the difference would overflow.
    std::int64_t lastTrackingDataMs = LLONG_MIN;
    Clock::time_point lastHanded;                  // a message last went out (keep-alive)
    std::optional<Clock::time_point> blockedSince; // the socket took nothing since then
    // The server thread's only.
    IgtlRequestReader reader;
};

// Does everything that can fail before the thread starts. On an early return the unique_ptr
// destroys the half-built server, whose destructor closes the descriptors that were opened and
// skips the join.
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
    // Built before the settings are moved into the server, since the error text below needs it.
    const std::string where = settings.bindAddress + ":" + std::to_string(settings.port);
    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<IgtlServer> server(new IgtlServer(std::move(settings)));
    server->m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    server->m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server->m_listenFd < 0 || server->m_wakeFd < 0)
    {
        error = "cannot create a socket: " + errorText(errno);
        return nullptr;
    }
    const int one = 1;
    // Lets a restarted server bind the port while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(server->m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(server->m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(server->m_listenFd, 16) != 0)
    {
        error = "cannot listen on " + where + ": " + errorText(errno);
        return nullptr;
    }
    // Reads back the bound address, because with port 0 the kernel chose the port and nothing else
    // here knows it.
    socklen_t length = sizeof address;
    getsockname(server->m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    server->m_port = ntohs(address.sin_port);
    // Comes last: run() uses both descriptors from its first pass. The raw pointer stays good
    // because the destructor joins the thread before the members go.
    server->m_thread = std::thread([s = server.get()] { s->run(); });
    return server;
}

IgtlServer::IgtlServer(IgtlSettings settings)
    : m_settings(std::move(settings)), m_lines(
                                           [this](const std::string& line)
                                           {
                                               // An empty std::function would throw when called,
                                               // and a log is optional.
                                               if (m_settings.log)
                                                   m_settings.log(line);
                                           })
{
}

IgtlServer::~IgtlServer()
{
    {
        // The flag is set under the lock because run() reads it under the same lock at the top of
        // each pass.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Not joinable when start() gave up before making the thread. Otherwise the wake ends the
    // current poll early, and once the join returns nothing else uses m_lines or the descriptors
    // closed below.
    if (m_thread.joinable())
    {
        wake();
        m_thread.join();
    }
    m_lines.flush();
    for (const auto& client : m_clients)
        close(client->fd);
    if (m_listenFd >= 0)
        close(m_listenFd);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void IgtlServer::note(const std::string& kind, const std::string& line)
{
    m_lines.note(kind, line);
}

// Gives the name a tool, or its tip, is sent under. Names are cached by their full form, so the
// shortening is worked out and logged once per name. The returned reference stays valid while more
// names are added, as std::map does not move its elements; publish() relies on this.
const std::string& IgtlServer::deviceNameOf(const FrameRecord& record, std::size_t index, bool tip)
{
    const ToolPose& tool = record.tools[index];
    std::string refName;
    if (!inCameraSpace(tool))
    {
        // The space of a tool that is not in camera space is the id of another tool. The id serves
        // as the reference name unless that tool is in this frame and has a name.
        refName = tool.space;
        for (const ToolPose& other : record.tools)
            if (other.id == tool.space && !other.name.empty())
                refName = other.name;
    }
    const std::string name = tool.name.empty() ? tool.id : tool.name;
    const std::string full = igtlFullName(name, tip, refName, m_settings.nameSuffix);
    auto found = m_deviceNames.find(full);
    if (found != m_deviceNames.end())
        return found->second;
    const std::string sent = tip ? igtlTipName(name, refName, m_settings.nameSuffix)
                                 : igtlPoseName(name, refName, m_settings.nameSuffix);
    // Goes straight to the log on the publisher's thread, because m_lines belongs to the server
    // thread.
    if (sent != full && m_settings.log)
        m_settings.log("device name '" + full + "' is longer than " + std::to_string(kIgtlNameBytes) +
                       " bytes; sent as '" + sent + "'");
    return m_deviceNames.emplace(full, sent).first->second;
}

// Packs first and locks second, so that the server thread is not held up by the packing. Under the
// lock the order matters: a held return of the tracker goes first, then an alert change, then each
// client's STATUS messages ahead of its poses.
void IgtlServer::publish(const FrameRecord& record)
{
    const std::int64_t timeMs = record.timeMs;
    // The headers of the frame's poses carry the device's own time stamp when it gives one (the Vega's
    // PTP-disciplined UTC clock, to the millisecond), the host's system clock otherwise.
    const std::int64_t poseMs = record.deviceTime
                                    ? static_cast<std::int64_t>(record.deviceTime->seconds) * 1000 +
                                          record.deviceTime->nanoseconds / 1000000
                                    : timeMs;
    // The device's alerts changed: the tracker's STATUS says so.
    std::string alerts;
    if (record.alerts)
        for (const Zentarik::NDISystemAlert& a : *record.alerts)
            alerts += (alerts.empty() ? "alerts: " : ", ") + Zentarik::systemAlertText(a);
    std::vector<std::pair<std::string, IgtlPacket>> statuses;
    std::vector<std::pair<std::string, IgtlPacket>> transforms;
    std::vector<IgtlTool> sent;
    for (std::size_t i = 0; i < record.tools.size(); ++i)
    {
        const ToolPose& tool = record.tools[i];
        const std::string& name = deviceNameOf(record, i, false);
        // A device seen for the first time gets an empty entry here, so its first non-empty state
        // counts as a change and is announced.
        std::string& last = m_stateByDevice[name];
        if (last != tool.state)
        {
            last = tool.state;
            statuses.emplace_back(name, packStatus(name, igtlStatusCodeOf(tool.state), tool.state,
                                                   name + " " + tool.state, timeMs));
        }
        // Protocol version 1 has no validity per message: a pose the device does not call valid is held
        // back unless asked for (its STATUS says why).
        if (!tool.hasPose || (tool.state != "ok" && !m_settings.sendInvalid))
            continue;
        transforms.emplace_back(name, packTransform(name, tool, poseMs));
        // Keeps pointers into the record, which outlives the packing of the tracking data below.
        sent.push_back({name, &tool, nullptr});
        if (tool.tip)
        {
            // The tip goes out as a device of its own, beside the tool. It shares the tool's state
            // and has no STATUS.
            const std::string& tipName = deviceNameOf(record, i, true);
            transforms.emplace_back(tipName, packTipTransform(tipName, tool, *tool.tip, poseMs));
            sent.push_back({tipName, &tool, &*tool.tip});
        }
    }
    // Packed whether or not a client subscribed, since GET_TDATA is answered from the stored copy.
    const IgtlPacket trackingData = packTrackingData(sent, poseMs);
    const IgtlPacket points = m_settings.strays ? packStrayPoints(record.strays, poseMs) : nullptr;

    bool pending = false;
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        // The return must precede this frame's poses and carry no later stamp, hence the smaller
        // of the two times: a return noted at 1050 ahead of a frame stamped 1030 goes out as 1030.
        if (m_heldReturn)
            releaseHeldReturn(std::min(m_heldReturn->timeMs, timeMs), now);
        // Numbers start at 1, which leaves 0 free to mean "belongs to no frame" in offer() and
        // flush().
        const std::uint64_t frame = ++m_frames;
        for (const auto& [name, status] : statuses)
        {
            // The name joins the order just once, on its first STATUS. The map alone would hand
            // newcomers the tools sorted by name.
            if (m_statusByDevice.count(name) == 0)
                m_toolOrder.push_back(name);
            m_statusByDevice[name] = status;
        }
        m_latestTransforms = transforms;
        m_latestTrackingData = trackingData;
        m_latestPoints = points;
        m_latestFrameAt = now;
        m_latestTimeMs = timeMs;
        if (alerts != m_trackerAlerts)
        {
            const bool cleared = alerts.empty();
            m_trackerAlerts = alerts;
            // While the tracker is lost the new alert text is just stored, so that a STATUS saying
            // "ok" does not contradict the loss. trackerStatusNow() includes it later.
            if (!m_trackerLost)
                publishTrackerStatus(
                    packStatus(kIgtlTrackerName, igtlDeviceStatusCode(true), cleared ? "ok" : "alert",
                               cleared ? "tracker ok: alerts cleared" : "tracker ok; " + alerts, timeMs),
                    now);
        }
        for (const auto& client : m_clients)
        {
            if (client->dead)
                continue;
            for (const auto& [name, status] : statuses)
                offer(*client, "STATUS:" + name, status, false, 0, now);
            for (const auto& [name, transform] : transforms)
                offer(*client, "TRANSFORM:" + name, transform, true, frame, now);
            // Thins TDATA to the interval the client asked for. With 50 ms and frames at 1000,
            // 1016, 1032, 1048 and 1064, those at 1000 and 1064 are sent; the next interval counts
            // from 1064.
            if (client->trackingData &&
                (client->lastTrackingDataMs == LLONG_MIN ||
                 timeMs - client->lastTrackingDataMs >= static_cast<std::int64_t>(client->resolutionMs)))
            {
                offer(*client, "TDATA", trackingData, true, frame, now);
                client->lastTrackingDataMs = timeMs;
            }
            if (points)
                offer(*client, "POINT", points, true, frame, now);
            // A tally exists now if the frame left a pose waiting. The count must come before
            // flush(), which can erase the tally by sending it all.
            if (client->frames.count(frame) != 0)
                ++client->framesOffered;
            flush(*client, now);
            // The server thread may be in a poll that does not watch this socket for writing. The
            // wake makes it rebuild its set, and also has a client that just died removed without
            // waiting for the tick.
            pending = pending || client->current || !client->waiting.empty() || client->dead;
        }
    }
    if (pending)
        wake();
}

// Builds the tracker's STATUS from the present state, for keep-alives and for GET_STATUS before
// any was published. With a cause and alerts the text reads "tracker lost: cause; alerts: ...".
// The result is not stored in m_statusByDevice.
IgtlPacket IgtlServer::trackerStatusNow() const
{
    const std::string state = m_trackerLost ? "lost" : "ok";
    const std::string text = std::string("tracker ") + state +
                             (m_trackerLost && !m_trackerCause.empty() ? ": " + m_trackerCause : "") +
                             (m_trackerAlerts.empty() ? "" : "; " + m_trackerAlerts);
    // While frames come, stamped with the latest one's host time: the STATUS stamps never go back.
    const bool streaming = m_frames > 0 && Clock::now() - m_latestFrameAt < std::chrono::seconds(1);
    return packStatus(kIgtlTrackerName, igtlDeviceStatusCode(!m_trackerLost), state, text,
                      streaming ? m_latestTimeMs : systemMs());
}

// Stores the STATUS as well as sending it, so that newcomers and GET_STATUS get the latest one.
// What the sockets do not take stays in the waiting lists.
void IgtlServer::publishTrackerStatus(const IgtlPacket& status, Clock::time_point now)
{
    m_statusByDevice[kIgtlTrackerName] = status;
    for (const auto& client : m_clients)
    {
        if (client->dead)
            continue;
        offer(*client, std::string("STATUS:") + kIgtlTrackerName, status, false, 0, now);
        flush(*client, now);
    }
}

// Clears the held return before publishing, so it goes out once. The time is passed by value,
// because callers take it from the very object reset here.
void IgtlServer::releaseHeldReturn(std::int64_t timeMs, Clock::time_point now)
{
    m_heldReturn.reset();
    publishTrackerStatus(packStatus(kIgtlTrackerName, igtlDeviceStatusCode(true), "reconnected",
                                    "tracker reconnected", timeMs),
                         now);
}

// A loss is published at once, while a return is held for publish() or tick() to release. The lost
// flag and the cause change at once in both cases.
void IgtlServer::deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause)
{
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        // A return still held is sent before the new event, so that clients see "reconnected" and
        // then "lost", not the reverse.
        if (m_heldReturn)
            releaseHeldReturn(m_heldReturn->timeMs, now);
        m_trackerLost = !connected;
        m_trackerCause = cause;
        if (connected)
        {
            // The frames after the return were taken before the runner heard of it: the STATUS waits for
            // the first of them, so that it comes first and is stamped no later.
            m_heldReturn = HeldReturn{timeMs, now};
            return;
        }
        // Never stamped before a pose that went out ahead of it.
        const std::int64_t stampMs = std::max(timeMs, m_latestTimeMs);
        publishTrackerStatus(packStatus(kIgtlTrackerName, igtlDeviceStatusCode(false), "lost",
                                        "tracker lost" + (cause.empty() ? std::string() : ": " + cause),
                                        stampMs),
                             now);
    }
    wake();
}

IgtlStats IgtlServer::stats() const
{
    // Departed clients' missed frames are already summed in m_stats; those of connected clients
    // are added to the copy here, so none is counted twice.
    std::lock_guard lock(m_mutex);
    IgtlStats s = m_stats;
    s.clients = m_clients.size();
    for (const auto& client : m_clients)
    {
        s.missedFrames += client->framesMissed;
        s.missedByClient.push_back(client->framesMissed);
        s.waiting += client->waiting.size();
    }
    return s;
}

// Puts a message at the end of the client's list, in place of any older one with the same key. The
// key holds the type and the device, so a STATUS never displaces a TRANSFORM. `born` is what the
// freshness bound is measured from, and a frame of 0 keeps the message out of the missed-frame
// count.
void IgtlServer::offer(Client& client, const std::string& key, const IgtlPacket& packet, bool pose,
                       std::uint64_t frame, Clock::time_point born)
{
    if (const auto found = client.byKey.find(key); found != client.byKey.end())
    {
        // The newer message of the device takes the place at the end: the order stays that of the updates.
        const std::uint64_t old = found->second->frame;
        client.waiting.erase(found->second);
        client.byKey.erase(found);
        ++m_stats.superseded;
        if (old != 0)
            settle(client, old, false);
    }
    client.waiting.push_back({key, packet, pose, frame, born});
    client.byKey[key] = std::prev(client.waiting.end());
    if (frame != 0)
        ++client.frames[frame].waiting;
}

// Called once for each entry of a frame that leaves the waiting list, whether sent, superseded or
// stale. If one of three poses went out and two were replaced, the frame counts as delivered; if
// all three were replaced, it is one missed frame, not three.
void IgtlServer::settle(Client& client, std::uint64_t frame, bool delivered)
{
    const auto found = client.frames.find(frame);
    if (found == client.frames.end())
        return;
    Client::Tally& tally = found->second;
    tally.delivered = tally.delivered || delivered;
    if (--tally.waiting > 0)
        return;
    if (!tally.delivered)
        ++client.framesMissed;
    client.frames.erase(found);
}

// Sends as much as the socket takes without blocking: first the rest of a partly sent message,
// then the waiting ones in order, gathered into one sendmsg call per round. Staleness is judged
// here, at a message's turn. An error marks the client dead and leaves the descriptor open, since
// the server thread may still be polling it.
void IgtlServer::flush(Client& client, Clock::time_point now)
{
    std::vector<std::list<Client::Entry>::iterator> batch;
    while (!client.dead && (client.current || !client.waiting.empty()))
    {
        iovec parts[kMaxIov];
        int count = 0;
        // Not subject to the freshness bound: its beginning has gone out, so it must be completed.
        if (client.current)
        {
            parts[count].iov_base = const_cast<std::uint8_t*>(client.current->data() + client.offset);
            parts[count].iov_len = client.current->size() - client.offset;
            ++count;
        }
        batch.clear();
        for (auto it = client.waiting.begin(); it != client.waiting.end() && count < kMaxIov;)
        {
            if (it->pose && now - it->born > m_settings.freshness)
            {
                ++m_stats.stale;
                // The frame number is copied and the key used before the entry that holds them is
                // erased.
                const std::uint64_t frame = it->frame;
                client.byKey.erase(it->key);
                it = client.waiting.erase(it);
                if (frame != 0)
                    settle(client, frame, false);
                continue;
            }
            parts[count].iov_base = const_cast<std::uint8_t*>(it->packet->data());
            parts[count].iov_len = it->packet->size();
            ++count;
            // Steps past the entry before keeping its iterator. The entry stays in the list until
            // the socket has taken some of it, so a refused send loses nothing.
            batch.push_back(it++);
        }
        if (count == 0)
            return;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process by default.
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
            else if (!client.blockedSince)
            {
                // Set just when not already running, so that repeated refusals do not restart the
                // stall clock. Any send that succeeds resets it.
                client.blockedSince = now;
            }
            return;
        }
        // Shares the bytes taken among the messages in order. With two messages of 106 bytes and
        // 150 taken, the first is complete, 44 bytes are left, and the second becomes `current`
        // with offset 44.
        std::size_t left = static_cast<std::size_t>(n);
        client.blockedSince.reset();
        if (left > 0)
            client.lastHanded = now;
        if (client.current)
        {
            const std::size_t rest = client.current->size() - client.offset;
            if (left < rest)
            {
                client.offset += left;
                client.blockedSince = now; // the socket is full from here
                return;
            }
            left -= rest;
            client.current.reset();
            client.offset = 0;
            ++m_stats.sent;
        }
        for (const auto& it : batch)
        {
            // The bytes ended exactly at a message boundary. The remaining entries are untouched
            // and can still be superseded.
            if (left == 0)
            {
                client.blockedSince = now;
                return;
            }
            Client::Entry entry = std::move(*it);
            client.byKey.erase(entry.key);
            client.waiting.erase(it);
            // The frame counts as delivered as soon as part of a pose has gone out, because the
            // rest is bound to be sent first. m_stats.sent waits for the whole message.
            if (entry.frame != 0)
                settle(client, entry.frame, true);
            if (left < entry.packet->size())
            {
                client.current = std::move(entry.packet);
                client.offset = left;
                client.blockedSince = now;
                return;
            }
            left -= entry.packet->size();
            ++m_stats.sent;
        }
    }
}

// Adds to the eventfd's counter, which ends the server thread's poll. Several wakes before it is
// read merge into one, and a failed write needs no handling because the poll times out by itself
// after a tick.
void IgtlServer::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

// Runs on each pass of run(), which is at most about one kTick apart when idle. The held return
// and the client checks need the lock; m_lines is used after it is released.
void IgtlServer::tick(Clock::time_point now)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_heldReturn && now - m_heldReturn->since >= kHoldReturn)
            releaseHeldReturn(m_heldReturn->timeMs, now);
        IgtlPacket keepAlive;
        for (const auto& client : m_clients)
        {
            if (client->dead)
                continue;
            // Checked before the keep-alive, so that a client past its limit is given nothing more
            // to hold.
            if (client->blockedSince && now - *client->blockedSince >= m_settings.stallLimit)
            {
                client->dead = true;
                client->stalled = true;
                client->deathReason = "took nothing for " + seconds(m_settings.stallLimit);
                ++m_stats.stalled;
                continue;
            }
            if (!client->current && client->waiting.empty() &&
                now - client->lastHanded >= m_settings.keepAlive)
            {
                // Packed at most once per pass, on first need, and offered to each quiet client.
                if (!keepAlive)
                    keepAlive = trackerStatusNow();
                offer(*client, std::string("STATUS:") + kIgtlTrackerName, keepAlive, false, 0, now);
                flush(*client, now);
            }
        }
    }
    m_lines.tick(now);
}

// The server thread's loop. Each pass rebuilds the poll set, waits, takes new clients, serves the
// ready sockets, does the timed duties and then removes the dead. Clients are added and erased on
// this thread alone, which is why the raw pointers in `polled` stay good for the whole pass
// without the lock.
void IgtlServer::run()
{
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (true)
    {
        fds.clear();
        polled.clear();
        // The order is fixed: the eventfd at 0, the listener at 1, then the clients, so that
        // polled[i] goes with fds[i + 2].
        fds.push_back({m_wakeFd, POLLIN, 0});
        // Out of descriptors, the listener stays readable: it rests rather than spin.
        const bool resting = Clock::now() < m_acceptRestUntil;
        fds.push_back({m_listenFd, static_cast<short>(resting ? 0 : POLLIN), 0});
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            for (const auto& client : m_clients)
            {
                // POLLOUT is asked for just when something waits. A socket with room is writable
                // nearly all the time, and poll would otherwise return at once in a busy loop.
                const bool out = client->current || !client->waiting.empty();
                fds.push_back({client->fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0});
                polled.push_back(client.get());
            }
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(kTick.count())) < 0)
        {
            if (errno == EINTR)
                continue;
            note("stopped", "stopped serving: " + errorText(errno));
            return;
        }
        if (fds[0].revents != 0)
        {
            // Reading sets the eventfd's counter back to zero. Unread, it would keep poll from
            // ever waiting.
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
            // Hang-ups and errors go through receive() too, as recv gives the reason. It is called
            // without the lock because receive() and answer() take it themselves and the mutex is
            // not recursive.
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive(client, why))
            {
                std::lock_guard lock(m_mutex);
                // Keeps the first reason if the client died earlier, for instance from a failed
                // send while its request was answered.
                if (!client.dead)
                {
                    client.dead = true;
                    client.deathReason = why;
                }
            }
            if ((revents & POLLOUT) != 0)
            {
                std::lock_guard lock(m_mutex);
                flush(client, Clock::now());
            }
        }
        const Clock::time_point now = Clock::now();
        // Comes before the removal below, so that a client found stalled now is dropped in this
        // same pass.
        tick(now);
        // Dead clients are taken out of the list under the lock, then closed and logged without
        // it. The publisher can no longer reach them, so it cannot write to a descriptor number
        // the system has given to something else, and it does not wait for the log.
        std::vector<std::unique_ptr<Client>> gone;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_clients.begin(); it != m_clients.end();)
            {
                if (!(*it)->dead)
                {
                    ++it;
                    continue;
                }
                // Frames still waiting are missed as well: the client will not get them.
                Client& client = **it;
                for (const auto& [frame, tally] : client.frames)
                    if (!tally.delivered)
                        ++client.framesMissed;
                client.frames.clear();
                // Moves the count into the lasting total, since stats() adds the counts of
                // connected clients alone.
                m_stats.missedFrames += client.framesMissed;
                gone.push_back(std::move(*it));
                it = m_clients.erase(it);
            }
        }
        for (const auto& client : gone)
        {
            close(client->fd);
            const std::string missed = "; it missed " + std::to_string(client->framesMissed) + " of " +
                                       std::to_string(client->framesOffered) + " frames";
            note(client->stalled ? "client disconnected for taking nothing" : "client disconnected",
                 "client " + client->peer + " disconnected (" + client->deathReason + ")" + missed);
        }
    }
}

// Takes the waiting connections until accept4 has no more to give. The listener is non-blocking,
// so that last call returns instead of stopping the thread.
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
                note("cannot take a new client", "cannot take a new client: " + errorText(errno));
                // run() stops watching the listener until this time has passed; the connection
                // stays queued in the kernel meanwhile.
                m_acceptRestUntil = Clock::now() + std::chrono::milliseconds(100);
            }
            return; // nothing more waiting (or a connection that went away before it was taken)
        }
        const int one = 1;
        // Turns off Nagle's algorithm, which could hold a small message back until earlier data is
        // acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (m_settings.sendBufferBytes > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_settings.sendBufferBytes,
                       sizeof m_settings.sendBufferBytes);
        // Limits the unsent bytes in the kernel before the socket stops reporting itself writable.
        // Messages then wait in the client's own list, where a newer one can still replace them.
        // Zero or less leaves the system's setting.
        if (m_settings.unsentBytes > 0)
            setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_settings.unsentBytes,
                       sizeof m_settings.unsentBytes);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = peerOf(address);
        note("client connected", "client " + client->peer + " connected");
        // Held from the first offer until the client is in the list, so that no publish() can fall
        // between and leave the newcomer with an outdated STATUS.
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        client->lastHanded = now;
        // A newcomer learns the state of the tracker and of every tool, in the order they came.
        if (const auto tracker = m_statusByDevice.find(kIgtlTrackerName); tracker != m_statusByDevice.end())
            offer(*client, std::string("STATUS:") + kIgtlTrackerName, tracker->second, false, 0, now);
        for (const std::string& name : m_toolOrder)
            offer(*client, "STATUS:" + name, m_statusByDevice[name], false, 0, now);
        flush(*client, now);
        ++m_stats.connections;
        m_clients.push_back(std::move(client));
    }
}

// Reads until the socket is empty, feeding the pieces to the client's reader, which calls `handle`
// for what it makes of them. Must be called without m_mutex, which is taken here and in answer().
bool IgtlServer::receive(Client& client, std::string& why)
{
    std::uint8_t buffer[16384];
    const auto handle = [&](IgtlRequestReader::Outcome outcome, const IgtlRequestHeader& header,
                            const std::vector<std::uint8_t>& message)
    {
        if (outcome == IgtlRequestReader::Outcome::Request)
        {
            answer(client, header, message);
            return;
        }
        std::lock_guard lock(m_mutex);
        ++m_stats.ignored;
    };
    while (true)
    {
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            if (!client.reader.feed(buffer, static_cast<std::size_t>(n), handle, why))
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
        // Nothing more to read for now: the client stays.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        why = errorText(errno);
        return false;
    }
}

// Answers one request from the stored latest frame and statuses, through the same waiting list as
// published messages. An answer therefore replaces a waiting message with the same key. Runs on
// the server thread and takes the lock for the whole choice, so that the frame cannot change
// halfway.
void IgtlServer::answer(Client& client, const IgtlRequestHeader& header,
                        const std::vector<std::uint8_t>& message)
{
    const std::uint32_t resolution =
        header.type == "STT_TDATA" ? igtlRequestedResolution(header, message) : 0;
    const IgtlPacket reply =
        header.type == "STT_TDATA" || header.type == "STP_TDATA" ? packTrackingDataReply() : nullptr;
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = Clock::now();
    // A stored frame past the freshness bound is not offered, as flush() would drop it and the
    // client would hear nothing. It gets a STATUS with the reason instead.
    const bool fresh = m_frames > 0 && now - m_latestFrameAt <= m_settings.freshness;
    // The answer when there is no pose to give: a STATUS saying why.
    const auto why =
        [&](const std::string& device, int code, const std::string& state, const std::string& text)
    {
        offer(client, "STATUS:" + device,
              packStatus(device, code, state, text, m_frames > 0 ? m_latestTimeMs : systemMs()), false, 0,
              now);
    };
    const std::string noFrame =
        m_frames == 0 ? "no frame yet" : "no frame for " + seconds(m_settings.freshness);
    if (header.type == "GET_TRANS")
    {
        bool found = false;
        if (fresh)
            for (const auto& [name, packet] : m_latestTransforms)
                if (header.deviceName.empty() || header.deviceName == name)
                {
                    // Dated from when the frame was published, not from the request: with a bound
                    // of 100 ms, a pose 60 ms old has 40 ms left to go out. Frame 0 keeps the
                    // answer out of the missed-frame count.
                    offer(client, "TRANSFORM:" + name, packet, true, 0, m_latestFrameAt);
                    found = true;
                }
        if (!found && header.deviceName.empty())
        {
            why(kIgtlTrackerName, igtlStatusCodeOf("missing"), "no-pose",
                fresh ? "no tool has a pose to send in the latest frame" : noFrame);
        }
        else if (!found)
        {
            // A tool without a pose to send answers with its state.
            const auto status = m_statusByDevice.find(header.deviceName);
            // The tracker has a STATUS but no pose, so a request for a transform under its name is
            // answered as unknown.
            if (status != m_statusByDevice.end() && header.deviceName != kIgtlTrackerName)
                offer(client, "STATUS:" + header.deviceName, status->second, false, 0, now);
            else
                why(header.deviceName, igtlStatusCodeOf("missing"), "unknown",
                    header.deviceName + " unknown");
        }
    }
    else if (header.type == "GET_TDATA")
    {
        if (fresh)
            offer(client, "TDATA", m_latestTrackingData, true, 0, m_latestFrameAt);
        else
            why(kIgtlTrackerName, igtlStatusCodeOf("missing"), "no-pose", noFrame);
    }
    else if (header.type == "GET_POINT" && m_settings.strays)
    {
        if (fresh && m_latestPoints)
            offer(client, "POINT", m_latestPoints, true, 0, m_latestFrameAt);
        else
            why(kIgtlStraysName, igtlStatusCodeOf("missing"), "no-pose", noFrame);
    }
    else if (header.type == "GET_STATUS")
    {
        // No tracker STATUS is stored until an alert change, a loss or a return has been
        // published, so one is built from the present state.
        if (const auto tracker = m_statusByDevice.find(kIgtlTrackerName); tracker != m_statusByDevice.end())
            offer(client, std::string("STATUS:") + kIgtlTrackerName, tracker->second, false, 0, now);
        else
            offer(client, std::string("STATUS:") + kIgtlTrackerName, trackerStatusNow(), false, 0, now);
        for (const std::string& name : m_toolOrder)
            offer(client, "STATUS:" + name, m_statusByDevice[name], false, 0, now);
    }
    else if (header.type == "STT_TDATA")
    {
        client.trackingData = true;
        client.resolutionMs = resolution;
        // Forgets the last sending, so that the next frame brings TDATA at once whatever the
        // interval.
        client.lastTrackingDataMs = LLONG_MIN;
        // The number makes the key unique. Under a shared key, a second reply would replace a
        // waiting first one, and the client would get fewer replies than it sent requests.
        offer(client, "reply:" + std::to_string(++client.replies), reply, false, 0, now);
    }
    else if (header.type == "STP_TDATA")
    {
        // Stops new frames from adding TDATA. One already in the waiting list is left there and
        // goes ahead of this reply if it is still fresh.
        client.trackingData = false;
        offer(client, "reply:" + std::to_string(++client.replies), reply, false, 0, now);
    }
    else
    {
        // Any other GET_: said to be unserved rather than left unanswered.
        const std::string device =
            header.deviceName.empty() ? std::string(kIgtlTrackerName) : header.deviceName;
        // GET_POINT also ends here when stray markers are turned off in the settings.
        why(device, igtlUnsupportedCode(), "unsupported", header.type + " is not served");
    }
    flush(client, now);
}

} // namespace nditrack
