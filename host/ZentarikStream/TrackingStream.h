#pragma once

#include <ZentarikCore/Flags.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikStream/InstrumentModification.h>
#include <ZentarikStream/Stream.h>
#include <ZentarikStream/ThreadSafeInstrumentsBase.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{

// A stream of tracked instruments. Owns the instrument list; a derived stream installs its own list
// in its constructor (until then the stream answers as if the list were empty).
class TrackingStream : public Stream
{
public:
    explicit TrackingStream(const std::string& name);
    ~TrackingStream() override;

    Kind kind() const override;         // TrackingStream
    Modality modality() const override; // Tracking

    // Names of the devices behind the stream; none by default.
    virtual std::vector<std::string> devices() const;
    // Copies of all instruments, in the list's order.
    virtual std::vector<TrackingInstrument> instruments() const;
    // Copies of the active instruments.
    virtual std::vector<TrackingInstrument> activeInstruments() const;
    virtual int numInstruments(bool activeOnly) const;
    virtual bool supportsMainInstrumentSelection() const; // true
    virtual bool supportsInstrumentRenaming() const;      // false

    // Main instrument and activation, through the list; the setters emit the resulting signals.
    std::optional<TrackingInstrument> mainInstrument() const;
    std::string mainInstrumentId() const;
    std::uint32_t mainInstrumentIndex() const;
    std::string mainInstrumentName() const;
    InstrumentModifications setMainInstrumentById(const std::string& id);
    InstrumentModifications setMainInstrumentByIndex(std::uint32_t index);
    void setActive(const std::string& id, bool active);
    bool isActive(const std::string& id) const;

    // The instrument list (null-safe callers: the list exists once a derived stream installed one).
    ThreadSafeInstrumentsBase* instrumentList() const { return m_instruments.get(); }

    // New snapshot: one copy of the instrument list, stamped with the current host time.
    std::unique_ptr<TrackingStreamData> createTrackingStreamData() const;

    // Announces list changes: each set bit fires its signal (InstrumentsChanged, then
    // MainInstrumentChanged, then TrackingDataChanged), on this thread. No bit, no signal.
    void emitSignals(const Flags<InstrumentModification>& flags);

    Signal<> signalInstrumentsChanged;
    Signal<> signalMainInstrumentChanged;
    Signal<> signalTrackingDataChanged;
    // Published snapshots, delivered on the emitting thread (the worker thread for tracking data).
    Signal<std::shared_ptr<const TrackingStreamData>> signalNewData;

protected:
    // Replaces (and destroys) the current list. Call from the derived constructor only.
    void setInstrumentList(std::unique_ptr<ThreadSafeInstrumentsBase> list);

private:
    std::unique_ptr<ThreadSafeInstrumentsBase> m_instruments;
};

} // namespace Zentarik
