#include "FdIo.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ndisim::detail
{

using Clock = std::chrono::steady_clock;

bool writeAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop)
{
    auto lastProgress = Clock::now();
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        if (stop || Clock::now() - lastProgress > std::chrono::seconds(2))
        {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

bool writePaced(int fd, const std::string& bytes, std::uint32_t baud, const std::atomic<bool>& stop)
{
    if (baud == 0)
    {
        return writeAll(fd, bytes.data(), bytes.size(), stop);
    }
    // Byte k (from 1) has left a real line k x 10 bits after the reply started, not before: each
    // piece is held until the line would have sent its last byte. Pieces of about 0.2 ms keep the
    // wake-ups few without making the reply later than the line by more than that.
    const double secondsPerByte = 10.0 / static_cast<double>(baud);
    const std::size_t piece = std::max<std::size_t>(1, static_cast<std::size_t>(0.0002 / secondsPerByte));
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const std::size_t n = std::min(piece, bytes.size() - sent);
        const auto due = start +
                         std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent + n) * secondsPerByte)) +
                         std::chrono::microseconds(1);
        std::this_thread::sleep_until(due);
        if (stop)
        {
            return false;
        }
        if (!writeAll(fd, bytes.data() + sent, n, stop))
        {
            return false;
        }
        sent += n;
    }
    return true;
}

EventFd::EventFd() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventFd::~EventFd()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

void EventFd::signal() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void EventFd::drain() const
{
    std::uint64_t v = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &v, sizeof v);
}

} // namespace ndisim::detail
