/*
 * Judges from poll results whether a device is lost, and retries the connection on a separate
 * thread. When polled() returns a cause, the caller closes the connection and calls lost(), and
 * reconnect() starts the thread, which alternates waits and attempts until one succeeds or
 * stopReconnecting() ends it. m_mutex guards the link record and its times, m_threadMutex the
 * starting and joining of the thread; the flags are atomics, read without a lock.
 */
#include "stream/DeviceKeeper.h"

#include <ZentarikCore/Log.h>

#include <ndi/Errors.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Zentarik
{

namespace
{
constexpr const char* kCategory = "NDI";

void copyCause(NDIDeviceLink& link, const std::string& cause)
{
    std::snprintf(link.cause, sizeof link.cause, "%s", cause.c_str());
}

double secondsBetween(DeviceKeeper::Clock::time_point from, DeviceKeeper::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
} // namespace

DeviceKeeper::DeviceKeeper(std::chrono::milliseconds framePeriod)
    : m_framePeriod(framePeriod), m_lastGood(Clock::now())
{
}

DeviceKeeper::~DeviceKeeper()
{
    stopReconnecting();
}

std::chrono::milliseconds DeviceKeeper::silenceLimit() const
{
    // At 16 ms a frame, ten frames are 160 ms and the 1000 ms floor holds; at 250 ms a frame the
    // limit is 2500 ms.
    return std::max(kSilenceLimit, m_framePeriod * kSilenceFrames);
}

std::chrono::milliseconds DeviceKeeper::backoff(int attempt)
{
    using std::chrono::milliseconds;
    // Short first waits: a network blip or a re-plugged adapter is back in well under a second. Capped at
    // 0.5 s so that a device back after any outage publishes again within a second, open sequence
    // included; a refused connect or a missing serial path costs next to nothing.
    if (attempt <= 0)
        return milliseconds(250);
    return milliseconds(500);
}

void DeviceKeeper::setBackoffCap(std::chrono::milliseconds cap)
{
    // A negative cap is stored as 0, meaning no wait, because a negative stored value stands for
    // no cap.
    m_backoffCapMs = std::max<std::int64_t>(0, cap.count());
}

void DeviceKeeper::connected(Clock::time_point now)
{
    // Joins the reconnect thread first, so that a finishing attempt cannot overwrite the fresh
    // state. The attempt callback must therefore not call connected(): the thread would be joining
    // itself.
    stopReconnecting();
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        m_lastGood = now;
        changed = m_link.state != NDIDeviceLinkState::Connected || m_link.outages != 0;
        m_link = NDIDeviceLink{};
        m_lost = false;
        m_answering = true;
    }
    if (changed)
        linkChanged();
}

void DeviceKeeper::linkChanged() const
{
    if (m_linkChanged)
        m_linkChanged();
}

std::optional<std::string> DeviceKeeper::polled(int errorCode, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    m_answering = errorCode == 0;
    if (errorCode == 0)
    {
        m_lastGood = now;
        return std::nullopt;
    }
    // Our own wake-up (stop, close, shutdown) is not the device's doing; without a connection (never
    // opened) there is no link to lose.
    if (errorCode == static_cast<int>(ndi::CommError::Interrupted) ||
        errorCode == static_cast<int>(ndi::CommError::NoConnection))
        return std::nullopt;
    if (ndi::isConnectionLoss(errorCode))
    {
        const std::string text = ndi::errorText(errorCode);
        return text.empty() ? "connection lost (error " + std::to_string(errorCode) + ")" : text;
    }
    // Other faults count only by the time since the last good reply, so a few failed polls within
    // the limit pass.
    if (now - m_lastGood >= silenceLimit())
    {
        char text[160];
        std::snprintf(text, sizeof text, "no good reply for %.1f s (last: %s)",
                      secondsBetween(m_lastGood, now), ndi::errorText(errorCode));
        return std::string(text);
    }
    return std::nullopt;
}

void DeviceKeeper::lost(const std::string& cause, Clock::time_point now)
{
    {
        std::lock_guard lock(m_mutex);
        m_lostAt = now;
        m_link.state = NDIDeviceLinkState::Reconnecting;
        m_link.attempt = 0;
        m_link.secondsLost = 0.0;
        ++m_link.outages;
        // The words always say why, even when the client had no text for its error.
        copyCause(m_link, cause.empty() ? std::string("the device stopped answering") : cause);
        m_lost = true;
    }
    // Called after the lock is released, since a callback that reads link() takes the same mutex.
    linkChanged();
}

NDIDeviceLink DeviceKeeper::link() const
{
    std::lock_guard lock(m_mutex);
    NDIDeviceLink link = m_link;
    // Worked out on the copy, so each call during an outage reports the time up to now.
    if (link.state == NDIDeviceLinkState::Reconnecting)
        link.secondsLost = secondsBetween(m_lostAt, Clock::now());
    return link;
}

void DeviceKeeper::reconnect(std::function<bool()> attempt)
{
    std::lock_guard lock(m_threadMutex);
    if (m_running)
        return;
    // Assigning to a std::thread that is still joinable terminates the process, so the old one is
    // joined first.
    if (m_thread.joinable())
        m_thread.join(); // the previous outage's thread, finished
    m_stop = false;
    m_running = true;
    m_thread = std::thread([this, attempt = std::move(attempt)]() mutable { run(std::move(attempt)); });
}

void DeviceKeeper::stopReconnecting()
{
    std::lock_guard lock(m_threadMutex);
    if (!m_thread.joinable())
        return;
    m_stop = true;
    // The flag is set before the wake-up, so a sleeper that wakes finds it already true.
    m_wake.raise();
    m_thread.join();
    // Cleared only after the join; left raised, it would end the next outage's first wait and,
    // with it, the retries.
    m_wake.clear();
    m_stop = false;
}

void DeviceKeeper::run(std::function<bool()> attempt)
{
    for (int n = 0; !m_stop; ++n)
    {
        const std::int64_t cap = m_backoffCapMs.load();
        // With a cap of 100 ms, both the 250 ms and the 500 ms wait become 100 ms.
        const auto wait = cap < 0 ? backoff(n) : std::min(backoff(n), std::chrono::milliseconds(cap));
        if (!m_wake.sleepFor(wait) || m_stop)
            break;
        {
            std::lock_guard lock(m_mutex);
            m_link.attempt = n + 1;
        }
        linkChanged();
        bool ok = false;
        // A throwing attempt counts as a failed one; an exception leaving the thread function
        // would terminate the process.
        try
        {
            ok = attempt();
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Detail, kCategory, "Reconnect attempt failed: " << e.what());
        }
        catch (...)
        {
        }
        if (ok)
        {
            double seconds = 0.0;
            {
                std::lock_guard lock(m_mutex);
                seconds = secondsBetween(m_lostAt, Clock::now());
                m_link.state = NDIDeviceLinkState::Reconnected;
                m_link.secondsLost = seconds;
                // Restarts the silence clock; otherwise the first failed poll after a long outage
                // would count the outage as silence.
                m_lastGood = Clock::now();
                m_lost = false;
            }
            char text[96];
            std::snprintf(text, sizeof text, "Reconnected to the NDI tracking system after %.1f s", seconds);
            ZLOG(Log::Warning, kCategory, text);
            linkChanged();
            break;
        }
    }
    // Reached on every way out of the loop, and set last: from here on reconnect() may join this
    // thread and start another.
    m_running = false;
}

} // namespace Zentarik
