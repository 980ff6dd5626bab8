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
    const int seen = m_counts[type]++;
    return seen == 0 ? type : type + " " + std::to_string(seen);
}

std::string_view fieldText(std::string_view field)
{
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
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

int physicalPortOf(std::string_view location)
{
    if (location.size() < 12)
    {
        return 0;
    }
    const char tens = location[10];
    const char ones = location[11];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9')
    {
        return 0;
    }
    return (tens - '0') * 10 + (ones - '0');
}

} // namespace Zentarik
