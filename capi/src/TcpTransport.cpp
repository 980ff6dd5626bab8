/*
 * Connects to a host and port over TCP and wraps the socket as a Transport. The open function
 * resolves the name, tries the addresses in turn with a non-blocking connect, and gives the first
 * connected socket to the object, which owns and closes it. The same wake descriptor serves the
 * connect wait and later the reads. When no address can be connected, the caller gets null and the
 * open error holds the reason of the last attempt.
 */
#include "PosixIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ndi
{
namespace
{
constexpr std::chrono::seconds kWriteTimeout{5};

class TcpTransport final : public Transport
{
public:
    explicit TcpTransport(int fd) : m_fd(fd) {}
    ~TcpTransport() override { ::close(m_fd); }

    TransportKind kind() const override { return TransportKind::Tcp; }
    IoStatus write(const void* data, std::size_t size) override
    {
        return detail::writeAll(m_fd, detail::FdKind::Socket, data, size, Clock::now() + kWriteTimeout);
    }
    ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) override
    {
        return detail::readWithDeadline(m_fd, detail::FdKind::Socket, buffer, capacity, deadline, m_wake);
    }
    void flushInput() override
    {
        char scratch[512];
        // The socket is non-blocking: this drains what has arrived and stops.
        while (::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0)
        {
        }
    }
    // A TCP stream has no break signal and no line format, so this and setLine report false
    // without touching the socket.
    bool sendBreak() override { return false; }
    bool setLine(const LineSettings&) override { return false; }
    void setReceiveTimeout(std::chrono::milliseconds timeout) override
    {
        timeval tv{};
        // Split into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void setWakeDescriptor(int fd) override { m_wake = fd; }

private:
    int m_fd;
    int m_wake = -1;
};

// Why a connect failed, from its errno (0: no answer in time; -1: interrupted).
std::string connectProblem(int error, std::chrono::milliseconds timeout)
{
    switch (error)
    {
    case 0:
    {
        char text[64];
        std::snprintf(text, sizeof text, "no answer within %.0f s",
                      std::chrono::duration<double>(timeout).count());
        return text;
    }
    case -1:
        return "interrupted";
    case ECONNREFUSED:
        return "the connection was refused (nothing listens on that port)";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "no route to the host (network or host unreachable)";
    case ETIMEDOUT:
        return "no answer (the connection timed out)";
    default:
        return std::strerror(error);
    }
}

// Returns a connected, non-blocking socket that the caller must close, or -1 with `problem` filled
// in and no socket left open.
int connectWithin(const addrinfo& a, std::chrono::milliseconds timeout, int wakeFd, std::string& problem)
{
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0)
    {
        problem = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0)
    {
        // EINPROGRESS is the normal answer of a non-blocking connect and means the attempt goes
        // on; other errors are final for this address.
        if (errno != EINPROGRESS)
        {
            problem = connectProblem(errno, timeout);
            ::close(fd);
            return -1;
        }
        const IoStatus ready = detail::waitReady(fd, POLLOUT, Clock::now() + timeout, wakeFd);
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket only shows that the attempt has ended. SO_ERROR tells whether it
        // succeeded, so both are checked.
        if (ready != IoStatus::Ok || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0)
        {
            // An attempt that ended passes on its own error code; a wait that ended neither ready
            // nor interrupted is reported as 0, no answer in time.
            problem = connectProblem(
                ready == IoStatus::Interrupted ? -1 : (ready == IoStatus::Ok ? error : 0), timeout);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}
} // namespace

std::unique_ptr<Transport> openTcpTransport(const std::string& host, int port,
                                            std::chrono::milliseconds connectTimeout, int wakeFd)
{
    if (host.empty() || port <= 0 || port > 65535)
    {
        detail::setOpenError("no such address or port");
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type, and the loop
    // below would try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0)
    {
        detail::setOpenError("the name could not be resolved");
        return nullptr;
    }
    int fd = -1;
    std::string problem;
    // Each address gets the full timeout: with 3000 ms, two silent addresses take about 6 s. A
    // later failure overwrites `problem`.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next)
    {
        fd = connectWithin(*a, connectTimeout, wakeFd, problem);
    }
    ::freeaddrinfo(list);
    if (fd < 0)
    {
        detail::setOpenError(problem);
        return nullptr;
    }
    detail::setOpenError("");
    // A delayed ACK would otherwise hold back the next poll by up to 40 ms.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto transport = std::make_unique<TcpTransport>(fd);
    transport->setWakeDescriptor(wakeFd);
    return transport;
}

} // namespace ndi
