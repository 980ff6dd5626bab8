/*
 * Turns raw bytes into printable ASCII, either as text with escapes for what cannot be shown or as
 * uppercase hex pairs without separators.
 */
#include <ndi/WireText.h>

namespace ndi
{
namespace
{
constexpr char kHex[] = "0123456789ABCDEF";
}

std::string escapedText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes)
    {
        // A plain char may be negative and would index kHex out of bounds. As unsigned, 0xE9 gives
        // kHex[14] and kHex[9], so "E9".
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
        {
            out += "\\r";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else if (u < 0x20 || u > 0x7E)
        {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
        else
        {
            out += c;
        }
    }
    return out;
}

std::string hexText(std::string_view bytes)
{
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes)
    {
        const auto u = static_cast<unsigned char>(c);
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

} // namespace ndi
