#pragma once

#include <ZentarikStream/DataComponent.h>

#include <array>
#include <cstdint>
#include <vector>

namespace Zentarik
{

// Unassigned marker positions of one tracking frame: points and a parallel list of identifiers.
class TrackingInstrumentFiducialsData : public DataComponent
{
public:
    using Point = std::array<double, 3>; // x, y, z in millimetres, tracker coordinates

    TrackingInstrumentFiducialsData() = default;

    std::string id() const override; // "TrackingInstrumentFiducialsData"
    std::unique_ptr<DataComponent> clone() const override;

    std::vector<Point> points;
    std::vector<std::uint64_t> ids; // same length as points
};

} // namespace Zentarik
