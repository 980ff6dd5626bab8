#pragma once

#include <memory>
#include <string>

namespace Zentarik
{

// Extra data attached to a data object or snapshot; a holder keeps at most one component per type.
class DataComponent
{
public:
    virtual ~DataComponent();
    // Name of the component type, e.g. "TrackingInstrumentFiducialsData".
    virtual std::string id() const = 0;
    virtual std::unique_ptr<DataComponent> clone() const = 0;
};

} // namespace Zentarik
