#pragma once
// OpenIGTLink messages of the runner's server, packed with the OpenIGTLink library into the bytes sent to
// every client (protocol version 2 headers, which every receiver reads), and the header of what clients
// send. Matrices are tool to tracker, in mm, row-major as the library holds them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nditrack
{

struct ToolPose;

// One packed message: header and body with its CRC, as sent.
using IgtlPacket = std::shared_ptr<const std::vector<std::uint8_t>>;

// Header and device names hold at most 20 bytes.
inline constexpr std::size_t kIgtlNameBytes = 20;
inline constexpr std::size_t kIgtlHeaderBytes = 58;
inline constexpr const char* kIgtlTrackerName = "Tracker";
inline constexpr const char* kIgtlStraysName = "StrayMarkers";

// A tool with a pose in the frame, as the server sends it.
struct IgtlTool
{
    std::string deviceName; // at most kIgtlNameBytes bytes
    const ToolPose* pose = nullptr;
};

// The 4x4 tool-to-tracker matrix of a pose (row-major, mm), from the printed position and quaternion.
std::array<std::array<float, 4>, 4> igtlMatrixOf(const ToolPose& pose);

// TRANSFORM of one tool, stamped with the frame's host time (ms since the epoch).
IgtlPacket packTransform(const std::string& deviceName, const ToolPose& pose, std::int64_t timeMs);
// TDATA with one 6D element per tool, named after the tool's device name.
IgtlPacket packTrackingData(const std::vector<IgtlTool>& tools, std::int64_t timeMs);
// POINT with one element per stray marker (mm).
IgtlPacket packStrayPoints(const std::vector<std::array<double, 3>>& strays, std::int64_t timeMs);
// STATUS naming a device and its state; `code` is one of the library's status codes.
IgtlPacket packStatus(const std::string& deviceName, int code, const std::string& state,
                      const std::string& text, std::int64_t timeMs);
// RTS_TDATA answering STT_TDATA or STP_TDATA (success).
IgtlPacket packTrackingDataReply();

// The library's status code for a tool state ("ok", "missing", "disabled", ...).
int igtlStatusCodeOf(const std::string& state);
// The library's status codes for a device that is connected or lost.
int igtlDeviceStatusCode(bool connected);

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
// The resolution (ms) asked by an STT_TDATA body of a version 1 header; 0 when it has none.
std::int32_t igtlRequestedResolution(const IgtlRequestHeader& header,
                                     const std::vector<std::uint8_t>& message);

} // namespace nditrack
