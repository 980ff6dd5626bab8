#pragma once
// The output speed (bit/s) of the terminal behind fd, read with the kernel's numeric speed
// interface so that non-standard speeds (14400, 1228739) come out exactly. 0 on failure.

#include <cstdint>

namespace ndisim::detail
{
std::uint32_t terminalSpeed(int fd);
}
