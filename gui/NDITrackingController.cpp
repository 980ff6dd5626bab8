#include "NDITrackingController.h"

#include "ROMLoadingDialog.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>
#include <ZentarikLib/QtHelpers.h>
#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikLib/TrackingInstrumentTable.h>
#include <ZentarikNDI/NDIDeviceLink.h>
#include <ZentarikNDI/NDIToolStatesData.h>
#include <ZentarikStream/TrackingStreamData.h>
#include <instruments/NDITrackingInstrumentInfo.h>
#include <stream/PolarisAuroraTrackingStream.h>

#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Zentarik
{
namespace
{
const char* const kCategory = "NDITrackingController";
// Shown instead of a position when the frame gave the tool none.
const char* const kNoPose = "-";

bool isStarted(const NDITrackingStream& stream)
{
    return stream.isStateOneOf({Stream::State::Running, Stream::State::Paused});
}

NDITrackingInstrumentInfo geometryRecord(const QFileInfo& file, int port)
{
    NDITrackingInstrumentInfo record;
    record.name = file.fileName().toStdString();
    record.path = file.filePath().toStdString();
    record.port = port;
    record.portHandle = -1;
    return record;
}

// The stream as one of the three system types; null when it is another.
template <typename S> S* streamAs(NDITrackingStream* stream)
{
    return dynamic_cast<S*>(stream);
}
} // namespace

NDITrackingController::NDITrackingController(StreamIoAlgorithm* algorithm)
    : StreamControllerBase(algorithm, false)
{
}

NDITrackingController::~NDITrackingController()
{
    disconnectAll();
}

void NDITrackingController::init()
{
    StreamControllerBase::init();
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
    for (const Properties* targets : configuration.subPropertiesAll("TrackingTargets"))
    {
        for (const Properties* target : targets->subProperties())
        {
            std::string path;
            if (!target->param("Path", path))
                continue;
            QString text = tr("Instrument Geometry: ") + QString::fromStdString(target->name());
            int port = 0;
            if (aurora && target->param("Port", port))
                text += "   Port: " + QString::number(port);
            addGeometryLabel(text);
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
                                                     QMetaObject::invokeMethod(
                                                         this, [this] { showState(); }, Qt::QueuedConnection);
                                                 });
    m_ndiStream->signalNewData.connect(this, [this](std::shared_ptr<const TrackingStreamData> data)
                                       { takeSnapshot(std::move(data)); });

    updateGUI();
}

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

    m_instrumentTable = new TrackingInstrumentTable(
        m_ndiStream, InstrumentTableOption::EditableActivation | InstrumentTableOption::ShowTrackingData,
        this);
    connect(m_instrumentTable, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item)
            {
                if (item->column() == TrackingInstrumentTable::PositionColumn)
                    dashWithoutPose(item);
            });

    m_propertiesWidget->setSplitCamelCase(true);

    m_addTrackerButton = new QPushButton(tr("Add Tracker ..."), this);
    m_addTrackerButton->setObjectName("addTrackerButton");
    connect(m_addTrackerButton, &QPushButton::pressed, this, &NDITrackingController::onValueChanged);

    auto* geometryContainer = new QWidget(this);
    geometryContainer->setObjectName("geometryContainer");
    m_geometryLayout = new QVBoxLayout(geometryContainer);

    connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(updateGUI()));

    m_mainLayout->addWidget(m_generalBox);
    m_mainLayout->addWidget(m_propertiesWidget);
    m_mainLayout->addWidget(m_addTrackerButton);
    m_mainLayout->addWidget(geometryContainer);
    m_mainLayout->addWidget(m_instrumentTable);

    updateGUI();
}

void NDITrackingController::showState()
{
    if (!m_ndiStream || !m_stateLabel)
        return;
    const Stream::State state = m_ndiStream->currentState();
    const QString text =
        tr("State: ") + QString::fromStdString(streamStateText(state, m_ndiStream->deviceLink()));
    if (m_stateLabel->text() != text)
        m_stateLabel->setText(text);

    const std::optional<std::string> failure =
        state == Stream::State::Closed ? m_ndiStream->lastOpenFailure() : std::nullopt;
    if (failure)
    {
        const QString reason = failure->empty()
                                   ? tr("Could not open the connection.")
                                   : tr("Could not open the connection: ") + QString::fromStdString(*failure);
        if (m_openFailureLabel->text() != reason)
            m_openFailureLabel->setText(reason);
    }
    m_openFailureLabel->setVisible(failure.has_value());
}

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

void NDITrackingController::showToolStates()
{
    m_toolStatesPending = false;
    {
        std::lock_guard lock(m_snapshotMutex);
        if (!m_newestSnapshot)
            return;
        m_shownSnapshot = std::move(m_newestSnapshot);
    }
    if (!m_instrumentTable)
        return;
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
    const QString why = status ? QString::fromLatin1(toolStateName(status->state)) : tr("no frame yet");
    if (positionItem->toolTip() != why)
        positionItem->setToolTip(why);
}

void NDITrackingController::dropSnapshots()
{
    std::lock_guard lock(m_snapshotMutex);
    m_newestSnapshot.reset();
    m_shownSnapshot.reset();
}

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
    m_startButton->setText(isStarted(*m_ndiStream) ? tr("Stop") : tr("Start"));
    m_addTrackerButton->setEnabled(!initialized);
    if (!initialized)
        dropSnapshots();
    showState();
    // While a host thread opens or closes the device it holds the device lock, which reading the
    // configuration needs: refreshing now would freeze the GUI until it is done. The refresh queued by
    // the end of the transition shows the outcome.
    if (state != Stream::State::Opening && state != Stream::State::Closing)
        updatePropertiesWidget();
}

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
        const NDITrackingInstrumentInfo record = geometryRecord(file, 1);
        if (auto* vega = streamAs<PolarisVegaTrackingStream>(m_ndiStream))
            vega->registerTool(record);
        else if (auto* serial = streamAs<PolarisSerialTrackingStream>(m_ndiStream))
            serial->registerTool(record);
        addGeometryLabel(tr("Instrument Geometry: ") + file.fileName());
    }
    updateGUI();
}

void NDITrackingController::registerAuroraTool()
{
    ROMLoadingDialog dialog(nullptr);
    dialog.exec();
    const QFileInfo file = dialog.selectedFile();
    const int port = dialog.selectedPort();
    if (!file.exists() || !file.isFile())
    {
        ZLOG(Log::Error, kCategory, "Failed to add instrument geometry");
        return;
    }
    streamAs<AuroraTrackingStream>(m_ndiStream)->registerTool(geometryRecord(file, port));
    addGeometryLabel(tr("Instrument Geometry: ") + file.fileName() + "   Port: " + QString::number(port));
    ZLOG(Log::Information, kCategory,
         "Loaded rom file : " << file.filePath().toStdString() << "For port: " << port);
    updateGUI();
}

void NDITrackingController::addGeometryLabel(const QString& text)
{
    m_geometryLayout->addWidget(new QLabel(text, m_geometryLayout->parentWidget()));
}
} // namespace Zentarik
