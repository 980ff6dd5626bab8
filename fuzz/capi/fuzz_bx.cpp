// BX body decoder: the first two bytes choose the reply option, the rest is the body.
#include <ndi/Replies.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ndi::BxReply reply;
    if (size < 2)
    {
        return 0;
    }
    const auto option = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::vector<std::uint8_t> body(data + 2, data + size); // exactly sized
    if (ndi::decodeBx(body.data(), body.size(), option, reply))
    {
        // What was decoded must lie inside the capacities.
        if (reply.handleCount > ndi::kMaxHandles || reply.strayCount > ndi::kMaxStrays ||
            reply.toolMarkerCount > ndi::kMaxToolMarkers)
        {
            __builtin_trap();
        }
        for (int i = 0; i < reply.handleCount; ++i)
        {
            if (reply.handles[i].markerFirst + reply.handles[i].markerCount > reply.toolMarkerCount)
            {
                __builtin_trap();
            }
        }
    }
    return 0;
}
