#pragma once
// Which device an NDI stream is connected to: model, serial number, firmware and API revision, read
// once per open from the device's version replies ("VER:0" and "APIREV:"). A reconnect compares the
// serial number: a different device at the same address does not resume under the old instruments.
//
// Everything but the exported function is inline, so that a host can read it with this header alone.
// The module exports the function with a C name, found with dlsym by kDeviceIdentityOfSymbol.

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/Stream.h>

#include <string>

namespace Zentarik
{

// Fields are NUL-terminated texts as the device gave them (trimmed); "" when the device did not say.
struct NDIDeviceIdentity
{
    char model[64] = {};        // "Polaris Vega", "Polaris Vicra", "Aurora", ... (VER's first line)
    char serialNumber[32] = {}; // VER's "NDI S/N:"
    char firmware[64] = {};     // VER's "Freeze Tag:"
    char apiRevision[32] = {};  // APIREV's reply, e.g. "G.003.001" (inside the module: ndi::parseApiRevision)
};

// True once an open has read the identity (at least a model or a serial number).
inline bool hasIdentity(const NDIDeviceIdentity& d)
{
    return d.model[0] != '\0' || d.serialNumber[0] != '\0';
}

// "Polaris Vega, serial number P9-00123, firmware 011.003, API G.003.001"; the parts the device did
// not give are left out; "" without an identity.
inline std::string deviceIdentityText(const NDIDeviceIdentity& d)
{
    std::string text = d.model;
    auto add = [&text](const char* label, const char* value)
    {
        if (value[0] == '\0')
            return;
        if (!text.empty())
            text += ", ";
        text += label;
        text += value;
    };
    add("serial number ", d.serialNumber);
    add("firmware ", d.firmware);
    add("API ", d.apiRevision);
    return text;
}

} // namespace Zentarik

extern "C"
{

    // Reads the identity of the device a stream of this module opened last into *out (kept until the
    // next open begins; "" fields before the first one); false (out untouched) for a null stream or
    // one of another module.
    ZENTARIK_NDI_EXPORT bool zentarikNdiDeviceIdentityOf(const Zentarik::Stream* stream,
                                                         Zentarik::NDIDeviceIdentity* out);

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kDeviceIdentityOfSymbol = "zentarikNdiDeviceIdentityOf";
using DeviceIdentityOfFunction = decltype(&zentarikNdiDeviceIdentityOf);

} // namespace Zentarik
