#pragma once
// Terminal settings of a serial line file descriptor (Linux: termios2, so that any speed works).

#include <ndi/Transport.h>

namespace ndi::detail
{

// Raw mode with the given format; speed set through the arbitrary-speed interface. False on failure.
bool applyLineSettings(int fd, const LineSettings& settings);
// Reads the current format back (also on the master of a pseudo-terminal pair). False on failure.
bool readLineSettings(int fd, LineSettings& settings);
// Discards unread input.
void flushLineInput(int fd);
// Discards unread input and unsent output.
void flushLineBoth(int fd);
// Sends a break of about 0.25 s.
bool sendLineBreak(int fd);

} // namespace ndi::detail
