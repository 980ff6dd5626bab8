/*
 * Turns tracking snapshots into frame records and writes them as CSV, as JSON lines or as a live
 * table. recordOf() builds the record of one snapshot, and PoseWriter::create() picks the writer
 * for a format. The CSV and JSON writers send a record out within frame(), while the table only
 * keeps it there and draws on render(). alsoShown() joins a recording writer and a table behind
 * the same interface. The text helpers at the top are shared by the writers, so numbers and
 * missing values follow one convention per format.
 */
#include "PoseOutput.h"

#include "LiveScreen.h"
#include "LiveTable.h"
#include "Options.h"
#include "PollSummary.h"

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIToolStatesData.h>

#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace nditrack
{

namespace
{

// Compares exactly, without a tolerance: it looks for the identity a failed transform leaves
// behind, and a measured pose that merely comes close must not match.
bool isIdentity(const std::array<double, 16>& m)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (m[static_cast<std::size_t>(c * 4 + r)] != (c == r ? 1.0 : 0.0))
                return false;
    return true;
}

// For a stream that sends no tool states: a failed transform leaves the tool active with an identity
// matrix and quality 0; a disabled one (or one absent from the reply) is inactive.
std::string guessedStateOf(const Zentarik::TrackingInstrument& t)
{
    if (!t.active)
        return "disabled";
    // Both signs are needed. A poor fit can bring the quality of a real pose down to 0, but its
    // matrix is then not the identity and it stays "ok".
    if (t.quality <= 0.0 && isIdentity(t.matrix))
        return "missing";
    return "ok";
}

// Fixed notation with a set number of decimals, never an exponent: number(0.00001, 3) gives
// "0.000".
std::string number(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c". Tool names and reasons are free text and would otherwise shift
// the columns.
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\n\r") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Unsigned on purpose: where char is signed, a byte from 0x80 up would be negative, pass the
    // test for control characters below and be escaped. As it is, UTF-8 text goes through
    // unchanged.
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
            {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Empty when the stream gave no frame number, so that it is not mistaken for frame 0.
std::string frameText(const FrameRecord& r)
{
    return r.frame ? std::to_string(*r.frame) : std::string();
}

// Writes one row per tool, all rows of a frame sharing its time and frame number; a frame without
// tools adds no row. Poll statistics and device records are dropped, since the base's empty
// versions stay in place. The stream is only referenced and must outlive the writer.
class CsvWriter : public PoseWriter
{
public:
    explicit CsvWriter(std::ostream& out) : m_out(out)
    {
        // The 21 names stand in the order in which frame() writes its fields. A column added to
        // one must be added at the same place in the other.
        m_out << "time_ms,frame,tool,name,state,x,y,z,qw,qx,qy,qz,quality,rms_mm,rate_hz,tip_x,tip_y,tip_z,"
                 "space,device_time_s,reason\n";
        m_out.flush();
    }

    void frame(const FrameRecord& r) override
    {
        for (const ToolPose& t : r.tools)
        {
            m_out << r.timeMs << ',' << frameText(r) << ',' << csvField(t.id) << ',' << csvField(t.name)
                  << ',' << t.state;
            // No pose: empty fields (read as NaN), never a made-up one.
            for (double v : t.position)
                m_out << ',' << (t.hasPose ? number(v, 3) : std::string());
            // Six decimals here against three for millimetres: near the identity, a step of 0.001
            // in a quaternion component is already about 0.1 degrees.
            for (double v : t.rotation)
                m_out << ',' << (t.hasPose ? number(v, 6) : std::string());
            // The quality is written even without a pose, but the fit error is not, as there was
            // no fit to measure.
            m_out << ',' << number(t.quality, 3) << ',' << (t.hasPose ? number(t.rmsMm, 3) : std::string())
                  << ',' << number(r.rateHz, 1);
            for (std::size_t i = 0; i < 3; ++i)
                m_out << ',' << (t.tip ? number((*t.tip)[i], 3) : std::string());
            m_out << ',' << csvField(t.space) << ','
                  << (r.deviceTime ? deviceTimeText(*r.deviceTime) : std::string()) << ','
                  << csvField(t.reason) << '\n';
        }
        // Flushed once per frame, so that a program reading the pipe gets each frame when it
        // arrives and not when a buffer fills up.
        m_out.flush();
    }

private:
    std::ostream& m_out;
};

// Writes one object per line. Frames, statistics and device records share the stream and are told
// apart by their keys: "stats" and "device" are the sole top-level keys of their records. The
// stream must outlive the writer.
class JsonWriter : public PoseWriter
{
public:
    explicit JsonWriter(std::ostream& out) : m_out(out) {}

    void frame(const FrameRecord& r) override
    {
        m_out << "{\"time_ms\":" << r.timeMs << ",\"frame\":" << (r.frame ? std::to_string(*r.frame) : "null")
              << ",\"rate_hz\":" << number(r.rateHz, 1) << ",\"device_time_s\":"
              << (r.deviceTime ? deviceTimeText(*r.deviceTime) : std::string("null"));
        // The key is absent when the snapshot carried no alert data, while an empty array means
        // the device reported no alerts. Readers can rely on the difference.
        if (r.alerts)
        {
            m_out << ",\"alerts\":[";
            for (std::size_t i = 0; i < r.alerts->size(); ++i)
            {
                const Zentarik::NDISystemAlert& a = (*r.alerts)[i];
                m_out << (i ? "," : "") << "{\"type\":" << jsonString(Zentarik::systemAlertTypeName(a.type))
                      << ",\"code\":" << a.code << ",\"text\":" << jsonString(a.text) << '}';
            }
            m_out << ']';
        }
        m_out << ",\"tools\":[";
        for (std::size_t i = 0; i < r.tools.size(); ++i)
        {
            const ToolPose& t = r.tools[i];
            m_out << (i ? "," : "") << "{\"id\":" << jsonString(t.id) << ",\"name\":" << jsonString(t.name)
                  << ",\"state\":" << jsonString(t.state);
            // Without a pose both keys stay, with null, so each tool object has the same set of
            // keys.
            if (t.hasPose)
                m_out << ",\"position\":[" << number(t.position[0], 3) << ',' << number(t.position[1], 3)
                      << ',' << number(t.position[2], 3) << "],\"rotation\":[" << number(t.rotation[0], 6)
                      << ',' << number(t.rotation[1], 6) << ',' << number(t.rotation[2], 6) << ','
                      << number(t.rotation[3], 6) << ']';
            else
                m_out << ",\"position\":null,\"rotation\":null";
            m_out << ",\"quality\":" << number(t.quality, 3)
                  << ",\"rms_mm\":" << (t.hasPose ? number(t.rmsMm, 3) : std::string("null"));
            if (t.tip)
                m_out << ",\"tip\":[" << number((*t.tip)[0], 3) << ',' << number((*t.tip)[1], 3) << ','
                      << number((*t.tip)[2], 3) << ']';
            else
                m_out << ",\"tip\":null";
            m_out << ",\"space\":" << jsonString(t.space)
                  << ",\"reason\":" << (t.reason.empty() ? std::string("null") : jsonString(t.reason)) << '}';
        }
        m_out << "],\"strays\":[";
        for (std::size_t i = 0; i < r.strays.size(); ++i)
            m_out << (i ? "," : "") << '[' << number(r.strays[i][0], 2) << ',' << number(r.strays[i][1], 2)
                  << ',' << number(r.strays[i][2], 2) << ']';
        m_out << "]}\n";
        m_out.flush();
    }

    void stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs) override
    {
        m_out << pollStatsRecord(polls, timeMs) << '\n';
        m_out.flush();
    }

    void device(const DeviceRecord& device) override
    {
        m_out << deviceJson(device) << '\n';
        m_out.flush();
    }

private:
    std::ostream& m_out;
};

// Drawn by the live screen, below whatever the terminal showed before, fitted to the terminal's size
// (LiveTable.h says what gives way first).
class TableWriter : public PoseWriter
{
public:
    explicit TableWriter(std::shared_ptr<LiveScreen> screen) : m_screen(std::move(screen)) {}

    // Keeps the record without drawing: the screen is refreshed at the pace of render(), and
    // frames that come in between replace one another.
    void frame(const FrameRecord& r) override
    {
        m_last = r;
        ++m_frames;
        m_arrived = std::chrono::steady_clock::now();
    }

    void device(const DeviceRecord& device) override
    {
        // Replaces the heading as a whole, so after a second device record only the newer device
        // is shown.
        const std::string text = deviceText(device);
        m_heading = {"device: " +
                     (text.empty() ? std::string("(did not say its model or serial number)") : text)};
    }

    void render(const std::string& status) override
    {
        LiveTableInput input;
        input.status = status;
        input.heading = m_heading;
        if (m_frames > 0 && m_last.alerts)
            input.heading.push_back("device alerts: " + alertsText(*m_last.alerts));
        // Points into this writer, so it is valid just for the draw below; null tells the table
        // that no frame has come yet.
        input.last = m_frames > 0 ? &m_last : nullptr;
        input.frames = m_frames;
        // Has a meaning only once a frame has arrived: until then m_arrived is the clock's epoch.
        input.secondsSinceFrame =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_arrived).count();
        // The size is asked for at each draw, so the table follows a terminal that is resized.
        m_screen->draw(liveTableScreen(input, m_screen->size()));
    }

    void finish() override { m_screen->close(); }

private:
    std::shared_ptr<LiveScreen> m_screen;
    FrameRecord m_last;
    long long m_frames = 0;
    std::chrono::steady_clock::time_point m_arrived{};
    std::vector<std::string> m_heading;
};

// A recording with the live table beside it: every call goes to both.
class ShownWriter : public PoseWriter
{
public:
    ShownWriter(std::unique_ptr<PoseWriter> recorded, std::unique_ptr<PoseWriter> table)
        : m_recorded(std::move(recorded)), m_table(std::move(table))
    {
    }

    void frame(const FrameRecord& record) override
    {
        m_recorded->frame(record);
        m_table->frame(record);
    }
    void device(const DeviceRecord& device) override
    {
        m_recorded->device(device);
        m_table->device(device);
    }
    void render(const std::string& status) override
    {
        m_recorded->render(status);
        m_table->render(status);
    }
    void stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs) override
    {
        // Goes to the recording alone: the table that alsoShown() puts here does not override
        // stats(), nor deviceConnection() below.
        m_recorded->stats(polls, timeMs);
    }
    void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause) override
    {
        m_recorded->deviceConnection(connected, timeMs, cause);
    }
    void finish() override
    {
        m_recorded->finish();
        m_table->finish();
    }

private:
    std::unique_ptr<PoseWriter> m_recorded;
    std::unique_ptr<PoseWriter> m_table;
};

} // namespace

// Gives the rotation as a unit quaternion w, x, y, z. Each branch first computes the component
// that is sure to be large and divides by it, because dividing by one near zero would blow up
// rounding errors. The identity has trace 3, so s = 4 and q = (1, 0, 0, 0). A half turn about x
// has the diagonal 1, -1, -1 and trace -1: the second branch gives s = 4 and q = (0, 1, 0, 0).
std::array<double, 4> quaternionOf(const std::array<double, 16>& m)
{
    // Element of row r, column c (column-major storage).
    auto at = [&](int r, int c) { return m[static_cast<std::size_t>(c * 4 + r)]; };
    const double trace = at(0, 0) + at(1, 1) + at(2, 2);
    std::array<double, 4> q{};
    if (trace > 0.0)
    {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q = {0.25 * s, (at(2, 1) - at(1, 2)) / s, (at(0, 2) - at(2, 0)) / s, (at(1, 0) - at(0, 1)) / s};
    }
    else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2))
    {
        const double s = std::sqrt(1.0 + at(0, 0) - at(1, 1) - at(2, 2)) * 2.0;
        q = {(at(2, 1) - at(1, 2)) / s, 0.25 * s, (at(0, 1) + at(1, 0)) / s, (at(0, 2) + at(2, 0)) / s};
    }
    else if (at(1, 1) > at(2, 2))
    {
        const double s = std::sqrt(1.0 + at(1, 1) - at(0, 0) - at(2, 2)) * 2.0;
        q = {(at(0, 2) - at(2, 0)) / s, (at(0, 1) + at(1, 0)) / s, 0.25 * s, (at(1, 2) + at(2, 1)) / s};
    }
    else
    {
        const double s = std::sqrt(1.0 + at(2, 2) - at(0, 0) - at(1, 1)) * 2.0;
        q = {(at(1, 0) - at(0, 1)) / s, (at(0, 2) + at(2, 0)) / s, (at(1, 2) + at(2, 1)) / s, 0.25 * s};
    }
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // q and -q are the same rotation. Keeping w from being negative stops the output from jumping
    // between the two while a tool is held still.
    const double sign = q[0] < 0.0 ? -1.0 : 1.0;
    for (double& v : q)
        v = norm > 0.0 ? sign * v / norm : 0.0;
    if (norm <= 0.0)
        q[0] = 1.0;
    return q;
}

// Each kind of data is optional in a snapshot, and what is missing stays unset in the record. The
// frame rate, the tips and the coordinate space are not filled in here and keep their defaults.
FrameRecord recordOf(const Zentarik::TrackingStreamData& data)
{
    FrameRecord r;
    r.timeMs = data.timestamp();
    if (const auto* frame = data.component<Zentarik::NDIFrameNumberData>())
    {
        r.frame = frame->frameNumber;
        if (frame->hasDeviceTime)
            r.deviceTime = FrameRecord::DeviceTime{frame->deviceSeconds, frame->deviceNanoseconds};
    }
    if (const auto* alerts = data.component<Zentarik::NDISystemAlertsData>())
        r.alerts = alerts->alerts;
    const auto* states = data.component<Zentarik::NDIToolStatesData>();
    for (const Zentarik::TrackingInstrument& t : data.instruments())
    {
        ToolPose pose;
        pose.id = t.id.ID();
        pose.name = t.id.name();
        // The device's own state is preferred, tool by tool: one that the state list does not name
        // falls back to the guess, even when others are in it.
        if (const Zentarik::NDIToolStatus* status = states ? states->find(pose.id) : nullptr)
        {
            pose.state = Zentarik::toolStateName(status->state);
            pose.hasPose = status->hasPose;
            pose.rmsMm = status->rmsErrorMm;
            pose.reason = status->reason;
        }
        else
        {
            pose.state = guessedStateOf(t);
            pose.hasPose = pose.state == "ok";
            // The device's fit error, back from the quality (1 - e / 10).
            pose.rmsMm = (1.0 - t.quality) * 10.0;
        }
        // The translation is the fourth column of the column-major matrix. Position and rotation
        // are filled in even when hasPose is false, so whoever reads them must check that flag
        // first.
        pose.position = {t.matrix[12], t.matrix[13], t.matrix[14]};
        pose.rotation = quaternionOf(t.matrix);
        pose.quality = t.quality;
        r.tools.push_back(std::move(pose));
    }
    if (const auto* fiducials = data.component<Zentarik::TrackingInstrumentFiducialsData>())
        r.strays = fiducials->points;
    r.polls = pollStatisticsOf(data);
    return r;
}

std::string deviceTimeText(const FrameRecord::DeviceTime& t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%09u", static_cast<unsigned>(t.seconds),
                  static_cast<unsigned>(t.nanoseconds));
    return text;
}

std::string alertsText(const std::vector<Zentarik::NDISystemAlert>& alerts)
{
    std::string text;
    for (const Zentarik::NDISystemAlert& a : alerts)
        text += (text.empty() ? "" : ", ") + Zentarik::systemAlertText(a);
    return text.empty() ? "none" : text;
}

// Returns the rate in Hz over the last second of timestamps, the new one included. N times span N
// - 1 intervals: 0, 20 and 40 ms give 1000 * 2 / 40 = 50 Hz.
double RateMeter::add(std::int64_t timeMs)
{
    m_times.push_back(timeMs);
    m_times.erase(
        std::remove_if(m_times.begin(), m_times.end(), [&](std::int64_t t) { return t < timeMs - 1000; }),
        m_times.end());
    // One timestamp, or several that are equal, span no time: the rate is 0 rather than a division
    // by zero.
    if (m_times.size() < 2 || m_times.back() == m_times.front())
        return 0.0;
    return 1000.0 * static_cast<double>(m_times.size() - 1) /
           static_cast<double>(m_times.back() - m_times.front());
}

// Joins what the device told about itself and leaves out empty parts. The comma is added only
// after earlier text, so a device without a model starts directly with its serial number. The
// result is empty when nothing is known, which the table's heading tests for.
std::string deviceText(const DeviceRecord& d)
{
    std::string text = d.model;
    auto add = [&text](const char* label, const std::string& value)
    {
        if (value.empty())
            return;
        if (!text.empty())
            text += ", ";
        text += label + value;
    };
    add("serial number ", d.serialNumber);
    add("firmware ", d.firmware);
    add("API ", d.apiRevision);
    return text;
}

std::string deviceJson(const DeviceRecord& d)
{
    // A value the device did not give becomes null. The algorithm and the place are written as
    // strings even when empty.
    auto field = [](const std::string& value)
    { return value.empty() ? std::string("null") : jsonString(value); };
    return "{\"device\":{\"algorithm\":" + jsonString(d.algorithm) + ",\"where\":" + jsonString(d.where) +
           ",\"model\":" + field(d.model) + ",\"serial_number\":" + field(d.serialNumber) +
           ",\"firmware\":" + field(d.firmware) + ",\"api_revision\":" + field(d.apiRevision) + "}}";
}

PoseWriter::~PoseWriter() = default;

// The empty defaults let a writer override just the calls its format has a use for.
void PoseWriter::device(const DeviceRecord&) {}

void PoseWriter::render(const std::string&) {}

void PoseWriter::stats(const Zentarik::NDIPollStatistics&, std::int64_t) {}

void PoseWriter::deviceConnection(bool, std::int64_t, const std::string&) {}

void PoseWriter::finish() {}

std::unique_ptr<PoseWriter> PoseWriter::create(OutputFormat format, std::ostream& out,
                                               std::shared_ptr<LiveScreen> screen)
{
    switch (format)
    {
    case OutputFormat::Table:
        // Without a screen from the caller the table makes its own on `out`.
        return std::make_unique<TableWriter>(screen ? std::move(screen)
                                                    : std::make_shared<LiveScreen>(out, false));
    case OutputFormat::Csv:
        return std::make_unique<CsvWriter>(out);
    case OutputFormat::Json:
        return std::make_unique<JsonWriter>(out);
    }
    // Reached only by a value outside the enumeration, as each format returns above.
    return nullptr;
}

// Takes over the recording writer. Both arguments must be non-null: unlike create(), no screen is
// made here, and the calls are forwarded unchecked.
std::unique_ptr<PoseWriter> PoseWriter::alsoShown(std::unique_ptr<PoseWriter> recorded,
                                                  std::shared_ptr<LiveScreen> screen)
{
    return std::make_unique<ShownWriter>(std::move(recorded),
                                         std::make_unique<TableWriter>(std::move(screen)));
}

} // namespace nditrack
