/*
 * Builds, copies and recycles snapshots. The class's own operator new and delete pass each heap
 * snapshot's block through one mutex-guarded stack, so threads can create and drop snapshots
 * concurrently. Only the object's block is reused; its vectors still allocate their own storage.
 * Copying clones every component, and addComponent keeps at most one per dynamic type.
 */
#include <ZentarikStream/TrackingStreamData.h>

#include <mutex>
#include <new>

namespace Zentarik
{

namespace
{

// Storage of dropped snapshots. Never destroyed, so that a snapshot dropped during exit still finds it.
struct SnapshotStore
{
    static constexpr std::size_t kKept = 64;
    std::mutex mutex;
    void* kept[kKept] = {};
    std::size_t count = 0;
};

SnapshotStore& snapshotStore()
{
    static SnapshotStore* store = new SnapshotStore;
    return *store;
}

// Components a snapshot usually gets without growing its list.
constexpr std::size_t kUsualComponents = 4;

} // namespace

void* TrackingStreamData::operator new(std::size_t size)
{
    // A derived class would inherit this operator, so only requests of exactly this size may take
    // a kept block.
    if (size == sizeof(TrackingStreamData))
    {
        SnapshotStore& store = snapshotStore();
        std::lock_guard lock(store.mutex);
        if (store.count > 0)
            return store.kept[--store.count];
    }
    return ::operator new(size);
}

void TrackingStreamData::operator delete(void* p, std::size_t size) noexcept
{
    if (p == nullptr)
        return;
    if (size == sizeof(TrackingStreamData))
    {
        SnapshotStore& store = snapshotStore();
        std::lock_guard lock(store.mutex);
        // With 64 blocks kept, the next one dropped goes back to the global heap.
        if (store.count < SnapshotStore::kKept)
        {
            store.kept[store.count++] = p;
            return;
        }
    }
    ::operator delete(p);
}

TrackingStreamData::TrackingStreamData(const TrackingStream* stream,
                                       std::vector<TrackingInstrument> instruments, std::int64_t timestamp)
    : m_stream(stream), m_instruments(std::move(instruments)), m_timestamp(timestamp)
{
    m_components.reserve(kUsualComponents);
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
        // Cloning into a local first leaves this object unchanged if a clone throws; the moves
        // below cannot throw.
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
            // Destroys the old component, so pointers handed out earlier for this type dangle.
            c = std::move(component);
            return c.get();
        }
    // Growth moves the owning pointers, not the components, so pointers returned earlier stay
    // valid.
    m_components.push_back(std::move(component));
    return m_components.back().get();
}

} // namespace Zentarik
