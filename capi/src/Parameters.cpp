/*
 * Reads the text of parameter replies, which hold one name=value line per parameter, and API
 * revision strings. Lookups find the line by name first and then take its value apart without
 * copying, so the views handed back point into the reply and last no longer than it does.
 * Malformed input gives false or an empty optional, and output arguments are then left as they
 * were.
 */
#include <ndi/Parameters.h>

namespace ndi
{
namespace
{
bool digitsAt(std::string_view text, std::size_t& at, int& value)
{
    const std::size_t start = at;
    std::int64_t v = 0;
    // Nine digits at most keep the value within int. A tenth is left unread at the position for
    // the caller to deal with.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
    {
        v = v * 10 + (text[at] - '0');
        ++at;
    }
    value = static_cast<int>(v);
    return at > start;
}

// The line of `name` ("name=..."), without the LF; none when absent.
std::optional<std::string_view> lineOf(std::string_view reply, std::string_view name)
{
    while (!reply.empty())
    {
        const std::size_t lf = reply.find('\n');
        const std::string_view line = reply.substr(0, lf);
        // The '=' must follow directly, so a name that is merely the beginning of a longer one
        // does not match.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=')
        {
            return line;
        }
        if (lf == std::string_view::npos)
        {
            break;
        }
        reply.remove_prefix(lf + 1);
    }
    return std::nullopt;
}

// Cuts the next ';'-separated field off `rest`; false when there is none.
bool field(std::string_view& rest, std::string_view& out, bool last = false)
{
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos)
    {
        if (!last)
        {
            return false;
        }
        out = rest;
        rest = {};
        return true;
    }
    // The last field also ends at a semicolon if it has one, so a description stops at its first
    // ';'.
    out = rest.substr(0, semicolon);
    rest.remove_prefix(semicolon + 1);
    return true;
}
} // namespace

bool parseApiRevision(std::string_view text, ApiRevision& out)
{
    if (text.size() < 5 || text[0] < 'A' || text[0] > 'Z' || text[1] != '.')
    {
        return false;
    }
    std::size_t at = 2;
    int major = 0;
    int minor = 0;
    if (!digitsAt(text, at, major) || at >= text.size() || text[at] != '.')
    {
        return false;
    }
    ++at;
    // D.001.007 gives 'D', 1 and 7. Text after the minor number is ignored.
    if (!digitsAt(text, at, minor))
    {
        return false;
    }
    out = ApiRevision{text[0], major, minor};
    return true;
}

std::optional<std::string_view> parameterValue(std::string_view reply, std::string_view name)
{
    const auto line = lineOf(reply, name);
    if (!line)
    {
        return std::nullopt;
    }
    return line->substr(name.size() + 1);
}

std::optional<std::uint32_t> parameterNumber(std::string_view value)
{
    int base = 10;
    // A bare 0x is too short to count as a prefix; it is read as decimal and fails on the x.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))
    {
        base = 16;
        value.remove_prefix(2);
    }
    // These lengths keep the sum far within 64 bits. Ten decimal digits can still exceed 32 bits,
    // which the test after the loop catches: 4294967295 passes and 4294967296 does not.
    if (value.empty() || value.size() > (base == 16 ? 8u : 10u))
    {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : value)
    {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
        {
            return std::nullopt;
        }
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (v > 0xFFFFFFFFull)
    {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool parameterInfo(std::string_view reply, std::string_view name, ParameterInfo& out)
{
    const auto line = lineOf(reply, name);
    if (!line)
    {
        return false;
    }
    std::string_view rest = line->substr(name.size() + 1);
    ParameterInfo info;
    info.name = line->substr(0, name.size());
    std::string_view type, attribute;
    // The order is fixed, and empty fields are allowed here: 5;1;3;0;9;;Text has value 5, type 1,
    // attribute 3, range 0 to 9, no enumeration and the description Text.
    if (!field(rest, info.value) || !field(rest, type) || !field(rest, attribute) ||
        !field(rest, info.minimum) || !field(rest, info.maximum) || !field(rest, info.enumeration) ||
        !field(rest, info.description, true))
    {
        return false;
    }
    if (type.size() != 1 || type[0] < '0' || type[0] > '3')
    {
        return false;
    }
    info.type = type[0] - '0';
    std::uint32_t bits = 0;
    // Eight hex digits fill the 32 bits exactly; a ninth would push the first one out.
    if (attribute.empty() || attribute.size() > 8)
    {
        return false;
    }
    for (const char c : attribute)
    {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
        {
            return false;
        }
        bits = (bits << 4) | static_cast<std::uint32_t>(d);
    }
    info.attribute = bits;
    // Filled in a local copy until here, so a bad later field does not leave out half changed.
    out = info;
    return true;
}

} // namespace ndi
