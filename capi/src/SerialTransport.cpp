/*
 * Opens a named serial port and wraps its descriptor as a Transport. The open function locks the
 * port, applies the default line settings and empties both buffers before it creates the object.
 * From then on the object owns the descriptor and passes its calls to the detail helpers, with
 * reads and waits also given the wake descriptor. A failed open returns null and leaves its reason
 * in the open error.
 */
#include "PosixIo.h"
#include "SerialLine.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ndi
{
namespace
{
// Longest a write may wait for room in the output buffer.
constexpr std::chrono::seconds kWriteTimeout{5};

class SerialTransport final : public Transport
{
public:
    explicit SerialTransport(int fd) : m_fd(fd) {}
    // Closing also gives up the flock lock taken at the open.
    ~SerialTransport() override { ::close(m_fd); }

    TransportKind kind() const override { return TransportKind::Serial; }
    IoStatus write(const void* data, std::size_t size) override
    {
        return detail::writeAll(m_fd, detail::FdKind::Line, data, size, Clock::now() + kWriteTimeout);
    }
    ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) override
    {
        return detail::readWithDeadline(m_fd, detail::FdKind::Line, buffer, capacity, deadline, m_wake);
    }
    void flushInput() override { detail::flushLineInput(m_fd); }
    bool sendBreak() override { return detail::sendLineBreak(m_fd); }
    bool setLine(const LineSettings& settings) override { return detail::applyLineSettings(m_fd, settings); }

    void setWakeDescriptor(int fd) override { m_wake = fd; }
    void waitOut(Clock::time_point until) override { detail::sleepUnlessWoken(until, m_wake); }

private:
    int m_fd;
    int m_wake = -1;
};
} // namespace

std::unique_ptr<Transport> openSerialTransport(const std::string& portName)
{
    if (portName.empty())
    {
        detail::setOpenError("no port name");
        return nullptr;
    }
    // Non-blocking open: a line without carrier must not hang the open.
    const int fd = ::open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        detail::setOpenError(std::strerror(errno));
        return nullptr;
    }
    // The tests stop at the first failure, and their order matters: the lock comes before the
    // settings, so a port that another program has locked is not reconfigured under it.
    const char* problem = ::isatty(fd) != 1                     ? "it is not a serial line"
                          : ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? "another program has the port open"
                          : !detail::applyLineSettings(fd, LineSettings{})
                              ? "its line settings cannot be applied"
                              : nullptr;
    if (problem != nullptr)
    {
        detail::setOpenError(problem);
        ::close(fd);
        return nullptr;
    }
    detail::setOpenError("");
    // Bytes left from before the open could otherwise be read as the answer to the first command.
    detail::flushLineBoth(fd);
    return std::make_unique<SerialTransport>(fd);
}

} // namespace ndi
