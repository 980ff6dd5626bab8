#pragma once
// Device-side command parsing: splitting the byte stream into CR-terminated lines and a line
// into name, parameters and CRC check. Never throws; any input gives a result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ndisim
{

enum class CommandForm
{
    Colon, // NAME:params + 4 CRC digits
    Space, // NAME params, no CRC
    Bare,  // NAME, no CRC
};

enum class ParseStatus
{
    Ok,
    BadCrc,  // colon form whose last 4 characters are not the CRC of the rest
    Invalid, // no name, or a character other than ':' or ' ' after the name
};

struct ParsedCommand
{
    ParseStatus status = ParseStatus::Invalid;
    CommandForm form = CommandForm::Bare;
    std::string name;       // leading run of A-Z / 0-9
    std::string parameters; // after the separator, CRC digits removed
};

// Parses one command line given without its CR. The CRC (colon form only) covers everything
// before the last 4 characters, colon included; hex digits are accepted in either case.
ParsedCommand parseCommand(std::string_view line);

// One received line; tooLong when it exceeded the framer's limit (its text is then cut).
struct CommandLine
{
    std::string text;
    bool tooLong = false;
};

// Accumulates received bytes and hands out complete CR-terminated lines.
class CommandFramer
{
public:
    static constexpr std::size_t kMaxLine = 4096;

    // Appends bytes; returns the lines completed by them (CR removed), in order.
    std::vector<CommandLine> feed(const std::uint8_t* data, std::size_t size);
    // Drops any partial line (after a break or a reconnect).
    void reset();

private:
    std::string m_pending;
    bool m_overflow = false;
};

} // namespace ndisim
