#pragma once
// User parameters of the Vega-generation systems (GET, SET, GETINFO) and the API revision. Pure
// functions over reply texts (without CRC and CR), as the other decoders.
//
// GET: "name=value" lines joined by LF. GETINFO: "name=value;type;attribute;min;max;enumeration;
// description" per line. Names are case-sensitive and may hold spaces.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ndi
{

inline constexpr std::string_view kApiRevisionParameter = "Features.Firmware.API Revision";
inline constexpr std::string_view kAlertsParameter = "Info.Status.Alerts";
inline constexpr std::string_view kNewAlertsParameter = "Info.Status.New Alerts";
inline constexpr std::string_view kFrameFrequencyParameter = "Param.Tracking.Frame Frequency";
inline constexpr std::string_view kTrackFrequencyParameter = "Param.Tracking.Track Frequency";

// "G.003.001": family letter, major and minor number (a longer tail after the minor is ignored).
struct ApiRevision
{
    char family = 0;
    int major = 0;
    int minor = 0;
};
// False for a text that is not "<letter>.<digits>.<digits>...".
bool parseApiRevision(std::string_view text, ApiRevision& out);
// BX2 and STREAM need family G, major 3 or later.
constexpr bool supportsBx2(const ApiRevision& r)
{
    return r.family == 'G' && r.major >= 3;
}

// The value of `name` in a GET reply; none when the reply has no such line.
std::optional<std::string_view> parameterValue(std::string_view reply, std::string_view name);
// An unsigned decimal value (or "0x" hex) of at most 32 bits; none otherwise.
std::optional<std::uint32_t> parameterNumber(std::string_view value);

// One GETINFO line.
struct ParameterInfo
{
    std::string_view name, value;
    int type = 0;                // 0 bool, 1 int, 2 float, 3 string
    std::uint32_t attribute = 0; // hex bits: 0 read, 1 write, 2 save, 3 volatile, 8 table
    std::string_view minimum, maximum;
    std::string_view enumeration; // comma-separated; the first is value 0
    std::string_view description;
    bool writable() const { return (attribute & 0x2) != 0; }
};
// The GETINFO line of `name` in a reply; false when absent or malformed.
bool parameterInfo(std::string_view reply, std::string_view name, ParameterInfo& out);

} // namespace ndi
