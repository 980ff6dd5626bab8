#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/DataComponent.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Zentarik
{

// The device frame number of a published snapshot (the main instrument's, as the new-frame check read
// it). Everything is inline so that a host can read it with this header alone, without linking the
// module.
class ZENTARIK_NDI_EXPORT NDIFrameNumberData : public DataComponent
{
public:
    explicit NDIFrameNumberData(std::uint32_t frame = 0) : frameNumber(frame) {}

    std::string id() const override { return "NDIFrameNumberData"; }
    std::unique_ptr<DataComponent> clone() const override
    {
        return std::make_unique<NDIFrameNumberData>(*this);
    }

    std::uint32_t frameNumber;
    // The device's time stamp of that frame (Polaris Vega with BX2: UTC of its PTP-disciplined clock,
    // seconds since 1970-01-01 and nanoseconds, as the device gives it); absent from other replies.
    bool hasDeviceTime = false;
    std::uint32_t deviceSeconds = 0;
    std::uint32_t deviceNanoseconds = 0;
};

} // namespace Zentarik
