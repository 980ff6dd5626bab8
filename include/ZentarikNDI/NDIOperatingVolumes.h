#pragma once
// The operating volumes an NDI stream's device reported at its last open ("SFLIST:03"), in the device's
// order: index i is what the stream's range setting i selects.
//
// The module exports the function with a C name, found with dlsym by kOperatingVolumesOfSymbol.

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/Stream.h>

namespace Zentarik
{

// NUL-terminated: "Cube " or "Dome " and the first six volume parameters (mm) joined by "/".
struct NDIOperatingVolume
{
    char name[128] = {};
};

} // namespace Zentarik

extern "C"
{

    // Copies up to `capacity` volumes into out and returns how many the device reported (0 before an
    // open read them); -1 for a null stream or one of another module.
    ZENTARIK_NDI_EXPORT int zentarikNdiOperatingVolumesOf(const Zentarik::Stream* stream,
                                                          Zentarik::NDIOperatingVolume* out, int capacity);

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kOperatingVolumesOfSymbol = "zentarikNdiOperatingVolumesOf";
using OperatingVolumesOfFunction = decltype(&zentarikNdiOperatingVolumesOf);

} // namespace Zentarik
