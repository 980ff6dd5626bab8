#pragma once

#include <ZentarikNDI/NDIToolStatesData.h>

#include <cstdint>

namespace Zentarik
{

// Port status bits that tell where a tool is relative to the characterised volume.
inline constexpr std::uint32_t kPortOutOfVolume = 0x0040;
inline constexpr std::uint32_t kPortPartlyOutOfVolume = 0x0080;

// The state of a tool from the result of its transform read (ndi::kTransformValid, kTransformMissing,
// kTransformDisabled) and its port status. A tool the device could not see because it is (partly)
// outside the volume gets the volume state; its pose stays absent all the same.
NDIToolState toolStateOf(int transformResult, std::uint32_t portStatus);

} // namespace Zentarik
