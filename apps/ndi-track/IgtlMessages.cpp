/*
 * Turns poses, points and states into packed OpenIGTLink messages, and cuts the bytes received
 * from clients back into messages. On the way out, each builder fills a library message and ends
 * in one shared step that packs it and copies the bytes. On the way in, the reader collects a
 * header, has it parsed and judged, then either skips the body or collects it, checks its CRC and
 * calls the handler. The reader keeps its place between calls, so one instance serves exactly one
 * byte stream.
 */
#include "IgtlMessages.h"

#include "PoseOutput.h"

#include <igtlMessageHeader.h>
#include <igtlPointMessage.h>
#include <igtlStatusMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_header.h>
#include <igtl_tdata.h>
#include <igtl_util.h>

#include <algorithm>
#include <cstring>

namespace nditrack
{

namespace
{

// Pack must run before the pointer and size are read. The bytes are copied because the buffer
// belongs to the message, which ends with the caller, whereas the shared packet can be held by
// several users and cannot be changed.
IgtlPacket packed(igtl::MessageBase& message)
{
    message.Pack();
    const auto* bytes = static_cast<const std::uint8_t*>(message.GetPackPointer());
    return std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + message.GetPackSize());
}

void stamp(igtl::MessageBase& message, std::int64_t timeMs)
{
    // The protocol's seconds are unsigned, so a negative time becomes 0. The rest is given in
    // nanoseconds: 1234 ms becomes 1 s and 234000000 ns.
    const std::int64_t ms = std::max<std::int64_t>(timeMs, 0);
    igtl::TimeStamp::Pointer time = igtl::TimeStamp::New();
    time->SetTime(static_cast<igtlUint32>(ms / 1000), static_cast<igtlUint32>((ms % 1000) * 1000000));
    message.SetTimeStamp(time);
}

void copyMatrix(const std::array<std::array<float, 4>, 4>& m, igtl::Matrix4x4& out)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r][c] = m[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
}

// A fixed-size name field of the header: text up to the first NUL.
std::string nameField(const char* field, std::size_t size)
{
    // A name that fills its field has no terminating NUL, so the search for one must stop at the
    // field's size.
    return std::string(field, strnlen(field, size));
}

} // namespace

// The quaternion is taken as w, x, y, z and must have unit length, since nothing here normalizes
// it. A quarter turn about z has w = z = 0.7071, so 1 - 2 * 0.5 gives 0 and -2 * 0.5 gives -1: the
// first row starts 0, -1, 0.
std::array<std::array<float, 4>, 4> igtlMatrixOf(const ToolPose& pose)
{
    const double w = pose.rotation[0];
    const double x = pose.rotation[1];
    const double y = pose.rotation[2];
    const double z = pose.rotation[3];
    const double rotation[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                                   {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                                   {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    std::array<std::array<float, 4>, 4> m{};
    for (std::size_t r = 0; r < 3; ++r)
    {
        for (std::size_t c = 0; c < 3; ++c)
            m[r][c] = static_cast<float>(rotation[r][c]);
        m[r][3] = static_cast<float>(pose.position[r]);
    }
    m[3][3] = 1.0F;
    return m;
}

std::array<std::array<float, 4>, 4> igtlMatrixAt(const ToolPose& pose, const std::array<double, 3>& point)
{
    std::array<std::array<float, 4>, 4> m = igtlMatrixOf(pose);
    for (std::size_t r = 0; r < 3; ++r)
        m[r][3] = static_cast<float>(point[r]);
    return m;
}

IgtlPacket packTransform(const std::string& deviceName, const ToolPose& pose, std::int64_t timeMs)
{
    igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
    message->SetDeviceName(deviceName.c_str());
    stamp(*message, timeMs);
    igtl::Matrix4x4 matrix;
    copyMatrix(igtlMatrixOf(pose), matrix);
    message->SetMatrix(matrix);
    return packed(*message);
}

IgtlPacket packTipTransform(const std::string& deviceName, const ToolPose& pose,
                            const std::array<double, 3>& tip, std::int64_t timeMs)
{
    igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
    message->SetDeviceName(deviceName.c_str());
    stamp(*message, timeMs);
    igtl::Matrix4x4 matrix;
    copyMatrix(igtlMatrixAt(pose, tip), matrix);
    message->SetMatrix(matrix);
    return packed(*message);
}

// Each tool's pose must be set, as it is dereferenced unchecked; tip may be null, and then the
// pose's own position is sent. Elements keep the order of the list, and an empty list gives a
// message without elements.
IgtlPacket packTrackingData(const std::vector<IgtlTool>& tools, std::int64_t timeMs)
{
    igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
    message->SetDeviceName(kIgtlTrackerName);
    stamp(*message, timeMs);
    for (const IgtlTool& tool : tools)
    {
        igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
        element->SetName(tool.deviceName.c_str());
        element->SetType(igtl::TrackingDataElement::TYPE_6D);
        igtl::Matrix4x4 matrix;
        copyMatrix(tool.tip ? igtlMatrixAt(*tool.pose, *tool.tip) : igtlMatrixOf(*tool.pose), matrix);
        element->SetMatrix(matrix);
        message->AddTrackingDataElement(element);
    }
    return packed(*message);
}

IgtlPacket packStrayPoints(const std::vector<std::array<double, 3>>& strays, std::int64_t timeMs)
{
    igtl::PointMessage::Pointer message = igtl::PointMessage::New();
    message->SetDeviceName(kIgtlStraysName);
    stamp(*message, timeMs);
    // The number in a name is only the place in this list, counted from 1, and does not identify a
    // marker.
    for (std::size_t i = 0; i < strays.size(); ++i)
    {
        igtl::PointElement::Pointer point = igtl::PointElement::New();
        point->SetName(("Stray" + std::to_string(i + 1)).c_str());
        point->SetGroupName(kIgtlStraysName);
        point->SetRGBA(255, 255, 0, 255);
        point->SetPosition(static_cast<float>(strays[i][0]), static_cast<float>(strays[i][1]),
                           static_cast<float>(strays[i][2]));
        point->SetRadius(0.0F);
        message->AddPointElement(point);
    }
    return packed(*message);
}

// The state is cut to 19 bytes for the error name: "partly-out-of-volume" has 20 and loses its
// last letter. The status string carries the text uncut.
IgtlPacket packStatus(const std::string& deviceName, int code, const std::string& state,
                      const std::string& text, std::int64_t timeMs)
{
    igtl::StatusMessage::Pointer message = igtl::StatusMessage::New();
    message->SetDeviceName(deviceName.c_str());
    stamp(*message, timeMs);
    message->SetCode(code);
    message->SetSubCode(0);
    // The error name field holds 20 bytes; keep its terminating NUL.
    message->SetErrorName(state.substr(0, kIgtlNameBytes - 1).c_str());
    message->SetStatusString(text.c_str());
    return packed(*message);
}

IgtlPacket packTrackingDataReply()
{
    igtl::RTSTrackingDataMessage::Pointer message = igtl::RTSTrackingDataMessage::New();
    message->SetDeviceName(kIgtlTrackerName);
    message->SetStatus(igtl::RTSTrackingDataMessage::STATUS_SUCCESS);
    return packed(*message);
}

int igtlStatusCodeOf(const std::string& state)
{
    if (state == "ok")
        return igtl::StatusMessage::STATUS_OK;
    if (state == "disabled" || state == "off")
        return igtl::StatusMessage::STATUS_DISABLED;
    // Partly out of the volume is outside the device's accuracy figures: no more "ok" than fully out.
    if (state == "out-of-volume" || state == "partly-out-of-volume")
        return igtl::StatusMessage::STATUS_OVERFLOW;
    if (state == "late")
        return igtl::StatusMessage::STATUS_TIME_OUT;
    // Any state not named above ends here as well, so a newly added state is reported as not found
    // until it gets its own case.
    return igtl::StatusMessage::STATUS_NOT_FOUND; // missing: not seen by the tracker
}

int igtlDeviceStatusCode(bool connected)
{
    return connected ? igtl::StatusMessage::STATUS_OK : igtl::StatusMessage::STATUS_TIME_OUT;
}

int igtlUnsupportedCode()
{
    return igtl::StatusMessage::STATUS_UNKNOWN_INSTRUCTION;
}

// The caller must provide all 58 bytes. They are copied into the struct, which avoids any
// alignment demand on the pointer, and converted from network byte order before a field is read.
// The result is judged in check; the CRC is only stored, as the body may not have arrived yet.
IgtlRequestHeader parseIgtlHeader(const std::uint8_t* bytes)
{
    igtl_header raw;
    static_assert(sizeof raw == kIgtlHeaderBytes);
    std::memcpy(&raw, bytes, sizeof raw);
    igtl_header_convert_byte_order(&raw);
    IgtlRequestHeader h;
    h.version = raw.version;
    h.type = nameField(raw.name, sizeof raw.name);
    h.deviceName = nameField(raw.device_name, sizeof raw.device_name);
    h.bodySize = raw.body_size;
    h.crc = raw.crc;
    // Versions 1 (protocol 1 and 2) to 3 frame the same way; a type name is printable text.
    const bool versionKnown = h.version >= 1 && h.version <= 3;
    const bool typeIsText = !h.type.empty() && std::all_of(h.type.begin(), h.type.end(),
                                                           [](char c) { return c > ' ' && c < 127; });
    h.check = versionKnown && typeIsText ? IgtlRequestHeader::Check::Ok : IgtlRequestHeader::Check::Malformed;
    return h;
}

bool igtlBodyCrcMatches(const IgtlRequestHeader& header, const std::uint8_t* body)
{
    // The length comes from the header, so the body must hold at least bodySize bytes. The cast is
    // there because crc64 takes a non-const pointer.
    return crc64(const_cast<std::uint8_t*>(body), header.bodySize, 0) == header.crc;
}

namespace
{

// Puts the first byte highest, whatever the host's order: 0x01 0x02 gives 258. More than 8 bytes
// would push the first ones out.
std::uint64_t bigEndian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Requests carry a few bytes; a larger body is skipped unread, and one beyond the second bound is taken
// for garbage: the client is disconnected rather than read for minutes.
constexpr std::uint64_t kMaxRequestBody = 4096;
constexpr std::uint64_t kMaxSkippedBody = 64ULL << 20;
// The extended header of version 2: its own size (2 bytes), the metadata header's size (2), the
// metadata's size (4) and a message id (4).
constexpr std::size_t kExtendedHeaderBytes = 12;

bool isRequest(const std::string& type)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return type.rfind("GET_", 0) == 0 || type == "STT_TDATA" || type == "STP_TDATA";
}

} // namespace

std::uint32_t igtlRequestedResolution(const IgtlRequestHeader& header,
                                      const std::vector<std::uint8_t>& message)
{
    if (message.size() < kIgtlHeaderBytes)
        return 0;
    const std::uint8_t* body = message.data() + kIgtlHeaderBytes;
    const std::size_t bodySize = message.size() - kIgtlHeaderBytes;
    std::size_t begin = 0;
    std::size_t end = bodySize;
    if (header.version >= 2)
    {
        if (bodySize < kExtendedHeaderBytes)
            return 0;
        const std::uint64_t extended = bigEndian(body, 2);
        const std::uint64_t metadata = bigEndian(body + 2, 2) + bigEndian(body + 4, 4);
        // Passing this test ensures that begin does not exceed end, so the subtraction below
        // cannot wrap. With a body of 20 bytes, an extended size of 12 and metadata of 2 + 2, the
        // content runs from 12 to 16, just enough for the 4-byte value.
        if (extended < kExtendedHeaderBytes || extended + metadata > bodySize)
            return 0;
        begin = static_cast<std::size_t>(extended);
        end = bodySize - static_cast<std::size_t>(metadata);
    }
    if (end - begin < 4)
        return 0;
    return static_cast<std::uint32_t>(bigEndian(body + begin, 4));
}

// Each round takes at most what the current header or body still lacks. If 100 bytes arrive and
// start with a request without a body, the first round takes 58 and calls the handler, and the
// next stores the other 42 until more comes. After a false return the bad header stays buffered,
// so feeding more bytes fails again.
bool IgtlRequestReader::feed(const std::uint8_t* data, std::size_t size, const Handler& handler,
                             std::string& why)
{
    while (size > 0)
    {
        if (m_skip > 0)
        {
            // The minimum is taken in 64 bits, before narrowing, since the bytes to skip can far
            // exceed this piece.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, size));
            m_skip -= n;
            data += n;
            size -= n;
            continue;
        }
        const std::size_t wanted =
            kIgtlHeaderBytes + (m_haveHeader ? static_cast<std::size_t>(m_header.bodySize) : 0);
        const std::size_t n = std::min(size, wanted - m_in.size());
        m_in.insert(m_in.end(), data, data + n);
        data += n;
        size -= n;
        if (m_in.size() < wanted)
            return true;
        if (!m_haveHeader)
        {
            IgtlRequestHeader header = parseIgtlHeader(m_in.data());
            if (header.check != IgtlRequestHeader::Check::Ok)
            {
                why = "malformed message header";
                return false;
            }
            if (header.bodySize > kMaxSkippedBody)
            {
                why = "message body of " + std::to_string(header.bodySize) + " bytes";
                return false;
            }
            // The handler hears of an ignored message before its body has been skipped, and gets
            // an empty message with the header. m_haveHeader stays false, so the bytes after the
            // skipped body are read as a new header.
            if (!isRequest(header.type) || header.bodySize > kMaxRequestBody)
            {
                m_skip = header.bodySize;
                m_in.clear();
                handler(Outcome::Ignored, header, m_in);
                continue;
            }
            m_header = std::move(header);
            m_haveHeader = true;
            // A request without a body is complete already and falls through; looping again would
            // leave it unanswered until further bytes arrived.
            if (m_header.bodySize > 0)
                continue;
        }
        const bool crcOk = igtlBodyCrcMatches(m_header, m_in.data() + kIgtlHeaderBytes);
        // The header and message passed here are the reader's own buffers, reused right after the
        // call, so a handler must copy what it wants to keep. A wrong CRC does not end the stream,
        // because the size in the header still tells where the next message starts.
        handler(crcOk ? Outcome::Request : Outcome::Ignored, m_header, m_in);
        m_in.clear();
        m_haveHeader = false;
    }
    return true;
}

} // namespace nditrack
