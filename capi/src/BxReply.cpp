#include <ndi/Replies.h>

#include <bit>
#include <cstring>

namespace ndi
{
namespace
{

static_assert(sizeof(Point3f) == 3 * sizeof(float), "points are read as packed floats");

// Little-endian reader over a BX body. Each block's size is checked once before it is read, and
// every byte of the body is read once.
class BodyReader
{
public:
    BodyReader(const std::uint8_t* data, std::size_t size) : m_p(data), m_end(data + size) {}
    std::size_t remaining() const { return static_cast<std::size_t>(m_end - m_p); }
    bool has(std::size_t n) const { return remaining() >= n; }

    // The reads below assume has() was asked for their bytes.
    std::uint8_t u8() { return *m_p++; }
    std::uint16_t u16()
    {
        const auto v = static_cast<std::uint16_t>(m_p[0] | (m_p[1] << 8));
        m_p += 2;
        return v;
    }
    std::uint32_t u32()
    {
        const std::uint32_t v =
            static_cast<std::uint32_t>(m_p[0]) | (static_cast<std::uint32_t>(m_p[1]) << 8) |
            (static_cast<std::uint32_t>(m_p[2]) << 16) | (static_cast<std::uint32_t>(m_p[3]) << 24);
        m_p += 4;
        return v;
    }
    void bytes(std::uint8_t* out, std::size_t n)
    {
        std::memcpy(out, m_p, n);
        m_p += n;
    }
    // n little-endian singles.
    void floats(float* out, std::size_t n)
    {
        if constexpr (std::endian::native == std::endian::little)
        {
            std::memcpy(out, m_p, n * sizeof(float));
            m_p += n * sizeof(float);
        }
        else
        {
            for (std::size_t i = 0; i < n; ++i)
            {
                const std::uint32_t bits = u32();
                std::memcpy(out + i, &bits, sizeof(float));
            }
        }
    }
    void points(Point3f* out, std::size_t n) { floats(&out->x, 3 * n); }

private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
};

// Out-of-volume bytes: `used` from the reply, the rest of the field zero.
void readOov(BodyReader& in, std::uint8_t (&out)[32], std::size_t used)
{
    in.bytes(out, used);
    std::memset(out + used, 0, sizeof out - used);
}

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

// Every field of a decoded handle is written once: from the reply, or zero where the reply has
// nothing for it. Nothing beyond the handles and points of the reply is touched.
bool decodeBx(const std::uint8_t* body, std::size_t size, std::uint16_t option, BxReply& out)
{
    BodyReader in(body, size);
    out.option = option;
    out.handleCount = 0;
    out.toolMarkerCount = 0;
    out.strayCount = 0;
    out.systemStatus = 0;

    if (!in.has(1))
    {
        return false;
    }
    const int count = in.u8();
    for (int i = 0; i < count; ++i)
    {
        BxHandle& h = out.handles[i];
        if (!in.has(2))
        {
            return false;
        }
        h.handle = in.u8();
        h.status = in.u8();
        if (h.handle == 0 ||
            (h.status != kBxHandleValid && h.status != kBxHandleMissing && h.status != kBxHandleDisabled))
        {
            return false;
        }
        out.handleCount = i + 1;
        const bool disabled = h.status == kBxHandleDisabled; // nothing more for a disabled handle

        if (!disabled && (option & kOptionTransforms))
        {
            // Port status and frame number come also for a missing tool.
            const bool valid = h.status == kBxHandleValid;
            if (!in.has((valid ? sizeof h.transform : 0) + 8))
            {
                return false;
            }
            if (valid)
            {
                in.floats(h.transform, 8);
            }
            else
            {
                std::memset(h.transform, 0, sizeof h.transform);
            }
            h.portStatus = in.u32();
            h.frame = in.u32();
        }
        else
        {
            std::memset(h.transform, 0, sizeof h.transform);
            h.portStatus = 0;
            h.frame = 0;
        }

        if (!disabled && (option & kOptionToolInfo))
        {
            if (!in.has(1 + sizeof h.markerInfo))
            {
                return false;
            }
            h.toolInfo = in.u8();
            in.bytes(h.markerInfo, sizeof h.markerInfo);
        }
        else
        {
            h.toolInfo = 0;
            std::memset(h.markerInfo, 0, sizeof h.markerInfo);
        }

        h.singleStrayStatus = 0;
        h.hasSingleStray = false;
        h.singleStray = Point3f{};
        if (!disabled && (option & kOptionSingleStray))
        {
            if (!in.has(1))
            {
                return false;
            }
            h.singleStrayStatus = in.u8();
            // A position follows only for a valid marker, or an out-of-volume one when such data is asked
            // for.
            h.hasSingleStray = h.singleStrayStatus == 0x01 ||
                               (h.singleStrayStatus == 0x08 && (option & kOptionNotNormallyReported));
            if (h.hasSingleStray)
            {
                if (!in.has(sizeof(Point3f)))
                {
                    return false;
                }
                in.points(&h.singleStray, 1);
            }
        }

        h.markerCount = 0;
        h.markerFirst = 0;
        if (!disabled && (option & kOptionToolMarkers))
        {
            if (!in.has(1))
            {
                return false;
            }
            const std::size_t markers = in.u8();
            const std::size_t oov = (markers + 7) / 8;
            if (!in.has(oov + markers * sizeof(Point3f)) ||
                static_cast<std::size_t>(out.toolMarkerCount) + markers > kMaxToolMarkers)
            {
                return false;
            }
            readOov(in, h.markerOov, oov);
            h.markerCount = static_cast<std::uint16_t>(markers);
            h.markerFirst = static_cast<std::uint16_t>(out.toolMarkerCount);
            in.points(out.toolMarkers + out.toolMarkerCount, markers);
            out.toolMarkerCount += static_cast<int>(markers);
        }
        else
        {
            std::memset(h.markerOov, 0, sizeof h.markerOov);
        }
    }
    if (option & kOptionPassiveStrays)
    {
        if (!in.has(1))
        {
            return false;
        }
        const std::size_t strays = in.u8();
        const std::size_t oov = (strays + 7) / 8;
        if (!in.has(oov + strays * sizeof(Point3f)))
        {
            return false;
        }
        readOov(in, out.strayOov, oov);
        in.points(out.strays, strays);
        out.strayCount = static_cast<int>(strays);
    }
    if (!in.has(2))
    {
        return false;
    }
    out.systemStatus = in.u16();
    // The body length must match what the options describe exactly.
    return in.remaining() == 0;
}

} // namespace ndi
