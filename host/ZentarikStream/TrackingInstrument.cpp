/*
 * Builds an instrument's identity and compares whole instruments.
 */
#include <ZentarikStream/TrackingInstrument.h>

namespace Zentarik
{

// The strings are taken by value and moved in, so temporaries are not copied.
TrackerID::TrackerID(std::string id, std::string modelNumber, std::string name)
    : m_id(std::move(id)), m_modelNumber(std::move(modelNumber)), m_name(std::move(name))
{
}

bool TrackingInstrument::operator==(const TrackingInstrument& other) const
{
    return id == other.id && matrix == other.matrix && quality == other.quality &&
           timestamp == other.timestamp && status == other.status && active == other.active;
}

} // namespace Zentarik
