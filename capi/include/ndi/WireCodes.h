#pragma once
// Single characters of the wire that the client and the simulator read alike. Header-only, as the
// CRC is, so that the simulator shares them without linking the client.

namespace ndi
{

// The value of one hex digit (either case); -1 for any other character.
constexpr int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

// Line speed (bit/s) of a COMM baud code character ('0'..'7', 'A'); 0 for an unknown code.
constexpr int commBaudRate(char code)
{
    switch (code)
    {
    case '0':
        return 9600;
    case '1':
        return 14400;
    case '2':
        return 19200;
    case '3':
        return 38400;
    case '4':
        return 57600;
    case '5':
        return 115200;
    case '6':
        return 921600;
    case '7':
        return 1228739;
    case 'A':
        return 230400;
    default:
        return 0;
    }
}

} // namespace ndi
