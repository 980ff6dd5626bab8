/*
 * Turns command text into the bytes for the wire and tells what kind and size of reply to expect.
 * All of it rests on the leading name of capitals and digits, which commandName() cuts off.
 */
#include <ndi/Command.h>
#include <ndi/Crc.h>

#include <cstring>

namespace ndi
{

// "PHSR:00" gives "PHSR"; text that starts with another character gives an empty name.
std::string_view commandName(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= '0' && text[n] <= '9')))
    {
        ++n;
    }
    return text.substr(0, n);
}

bool isBinaryCommand(std::string_view text)
{
    const std::string_view name = commandName(text);
    return name == "BX" || name == "BX2" || name == "GETLOG" || name == "VGET";
}

// An upper bound per command, from which Connection::replyWait() works out the time on a serial
// line. PHSR, for one, gives 2 + 1275 + 5 = 1282 bytes.
std::size_t largestReplySize(std::string_view name)
{
    // "ERRORxx" / "WARNINGxx" + CRC + CR is the longest of the short replies.
    constexpr std::size_t kShort = 14;
    constexpr std::size_t kTextEnd = 5; // CRC digits and CR
    if (name == "PHSR")
        return 2 + 255 * 5 + kTextEnd;
    if (name == "PHINF")
        return 33 + 8 + 20 + 2 + 2 + 14 + 2 + kTextEnd;
    if (name == "PHRQ" || name == "APIREV")
        return 32;
    if (name == "BX2" || name == "GETLOG" || name == "VGET")
        return 65536 + 8;
    if (name == "BX" || name == "TX" || name == "SFLIST" || name == "VER" || name == "GET" ||
        name == "GETINFO")
        return 2048;
    return kShort;
}

// Only a ':' right after the name adds a CRC, which covers name and colon too: "TX:0001" becomes 7
// + 4 + 1 = 12 bytes. Empty text or too little room returns 0 with nothing written.
std::size_t encodeCommand(std::string_view text, char* out, std::size_t capacity)
{
    if (text.empty())
    {
        return 0;
    }
    const std::size_t nameLength = commandName(text).size();
    const bool withCrc = nameLength < text.size() && text[nameLength] == ':';
    const std::size_t total = text.size() + (withCrc ? 4 : 0) + 1;
    if (total > capacity)
    {
        return 0;
    }
    std::memcpy(out, text.data(), text.size());
    std::size_t n = text.size();
    if (withCrc)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const std::uint16_t crc = crc16(text.data(), text.size());
        out[n++] = kHex[(crc >> 12) & 0xF];
        out[n++] = kHex[(crc >> 8) & 0xF];
        out[n++] = kHex[(crc >> 4) & 0xF];
        out[n++] = kHex[crc & 0xF];
    }
    out[n++] = '\r';
    return n;
}

} // namespace ndi
