#pragma once
// Typed replies and their pure decoders. A decoder reads only the bytes it is given (no CRC,
// no CR: the framer has checked and removed them), writes only the struct it is given, and
// returns false on any inconsistency; after a false return the struct content is unspecified
// and must not be used (the connection decodes into a scratch copy and keeps its last good one).
// Capacities are fixed; a reply exceeding one is refused, never cut.

#include <cstddef>
#include <cstdint>

namespace ndi
{

// Reply option bits of BX and TX.
inline constexpr std::uint16_t kOptionTransforms = 0x0001;
inline constexpr std::uint16_t kOptionToolInfo = 0x0002;
inline constexpr std::uint16_t kOptionSingleStray = 0x0004;
inline constexpr std::uint16_t kOptionToolMarkers = 0x0008;
inline constexpr std::uint16_t kOptionNotNormallyReported = 0x0800;
inline constexpr std::uint16_t kOptionPassiveStrays = 0x1000;

// Results of the transform getters.
inline constexpr int kTransformValid = 0;
inline constexpr int kTransformDisabled = 1; // disabled, or the handle is not in the reply
inline constexpr int kTransformMissing = 2;

// Handle status bytes of a BX reply (compared for equality: only these three are valid).
inline constexpr std::uint8_t kBxHandleValid = 0x01;
inline constexpr std::uint8_t kBxHandleMissing = 0x02;
inline constexpr std::uint8_t kBxHandleDisabled = 0x04;

inline constexpr int kMaxHandles = 255;      // handle count is one byte (BX) or two hex digits (TX)
inline constexpr int kMaxStrays = 255;       // stray count likewise
inline constexpr int kMaxToolMarkers = 1024; // tool markers of all handles of one reply together

struct Point3f
{
    float x = 0, y = 0, z = 0;
};
struct Point3d
{
    double x = 0, y = 0, z = 0;
};

// ---------------------------------------------------------------- BX (binary)

struct BxHandle
{
    std::uint8_t handle = 0;
    std::uint8_t status = 0;      // kBxHandleValid / Missing / Disabled
    float transform[8] = {};      // q0 qx qy qz tx ty tz error, as sent; only for status valid
    std::uint32_t portStatus = 0; // only with kOptionTransforms and not disabled
    std::uint32_t frame = 0;      // likewise
    std::uint8_t toolInfo = 0;    // kOptionToolInfo
    std::uint8_t markerInfo[10] = {};
    std::uint8_t singleStrayStatus = 0; // kOptionSingleStray: 0 none, 1 valid, 2 missing, 8 out of volume
    bool hasSingleStray = false;
    Point3f singleStray;
    std::uint16_t markerCount = 0;   // kOptionToolMarkers
    std::uint16_t markerFirst = 0;   // index of its first marker in BxReply::toolMarkers
    std::uint8_t markerOov[32] = {}; // raw out-of-volume bytes, ceil(markerCount / 8) of them
};

struct BxReply
{
    std::uint16_t option = 0;
    int handleCount = 0;
    BxHandle handles[kMaxHandles];
    int toolMarkerCount = 0;
    Point3f toolMarkers[kMaxToolMarkers];
    int strayCount = 0;             // kOptionPassiveStrays
    std::uint8_t strayOov[32] = {}; // raw, ceil(strayCount / 8) bytes
    Point3f strays[kMaxStrays];
    std::uint16_t systemStatus = 0;

    const BxHandle* find(int handle) const; // null when absent
};

// Decodes a BX body (bytes after the 6-byte header, without the body CRC) for the option sent.
bool decodeBx(const std::uint8_t* body, std::size_t size, std::uint16_t option, BxReply& out);

// ---------------------------------------------------------------- TX (text)

enum class TxKind : std::uint8_t
{
    Valid,
    Missing,
    Disabled,
    Unoccupied,
};

struct TxHandle
{
    std::uint8_t handle = 0;
    TxKind kind = TxKind::Disabled;
    double transform[8] = {}; // only for Valid: quaternion/error x 0.0001, translation x 0.01 mm
    bool hasStatus = false;   // port status and frame present (Valid, Missing, DISABLED with data)
    std::uint32_t portStatus = 0;
    std::uint32_t frame = 0;
    bool hasToolInfo = false; // kOptionToolInfo: 20 characters, kept raw
    char toolInfo[21] = {};
    bool hasSingleStray = false; // kOptionSingleStray with a position
    Point3d singleStray;
    std::uint16_t markerCount = 0; // kOptionToolMarkers
    std::uint16_t markerFirst = 0; // index of its first marker in TxReply::toolMarkers
};

struct TxReply
{
    std::uint16_t option = 0;
    int handleCount = 0;
    TxHandle handles[kMaxHandles];
    int toolMarkerCount = 0;
    Point3d toolMarkers[kMaxToolMarkers];
    int strayCount = 0;
    char strayOov[65] = {}; // raw hex digits, ceil(strayCount / 4) of them, NUL-terminated
    Point3d strays[kMaxStrays];
    std::uint16_t systemStatus = 0;

    const TxHandle* find(int handle) const; // null when absent
};

// Decodes a TX reply text (without CRC and CR) for the option sent. Per handle line, after the 0x0001
// part: 0x0002 (20 characters), 0x0004 (MISSING, DISABLED or 3 positions), 0x0008 (count: 2 hex,
// ceil(count/4) out-of-volume hex digits, count x 3 positions), in that order; a line may end early (LF)
// after the 0x0001 part.
bool decodeTx(const char* text, std::size_t size, std::uint16_t option, TxReply& out);

// ---------------------------------------------------------------- port handles

struct PhsrReply
{
    int count = 0;
    std::uint8_t handle[kMaxHandles] = {};
    std::uint16_t status[kMaxHandles] = {}; // 12 bits: 0x001 occupied, 0x010 initialised, 0x020 enabled, ...
};
// "<n: 2 hex>" then n x ("<handle: 2 hex><status: 3 hex>").
bool decodePhsr(const char* text, std::size_t size, PhsrReply& out);

struct PhrqReply
{
    std::uint8_t handle = 0;
};
// "<handle: 2 hex>".
bool decodePhrq(const char* text, std::size_t size, PhrqReply& out);

// Results of the PHINF field getters.
inline constexpr int kPhinfOk = 0;
inline constexpr int kPhinfAbsent = 1;     // the field was not requested by the last PHINF
inline constexpr int kPhinfUnoccupied = 3; // the device answered UNOCCUPIED

struct PhinfReply
{
    std::uint16_t option = 0;
    bool unoccupied = false;
    bool hasToolInfo = false, hasPartNumber = false, hasPortLocation = false;
    char toolInfo[32] = {};      // 31 characters + NUL (option 0x0001)
    std::uint8_t portStatus = 0; // last 2 hex digits of the 0x0001 block
    char partNumber[21] = {};    // 20 characters + NUL (option 0x0004)
    char portLocation[15] = {};  // 14 characters + NUL (option 0x0020)
};
// Fields in increasing option-bit order, no separators; "UNOCCUPIED" gives the default fills
// (tool info "00000000" + 12 spaces + "00000000000", part number 20 spaces, location 14 x '0').
bool decodePhinf(const char* text, std::size_t size, std::uint16_t option, PhinfReply& out);

} // namespace ndi
