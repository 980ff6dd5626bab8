#pragma once

#include <ZentarikNDI/NDIExport.h>
#include <instruments/NDITrackingInstrumentInfo.h>
#include <stream/DeviceIdentity.h>
#include <stream/DeviceKeeper.h>
#include <stream/NDITrackingStream.h>
#include <stream/OpenProblems.h>
#include <stream/OperatingVolume.h>
#include <stream/PollSchedule.h>
#include <stream/RepeatedLines.h>
#include <stream/SnapshotRecycler.h>
#include <stream/SystemType.h>

#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDISystemAlertsData.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ndi
{
class Connection;
struct Bx2Reply;
} // namespace ndi

namespace Zentarik
{

template <typename T> class ThreadSafeInstruments;

// Address a PolarisVega stream connects to until it is configured. A private address that no
// test ever contacts; tests always point streams at 127.0.0.1.
inline constexpr const char* kDefaultPolarisVegaAddress = "192.168.0.100";
// The Vega's tracking poll: BX2 where the device has it (API revision G.003 and later), or BX always.
enum class PollCommand
{
    Auto,
    Bx,
};

// NDI network tracking systems listen on this TCP port.
inline constexpr int kDefaultHardwarePort = 8765;
// Default index into the measurement-rate options: 115200 bit/s on the serial systems.
inline constexpr int kDefaultMeasurementRate = 5;

// Stream of one NDI system family: Polaris Vicra/Spectra (serial), Polaris Vega/Lyra (TCP/IP) or
// Aurora (serial). Opening connects and initialises the device, reads its operating volumes and sets
// up the tools; while started the worker polls the device and publishes poses.
//
// Every exchange with the device happens with the connection state's deviceMutex held (open,
// each poll, start, stop, close, tool registration); the instrument list's lock comes after it.
template <SystemType Type> class ZENTARIK_NDI_EXPORT PolarisAuroraTrackingStream : public NDITrackingStream
{
public:
    enum class ConnectionType : std::int32_t
    {
        TcpIp = 0,
        Serial = 1,
    };

    static constexpr SystemType systemType = Type;
    static constexpr ConnectionType kConnectionType =
        Type == SystemType::PolarisVega ? ConnectionType::TcpIp : ConnectionType::Serial;
    // "NDI Polaris Tracking Stream" or "NDI Aurora Tracking Stream".
    static const char* defaultName();

    explicit PolarisAuroraTrackingStream(const std::string& name = defaultName());
    // Closes an open stream first.
    ~PolarisAuroraTrackingStream() override;

    // Plain accessors of the connection settings; none of them locks. Changes take effect at the
    // next open (the query mode at the next poll); device and port changes are refused while the
    // connection is open (settingRefusal()).
    std::string hardwareDevice() const;
    void setHardwareDevice(const std::string& device);
    int hardwareIPPort() const;
    void setHardwareIPPort(int port);
    void setBinaryQueryMode(bool binary);
    ConnectionType connectionType() const;
    // Records a ROM geometry file; it is uploaded at the next open.
    void registerTool(const NDITrackingInstrumentInfo& tool);
    // Forgets the registered tool of this name and path (the first one, if several). Only while
    // closed: false (nothing changed, refusal noted) while the connection is open, false when none matches.
    bool unregisterTool(const std::string& name, const std::string& path);

    // "PolarisAuroraTrackingStream" for every system type.
    std::string uuid() const override;

    bool isInitialized() const override;
    std::vector<std::string> measurementRateOptions() const override;
    int measurementRate() const override;
    void setMeasurementRate(int index) override;
    // Takes deviceMutex: waits for an open in progress.
    std::vector<std::string> maxRangeOptions() const override;
    int maxRange() const override;
    void setMaxRange(int index) override;

    void configure(const Properties* p) override;
    void configuration(Properties* p) const override;

    NDIDeviceLink deviceLink() const override;
    NDIDeviceIdentity deviceIdentity() const override;
    std::vector<NDIRefusedTool> refusedTools() const override;
    std::optional<std::string> lastOpenFailure() const override;
    // Caps the waits between the reconnect attempts of a lost device (0.25 s, 0.5 s, then 1 s), for
    // tests that lose the device hundreds of times.
    void setReconnectBackoffCap(std::chrono::milliseconds cap);

    // True when the text contains a dotted quad anywhere (no range check on the numbers).
    static bool isIpAddress(const std::string& text);
    // True when the text equals the client's serial port name of one of the indexes 0..19.
    static bool isKnownSerialPort(const std::string& text);

protected:
    bool openImpl() override;
    bool closeImpl() override;
    bool startImpl() override;
    bool stopImpl() override;
    std::optional<WorkContinuation> doWork() override;

    // Probes the serial ports of index 0..19 in order; the first that answers is stored in
    // hardwareDevice. False (hardwareDevice unchanged) when none answers.
    bool probeHardwareDevices();
    // "SFLIST:03" into operatingVolumes, then "VSEL:" of the selected one. False (logged) when the
    // device refused the selected volume. deviceMutex held.
    bool queryOperatingVolumes();
    // Aurora: discovers the wired tools and lists them. deviceMutex held.
    void queryTools();
    // Polaris: uploads the registered ROM files and lists the tools (or defines the dummy tool).
    // deviceMutex held.
    void initializeOpticalTools();

private:
    // Device settings and device-side state. Owned by the stream.
    struct ConnectionState
    {
        std::string hardwareDevice;
        std::int32_t hardwarePort = kDefaultHardwarePort;
        bool binaryQueryMode = true;
        std::vector<OperatingVolume> operatingVolumes; // guarded by deviceMutex
        std::atomic<std::int32_t> maxRange{0};
        std::atomic<std::int32_t> measurementRate{kDefaultMeasurementRate};
        ConnectionType connectionType = kConnectionType;
        std::mutex deviceMutex;
        std::int32_t dummyToolPortHandle = -1;
        std::int32_t lastFrameNumber = 0;
        // Tools the device disabled (or left out of its reply), told apart from those the user switched
        // off. Worker thread; emptied at each open.
        std::set<std::string, std::less<>> deviceDisabled;
        // What the last successful open connected to: a reconnect goes there, whatever was typed since.
        std::string openedDevice;
        std::int32_t openedPort = kDefaultHardwarePort;
        NDIPollStatistics polls;               // guarded by deviceMutex; a copy goes with each snapshot
        ndi::Connection* connection = nullptr; // released by ndi::close only
        PollSchedule pollSchedule;             // guarded by deviceMutex
        bool queryBinary = true; // the kind of the last query sent (a late reply is of it); deviceMutex
        bool queryBx2 = false;
        PollCommand pollCommand = PollCommand::Auto; // guarded by deviceMutex
        double frameRateHz = 0.0;                    // Vega: set before tracking starts (0: left as is)
        ndi::Connection* alertsConnection = nullptr; // the connection whose alerts were read; worker only
        std::vector<NDISystemAlert> alerts;          // the device's current conditions; worker only
        // The components of published snapshots, for reuse (worker thread and snapshot holders).
        std::shared_ptr<SnapshotRecycler> recycler = SnapshotRecycler::create();
    };

    // Installed on the connection with the stream as user data; runs inside client calls and only logs.
    static void errorCallback(int code, const char* text, void* userData);

    // The open sequences after the address checks; deviceMutex held. False leaves the connection
    // for openImpl to drop.
    bool openTcp();
    bool openSerial();
    // Closes the connection and sets it to null; on serial lines first back to 9600 baud when
    // resetLine. deviceMutex held.
    void closeConnection(bool resetLine);
    // True when the last exchange failed because the line or socket is gone (the device vanished).
    bool connectionLost() const;

    bool newFrameAvailable(bool binary);
    // How long after its query a reply of that size may come before it is late.
    std::chrono::microseconds lateBound(std::size_t replyBytes) const;
    // True when the reply is late; the first late reply is said once (with the figure), the first one on
    // time after it once. deviceMutex held.
    bool noteReplyTime(std::chrono::microseconds roundTrip, std::chrono::microseconds bound);
    // The Vega polls with BX2 where its API revision (read at open) has it, unless BX is asked for.
    // deviceMutex held.
    bool pollsWithBx2();
    // The alerts of the device at the first BX2 poll of a connection (GET Info.Status.Alerts), and of
    // every BX2 reply; a change is logged once. deviceMutex held.
    void readAlerts(ndi::Connection* connection);
    void noteAlerts(const ndi::Bx2Reply& reply);
    void changeAlerts(const NDISystemAlert* current, std::size_t count);
    // Vega: the frame frequency asked for, set before tracking starts where the device offers it (the
    // accepted values read with GETINFO). deviceMutex held.
    void applyFrameRate();

    // Keeping the device (DeviceKeeping.ipp). An error of the client, said once (repeats summarised).
    void reportDeviceError(int code, const char* text);
    // The level of an open-sequence line: while a lost device is being reconnected its failures are
    // details (the loss warning said it once), otherwise the given level.
    int openLevel(int level) const;
    // After INIT: reads the identity from "VER:0" and "APIREV:" (error replies only leave fields empty).
    // On a reconnect, false when another device (another serial number) answers: it is said once, and
    // the attempt fails before any tool is set up. deviceMutex held.
    bool readDeviceIdentity();
    // False once a set-up command of this open got no reply at all (its time-out is not logged as a
    // device error; the open ends at its next step). deviceMutex held.
    bool setupAnswered() const;
    // When one did not: logs which one and how long it was waited for; true. deviceMutex held.
    bool reportUnansweredSetup();
    // While alive the open's set-up runs: an unanswered command is noted (see setupAnswered).
    class SetupSpan
    {
    public:
        explicit SetupSpan(PolarisAuroraTrackingStream& s) : m_stream(s)
        {
            m_stream.m_inSetup = true;
            m_stream.m_unanswered.clear();
        }
        ~SetupSpan() { m_stream.m_inSetup = false; }
        SetupSpan(const SetupSpan&) = delete;
        SetupSpan& operator=(const SetupSpan&) = delete;

    private:
        PolarisAuroraTrackingStream& m_stream;
    };
    // After INIT: true when the device answered (an error reply counts); false, logged, when nothing
    // readable came back. deviceMutex held.
    bool initAnswered();
    // One poll's outcome for the keeper; true when the device is now lost (connection closed, warning
    // logged). deviceMutex held.
    bool notePoll(int errorCode);
    // The one snapshot of a loss: every active instrument missing. deviceMutex not held.
    void publishAllMissing(const NDIPollStatistics& polls);
    // One reconnect attempt: the whole open sequence again, then TSTART; the instruments keep their IDs,
    // names and main instrument. Runs on the keeper's thread; takes deviceMutex.
    bool reconnectAttempt();
    // An instrument as consumers know it, kept over a new tool set-up (a reconnect, an Aurora sensor
    // plugged in or out).
    struct KeptInstrument
    {
        TrackerID id;
        NDITrackingInstrumentInfo info;
    };
    std::vector<KeptInstrument> keptInstruments();
    // After a new tool set-up: the kept instruments get their IDs, names and the main instrument back;
    // one that was not found again stays, missing (no handle); new ones stay. Emits the changes.
    void restoreInstruments(const std::vector<KeptInstrument>& kept, const std::string& mainId);
    // Aurora: a sensor was plugged in or out while tracking; tracking stops for the discovery. deviceMutex
    // held.
    void rediscoverTools();
    // Serial lines while tracking: the wire time of the largest reply at the line's speed plus a frame.
    std::chrono::milliseconds pollTimeout() const;
    // The device's processing allowance of a set-up command (see ndi::setSetupDeadlines).
    static std::chrono::milliseconds setupAllowance();
    // After TSTART: polls wait the tracking time-out (serial: pollTimeout), once; the schedule restarts.
    // deviceMutex held.
    void trackingDeadlines();
    // Serial lines, for TSTOP and the closing COMM: as a poll, or one frame when the device stopped
    // answering (so that a stop or close of a silent line is quick).
    std::chrono::milliseconds closingTimeout() const;

    std::vector<std::int32_t> m_measurementRateValues;
    std::vector<NDITrackingInstrumentInfo> m_registeredTools;
    std::unique_ptr<ConnectionState> m_state;
    ThreadSafeInstruments<NDITrackingInstrumentInfo>* m_instrumentList = nullptr;
    std::optional<std::string> m_pendingMainInstrumentId;
    RepeatedLines m_errorLines{"NDI"};
    std::atomic<bool> m_reattaching{false}; // a reconnect attempt runs the open sequence
    OpenProblems m_openProblems;
    std::unique_ptr<DeviceKeeper> m_keeper;
    mutable std::mutex m_identityMutex; // guards m_identity (read by any thread)
    NDIDeviceIdentity m_identity;
    std::vector<NDIRefusedTool> m_refusedTools; // of the last open; guarded by m_identityMutex
    // Notes a registered file that could not be set up (logged already). deviceMutex held.
    void refuseTool(const NDITrackingInstrumentInfo& tool, const std::string& reason);
    bool m_quietDeviceErrors = false; // replies refused by older devices are no errors; deviceMutex held
    bool m_otherDeviceSaid = false;   // the mismatch of this outage was logged; deviceMutex held
    bool m_inSetup = false;           // between INIT and the end of the open's set-up; deviceMutex held
    std::string m_unanswered;         // the set-up command that got no reply ("" none); deviceMutex held
    std::chrono::milliseconds m_unansweredWait{0};
    bool m_lateSaid = false;   // late replies were said (once per open); deviceMutex held
    bool m_onTimeSaid = false; // and that they are on time again
};

extern template class PolarisAuroraTrackingStream<SystemType::PolarisSerial>;
extern template class PolarisAuroraTrackingStream<SystemType::PolarisVega>;
extern template class PolarisAuroraTrackingStream<SystemType::Aurora>;

using PolarisSerialTrackingStream = PolarisAuroraTrackingStream<SystemType::PolarisSerial>;
using PolarisVegaTrackingStream = PolarisAuroraTrackingStream<SystemType::PolarisVega>;
using AuroraTrackingStream = PolarisAuroraTrackingStream<SystemType::Aurora>;

} // namespace Zentarik
