// The TCP endpoint: a loopback server; each client is served on the endpoint's thread.

#include "Endpoints.h"
#include "FdIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace ndisim::detail
{

namespace
{

// Serves all clients from one thread that polls the wake event, the listening socket and the
// client sockets. Other threads only set m_stop or signal m_wake; m_clients belongs to the serving
// thread until stop has joined it.
class TcpEndpoint final : public Simulator::Endpoint
{
public:
    TcpEndpoint(Simulator& simulator, int listenFd, std::uint16_t port)
        : m_simulator(simulator), m_listen(listenFd), m_port(port)
    {
        // Done before the thread starts, so drops requested earlier do not close its first
        // clients.
        m_simulator.dropRequested(m_dropSeen);
        m_thread = std::thread([this] { run(); });
    }
    ~TcpEndpoint() override { stop(); }

    void stop() override
    {
        // Set before the signal, so that the woken loop sees it. A thread waiting in sleepFor is
        // not reached by m_wake; Simulator::stop ends that wait through m_changed.
        m_stop = true;
        m_wake.signal();
        if (m_thread.joinable())
        {
            // The sockets are closed only after the join, as the thread could otherwise use a
            // closed descriptor. The checks here let the destructor call stop a second time.
            m_thread.join();
        }
        for (Client& c : m_clients)
        {
            ::close(c.fd);
        }
        m_clients.clear();
        if (m_listen >= 0)
        {
            ::close(m_listen);
            m_listen = -1;
        }
    }
    void wake() override { m_wake.signal(); }
    std::uint16_t port() const override { return m_port; }

private:
    struct Client
    {
        // Client has no destructor, so whoever removes an entry must close this first.
        int fd;
        // One per client, so that partial lines from different connections do not mix.
        CommandFramer framer;
    };

    void closeAll()
    {
        for (Client& c : m_clients)
        {
            ::close(c.fd);
        }
        m_clients.clear();
    }

    // Returns false when the client is to be closed.
    bool serve(Client& client, const char* data, std::size_t size)
    {
        for (const CommandLine& line : client.framer.feed(reinterpret_cast<const std::uint8_t*>(data), size))
        {
            const Simulator::Outcome outcome = m_simulator.handleLine(line, EndpointKind::Tcp);
            // Sleeps on the shared thread, so a delayed reply holds up the other clients too. A
            // drop also takes effect only after the delay.
            if (!m_simulator.sleepFor(outcome.delay) || m_stop)
            {
                return false;
            }
            if (outcome.drop)
            {
                return false;
            }
            if (!outcome.bytes.empty() &&
                !writeAll(client.fd, outcome.bytes.data(), outcome.bytes.size(), m_stop))
            {
                return false;
            }
        }
        return true;
    }

    void run()
    {
        std::vector<char> buffer(4096);
        while (!m_stop)
        {
            if (m_simulator.dropRequested(m_dropSeen))
            {
                closeAll();
            }
            std::vector<pollfd> fds;
            // The order is fixed: wake event, listening socket, then the clients, so fds[i]
            // belongs to m_clients[i - 2].
            fds.push_back({m_wake.fd(), POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            for (const Client& c : m_clients)
            {
                fds.push_back({c.fd, POLLIN, 0});
            }
            // The 200 ms limit makes the loop look at the stop flag and drop number even without a
            // signal. After EINTR all revents are still zero, so the pass does nothing.
            if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            {
                break;
            }
            if (fds[0].revents)
            {
                m_wake.drain();
            }
            if (m_stop)
            {
                break;
            }
            // A drop requested while we slept wins over data that came in meanwhile.
            if (m_simulator.dropRequested(m_dropSeen))
            {
                closeAll();
                continue;
            }
            if (fds[1].revents & POLLIN)
            {
                // The listening socket is non-blocking, so a client that has gone since the poll
                // cannot hang the thread. Further waiting clients are taken in the next passes.
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                {
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Added at the end, so the indices of the polled clients stay valid; the new
                    // one is first read in the next pass.
                    m_clients.push_back(Client{fd, {}});
                }
            }
            // Removal waits until the loop is over, because erasing inside it would shift
            // m_clients against fds.
            std::vector<int> closed;
            for (std::size_t i = 2; i < fds.size(); ++i)
            {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                {
                    continue;
                }
                Client& client = m_clients[i - 2];
                const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
                // Zero means the peer has closed. EAGAIN and EINTR are no errors, and the client
                // stays for the next pass.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                {
                    closed.push_back(client.fd);
                    continue;
                }
                if (n > 0 && !serve(client, buffer.data(), static_cast<std::size_t>(n)))
                {
                    closed.push_back(client.fd);
                }
            }
            for (int fd : closed)
            {
                ::close(fd);
                std::erase_if(m_clients, [fd](const Client& c) { return c.fd == fd; });
            }
        }
    }

    Simulator& m_simulator;
    int m_listen;
    std::uint16_t m_port;
    EventFd m_wake;
    std::atomic<bool> m_stop{false};
    std::vector<Client> m_clients;
    std::uint64_t m_dropSeen = 0;
    std::thread m_thread;
};

} // namespace

// Returns null if any step fails. The address must be numeric, as inet_pton does not resolve
// names, and may be anything in 127.x.x.x. On success the endpoint owns the socket.
std::unique_ptr<Simulator::Endpoint> makeTcpEndpoint(Simulator& simulator, const std::string& address,
                                                     std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Loopback only: the simulator is a test peer, never a service on a network.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    {
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    // With port 0 the system picks a free port, so the real one is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return std::make_unique<TcpEndpoint>(simulator, fd, ntohs(addr.sin_port));
}

} // namespace ndisim::detail
