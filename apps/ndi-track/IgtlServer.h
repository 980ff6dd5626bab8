#pragma once
// The runner's OpenIGTLink server: a TCP listener on a local address with any number of clients. Each
// published frame becomes TRANSFORM (one per tool with a pose in that frame), STATUS (when a tool's state
// changes), TDATA (for clients that asked with STT_TDATA) and, if wanted, POINT messages. A client that
// stops reading never delays the publisher or the other clients: each has a bounded queue that loses
// its oldest whole messages when full, counted. One thread accepts, reads requests and sends what the
// sockets did not take at once.

#include "IgtlMessages.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nditrack
{

struct FrameRecord;

struct IgtlSettings
{
    std::string bindAddress = "127.0.0.1"; // the protocol has no authentication: loopback by default
    int port = 18944;                      // 0: any free port
    std::string nameSuffix;                // appended to each tool's name to make its device name
    bool strays = false;                   // one POINT message of stray markers per frame
    std::size_t queueLimit = 512;          // messages waiting per client before the oldest are dropped
    int sendBufferBytes = 65536; // kernel send buffer per client: a stalled one holds little stale data
    std::function<void(const std::string&)> log; // one line per event (clients coming and going)
};

struct IgtlStats
{
    std::size_t clients = 0;       // connected now
    std::uint64_t connections = 0; // accepted since the start
    std::uint64_t sent = 0;        // messages handed to the sockets completely
    std::uint64_t dropped = 0;     // messages dropped from full client queues
    std::uint64_t rejected = 0;    // clients disconnected for what they sent
    std::uint64_t ignored = 0;     // client messages ignored (unknown type, bad CRC)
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

    // Queues the frame's messages to every client and sends what the sockets take without waiting.
    void publish(const FrameRecord& record);
    // Tells every client that the tracker was lost (why, in the status text) or is connected again
    // (STATUS of the tracker). Never waits on a client, as publish().
    void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause = {});

    IgtlStats stats() const;

private:
    struct Client;

    explicit IgtlServer(IgtlSettings settings);
    void run();
    void accept();
    // Reads what the client sent; false when it must be disconnected (`why` says why).
    bool receive(Client& client, std::string& why);
    bool consume(Client& client, const std::uint8_t* data, std::size_t size, std::string& why);
    void answer(Client& client, const IgtlRequestHeader& header);
    // The following run with m_mutex held.
    void enqueue(Client& client, const IgtlPacket& packet);
    void flush(Client& client);
    void wake();
    const std::string& deviceNameOf(const std::string& toolId, const std::string& toolName);
    void note(const std::string& line) const;

    IgtlSettings m_settings;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::chrono::steady_clock::time_point m_acceptRestUntil{}; // the server thread's only

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Client>> m_clients;
    IgtlStats m_stats;
    // The latest frame, for requests and newcomers.
    std::vector<std::pair<std::string, IgtlPacket>> m_latestTransforms;
    IgtlPacket m_latestTrackingData;
    std::map<std::string, IgtlPacket> m_statusByDevice;
    std::int64_t m_latestTimeMs = 0;

    // Publisher side only.
    std::map<std::string, std::string> m_stateByTool;
    std::map<std::string, std::string> m_deviceNameByTool;
};

} // namespace nditrack
