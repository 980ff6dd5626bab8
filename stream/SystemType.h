#pragma once

#include <cstdint>

namespace Zentarik
{

// The NDI system family a stream talks to; the template argument of PolarisAuroraTrackingStream.
enum class SystemType : std::int32_t
{
    PolarisSerial = 0, // Polaris Vicra / Spectra on a serial port
    PolarisVega = 1,   // Polaris Vega / Lyra over TCP/IP
    Aurora = 2,        // Aurora electromagnetic system on a serial port
};

} // namespace Zentarik
