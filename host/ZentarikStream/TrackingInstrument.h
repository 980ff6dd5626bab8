#pragma once

#include <ZentarikStream/Matrix4.h>

#include <cstdint>
#include <string>

namespace Zentarik
{

// Identity of an instrument: its unique ID, model number and display name.
class TrackerID
{
public:
    TrackerID() = default;
    // Arguments in this order: ID, model number, name.
    TrackerID(std::string id, std::string modelNumber, std::string name);

    const std::string& ID() const { return m_id; }
    const std::string& modelNumber() const { return m_modelNumber; }
    const std::string& name() const { return m_name; }
    void setID(const std::string& id) { m_id = id; }
    void setModelNumber(const std::string& modelNumber) { m_modelNumber = modelNumber; }
    void setName(const std::string& name) { m_name = name; }

    bool operator==(const TrackerID&) const = default;

private:
    std::string m_id;
    std::string m_modelNumber;
    std::string m_name;
};

// One tracked instrument as published by a tracking stream.
struct TrackingInstrument
{
    TrackerID id;
    Matrix4 matrix = identityMatrix4(); // instrument to tracker coordinates, millimetres, column-major
    double quality = 0.0;               // 1 best; 0 not usable
    std::int64_t timestamp = 0;         // milliseconds
    std::uint32_t status = 0;
    bool active = false;

    // Field-by-field; doubles compare as doubles, so a NaN never equals anything.
    bool operator==(const TrackingInstrument& other) const;
    bool operator!=(const TrackingInstrument& other) const { return !(*this == other); }
};

} // namespace Zentarik
