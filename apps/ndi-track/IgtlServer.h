#pragma once
// The runner's OpenIGTLink server: a TCP listener on a local address with any number of clients. Each
// published frame becomes TRANSFORM (one per tool with a valid pose in that frame, one more for its tip),
// STATUS (when a tool's state changes), TDATA (for clients that asked with STT_TDATA) and, if wanted,
// POINT messages.
//
// Fresh data for every client: what waits for a client is the latest message per device (and type), not
// a queue of everything, so a client that cannot keep up gets the newest frame and a count of the frames it
// missed; a pose whose turn comes when it is older than the freshness bound (100 ms) is not sent at all.
// A client whose socket takes nothing for the stall limit (5 s) is disconnected. Small socket buffers keep
// the kernel from holding a backlog of its own. When nothing else is sent for 250 ms, a client gets a
// STATUS of the tracker (keep-alive). One thread accepts, reads requests and sends what the sockets did
// not take at once; publishing never waits on a client.

#include "EventLines.h"
#include "IgtlMessages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nditrack
{

struct FrameRecord;

struct IgtlSettings
{
    std::string bindAddress = "127.0.0.1";      // the protocol has no authentication: loopback by default
    int port = 18944;                           // 0: any free port
    std::string nameSuffix;                     // appended to each camera-space device name
    bool strays = false;                        // one POINT message of stray markers per frame
    bool sendInvalid = false;                   // TRANSFORMs of poses that are not "ok" too
    std::chrono::milliseconds freshness{100};   // a pose older than this at its turn is not sent
    std::chrono::milliseconds stallLimit{5000}; // a client that takes nothing for this long is dropped
    std::chrono::milliseconds keepAlive{250};   // silence after which a client gets the tracker's STATUS
    int sendBufferBytes = 16384;                // kernel send buffer per client (the kernel doubles it)
    int unsentBytes = 4096; // unsent bytes the kernel may hold for a client beyond what is in flight
    std::function<void(const std::string&)> log; // client events, at most a line a second per kind
};

struct IgtlStats
{
    std::size_t clients = 0;        // connected now
    std::uint64_t connections = 0;  // accepted since the start
    std::uint64_t sent = 0;         // messages handed to the sockets completely
    std::uint64_t superseded = 0;   // messages replaced by a newer one of their device before their turn
    std::uint64_t stale = 0;        // poses past the freshness bound at their turn, not sent
    std::uint64_t missedFrames = 0; // frames of which a client got no pose, summed over the clients
    std::uint64_t rejected = 0;     // clients disconnected for what they sent
    std::uint64_t stalled = 0;      // clients disconnected for taking nothing
    std::uint64_t ignored = 0;      // client messages ignored (unknown type, bad CRC)
    std::size_t waiting = 0;        // messages waiting for their turn now, over the clients
    std::vector<std::uint64_t> missedByClient; // each connected client's missed frames, oldest first
};

class IgtlServer
{
public:
    // Listens on settings.bindAddress:settings.port; nothing and a one-line reason if it cannot.
    static std::unique_ptr<IgtlServer> start(IgtlSettings settings, std::string& error);
    // Disconnects every client and stops the thread.
    ~IgtlServer();
    IgtlServer(const IgtlServer&) = delete;
    IgtlServer& operator=(const IgtlServer&) = delete;

    // The port listened on (the one picked when 0 was asked).
    int port() const { return m_port; }
    const std::string& bindAddress() const { return m_settings.bindAddress; }

    // Offers the frame's messages to every client and sends what the sockets take without waiting.
    void publish(const FrameRecord& record);
    // Tells every client that the tracker was lost (why, in the status text) or is connected again
    // (STATUS of the tracker). The return is sent just before the next frame and stamped no later than it
    // (or on its own after 250 ms without a frame). Never waits on a client, as publish().
    void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause = {});

    IgtlStats stats() const;

private:
    struct Client;
    using Clock = std::chrono::steady_clock;

    explicit IgtlServer(IgtlSettings settings);
    void run();
    void accept();
    // Reads what the client sent; false when it must be disconnected (`why` says why).
    bool receive(Client& client, std::string& why);
    void answer(Client& client, const IgtlRequestHeader& header, const std::vector<std::uint8_t>& message);
    // Timed duties: stalled clients, keep-alives, a held return of the tracker, the log's counts.
    void tick(Clock::time_point now);
    // The following run with m_mutex held.
    void offer(Client& client, const std::string& key, const IgtlPacket& packet, bool pose,
               std::uint64_t frame, Clock::time_point born);
    void settle(Client& client, std::uint64_t frame, bool delivered);
    void flush(Client& client, Clock::time_point now);
    void publishTrackerStatus(const IgtlPacket& status, Clock::time_point now);
    IgtlPacket trackerStatusNow() const;
    void releaseHeldReturn(std::int64_t timeMs, Clock::time_point now);
    void wake();
    void note(const std::string& kind, const std::string& line);

    // Publisher side: device names by tool, space and tip.
    const std::string& deviceNameOf(const FrameRecord& record, std::size_t tool, bool tip);

    IgtlSettings m_settings;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    int m_port = 0;
    std::thread m_thread;
    Clock::time_point m_acceptRestUntil{}; // the server thread's only
    EventLines m_lines;                    // the server thread's only

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Client>> m_clients;
    IgtlStats m_stats;
    std::uint64_t m_frames = 0; // frames published, numbering them from 1
    // The latest frame, for requests and newcomers.
    std::vector<std::pair<std::string, IgtlPacket>> m_latestTransforms;
    IgtlPacket m_latestTrackingData;
    IgtlPacket m_latestPoints;
    Clock::time_point m_latestFrameAt{};
    std::int64_t m_latestTimeMs = 0;
    std::map<std::string, IgtlPacket> m_statusByDevice;
    std::vector<std::string> m_toolOrder; // device names in the order their statuses came
    bool m_trackerLost = false;
    std::string m_trackerCause;
    std::string m_trackerAlerts; // the device's system alerts as a text; "" while it reports none
    struct HeldReturn
    {
        std::int64_t timeMs;
        Clock::time_point since;
    };
    std::optional<HeldReturn> m_heldReturn;

    // Publisher side only.
    std::map<std::string, std::string> m_stateByDevice;
    std::map<std::string, std::string> m_deviceNames;
    std::vector<std::string> m_shortenedNoted;
};

} // namespace nditrack
