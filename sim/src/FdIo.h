#pragma once
// Small POSIX helpers shared by the threaded endpoints.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ndisim::detail
{

// Writes all bytes to a non-blocking fd; false on an error, on stop, or when nothing moves for
// 2 s (a peer that never reads must not wedge the simulator).
bool writeAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop);
// Sends bytes at 10 bits per byte of the line speed: no byte leaves before a real line, started
// at the call, would have sent it (in pieces of about 0.2 ms).
bool writePaced(int fd, const std::string& bytes, std::uint32_t baud, const std::atomic<bool>& stop);

// An eventfd that wakes an endpoint's poll loop.
class EventFd
{
public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return m_fd; }
    void signal() const;
    void drain() const;

private:
    int m_fd;
};

} // namespace ndisim::detail
