/*
 * Runs the panel of an NDI tracking stream: its buttons open, close, start and stop the stream and
 * register tool geometry files, while labels, a table and a volume view show what comes back.
 * init() finds the stream and builds the widgets; nothing is built when the stream is of another
 * kind. Stream signals can arrive on other threads, so they only queue work for the GUI thread,
 * and frames pass through a mutex-guarded slot that holds just the newest. updateGUI() is the
 * common refresh after state changes and button presses, and it drops the frames once tracking has
 * stopped.
 */
#include "NDITrackingController.h"

#include "ROMLoadingDialog.h"
#include "VolumeView.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>
#include <ZentarikLib/QtHelpers.h>
#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikLib/TrackingInstrumentTable.h>
#include <ZentarikNDI/NDIDeviceIdentity.h>
#include <ZentarikNDI/NDIDeviceLink.h>
#include <ZentarikNDI/NDISystemAlertsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>
#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStreamData.h>
#include <instruments/NDITrackingInstrumentInfo.h>
#include <stream/PolarisAuroraTrackingStream.h>

#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace Zentarik
{
namespace
{
const char* const kCategory = "NDITrackingController";
// Shown instead of a position when the frame gave the tool none.
const char* const kNoPose = "-";

// A paused stream counts as started: the button offers Stop, and frames and rates stay on show.
bool isStarted(const NDITrackingStream& stream)
{
    return stream.isStateOneOf({Stream::State::Running, Stream::State::Paused});
}

// The settings that choose the connection: a reconnect goes to what was opened, so they stay as they
// are while it is open.
const char* const kConnectionFields[] = {"hardwareDevice", "hardwarePort", "measurementRate", "maxRange"};
const char* const kLockedTip = "Close the connection first to change this setting.";
// Rows of registered geometries visible before the list scrolls.
constexpr int kVisibleGeometryRows = 4;
// How often the per-tool rates are worked out again (they fall to 0 when frames stop).
constexpr int kRatePeriodMs = 250;
// The rate shown is the number of poses within this window, so 40 poses in the last 1000 ms read
// as 40.0 Hz. A longer window would fall to 0 more slowly.
constexpr std::int64_t kRateWindowMs = 1000;

// A tool registered from a file is named after the file's stem ("t1" for "t1.rom"), as the runner
// names it: names reach OpenIGTLink and recordings, and must not depend on how the file was loaded.
NDITrackingInstrumentInfo geometryRecord(const QFileInfo& file, int port)
{
    NDITrackingInstrumentInfo record;
    // Only the last suffix is cut off: "probe.v2.rom" becomes "probe.v2".
    record.name = file.completeBaseName().toStdString();
    record.path = file.filePath().toStdString();
    record.port = port;
    record.portHandle = -1;
    return record;
}

// The stream as one of the three system types; null when it is another.
template <typename S> S* streamAs(NDITrackingStream* stream)
{
    // A null stream gives null as well. The pointer is borrowed and says nothing about ownership.
    return dynamic_cast<S*>(stream);
}
} // namespace

NDITrackingController::NDITrackingController(StreamIoAlgorithm* algorithm)
    : StreamControllerBase(algorithm, false)
{
}

NDITrackingController::~NDITrackingController()
{
    // The slots connected in init() use this panel's members and can be called from other threads,
    // so they have to be cut off before the members are destroyed.
    disconnectAll();
}

void NDITrackingController::init()
{
    StreamControllerBase::init();
    // Stays null for any other kind of stream. showState(), showToolStates(), showRates(),
    // updateGUI() and onValueChanged() test for that and return.
    m_ndiStream = dynamic_cast<NDITrackingStream*>(m_stream);
    if (!m_ndiStream)
    {
        ZLOG(Log::Error, kCategory,
             "The algorithm's stream is not an NDI tracking stream; the NDI tracking panel stays empty.");
        return;
    }

    setupGUI();

    Properties configuration;
    m_ndiStream->configuration(&configuration);
    const bool aurora = streamAs<AuroraTrackingStream>(m_ndiStream) != nullptr;
    // Tools that the stream already knows get their rows here, since rows are otherwise added only
    // when the user registers a file.
    for (const Properties* targets : configuration.subPropertiesAll("TrackingTargets"))
    {
        for (const Properties* target : targets->subProperties())
        {
            std::string path;
            // A missing path and an empty one are treated differently: without the parameter the
            // entry is skipped, with an empty value it gets a row under its own name.
            if (!target->param("Path", path))
                continue;
            // The file's name, whatever name the entry has (older workspaces named entries by it).
            const QString file = path.empty() ? QString::fromStdString(target->name())
                                              : QFileInfo(QString::fromStdString(path)).fileName();
            QString text = tr("Instrument Geometry: ") + file;
            int port = 0;
            if (aurora && target->param("Port", port))
                text += "   Port: " + QString::number(port);
            addGeometryRow(text, target->name(), path);
        }
    }

    // The state may change on a host thread (asynchronous open and close): only queue the refresh.
    m_ndiStream->signalStateChanged.connect(
        this, [this](const Stream::StateChange&)
        { QMetaObject::invokeMethod(this, "updateGUI", Qt::QueuedConnection); });
    // The link changes on the worker or the reconnect thread while the state stays "running".
    m_ndiStream->signalDeviceLinkChanged.connect(this,
                                                 [this]
                                                 {
                                                     // With the panel as the context object, Qt discards
                                                     // the queued call if the panel is destroyed before
                                                     // it runs.
                                                     QMetaObject::invokeMethod(
                                                         this, [this] { showState(); }, Qt::QueuedConnection);
                                                 });
    // Runs on whichever thread signals the frame, so no widget may be touched here; takeSnapshot()
    // stores the frame and queues the drawing.
    m_ndiStream->signalNewData.connect(this, [this](std::shared_ptr<const TrackingStreamData> data)
                                       { takeSnapshot(std::move(data)); });

    // setupGUI() has refreshed once already, but before the geometry rows existed. This pass marks
    // the refused ones among them.
    updateGUI();
}

// Creates the widgets and stacks them: general box, settings, add button, geometry list, then the
// table above the volume view. m_ndiStream must be set first, because the instrument table is
// built on it and the refresh at the end reads it.
void NDITrackingController::setupGUI()
{
    m_propertiesWidget = new PropertiesWidget(nullptr, nullptr, this);
    m_mainLayout = new QVBoxLayout();
    setLayout(m_mainLayout);
    connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(onParameterChanged()));

    m_generalBox = new QGroupBox(tr("General"), this);
    auto* generalLayout = new QGridLayout(m_generalBox);
    m_connectionButton = new QPushButton(tr("Init"), m_generalBox);
    m_connectionButton->setObjectName("connectionButton");
    m_startButton = new QPushButton(tr("Start"), m_generalBox);
    m_startButton->setObjectName("startButton");
    generalLayout->addWidget(m_connectionButton, 0, 0);
    generalLayout->addWidget(m_startButton, 0, 1);
    // The buttons share one slot, which tells them apart by the sender. They act on pressed, so
    // already when the mouse goes down.
    connect(m_connectionButton, &QPushButton::pressed, this, &NDITrackingController::onValueChanged);
    connect(m_startButton, &QPushButton::pressed, this, &NDITrackingController::onValueChanged);
    m_stateLabel = new QLabel(m_generalBox);
    m_stateLabel->setObjectName("stateLabel");
    m_stateLabel->setWordWrap(true);
    generalLayout->addWidget(m_stateLabel, 1, 0, 1, 2);
    m_openFailureLabel = new QLabel(m_generalBox);
    m_openFailureLabel->setObjectName("openFailureLabel");
    m_openFailureLabel->setWordWrap(true);
    m_openFailureLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_openFailureLabel->hide();
    generalLayout->addWidget(m_openFailureLabel, 2, 0, 1, 2);
    m_alertsLabel = new QLabel(m_generalBox);
    m_alertsLabel->setObjectName("alertsLabel");
    m_alertsLabel->setWordWrap(true);
    m_alertsLabel->setStyleSheet("color: #c92a2a;");
    m_alertsLabel->hide();
    generalLayout->addWidget(m_alertsLabel, 4, 0, 1, 2);
    m_refusalLabel = new QLabel(m_generalBox);
    m_refusalLabel->setObjectName("settingRefusalLabel");
    m_refusalLabel->setWordWrap(true);
    m_refusalLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_refusalLabel->setStyleSheet("color: #c92a2a;");
    m_refusalLabel->hide();
    generalLayout->addWidget(m_refusalLabel, 3, 0, 1, 2);
    // Which device this is, as it said at the open (model, serial number, firmware, API revision).
    m_identityLabel = new QLabel(m_generalBox);
    m_identityLabel->setObjectName("deviceIdentityLabel");
    m_identityLabel->setWordWrap(true);
    m_identityLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_identityLabel->hide();
    generalLayout->addWidget(m_identityLabel, 4, 0, 1, 2);

    m_instrumentTable = new TrackingInstrumentTable(
        m_ndiStream, InstrumentTableOption::EditableActivation | InstrumentTableOption::ShowTrackingData,
        this);
    // The table writes positions on its own when frames arrive. Watching its cells puts the dash
    // back whenever it writes a position for a tool that has no pose.
    connect(m_instrumentTable, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item)
            {
                if (item->column() == TrackingInstrumentTable::PositionColumn)
                    dashWithoutPose(item);
            });
    // The table gets extra columns that it does not fill itself; showExtraColumns() and
    // showRates() keep them up to date.
    m_instrumentTable->setColumnCount(ColumnCountWithExtras);
    m_instrumentTable->setHorizontalHeaderItem(StateColumn, new QTableWidgetItem(tr("State")));
    m_instrumentTable->setHorizontalHeaderItem(RmsColumn, new QTableWidgetItem(tr("RMS (mm)")));
    m_instrumentTable->setHorizontalHeaderItem(RateColumn, new QTableWidgetItem(tr("Rate (Hz)")));
    QHeaderView* header = m_instrumentTable->horizontalHeader();
    // The spare width goes to the position column instead of the last one, and the extra columns
    // are only as wide as their contents.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(TrackingInstrumentTable::PositionColumn, QHeaderView::Stretch);
    for (int column = StateColumn; column < ColumnCountWithExtras; ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // A row per new instrument: its extra cells come with it.
    connect(m_instrumentTable->model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last)
            {
                for (int row = first; row <= last; ++row)
                    showExtraColumns(row, nullptr);
            });
    // Five default row heights, part of which the header takes up.
    m_instrumentTable->setMinimumHeight(m_instrumentTable->verticalHeader()->defaultSectionSize() * 5);
    // An open stream's instruments are in the table already.
    for (int row = 0; row < m_instrumentTable->rowCount(); ++row)
        showExtraColumns(row, nullptr);

    m_volumeView = new VolumeView(this);
    // updateGUI() starts this timer with tracking and stops it again. It is needed because no
    // frame arrives to trigger a redraw when a device goes silent.
    m_rateTimer = new QTimer(this);
    m_rateTimer->setInterval(kRatePeriodMs);
    connect(m_rateTimer, &QTimer::timeout, this, [this] { showRates(); });

    m_propertiesWidget->setSplitCamelCase(true);

    m_addTrackerButton = new QPushButton(tr("Add Tracker ..."), this);
    m_addTrackerButton->setObjectName("addTrackerButton");
    connect(m_addTrackerButton, &QPushButton::pressed, this, &NDITrackingController::onValueChanged);

    // The geometries scroll once there are more than a few, so the table keeps its room.
    m_geometryScroll = new QScrollArea(this);
    m_geometryScroll->setObjectName("geometryContainer");
    m_geometryScroll->setWidgetResizable(true);
    m_geometryScroll->setFrameShape(QFrame::NoFrame);
    auto* geometryList = new QWidget(m_geometryScroll);
    geometryList->setObjectName("geometryList");
    m_geometryLayout = new QVBoxLayout(geometryList);
    m_geometryLayout->setContentsMargins(0, 0, 0, 0);
    m_geometryLayout->setSpacing(2);
    m_geometryLayout->setAlignment(Qt::AlignTop);
    m_geometryScroll->setWidget(geometryList);
    m_geometryScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // An empty list takes no room; addGeometryRow() shows it with the first row.
    m_geometryScroll->hide();

    // The same signal already calls onParameterChanged(). Qt runs slots in the order they were
    // connected, so this refresh comes after that one.
    connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(updateGUI()));

    // The table and the volume view share the rest; the user moves the line between them.
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName("toolsSplitter");
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(m_instrumentTable);
    splitter->addWidget(m_volumeView);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    m_mainLayout->addWidget(m_generalBox);
    m_mainLayout->addWidget(m_propertiesWidget);
    m_mainLayout->addWidget(m_addTrackerButton);
    m_mainLayout->addWidget(m_geometryScroll);
    // Only the splitter has a stretch factor, so extra height goes to the table and the volume
    // view.
    m_mainLayout->addWidget(splitter, 1);

    updateGUI();
}

// Shows the state line, the reason for a failed open and the device's identity. It runs as part of
// updateGUI() and also alone when only the link has changed, which needs no full refresh.
void NDITrackingController::showState()
{
    if (!m_ndiStream || !m_stateLabel)
        return;
    const Stream::State state = m_ndiStream->currentState();
    const QString text =
        tr("State: ") + QString::fromStdString(streamStateText(state, m_ndiStream->deviceLink()));
    if (m_stateLabel->text() != text)
        m_stateLabel->setText(text);

    // Asked for only while the stream is closed, so the message of a failed open goes away as soon
    // as the next attempt begins.
    const std::optional<std::string> failure =
        state == Stream::State::Closed ? m_ndiStream->lastOpenFailure() : std::nullopt;
    // An empty reason is still a failure and gets the sentence without a colon; only an absent one
    // hides the label.
    if (failure)
    {
        const QString reason = failure->empty()
                                   ? tr("Could not open the connection.")
                                   : tr("Could not open the connection: ") + QString::fromStdString(*failure);
        if (m_openFailureLabel->text() != reason)
            m_openFailureLabel->setText(reason);
    }
    m_openFailureLabel->setVisible(failure.has_value());

    const NDIDeviceIdentity identity = m_ndiStream->deviceIdentity();
    // The identity is tied to an open connection: after a close the label is emptied and hidden,
    // whatever the stream still reports.
    const bool known = m_ndiStream->isInitialized() && hasIdentity(identity);
    const QString device =
        known ? tr("Device: ") + QString::fromStdString(deviceIdentityText(identity)) : QString();
    if (m_identityLabel->text() != device)
        m_identityLabel->setText(device);
    m_identityLabel->setVisible(known);
}

// Called on the signalling thread. The new frame replaces one that was not shown yet, and a call
// to showToolStates() is queued only if none is waiting. Ten frames that arrive while the GUI is
// busy therefore cost one redraw, with the newest of them.
void NDITrackingController::takeSnapshot(std::shared_ptr<const TrackingStreamData> data)
{
    {
        std::lock_guard lock(m_snapshotMutex);
        m_newestSnapshot = std::move(data);
    }
    if (!m_toolStatesPending.exchange(true))
        QMetaObject::invokeMethod(
            this, [this] { showToolStates(); }, Qt::QueuedConnection);
}

// Draws the newest frame on the GUI thread: marks and strays in the volume view, alerts, the extra
// columns, the rates and last the dashes in the position column.
void NDITrackingController::showToolStates()
{
    // Cleared before the slot is emptied, so a frame that arrives from now on queues its own call.
    // Cleared afterwards, a frame stored in between could stay in the slot with no call left to
    // show it.
    m_toolStatesPending = false;
    {
        std::lock_guard lock(m_snapshotMutex);
        // Happens when the previous call took a frame that had also queued this one, or when
        // dropSnapshots() emptied the slot in the meantime.
        if (!m_newestSnapshot)
            return;
        // A frame that was still on its way when tracking stopped is not shown: no stale "ok".
        if (!m_ndiStream || !isStarted(*m_ndiStream))
        {
            m_newestSnapshot.reset();
            return;
        }
        // Moving leaves the slot empty. The shown frame is used on the GUI thread only, so the
        // rest works on it without the lock and does not hold up the thread that delivers frames.
        m_shownSnapshot = std::move(m_newestSnapshot);
    }
    if (!m_instrumentTable)
        return;
    const auto* frameStates = m_shownSnapshot->component<NDIToolStatesData>();
    const std::int64_t frameTime = m_shownSnapshot->timestamp();
    std::vector<VolumeView::Tool> marks;
    for (const TrackingInstrument& instrument : m_shownSnapshot->instruments())
    {
        // A tool without a status, or a frame without any tool states, is drawn as missing and
        // gets no position.
        const NDIToolStatus* status = frameStates ? frameStates->find(instrument.id.ID()) : nullptr;
        VolumeView::Tool mark;
        mark.id = instrument.id.ID();
        mark.name = QString::fromStdString(instrument.id.name());
        mark.state = status ? status->state : NDIToolState::Missing;
        if (status && status->hasPose)
        {
            // Elements 12 to 14 hold the translation when a 4x4 matrix is stored column by column.
            mark.position =
                std::array<double, 3>{instrument.matrix[12], instrument.matrix[13], instrument.matrix[14]};
            // Only frames with a pose count towards the rate: a tool seen in 30 of the 60 frames
            // shown within the window reads 30.0 Hz.
            m_poseTimes[mark.id].push_back(frameTime);
        }
        marks.push_back(std::move(mark));
    }
    // Without fiducials in the frame the list stays empty, which also removes the strays drawn for
    // the frame before.
    std::vector<std::array<double, 3>> strays;
    if (const auto* fiducials = m_shownSnapshot->component<TrackingInstrumentFiducialsData>())
        strays.assign(fiducials->points.begin(), fiducials->points.end());
    m_volumeView->showFrame(marks, strays);
    // The device's current alerts, as the frame lists them.
    QString alerts;
    // Several alerts become one line, "Device alerts: a, b". A frame that lists none leaves the
    // text empty, and the label is hidden.
    if (const auto* listed = m_shownSnapshot->component<NDISystemAlertsData>())
        for (const NDISystemAlert& a : listed->alerts)
            alerts += (alerts.isEmpty() ? tr("Device alerts: ") : QString(", ")) +
                      QString::fromStdString(systemAlertText(a));
    if (m_alertsLabel->text() != alerts)
        m_alertsLabel->setText(alerts);
    m_alertsLabel->setVisible(!alerts.isEmpty());
    for (int row = 0; row < m_instrumentTable->rowCount(); ++row)
    {
        const QTableWidgetItem* idItem = m_instrumentTable->item(row, TrackingInstrumentTable::IdColumn);
        // Goes through the table's rows, not the frame's instruments, so a row whose tool is
        // absent from this frame is reset too.
        showExtraColumns(row,
                         idItem && frameStates ? frameStates->find(idItem->text().toStdString()) : nullptr);
    }
    // Has to follow showExtraColumns(), which creates the rate cells and writes 0.0 for a tool
    // without a status; the counted rate then replaces that.
    showRates();
    // The table redraws itself on every snapshot, perhaps before these states arrived: a tool that lost its
    // pose gets its dash here, and only a dashed tool with its pose back needs the table drawn again.
    bool redraw = false;
    const auto* states = m_shownSnapshot->component<NDIToolStatesData>();
    for (int row = 0; row < m_instrumentTable->rowCount(); ++row)
    {
        QTableWidgetItem* item = m_instrumentTable->item(row, TrackingInstrumentTable::PositionColumn);
        const QTableWidgetItem* idItem = m_instrumentTable->item(row, TrackingInstrumentTable::IdColumn);
        if (!item || !idItem)
            continue;
        const NDIToolStatus* status = states ? states->find(idItem->text().toStdString()) : nullptr;
        if (status && status->hasPose && item->text() == kNoPose)
            redraw = true;
        else
            dashWithoutPose(item);
    }
    if (redraw)
        m_instrumentTable->refresh();
}

// Puts a dash in the position cell, with the reason as its tooltip, unless the shown frame has a
// pose for the tool. With a pose only the tooltip is cleared, since the table writes the position
// itself.
void NDITrackingController::dashWithoutPose(QTableWidgetItem* positionItem)
{
    const QTableWidgetItem* idItem =
        m_instrumentTable->item(positionItem->row(), TrackingInstrumentTable::IdColumn);
    if (!idItem)
        return;
    const auto* states = m_shownSnapshot ? m_shownSnapshot->component<NDIToolStatesData>() : nullptr;
    const NDIToolStatus* status = states ? states->find(idItem->text().toStdString()) : nullptr;
    if (status && status->hasPose)
    {
        if (!positionItem->toolTip().isEmpty())
            positionItem->setToolTip(QString());
        return;
    }
    // Each change below comes back here through itemChanged, and then finds nothing to do.
    if (positionItem->text() != kNoPose)
        positionItem->setText(kNoPose);
    // A tool that the shown frame does not list gets the same reason as one with no frame at all.
    const QString why = status ? QString::fromLatin1(toolStateName(status->state)) : tr("no frame yet");
    if (positionItem->toolTip() != why)
        positionItem->setToolTip(why);
}

// Forgets the waiting frame, the shown one and the pose times, and sets the rows and the volume
// view back to empty. updateGUI() calls it each time it finds the stream not started, hence the
// early return when there is nothing to forget.
void NDITrackingController::dropSnapshots()
{
    {
        std::lock_guard lock(m_snapshotMutex);
        if (!m_newestSnapshot && !m_shownSnapshot && m_poseTimes.empty())
            return;
        m_newestSnapshot.reset();
        m_shownSnapshot.reset();
    }
    // Needs no lock: the pose times are used on the GUI thread only, whereas the slot is shared
    // with the thread that delivers frames.
    m_poseTimes.clear();
    if (!m_instrumentTable)
        return;
    for (int row = 0; row < m_instrumentTable->rowCount(); ++row)
    {
        showExtraColumns(row, nullptr);
        // The shown frame is gone by now, so no tool has a status and each position turns into a
        // dash.
        if (QTableWidgetItem* item = m_instrumentTable->item(row, TrackingInstrumentTable::PositionColumn))
            dashWithoutPose(item);
    }
    m_volumeView->showFrame({}, {});
}

// Fills the extra cells of one row and creates them on first use. A null status means there is
// nothing to show for the tool, and then the rate is set to 0.0 too; with a status the rate is
// left to showRates().
void NDITrackingController::showExtraColumns(int row, const NDIToolStatus* status)
{
    auto cell = [this, row](int column) -> QTableWidgetItem*
    {
        QTableWidgetItem* item = m_instrumentTable->item(row, column);
        if (!item)
        {
            item = new QTableWidgetItem();
            // The flags leave out editing, so the user can select these cells but not type into
            // them.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            m_instrumentTable->setItem(row, column, item);
        }
        return item;
    };
    auto set = [](QTableWidgetItem* item, const QString& text)
    {
        if (item->text() != text)
            item->setText(text);
    };
    QTableWidgetItem* state = cell(StateColumn);
    QTableWidgetItem* rms = cell(RmsColumn);
    QTableWidgetItem* rate = cell(RateColumn);
    if (!status)
    {
        set(state, QString::fromLatin1(kNoPose));
        // An empty QVariant removes the colours of an earlier state, and the cell falls back to
        // the table's own.
        state->setData(Qt::BackgroundRole, QVariant());
        state->setData(Qt::ForegroundRole, QVariant());
        const QString why = m_ndiStream && isStarted(*m_ndiStream) ? tr("no frame yet") : tr("not tracking");
        if (state->toolTip() != why)
            state->setToolTip(why);
        set(rms, QString::fromLatin1(kNoPose));
        set(rate, "0.0");
        return;
    }
    const QColor colour = toolStateColour(status->state);
    // Why a tool has no pose, where the device says it: "missing: ir-interference".
    set(state, QString::fromLatin1(toolStateName(status->state)) +
                   (status->reason.empty() ? QString() : ": " + QString::fromStdString(status->reason)));
    if (state->toolTip() != QString())
        state->setToolTip(QString());
    // The state's colour serves twice: at alpha 70 of 255, about 27 percent, as the background,
    // and darkened for the text, where a brightness of 255 becomes 150, to stand out from it.
    QColor tint = colour;
    tint.setAlpha(70);
    state->setData(Qt::BackgroundRole, QBrush(tint));
    state->setData(Qt::ForegroundRole, QBrush(colour.darker(170)));
    set(rms, status->hasPose ? QString::number(status->rmsErrorMm, 'f', 3) : QString::fromLatin1(kNoPose));
}

// Drops pose times that have left the window and shows the number that remain as the rate. It runs
// after each shown frame and on the timer, so a tool that is lost falls to 0.0 within about a
// second.
void NDITrackingController::showRates()
{
    if (!m_instrumentTable || !m_ndiStream)
        return;
    // Compared with the timestamps of the frames, which therefore have to be milliseconds since
    // the epoch as well.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    // Times are added at the back as frames are shown, so the oldest is expected in front and the
    // loop can stop at the first one inside the window. At 5000 an entry of 4000 goes and one of
    // 4001 stays.
    for (auto& [id, times] : m_poseTimes)
        while (!times.empty() && times.front() <= now - kRateWindowMs)
            times.pop_front();
    for (int row = 0; row < m_instrumentTable->rowCount(); ++row)
    {
        const QTableWidgetItem* idItem = m_instrumentTable->item(row, TrackingInstrumentTable::IdColumn);
        QTableWidgetItem* rate = m_instrumentTable->item(row, RateColumn);
        if (!idItem || !rate)
            continue;
        // The rows and the pose times are matched by the tool's id; a tool that has had no pose
        // since tracking began has no entry and shows 0.0.
        const auto found = m_poseTimes.find(idItem->text().toStdString());
        const double hz = found == m_poseTimes.end()
                              ? 0.0
                              : static_cast<double>(found->second.size()) * 1000.0 / kRateWindowMs;
        const QString text = QString::number(hz, 'f', 1);
        if (rate->text() != text)
            rate->setText(text);
    }
}

// Brings the whole panel in line with the stream; GUI thread only. It has to remain a slot under
// this name, because init() queues it by name and setupGUI() connects it with SLOT().
void NDITrackingController::updateGUI()
{
    if (!m_ndiStream || !m_connectionButton)
        return;
    const Stream::State state = m_ndiStream->currentState();
    const bool initialized = m_ndiStream->isInitialized();
    if (state == Stream::State::Opening)
        m_connectionButton->setText(tr("Initializing..."));
    else if (state == Stream::State::Closing)
        m_connectionButton->setText(tr("Closing..."));
    else
        m_connectionButton->setText(initialized ? tr("Close Connection") : tr("Open Connection"));
    m_startButton->setEnabled(initialized);
    markRefusedGeometries();
    m_startButton->setText(isStarted(*m_ndiStream) ? tr("Stop") : tr("Start"));
    m_addTrackerButton->setEnabled(!initialized);
    const bool closed = state == Stream::State::Closed;
    // Found by object name, so the name given in addGeometryRow() has to match. The Closed state
    // is required, which also rules out removal while an open or close is under way.
    for (auto* remove : m_geometryScroll->widget()->findChildren<QPushButton*>("removeGeometryButton"))
        remove->setEnabled(closed);
    const bool started = isStarted(*m_ndiStream);
    if (!started)
        dropSnapshots();
    if (!initialized)
        m_volumeView->clear();
    // Starting a running timer would begin its interval again, and frequent refreshes could then
    // keep putting off the next update of the rates.
    if (started && !m_rateTimer->isActive())
        m_rateTimer->start();
    else if (!started)
        m_rateTimer->stop();
    showState();
    // While a host thread opens or closes the device it holds the device lock, which reading the
    // configuration needs: refreshing now would freeze the GUI until it is done. The refresh queued by
    // the end of the transition shows the outcome.
    if (state != Stream::State::Opening && state != Stream::State::Closing)
    {
        updatePropertiesWidget();
        if (initialized)
        {
            // The selected range is an index into this list. A negative index or one past the end
            // gives an empty volume name instead of reading outside the list.
            const std::vector<std::string> volumes = m_ndiStream->maxRangeOptions();
            const int selected = m_ndiStream->maxRange();
            m_volumeView->setVolumeName(
                selected >= 0 && static_cast<std::size_t>(selected) < volumes.size()
                    ? QString::fromStdString(volumes[static_cast<std::size_t>(selected)])
                    : QString());
        }
    }
    // Locked from the moment an open starts until the close is done.
    lockConnectionFields(state != Stream::State::Closed);
    showSettingRefusal();
}

// Enables or disables the editors of the connection settings. Each is found through its label: the
// text is worked out the way the widget shows it, and the buddy of the label with that text is the
// editor. Settings that are not shown are passed over.
void NDITrackingController::lockConnectionFields(bool locked)
{
    const Properties& shown = m_propertiesWidget->properties();
    const QList<QLabel*> labels = m_propertiesWidget->findChildren<QLabel*>();
    for (const char* name : kConnectionFields)
    {
        if (!shown.hasParam(name))
            continue;
        std::string labelText;
        // A label given with the setting wins over the name derived from it, and an empty label
        // counts as none.
        const QString text = shown.paramAttribute(name, "label", labelText) && !labelText.empty()
                                 ? QString::fromStdString(labelText)
                                 : PropertiesWidget::displayName(name, m_propertiesWidget->splitCamelCase());
        for (QLabel* label : labels)
        {
            QWidget* editor = label->buddy();
            if (label->text() != text || !editor)
                continue;
            // The stream's own tooltip comes back when the field is free again.
            if (!editor->property("zndiOwnTip").isValid())
                editor->setProperty("zndiOwnTip", editor->toolTip());
            const QString tip = locked ? tr(kLockedTip) : editor->property("zndiOwnTip").toString();
            // The two being equal means the editor is in the wrong state: enabled although locked,
            // or disabled although free.
            if (editor->isEnabled() == locked)
                editor->setEnabled(!locked);
            if (editor->toolTip() != tip)
            {
                editor->setToolTip(tip);
                label->setToolTip(tip);
            }
        }
    }
    m_fieldsLocked = locked;
}

// An empty text from the stream means that nothing was refused, and hides the label.
void NDITrackingController::showSettingRefusal()
{
    const QString why = QString::fromStdString(m_ndiStream->settingRefusal());
    if (m_refusalLabel->text() != why)
        m_refusalLabel->setText(why);
    m_refusalLabel->setVisible(!why.isEmpty());
}

// Handles the connection, start and add buttons. It relies on sender(), so it has to be reached
// through a signal; called directly with no signal under way, it finds no source and returns.
void NDITrackingController::onValueChanged()
{
    QWidget* source = qobject_cast<QWidget*>(sender());
    if (!m_ndiStream || !source)
        return;

    if (source == m_connectionButton)
    {
        // The panel never waits for the result; the state-change signal brings it.
        if (m_ndiStream->isInitialized())
            (void)m_ndiStream->closeAsync();
        else
            (void)m_ndiStream->openAsync();
        updateGUI();
    }
    else if (source == m_startButton)
    {
        if (isStarted(*m_ndiStream))
            m_ndiStream->stop();
        else
            m_ndiStream->start();
        updateGUI();
    }
    else if (source == m_addTrackerButton)
    {
        // Both Polaris streams share one way of registering, which asks for a file only. Aurora
        // has its own, because its dialog also gives a port.
        if (streamAs<PolarisVegaTrackingStream>(m_ndiStream) ||
            streamAs<PolarisSerialTrackingStream>(m_ndiStream))
            registerPolarisTool();
        else if (streamAs<AuroraTrackingStream>(m_ndiStream))
            registerAuroraTool();
        else
        {
            ZLOG(Log::Warning, kCategory,
                 "Tool registration only available for Polaris and Aurora tracking systems.");
            updateGUI();
        }
    }
    else
        updateGUI();
}

void NDITrackingController::registerPolarisTool()
{
    const QString path =
        QtHelpers::getOpenFilename(this, tr("Tracker"), tr("Select Geometry file"),
                                   tr("Geometry files (*.rom)"), nullptr, QString(), nullptr);
    // A cancelled dialog registers nothing: an empty record would upload an empty image at the next open.
    if (!path.isEmpty())
    {
        const QFileInfo file(path);
        // The port is always 1 here, and the row does not show it.
        const NDITrackingInstrumentInfo record = geometryRecord(file, 1);
        if (auto* vega = streamAs<PolarisVegaTrackingStream>(m_ndiStream))
            vega->registerTool(record);
        else if (auto* serial = streamAs<PolarisSerialTrackingStream>(m_ndiStream))
            serial->registerTool(record);
        // The row keeps exactly the name and path that were registered, because removeGeometry()
        // passes them back to find the same tool.
        addGeometryRow(tr("Instrument Geometry: ") + file.fileName(), record.name, record.path);
    }
    updateGUI();
}

void NDITrackingController::registerAuroraTool()
{
    ROMLoadingDialog dialog(nullptr);
    dialog.exec();
    const QFileInfo file = dialog.selectedFile();
    const int port = dialog.selectedPort();
    // What counts is the file, not how the dialog was closed: an empty choice, a folder or a file
    // that has gone registers nothing.
    if (!file.exists() || !file.isFile())
    {
        ZLOG(Log::Error, kCategory, "Failed to add instrument geometry");
        return;
    }
    const NDITrackingInstrumentInfo record = geometryRecord(file, port);
    // Used without a null test, since onValueChanged() comes here only after the same cast has
    // succeeded. Another caller would have to make sure of that first.
    streamAs<AuroraTrackingStream>(m_ndiStream)->registerTool(record);
    addGeometryRow(tr("Instrument Geometry: ") + file.fileName() + "   Port: " + QString::number(port),
                   record.name, record.path);
    ZLOG(Log::Information, kCategory,
         "Loaded rom file : " << file.filePath().toStdString() << "For port: " << port);
    updateGUI();
}

// Adds the visible row only; registering the tool with the stream is up to the caller. The path
// and the original text are kept as properties, from which markRefusedGeometries() finds the row
// and builds its label again.
void NDITrackingController::addGeometryRow(const QString& text, const std::string& name,
                                           const std::string& path)
{
    auto* row = new QWidget(m_geometryLayout->parentWidget());
    row->setObjectName("geometryRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    row->setProperty("path", QString::fromStdString(path));
    auto* label = new QLabel(text, row);
    label->setObjectName("geometryLabel");
    label->setProperty("loadedText", text);
    label->setToolTip(tr("Name %1, file %2").arg(QString::fromStdString(name), QString::fromStdString(path)));
    auto* remove = new QPushButton(tr("Remove"), row);
    remove->setObjectName("removeGeometryButton");
    remove->setToolTip(tr("Forget this geometry (only while the connection is closed)"));
    remove->setEnabled(m_ndiStream && m_ndiStream->currentState() == Stream::State::Closed);
    layout->addWidget(label, 1);
    layout->addWidget(remove);
    // The name and path are captured as copies, because the references passed in may be gone by
    // the time the button is clicked.
    connect(remove, &QPushButton::clicked, this,
            [this, row, name, path] { removeGeometry(row, name, path); });
    m_geometryLayout->addWidget(row);

    // Room for a few rows; more scroll.
    const int rows = m_geometryLayout->count();
    // Equal minimum and maximum heights fix the size of the list. With rows of 30 pixels and a
    // spacing of 2, two rows give 2 * 32 + 4 = 68, and four or more stay at 132 and scroll.
    const int rowHeight = row->sizeHint().height() + m_geometryLayout->spacing();
    m_geometryScroll->setMaximumHeight(std::min(rows, kVisibleGeometryRows) * rowHeight + 4);
    m_geometryScroll->setMinimumHeight(std::min(rows, kVisibleGeometryRows) * rowHeight + 4);
    m_geometryScroll->show();
}

// Adds the reason to the rows whose file the stream refused and colours them red. Each label is
// built again from its original text, so reasons do not pile up and a row that is no longer
// refused returns to normal.
void NDITrackingController::markRefusedGeometries()
{
    const std::vector<NDIRefusedTool> refused = m_ndiStream->refusedTools();
    for (QWidget* row : m_geometryLayout->parentWidget()->findChildren<QWidget*>("geometryRow"))
    {
        auto* label = row->findChild<QLabel*>("geometryLabel");
        if (label == nullptr)
            continue;
        const std::string path = row->property("path").toString().toStdString();
        QString text = label->property("loadedText").toString();
        QString style;
        for (const NDIRefusedTool& t : refused)
        {
            // Paths are compared as plain strings, so the row and the stream have to use the same
            // spelling. The first match decides.
            if (path == t.path)
            {
                text += tr(" - refused: ") + QString::fromUtf8(t.reason);
                style = "color: #c92a2a;";
                break;
            }
        }
        label->setText(text);
        label->setStyleSheet(style);
    }
}

// Unregisters the tool first and drops the row only if the stream agreed, so the list keeps
// matching what is registered. Otherwise the row stays and the stream's reason is shown.
void NDITrackingController::removeGeometry(QWidget* row, const std::string& name, const std::string& path)
{
    bool removed = false;
    if (auto* vega = streamAs<PolarisVegaTrackingStream>(m_ndiStream))
        removed = vega->unregisterTool(name, path);
    else if (auto* serial = streamAs<PolarisSerialTrackingStream>(m_ndiStream))
        removed = serial->unregisterTool(name, path);
    else if (auto* aurora = streamAs<AuroraTrackingStream>(m_ndiStream))
        removed = aurora->unregisterTool(name, path);
    if (!removed)
    {
        showSettingRefusal();
        return;
    }
    // Taking the row out of the layout makes count() right at once. The row itself is deleted
    // later, because this runs inside the clicked signal of its own button, and its size is still
    // needed below.
    m_geometryLayout->removeWidget(row);
    row->hide();
    row->deleteLater();
    const int rows = m_geometryLayout->count();
    const int rowHeight = row->sizeHint().height() + m_geometryLayout->spacing();
    m_geometryScroll->setMaximumHeight(std::min(rows, kVisibleGeometryRows) * rowHeight + 4);
    m_geometryScroll->setMinimumHeight(std::min(rows, kVisibleGeometryRows) * rowHeight + 4);
    m_geometryScroll->setVisible(rows > 0);
    updateGUI();
}
} // namespace Zentarik
