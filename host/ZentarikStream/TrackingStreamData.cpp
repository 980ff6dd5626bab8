#include <ZentarikStream/TrackingStreamData.h>

namespace Zentarik
{

TrackingStreamData::TrackingStreamData(const TrackingStream* stream,
                                       std::vector<TrackingInstrument> instruments, std::int64_t timestamp)
    : m_stream(stream), m_instruments(std::move(instruments)), m_timestamp(timestamp)
{
}

TrackingStreamData::TrackingStreamData(const TrackingStreamData& other)
    : m_stream(other.m_stream), m_instruments(other.m_instruments), m_timestamp(other.m_timestamp)
{
    m_components.reserve(other.m_components.size());
    for (const auto& c : other.m_components)
        m_components.push_back(c->clone());
}

TrackingStreamData& TrackingStreamData::operator=(const TrackingStreamData& other)
{
    if (this != &other)
    {
        TrackingStreamData copy(other);
        m_stream = copy.m_stream;
        m_instruments = std::move(copy.m_instruments);
        m_timestamp = copy.m_timestamp;
        m_components = std::move(copy.m_components);
    }
    return *this;
}

TrackingStreamData::~TrackingStreamData() = default;

DataComponent* TrackingStreamData::addComponent(std::unique_ptr<DataComponent> component)
{
    if (!component)
        return nullptr;
    const DataComponent& added = *component;
    for (auto& c : m_components)
        if (typeid(*c) == typeid(added))
        {
            c = std::move(component);
            return c.get();
        }
    m_components.push_back(std::move(component));
    return m_components.back().get();
}

} // namespace Zentarik
