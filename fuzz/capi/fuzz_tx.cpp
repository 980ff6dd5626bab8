// TX text decoder: the first two bytes choose the reply option, the rest is the text.
#include <ndi/Replies.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ndi::TxReply reply;
    if (size < 2)
    {
        return 0;
    }
    const auto option = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::vector<char> text(data + 2, data + size);
    if (ndi::decodeTx(text.data(), text.size(), option, reply))
    {
        if (reply.handleCount > ndi::kMaxHandles || reply.strayCount > ndi::kMaxStrays ||
            std::strlen(reply.strayOov) >= sizeof reply.strayOov)
        {
            __builtin_trap();
        }
    }
    return 0;
}
