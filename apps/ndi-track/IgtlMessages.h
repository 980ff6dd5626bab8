#pragma once
// OpenIGTLink messages of the runner's server, packed with the OpenIGTLink library into the bytes sent to
// every client (protocol version 2 headers, which every receiver reads), and the header of what clients
// send. Matrices are tool to tracker, in mm, row-major as the library holds them.

#include "ToolNames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nditrack
{

struct ToolPose;

// One packed message: header and body with its CRC, as sent.
using IgtlPacket = std::shared_ptr<const std::vector<std::uint8_t>>;

// Header and device names hold at most 20 bytes.
inline constexpr std::size_t kIgtlNameBytes = kDeviceNameBytes;
inline constexpr std::size_t kIgtlHeaderBytes = 58;
inline constexpr const char* kIgtlTrackerName = kTrackerDeviceName;
inline constexpr const char* kIgtlStraysName = "StrayMarkers";

// A tool with a pose in the frame, as the server sends it (its tip's when `tip` is set).
struct IgtlTool
{
    std::string deviceName; // at most kIgtlNameBytes bytes
    const ToolPose* pose = nullptr;
    const std::array<double, 3>* tip = nullptr;
};

// The 4x4 tool-to-tracker matrix of a pose (row-major, mm), from the printed position and quaternion.
std::array<std::array<float, 4>, 4> igtlMatrixOf(const ToolPose& pose);

// The same with the translation replaced by a point of the same space (a tool's tip).
std::array<std::array<float, 4>, 4> igtlMatrixAt(const ToolPose& pose, const std::array<double, 3>& point);

// TRANSFORM of one tool, stamped with the frame's host time (ms since the epoch).
IgtlPacket packTransform(const std::string& deviceName, const ToolPose& pose, std::int64_t timeMs);
// TRANSFORM of a tool's tip: the tool's rotation at the tip's position.
IgtlPacket packTipTransform(const std::string& deviceName, const ToolPose& pose,
                            const std::array<double, 3>& tip, std::int64_t timeMs);
// TDATA with one 6D element per tool, named after the tool's device name.
IgtlPacket packTrackingData(const std::vector<IgtlTool>& tools, std::int64_t timeMs);
// POINT with one element per stray marker (mm).
IgtlPacket packStrayPoints(const std::vector<std::array<double, 3>>& strays, std::int64_t timeMs);
// STATUS naming a device and its state; `code` is one of the library's status codes.
IgtlPacket packStatus(const std::string& deviceName, int code, const std::string& state,
                      const std::string& text, std::int64_t timeMs);
// RTS_TDATA answering STT_TDATA or STP_TDATA (success).
IgtlPacket packTrackingDataReply();

// The library's status code for a tool state: 1 ok; 4 missing or reference-missing (not found); 8 out of
// volume or partly (overflow); 15 disabled or off; 7 late (time-out).
int igtlStatusCodeOf(const std::string& state);
// The library's status codes for a device that is connected or lost.
int igtlDeviceStatusCode(bool connected);
// The library's status code for a request that is not served.
int igtlUnsupportedCode();

// What the header of a client's message says.
struct IgtlRequestHeader
{
    enum class Check
    {
        Ok,
        Malformed, // unknown header version or a type name that is not text: the byte stream is lost
    };
    Check check = Check::Malformed;
    std::uint16_t version = 0;
    std::string type;
    std::string deviceName;
    std::uint64_t bodySize = 0;
    std::uint64_t crc = 0;
};

// Reads the 58-byte header at `bytes`.
IgtlRequestHeader parseIgtlHeader(const std::uint8_t* bytes);
// Whether a body matches its header's CRC.
bool igtlBodyCrcMatches(const IgtlRequestHeader& header, const std::uint8_t* body);
// The resolution (ms, unsigned as the protocol has it) asked by a whole STT_TDATA message (header and
// body): version 1 headers carry it at the start of the body, version 2 ones after the extended header;
// 0 (every frame) when the body is too short to hold it.
std::uint32_t igtlRequestedResolution(const IgtlRequestHeader& header,
                                      const std::vector<std::uint8_t>& message);

// Cuts what a client sends into messages, whatever the pieces it arrives in: requests (GET_*, STT_TDATA,
// STP_TDATA) with a body of at most 4096 bytes are handed over whole (header and body, CRC checked);
// others are skipped unread and counted. No socket: the server feeds it what it receives.
class IgtlRequestReader
{
public:
    // What a message was taken for.
    enum class Outcome
    {
        Request, // whole, CRC right: to be answered
        Ignored, // unknown type, a body too large for a request, or a wrong CRC
    };
    using Handler = std::function<void(Outcome outcome, const IgtlRequestHeader& header,
                                       const std::vector<std::uint8_t>& message)>;

    // Feeds the bytes; calls `handler` for each message they complete. False once the byte stream is lost
    // (a malformed header, a body size beyond 64 MiB), with `why` set: the client is to be disconnected.
    bool feed(const std::uint8_t* data, std::size_t size, const Handler& handler, std::string& why);

private:
    std::vector<std::uint8_t> m_in; // the message being read: header, then body
    bool m_haveHeader = false;
    IgtlRequestHeader m_header;
    std::uint64_t m_skip = 0; // body bytes still to discard
};

} // namespace nditrack
