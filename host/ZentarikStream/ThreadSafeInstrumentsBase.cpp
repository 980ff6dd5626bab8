/*
 * Provides the defaulted constructor and virtual destructor of the instrument list interface.
 */
#include <ZentarikStream/ThreadSafeInstrumentsBase.h>

namespace Zentarik
{

ThreadSafeInstrumentsBase::ThreadSafeInstrumentsBase() = default;
ThreadSafeInstrumentsBase::~ThreadSafeInstrumentsBase() = default;

} // namespace Zentarik
