#pragma once

#include <ZentarikLib/StreamControllerBase.h>
#include <ZentarikNDI/NDIExport.h>

class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Zentarik
{
class NDITrackingStream;
class StreamIoAlgorithm;
class TrackingInstrumentTable;

// Control panel of the NDI stream algorithms: opens and closes the connection, starts and stops
// tracking, edits the stream's parameters, lists its instruments and registers ROM geometry files.
// Runs on the GUI thread; the stream's state changes (from any thread) only queue a refresh.
class ZENTARIK_NDI_EXPORT NDITrackingController : public StreamControllerBase
{
    Q_OBJECT

public:
    // Builds nothing yet: the host calls init() next.
    explicit NDITrackingController(StreamIoAlgorithm* algorithm);
    ~NDITrackingController() override;

    // Takes the algorithm's stream; builds the panel if it is an NDI stream (else logs an error and
    // leaves the panel empty).
    void init() override;

private slots:
    void setupGUI();
    void updateGUI();
    void onValueChanged();

private:
    void addGeometryLabel(const QString& text);
    void registerPolarisTool();
    void registerAuroraTool();
    // The device link in words (lost and reconnecting, reconnected), refreshed by a timer: the stream's
    // state stays "running" throughout an outage.
    void showDeviceLink();

    NDITrackingStream* m_ndiStream = nullptr;
    QGroupBox* m_generalBox = nullptr;
    QPushButton* m_connectionButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_addTrackerButton = nullptr;
    QLabel* m_deviceLinkLabel = nullptr;
    QVBoxLayout* m_geometryLayout = nullptr;
    TrackingInstrumentTable* m_instrumentTable = nullptr;
};
} // namespace Zentarik
