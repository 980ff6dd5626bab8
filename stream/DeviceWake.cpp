/*
 * Wraps an eventfd whose readable state means raised, and keeps a process-wide list of live
 * objects so that interruptAll() can raise them together. Waiting does not use up the signal, so
 * it also ends later waits until clear() is called.
 */
#include "stream/DeviceWake.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Zentarik
{

namespace
{
std::mutex g_wakesMutex;
std::vector<DeviceWake*>& liveWakes()
{
    static std::vector<DeviceWake*> wakes;
    return wakes;
}
} // namespace

DeviceWake::DeviceWake() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    std::lock_guard lock(g_wakesMutex);
    liveWakes().push_back(this);
}

DeviceWake::~DeviceWake()
{
    {
        // Unregistered before the close, so that interruptAll() cannot write to a closed
        // descriptor.
        std::lock_guard lock(g_wakesMutex);
        auto& wakes = liveWakes();
        wakes.erase(std::remove(wakes.begin(), wakes.end(), this), wakes.end());
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

void DeviceWake::raise()
{
    if (m_fd < 0)
        return;
    const std::uint64_t one = 1;
    // The counter only grows; a full counter is still readable, which is all that matters.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void DeviceWake::clear()
{
    if (m_fd < 0)
        return;
    std::uint64_t value = 0;
    // One read resets the counter to 0 however many raises came before; with none pending,
    // EFD_NONBLOCK makes it return instead of blocking.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &value, sizeof value);
}

bool DeviceWake::raised() const
{
    return !sleepFor(std::chrono::milliseconds(0));
}

bool DeviceWake::sleepFor(std::chrono::milliseconds d) const
{
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;)
    {
        // Rounded up, since cutting 0.4 ms down to 0 would end the sleep early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        // Without a descriptor poll gets zero entries and acts as a plain timer.
        const int ready =
            ::poll(&p, m_fd >= 0 ? 1 : 0, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0)
            return false;
        // A poll interrupted by a signal returns -1 and goes round again with the time left.
        if (ready == 0 || std::chrono::steady_clock::now() >= deadline)
            return true;
    }
}

void DeviceWake::interruptAll()
{
    std::lock_guard lock(g_wakesMutex);
    for (DeviceWake* wake : liveWakes())
        wake->raise();
}

} // namespace Zentarik
