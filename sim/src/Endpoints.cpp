/*
 * Gives a simulator two ways to be reached, a loopback TCP socket and a pseudo-terminal, each
 * served by its own thread. Bytes read from a client go through a CommandFramer, finished lines go
 * to Simulator::handleLine, and the outcome's delay is waited out before its reply is written or
 * the connection dropped. Other threads steer a running endpoint through an atomic stop flag and
 * an eventfd. The factories return null on failure and otherwise hand their descriptors to the
 * endpoint, which closes them.
 */
#include "Endpoints.h"

#include "LineSpeed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ndisim::detail
{

namespace
{

using Clock = std::chrono::steady_clock;

// Writes all bytes to a non-blocking fd; gives up when nothing moves for a while (a peer that
// never reads must not wedge the simulator) or when stop is set.
bool writeAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop)
{
    // Restarts whenever bytes move, so the 2 s limit below bounds a stall and not the whole
    // transfer.
    auto lastProgress = Clock::now();
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        // send() refuses a pty master with ENOTSOCK, so the bytes go through write() instead. For
        // sockets send() comes first because MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE.
        const ssize_t m = (n < 0 && errno == ENOTSOCK) ? ::write(fd, data, size) : n;
        if (m > 0)
        {
            data += m;
            size -= static_cast<std::size_t>(m);
            lastProgress = Clock::now();
            continue;
        }
        if (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            return false;
        }
        // Reached only when nothing was written, so the stop flag does not cut off a write that
        // keeps moving. The 50 ms poll below bounds how late the flag is noticed.
        if (stop || Clock::now() - lastProgress > std::chrono::seconds(2))
        {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// Sends a reply at 10 bits per byte of the line speed, in small bursts.
bool writePaced(int fd, const std::string& bytes, std::uint32_t baud, const std::atomic<bool>& stop)
{
    const double bytesPerSecond = static_cast<double>(baud) / 10.0;
    // One burst is 2 ms of line time, at least one byte: 115200 baud gives 11520 bytes/s and
    // bursts of 23, 9600 baud gives 960 bytes/s and bursts of 1.
    const std::size_t burst = std::max<std::size_t>(1, static_cast<std::size_t>(bytesPerSecond / 500.0));
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const std::size_t n = std::min(burst, bytes.size() - sent);
        if (!writeAll(fd, bytes.data() + sent, n, stop))
        {
            return false;
        }
        sent += n;
        // Due times count from the start of the reply, so a late wake-up does not add to the later
        // ones. At 9600 baud, 96 bytes are due 0.1 s after the start.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / bytesPerSecond));
        std::this_thread::sleep_until(due);
        if (stop)
        {
            return false;
        }
    }
    return true;
}

// Wakes a thread that sits in poll(). A signal sent before the poll starts is not lost, because
// the counter stays readable until drain() resets it; several signals merge into one wake-up.
class EventFd
{
public:
    EventFd() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventFd()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return m_fd; }
    void signal() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
    }
    void drain() const
    {
        std::uint64_t v = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &v, sizeof v);
    }

private:
    int m_fd;
};

// ---- TCP ----

class TcpEndpoint final : public Simulator::Endpoint
{
public:
    TcpEndpoint(Simulator& simulator, int listenFd, std::uint16_t port)
        : m_simulator(simulator), m_listen(listenFd), m_port(port)
    {
        // Brings m_dropSeen up to date before the thread exists, so a drop requested earlier is
        // not taken for a new one.
        m_simulator.dropRequested(m_dropSeen);
        m_thread = std::thread([this] { run(); });
    }
    ~TcpEndpoint() override { stop(); }

    // A second call finds no thread to join, no clients and m_listen at -1, so the destructor can
    // follow an explicit stop. Must not run on the endpoint's own thread, which cannot join
    // itself.
    void stop() override
    {
        // The flag goes first: a thread woken by the signal must already find it set. Descriptors
        // are closed after the join, when run() can no longer be using them.
        m_stop = true;
        m_wake.signal();
        if (m_thread.joinable())
        {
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
    // Each connection has its own framer, so half a command from one client does not mix with
    // another's bytes.
    struct Client
    {
        int fd;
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
            // One thread answers all lines in order, so while a delay is waited out the other
            // clients wait as well.
            const Simulator::Outcome outcome = m_simulator.handleLine(line, EndpointKind::Tcp);
            if (!m_simulator.sleepFor(outcome.delay) || m_stop)
            {
                return false;
            }
            // Checked after the delay and before the write, so the bytes of a dropping outcome are
            // not sent.
            if (outcome.drop)
            {
                return false;
            }
            if (!outcome.bytes.empty() && !writeAll(client.fd, outcome.bytes.data(), outcome.bytes.size(), m_stop))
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
            // Slot 0 is the wake-up, slot 1 the listener, and client i sits in slot i + 2. Rebuilt
            // each round because clients come and go.
            fds.push_back({m_wake.fd(), POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            for (const Client& c : m_clients)
            {
                fds.push_back({c.fd, POLLIN, 0});
            }
            // The 200 ms timeout makes the loop look at the stop flag and drop requests even
            // without a wake-up. After EINTR the revents are zero, so the round does nothing.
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
                // fds still lists the closed descriptors while m_clients is empty, so going on
                // would index past its end.
                continue;
            }
            if (fds[1].revents & POLLIN)
            {
                // The pending client may be gone by now; the listener is non-blocking, so accept4
                // then fails instead of hanging.
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                {
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    m_clients.push_back(Client{fd, {}});
                }
            }
            // Erasing inside the loop would shift the clients that later slots refer to. A client
            // accepted above is appended, so it leaves the mapping intact and is polled from the
            // next round.
            std::vector<int> closed;
            for (std::size_t i = 2; i < fds.size(); ++i)
            {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                {
                    continue;
                }
                Client& client = m_clients[i - 2];
                const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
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
                // Open descriptors have distinct numbers and nothing is accepted between close and
                // erase, so one client matches.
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

// ---- pseudo-terminal ----

class PtyEndpoint final : public Simulator::Endpoint
{
public:
    PtyEndpoint(Simulator& simulator, int master, int slave, std::string path)
        : m_simulator(simulator), m_master(master), m_slave(slave), m_path(std::move(path))
    {
        m_simulator.dropRequested(m_dropSeen);
        m_thread = std::thread([this] { run(); });
    }
    ~PtyEndpoint() override { stop(); }

    void stop() override
    {
        m_stop = true;
        m_wake.signal();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        hangUp();
    }
    void wake() override { m_wake.signal(); }
    std::string path() const override { return m_path; }

private:
    // Closing the master is what the client sees as a hang-up. The -1 marks make a second call
    // harmless, which matters because both run() and the later stop() come here.
    void hangUp()
    {
        if (m_master >= 0)
        {
            ::close(m_master);
            m_master = -1;
        }
        if (m_slave >= 0)
        {
            ::close(m_slave);
            m_slave = -1;
        }
    }

    std::uint32_t hostBaud() const
    {
        // Both ends share the slave's attributes: what the client set is what we read here.
        const std::uint32_t speed = terminalSpeed(m_slave);
        return speed == 0 ? 9600 : speed;
    }

    bool send(const std::string& bytes, std::uint32_t baud)
    {
        if (m_simulator.paceAtLineSpeed())
        {
            return writePaced(m_master, bytes, baud, m_stop);
        }
        return writeAll(m_master, bytes.data(), bytes.size(), m_stop);
    }

    void run()
    {
        std::vector<char> buffer(4096);
        while (!m_stop && m_master >= 0)
        {
            if (m_simulator.dropRequested(m_dropSeen))
            {
                hangUp();
                break;
            }
            pollfd fds[2] = {{m_wake.fd(), POLLIN, 0}, {m_master, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0 && errno != EINTR)
            {
                break;
            }
            if (fds[0].revents)
            {
                m_wake.drain();
                // Back to the top, where stop and drop are checked first; client data stays queued
                // in the pty for the next round.
                continue;
            }
            if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            {
                continue;
            }
            const ssize_t n = ::read(m_master, buffer.data(), buffer.size());
            if (n <= 0)
            {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                {
                    continue;
                }
                // No slave open (EIO): wait for the client to come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            for (const CommandLine& line :
                 m_framer.feed(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)))
            {
                const std::uint32_t speedBefore = m_simulator.baud();
                const Simulator::Outcome outcome = m_simulator.handleLine(line, EndpointKind::Pty, hostBaud());
                if (!m_simulator.sleepFor(outcome.delay) || m_stop)
                {
                    return;
                }
                if (outcome.drop)
                {
                    // Lines left over from the same read are discarded with the connection.
                    hangUp();
                    return;
                }
                // A COMM reply still goes out at the old speed.
                if (!outcome.bytes.empty() && !send(outcome.bytes, speedBefore))
                {
                    // The client is not reading; drop what is queued for it.
                    tcflush(m_slave, TCIFLUSH);
                }
            }
        }
    }

    Simulator& m_simulator;
    int m_master;
    int m_slave;
    std::string m_path;
    EventFd m_wake;
    std::atomic<bool> m_stop{false};
    CommandFramer m_framer;
    std::uint64_t m_dropSeen = 0;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<Simulator::Endpoint> makeTcpEndpoint(Simulator& simulator, const std::string& address,
                                                     std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname below then reads back the real one
    // for port().
    addr.sin_port = htons(port);
    // Loopback only: the simulator is a test peer, never a service on a network.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    {
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        return nullptr;
    }
    // Lets a restarted simulator bind the same port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return std::make_unique<TcpEndpoint>(simulator, fd, ntohs(addr.sin_port));
}

std::unique_ptr<Simulator::Endpoint> makePtyEndpoint(Simulator& simulator)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
    {
        return nullptr;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
    {
        ::close(master);
        return nullptr;
    }
    // Holding the slave open keeps the pty alive while clients open and close it (a probe does),
    // and gives us the attributes the client sets.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
    {
        ::close(master);
        return nullptr;
    }
    // Raw mode matters before the first client arrives: with echo left on, the terminal would send
    // replies back to the master, where they would be read as commands.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave, TCSANOW, &tio);
    // writeAll relies on a non-blocking master: a full pty must give EAGAIN so that its stall
    // limit and the stop flag can take effect.
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<PtyEndpoint>(simulator, master, slave, name);
}

} // namespace ndisim::detail
