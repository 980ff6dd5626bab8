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
};

} // namespace Zentarik
