#pragma once
// Deadline-bounded reads and writes on a non-blocking POSIX descriptor.

#include <ndi/Transport.h>

namespace ndi::detail
{

enum class FdKind
{
    Line,   // a terminal: read() == 0 means no data yet, EIO means hung up
    Socket, // recv() == 0 means the peer closed
};

ReadResult readWithDeadline(int fd, FdKind kind, void* buffer, std::size_t capacity,
                            Clock::time_point deadline);
// Writes everything (a socket gets it in one send() unless the kernel buffer is full).
IoStatus writeAll(int fd, FdKind kind, const void* data, std::size_t size, Clock::time_point deadline);

} // namespace ndi::detail
