// The stream's member definitions are split by concern into the .ipp files below; this is the only
// file that includes them, so every member is compiled once, for the three system types (exported
// through the class template's own attribute).
#include "stream/PolarisAuroraTrackingStream.h"

#include "stream/DeviceAddress.h"
#include "stream/OpenProblems.h"
#include "stream/WireLog.h"

#include <instruments/ThreadSafeInstruments.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <ndi/Connection.h>
#include <ndi/Errors.h>
#include <ndi/SerialPorts.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "stream/StreamConfiguration.ipp"
#include "stream/StreamLifecycle.ipp"
#include "stream/StreamOpen.ipp"
#include "stream/ToolSetup.ipp"
#include "stream/TrackingLoop.ipp"
#include "stream/Volumes.ipp"

// After the loop, whose helpers it uses.
#include "stream/DeviceKeeping.ipp"

namespace Zentarik
{

template class PolarisAuroraTrackingStream<SystemType::PolarisSerial>;
template class PolarisAuroraTrackingStream<SystemType::PolarisVega>;
template class PolarisAuroraTrackingStream<SystemType::Aurora>;

} // namespace Zentarik
