/*
 * Names and copies the fiducials component.
 */
#include <ZentarikStream/TrackingInstrumentFiducialsData.h>

namespace Zentarik
{

std::string TrackingInstrumentFiducialsData::id() const
{
    return "TrackingInstrumentFiducialsData";
}

std::unique_ptr<DataComponent> TrackingInstrumentFiducialsData::clone() const
{
    // Copies both vectors, so later changes to the source do not reach the clone.
    return std::make_unique<TrackingInstrumentFiducialsData>(*this);
}

} // namespace Zentarik
