/*
 * Shows a tracking stream's instruments as table rows and sends check box changes back to the
 * stream. Stream signals end in scheduleRefresh, which queues a single refresh on the table's
 * thread; refresh then reads the instruments and updates the cells that differ. Edits travel the
 * other way, from itemChanged through onItemChanged to setActive. The m_filling flag keeps the two
 * directions apart, so that filling the table is not taken for user input.
 */
#include "TrackingInstrumentTable.h"

#include <ZentarikStream/TrackingStream.h>

#include <QHeaderView>

namespace Zentarik
{
namespace
{
// Sets a cell's text, creating the item on first use; leaves an unchanged cell alone.
QTableWidgetItem* cell(QTableWidget* table, int row, int column, const QString& text)
{
    QTableWidgetItem* item = table->item(row, column);
    if (!item)
    {
        item = new QTableWidgetItem();
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, column, item);
    }
    // Setting a text emits itemChanged and repaints, so an equal text is skipped; with frequent
    // frames most calls can end here.
    if (item->text() != text)
        item->setText(text);
    return item;
}
} // namespace

TrackingInstrumentTable::TrackingInstrumentTable(TrackingStream* stream, InstrumentTableOptions options,
                                                 QWidget* parent)
    : QTableWidget(0, ColumnCount, parent), m_stream(stream), m_options(options)
{
    setHorizontalHeaderLabels({tr("ID"), tr("Name"), tr("Active"), tr("Quality"), tr("Position")});
    for (int column = IdColumn; column < PositionColumn; ++column)
        horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    const bool trackingData = m_options.testFlag(InstrumentTableOption::ShowTrackingData);
    setColumnHidden(QualityColumn, !trackingData);
    setColumnHidden(PositionColumn, !trackingData);

    connect(this, &QTableWidget::itemChanged, this, &TrackingInstrumentTable::onItemChanged);

    if (!m_stream)
        return;
    // The signals are connected before the first refresh below, so a change that falls between the
    // two still queues an update.
    m_stream->signalInstrumentsChanged.connect(this, [this] { scheduleRefresh(); });
    m_stream->signalMainInstrumentChanged.connect(this, [this] { scheduleRefresh(); });
    if (trackingData)
    {
        m_stream->signalTrackingDataChanged.connect(this, [this] { scheduleRefresh(); });
        // The tracking loop announces frames only through its snapshots.
        m_stream->signalNewData.connect(this, [this](const std::shared_ptr<const TrackingStreamData>&)
                                        { scheduleRefresh(); });
    }
    refresh();
}

TrackingInstrumentTable::~TrackingInstrumentTable()
{
    // Waits for signal calls still running on other threads before the widget goes.
    disconnectAll();
    disconnect(this, nullptr, this, nullptr);
}

// exchange returns the former value: the first caller gets false and queues the refresh, later
// callers get true and leave it at that. The queued call is what moves the work from the
// signalling thread to the table's.
void TrackingInstrumentTable::scheduleRefresh()
{
    // One pending refresh at a time, however fast frames arrive.
    if (!m_refreshPending.exchange(true))
        QMetaObject::invokeMethod(this, "refresh", Qt::QueuedConnection);
}

void TrackingInstrumentTable::refresh()
{
    // Cleared before the stream is read: a change arriving during the read then queues another
    // refresh, whereas clearing at the end could lose it.
    m_refreshPending = false;
    if (!m_stream)
        return;
    const std::vector<TrackingInstrument> instruments = m_stream->instruments();
    const std::string mainId = m_stream->mainInstrumentId();
    const bool editable = m_options.testFlag(InstrumentTableOption::EditableActivation);

    // The cell changes below emit itemChanged synchronously; without the flag, onItemChanged would
    // write the values just read back to the stream.
    m_filling = true;
    setRowCount(static_cast<int>(instruments.size()));
    for (int row = 0; row < rowCount(); ++row)
    {
        const TrackingInstrument& instrument = instruments[static_cast<size_t>(row)];
        QTableWidgetItem* idItem = cell(this, row, IdColumn, QString::fromStdString(instrument.id.ID()));
        QFont font = idItem->font();
        // Rows are reused by position, so a row that held the main instrument before may have to
        // lose its bold font.
        if (font.bold() != (instrument.id.ID() == mainId))
        {
            font.setBold(instrument.id.ID() == mainId);
            idItem->setFont(font);
        }
        cell(this, row, NameColumn, QString::fromStdString(instrument.id.name()));

        QTableWidgetItem* active = cell(this, row, ActiveColumn, QString());
        const Qt::ItemFlags activeFlags =
            editable ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::ItemIsEnabled;
        if (active->flags() != activeFlags)
            active->setFlags(activeFlags);
        const Qt::CheckState state = instrument.active ? Qt::Checked : Qt::Unchecked;
        // A new item has no check state, yet checkState() reports it as Unchecked. Without the
        // isNull test, an inactive instrument's new cell would never get a check box.
        if (active->data(Qt::CheckStateRole).isNull() || active->checkState() != state)
            active->setCheckState(state);

        if (m_options.testFlag(InstrumentTableOption::ShowTrackingData))
        {
            cell(this, row, QualityColumn, QString::number(instrument.quality, 'f', 3));
            // Elements 12 to 14 hold the translation; 12.34, -5 and 0 show as "12.3, -5.0, 0.0".
            cell(this, row, PositionColumn,
                 QString("%1, %2, %3")
                     .arg(instrument.matrix[12], 0, 'f', 1)
                     .arg(instrument.matrix[13], 0, 'f', 1)
                     .arg(instrument.matrix[14], 0, 'f', 1));
        }
    }
    m_filling = false;
}

void TrackingInstrumentTable::onItemChanged(QTableWidgetItem* item)
{
    if (m_filling || !m_stream || item->column() != ActiveColumn ||
        !m_options.testFlag(InstrumentTableOption::EditableActivation))
        return;
    // The instrument is found by the ID text in the same row, not by its index in the stream's
    // list, which may have changed since the last refresh.
    const QTableWidgetItem* idItem = this->item(item->row(), IdColumn);
    if (!idItem)
        return;
    m_stream->setActive(idItem->text().toStdString(), item->checkState() == Qt::Checked);
}
} // namespace Zentarik
