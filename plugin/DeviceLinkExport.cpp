// Lets a host that loads the module ask a stream how its device link is and which device it opened,
// and end every device wait at once when it shuts down.

#include <ZentarikNDI/NDIDeviceIdentity.h>
#include <ZentarikNDI/NDIDeviceLink.h>
#include <ZentarikNDI/NDIOperatingVolumes.h>
#include <ZentarikNDI/NDIRefusedTools.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <stream/DeviceWake.h>
#include <stream/NDITrackingStream.h>

extern "C"
{

    // The cast gives null for a null stream as well as for one of another kind, so both return
    // false, as does a null out; out is then left untouched.
    bool zentarikNdiDeviceLinkOf(const Zentarik::Stream* stream, Zentarik::NDIDeviceLink* out)
    {
        const auto* ndiStream = dynamic_cast<const Zentarik::NDITrackingStream*>(stream);
        if (ndiStream == nullptr || out == nullptr)
            return false;
        *out = ndiStream->deviceLink();
        return true;
    }

    bool zentarikNdiDeviceIdentityOf(const Zentarik::Stream* stream, Zentarik::NDIDeviceIdentity* out)
    {
        const auto* ndiStream = dynamic_cast<const Zentarik::NDITrackingStream*>(stream);
        if (ndiStream == nullptr || out == nullptr)
            return false;
        *out = ndiStream->deviceIdentity();
        return true;
    }

    // Returns the full number of refused tools, which can exceed what was copied, or -1 when the
    // stream is not an NDI stream. With 5 refused tools and a capacity of 3, 3 are written and 5
    // is returned, so a host can pass a null out first to learn the size.
    int zentarikNdiRefusedToolsOf(const Zentarik::Stream* stream, Zentarik::NDIRefusedTool* out, int capacity)
    {
        const auto* ndiStream = dynamic_cast<const Zentarik::NDITrackingStream*>(stream);
        if (ndiStream == nullptr)
            return -1;
        // The copy and the returned count both come from this one vector, so they agree with each
        // other.
        const std::vector<Zentarik::NDIRefusedTool> refused = ndiStream->refusedTools();
        if (out != nullptr && capacity > 0)
            std::copy_n(refused.begin(),
                        std::min<std::size_t>(refused.size(), static_cast<std::size_t>(capacity)), out);
        return static_cast<int>(refused.size());
    }

    int zentarikNdiOperatingVolumesOf(const Zentarik::Stream* stream, Zentarik::NDIOperatingVolume* out,
                                      int capacity)
    {
        const auto* ndiStream = dynamic_cast<const Zentarik::NDITrackingStream*>(stream);
        if (ndiStream == nullptr)
            return -1;
        const std::vector<std::string> names = ndiStream->maxRangeOptions();
        for (std::size_t i = 0; out != nullptr && i < names.size() && i < static_cast<std::size_t>(capacity);
             ++i)
        {
            out[i] = Zentarik::NDIOperatingVolume{};
            // The entry was zeroed just before and the last byte is never written, so a name that
            // is too long is cut and still ends in a null byte.
            std::strncpy(out[i].name, names[i].c_str(), sizeof out[i].name - 1);
        }
        return static_cast<int>(names.size());
    }

    void zentarikNdiInterruptDeviceWaits()
    {
        Zentarik::DeviceWake::interruptAll();
    }

} // extern "C"
