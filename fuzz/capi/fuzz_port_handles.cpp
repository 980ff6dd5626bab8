// PHSR, PHRQ and PHINF text decoders. The first byte picks the decoder, the next two the PHINF option.
#include <ndi/Replies.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
    {
        return 0;
    }
    // Low byte first: 0x01 then 0x20 gives option 0x2001. Only the PHINF decoder uses it.
    const auto option = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    const std::vector<char> text(data + 3, data + size);
    switch (data[0] % 3)
    {
    case 0:
    {
        ndi::PhsrReply r;
        // The count is looked at only when the decoder accepted the text.
        if (ndi::decodePhsr(text.data(), text.size(), r) && (r.count < 0 || r.count > ndi::kMaxHandles))
        {
            __builtin_trap();
        }
        break;
    }
    case 1:
    {
        ndi::PhrqReply r;
        // Nothing is checked afterwards; the decoder only has to get through the text.
        ndi::decodePhrq(text.data(), text.size(), r);
        break;
    }
    default:
    {
        ndi::PhinfReply r;
        // The strlen calls also rely on each field being terminated, since they read on until they
        // meet a zero byte.
        if (ndi::decodePhinf(text.data(), text.size(), option, r) &&
            (std::strlen(r.toolInfo) > 31 || std::strlen(r.partNumber) > 20 ||
             std::strlen(r.portLocation) > 14))
        {
            __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
