/*
 * Turns the text fields of wired-tool replies into readable type names, port numbers and
 * instrument IDs. The parsing functions are stateless and answer text they cannot read with a
 * fallback value. ToolNameCounter and InstrumentIdClaims remember what they gave out, so one
 * object of each has to serve a whole discovery run.
 */
#include "stream/AuroraToolIdentity.h"

namespace Zentarik
{

std::string auroraToolType(std::string_view info, std::string_view partNumber)
{
    if (info.size() < 2)
    {
        return "Unknown";
    }
    const std::string_view kind = info.substr(0, 2);
    if (kind == "01")
    {
        return "Reference";
    }
    // Has to come before the plain "02" test, which would otherwise take it; "021" without 3AAA in
    // the part number falls through to Wire or Probe.
    if (info.substr(0, 3) == "021" && partNumber.find("3AAA") != std::string_view::npos)
    {
        return "Stylus";
    }
    if (kind == "02")
    {
        return partNumber.find("36C3") != std::string_view::npos ? "Wire" : "Probe";
    }
    struct Row
    {
        std::string_view kind;
        const char* type;
    };
    static constexpr Row rows[] = {
        {"03", "Switch"},  {"05", "Microscope"}, {"07", "Calibration Device"},
        {"08", "Strober"}, {"0A", "C-Arm"},      {"0B", "Catheter"},
    };
    for (const Row& row : rows)
    {
        if (kind == row.kind)
        {
            return row.type;
        }
    }
    return "Unknown";
}

std::string ToolNameCounter::uniqueName(const std::string& type)
{
    // A new type starts at 0 in the map, so the first call returns the bare type and the second
    // appends 1.
    const int seen = m_counts[type]++;
    return seen == 0 ? type : type + " " + std::to_string(seen);
}

std::string_view fieldText(std::string_view field)
{
    // Without a NUL, find gives npos and the whole field is kept. The result points into the
    // caller's buffer, which must outlive it.
    return field.substr(0, field.find('\0'));
}

std::string trimmedPartNumber(std::string_view field)
{
    constexpr std::string_view blanks = " \t\f\v\r\n";
    std::string_view text = fieldText(field);
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
    {
        return {};
    }
    // Always finds something, since a non-blank character is known to exist.
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

namespace
{

// Characters at..at+1 of a port location as a two-digit decimal number; 0 when they are not digits.
int twoDigitField(std::string_view location, std::size_t at)
{
    if (location.size() < at + 2)
    {
        return 0;
    }
    const char tens = location[at];
    const char ones = location[at + 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9')
    {
        return 0;
    }
    return (tens - '0') * 10 + (ones - '0');
}

} // namespace

int physicalPortOf(std::string_view location)
{
    // In "00000000000102" characters 10 and 11 are "01", so the port is 1; characters 12 and 13
    // make the channel 2.
    return twoDigitField(location, 10);
}

int channelOf(std::string_view location)
{
    return twoDigitField(location, 12);
}

std::string discoveredInstrumentId(std::string_view prefix, int physicalPort, int channel,
                                   std::string_view partNumber)
{
    std::string id = std::string(prefix) + std::to_string(physicalPort) + "-" + std::string(partNumber);
    if (channel != 0)
    {
        id += "-ch" + std::to_string(channel);
    }
    return id;
}

std::string InstrumentIdClaims::claim(const std::string& id)
{
    std::string unique = id;
    // Each candidate is itself checked against the set, so a suffixed ID that is already taken is
    // skipped too. Claiming "a" three times gives "a", "a-dup2" and "a-dup3".
    for (int occurrence = 2; !m_taken.insert(unique).second; ++occurrence)
    {
        unique = id + "-dup" + std::to_string(occurrence);
    }
    return unique;
}

} // namespace Zentarik
