#pragma once

#include <ZentarikLib/StreamControllerBase.h>
#include <ZentarikNDI/NDIExport.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTableWidgetItem;
class QTimer;
class QVBoxLayout;

namespace Zentarik
{
class NDITrackingStream;
struct NDIToolStatus;
class StreamIoAlgorithm;
class TrackingInstrumentTable;
class TrackingStreamData;
class VolumeView;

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

    // Columns the panel adds to the instrument table, after the table's own.
    enum ExtraColumn
    {
        StateColumn = 5, // the tool's state in the runner's words, in its colour
        RmsColumn,       // the device's RMS fit error, mm ("-" without a pose)
        RateColumn,      // frames per second with a pose over the last second (0 while lost)
        ColumnCountWithExtras,
    };

    // Takes the algorithm's stream; builds the panel if it is an NDI stream (else logs an error and
    // leaves the panel empty).
    void init() override;

private slots:
    void setupGUI();
    void updateGUI();
    void onValueChanged();

private:
    // One row of the registered geometries: its label and a button that removes it (while closed).
    void addGeometryRow(const QString& text, const std::string& name, const std::string& path);
    // A geometry the last open could not set up is shown refused, with the reason.
    void markRefusedGeometries();
    void removeGeometry(QWidget* row, const std::string& name, const std::string& path);
    // The connection fields (address, port, COM port, rate, range) are read-only while the connection
    // is open: a reconnect goes back to what was opened, so an edit could only mislead.
    void lockConnectionFields(bool locked);
    // Why the stream refused the last setting ("" hides the line).
    void showSettingRefusal();
    // Per-tool rates over the last second, against the clock (so they fall to 0 when frames stop).
    void showRates();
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
    // Forgets the tool states: a closed, reopened or stopped stream has no frame yet.
    void dropSnapshots();
    // The extra columns of one row from the shown snapshot (a dash and no colour without one).
    void showExtraColumns(int row, const NDIToolStatus* status);

    NDITrackingStream* m_ndiStream = nullptr;
    QGroupBox* m_generalBox = nullptr;
    QPushButton* m_connectionButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_addTrackerButton = nullptr;
    QLabel* m_stateLabel = nullptr;
    QLabel* m_openFailureLabel = nullptr;
    QLabel* m_alertsLabel = nullptr; // the device's system alerts (Vega with BX2), hidden while it has none
    QLabel* m_refusalLabel = nullptr;
    QLabel* m_identityLabel = nullptr;
    QVBoxLayout* m_geometryLayout = nullptr;
    QScrollArea* m_geometryScroll = nullptr;
    TrackingInstrumentTable* m_instrumentTable = nullptr;
    VolumeView* m_volumeView = nullptr;
    QTimer* m_rateTimer = nullptr;
    bool m_fieldsLocked = false;
    // Host times (ms) of the shown frames in which each tool had a pose, the last second's worth.
    std::map<std::string, std::deque<std::int64_t>> m_poseTimes;

    std::mutex m_snapshotMutex;                                 // guards m_newestSnapshot
    std::shared_ptr<const TrackingStreamData> m_newestSnapshot; // from the worker, not shown yet
    std::atomic<bool> m_toolStatesPending{false};
    std::shared_ptr<const TrackingStreamData> m_shownSnapshot; // GUI thread
};
} // namespace Zentarik
