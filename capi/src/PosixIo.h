#pragma once
// Deadline-bounded reads and writes on a non-blocking POSIX descriptor.

#include <ndi/Transport.h>

#include <string>

namespace ndi::detail
{

// Sets what lastOpenError() says on this thread.
void setOpenError(const std::string& problem);

enum class FdKind
{
    Line,   // a terminal: read() == 0 means no data yet, EIO means hung up
    Socket, // recv() == 0 means the peer closed
};

// wakeFd (-1: none): when it becomes readable the wait ends with IoStatus::Interrupted.
ReadResult readWithDeadline(int fd, FdKind kind, void* buffer, std::size_t capacity,
                            Clock::time_point deadline, int wakeFd = -1);
// Waits until fd is ready for `events` (POLLIN, POLLOUT) or the deadline passes: Ok, TimedOut,
// Interrupted (wakeFd readable) or Error.
IoStatus waitReady(int fd, short events, Clock::time_point deadline, int wakeFd, short* revents = nullptr);
// Sleeps until `until` unless wakeFd (-1: none) becomes readable first.
void sleepUnlessWoken(Clock::time_point until, int wakeFd);
// Writes everything (a socket gets it in one send() unless the kernel buffer is full).
IoStatus writeAll(int fd, FdKind kind, const void* data, std::size_t size, Clock::time_point deadline);

} // namespace ndi::detail
