// Kept apart from everything else: <asm/termbits.h> cannot be combined with <termios.h>.
#include "SerialLine.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// Declared by hand so that no C library terminal header comes in beside <asm/termbits.h>. The
// signature has to match the library's own, because the linker checks only the name.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace ndi::detail
{

bool applyLineSettings(int fd, const LineSettings& s)
{
    if (s.baud <= 0 || (s.dataBits != 7 && s.dataBits != 8) || (s.stopBits != 1 && s.stopBits != 2))
    {
        return false;
    }
    termios2 tio{};
    // Starting from the port's current settings keeps the flags that are not named below.
    if (ioctl(fd, TCGETS2, &tio) != 0)
    {
        return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take the speed from c_ispeed and c_ospeed instead of a coded CBAUD
    // value; the shifted copy does so for input. The old CBAUD bits must be cleared first, since
    // OR alone would mix two codes.
    tio.c_cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_cflag |= s.dataBits == 7 ? CS7 : CS8;
    if (s.parity != Parity::None)
    {
        tio.c_cflag |= PARENB;
        if (s.parity == Parity::Odd)
        {
            tio.c_cflag |= PARODD;
        }
    }
    if (s.stopBits == 2)
    {
        tio.c_cflag |= CSTOPB;
    }
    if (s.handshake)
    {
        tio.c_cflag |= CRTSCTS;
    }
    tio.c_ispeed = static_cast<speed_t>(s.baud);
    tio.c_ospeed = static_cast<speed_t>(s.baud);
    // Reads are paced by poll(); the descriptor never blocks in read().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0)
    {
        return false;
    }
    // The driver may round or refuse the speed silently: read it back.
    LineSettings now;
    // Only an exact match counts: if 115200 was asked for and the driver reports 115384, the
    // result is false although the new settings are already in force.
    return readLineSettings(fd, now) && now.baud == s.baud;
}

bool readLineSettings(int fd, LineSettings& s)
{
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0)
    {
        return false;
    }
    s.baud = static_cast<int>(tio.c_ospeed);
    s.dataBits = (tio.c_cflag & CSIZE) == CS7 ? 7 : 8;
    s.parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? Parity::Odd : Parity::Even) : Parity::None;
    s.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    s.handshake = (tio.c_cflag & CRTSCTS) != 0;
    return true;
}

void flushLineInput(int fd)
{
    ioctl(fd, TCFLSH, TCIFLUSH);
}

void flushLineBoth(int fd)
{
    ioctl(fd, TCFLSH, TCIOFLUSH);
}

bool sendLineBreak(int fd)
{
    // On Linux a zero argument sends the break; a non-zero one would only wait for the output to
    // drain.
    return ioctl(fd, TCSBRK, 0) == 0;
}

} // namespace ndi::detail
