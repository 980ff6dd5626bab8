#include <instruments/ThreadSafeInstruments.h>

namespace Zentarik
{

// The stream's list; instantiated once here.
template class ThreadSafeInstruments<NDITrackingInstrumentInfo>;

} // namespace Zentarik
