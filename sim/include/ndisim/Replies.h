#pragma once
// Device-side reply encoders: pure functions from field values to the exact bytes a tracker
// sends. The simulator's engine uses nothing else to build its replies, so each can be checked
// against recorded device bytes on its own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ndisim
{

using Bytes = std::vector<std::uint8_t>;

// Reply option bits of BX and TX.
namespace option
{
inline constexpr std::uint16_t Transform = 0x0001;
inline constexpr std::uint16_t ToolAndMarkerInfo = 0x0002;
inline constexpr std::uint16_t SingleStray = 0x0004;
inline constexpr std::uint16_t ToolMarkers = 0x0008;
inline constexpr std::uint16_t NotNormallyReported = 0x0800;
inline constexpr std::uint16_t PassiveStrays = 0x1000;
} // namespace option

// Port status bits (u32 in BX, 8 hex digits in TX, 2 hex digits in PHINF, 3 in PHSR).
namespace port
{
inline constexpr std::uint32_t Occupied = 0x0001;
inline constexpr std::uint32_t Initialised = 0x0010;
inline constexpr std::uint32_t Enabled = 0x0020;
inline constexpr std::uint32_t OutOfVolume = 0x0040;
inline constexpr std::uint32_t PartlyOutOfVolume = 0x0080;
} // namespace port

// System status bits of BX and TX.
namespace systemstatus
{
inline constexpr std::uint16_t PortOccupied = 0x0040;
inline constexpr std::uint16_t PortUnoccupied = 0x0080;
} // namespace systemstatus

// Device error codes the simulator answers with (two hex digits of ERRORxx).
namespace error
{
inline constexpr std::uint8_t InvalidCommand = 0x01;
inline constexpr std::uint8_t CommandTooLong = 0x02;
inline constexpr std::uint8_t CommandTooShort = 0x03;
inline constexpr std::uint8_t InvalidCrc = 0x04;
inline constexpr std::uint8_t CannotApplyComm = 0x06;
inline constexpr std::uint8_t WrongParameterCount = 0x07;
inline constexpr std::uint8_t InvalidPortHandle = 0x08;
inline constexpr std::uint8_t InvalidPriority = 0x09;
inline constexpr std::uint8_t WrongMode = 0x0C;
inline constexpr std::uint8_t NoToolAssigned = 0x0D;
inline constexpr std::uint8_t NotInitialisedHandle = 0x0E;
inline constexpr std::uint8_t NotEnabledHandle = 0x0F;
inline constexpr std::uint8_t SystemNotInitialised = 0x10;
inline constexpr std::uint8_t ParameterOutOfRange = 0x23;
inline constexpr std::uint8_t NoSuchUserParameter = 0x34;
inline constexpr std::uint8_t WrongValueType = 0x35;
inline constexpr std::uint8_t ValueOutOfRange = 0x36;
inline constexpr std::uint8_t PermissionDenied = 0x39;
inline constexpr std::uint8_t AllHandlesAllocated = 0x2D;
inline constexpr std::uint8_t InvalidPortDescription = 0x2F;
inline constexpr std::uint8_t ToolDefinitionFileError = 0x40;
} // namespace error

// ---- text replies ---------------------------------------------------------------------------

// The 4 upper-case hex digits of the CRC-16 of text.
std::string crcDigits(std::string_view text);
// text + CRC digits + CR: the only place that terminates a text reply.
std::string textReply(std::string_view text);
std::string okayReply();                           // "OKAYA896\r"
std::string resetReply();                          // "RESETBE6F\r"
std::string errorReply(std::uint8_t code);         // "ERROR" + 2 hex + CRC + CR
std::string warningReply(std::uint8_t code);       // "WARNING" + 2 hex + CRC + CR
std::string hex2(std::uint32_t value);             // 2 upper-case hex digits (low byte)
std::string hexN(std::uint32_t value, int digits); // digits upper-case hex digits

// PHRQ reply body: the new handle as 2 hex digits.
std::string encodePhrq(std::uint8_t handle);

// One PHSR entry: handle and its 12 status bits (port:: bits).
struct PhsrEntry
{
    std::uint8_t handle = 0;
    std::uint16_t status = 0;
};
// PHSR reply body: count (2 hex) then handle (2 hex) + status (3 hex) per entry.
std::string encodePhsr(const std::vector<PhsrEntry>& entries);

// What PHINF reports about a port handle. Text fields are padded with spaces or cut to width.
struct PortInfo
{
    bool occupied = true;
    std::string toolType = "00000000";     // 8
    std::string manufacturerId;            // 12
    std::string toolRevision = "000";      // 3
    std::string serialNumber = "00000000"; // 8
    std::uint8_t portStatus = 0;           // 2 hex (low byte of port::)
    std::uint32_t currentTest = 0;         // 8 hex (0x0002)
    std::string partNumber;                // 20 (0x0004)
    std::uint8_t accessories = 0;          // 2 hex (0x0008)
    std::uint8_t markerType = 0;           // 2 hex (0x0010)
    std::string portLocation =
        "00000000000000";        // 14 (0x0020): device 8, system 1, wired 1, port 2, channel 2
    std::uint8_t gpioStatus = 0; // 2 hex (0x0040)
};
// PHINF reply body: the fields of each requested bit in increasing bit order, no separators;
// "UNOCCUPIED" alone for an unoccupied handle. Bits above 0x0040 add nothing.
std::string encodePhinf(const PortInfo& info, std::uint16_t options);

// A characterised measurement volume as SFLIST:03 lists it.
struct Volume
{
    char shape = '9';                    // '9' cube, other characters (e.g. 'A') dome
    std::array<double, 10> parameters{}; // mm, written as sign + 6 digits of hundredths
    std::string tail = "01";             // the record's last 2 characters
};
// SFLIST:03 reply body: count character, then the 73-character records separated by LF.
std::string encodeSflist(const std::vector<Volume>& volumes);

// ---- tracking replies -----------------------------------------------------------------------

struct Vec3
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Marker
{
    Vec3 position; // mm
    bool outOfVolume = false;
};

enum class HandleState
{
    Valid,      // BX status 0x01; TX transform
    Missing,    // BX 0x02; TX "MISSING" + port status + frame
    Disabled,   // BX 0x04 and nothing more; TX "DISABLED" + LF
    Unoccupied, // BX reported as missing; TX "UNOCCUPIED" directly followed by the next handle
};

// One handle of a BX or TX frame reply.
struct HandleRecord
{
    std::uint8_t handle = 0;
    HandleState state = HandleState::Valid;
    std::array<double, 8> transform{1, 0, 0, 0, 0, 0, 0, 0}; // q0 qx qy qz, tx ty tz (mm), RMS error (mm)
    std::uint32_t portStatus = 0;
    std::uint32_t frame = 0;
    std::uint8_t toolInfo = 0;                 // 0x0002
    std::array<std::uint8_t, 10> markerInfo{}; // 0x0002, wire order: marker A = low nibble of the last byte
    std::uint8_t singleStrayStatus = 0;        // 0x0004: 0 none, 1 valid, 2 missing, 8 out of volume
    Vec3 singleStray;                          // sent for status 1 (or 8 with 0x0800)
    std::vector<Marker> markers;               // 0x0008
};

struct FrameReply
{
    std::vector<HandleRecord> handles; // in reply order
    std::vector<Marker> strays;        // 0x1000, in reply order
    std::uint16_t systemStatus = 0;
};

// Sets marker index's 4-bit information (0 missing, 3 used, 4 used but out of volume, ...).
void setMarkerInfo(std::array<std::uint8_t, 10>& info, unsigned index, std::uint8_t nibble);

// BX reply body for the option bits (little-endian, IEEE single floats). Out-of-volume bits:
// marker k is bit k%8 of byte (bytes-1-k/8).
Bytes encodeBxBody(const FrameReply& frame, std::uint16_t options);
// Binary reply: C4 A5, body length (LE16), header CRC (LE16), body, body CRC (LE16).
Bytes binaryReply(const Bytes& body);

// TX reply text without CRC and CR. Quaternion and error: sign + 5 digits x 0.0001; positions:
// sign + 6 digits x 0.01 mm (values beyond the width are clamped). Out-of-volume flags: 4 markers
// per hex digit, marker k is bit k%4 of digit (digits-1-k/4). No LF before the system status.
// Option 0x0002 gives the 20 marker-information digits only (the tool information byte is BX-only);
// the per-handle blocks follow in increasing bit order as in BX.
std::string encodeTxText(const FrameReply& frame, std::uint16_t options);

} // namespace ndisim
