#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zentarik
{

// One characterised measurement volume of the device, as listed by "SFLIST:03".
struct OperatingVolume
{
    std::string name;                   // "Cube " or "Dome " and the six parameters joined by "/"
    std::array<double, 6> parameters{}; // the first six volume parameters, in millimetres
    bool isCube = false;                // shape character '9'
};

// What a "SFLIST:03" reply held.
struct OperatingVolumeReply
{
    enum class Status
    {
        Parsed,          // `volumes` holds every record the count announced (possibly none)
        Invalid,         // empty reply, or a count above 10 (an error text, say)
        RecordTruncated, // the reply ends before record `failedRecord`
    };
    Status status = Status::Invalid;
    std::size_t failedRecord = 0;
    std::vector<OperatingVolume> volumes;
};

// Bytes of one volume record; record i starts at 1 + 74 * i (after the count character).
inline constexpr std::size_t kOperatingVolumeRecordLength = 74;
// Largest volume count the device may announce.
inline constexpr std::size_t kMaxOperatingVolumes = 10;

// Decodes the reply text of "SFLIST:03" (CRC and terminator already removed). Never throws on any
// input except allocation failure.
OperatingVolumeReply parseOperatingVolumes(std::string_view reply);

} // namespace Zentarik
