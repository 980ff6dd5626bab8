#pragma once

#include <ZentarikStream/DataComponent.h>
#include <ZentarikStream/TrackingInstrument.h>

#include <cstddef>
#include <memory>
#include <typeinfo>
#include <vector>

namespace Zentarik
{

class TrackingStream;

// Snapshot of a tracking stream at one moment: copies of its instruments and data components
// (at most one per component type). Immutable once published.
class TrackingStreamData
{
public:
    TrackingStreamData(const TrackingStream* stream, std::vector<TrackingInstrument> instruments,
                       std::int64_t timestamp);
    TrackingStreamData(const TrackingStreamData& other); // deep copy of the components
    TrackingStreamData& operator=(const TrackingStreamData& other);
    ~TrackingStreamData();

    // Snapshots are made and dropped once per frame: the storage of dropped ones is kept for the next.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    // The stream it was taken from (not owned; may be gone by the time a receiver looks).
    const TrackingStream* stream() const { return m_stream; }
    // Host time the snapshot was taken, milliseconds since the epoch of the system clock.
    std::int64_t timestamp() const { return m_timestamp; }
    const std::vector<TrackingInstrument>& instruments() const { return m_instruments; }

    // Adds a component, replacing one of the same type (which keeps its position), or appends it.
    // Returns the stored component. A null component is ignored (returns null).
    DataComponent* addComponent(std::unique_ptr<DataComponent> component);
    const std::vector<std::unique_ptr<DataComponent>>& components() const { return m_components; }
    // The component of type T, or null.
    template <typename T> const T* component() const
    {
        for (const auto& c : m_components)
            if (typeid(*c) == typeid(T))
                return static_cast<const T*>(c.get());
        return nullptr;
    }

private:
    const TrackingStream* m_stream;
    std::vector<TrackingInstrument> m_instruments;
    std::int64_t m_timestamp;
    std::vector<std::unique_ptr<DataComponent>> m_components;
};

} // namespace Zentarik
