#pragma once
// The NDI client's serial port table lives inside the module; a host that loads the module (it never
// links it) reads and replaces it through these C entry points, found with dlsym by the names below.

#include <ZentarikNDI/NDIExport.h>

extern "C"
{

    // names[0..count-1] become port indexes 0..; a negative count (or no names) restores the
    // platform's default table.
    ZENTARIK_NDI_EXPORT void zentarikNdiSetSerialPortNames(const char* const* names, int count);

    // Copies the name of port `index` (0..19) in the current table into buffer (NUL-terminated, cut to
    // size); returns the name's full length, or -1 for an index outside the table.
    ZENTARIK_NDI_EXPORT int zentarikNdiSerialPortName(int index, char* buffer, int size);

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kSetSerialPortNamesSymbol = "zentarikNdiSetSerialPortNames";
inline constexpr const char* kSerialPortNameSymbol = "zentarikNdiSerialPortName";
using SetSerialPortNamesFunction = decltype(&zentarikNdiSetSerialPortNames);
using SerialPortNameFunction = decltype(&zentarikNdiSerialPortName);

} // namespace Zentarik
