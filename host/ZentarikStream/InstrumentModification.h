#pragma once

#include <ZentarikCore/Flags.h>

namespace Zentarik
{

// What an operation of an instrument list changed (bits; combine into Flags<InstrumentModification>).
enum class InstrumentModification : unsigned
{
    TrackingDataChanged = 1,   // pose, quality, timestamp or status of at least one instrument
    MainInstrumentChanged = 2, // the main instrument
    InstrumentsChanged = 4,    // instruments added or removed, or a name or model number changed
};

ZENTARIK_DECLARE_FLAG_OPERATORS(InstrumentModification)

using InstrumentModifications = Flags<InstrumentModification>;

} // namespace Zentarik
