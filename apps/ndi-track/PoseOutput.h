#pragma once

#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDISystemAlertsData.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Zentarik
{
class TrackingStreamData;
}

namespace nditrack
{

enum class OutputFormat;
class LiveScreen;

// One tool of a frame, as printed.
struct ToolPose
{
    std::string id;
    std::string name;
    std::string state;                // "ok", "partly-out-of-volume", "out-of-volume", "missing", "disabled"
    bool hasPose = false;             // position, rotation and rmsMm are only meaningful when true
    std::array<double, 3> position{}; // mm, tool origin in camera coordinates
    std::array<double, 4> rotation{}; // unit quaternion qw, qx, qy, qz (qw >= 0), tool to camera
    double quality = 0.0;
    double rmsMm = 0.0; // the device's RMS fit error
    std::string reason; // why there is no pose, where the device says it ("ir-interference"); "" otherwise
    // "camera", or the reference tool's id when position and rotation are relative to it.
    std::string space = "camera";
    std::optional<std::array<double, 3>> tip; // tip position in the row's space, mm (a tip and a pose)
};

// One published frame, as printed.
struct FrameRecord
{
    std::int64_t timeMs = 0;            // host time of the snapshot
    std::optional<std::uint32_t> frame; // device frame number, when the stream tells it
    // The device's time stamp of the frame (Vega with BX2: UTC of its PTP-disciplined clock), as it gives it.
    struct DeviceTime
    {
        std::uint32_t seconds = 0; // since 1970-01-01T00:00:00Z
        std::uint32_t nanoseconds = 0;
    };
    std::optional<DeviceTime> deviceTime;
    // The device's current system conditions, when it reports them (Vega with BX2).
    std::optional<std::vector<Zentarik::NDISystemAlert>> alerts;
    double rateHz = 0.0; // frames per second over the last second
    std::vector<ToolPose> tools;
    std::vector<std::array<double, 3>> strays;        // stray markers, mm
    std::optional<Zentarik::NDIPollStatistics> polls; // the stream's poll accounting, when it tells it
};

// "1767225600.123456789": seconds with nanoseconds, as the device gives them.
std::string deviceTimeText(const FrameRecord::DeviceTime& t);
// "bump detected (alert 2), illuminator voltage fault (fault 5)"; "none" for an empty list.
std::string alertsText(const std::vector<Zentarik::NDISystemAlert>& alerts);

// Which device the poses come from, written once before the first frame.
struct DeviceRecord
{
    std::string algorithm; // the stream algorithm's id
    std::string where;     // address, port or "simulated vega at ..."
    std::string model;     // as the device said it ("" when it did not)
    std::string serialNumber;
    std::string firmware;
    std::string apiRevision;
};

// "Polaris Vega, serial number SIM00001, firmware ..., API ..." ("" when the device said none of it).
std::string deviceText(const DeviceRecord& device);
// The record as a JSON object: {"device":{"algorithm":...,"where":...,"model":...,"serial_number":...,
// "firmware":...,"api_revision":...}} (fields the device did not give are null).
std::string deviceJson(const DeviceRecord& device);

// The record of a snapshot (rate left 0).
FrameRecord recordOf(const Zentarik::TrackingStreamData& data);

// Rotation part of a column-major 4x4 matrix as a unit quaternion with qw >= 0.
std::array<double, 4> quaternionOf(const std::array<double, 16>& matrix);

// Frames per second from the host times of the frames of the last second.
class RateMeter
{
public:
    double add(std::int64_t timeMs);

private:
    std::vector<std::int64_t> m_times;
};

// Writes frames in one format. The table is drawn by `render`, the others as the frames come.
class PoseWriter
{
public:
    virtual ~PoseWriter();
    virtual void frame(const FrameRecord& record) = 0;
    // Which device this is, before the first frame: JSON's first record, the table's heading.
    virtual void device(const DeviceRecord& device);
    // Redraws a live display (table only); `status` is its heading line.
    virtual void render(const std::string& status);
    // Writes the poll accounting as a record of its own at host time timeMs (JSON only).
    virtual void stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs);
    // The device was lost (with its cause) or answers again, at host time timeMs. The printed formats
    // tell it through the status line and the tools' states; only the network output sends it on.
    virtual void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause);
    virtual void finish();

    // The table draws on `screen` (one on `out` of its own when none is given).
    static std::unique_ptr<PoseWriter> create(OutputFormat format, std::ostream& out,
                                              std::shared_ptr<LiveScreen> screen = nullptr);
    // `recorded` (the file's format) and beside it the live table on `screen`, which shows what is
    // being recorded.
    static std::unique_ptr<PoseWriter> alsoShown(std::unique_ptr<PoseWriter> recorded,
                                                 std::shared_ptr<LiveScreen> screen);
};

} // namespace nditrack
