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

std::string wireText(std::string_view bytes)
{
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xC4 ||
        static_cast<unsigned char>(bytes[1]) != 0xA5)
    {
        return escapedText(bytes);
    }
    std::string out = "binary, " + std::to_string(bytes.size()) + " bytes: ";
    for (const char c : bytes)
    {
        const auto u = static_cast<unsigned char>(c);
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

} // namespace ndi
