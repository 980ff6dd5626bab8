#pragma once
// The Polaris Vega's BX2 reply (API revision G.003 and later): a container of frame items, each
// with the device's frame number and time stamp (PTP-disciplined UTC), its 6D tools with status
// codes, its 3D markers and the system's current alerts. Decoded by a pure function into a
// fixed-capacity struct, as the other replies (see <ndi/Replies.h>): bounds-checked, refusing
// what does not add up, never cutting.
//
// Container: version u16, component count u16, components back to back. Component: type u16,
// size u32 (including its 12-byte header), item format option u16, item count u32, items. A
// component ends at its start + size whether its items were read or not, so unknown types are
// skipped by size. Frame item: type u8, sequence index u8, status u16, frame number u32, seconds
// u32, nanoseconds u32, then a nested container holding that frame's data.

#include <ndi/Replies.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ndi
{

// Component types.
inline constexpr std::uint16_t kBx2Frame = 0x0001;
inline constexpr std::uint16_t kBx2SixD = 0x0002;
inline constexpr std::uint16_t kBx2ThreeD = 0x0003;
inline constexpr std::uint16_t kBx2Buttons = 0x0004;
inline constexpr std::uint16_t kBx2TwoD = 0x0005;
inline constexpr std::uint16_t kBx2Image = 0x000A;
inline constexpr std::uint16_t kBx2SensorUv = 0x0011;
inline constexpr std::uint16_t kBx2Alerts = 0x0012;

// 6D status word: bits 0-7 the code, bit 8 set when no pose follows, bits 13-15 the face.
inline constexpr std::uint16_t kBx2NoTransform = 0x0100;
// 6D codes (compared for equality; anything else is passed on as unknown).
inline constexpr std::uint8_t kBx2Ok = 0;
inline constexpr std::uint8_t kBx2PartlyOutOfVolume = 3;
inline constexpr std::uint8_t kBx2OutOfVolume = 9;
inline constexpr std::uint8_t kBx2TooFewMarkers = 13;
inline constexpr std::uint8_t kBx2IrInterference = 14;
inline constexpr std::uint8_t kBx2BadFit = 17;
inline constexpr std::uint8_t kBx2DataBufferLimit = 18;
inline constexpr std::uint8_t kBx2AlgorithmLimit = 19;
inline constexpr std::uint8_t kBx2FellBehind = 20;
inline constexpr std::uint8_t kBx2OutOfSync = 21;
inline constexpr std::uint8_t kBx2ProcessingException = 22;
inline constexpr std::uint8_t kBx2ToolMissing = 31;
inline constexpr std::uint8_t kBx2TrackingNotEnabled = 32;
inline constexpr std::uint8_t kBx2ToolUnplugged = 33;

// Alert condition types.
inline constexpr std::uint8_t kBx2Fault = 0;
inline constexpr std::uint8_t kBx2Alert = 1;
inline constexpr std::uint8_t kBx2Event = 2;

// 3D marker status: only a missing marker comes without x, y, z.
inline constexpr std::uint8_t kBx2MarkerMissing = 0x01;
inline constexpr std::uint16_t kBx2StrayGroup = 0xFFFF;

inline constexpr int kMaxBx2Frames = 16;
inline constexpr int kMaxBx2Tools = 255;       // 6D items of all frame items together
inline constexpr int kMaxBx2Alerts = 64;       // likewise
inline constexpr int kMaxBx2MarkerGroups = 64; // likewise
inline constexpr int kMaxBx2Markers = 1024;    // likewise
inline constexpr int kMaxBx2Components = 64;   // component headers, top level and nested

struct Bx2Tool
{
    std::uint16_t handle = 0;
    std::uint16_t status = 0;
    bool hasPose = false;    // bit 8 clear
    float transform[8] = {}; // q0 qx qy qz, tx ty tz (mm), RMS error (mm); zero without a pose
    int frame = 0;           // index of its frame item in Bx2Reply::frames
    std::uint8_t code() const { return static_cast<std::uint8_t>(status & 0xFF); }
    int face() const { return status >> 13; }
};

struct Bx2Marker
{
    std::uint8_t status = 0;
    std::uint16_t index = 0;  // on the tool; a running number for strays
    bool hasPosition = false; // false for a missing marker (no x, y, z sent)
    Point3f position;         // mm
};

struct Bx2MarkerGroup
{
    std::uint16_t handle = 0; // kBx2StrayGroup for stray markers
    int frame = 0;
    int first = 0; // into Bx2Reply::markers
    int count = 0;
    bool stray() const { return handle == kBx2StrayGroup; }
};

struct Bx2AlertItem
{
    std::uint8_t type = 0; // kBx2Fault / kBx2Alert / kBx2Event, or unknown
    std::uint16_t code = 0;
    int frame = 0;
};

// A component header as sent; `frame` is -1 at the top level.
struct Bx2ComponentInfo
{
    std::uint16_t type = 0;
    std::uint32_t size = 0; // including the 12-byte header
    std::uint32_t items = 0;
    int frame = -1;
    bool decoded = false; // false: skipped by its size
};

struct Bx2FrameItem
{
    std::uint8_t type = 0; // 0 dummy, 1 active wireless, 2 passive, 3 active, 4 laser, 5 illuminated, ...
    std::uint8_t sequenceIndex = 0;
    std::uint16_t status = 0; // 0 no error, else a 6D code for the whole frame
    std::uint32_t number = 0;
    std::uint32_t seconds = 0;     // since 1970-01-01T00:00:00 UTC
    std::uint32_t nanoseconds = 0; // 0 .. 999 999 999
    std::uint16_t version = 0;     // of its nested container
    bool hasAlerts = false;        // an alert component was present (possibly empty)
    int firstTool = 0, toolCount = 0;
    int firstAlert = 0, alertCount = 0;
    int firstGroup = 0, groupCount = 0;
};

struct Bx2Reply
{
    std::uint16_t version = 0;
    int frameCount = 0;
    Bx2FrameItem frames[kMaxBx2Frames];
    int toolCount = 0;
    Bx2Tool tools[kMaxBx2Tools];
    int alertCount = 0;
    Bx2AlertItem alerts[kMaxBx2Alerts];
    int groupCount = 0;
    Bx2MarkerGroup groups[kMaxBx2MarkerGroups];
    int markerCount = 0;
    Bx2Marker markers[kMaxBx2Markers];
    int componentCount = 0;
    Bx2ComponentInfo components[kMaxBx2Components];

    // The tool of a handle in the latest frame item that holds it; null when absent.
    const Bx2Tool* find(int handle) const;
    // The frame item that carries alerts last (the current conditions); null when none did.
    const Bx2FrameItem* alertFrame() const;
};

// Decodes a BX2 body (after the 6-byte short or extended header, without the data CRC).
bool decodeBx2(const std::uint8_t* body, std::size_t size, Bx2Reply& out);

// The code of an error sent inside a binary frame ("ERRORxx" as the body); 0 when the body is not one.
int bx2BodyError(const std::uint8_t* body, std::size_t size);

// What a 6D code means, as a short lower-case word for states ("ir-interference"); "code-NN" for
// codes not documented (out holds at least 16 characters; the text is written there and returned).
std::string_view bx2ReasonWord(std::uint8_t code, char (&out)[16]);
// The condition's text ("bump detected", "illuminator voltage fault"); null for an unknown type or code.
const char* bx2AlertText(std::uint8_t type, std::uint16_t code);
// "fault", "alert", "event"; null otherwise.
const char* bx2AlertTypeName(std::uint8_t type);

// ---------------------------------------------------------------- alert mask (GET Info.Status.Alerts)

// The BX2 condition a bit of the Position Sensor's alert mask stands for; false for bits without one.
bool alertOfMaskBit(int bit, std::uint8_t& type, std::uint16_t& code);
// Every condition of a mask, in bit order; returns how many were written (at most capacity).
int alertsOfMask(std::uint32_t mask, Bx2AlertItem* out, int capacity);

// ---------------------------------------------------------------- stream packets

struct StreamPacket
{
    std::string_view id;     // the stream ID (points into the packet)
    std::size_t innerOffset; // where the wrapped reply starts
    std::uint16_t headerCrc = 0;
};
enum class StreamPacketCheck
{
    Ok,
    NeedMore,
    NotStream,
    BadHeaderCrc,
};
// Checks a stream packet's header: D4 B5, ID length L u16, L ID bytes, CRC u16 over the bytes before it.
StreamPacketCheck checkStreamPacket(const std::uint8_t* data, std::size_t size, StreamPacket& out);

} // namespace ndi
