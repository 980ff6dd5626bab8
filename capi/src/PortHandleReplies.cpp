/*
 * Decodes the text of the replies about port handles, with the CRC and CR already removed. Each
 * decoder walks fixed-width fields with a TextCursor and returns false when a field is malformed
 * or a handle is 0. The layout of a PHINF reply is not in the text itself, so its decoder needs
 * the option bits that were sent with the request.
 */
#include "TextFields.h"

#include <ndi/Replies.h>

#include <cstring>
#include <string_view>

namespace ndi
{
namespace
{
using detail::TextCursor;

constexpr std::string_view kUnoccupied = "UNOCCUPIED";
// Fills for an unoccupied handle.
constexpr char kToolInfoFill[] = "00000000            00000000000";
// The fills are as long as the fields they replace, and copying them by sizeof brings the
// terminating null along.
constexpr char kPartNumberFill[] = "                    ";
constexpr char kPortLocationFill[] = "00000000000000";

// PHINF field lengths per option bit, in increasing bit order.
struct PhinfField
{
    std::uint16_t bit;
    std::size_t length;
};
constexpr PhinfField kPhinfFields[] = {
    {0x0001, 33}, // tool type 8, manufacturer 12, revision 3, serial 8, port status 2 hex
    {0x0002, 8},  // current test result
    {0x0004, 20}, // part number
    {0x0008, 2},  // accessories
    {0x0010, 2},  // marker type
    {0x0020, 14}, // port location
    {0x0040, 2},  // GPIO status
};
constexpr std::uint16_t kKnownPhinfBits = 0x007F;
} // namespace

bool decodePhsr(const char* text, std::size_t size, PhsrReply& out)
{
    TextCursor in(text, size);
    std::uint32_t count = 0;
    out.count = 0;
    if (!in.hex(2, count))
    {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint32_t handle = 0, status = 0;
        if (!in.hex(2, handle) || !in.hex(3, status) || handle == 0)
        {
            return false;
        }
        out.handle[i] = static_cast<std::uint8_t>(handle);
        out.status[i] = static_cast<std::uint16_t>(status);
    }
    // Set after the loop, so a reply that breaks off midway leaves the count at 0. In 010A01F the
    // count is 1, the handle 0x0A and the status 0x01F.
    out.count = static_cast<int>(count);
    return in.atEnd();
}

bool decodePhrq(const char* text, std::size_t size, PhrqReply& out)
{
    TextCursor in(text, size);
    std::uint32_t handle = 0;
    if (!in.hex(2, handle) || !in.atEnd() || handle == 0)
    {
        return false;
    }
    out.handle = static_cast<std::uint8_t>(handle);
    return true;
}

bool decodePhinf(const char* text, std::size_t size, std::uint16_t option, PhinfReply& out)
{
    out = PhinfReply{};
    out.option = option;
    out.hasToolInfo = option & 0x0001;
    out.hasPartNumber = option & 0x0004;
    out.hasPortLocation = option & 0x0020;
    if (std::string_view(text, size) == kUnoccupied)
    {
        out.unoccupied = true;
        std::memcpy(out.toolInfo, kToolInfoFill, sizeof kToolInfoFill);
        std::memcpy(out.partNumber, kPartNumberFill, sizeof kPartNumberFill);
        std::memcpy(out.portLocation, kPortLocationFill, sizeof kPortLocationFill);
        return true;
    }
    TextCursor in(text, size);
    char scratch[64];
    // Table order is reply order: option 0x0005 expects 33 characters of tool information and then
    // 20 of part number.
    for (const PhinfField& field : kPhinfFields)
    {
        if (!(option & field.bit))
        {
            continue;
        }
        bool ok = false;
        switch (field.bit)
        {
        case 0x0001:
        {
            std::uint32_t portStatus = 0;
            // 31 characters of text and 2 hex digits make up the 33 of the table.
            ok = in.printable(31, out.toolInfo) && in.hex(2, portStatus);
            out.portStatus = static_cast<std::uint8_t>(portStatus);
            break;
        }
        case 0x0004:
            ok = in.printable(20, out.partNumber);
            break;
        case 0x0020:
            ok = in.printable(14, out.portLocation);
            break;
        default:
            // These fields are not kept, but they must be read to bring the cursor to the next
            // one. scratch has to hold the longest of them.
            ok = in.printable(field.length, scratch);
            break;
        }
        if (!ok)
        {
            return false;
        }
    }
    // Fields of bits we do not know may follow; without such bits the text must be used up.
    return (option & ~kKnownPhinfBits) ? true : in.atEnd();
}

} // namespace ndi
