/*
 * Turns the body of a BX2 reply into the fixed-capacity arrays of a Bx2Reply, and turns reason
 * codes, alert codes and alert mask bits into words or conditions. decodeBx2 zeroes the counts and
 * hands the body to Decoder, which walks the outer container to its frame items, then the
 * container nested in each item to tools, markers and alerts. The shared state is the set of
 * counts in the output: records are appended there, and frames refer to theirs by first index and
 * count. The stream packet check at the end works on raw bytes and needs no decoded reply.
 */
#include <ndi/Bx2Reply.h>
#include <ndi/Crc.h>

#include <bit>
#include <cstdio>
#include <cstring>

namespace ndi
{
namespace
{

constexpr std::size_t kComponentHeader = 12;
constexpr std::size_t kFrameHeader = 16;
constexpr std::size_t kPoseBytes = 8 * sizeof(float);

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Copies through memcpy because p may have any alignment inside the body; a big-endian host
// assembles each value from its bytes first.
void floats(const std::uint8_t* p, float* out, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::little)
    {
        std::memcpy(out, p, n * sizeof(float));
    }
    else
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            const std::uint32_t bits = le32(p + 4 * i);
            std::memcpy(out + i, &bits, sizeof(float));
        }
    }
}

// Appends to the output through its counts and never resets them, so they must be zero before the
// first call. Every method returns false as soon as a length or a capacity does not fit.
class Decoder
{
public:
    explicit Decoder(Bx2Reply& out) : m_out(out) {}

    // A container at p of at most `limit` bytes; `consumed` is where its last component ends.
    bool container(const std::uint8_t* p, std::size_t limit, int frame, std::size_t& consumed,
                   std::uint16_t& version)
    {
        // A container starts with four bytes, version and component count. From here on `at` never
        // exceeds `limit`, which keeps the unsigned differences below from wrapping.
        if (limit < 4)
        {
            return false;
        }
        version = le16(p);
        const unsigned count = le16(p + 2);
        std::size_t at = 4;
        for (unsigned i = 0; i < count; ++i)
        {
            if (limit - at < kComponentHeader)
            {
                return false;
            }
            const std::uint8_t* c = p + at;
            const std::uint16_t type = le16(c);
            const std::uint32_t size = le32(c + 2);
            const std::uint32_t items = le32(c + 8);
            // The size field includes the 12-byte header, so a smaller value would make the body
            // length wrap around. The upper bound keeps the component inside its container. With
            // limit 40 and at 4, a size of 12 to 36 passes.
            if (size < kComponentHeader || size > limit - at || m_out.componentCount == kMaxBx2Components)
            {
                return false;
            }
            // Registered before its body is decoded, so a frame component comes before the
            // components nested in it. Nested ones share the same array and capacity.
            Bx2ComponentInfo& info = m_out.components[m_out.componentCount++];
            info = Bx2ComponentInfo{type, size, items, frame, true};
            const std::uint8_t* body = c + kComponentHeader;
            const std::size_t length = size - kComponentHeader;
            bool ok = true;
            // A negative frame marks the outer container. Frame components are entered only there
            // and data components only inside a frame, so nesting stops at two levels; a type
            // found at the other level is skipped like an unknown one.
            if (frame < 0 && type == kBx2Frame)
            {
                ok = frameItems(body, length, items);
            }
            else if (frame >= 0 && type == kBx2SixD)
            {
                ok = tools(body, length, items, frame);
            }
            else if (frame >= 0 && type == kBx2ThreeD)
            {
                ok = markers(body, length, items, frame);
            }
            else if (frame >= 0 && type == kBx2Alerts)
            {
                ok = alerts(body, length, items, frame);
            }
            else
            {
                info.decoded = false; // skipped by its size
            }
            if (!ok)
            {
                return false;
            }
            at += size;
        }
        // May be less than `limit`: the caller decides whether bytes left over are an error. A
        // frame item relies on this to find where the next item starts.
        consumed = at;
        return true;
    }

private:
    // Frame items have no size of their own: each ends where its nested container ends.
    bool frameItems(const std::uint8_t* p, std::size_t length, std::uint32_t items)
    {
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < items; ++i)
        {
            // The capacity is tested before the slot is taken, so frameCount never passes the end
            // of the array, whatever item count the reply claims.
            if (length - at < kFrameHeader || m_out.frameCount == kMaxBx2Frames)
            {
                return false;
            }
            const int index = m_out.frameCount++;
            Bx2FrameItem& f = m_out.frames[index];
            const std::uint8_t* h = p + at;
            f = Bx2FrameItem{};
            f.type = h[0];
            f.sequenceIndex = h[1];
            f.status = le16(h + 2);
            f.number = le32(h + 4);
            f.seconds = le32(h + 8);
            f.nanoseconds = le32(h + 12);
            // The current totals become the start of this frame's ranges. Records are only
            // appended while the nested container is read, so each range is contiguous.
            f.firstTool = m_out.toolCount;
            f.firstAlert = m_out.alertCount;
            f.firstGroup = m_out.groupCount;
            std::size_t nested = 0;
            std::uint16_t version = 0;
            // The nested container may use all that is left of the component; `nested` then
            // reports how much it really took.
            if (!container(h + kFrameHeader, length - at - kFrameHeader, index, nested, version))
            {
                return false;
            }
            // Counts are the growth since the start indexes were taken: with firstTool 3 and
            // toolCount now 5, this frame owns tools 3 and 4.
            Bx2FrameItem& done = m_out.frames[index];
            done.version = version;
            done.toolCount = m_out.toolCount - done.firstTool;
            done.alertCount = m_out.alertCount - done.firstAlert;
            done.groupCount = m_out.groupCount - done.firstGroup;
            at += kFrameHeader + nested;
        }
        return at == length; // the component's size must be exactly its items
    }

    // Items vary in length: 4 bytes of handle and status, plus 32 bytes of pose when there is one.
    // One tool with a pose and one without make 40 bytes, and the component must have exactly that
    // length.
    bool tools(const std::uint8_t* p, std::size_t length, std::uint32_t items, int frame)
    {
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < items; ++i)
        {
            if (length - at < 4 || m_out.toolCount == kMaxBx2Tools)
            {
                return false;
            }
            Bx2Tool& t = m_out.tools[m_out.toolCount++];
            t.handle = le16(p + at);
            t.status = le16(p + at + 2);
            t.frame = frame;
            at += 4;
            // Bit 8 alone tells whether a pose follows, whatever the code.
            t.hasPose = (t.status & kBx2NoTransform) == 0;
            if (t.hasPose)
            {
                if (length - at < kPoseBytes)
                {
                    return false;
                }
                floats(p + at, t.transform, 8);
                at += kPoseBytes;
            }
            else
            {
                // The slot may still hold a pose from an earlier decode into the same reply, so it
                // is cleared.
                std::memset(t.transform, 0, sizeof t.transform);
            }
        }
        return at == length;
    }

    // The groups read with one layout: a missing marker without x, y, z (compact) or with them. False,
    // with nothing kept, when the groups do not fill the length exactly that way.
    bool groupsAs(const std::uint8_t* p, std::size_t length, std::uint32_t groups, int frame, bool compact)
    {
        // Remembered so that a failed attempt can be rolled back; otherwise a second attempt with
        // the other layout would append after the leftovers of the first.
        const int groupsBefore = m_out.groupCount;
        const int markersBefore = m_out.markerCount;
        const auto undo = [&]
        {
            m_out.groupCount = groupsBefore;
            m_out.markerCount = markersBefore;
            return false;
        };
        std::size_t at = 0;
        for (std::uint32_t g = 0; g < groups; ++g)
        {
            if (length - at < 4 || m_out.groupCount == kMaxBx2MarkerGroups)
            {
                return undo();
            }
            Bx2MarkerGroup& group = m_out.groups[m_out.groupCount++];
            group.handle = le16(p + at);
            group.count = le16(p + at + 2);
            group.first = m_out.markerCount;
            group.frame = frame;
            at += 4;
            // Checked for the whole group at once, which is why the marker loop needs no capacity
            // test of its own.
            if (m_out.markerCount + group.count > kMaxBx2Markers)
            {
                return undo();
            }
            for (int m = 0; m < group.count; ++m)
            {
                if (length - at < 4)
                {
                    return undo();
                }
                Bx2Marker& marker = m_out.markers[m_out.markerCount++];
                marker.status = p[at];
                marker.index = le16(p + at + 2);
                at += 4;
                const bool missing = marker.status == kBx2MarkerMissing;
                marker.hasPosition = !missing;
                marker.position = Point3f{};
                // In the full layout a missing marker still occupies 12 bytes, which are stepped
                // over without being read, so its position stays zero. One group with one valid
                // and one missing marker takes 4 + 16 + 4 = 24 bytes when compact and 4 + 16 + 16
                // = 36 when full.
                if (!missing || !compact)
                {
                    if (length - at < 12)
                    {
                        return undo();
                    }
                    if (!missing)
                    {
                        floats(p + at, &marker.position.x, 3);
                    }
                    at += 12;
                }
            }
        }
        return at == length || undo();
    }

    bool markers(const std::uint8_t* p, std::size_t length, std::uint32_t groups, int frame)
    {
        // The size tells which layout was sent: the compact one first, as clients send it; both are the
        // same without a missing marker.
        return groupsAs(p, length, groups, frame, true) || groupsAs(p, length, groups, frame, false);
    }

    bool alerts(const std::uint8_t* p, std::size_t length, std::uint32_t items, int frame)
    {
        // Each alert takes four bytes. The division comes first so that items * 4 cannot overflow
        // in 32 bits, and the sum is made in 64 bits for the same reason.
        if (items > (length / 4) || items * 4 != length ||
            m_out.alertCount + static_cast<std::int64_t>(items) > kMaxBx2Alerts)
        {
            return false;
        }
        // Set even when there are no items, so a frame that reports an empty alert list differs
        // from one that carries no alert component.
        m_out.frames[frame].hasAlerts = true;
        for (std::uint32_t i = 0; i < items; ++i)
        {
            Bx2AlertItem& a = m_out.alerts[m_out.alertCount++];
            a.type = p[4 * i];
            a.code = le16(p + 4 * i + 2);
            a.frame = frame;
        }
        return true;
    }

    Bx2Reply& m_out;
};

// One row of the text table. Type and code form the key together, since the same code number
// recurs under different types: 1 is a fault, an alert and an event.
struct AlertName
{
    std::uint8_t type;
    std::uint16_t code;
    const char* text;
};

constexpr AlertName kAlertNames[] = {
    {kBx2Fault, 1, "non-recoverable parameter fault"},
    {kBx2Fault, 2, "sensor parameter fault"},
    {kBx2Fault, 3, "main voltage fault"},
    {kBx2Fault, 4, "sensor voltage fault"},
    {kBx2Fault, 5, "illuminator voltage fault"},
    {kBx2Fault, 6, "illuminator current fault"},
    {kBx2Fault, 7, "left sensor temperature fault"},
    {kBx2Fault, 8, "right sensor temperature fault"},
    {kBx2Fault, 9, "main temperature fault"},
    {kBx2Fault, 10, "sensor fault"},
    {kBx2Alert, 1, "battery"},
    {kBx2Alert, 2, "bump detected"},
    {kBx2Alert, 3, "firmware incompatible"},
    {kBx2Alert, 4, "non-fatal parameter fault"},
    {kBx2Alert, 8, "temperature high"},
    {kBx2Alert, 9, "temperature low"},
    {kBx2Alert, 10, "System Control Unit disconnected"},
    {kBx2Alert, 14, "PTP synchronisation fault"},
    {kBx2Alert, 15, "video camera not working"},
    {kBx2Alert, 16, "SCU fault or alert"},
    {kBx2Alert, 17, "safe mode"},
    {kBx2Event, 1, "active tool connected"},
    {kBx2Event, 2, "active tool disconnected"},
    {kBx2Event, 5, "hardware configuration changed"},
    {kBx2Event, 6, "PTP master changed"},
};

// Ties one bit number of the mask to the type and code that the same condition has in a BX2 reply.
// Bits without a row, such as 2 and 3, have no counterpart.
struct MaskBit
{
    int bit;
    std::uint8_t type;
    std::uint16_t code;
};

// Position Sensor alert mask bit -> BX2 condition.
constexpr MaskBit kMaskBits[] = {
    {0, kBx2Fault, 1},   {1, kBx2Fault, 2},   {4, kBx2Fault, 5},  {5, kBx2Fault, 6},   {6, kBx2Fault, 7},
    {7, kBx2Fault, 8},   {8, kBx2Fault, 9},   {9, kBx2Fault, 10}, {16, kBx2Alert, 17}, {17, kBx2Alert, 16},
    {19, kBx2Alert, 10}, {20, kBx2Alert, 1},  {21, kBx2Alert, 2}, {22, kBx2Alert, 15}, {23, kBx2Alert, 3},
    {24, kBx2Alert, 4},  {27, kBx2Alert, 14}, {29, kBx2Alert, 8}, {30, kBx2Alert, 9},
};

} // namespace

// Searches from the end, so when a handle occurs in several frames the entry decoded last wins.
// The pointer refers into this reply and its content changes with the next decode. Null when the
// handle is absent.
const Bx2Tool* Bx2Reply::find(int handle) const
{
    for (int i = toolCount - 1; i >= 0; --i)
    {
        if (tools[i].handle == handle)
        {
            return &tools[i];
        }
    }
    return nullptr;
}

// The last frame that carried an alert component, even an empty one; null when no frame did.
const Bx2FrameItem* Bx2Reply::alertFrame() const
{
    for (int i = frameCount - 1; i >= 0; --i)
    {
        if (frames[i].hasAlerts)
        {
            return &frames[i];
        }
    }
    return nullptr;
}

bool decodeBx2(const std::uint8_t* body, std::size_t size, Bx2Reply& out)
{
    // Only the counts are reset; array entries beyond them keep old data and must not be read.
    // After a false return the counts may cover records that are only partly filled, so the
    // contents should not be used.
    out.version = 0;
    out.frameCount = 0;
    out.toolCount = 0;
    out.alertCount = 0;
    out.groupCount = 0;
    out.markerCount = 0;
    out.componentCount = 0;
    if (body == nullptr)
    {
        return false;
    }
    Decoder decoder(out);
    std::size_t consumed = 0;
    // The body is exactly one container.
    return decoder.container(body, size, -1, consumed, out.version) && consumed == size;
}

int bx2BodyError(const std::uint8_t* body, std::size_t size)
{
    // An error body is exactly "ERROR" and two upper-case hex digits: "ERROR2A" gives 2 * 16 + 10
    // = 42. The size is compared first so that memcmp stays within the body. Anything else gives
    // 0.
    if (size != 7 || std::memcmp(body, "ERROR", 5) != 0)
    {
        return 0;
    }
    const auto hex = [](std::uint8_t c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const int hi = hex(body[5]);
    const int lo = hex(body[6]);
    return hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
}

// The view refers to a string literal for a known code, but to the caller's buffer for an unknown
// one, so `out` must outlive it. The longest fallback, "code-255", fits easily.
std::string_view bx2ReasonWord(std::uint8_t code, char (&out)[16])
{
    const char* word = nullptr;
    switch (code)
    {
    case kBx2Ok:
        word = "ok";
        break;
    case kBx2PartlyOutOfVolume:
        word = "partly-out-of-volume";
        break;
    case kBx2OutOfVolume:
        word = "out-of-volume";
        break;
    case kBx2TooFewMarkers:
        word = "too-few-markers";
        break;
    case kBx2IrInterference:
        word = "ir-interference";
        break;
    case kBx2BadFit:
        word = "bad-fit";
        break;
    case kBx2DataBufferLimit:
        word = "buffer-limit";
        break;
    case kBx2AlgorithmLimit:
        word = "algorithm-limit";
        break;
    case kBx2FellBehind:
        word = "fell-behind";
        break;
    case kBx2OutOfSync:
        word = "sensors-out-of-sync";
        break;
    case kBx2ProcessingException:
        word = "processing-exception";
        break;
    case kBx2ToolMissing:
        word = "tool-missing";
        break;
    case kBx2TrackingNotEnabled:
        word = "not-enabled";
        break;
    case kBx2ToolUnplugged:
        word = "unplugged";
        break;
    default:
        break;
    }
    if (word == nullptr)
    {
        std::snprintf(out, sizeof out, "code-%u", static_cast<unsigned>(code));
        return out;
    }
    return word;
}

// Null for a pair without a row, so the caller has to supply its own wording for unknown
// conditions.
const char* bx2AlertText(std::uint8_t type, std::uint16_t code)
{
    for (const AlertName& a : kAlertNames)
    {
        if (a.type == type && a.code == code)
        {
            return a.text;
        }
    }
    return nullptr;
}

const char* bx2AlertTypeName(std::uint8_t type)
{
    switch (type)
    {
    case kBx2Fault:
        return "fault";
    case kBx2Alert:
        return "alert";
    case kBx2Event:
        return "event";
    default:
        return nullptr;
    }
}

// On false, type and code are left as they were.
bool alertOfMaskBit(int bit, std::uint8_t& type, std::uint16_t& code)
{
    for (const MaskBit& m : kMaskBits)
    {
        if (m.bit == bit)
        {
            type = m.type;
            code = m.code;
            return true;
        }
    }
    return false;
}

// Writes conditions in ascending bit order and drops set bits that have no row. Mask 0x00300000
// has bits 20 and 21 set and gives battery, then bump detected. It stops quietly once `capacity`
// entries are written; the frame index is 0 because no reply is involved.
int alertsOfMask(std::uint32_t mask, Bx2AlertItem* out, int capacity)
{
    int n = 0;
    for (int bit = 0; bit < 32 && n < capacity; ++bit)
    {
        std::uint8_t type = 0;
        std::uint16_t code = 0;
        if ((mask & (1u << bit)) != 0 && alertOfMaskBit(bit, type, code))
        {
            out[n++] = Bx2AlertItem{type, code, 0};
        }
    }
    return n;
}

StreamPacketCheck checkStreamPacket(const std::uint8_t* data, std::size_t size, StreamPacket& out)
{
    // The two marker bytes are tested one at a time, so data that is no stream packet is rejected
    // from its first wrong byte instead of waiting for more.
    if (size >= 1 && data[0] != 0xD4)
    {
        return StreamPacketCheck::NotStream;
    }
    if (size >= 2 && data[1] != 0xB5)
    {
        return StreamPacketCheck::NotStream;
    }
    if (size < 4)
    {
        return StreamPacketCheck::NeedMore;
    }
    const std::size_t idLength = le16(data + 2);
    // The header is 4 bytes, the id and a 2-byte CRC. An id of 3 bytes puts the CRC at offset 7,
    // computed over the 7 bytes before it, and the inner reply at offset 9.
    if (size < 4 + idLength + 2)
    {
        return StreamPacketCheck::NeedMore;
    }
    out.headerCrc = le16(data + 4 + idLength);
    if (crc16(data, 4 + idLength) != out.headerCrc)
    {
        return StreamPacketCheck::BadHeaderCrc;
    }
    // The id is a view into `data`, valid only while that buffer is unchanged. It and innerOffset
    // are set only after the CRC matches; headerCrc is already set when the result is
    // BadHeaderCrc.
    out.id = std::string_view(reinterpret_cast<const char*>(data + 4), idLength);
    out.innerOffset = 4 + idLength + 2;
    return StreamPacketCheck::Ok;
}

} // namespace ndi
