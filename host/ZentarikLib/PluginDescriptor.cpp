/*
 * Reads the text descriptor of a plugin and decides whether the host version it names fits this
 * host. The text is cut at '|' into the magic string and key=value fields; version numbers and
 * build flags are cut further by the same split helper. Parsing stops at the first fault, returns
 * no descriptor and, if the caller gave an error string, explains the fault there.
 */
#include <ZentarikLib/PluginDescriptor.h>

#include <charconv>

namespace Zentarik
{

namespace
{

// Returns at least one part and keeps empty ones: "a||b" gives "a", "", "b", and empty text gives
// one empty part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true)
    {
        const std::size_t end = text.find(separator, begin);
        if (end == std::string_view::npos)
        {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

bool parseNumber(std::string_view text, int& value)
{
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the conversion cannot
    // overflow.
    if (text.empty() || text.size() > 9)
        return false;
    // from_chars would accept a leading minus, so anything but digits is refused first. Leading
    // zeros pass: "04" reads as 4.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Always returns false, so a bool function can report and fail in one statement; a null error just
// drops the message.
bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

} // namespace

std::optional<Version> Version::parse(std::string_view text)
{
    const auto parts = split(text, '.');
    Version v;
    if (parts.size() != 3 || !parseNumber(parts[0], v.major) || !parseNumber(parts[1], v.minor) ||
        !parseNumber(parts[2], v.patch))
        return std::nullopt;
    return v;
}

std::string Version::str() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Version hostVersion()
{
    return Version{4, 4, 6};
}

std::optional<PluginDescriptor> PluginDescriptor::parse(std::string_view text, std::string* error)
{
    const auto fields = split(text, '|');
    // front is valid even for empty text, because split never returns an empty list.
    if (fields.front() != magic)
    {
        fail(error, "the descriptor does not begin with the magic string " + std::string(magic));
        return std::nullopt;
    }

    PluginDescriptor descriptor;
    bool haveHostVersion = false, haveBuildFlags = false, havePluginVersion = false;
    for (std::size_t i = 1; i < fields.size(); ++i)
    {
        const std::string_view field = fields[i];
        // Only the first '=' separates, so a value may contain more of them. An empty key is
        // refused, an empty value is left to the key's own rules.
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq == 0)
        {
            fail(error, "malformed descriptor field \"" + std::string(field) + "\" (expected key=value)");
            return std::nullopt;
        }
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        // Marks a key as seen, or reports its second appearance. An unknown key matches no branch
        // below and is ignored, even when repeated, as long as it has the key=value form.
        auto once = [&](bool& seen)
        {
            if (seen)
                return fail(error, "descriptor field \"" + std::string(key) + "\" appears twice");
            seen = true;
            return true;
        };

        if (key == "hostversion")
        {
            if (!once(haveHostVersion))
                return std::nullopt;
            const auto version = Version::parse(value);
            if (!version)
            {
                fail(error,
                     "malformed host version \"" + std::string(value) + "\" (expected major.minor.patch)");
                return std::nullopt;
            }
            descriptor.hostVersion = *version;
        }
        else if (key == "buildflags")
        {
            if (!once(haveBuildFlags))
                return std::nullopt;
            // An empty value means no flags and still counts as the field's one appearance;
            // without this check split would yield one empty token, which is refused below.
            if (value.empty())
                continue;
            for (std::string_view token : split(value, ','))
            {
                // Cut at the first colon, so "A:1:2" gives name "A" and value "1:2", and "A:"
                // gives an empty value. A trailing comma leaves an empty token and fails.
                const std::size_t colon = token.find(':');
                if (colon == std::string_view::npos || colon == 0)
                {
                    fail(error, "malformed build flag \"" + std::string(token) + "\" (expected NAME:VALUE)");
                    return std::nullopt;
                }
                descriptor.buildFlags.emplace_back(std::string(token.substr(0, colon)),
                                                   std::string(token.substr(colon + 1)));
            }
        }
        else if (key == "pluginversion")
        {
            if (!once(havePluginVersion))
                return std::nullopt;
            // Kept as free text, not parsed as a version, so any form is accepted.
            descriptor.pluginVersion = std::string(value);
        }
    }
    // The one required field; without build flags or a plugin version the descriptor is still
    // accepted.
    if (!haveHostVersion)
    {
        fail(error, "the descriptor has no hostversion field");
        return std::nullopt;
    }
    return descriptor;
}

bool isHostVersionCompatible(const Version& pluginHost, const Version& host)
{
    // The patch number is ignored in both directions: for host 4.4.6, a plugin naming 4.4.0 or
    // 4.4.9 fits, while 4.5.6 does not.
    return pluginHost.major == host.major && pluginHost.minor == host.minor;
}

} // namespace Zentarik
