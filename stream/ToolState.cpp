/*
 * Reduces a transform result and port status to one state. Order matters: Disabled comes first,
 * then the volume bits, even for a valid transform; 0x00C0 has both bits and gives OutOfVolume.
 */
#include "stream/ToolState.h"

#include <ndi/Replies.h>

namespace Zentarik
{

NDIToolState toolStateOf(int transformResult, std::uint32_t portStatus)
{
    if (transformResult != ndi::kTransformValid && transformResult != ndi::kTransformMissing)
    {
        return NDIToolState::Disabled;
    }
    if ((portStatus & kPortOutOfVolume) != 0)
    {
        return NDIToolState::OutOfVolume;
    }
    if ((portStatus & kPortPartlyOutOfVolume) != 0)
    {
        return NDIToolState::PartlyOutOfVolume;
    }
    return transformResult == ndi::kTransformValid ? NDIToolState::Ok : NDIToolState::Missing;
}

} // namespace Zentarik
