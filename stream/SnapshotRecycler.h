#pragma once
// Reusable storage for what the tracking loop adds to each snapshot it publishes: the data components
// it attaches (fiducials, frame number, ...) and the shared pointer's control block. A published
// snapshot hands its components back when its last holder lets it go, and the next frame reuses them
// with the capacity of their lists, so that publishing allocates nothing here once warmed up. The
// snapshot itself and the instrument copy belong to the host.
//
// Thread-safe: the loop takes on the worker thread, snapshots come back on whichever thread drops
// them last. The recycler lives as long as the longest-lived of its snapshots.

#include <ZentarikStream/DataComponent.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace Zentarik
{

class SnapshotRecycler : public std::enable_shared_from_this<SnapshotRecycler>
{
public:
    // Spares kept per component type, and control blocks kept; beyond that they are freed.
    static constexpr std::size_t kSpares = 64;

    static std::shared_ptr<SnapshotRecycler> create();
    ~SnapshotRecycler();
    SnapshotRecycler(const SnapshotRecycler&) = delete;
    SnapshotRecycler& operator=(const SnapshotRecycler&) = delete;

    // A component of type T from the spares, as the last snapshot left it, or a new one. Only the
    // types taken here come back. At most eight types.
    template <typename T> std::unique_ptr<T> take()
    {
        if (std::unique_ptr<DataComponent> spare = takeSpare(typeid(T)))
            return std::unique_ptr<T>(static_cast<T*>(spare.release()));
        return std::make_unique<T>();
    }

    // The snapshot held for publication; its components of the types taken here come back when the
    // last holder lets it go.
    std::shared_ptr<const TrackingStreamData> publish(std::unique_ptr<TrackingStreamData> snapshot);

    // Spare components of type T waiting for reuse (for tests).
    template <typename T> std::size_t spares() const { return sparesOf(typeid(T)); }

private:
    template <typename U> friend class RecyclerAllocator;
    struct GiveBack;

    SnapshotRecycler();
    std::unique_ptr<DataComponent> takeSpare(const std::type_info& type);
    std::size_t sparesOf(const std::type_info& type) const;
    void giveBack(const TrackingStreamData* snapshot);
    void* allocateBlock(std::size_t size);
    void deallocateBlock(void* block, std::size_t size);

    struct Spares
    {
        const std::type_info* type = nullptr;
        std::vector<std::unique_ptr<DataComponent>> items;
    };

    mutable std::mutex m_mutex;
    std::array<Spares, 8> m_spares;
    std::vector<void*> m_blocks; // free control blocks of kBlockSize bytes
};

} // namespace Zentarik
