// BX2 reply: the input is a whole reply (short or extended header, or a stream packet around one),
// framed and checked as the client does, then its body decoded.
#include <ndi/Bx2Reply.h>
#include <ndi/Framing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Reused for every input, so it can hold leftovers of an earlier one; it is read only after a
    // decode has succeeded.
    static const auto reply = std::make_unique<ndi::Bx2Reply>();
    const std::vector<std::uint8_t> bytes(data, data + size); // exactly sized
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    ndi::StreamPacket packet;
    // Input that is not a stream packet goes on unchanged and is tried as a bare reply.
    if (ndi::checkStreamPacket(p, n, packet) == ndi::StreamPacketCheck::Ok)
    {
        // The packet's id is a view, so it has to point into these bytes; the inner reply may
        // start at the end at the latest, or n would wrap around below.
        if (packet.innerOffset > n || packet.id.data() < reinterpret_cast<const char*>(p) ||
            packet.id.data() + packet.id.size() > reinterpret_cast<const char*>(p + n))
        {
            __builtin_trap();
        }
        p += packet.innerOffset;
        n -= packet.innerOffset;
    }
    ndi::BinaryReply framed;
    if (ndi::checkBinaryReply(p, n, 65536 + 8, framed) != ndi::BinaryCheck::Complete)
    {
        return 0;
    }
    if (framed.total > n || framed.body + framed.bodySize > p + n)
    {
        __builtin_trap();
    }
    // Called only to run it over the body; its result does not decide whether the body is decoded.
    ndi::bx2BodyError(framed.body, framed.bodySize);
    if (!ndi::decodeBx2(framed.body, framed.bodySize, *reply))
    {
        return 0;
    }
    // Everything decoded lies inside the capacities, and every range inside what was decoded.
    const ndi::Bx2Reply& r = *reply;
    if (r.frameCount > ndi::kMaxBx2Frames || r.toolCount > ndi::kMaxBx2Tools ||
        r.alertCount > ndi::kMaxBx2Alerts || r.groupCount > ndi::kMaxBx2MarkerGroups ||
        r.markerCount > ndi::kMaxBx2Markers || r.componentCount > ndi::kMaxBx2Components)
    {
        __builtin_trap();
    }
    for (int i = 0; i < r.frameCount; ++i)
    {
        const ndi::Bx2FrameItem& f = r.frames[i];
        // A range may end exactly at the total: first 2 and count 3 fit 5 tools, as items 2 to 4.
        if (f.firstTool + f.toolCount > r.toolCount || f.firstAlert + f.alertCount > r.alertCount ||
            f.firstGroup + f.groupCount > r.groupCount)
        {
            __builtin_trap();
        }
    }
    for (int i = 0; i < r.groupCount; ++i)
    {
        if (r.groups[i].first + r.groups[i].count > r.markerCount || r.groups[i].frame >= r.frameCount)
        {
            __builtin_trap();
        }
    }
    for (int i = 0; i < r.toolCount; ++i)
    {
        // Each tool has to belong to a decoded frame, and looking up its handle has to find some
        // entry, though not necessarily this one.
        if (r.tools[i].frame >= r.frameCount || r.find(r.tools[i].handle) == nullptr)
        {
            __builtin_trap();
        }
    }
    return 0;
}
