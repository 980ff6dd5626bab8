#pragma once

#include <chrono>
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

// Nominal frame period of a family (Polaris serial: the Vicra's 20 Hz, the slower of the two).
constexpr std::chrono::milliseconds nominalFramePeriod(SystemType type)
{
    return type == SystemType::Aurora        ? std::chrono::milliseconds(25)
           : type == SystemType::PolarisVega ? std::chrono::milliseconds(17)
                                             : std::chrono::milliseconds(50);
}

} // namespace Zentarik
