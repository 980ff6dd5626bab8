/*
 * Supplies the defaults of a stream that offers no measurement rates or ranges to choose from, and
 * keeps the text of the last refused setting under a mutex.
 */
#include "stream/NDITrackingStream.h"

#include <ZentarikCore/Log.h>

namespace Zentarik
{

// configure() and configuration() live with the stream's other configuration code
// (StreamConfiguration.ipp, compiled through PolarisAuroraTrackingStream.cpp).

NDITrackingStream::NDITrackingStream(const std::string& name) : TrackingStream(name) {}

NDITrackingStream::~NDITrackingStream() = default;

std::vector<std::string> NDITrackingStream::measurementRateOptions() const
{
    return {};
}

std::vector<std::string> NDITrackingStream::maxRangeOptions() const
{
    return {};
}

int NDITrackingStream::maxRange() const
{
    return 0;
}

// Ignores the value, in keeping with maxRange() returning 0.
void NDITrackingStream::setMaxRange(int) {}

std::string NDITrackingStream::settingRefusal() const
{
    std::lock_guard lock(m_refusalMutex);
    // The copy is made under the lock, so the caller's text is unaffected by later refusals.
    return m_refusal;
}

void NDITrackingStream::refuseSetting(const std::string& why, bool log) const
{
    if (log)
        ZLOG(Log::Error, "NDI", why);
    // Locked after the logging, so the mutex is held only for the assignment.
    std::lock_guard lock(m_refusalMutex);
    m_refusal = why;
}

void NDITrackingStream::clearSettingRefusal() const
{
    std::lock_guard lock(m_refusalMutex);
    m_refusal.clear();
}

} // namespace Zentarik
