#pragma once
// Device-side encoder of the Polaris Vega's BX2 reply: field values to the exact body bytes a Vega
// sends (little-endian, IEEE single floats). The container and component layout is built here alone;
// the client's decoder is never used, and the vectors judge both.

#include "ndisim/Replies.h"

#include <cstdint>
#include <vector>

namespace ndisim
{

namespace bx2
{
// Component types.
inline constexpr std::uint16_t Frame = 0x0001;
inline constexpr std::uint16_t SixD = 0x0002;
inline constexpr std::uint16_t ThreeD = 0x0003;
inline constexpr std::uint16_t Buttons = 0x0004;
inline constexpr std::uint16_t Alerts = 0x0012;
// 6D status: bit 8 = no pose follows; bits 13-15 the face.
inline constexpr std::uint16_t NoTransform = 0x0100;
inline constexpr std::uint16_t TooFewMarkers = 13;
inline constexpr std::uint16_t ToolMissing = 31;
inline constexpr std::uint16_t PartlyOutOfVolume = 3;
inline constexpr std::uint16_t OutOfVolume = 9;
inline constexpr std::uint8_t MarkerMissing = 0x01;
inline constexpr std::uint16_t StrayGroup = 0xFFFF;
// Condition types.
inline constexpr std::uint8_t Fault = 0;
inline constexpr std::uint8_t Alert = 1;
inline constexpr std::uint8_t Event = 2;
} // namespace bx2

struct Bx2Tool
{
    std::uint16_t handle = 0;
    std::uint16_t status = 0;                                // the pose is sent when bit 8 is clear
    std::array<double, 8> transform{1, 0, 0, 0, 0, 0, 0, 0}; // q0 qx qy qz, tx ty tz (mm), RMS error (mm)
};

struct Bx2Marker
{
    std::uint8_t status = 0; // a missing marker (0x01) is sent without x, y, z
    std::uint16_t index = 0;
    Vec3 position;
};

struct Bx2MarkerGroup
{
    std::uint16_t handle = 0; // bx2::StrayGroup for stray markers
    std::vector<Bx2Marker> markers;
};

struct Bx2ButtonGroup
{
    std::uint16_t handle = 0xFFFF;
    std::vector<std::uint8_t> states; // one byte each, padded to 4
};

struct Bx2Condition
{
    std::uint8_t type = 0; // bx2::Fault / Alert / Event
    std::uint16_t code = 0;
    bool operator==(const Bx2Condition&) const = default;
};

struct Bx2FrameItem
{
    std::uint8_t type = 2; // passive
    std::uint8_t sequenceIndex = 0;
    std::uint16_t status = 0;
    std::uint32_t number = 0;
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    // Components in this order, each only when its flag is set: alerts, buttons, 6D, 3D.
    bool withAlerts = true;
    std::vector<Bx2Condition> alerts;
    bool withButtons = false;
    std::vector<Bx2ButtonGroup> buttons;
    bool with6d = true;
    std::vector<Bx2Tool> tools;
    bool with3d = false;
    std::vector<Bx2MarkerGroup> markers;
};

// BX2 body: container version 1 holding one frame component with the items (none: an empty one).
Bytes encodeBx2Body(const std::vector<Bx2FrameItem>& items);

// The Position Sensor alert-mask bit of a condition, or 0 for one without a bit (events, unknown codes).
std::uint32_t alertMaskBit(const Bx2Condition& condition);

} // namespace ndisim
