#include <ndi/Replies.h>

#include <cstring>

namespace ndi
{
namespace
{
// Little-endian reader over a BX body; every read checks the remaining size.
class ByteCursor
{
public:
    ByteCursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::size_t remaining() const { return m_size - m_pos; }

    bool u8(std::uint8_t& v)
    {
        if (remaining() < 1)
        {
            return false;
        }
        v = m_data[m_pos++];
        return true;
    }
    bool u16(std::uint16_t& v)
    {
        if (remaining() < 2)
        {
            return false;
        }
        v = static_cast<std::uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
        m_pos += 2;
        return true;
    }
    bool u32(std::uint32_t& v)
    {
        if (remaining() < 4)
        {
            return false;
        }
        v = static_cast<std::uint32_t>(m_data[m_pos]) | (static_cast<std::uint32_t>(m_data[m_pos + 1]) << 8) |
            (static_cast<std::uint32_t>(m_data[m_pos + 2]) << 16) |
            (static_cast<std::uint32_t>(m_data[m_pos + 3]) << 24);
        m_pos += 4;
        return true;
    }
    bool f32(float& v)
    {
        std::uint32_t bits = 0;
        if (!u32(bits))
        {
            return false;
        }
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }
    bool point(Point3f& p) { return f32(p.x) && f32(p.y) && f32(p.z); }
    bool bytes(std::size_t n, std::uint8_t* out)
    {
        if (remaining() < n)
        {
            return false;
        }
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};
} // namespace

const BxHandle* BxReply::find(int handle) const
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

bool decodeBx(const std::uint8_t* body, std::size_t size, std::uint16_t option, BxReply& out)
{
    ByteCursor in(body, size);
    out.option = option;
    out.handleCount = 0;
    out.toolMarkerCount = 0;
    out.strayCount = 0;
    out.systemStatus = 0;

    std::uint8_t count = 0;
    if (!in.u8(count))
    {
        return false;
    }
    for (int i = 0; i < count; ++i)
    {
        BxHandle& h = out.handles[i];
        h = BxHandle{};
        if (!in.u8(h.handle) || !in.u8(h.status) || h.handle == 0)
        {
            return false;
        }
        if (h.status != kBxHandleValid && h.status != kBxHandleMissing && h.status != kBxHandleDisabled)
        {
            return false;
        }
        out.handleCount = i + 1;
        if (h.status == kBxHandleDisabled)
        {
            continue; // nothing more for a disabled handle
        }
        if (option & kOptionTransforms)
        {
            if (h.status == kBxHandleValid)
            {
                for (float& v : h.transform)
                {
                    if (!in.f32(v))
                    {
                        return false;
                    }
                }
            }
            // port status and frame number come also for a missing tool
            if (!in.u32(h.portStatus) || !in.u32(h.frame))
            {
                return false;
            }
        }
        if (option & kOptionToolInfo)
        {
            if (!in.u8(h.toolInfo) || !in.bytes(sizeof h.markerInfo, h.markerInfo))
            {
                return false;
            }
        }
        if (option & kOptionSingleStray)
        {
            if (!in.u8(h.singleStrayStatus))
            {
                return false;
            }
            // A position follows only for a valid marker, or an out-of-volume one when such data is asked
            // for.
            h.hasSingleStray = h.singleStrayStatus == 0x01 ||
                               (h.singleStrayStatus == 0x08 && (option & kOptionNotNormallyReported));
            if (h.hasSingleStray && !in.point(h.singleStray))
            {
                return false;
            }
        }
        if (option & kOptionToolMarkers)
        {
            std::uint8_t markers = 0;
            if (!in.u8(markers) || !in.bytes((markers + 7u) / 8u, h.markerOov))
            {
                return false;
            }
            if (out.toolMarkerCount + markers > kMaxToolMarkers)
            {
                return false;
            }
            h.markerCount = markers;
            h.markerFirst = static_cast<std::uint16_t>(out.toolMarkerCount);
            for (int m = 0; m < markers; ++m)
            {
                if (!in.point(out.toolMarkers[out.toolMarkerCount + m]))
                {
                    return false;
                }
            }
            out.toolMarkerCount += markers;
        }
    }
    if (option & kOptionPassiveStrays)
    {
        std::uint8_t strays = 0;
        std::memset(out.strayOov, 0, sizeof out.strayOov);
        if (!in.u8(strays) || !in.bytes((strays + 7u) / 8u, out.strayOov))
        {
            return false;
        }
        for (int s = 0; s < strays; ++s)
        {
            if (!in.point(out.strays[s]))
            {
                return false;
            }
        }
        out.strayCount = strays;
    }
    if (!in.u16(out.systemStatus))
    {
        return false;
    }
    // The body length must match what the options describe exactly.
    return in.remaining() == 0;
}

} // namespace ndi
