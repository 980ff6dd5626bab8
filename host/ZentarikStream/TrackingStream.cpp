/*
 * Puts a tracking interface on top of Stream by forwarding to an instrument list that is handed
 * over through setInstrumentList(). Until then m_instruments is null, and queries answer with
 * empty values, zero or false while changes do nothing. Selecting a main instrument returns what
 * the list reports as changed and also passes it to emitSignals(), which turns the flags into
 * signals.
 */
#include <ZentarikStream/TrackingStream.h>

#include <chrono>

namespace Zentarik
{

TrackingStream::TrackingStream(const std::string& name) : Stream(name) {}

TrackingStream::~TrackingStream() = default;

Data::Kind TrackingStream::kind() const
{
    return Kind::TrackingStream;
}

Data::Modality TrackingStream::modality() const
{
    return Modality::Tracking;
}

std::vector<std::string> TrackingStream::devices() const
{
    return {};
}

std::vector<TrackingInstrument> TrackingStream::instruments() const
{
    return m_instruments ? m_instruments->instruments() : std::vector<TrackingInstrument>();
}

std::vector<TrackingInstrument> TrackingStream::activeInstruments() const
{
    std::vector<TrackingInstrument> all = instruments();
    // Works on the copies from instruments(), so the list itself keeps its inactive entries.
    std::erase_if(all, [](const TrackingInstrument& t) { return !t.active; });
    return all;
}

int TrackingStream::numInstruments(bool activeOnly) const
{
    if (!m_instruments)
        return 0;
    // Of three instruments with one inactive, this gives 2 with activeOnly and 3 without. The
    // active count copies the whole list first.
    return activeOnly ? static_cast<int>(activeInstruments().size()) : m_instruments->size();
}

bool TrackingStream::supportsMainInstrumentSelection() const
{
    return true;
}

bool TrackingStream::supportsInstrumentRenaming() const
{
    return false;
}

std::optional<TrackingInstrument> TrackingStream::mainInstrument() const
{
    return m_instruments ? m_instruments->mainInstrument() : std::nullopt;
}

std::string TrackingStream::mainInstrumentId() const
{
    return m_instruments ? m_instruments->mainId() : std::string();
}

std::uint32_t TrackingStream::mainInstrumentIndex() const
{
    return m_instruments ? m_instruments->mainIndex() : 0;
}

std::string TrackingStream::mainInstrumentName() const
{
    return m_instruments ? m_instruments->mainName() : std::string();
}

InstrumentModifications TrackingStream::setMainInstrumentById(const std::string& id)
{
    if (!m_instruments)
        return {};
    const InstrumentModifications flags = m_instruments->setMainById(id);
    // Emitted after the list call has returned, not from within it, as the list only reports its
    // changes.
    emitSignals(flags);
    return flags;
}

InstrumentModifications TrackingStream::setMainInstrumentByIndex(std::uint32_t index)
{
    if (!m_instruments)
        return {};
    const InstrumentModifications flags = m_instruments->setMainByIndex(index);
    emitSignals(flags);
    return flags;
}

// Emits no signal; an unchanged set of instruments is all that listeners see.
void TrackingStream::setActive(const std::string& id, bool active)
{
    if (m_instruments)
        m_instruments->setActive(id, active);
}

bool TrackingStream::isActive(const std::string& id) const
{
    return m_instruments && m_instruments->isActive(id);
}

std::unique_ptr<TrackingStreamData> TrackingStream::createTrackingStreamData() const
{
    // Wall-clock milliseconds since the system clock's epoch, with fractions cut off. This is the
    // time of the snapshot; each instrument keeps its own timestamp.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::make_unique<TrackingStreamData>(this, instruments(), static_cast<std::int64_t>(now));
}

// One call can fire several signals, in a fixed order: flags 4 and 2 together announce the
// instruments first, then the main instrument.
void TrackingStream::emitSignals(const Flags<InstrumentModification>& flags)
{
    if (flags.testFlag(InstrumentModification::InstrumentsChanged))
        signalInstrumentsChanged.emitSignal();
    if (flags.testFlag(InstrumentModification::MainInstrumentChanged))
        signalMainInstrumentChanged.emitSignal();
    if (flags.testFlag(InstrumentModification::TrackingDataChanged))
        signalTrackingDataChanged.emitSignal();
}

// Takes ownership and destroys any earlier list. The pointer is not locked here or in the
// accessors, so the list must be in place before other threads use them.
void TrackingStream::setInstrumentList(std::unique_ptr<ThreadSafeInstrumentsBase> list)
{
    m_instruments = std::move(list);
}

} // namespace Zentarik
