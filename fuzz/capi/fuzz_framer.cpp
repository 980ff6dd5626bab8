// The framer over arbitrary bytes fed in arbitrary pieces. First byte: expected mode (bit 0) and piece
// size less one (the rest; 127 feeds everything at once, as a read of a large buffer would).
#include <ndi/Connection.h>
#include <ndi/Framing.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ndi::Framer framer(ndi::kMaxReplySize);
    if (size < 1)
    {
        return 0;
    }
    framer.reset((data[0] & 1) ? ndi::ReplyMode::Binary : ndi::ReplyMode::Text);
    const std::size_t whole = size > 1 ? size - 1 : 1;
    const std::size_t piece = (data[0] >> 1) == 0x7F ? whole : 1 + (data[0] >> 1);
    ++data;
    --size;
    for (std::size_t at = 0; at < size; at += piece)
    {
        const std::size_t n = at + piece <= size ? piece : size - at;
        framer.feed(data + at, n);
        ndi::Frame frame;
        ndi::CommError error;
        ndi::FrameResult r;
        while ((r = framer.next(frame, error)) == ndi::FrameResult::Complete)
        {
            // A frame lies inside what was fed.
            if (frame.size > size)
            {
                __builtin_trap();
            }
            volatile std::uint8_t sink = 0;
            for (std::size_t i = 0; i < frame.size; ++i)
            {
                sink = static_cast<std::uint8_t>(sink ^ frame.data[i]);
            }
        }
        if (r == ndi::FrameResult::Failed)
        {
            break;
        }
    }
    ndi::Frame frame;
    ndi::checkTextReply(data, size, frame);
    return 0;
}
