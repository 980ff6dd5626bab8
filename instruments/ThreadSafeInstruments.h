/*
 * Keeps a stream's instruments in one sorted map and hands readers copies, so what they hold does
 * not change under them. The mutators find an entry by ID, alter it and, except for setActive,
 * return flags that tell the caller what kind of change to announce. The create overloads all end
 * in insert, and a new main ID is stored through selectMain, which sets the matching index. The
 * callback methods save the record in m_before, run the callback on the live record and let
 * changeCheck compare the two. The private helpers take no lock themselves, because locking the
 * mutex a second time would deadlock.
 */
#pragma once

#include <ZentarikCore/FunctionRef.h>
#include <ZentarikCore/Log.h>
#include <ZentarikStream/ThreadSafeInstrumentsBase.h>
#include <instruments/NDITrackingInstrumentInfo.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{

// Instrument list of a tracking stream: TrackingInstrument records keyed by ID (ordered byte-wise),
// each with an optional owned special object of type T, and the main-instrument selection, all under
// one non-recursive mutex held for the whole of every operation (callbacks included: they must not call
// back into the list). Nothing here emits signals; changes are returned as flags.
//
// mainIndex follows insertions and removals of instruments that sort before the main instrument, so it
// always names the main instrument's position; mainId stays the authority for every other operation.
template <typename T> class ThreadSafeInstruments : public ThreadSafeInstrumentsBase
{
public:
    using Callback = ThreadSafeInstrumentsBase::Callback;
    using SpecialCallback =
        FunctionRef<void(const std::string& id, TrackingInstrument& instrument, T& special)>;

    ThreadSafeInstruments() = default;
    ~ThreadSafeInstruments() override = default;

    // The result is in key order, so position i here is the index that setMainByIndex and
    // mainIndex use. This holds only for the moment of the call: another thread may insert or
    // remove an entry before the caller uses the index.
    std::vector<TrackingInstrument> instruments() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<TrackingInstrument> result;
        result.reserve(m_entries.size());
        for (const auto& [key, entry] : m_entries)
            result.push_back(entry.instrument);
        return result;
    }

    // Gives nullopt when no entry has the main ID, as in an empty list.
    std::optional<TrackingInstrument> mainInstrument() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(m_mainId);
        if (it == m_entries.end())
            return std::nullopt;
        return it->second.instrument;
    }

    // Turns a position in key order into an ID. With keys "A", "B", "C" and "A" as main, index 2
    // reaches "C", which becomes the main ID, and the change is flagged. An index past the end of
    // a non-empty list is logged and leaves the selection as it was.
    InstrumentModifications setMainByIndex(std::uint32_t index) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index == m_mainIndex)
            return {};
        if (index < m_entries.size())
        {
            // selectMain returns early, without touching the index, when the ID is already the
            // main one, so the index is set here first. When the ID does change, selectMain works
            // out the same position again.
            m_mainIndex = index;
            return selectMain(std::next(m_entries.begin(), index)->first);
        }
        // The next insertion selects its own entry as main and so replaces an index stored here.
        if (m_entries.empty())
        {
            // Remembered for nothing in particular; mainId stays empty.
            m_mainIndex = index;
            return InstrumentModification::MainInstrumentChanged;
        }
        ZLOG(Log::Error, category(), "Index " << index << " exceeds size of instruments");
        return {};
    }

    // An unknown ID is logged and the current selection kept.
    InstrumentModifications setMainById(const std::string& id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id == m_mainId)
            return {};
        if (m_entries.find(id) != m_entries.end())
            return selectMain(id);
        ZLOG(Log::Error, category(), "setMainById: Instrument with ID " << id << " not found");
        return {};
    }

    // Starts at 0 even without entries, so 0 alone does not show that a main instrument exists;
    // mainInstrument() tells that.
    std::uint32_t mainIndex() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mainIndex;
    }

    std::string mainId() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mainId;
    }

    // Empty both when there is no main instrument and when its name is empty; the two cannot be
    // told apart here.
    std::string mainName() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(m_mainId);
        return it == m_entries.end() ? std::string() : it->second.instrument.id.name();
    }

    // Returns nothing even when the value changes, so a caller that must announce the switch has
    // to do so itself.
    void setActive(const std::string& id, bool active) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
        {
            ZLOG(Log::Error, category(), "setActive: Instrument with ID " << id << " not found");
            return;
        }
        it->second.instrument.active = active;
    }

    // A false result stands for an inactive instrument as well as for an unknown ID; only the
    // second is logged.
    bool isActive(const std::string& id) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
        {
            ZLOG(Log::Error, category(), "isActive: Instrument with ID " << id << " not found");
            return false;
        }
        return it->second.instrument.active;
    }

    // The entry starts without a special object and no method here adds one later, so the
    // SpecialCallback versions of modify and modifyAll log it and pass it over.
    InstrumentModifications create(TrackerID&& trackerId, bool active) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return insert(std::move(trackerId), nullptr, active);
    }

    // The ID is chosen and inserted under one lock; if the lock were released in between, another
    // thread could take the same ID first.
    InstrumentModifications create(const std::string& idPrefix, const std::string& name,
                                   const std::string& modelNumber, bool active) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return insert(TrackerID(uniqueId(idPrefix), modelNumber, name), nullptr, active);
    }

    // As create(trackerId, active), keeping the special object with the new entry. If the ID exists
    // the special object is destroyed and nothing changes.
    InstrumentModifications create(TrackerID&& trackerId, std::unique_ptr<T> special, bool active)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return insert(std::move(trackerId), std::move(special), active);
    }

    // Removing the main instrument passes the role to the first remaining key, if that key is not
    // empty, and not to a neighbour. With "A", "B", "C" and main "C" at index 2, removing "A" only
    // lowers the index to 1, while removing "C" makes "A" main at index 0 and adds the
    // main-changed flag.
    InstrumentModifications remove(const std::string& id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
        {
            ZLOG(Log::Error, category(), "remove: Instrument with ID " << id << " not found");
            return {};
        }
        const bool wasMain = id == m_mainId;
        // String comparison matches the map's default order, so this tells whether the main
        // instrument moves down one place. The count check leaves the index alone when m_mainId
        // names no entry.
        const bool sortsBeforeMain = !wasMain && id < m_mainId && m_entries.count(m_mainId) != 0;
        m_entries.erase(it);
        InstrumentModifications flags = InstrumentModification::InstrumentsChanged;
        if (m_entries.empty())
        {
            flags |= selectMain(std::string());
        }
        else if (wasMain)
        {
            const std::string& first = m_entries.begin()->first;
            if (!first.empty())
                flags |= selectMain(first);
        }
        else if (sortsBeforeMain && m_mainIndex > 0)
        {
            // The same instrument stays main, so no main-changed flag is given; a caller that
            // keeps the index must read it again after InstrumentsChanged.
            --m_mainIndex;
        }
        return flags;
    }

    // The entries go first so that selectMain, finding none, sets the index to the size 0 and not
    // to the old size.
    InstrumentModifications clear() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        InstrumentModifications flags;
        if (!m_entries.empty())
        {
            m_entries.clear();
            flags |= InstrumentModification::InstrumentsChanged;
        }
        flags |= selectMain(std::string());
        return flags;
    }

    // ID, name and active state stay as they are. A new timestamp alone counts as a change, so on
    // a non-empty list the flag is absent only if every record already held exactly these values.
    InstrumentModifications resetAll(std::int64_t timestamp) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        static constexpr Matrix4 identity = identityMatrix4();
        InstrumentModifications flags;
        for (auto& [key, entry] : m_entries)
        {
            TrackingInstrument& t = entry.instrument;
            // Only these fields change, so comparing them is comparing the whole record.
            const bool changed =
                t.matrix != identity || t.quality != 0.0 || t.timestamp != timestamp || t.status != 0;
            t.matrix = identity;
            t.quality = 0.0;
            t.timestamp = timestamp;
            t.status = 0;
            if (changed)
                flags |= InstrumentModification::TrackingDataChanged;
        }
        return flags;
    }

    // Skips the copy and comparison that modify needs, and so flags tracking data even when the
    // new values equal the old. An unknown ID returns empty flags and is not logged.
    InstrumentModifications update(const std::string& id, const Matrix4& pose, double quality,
                                   std::int64_t timestamp, std::uint32_t status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return {};
        TrackingInstrument& t = it->second.instrument;
        t.matrix = pose;
        t.quality = quality;
        t.timestamp = timestamp;
        t.status = status;
        return InstrumentModification::TrackingDataChanged;
    }

    // Other threads wait on the mutex while the callback runs, so it should be short. It may
    // change any field but the ID.
    InstrumentModifications modify(const std::string& id, Callback callback) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return {};
        // Must come before the callback: changeCheck compares with this copy and restores from it.
        m_before = it->second.instrument;
        callback(id, it->second.instrument);
        return changeCheck(it->second.instrument);
    }

    // Runs the callback with the instrument and its special object; an entry without one is logged
    // and the callback not run.
    InstrumentModifications modify(const std::string& id, SpecialCallback callback)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return {};
        if (!it->second.special)
        {
            ZLOG(Log::Error, category(),
                 "modify: Special object for instrument with ID " << id << " does not exist");
            return {};
        }
        m_before = it->second.instrument;
        // The special object is neither compared nor restored. A change to it alone gives no
        // flags, and it remains even when changeCheck puts the instrument back.
        callback(id, it->second.instrument, *it->second.special);
        return changeCheck(it->second.instrument);
    }

    // The flags of all entries are merged, so the result tells that something changed but not in
    // which instrument. Each record is checked right after its own callback because m_before holds
    // one record at a time; an ID change in one is undone without stopping the rest.
    InstrumentModifications modifyAll(Callback callback) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        InstrumentModifications flags;
        for (auto& [key, entry] : m_entries)
        {
            m_before = entry.instrument;
            callback(key, entry.instrument);
            flags |= changeCheck(entry.instrument);
        }
        return flags;
    }

    // As modifyAll(callback) with the special objects; entries without one are logged and skipped.
    InstrumentModifications modifyAll(SpecialCallback callback)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        InstrumentModifications flags;
        for (auto& [key, entry] : m_entries)
        {
            if (!entry.special)
            {
                ZLOG(Log::Error, category(),
                     "modifyAll: Special object for instrument with ID " << key << " does not exist");
                continue;
            }
            m_before = entry.instrument;
            callback(key, entry.instrument, *entry.special);
            flags |= changeCheck(entry.instrument);
        }
        return flags;
    }

    std::int32_t size() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::int32_t>(m_entries.size());
    }

    // An unknown ID is not logged, so this can serve to test whether an instrument exists.
    std::optional<TrackingInstrument> instrument(const std::string& id) const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return std::nullopt;
        return it->second.instrument;
    }

private:
    // The unique_ptr makes an entry movable but not copyable, which is why insert moves it into
    // the map. Erasing the entry destroys the special object with it.
    struct Entry
    {
        TrackingInstrument instrument;
        std::unique_ptr<T> special;
    };

    static const char* category() { return "ThreadSafeInstruments"; }

    // Main-selection step; caller holds the mutex.
    InstrumentModifications selectMain(const std::string& candidate)
    {
        if (candidate == m_mainId)
            return {};
        m_mainId = candidate;
        auto it = m_entries.find(candidate);
        // A map iterator does not know its position, so distance counts from the start, in time
        // linear in the position. With keys "A", "B", "C", candidate "B" gives 1. A candidate
        // without an entry gives the size, which is 0 when the selection is cleared on an emptied
        // list.
        m_mainIndex = static_cast<std::uint32_t>(
            it == m_entries.end() ? m_entries.size() : std::distance(m_entries.begin(), it));
        return InstrumentModification::MainInstrumentChanged;
    }

    // Caller holds the mutex.
    InstrumentModifications insert(TrackerID&& trackerId, std::unique_ptr<T> special, bool active)
    {
        // Copied before trackerId is moved into the entry. The map key and the instrument's own ID
        // must stay equal.
        std::string key = trackerId.ID();
        if (m_entries.find(key) != m_entries.end())
        {
            ZLOG(Log::Error, category(), "create: Instrument with ID " << key << " already exists");
            return {};
        }
        // Tells whether m_mainIndex is a real position; only then may an insertion shift it.
        const bool mainIsKey = m_entries.count(m_mainId) != 0;
        Entry entry;
        entry.instrument.id = std::move(trackerId);
        entry.instrument.active = active;
        entry.special = std::move(special);
        auto inserted = m_entries.emplace(key, std::move(entry)).first;
        InstrumentModifications flags = InstrumentModification::InstrumentsChanged;
        // The first entry becomes main unasked. Later ones at most shift the index: with "B" as
        // main at 0, adding "A" makes it 1 and adding "C" leaves it.
        if (m_entries.size() == 1)
            flags |= selectMain(inserted->first);
        else if (mainIsKey && key < m_mainId)
            ++m_mainIndex;
        return flags;
    }

    // Caller holds the mutex.
    std::string uniqueId(const std::string& prefix) const
    {
        // Takes the first free number, so gaps left by removals are used again: with prefix "T"
        // and the IDs "T0" and "T2" present, the result is "T1". An ID may therefore return later
        // for a different instrument.
        for (std::uint32_t n = 0;; ++n)
        {
            std::string candidate = prefix + std::to_string(n);
            if (m_entries.find(candidate) == m_entries.end())
                return candidate;
        }
    }

    // Compares the instrument after a callback with m_before; caller holds the mutex.
    InstrumentModifications changeCheck(TrackingInstrument& after)
    {
        const TrackingInstrument& before = m_before;
        // The map key cannot follow a changed ID. The whole record is put back, the callback's
        // other edits included, and the flags are empty because nothing has changed in the end.
        if (after.id.ID() != before.id.ID())
        {
            ZLOG(Log::Error, category(),
                 "ID must not be modified. TrackingInstrument is reset to state before modification");
            after = before;
            return {};
        }
        InstrumentModifications flags;
        // The active state is not compared, so a callback that only switches it returns empty
        // flags.
        if (after.id.name() != before.id.name() || after.id.modelNumber() != before.id.modelNumber())
            flags |= InstrumentModification::InstrumentsChanged;
        // Compared as doubles: a NaN always counts as a change.
        if (after.timestamp != before.timestamp || after.matrix != before.matrix ||
            after.quality != before.quality || after.status != before.status)
            flags |= InstrumentModification::TrackingDataChanged;
        return flags;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    // The key order is what gives an index its meaning.
    std::map<std::string, Entry> m_entries;
    std::string m_mainId;
    std::uint32_t m_mainIndex = 0;
    // Copy taken before a callback; a member so that its strings' storage is reused every frame.
    TrackingInstrument m_before;
};

// Keeps including files from instantiating this specialisation themselves; they link to the single
// explicit instantiation.
extern template class ThreadSafeInstruments<NDITrackingInstrumentInfo>;

} // namespace Zentarik
