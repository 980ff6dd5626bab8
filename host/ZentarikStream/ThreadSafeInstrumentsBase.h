#pragma once

#include <ZentarikCore/FunctionRef.h>
#include <ZentarikStream/InstrumentModification.h>
#include <ZentarikStream/TrackingInstrument.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{

// Interface of a tracking stream's instrument list: instruments keyed by ID (byte-wise ordered) and
// the main-instrument selection, all guarded by the list's own lock. Changing operations return what
// they changed instead of emitting; the caller passes the flags to TrackingStream::emitSignals.
// Callbacks run under the list's lock and must not call back into the list.
class ThreadSafeInstrumentsBase
{
public:
    using Callback = FunctionRef<void(const std::string& id, TrackingInstrument& instrument)>;

    ThreadSafeInstrumentsBase();
    virtual ~ThreadSafeInstrumentsBase();
    ThreadSafeInstrumentsBase(const ThreadSafeInstrumentsBase&) = delete;
    ThreadSafeInstrumentsBase& operator=(const ThreadSafeInstrumentsBase&) = delete;

    // All instruments (copies) in key order.
    virtual std::vector<TrackingInstrument> instruments() const = 0;
    // Copy of the main instrument; empty if there is none.
    virtual std::optional<TrackingInstrument> mainInstrument() const = 0;
    // Selects the main instrument by position in key order.
    virtual InstrumentModifications setMainByIndex(std::uint32_t index) = 0;
    // Selects the main instrument by ID.
    virtual InstrumentModifications setMainById(const std::string& id) = 0;
    // Position of the main instrument in key order.
    virtual std::uint32_t mainIndex() const = 0;
    // ID of the main instrument; empty if none.
    virtual std::string mainId() const = 0;
    // Name of the main instrument; empty if none.
    virtual std::string mainName() const = 0;
    // Sets an instrument's active flag (changes no flags).
    virtual void setActive(const std::string& id, bool active) = 0;
    // An instrument's active flag; false for an unknown ID.
    virtual bool isActive(const std::string& id) const = 0;
    // Adds an instrument under trackerId.ID().
    virtual InstrumentModifications create(TrackerID&& trackerId, bool active) = 0;
    // Adds an instrument with a fresh ID: the prefix followed by the first free number 0, 1, 2, ...
    virtual InstrumentModifications create(const std::string& idPrefix, const std::string& name,
                                           const std::string& modelNumber, bool active) = 0;
    virtual InstrumentModifications remove(const std::string& id) = 0;
    virtual InstrumentModifications clear() = 0;
    // Every pose to identity, quality 0, status 0, timestamp as given (milliseconds).
    virtual InstrumentModifications resetAll(std::int64_t timestamp) = 0;
    virtual InstrumentModifications update(const std::string& id, const Matrix4& pose, double quality,
                                           std::int64_t timestamp, std::uint32_t status) = 0;
    // Runs the callback on one instrument and reports what it changed (its ID must not change).
    virtual InstrumentModifications modify(const std::string& id, Callback callback) = 0;
    // Runs the callback on every instrument in key order; the union of the changes.
    virtual InstrumentModifications modifyAll(Callback callback) = 0;
    virtual std::int32_t size() const = 0;
    // Copy of one instrument; empty for an unknown ID.
    virtual std::optional<TrackingInstrument> instrument(const std::string& id) const = 0;
};

} // namespace Zentarik
