#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/DataComponent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zentarik
{

// What the device said of a tool in one frame, from the reply's handle status and port status.
enum class NDIToolState : std::uint8_t
{
    Ok,                // seen, inside the characterised volume
    PartlyOutOfVolume, // seen, some markers outside the characterised volume (port status 0x80)
    OutOfVolume,       // outside the characterised volume (port status 0x40)
    Missing,           // known but not seen
    Disabled,          // disabled by the device, or not in its reply
    Off,               // switched off by the user (the panel's Active box, TrackingStream::setActive)
    Late,              // seen, but the reply came more than the late bound after its query (see
                       // NDIPollStatistics::lateBoundUs): the pose is that much older than the frame time
};

// The word used for a state in outputs and the panel ("ok", "partly-out-of-volume", ...).
inline const char* toolStateName(NDIToolState state)
{
    switch (state)
    {
    case NDIToolState::Ok:
        return "ok";
    case NDIToolState::PartlyOutOfVolume:
        return "partly-out-of-volume";
    case NDIToolState::OutOfVolume:
        return "out-of-volume";
    case NDIToolState::Missing:
        return "missing";
    case NDIToolState::Disabled:
        return "disabled";
    case NDIToolState::Off:
        return "off";
    case NDIToolState::Late:
        return "late";
    }
    return "disabled";
}

// One instrument of a frame. The instrument's matrix and quality only mean something when hasPose.
struct NDIToolStatus
{
    std::string id; // the instrument's TrackerID ID
    NDIToolState state = NDIToolState::Disabled;
    bool hasPose = false;         // the device gave a transform for this frame
    double rmsErrorMm = 0.0;      // the transform's RMS fit error in mm (when hasPose)
    std::uint32_t portStatus = 0; // the reply's port status bits (0 when the reply holds none)
    // Why a tool has no pose, where the device says it (BX2): "too-few-markers", "ir-interference",
    // "bad-fit", "buffer-limit", "algorithm-limit", "fell-behind", "sensors-out-of-sync",
    // "processing-exception", "tool-missing", "not-enabled", "unplugged", "code-NN" for other codes;
    // empty otherwise.
    std::string reason;
};

// The per-tool states of a published snapshot, one entry per instrument of the snapshot. Everything
// is inline so that a host can read it with this header alone, without linking the module.
class ZENTARIK_NDI_EXPORT NDIToolStatesData : public DataComponent
{
public:
    std::string id() const override { return "NDIToolStatesData"; }
    std::unique_ptr<DataComponent> clone() const override
    {
        return std::make_unique<NDIToolStatesData>(*this);
    }

    // The entry of an instrument ID, or null.
    const NDIToolStatus* find(const std::string& instrumentId) const
    {
        for (const NDIToolStatus& t : tools)
            if (t.id == instrumentId)
                return &t;
        return nullptr;
    }

    std::vector<NDIToolStatus> tools;
};

} // namespace Zentarik
