/*
 * Decodes the text of a tracking reply into a TxReply. decodeTx moves one TextCursor from left to
 * right: handle count, one entry per handle, the passive strays if asked for, then the system
 * status. The option bits must be those the reply was requested with, since they decide which
 * blocks are read. Tool markers of all handles share one array in the reply, and each handle keeps
 * only its range in it. A false result can leave the reply partly filled.
 */
#include "TextFields.h"

#include <ndi/Replies.h>

namespace ndi
{
namespace
{
using detail::TextCursor;

// For example, "+07071" reads as 0.7071.
constexpr double kUnitScale = 0.0001; // quaternion and error: sign + 5 digits
// For example, "-012345" reads as -123.45.
constexpr double kLengthScale = 0.01; // positions in mm: sign + 6 digits
constexpr int kUnitDigits = 5;
constexpr int kLengthDigits = 6;
// Options whose handle fields we read ourselves; with any other bit the rest of a handle line is skipped.
constexpr std::uint16_t kKnownHandleOptions =
    kOptionTransforms | kOptionToolInfo | kOptionSingleStray | kOptionToolMarkers;

bool position(TextCursor& in, Point3d& p)
{
    return in.signedDecimal(kLengthDigits, kLengthScale, p.x) &&
           in.signedDecimal(kLengthDigits, kLengthScale, p.y) &&
           in.signedDecimal(kLengthDigits, kLengthScale, p.z);
}

bool statusAndFrame(TextCursor& in, TxHandle& h)
{
    // Sixteen hex digits in all. If the second field fails, portStatus is already written, so
    // hasStatus decides whether the pair may be used.
    h.hasStatus = in.hex(8, h.portStatus) && in.hex(8, h.frame);
    return h.hasStatus;
}

// Reads the blocks in their fixed order on the wire. On success the cursor stands at the end of
// the handle's fields, and decodeTx then demands the LF.
bool handleFields(TextCursor& in, std::uint16_t option, TxHandle& h, TxReply& reply)
{
    // A disabled handle carries none of the option blocks, whatever was asked for; only the transform
    // block's DISABLED may carry a port status and frame (below).
    if (!(option & kOptionTransforms) && in.take("DISABLED"))
    {
        h.kind = TxKind::Disabled;
        return in.peek() == '\n';
    }
    if (option & kOptionTransforms)
    {
        if (in.take("MISSING"))
        {
            h.kind = TxKind::Missing;
            if (!statusAndFrame(in, h))
            {
                return false;
            }
        }
        else if (in.take("DISABLED"))
        {
            h.kind = TxKind::Disabled;
            // Port status and frame may follow, or the line ends here.
            if (in.peek() != '\n' && !statusAndFrame(in, h))
            {
                return false;
            }
            if (in.peek() == '\n')
            {
                return true;
            }
        }
        else
        {
            // Neither keyword matched, so this must be a full transform: 4 quaternion values, 3
            // positions and the error, 51 characters, then 16 of status and frame.
            h.kind = TxKind::Valid;
            for (int i = 0; i < 4; ++i)
            {
                if (!in.signedDecimal(kUnitDigits, kUnitScale, h.transform[i]))
                {
                    return false;
                }
            }
            for (int i = 4; i < 7; ++i)
            {
                if (!in.signedDecimal(kLengthDigits, kLengthScale, h.transform[i]))
                {
                    return false;
                }
            }
            if (!in.signedDecimal(kUnitDigits, kUnitScale, h.transform[7]) || !statusAndFrame(in, h))
            {
                return false;
            }
        }
    }
    if (in.peek() == '\n')
    {
        return true; // nothing more for this handle (e.g. a bare DISABLED, or MISSING without further blocks)
    }
    if (option & kOptionToolInfo)
    {
        // toolInfo needs room for 21 characters, as printable() adds a NUL.
        h.hasToolInfo = in.printable(20, h.toolInfo);
        if (!h.hasToolInfo)
        {
            return false;
        }
    }
    if ((option & kOptionSingleStray) && in.peek() != '\n')
    {
        // Either word stands in place of the position; it is no error and leaves hasSingleStray
        // unset.
        if (!in.take("MISSING") && !in.take("DISABLED"))
        {
            if (!position(in, h.singleStray))
            {
                return false;
            }
            h.hasSingleStray = true;
        }
    }
    if ((option & kOptionToolMarkers) && in.peek() != '\n')
    {
        std::uint32_t markers = 0;
        // The limit covers the markers of all handles together and must be tested before anything
        // is written to the shared array.
        if (!in.hex(2, markers) || reply.toolMarkerCount + static_cast<int>(markers) > kMaxToolMarkers)
        {
            return false;
        }
        // The flags are checked as hex digits and then dropped. The count rounds up: 5 markers
        // take (5 + 3) / 4 = 2 digits.
        for (std::uint32_t d = 0; d < (markers + 3) / 4; ++d) // out-of-volume flags, 4 markers per digit
        {
            std::uint32_t digit = 0;
            if (!in.hex(1, digit))
            {
                return false;
            }
        }
        // If the first handle has 4 markers, it owns entries 0 to 3 and the next handle with
        // markers starts at 4.
        h.markerFirst = static_cast<std::uint16_t>(reply.toolMarkerCount);
        for (std::uint32_t m = 0; m < markers; ++m)
        {
            if (!position(in, reply.toolMarkers[reply.toolMarkerCount + static_cast<int>(m)]))
            {
                return false;
            }
        }
        h.markerCount = static_cast<std::uint16_t>(markers);
        reply.toolMarkerCount += static_cast<int>(markers);
    }
    // Passive strays do not count as unknown here, because they come once after all handles and
    // decodeTx reads them.
    if (option & ~(kKnownHandleOptions | kOptionNotNormallyReported | kOptionPassiveStrays))
    {
        return in.skipToLineFeed();
    }
    return true;
}
} // namespace

const TxHandle* TxReply::find(int handle) const
{
    for (int i = 0; i < handleCount; ++i)
    {
        if (handles[i].handle == handle)
        {
            return &handles[i];
        }
    }
    return nullptr;
}

bool decodeTx(const char* text, std::size_t size, std::uint16_t option, TxReply& out)
{
    TextCursor in(text, size);
    out.option = option;
    out.handleCount = 0;
    out.toolMarkerCount = 0;
    out.strayCount = 0;
    out.strayOov[0] = '\0';
    out.systemStatus = 0;

    std::uint32_t count = 0;
    if (!in.hex(2, count))
    {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i)
    {
        TxHandle& h = out.handles[i];
        // The caller may reuse `out`, so flags and values of an earlier reply must not survive.
        h = TxHandle{};
        std::uint32_t handle = 0;
        if (!in.hex(2, handle) || handle == 0)
        {
            return false;
        }
        h.handle = static_cast<std::uint8_t>(handle);
        // Raised before the fields are read, so after a failure the count includes the handle that
        // was only partly decoded.
        out.handleCount = static_cast<int>(i) + 1;
        if (in.take("UNOCCUPIED"))
        {
            // Followed by LF or directly by the next handle.
            h.kind = TxKind::Unoccupied;
            in.takeChar('\n');
            continue;
        }
        if (!handleFields(in, option, h, out) || !in.takeChar('\n'))
        {
            return false;
        }
    }
    if (option & kOptionPassiveStrays)
    {
        std::uint32_t strays = 0;
        if (!in.hex(2, strays))
        {
            return false;
        }
        // Rounded up: 4 strays take 1 digit, 5 take 2.
        const std::size_t oovDigits = (strays + 3) / 4; // 4 markers per hex digit
        for (std::size_t d = 0; d < oovDigits; ++d)
        {
            std::uint32_t digit = 0;
            if (!in.hex(1, digit))
            {
                return false;
            }
            out.strayOov[d] = "0123456789ABCDEF"[digit];
        }
        out.strayOov[oovDigits] = '\0';
        for (std::uint32_t s = 0; s < strays; ++s)
        {
            if (!position(in, out.strays[s]))
            {
                return false;
            }
        }
        out.strayCount = static_cast<int>(strays);
        in.takeChar('\n'); // some devices may put a LF before the system status
    }
    std::uint32_t system = 0;
    // The status must be the very last text, so a CRC or CR has to be removed before decoding;
    // leftover characters mean the options and the reply do not match.
    if (!in.hex(4, system) || !in.atEnd())
    {
        return false;
    }
    out.systemStatus = static_cast<std::uint16_t>(system);
    return true;
}

} // namespace ndi
