/*
 * Supplies member-wise construction, copying, moving and destruction for a tool's record, whose
 * members are plain values that clean up after themselves.
 */
#include <instruments/NDITrackingInstrumentInfo.h>

namespace Zentarik
{

// Defined out of line so that the module exports them.
NDITrackingInstrumentInfo::NDITrackingInstrumentInfo() = default;
NDITrackingInstrumentInfo::NDITrackingInstrumentInfo(const NDITrackingInstrumentInfo& other) = default;
// Being noexcept lets a growing std::vector move its elements instead of copying their strings.
NDITrackingInstrumentInfo::NDITrackingInstrumentInfo(NDITrackingInstrumentInfo&& other) noexcept = default;
NDITrackingInstrumentInfo&
NDITrackingInstrumentInfo::operator=(const NDITrackingInstrumentInfo& other) = default;
NDITrackingInstrumentInfo&
NDITrackingInstrumentInfo::operator=(NDITrackingInstrumentInfo&& other) noexcept = default;
NDITrackingInstrumentInfo::~NDITrackingInstrumentInfo() = default;

} // namespace Zentarik
