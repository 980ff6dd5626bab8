/*
 * Does blocking-style input and output on non-blocking descriptors, with each wait bounded by a
 * deadline. Timeouts are worked out anew from the deadline before each poll, so signals and
 * partial transfers do not lengthen the total wait. A second descriptor can cut reads and sleeps
 * short. The text of the last open failure is kept per thread.
 */
#include "PosixIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace ndi::detail
{
namespace
{
int msUntil(Clock::time_point deadline)
{
    // Rounded up: 0.4 ms left becomes 1 and not 0, which would make callers spin until the
    // deadline. A passed deadline gives 0, a poll that does not wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : (left > 1'000'000 ? 1'000'000 : static_cast<int>(left));
}

IoStatus statusOfErrno(int error)
{
    return (error == ECONNRESET || error == EPIPE || error == EIO || error == ENOTCONN) ? IoStatus::Closed
                                                                                        : IoStatus::Error;
}
} // namespace

IoStatus waitReady(int fd, short events, Clock::time_point deadline, int wakeFd, short* revents)
{
    for (;;)
    {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(p, wakeFd >= 0 ? 2 : 1, msUntil(deadline));
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return IoStatus::Error;
        }
        if (ready == 0)
        {
            return IoStatus::TimedOut;
        }
        // The wake descriptor wins when both are ready. It is not read here, so further waits end
        // at once too until its owner drains it.
        if (wakeFd >= 0 && (p[1].revents & POLLIN) != 0)
        {
            return IoStatus::Interrupted;
        }
        if (revents)
        {
            *revents = p[0].revents;
        }
        return IoStatus::Ok;
    }
}

void sleepUnlessWoken(Clock::time_point until, int wakeFd)
{
    for (;;)
    {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
        {
            return;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        pollfd p{wakeFd, POLLIN, 0};
        // ppoll takes nanoseconds, so short sleeps are not rounded to milliseconds. With no wake
        // descriptor it watches nothing and simply sleeps. After a signal or an early end the loop
        // sleeps for what remains.
        const int ready = ::ppoll(&p, wakeFd >= 0 ? 1 : 0, &wait, nullptr);
        if (ready > 0 || (ready < 0 && errno != EINTR))
        {
            return;
        }
    }
}

// capacity must not be 0, since a count of 0 from a socket is taken as the peer having closed. A
// socket is tried before the deadline and wakeFd are looked at, so bytes already in are returned
// even when time is up.
ReadResult readWithDeadline(int fd, FdKind kind, void* buffer, std::size_t capacity,
                            Clock::time_point deadline, int wakeFd)
{
    if (kind == FdKind::Socket)
    {
        // Most reads find the reply already in: one system call, no wait set up.
        const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0)
        {
            return {static_cast<std::size_t>(n), IoStatus::Ok};
        }
        if (n == 0)
        {
            return {0, IoStatus::Closed};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            return {0, statusOfErrno(errno)};
        }
    }
    for (;;)
    {
        short revents = 0;
        const IoStatus ready = waitReady(fd, POLLIN, deadline, wakeFd, &revents);
        if (ready != IoStatus::Ok)
        {
            return {0, ready};
        }
        const ssize_t n =
            kind == FdKind::Socket ? ::recv(fd, buffer, capacity, 0) : ::read(fd, buffer, capacity);
        if (n > 0)
        {
            return {static_cast<std::size_t>(n), IoStatus::Ok};
        }
        if (n == 0)
        {
            if (kind == FdKind::Socket)
            {
                return {0, IoStatus::Closed};
            }
            // A terminal gives 0 both when it is idle and when it is hung up; the poll bits tell
            // which.
            if (revents & (POLLHUP | POLLERR))
            {
                return {0, IoStatus::Closed};
            }
            if (Clock::now() >= deadline)
            {
                return {0, IoStatus::TimedOut};
            }
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // A descriptor that keeps polling as ready would hold the loop past the deadline,
            // because poll then does not time out.
            if (Clock::now() >= deadline)
            {
                return {0, IoStatus::TimedOut};
            }
            continue;
        }
        return {0, statusOfErrno(errno)};
    }
}

// The deadline matters only when the kernel buffer is full. After TimedOut or an error, part of
// the data may already be on its way. A size of 0 is Ok without a system call.
IoStatus writeAll(int fd, FdKind kind, const void* data, std::size_t size, Clock::time_point deadline)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a closed peer into EPIPE, where the default would be a SIGPIPE that
        // can end the process.
        const ssize_t n = kind == FdKind::Socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
        if (n > 0)
        {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd pf{fd, POLLOUT, 0};
            const int ready = ::poll(&pf, 1, msUntil(deadline));
            if (ready == 0)
            {
                return IoStatus::TimedOut;
            }
            continue;
        }
        return n < 0 ? statusOfErrno(errno) : IoStatus::Error;
    }
    return IoStatus::Ok;
}

} // namespace ndi::detail

namespace ndi
{
namespace
{
// A plain buffer, not a std::string: a thread-local with a destructor in a module the host loads at run
// time registers a per-thread destructor with it, and LeakSanitizer's thread walk then crashes on the
// module's dynamic TLS at exit. The causes are short texts.
thread_local char t_openError[256];
} // namespace

void detail::setOpenError(const std::string& problem)
{
    // Longer texts are cut to 255 bytes to leave room for the null.
    const std::size_t n = std::min(problem.size(), sizeof t_openError - 1);
    std::memcpy(t_openError, problem.data(), n);
    t_openError[n] = '\0';
}

const char* lastOpenError()
{
    // The text is empty until the first failure on this thread, and the next setOpenError() on the
    // thread overwrites it.
    return t_openError;
}
} // namespace ndi
