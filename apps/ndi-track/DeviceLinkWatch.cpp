/*
 * Reports losses and returns of a stream's device link by polling a plugin module through two
 * functions looked up at run time. Each poll is compared with the state and outage count kept from
 * the previous one, so changes show up as differences between calls. A separate helper thread
 * polls a stop request and ends the module's device waits while another thread is blocked.
 */
#include "DeviceLinkWatch.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include <dlfcn.h>

namespace nditrack
{

using Zentarik::NDIDeviceLink;
using Zentarik::NDIDeviceLinkState;

namespace
{
constexpr std::chrono::milliseconds kStopCheckPeriod{20};

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}
} // namespace

DeviceLinkWatch::DeviceLinkWatch(const std::string& pluginPath, std::function<void(const std::string&)> note)
    : m_note(std::move(note))
{
    // RTLD_NOLOAD yields a handle only if the module is already loaded. Otherwise both pointers
    // stay null, linkOf returns nothing and interrupt does nothing.
    void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        return;
    }
    m_linkOf = reinterpret_cast<Zentarik::DeviceLinkOfFunction>(dlsym(handle, Zentarik::kDeviceLinkOfSymbol));
    m_interrupt = reinterpret_cast<Zentarik::InterruptDeviceWaitsFunction>(
        dlsym(handle, Zentarik::kInterruptDeviceWaitsSymbol));
    // The loader keeps the module loaded; this only drops our extra reference.
    dlclose(handle);
}

std::optional<NDIDeviceLink> DeviceLinkWatch::linkOf(const Zentarik::Stream* stream) const
{
    NDIDeviceLink link;
    if (m_linkOf == nullptr || !m_linkOf(stream, &link))
    {
        return std::nullopt;
    }
    return link;
}

void DeviceLinkWatch::interrupt() const
{
    if (m_interrupt != nullptr)
    {
        m_interrupt();
    }
}

bool DeviceLinkWatch::follow(const Zentarik::Stream* stream, double timeoutSeconds, std::string& reason,
                             LinkNews& news)
{
    news = LinkNews{};
    const std::optional<NDIDeviceLink> link = linkOf(stream);
    if (!link)
    {
        return true;
    }
    // An open or a close resets the count to 0: that is no loss (and has no cause).
    news.lost = link->outages > m_lastOutages;
    // If the count goes from 1 to 2 while both polls see Reconnected, a whole outage fell between
    // them, and both lost and back are set.
    news.back = link->state == NDIDeviceLinkState::Reconnected &&
                (news.lost || m_lastState != NDIDeviceLinkState::Reconnected);
    if (news.lost)
    {
        news.cause = link->cause;
        m_note("device lost: " + std::string(link->cause) + "; reconnecting");
    }
    if (news.back)
    {
        m_note("reconnected after " + secondsText(link->secondsLost));
    }
    m_lastState = link->state;
    m_lastOutages = link->outages;
    // The limit is strict: with a timeout of 5, exactly 5.0 seconds lost still goes on.
    if (link->state == NDIDeviceLinkState::Reconnecting && timeoutSeconds > 0.0 &&
        link->secondsLost > timeoutSeconds)
    {
        reason = "the device did not come back within " + secondsText(timeoutSeconds) +
                 " (device lost: " + link->cause + "); giving up";
        return false;
    }
    return true;
}

// m_thread is the last member declared, so the mutex, condition and flag exist before the thread
// uses them. The watch is held by reference and must outlive this object.
InterruptOnStop::InterruptOnStop(const DeviceLinkWatch& watch, std::function<bool()> stopRequested)
    : m_thread(
          [this, &watch, stopRequested = std::move(stopRequested)]
          {
              std::unique_lock lock(m_mutex);
              while (!m_done)
              {
                  if (stopRequested())
                  {
                      watch.interrupt();
                      return;
                  }
                  // Waiting releases the mutex, which lets the destructor set m_done and end the
                  // wait early.
                  m_wake.wait_for(lock, kStopCheckPeriod);
              }
          })
{
}

InterruptOnStop::~InterruptOnStop()
{
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

} // namespace nditrack
