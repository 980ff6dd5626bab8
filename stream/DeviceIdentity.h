#pragma once
// The device identity from the text of the version replies; pure, no I/O.

#include <ZentarikNDI/NDIDeviceIdentity.h>

#include <string_view>

namespace Zentarik
{

// From a "VER:0" reply ("<model> Control Firmware", "NDI S/N: <serial>", "Freeze Tag: <firmware>"
// lines, LF between them; any other lines ignored) and an "APIREV:" reply ("G.003.001"; "" when
// refused). Fields too long for the record are cut at its size.
NDIDeviceIdentity identityFromReplies(std::string_view version, std::string_view apiRevision);

} // namespace Zentarik
