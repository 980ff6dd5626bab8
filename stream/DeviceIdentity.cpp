/*
 * Parses the version replies into a record of fixed-size text fields. Lines are cut off the front
 * of the version view one at a time: the first can only give the model, later ones are recognised
 * by their prefix. The API revision comes from its own reply. Each value passes through copyField,
 * which trims and truncates it.
 */
#include "stream/DeviceIdentity.h"

#include <algorithm>
#include <cstddef>

namespace Zentarik
{

namespace
{

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// N is deduced from the array and includes the terminator: an 8-byte field takes at most 7
// characters and the NUL.
template <std::size_t N> void copyField(char (&field)[N], std::string_view text)
{
    text = trimmed(text);
    const std::size_t n = std::min(text.size(), N - 1);
    std::copy_n(text.data(), n, field);
    field[n] = '\0';
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

NDIDeviceIdentity identityFromReplies(std::string_view version, std::string_view apiRevision)
{
    NDIDeviceIdentity identity;
    constexpr std::string_view kModelSuffix = " Control Firmware";
    constexpr std::string_view kSerial = "NDI S/N:";
    constexpr std::string_view kFreezeTag = "Freeze Tag:";
    bool first = true;
    while (!version.empty())
    {
        const std::size_t end = version.find('\n');
        const std::string_view line = trimmed(version.substr(0, end));
        // Without a closing LF the rest was the last line, and the emptied view ends the loop.
        version = end == std::string_view::npos ? std::string_view() : version.substr(end + 1);
        if (first)
        {
            first = false;
            // An error reply instead of the version text names no model.
            if (!startsWith(line, "ERROR"))
            {
                // "Aurora Control Firmware" gives "Aurora"; when the suffix is absent, find
                // returns npos and the whole line is kept.
                const std::size_t suffix = line.find(kModelSuffix);
                copyField(identity.model, line.substr(0, suffix));
            }
        }
        else if (startsWith(line, kSerial))
        {
            copyField(identity.serialNumber, line.substr(kSerial.size()));
        }
        else if (startsWith(line, kFreezeTag))
        {
            copyField(identity.firmware, line.substr(kFreezeTag.size()));
        }
    }
    if (!startsWith(apiRevision, "ERROR"))
        copyField(identity.apiRevision, apiRevision);
    return identity;
}

} // namespace Zentarik
