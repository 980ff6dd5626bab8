#include "stream/NDITrackingStream.h"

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

void NDITrackingStream::setMaxRange(int) {}

} // namespace Zentarik
