#pragma once
// The simulated tracker: device state (mode, line speed, port handles, tools, volumes) and the
// protocol engine that answers one command line with the reply bytes a real system sends.
// Not thread-safe: the Simulator serialises all calls.

#include "ndisim/Bx2Replies.h"
#include "ndisim/CommandParser.h"
#include "ndisim/Motion.h"
#include "ndisim/Replies.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndisim
{

enum class SystemKind
{
    Vicra,   // Polaris Vicra, serial, 20 Hz
    Spectra, // Polaris Spectra, serial, 60 Hz
    Vega,    // Polaris Vega, TCP, 60 Hz
    Aurora,  // Aurora, serial, 40 Hz
};

const char* systemName(SystemKind kind); // "vicra", "spectra", "vega", "aurora"
std::optional<SystemKind> parseSystemKind(std::string_view name);
double defaultFrameRate(SystemKind kind); // Hz
bool isSerialSystem(SystemKind kind);
Workspace workspaceOf(SystemKind kind);

// A wired Aurora sensor, configured up front.
struct AuroraSensor
{
    int port = 1;                      // physical port, characters 10-11 of the port location
    int channel = 0;                   // characters 12-13
    std::string partNumber;            // 20 characters in PHINF 0x0004
    std::string toolType = "02010000"; // tool information: type 8
    std::string manufacturerId = "NDI";
    std::string toolRevision = "001";
    std::string serialNumber;              // empty: derived from port and channel
    std::string deviceNumber = "3A8D2C0F"; // first 8 characters of the port location
    bool presentAtStart = true;            // false: plugged in later (Simulator::plugInSensor)
};

enum class ToolCondition
{
    Visible,
    PartlyOutOfVolume, // port status 0x80; reported only with option 0x0800
    OutOfVolume,       // port status 0x40; reported only with option 0x0800
    Missing,           // handle status 0x02
    Disabled,          // handle status 0x04
};

// A stretch of frames [firstFrame, lastFrame] in which tool `tool` (index: passive tools in upload
// order, Aurora sensors in configuration order) is in the given condition.
struct ConditionPeriod
{
    unsigned tool = 0;
    ToolCondition condition = ToolCondition::Missing;
    std::uint32_t firstFrame = 0;
    std::uint32_t lastFrame = 0;
    std::uint8_t reason = 0; // Missing: the BX2 code sent with it (0: too few markers, 13)
};

// A system condition (fault, alert, event) current in frames [firstFrame, lastFrame].
struct AlertPeriod
{
    Bx2Condition condition;
    std::uint32_t firstFrame = 0;
    std::uint32_t lastFrame = 0;
};

struct DeviceConfig
{
    SystemKind system = SystemKind::Vega;
    double frameRateHz = 0.0; // 0: the family default
    std::uint64_t seed = 1;
    std::vector<AuroraSensor> sensors; // Aurora only
    std::vector<Volume> volumes;       // empty: defaultVolumes()
    unsigned strayMarkers = 4;         // stray passive markers (Polaris)
    std::vector<ConditionPeriod> periods;
    std::vector<PivotMotion> pivots; // tools turned about their tips instead of their trajectories
    std::optional<bool>
        answersGetInfo;             // unset: Vega and Spectra yes, Vicra and Aurora ERROR01 (VER fallback)
    unsigned maxPassiveHandles = 0; // 0: Vicra 6, Spectra 15, Vega 25; Aurora takes none
    // Identity in the VER, APIREV and GETINFO replies.
    std::string model;                     // empty: the family ("Polaris Vega", "Aurora", ...)
    std::string serialNumber = "SIM00001"; // "NDI S/N:" of VER, Features.Hardware.Serial Number
    std::string apiRevision;               // empty: Vega G.003.001, the others G.001.004
    std::vector<AlertPeriod> alertPeriods;
    // Frame rates SET Param.Tracking.Frame Frequency accepts (Setup mode; Vega only): min..max Hz.
    double minFrameRateHz = 60.0;
    double maxFrameRateHz = 250.0;
};

// The model and API revision the device reports (the configured ones, or the family's).
std::string modelOf(const DeviceConfig& config);
std::string apiRevisionOf(const DeviceConfig& config);

// One cube and one dome.
std::vector<Volume> defaultVolumes();
// The wired sensors of an Aurora given none: part 610029 on port 1 and part 610066 on port 2.
std::vector<AuroraSensor> defaultAuroraSensors();
// Part number the device never tracks (the reserved dummy tool): always reported missing.
inline constexpr std::string_view kDummyPartNumber = "999999999";

enum class DeviceMode
{
    Reset,       // after power-up or a break: only INIT, COMM, VER, GETINFO, BEEP
    Initialised, // INIT done
    Tracking,    // TSTART done
};

// What one port handle holds.
struct HandleInfo
{
    std::uint8_t handle = 0;
    bool wired = false;    // Aurora sensor
    int sensorIndex = -1;  // wired: index into DeviceConfig::sensors
    int toolIndex = -1;    // motion index: passive tools in upload order, sensors in config order
    bool occupied = false; // passive: ROM written; wired: sensor plugged in
    bool initialised = false;
    bool enabled = false;
    char priority = 0; // PENA priority
    bool romWritten = false;
    std::array<std::uint8_t, 1024> rom{};
    std::string partNumber() const; // ROM offset 592, up to 20 characters before a zero byte
};

struct DeviceReply
{
    std::string bytes;                    // exact reply bytes (binary replies as raw chars)
    std::optional<std::uint32_t> newBaud; // COMM accepted: switch to this speed after sending
    std::optional<double> newFrameRate;   // SET of the frame frequency accepted: the clock follows
};

class Device
{
public:
    explicit Device(DeviceConfig config);

    // Answers one command line (without its CR) at the given frame number.
    DeviceReply process(std::string_view line, std::uint32_t frame);
    // A serial break: back to 9600 baud and the reset mode; the reply is RESET.
    DeviceReply serialBreak();
    // The reply for a line the framer cut (longer than its limit).
    DeviceReply tooLong() const;

    // Aurora sensors plugged in and out at run time; false for a bad index.
    bool plugInSensor(std::size_t sensorIndex);
    bool unplugSensor(std::size_t sensorIndex);

    // The frame reply the device gives at a frame (handles enabled, in handle order).
    FrameReply frameReply(std::uint32_t frame, std::uint16_t options);

    // Device clock: frame `baseFrame` was taken at `baseNs` (ns since 1970-01-01 UTC), one frame every
    // 1/rate s. BX2 time stamps come from it; the Simulator sets it at start and at every rate change.
    void setClock(std::int64_t baseNs, std::uint32_t baseFrame, double rateHz);
    // The time stamp of a frame, ns since 1970-01-01 UTC.
    std::int64_t frameTimeNs(std::uint32_t frame) const;
    // System conditions raised and cleared at run time (besides the configured periods).
    void raiseCondition(const Bx2Condition& condition);
    void clearCondition(const Bx2Condition& condition);
    // Every condition current at a frame: run-time ones, configured periods, simulated alerts.
    std::vector<Bx2Condition> conditionsAt(std::uint32_t frame) const;
    const std::string& apiRevision() const { return m_apiRevision; }
    bool supportsBx2() const;

    const DeviceConfig& config() const { return m_config; }
    DeviceMode mode() const { return m_mode; }
    std::uint32_t baud() const { return m_baud; }
    // Applies a speed accepted by COMM once its reply has gone out at the old one.
    void setBaud(std::uint32_t baud) { m_baud = baud; }
    int selectedVolume() const { return m_selectedVolume; } // 1-based, 0 before VSEL
    const std::vector<HandleInfo>& handles() const { return m_handles; }
    const std::vector<Volume>& volumes() const { return m_volumes; }
    unsigned beeps() const { return m_beeps; }

private:
    struct Request;
    struct Commands; // the command table and its handlers (Device.cpp)
    DeviceReply dispatch(const ParsedCommand& command, std::uint32_t frame);
    HandleInfo* findHandle(std::uint8_t handle);
    std::uint8_t allocateHandle(bool wired);
    void allocateSensorHandles();
    void freeHandle(std::uint8_t handle);
    PortInfo portInfo(const HandleInfo& info);
    ToolCondition conditionOf(const HandleInfo& info, std::uint32_t frame) const;
    std::uint8_t missingReason(const HandleInfo& info,
                               std::uint32_t frame) const; // BX2 code of a missing tool
    std::uint32_t portStatusOf(const HandleInfo& info) const;
    Pose poseOf(unsigned toolIndex, std::uint32_t frame) const;

    DeviceConfig m_config;
    DeviceMode m_mode = DeviceMode::Reset;
    std::uint32_t m_baud = 9600;
    int m_selectedVolume = 0;
    std::vector<Volume> m_volumes;
    std::vector<HandleInfo> m_handles;
    std::vector<bool> m_sensorPlugged;
    std::uint16_t m_pendingSystemStatus = 0;
    unsigned m_nextPassiveTool = 0;
    unsigned m_beeps = 0;
    std::string m_apiRevision;
    std::int64_t m_clockBaseNs = 0;
    std::uint32_t m_clockBaseFrame = 0;
    double m_clockRate = 60.0;
    std::uint32_t m_lastBx2Frame = 0; // BX2 never reports a frame twice
    std::vector<Bx2Condition> m_conditions;
    std::uint32_t m_simulatedAlerts = 0; // SET Param.Simulated Alerts
    std::uint32_t m_lastAlertMask = 0;
    std::uint32_t m_newAlerts = 0; // bits raised since Info.Status.New Alerts was last read
};

} // namespace ndisim
