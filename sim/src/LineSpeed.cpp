// Kept apart from any <termios.h> user: <asm/termbits.h> declares its own struct termios.
#include "LineSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ndisim::detail
{

std::uint32_t terminalSpeed(int fd)
{
    struct termios2 tio
    {
    };
    if (ioctl(fd, TCGETS2, &tio) != 0)
    {
        return 0;
    }
    return static_cast<std::uint32_t>(tio.c_ospeed);
}

} // namespace ndisim::detail
