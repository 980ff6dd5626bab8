#include <stream/SnapshotRecycler.h>

#include <new>
#include <utility>

namespace Zentarik
{

namespace
{
// Control blocks up to this size are kept; the shared pointer's with our deleter and allocator is
// well below it.
constexpr std::size_t kBlockSize = 128;
} // namespace

// Allocates the shared pointer's control block from the recycler's kept blocks. It holds the recycler
// alive: the control block is freed through a copy of it after everything else in it is gone.
template <typename U> class RecyclerAllocator
{
public:
    using value_type = U;

    explicit RecyclerAllocator(std::shared_ptr<SnapshotRecycler> home) : m_home(std::move(home)) {}
    template <typename V> RecyclerAllocator(const RecyclerAllocator<V>& other) : m_home(other.m_home) {}

    U* allocate(std::size_t n) { return static_cast<U*>(m_home->allocateBlock(n * sizeof(U))); }
    void deallocate(U* p, std::size_t n) { m_home->deallocateBlock(p, n * sizeof(U)); }

    template <typename V> bool operator==(const RecyclerAllocator<V>& other) const
    {
        return m_home == other.m_home;
    }

private:
    template <typename V> friend class RecyclerAllocator;
    std::shared_ptr<SnapshotRecycler> m_home;
};

// The snapshot's deleter; the allocator beside it in the control block keeps the recycler alive.
struct SnapshotRecycler::GiveBack
{
    SnapshotRecycler* home;
    void operator()(const TrackingStreamData* snapshot) const { home->giveBack(snapshot); }
};

SnapshotRecycler::SnapshotRecycler()
{
    m_blocks.reserve(kSpares);
}

SnapshotRecycler::~SnapshotRecycler()
{
    for (void* block : m_blocks)
        ::operator delete(block);
}

std::shared_ptr<SnapshotRecycler> SnapshotRecycler::create()
{
    return std::shared_ptr<SnapshotRecycler>(new SnapshotRecycler());
}

std::unique_ptr<DataComponent> SnapshotRecycler::takeSpare(const std::type_info& type)
{
    std::lock_guard lock(m_mutex);
    for (Spares& s : m_spares)
    {
        if (s.type == nullptr)
        {
            // The first take of a type claims a slot; from now on its components come back.
            s.type = &type;
            s.items.reserve(kSpares);
            return nullptr;
        }
        if (*s.type == type)
        {
            if (s.items.empty())
                return nullptr;
            std::unique_ptr<DataComponent> spare = std::move(s.items.back());
            s.items.pop_back();
            return spare;
        }
    }
    return nullptr;
}

std::size_t SnapshotRecycler::sparesOf(const std::type_info& type) const
{
    std::lock_guard lock(m_mutex);
    for (const Spares& s : m_spares)
        if (s.type != nullptr && *s.type == type)
            return s.items.size();
    return 0;
}

std::shared_ptr<const TrackingStreamData>
SnapshotRecycler::publish(std::unique_ptr<TrackingStreamData> snapshot)
{
    return std::shared_ptr<const TrackingStreamData>(
        snapshot.release(), GiveBack{this}, RecyclerAllocator<TrackingStreamData>(shared_from_this()));
}

void SnapshotRecycler::giveBack(const TrackingStreamData* snapshot)
{
    if (snapshot == nullptr)
        return;
    // The host made the snapshot non-const and nobody holds it any more: its components are ours
    // again. Those of the types taken here are moved out before the snapshot goes.
    auto& components = const_cast<std::vector<std::unique_ptr<DataComponent>>&>(snapshot->components());
    {
        std::lock_guard lock(m_mutex);
        for (std::unique_ptr<DataComponent>& c : components)
        {
            if (!c)
                continue;
            const std::type_info& type = typeid(*c);
            for (Spares& s : m_spares)
            {
                if (s.type != nullptr && *s.type == type)
                {
                    if (s.items.size() < kSpares)
                        s.items.push_back(std::move(c));
                    break;
                }
            }
        }
    }
    delete snapshot;
}

void* SnapshotRecycler::allocateBlock(std::size_t size)
{
    if (size <= kBlockSize)
    {
        std::lock_guard lock(m_mutex);
        if (!m_blocks.empty())
        {
            void* block = m_blocks.back();
            m_blocks.pop_back();
            return block;
        }
    }
    return ::operator new(size <= kBlockSize ? kBlockSize : size);
}

void SnapshotRecycler::deallocateBlock(void* block, std::size_t size)
{
    if (size <= kBlockSize)
    {
        std::lock_guard lock(m_mutex);
        if (m_blocks.size() < kSpares)
        {
            m_blocks.push_back(block);
            return;
        }
    }
    ::operator delete(block);
}

} // namespace Zentarik
