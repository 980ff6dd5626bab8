#include "stream/OperatingVolume.h"

#include <sstream>

namespace Zentarik
{

namespace
{

constexpr std::size_t kParameterCount = 6;
// Within a record: shape at 0, then per parameter a sign character and six digits.
constexpr std::size_t kParameterStride = 7;
constexpr std::size_t kMagnitudeDigits = 6;

double parseParameter(std::string_view record, std::size_t k)
{
    const std::size_t signAt = 1 + kParameterStride * k;
    const std::string_view digits = record.substr(signAt + 1, kMagnitudeDigits);
    long magnitude = 0;
    for (const char c : digits)
    {
        if (c < '0' || c > '9')
            return 0.0; // a malformed field counts as zero, the others still count
        magnitude = magnitude * 10 + (c - '0');
    }
    const double value = static_cast<double>(magnitude) / 100.0;
    return record[signAt] == '+' ? value : -value;
}

OperatingVolume parseRecord(std::string_view record)
{
    OperatingVolume volume;
    volume.isCube = record[0] == '9';
    std::ostringstream name;
    name << (volume.isCube ? "Cube " : "Dome ");
    for (std::size_t k = 0; k < kParameterCount; ++k)
    {
        volume.parameters[k] = parseParameter(record, k);
        if (k > 0)
            name << "/";
        name << volume.parameters[k];
    }
    volume.name = name.str();
    return volume;
}

} // namespace

OperatingVolumeReply parseOperatingVolumes(std::string_view reply)
{
    OperatingVolumeReply result;
    if (reply.empty())
        return result;
    // The count is one character; anything below '0' wraps to a large value and is refused too.
    const unsigned count = static_cast<unsigned>(static_cast<unsigned char>(reply[0])) - unsigned{'0'};
    if (count > kMaxOperatingVolumes)
        return result;

    result.volumes.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (reply.size() < kOperatingVolumeRecordLength * (i + 1))
        {
            result.status = OperatingVolumeReply::Status::RecordTruncated;
            result.failedRecord = i;
            result.volumes.clear();
            return result;
        }
        // The length check leaves at least the 43 characters that are read of the record.
        result.volumes.push_back(parseRecord(reply.substr(1 + kOperatingVolumeRecordLength * i)));
    }
    result.status = OperatingVolumeReply::Status::Parsed;
    return result;
}

} // namespace Zentarik
