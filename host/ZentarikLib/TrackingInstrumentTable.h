#pragma once

#include <ZentarikCore/Flags.h>
#include <ZentarikCore/Signal.h>

#include <QTableWidget>

#include <atomic>

namespace Zentarik
{
class TrackingStream;

/// What a TrackingInstrumentTable shows and lets the user change (bits).
enum class InstrumentTableOption : unsigned
{
    EditableActivation = 1, ///< the "Active" check boxes switch instruments on and off
    ShowTrackingData = 4,   ///< "Quality" and "Position" columns, following every new frame
};
ZENTARIK_DECLARE_FLAG_OPERATORS(InstrumentTableOption)
using InstrumentTableOptions = Flags<InstrumentTableOption>;

/// Table of a tracking stream's instruments: ID, name, active check box, quality, position (millimetres).
/// The main instrument's ID is shown in bold. Follows the stream's instrument and tracking-data signals,
/// which may fire on any thread: they only queue a refresh, which reads the stream on the table's thread.
class TrackingInstrumentTable : public QTableWidget, public SignalReceiver
{
    Q_OBJECT

public:
    enum Column
    {
        IdColumn = 0,
        NameColumn,
        ActiveColumn,
        QualityColumn,
        PositionColumn,
        ColumnCount,
    };

    /// `stream` may be null (an empty table); it must outlive the table.
    TrackingInstrumentTable(TrackingStream* stream, InstrumentTableOptions options,
                            QWidget* parent = nullptr);
    ~TrackingInstrumentTable() override;

    TrackingStream* stream() const { return m_stream; }
    InstrumentTableOptions options() const { return m_options; }

public slots:
    /// Re-reads the stream's instruments into the rows. GUI thread.
    void refresh();

private:
    void scheduleRefresh();
    void onItemChanged(QTableWidgetItem* item);

    TrackingStream* m_stream;
    InstrumentTableOptions m_options;
    std::atomic<bool> m_refreshPending{false};
    bool m_filling = false;
};
} // namespace Zentarik
