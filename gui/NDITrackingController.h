#pragma once

#include <ZentarikLib/StreamControllerBase.h>
#include <ZentarikNDI/NDIExport.h>

#include <atomic>
#include <memory>
#include <mutex>

class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidgetItem;
class QVBoxLayout;

namespace Zentarik
{
class NDITrackingStream;
class StreamIoAlgorithm;
class TrackingInstrumentTable;
class TrackingStreamData;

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
    // The stream's state and device link in words (the runner's status line says the same), and why the
    // last open failed while the stream is closed. Touches only what the device lock does not guard: it
    // also runs on link changes, which come while a reconnect attempt holds that lock.
    void showState();
    // Worker thread: keeps the newest snapshot and queues showToolStates (one pending at a time).
    void takeSnapshot(std::shared_ptr<const TrackingStreamData> data);
    // Takes the newest snapshot's tool states, refreshes the table and puts a dash in the position of
    // every tool without a pose.
    void showToolStates();
    // A dash instead of the position when the tool has no pose in the shown snapshot (missing, disabled,
    // out of volume without a transform, or no frame yet); the table's own refresh writes a position
    // (an identity matrix for a tool without a pose), which this replaces at once.
    void dashWithoutPose(QTableWidgetItem* positionItem);
    // Forgets the tool states: a closed or reopened stream has no frame yet.
    void dropSnapshots();

    NDITrackingStream* m_ndiStream = nullptr;
    QGroupBox* m_generalBox = nullptr;
    QPushButton* m_connectionButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_addTrackerButton = nullptr;
    QLabel* m_stateLabel = nullptr;
    QLabel* m_openFailureLabel = nullptr;
    QVBoxLayout* m_geometryLayout = nullptr;
    TrackingInstrumentTable* m_instrumentTable = nullptr;

    std::mutex m_snapshotMutex;                                 // guards m_newestSnapshot
    std::shared_ptr<const TrackingStreamData> m_newestSnapshot; // from the worker, not shown yet
    std::atomic<bool> m_toolStatesPending{false};
    std::shared_ptr<const TrackingStreamData> m_shownSnapshot; // GUI thread
};
} // namespace Zentarik
