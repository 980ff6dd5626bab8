#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <array>
#include <optional>
#include <string>

namespace Zentarik
{

// What the stream needs to talk to the device about one tool; kept beside its TrackingInstrument in
// the instrument list and used as the element of the registered tools.
class ZENTARIK_NDI_EXPORT NDITrackingInstrumentInfo
{
public:
    NDITrackingInstrumentInfo();
    NDITrackingInstrumentInfo(const NDITrackingInstrumentInfo& other);
    NDITrackingInstrumentInfo(NDITrackingInstrumentInfo&& other) noexcept;
    NDITrackingInstrumentInfo& operator=(const NDITrackingInstrumentInfo& other);
    NDITrackingInstrumentInfo& operator=(NDITrackingInstrumentInfo&& other) noexcept;
    ~NDITrackingInstrumentInfo();

    std::string name;    // display name: the ROM file's name, or the name built at discovery
    std::string path;    // ROM geometry file of a passive tool
    int port = -1;       // physical port number
    int portHandle = -1; // handle the device assigned; not saved
    // Tip offset in the tool's own coordinates, mm (from a pivot calibration or the user); saved with
    // the tool's block.
    std::optional<std::array<double, 3>> tip;
};

} // namespace Zentarik
