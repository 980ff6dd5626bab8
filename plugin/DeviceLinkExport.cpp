// Lets a host that loads the module ask a stream how its device link is and which device it opened,
// and end every device wait at once when it shuts down.

#include <ZentarikNDI/NDIDeviceIdentity.h>
#include <ZentarikNDI/NDIDeviceLink.h>

#include <stream/DeviceWake.h>
#include <stream/NDITrackingStream.h>

extern "C"
{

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

    void zentarikNdiInterruptDeviceWaits()
    {
        Zentarik::DeviceWake::interruptAll();
    }

} // extern "C"
