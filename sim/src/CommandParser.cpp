/*
 * Turns incoming bytes into command lines and lines into parsed commands. CommandFramer collects
 * bytes up to a carriage return and keeps an unfinished line between calls, so a command may
 * arrive in pieces. parseCommand then splits a line into name, form and parameters, and checks the
 * CRC when a colon follows the name.
 */
#include "ndisim/CommandParser.h"

#include <ndi/Crc.h>
#include <ndi/WireCodes.h>

namespace ndisim
{

namespace
{

bool isNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

ParsedCommand parseCommand(std::string_view line)
{
    ParsedCommand result;
    std::size_t n = 0;
    while (n < line.size() && isNameChar(line[n]))
    {
        ++n;
    }
    if (n == 0)
    {
        return result;
    }
    result.name = std::string(line.substr(0, n));
    if (n == line.size())
    {
        result.form = CommandForm::Bare;
        result.status = ParseStatus::Ok;
        return result;
    }
    if (line[n] == ' ')
    {
        result.form = CommandForm::Space;
        result.parameters = std::string(line.substr(n + 1));
        result.status = ParseStatus::Ok;
        return result;
    }
    if (line[n] != ':')
    {
        return result;
    }
    result.form = CommandForm::Colon;
    // The CRC is the last 4 characters; it covers the name, the colon and the parameters.
    const std::size_t afterColon = line.size() - n - 1;
    if (afterColon < 4)
    {
        result.status = ParseStatus::BadCrc;
        return result;
    }
    const std::string_view covered = line.substr(0, line.size() - 4);
    const std::string_view digits = line.substr(line.size() - 4);
    unsigned sent = 0;
    for (char c : digits)
    {
        const int v = ndi::hexDigit(c);
        if (v < 0)
        {
            result.status = ParseStatus::BadCrc;
            return result;
        }
        // Four bits per digit, first digit highest: "1A2B" gives 0x1A2B.
        sent = (sent << 4) | static_cast<unsigned>(v);
    }
    // For "BEEP:1" plus 4 CRC digits, n is 4 and afterColon is 5, which leaves one parameter
    // character.
    result.parameters = std::string(line.substr(n + 1, afterColon - 4));
    result.status =
        (sent == ndi::crc16(covered.data(), covered.size())) ? ParseStatus::Ok : ParseStatus::BadCrc;
    return result;
}

std::vector<CommandLine> CommandFramer::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<CommandLine> lines;
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = static_cast<char>(data[i]);
        if (c == '\r')
        {
            lines.push_back(CommandLine{std::move(m_pending), m_overflow});
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // line.
            m_pending.clear();
            m_overflow = false;
            continue;
        }
        // Extra bytes are dropped until the carriage return, so an overlong line still comes out
        // as one entry, marked as overflowed.
        if (m_pending.size() >= kMaxLine)
        {
            m_overflow = true;
            continue;
        }
        m_pending += c;
    }
    return lines;
}

void CommandFramer::reset()
{
    m_pending.clear();
    m_overflow = false;
}

} // namespace ndisim
