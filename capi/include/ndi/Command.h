#pragma once
// The one place where a command gets its CRC and its carriage return.

#include <cstddef>
#include <string_view>

namespace ndi
{

// Longest command text accepted (PVWR: 5 + 6 + 128 characters, with room to spare).
inline constexpr std::size_t kMaxCommandSize = 512;

// The command name: the leading run of 'A'-'Z' and '0'-'9'.
std::string_view commandName(std::string_view text);
// True for the commands answered in binary: BX, BX2, GETLOG, VGET.
bool isBinaryCommand(std::string_view text);
// The largest reply, in bytes on the wire (CRC and CR, or binary header and CRC, included), that a
// command of this name can get: OKAY or an error for the plain commands (14), PHSR with 255 handles
// (1282), PHINF with every option (86), the tracking and version replies up to 2048 (the reply buffer of
// NDI's own client), BX2, GETLOG and VGET up to kMaxReplySize. For the wire time of a reply.
std::size_t largestReplySize(std::string_view name);
// Writes text + CRC (4 upper-case hex digits, only when a ':' directly follows the name) + CR
// into out. Returns the number of bytes written, or 0 when text is empty or out is too small.
// The CRC covers the name, the colon and the parameters.
std::size_t encodeCommand(std::string_view text, char* out, std::size_t capacity);

} // namespace ndi
