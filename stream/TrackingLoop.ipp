// The tracking loop: one poll of the device per call of doWork, and the publication of every new
// frame. Included only by PolarisAuroraTrackingStream.cpp.

#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/Bx2Reply.h>
#include <ndi/Matrix.h>
#include <ndi/Parameters.h>

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDISystemAlertsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>

#include <stream/ToolState.h>

#include <stream/SnapshotRecycler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

namespace Zentarik
{

namespace loop_detail
{

inline constexpr const char* kCategory = "NDI";

// Reply options: 0x0001 transforms, 0x0002 tool and marker information, 0x0004 single stray active
// marker, 0x0008 markers on tools, 0x0800 also tools partly out of volume, 0x1000 stray passive markers.
inline constexpr int kOpticalBinaryOptions = 0x180F;
inline constexpr int kAuroraBinaryOptions = 0x0801;
inline constexpr int kTextOptions = 0x1005;
// While the device is lost the worker only looks this often whether it is back.
inline constexpr std::chrono::milliseconds kLostCheckPeriod{20};
// System status bits of a tracking reply: a port became occupied / unoccupied (Aurora sensors).
inline constexpr std::uint32_t kPortOccupied = 0x0040;
inline constexpr std::uint32_t kPortUnoccupied = 0x0080;

// The Vega's poll where its API revision has BX2: the tools' poses with their status codes, the stray
// markers, no buttons; every frame item carries the device's time stamp and the current alerts.
inline constexpr const char* kBx2Poll = "BX2 --6d=tools --3d=strays --1d=none";
// 6D code of a tool the device does not track at all: it is switched off as a disabled BX handle is.
inline constexpr std::uint8_t kBx2NotEnabled = 32;

// The BX2 frame item a poll publishes: the one with the highest frame number (null when the reply has
// none: the device had no new frame).
inline const ndi::Bx2FrameItem* newestItem(const ndi::Bx2Reply& reply)
{
    const ndi::Bx2FrameItem* newest = nullptr;
    for (int i = 0; i < reply.frameCount; ++i)
        if (newest == nullptr || reply.frames[i].number > newest->number)
            newest = &reply.frames[i];
    return newest;
}

// A tool's transform from a BX2 reply, with the result codes of the BX getters: valid with a pose, missing
// without one, disabled when the handle is not in the reply or tracking is not enabled for it. `code` gets
// the tool's 6D code (0 when absent).
inline int bx2TransformOf(const ndi::Bx2Reply& reply, int handle, double out[8], std::uint8_t& code)
{
    const ndi::Bx2Tool* tool = reply.find(handle);
    code = tool != nullptr ? tool->code() : 0;
    if (tool == nullptr || (!tool->hasPose && code == kBx2NotEnabled))
        return ndi::kTransformDisabled;
    if (!tool->hasPose)
        return ndi::kTransformMissing;
    std::copy(tool->transform, tool->transform + 8, out);
    return ndi::kTransformValid;
}

// The volume states of BX2 codes 3 and 9 in the port status bits toolStateOf reads.
inline std::uint32_t bx2VolumeBits(std::uint8_t code)
{
    return code == ndi::kBx2OutOfVolume         ? kPortOutOfVolume
           : code == ndi::kBx2PartlyOutOfVolume ? kPortPartlyOutOfVolume
                                                : 0;
}

// An alert of the device as the snapshots carry it.
inline NDISystemAlert systemAlertOf(std::uint8_t type, std::uint16_t code)
{
    NDISystemAlert a;
    a.type = type;
    a.code = code;
    const char* text = ndi::bx2AlertText(type, code);
    std::snprintf(a.text, sizeof a.text, "%s", text != nullptr ? text : "unknown");
    return a;
}

// No marker is labelled: every identifier is the 64-bit FNV-1a hash of the empty text.
inline constexpr std::uint64_t kUnlabelledMarkerId = 0xcbf29ce484222325ULL;

// Quality of a valid transform from its RMS fit error in mm; not clamped (10 mm gives 0).
inline double qualityOf(double rmsErrorMm)
{
    return 1.0 - rmsErrorMm / 10.0;
}

// Transform, frame number and stray markers of the last reply of one kind.
inline int transformOf(const ndi::Connection* connection, bool binary, int handle, double out[8])
{
    if (binary)
    {
        float values[8];
        const int result = ndi::bxTransform(connection, handle, values);
        if (result == ndi::kTransformValid)
            std::copy(values, values + 8, out);
        return result;
    }
    return ndi::txTransform(connection, handle, out);
}

inline std::uint32_t frameOf(const ndi::Connection* connection, bool binary, int handle)
{
    return binary ? ndi::bxFrame(connection, handle) : ndi::txFrame(connection, handle);
}

inline std::uint32_t portStatusOf(const ndi::Connection* connection, bool binary, int handle)
{
    return binary ? ndi::bxPortStatus(connection, handle) : ndi::txPortStatus(connection, handle);
}

inline int strayCountOf(const ndi::Connection* connection, bool binary)
{
    return binary ? ndi::bxStrayCount(connection) : ndi::txStrayCount(connection);
}

inline TrackingInstrumentFiducialsData::Point strayOf(const ndi::Connection* connection, bool binary, int i)
{
    if (binary)
    {
        float p[3] = {0.0F, 0.0F, 0.0F};
        ndi::bxStray(connection, i, p);
        return {p[0], p[1], p[2]};
    }
    double p[3] = {0.0, 0.0, 0.0};
    ndi::txStray(connection, i, p);
    return {p[0], p[1], p[2]};
}

// A poll's share of the statistics: a query sent (not when a late reply was waited for), whether it
// failed for good, and the round trip of the last reply taken (from its query's write, over every wait).
inline void countPoll(NDIPollStatistics& polls, bool sent, bool failed, std::chrono::microseconds roundTrip)
{
    if (sent)
        ++polls.pollsSent;
    if (failed)
        ++polls.pollsFailed;
    polls.lastRoundTripUs = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(roundTrip.count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

// A published frame: gaps and back steps in the device frame numbers, judged against the frame
// published before it (none yet while previous is 0; without instruments no number is read).
inline void countPublished(NDIPollStatistics& polls, std::uint32_t previous, std::uint32_t frame,
                           bool numbered)
{
    ++polls.framesPublished;
    if (!numbered || previous == 0 || frame == 0)
        return;
    if (frame > previous)
        polls.framesSkipped += frame - previous - 1;
    else
        ++polls.framesRepeated;
}

// A reply that comes more than this many nominal frame periods (plus its wire time on a serial line)
// after its query is late: its poses are marked so.
inline constexpr int kLateFramePeriods = 3;
// ... and never less than this: a busy host's own scheduling delays are no late device.
inline constexpr std::chrono::milliseconds kLateAtLeast{150};

// Milliseconds with one decimal, for log lines.
inline std::string milliseconds(std::chrono::microseconds us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us.count()) / 1000.0);
    return text;
}

// Milliseconds since 1970-01-01 UTC of the system clock, rounded toward zero.
inline std::int64_t frameTimeNow()
{
    using Duration = Stream::WorkContinuation::Duration;
    const auto ticks =
        std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()).time_since_epoch().count();
    return ticks / 10000;
}

} // namespace loop_detail

template <SystemType Type> std::optional<Stream::WorkContinuation> PolarisAuroraTrackingStream<Type>::doWork()
{
    using namespace loop_detail;

    // The schedule (PollSchedule.h) works on the steady clock, the host's continuation on the system
    // clock: the next poll is as far from this entry on both.
    const auto entered =
        std::chrono::time_point_cast<WorkContinuation::Duration>(std::chrono::system_clock::now());
    const PollSchedule::TimePoint steadyEntered = PollSchedule::Clock::now();
    WorkContinuation next;
    next.timePoint =
        entered + std::chrono::duration_cast<WorkContinuation::Duration>(PollSchedule::kFixedPeriod);
    next.mode = WorkContinuation::AtTimePoint;

    ConnectionState& s = *m_state;
    // A lost device is being reconnected on the keeper's thread; nothing is polled meanwhile.
    if (m_keeper->isLost())
    {
        // A raised wake-up is a shutdown in progress: no new attempts.
        if (!m_keeper->reconnecting() && !m_keeper->wake().raised())
            m_keeper->reconnect([this] { return reconnectAttempt(); });
        m_errorLines.flush();
        next.timePoint = entered + std::chrono::duration_cast<WorkContinuation::Duration>(kLostCheckPeriod);
        return next;
    }
    std::unique_lock<std::mutex> lock(s.deviceMutex, std::defer_lock);
    try
    {
        lock.lock();
        ndi::Connection* connection = s.connection;
        // A query whose reply is late is waited for, not sent again: a device answers one command at a
        // time, and a reply is never taken for a later query's. The reply is of the query's kind.
        const bool awaiting = ndi::replyPending(connection);
        if (!awaiting)
        {
            s.queryBinary = s.binaryQueryMode;
            s.queryBx2 = s.queryBinary && pollsWithBx2();
            if (s.queryBx2 && s.alertsConnection != connection)
                readAlerts(connection);
        }
        const bool binary = s.queryBinary;
        const bool bx2 = s.queryBx2;
        if (awaiting)
            ndi::awaitReply(connection);
        else if (bx2)
            ndi::command(connection, "%s", kBx2Poll);
        else if (binary)
            ndi::command(connection, "BX:%04X",
                         Type == SystemType::Aurora ? kAuroraBinaryOptions : kOpticalBinaryOptions);
        else
            ndi::command(connection, "TX:%04X", kTextOptions);
        const int pollError = ndi::lastError(connection);
        const bool failed = pollError != 0;
        const bool stillAwaited = failed && ndi::replyPending(connection);
        countPoll(s.polls, !awaiting, failed && !stillAwaited, ndi::lastRoundTrip(connection));
        bool late = false;
        if (!failed)
        {
            const std::chrono::microseconds bound = lateBound(ndi::lastReplyWireSize(connection));
            s.polls.lateBoundUs = static_cast<std::uint32_t>(bound.count());
            late = noteReplyTime(ndi::lastRoundTrip(connection), bound);
        }
        if (notePoll(pollError))
        {
            // The query it waited for is never answered now.
            if (stillAwaited)
                ++s.polls.pollsFailed;
            const NDIPollStatistics polls = s.polls;
            lock.unlock();
            publishAllMissing(polls);
            return next;
        }
        if constexpr (Type == SystemType::Aurora)
        {
            const std::uint32_t status =
                binary ? ndi::bxSystemStatus(connection) : ndi::txSystemStatus(connection);
            if (pollError == 0 && (status & (kPortOccupied | kPortUnoccupied)) != 0)
            {
                rediscoverTools();
                return next;
            }
        }

        // BX2 numbers every frame item. Otherwise, without instruments the dummy tool, when the reply holds
        // it, numbers the frames.
        const ndi::Bx2Reply* bx2Reply = bx2 ? ndi::lastBx2(connection) : nullptr;
        const ndi::Bx2FrameItem* bx2Item = bx2Reply != nullptr ? newestItem(*bx2Reply) : nullptr;
        const bool numbered =
            bx2 ? (bx2Item != nullptr || s.lastFrameNumber != 0)
                : m_instrumentList->size() > 0 ||
                      (s.dummyToolPortHandle > 0 && frameOf(connection, binary, s.dummyToolPortHandle) != 0);
        const std::int32_t previousFrame = s.lastFrameNumber;
        // A failed query leaves the last good reply's data in place: nothing new to publish. A BX2 reply
        // never repeats a frame; one without a frame item has nothing new.
        bool newFrame = false;
        if (bx2)
        {
            newFrame = !failed && bx2Item != nullptr &&
                       bx2Item->number != static_cast<std::uint32_t>(s.lastFrameNumber);
            if (newFrame)
                s.lastFrameNumber = static_cast<std::int32_t>(bx2Item->number);
        }
        else
        {
            newFrame = !failed && newFrameAvailable(binary);
        }
        PollSchedule& schedule = s.pollSchedule;
        if (numbered)
            schedule.pollFoundFrame(steadyEntered, static_cast<std::uint32_t>(s.lastFrameNumber));
        else
            schedule.pollFoundNoFrame(steadyEntered);
        next.timePoint = entered + std::chrono::duration_cast<WorkContinuation::Duration>(
                                       schedule.nextPoll() - steadyEntered);
        if (!newFrame)
        {
            if (!failed)
                ++s.polls.repliesWithoutNewFrame;
            return next;
        }
        countPublished(s.polls, static_cast<std::uint32_t>(previousFrame),
                       static_cast<std::uint32_t>(s.lastFrameNumber), numbered);
        if (late)
            ++s.polls.framesLate;

        SnapshotRecycler& recycler = *s.recycler;
        std::unique_ptr<TrackingInstrumentFiducialsData> fiducials =
            recycler.take<TrackingInstrumentFiducialsData>();
        if (bx2)
        {
            // The stray groups of the reply's frame items, in reply order; a missing marker has no position.
            std::size_t n = 0;
            for (int g = 0; g < bx2Reply->groupCount; ++g)
                if (bx2Reply->groups[g].stray())
                    for (int m = 0; m < bx2Reply->groups[g].count; ++m)
                        n += bx2Reply->markers[bx2Reply->groups[g].first + m].hasPosition ? 1 : 0;
            fiducials->points.resize(n);
            fiducials->ids.resize(n);
            std::size_t i = 0;
            for (int g = 0; g < bx2Reply->groupCount; ++g)
            {
                if (!bx2Reply->groups[g].stray())
                    continue;
                for (int m = 0; m < bx2Reply->groups[g].count; ++m)
                {
                    const ndi::Bx2Marker& marker = bx2Reply->markers[bx2Reply->groups[g].first + m];
                    if (!marker.hasPosition)
                        continue;
                    fiducials->points[i] = {marker.position.x, marker.position.y, marker.position.z};
                    fiducials->ids[i++] = kUnlabelledMarkerId;
                }
            }
        }
        else
        {
            const int strays = std::max(0, strayCountOf(connection, binary));
            fiducials->points.resize(static_cast<std::size_t>(strays));
            fiducials->ids.resize(static_cast<std::size_t>(strays));
            for (int i = 0; i < strays; ++i)
            {
                fiducials->points[static_cast<std::size_t>(i)] = strayOf(connection, binary, i);
                fiducials->ids[static_cast<std::size_t>(i)] = kUnlabelledMarkerId;
            }
        }

        const std::int64_t frameTime = frameTimeNow();
        // A reused list keeps its entries, so that their ID texts keep their storage.
        std::unique_ptr<NDIToolStatesData> states = recycler.take<NDIToolStatesData>();
        std::size_t tool = 0;
        // Nothing is announced for these changes: the snapshot below carries them.
        m_instrumentList->modifyAll(
            [&](const std::string& id, TrackingInstrument& t, NDITrackingInstrumentInfo& info)
            {
                if (tool == states->tools.size())
                    states->tools.emplace_back();
                NDIToolStatus& status = states->tools[tool++];
                // Reset field by field: the ID and reason texts keep their storage.
                status.id = id;
                status.state = NDIToolState::Disabled;
                status.hasPose = false;
                status.rmsErrorMm = 0.0;
                status.portStatus = 0;
                status.reason.clear();
                if (!t.active)
                {
                    // Off unless the device itself disabled it: the user's switch has its own word.
                    status.state =
                        s.deviceDisabled.count(id) != 0 ? NDIToolState::Disabled : NDIToolState::Off;
                    t.quality = 0.0;
                    return;
                }
                double transform[8];
                std::uint8_t code = 0;
                // No handle: a tool that did not come back after a reconnect, missing until it does.
                const int result = info.portHandle < 0 ? ndi::kTransformMissing
                                   : bx2 ? bx2TransformOf(*bx2Reply, info.portHandle, transform, code)
                                         : transformOf(connection, binary, info.portHandle, transform);
                status.portStatus =
                    info.portHandle < 0 || bx2 ? 0 : portStatusOf(connection, binary, info.portHandle);
                status.state = toolStateOf(result, bx2 ? bx2VolumeBits(code) : status.portStatus);
                if (late && status.state == NDIToolState::Ok)
                    status.state = NDIToolState::Late;
                // Why a tool has no pose, where the device says it.
                if (bx2 && result != ndi::kTransformValid && info.portHandle >= 0 && code != 0)
                {
                    char word[16];
                    status.reason = ndi::bx2ReasonWord(code, word);
                }
                if (result == ndi::kTransformValid)
                {
                    ndi::transformToMatrix(transform, t.matrix.data());
                    t.active = true;
                    t.quality = qualityOf(transform[7]);
                    status.hasPose = true;
                    status.rmsErrorMm = transform[7];
                }
                else
                {
                    t.matrix = identityMatrix4();
                    t.quality = 0.0;
                    // Missing: known but not seen, keeps being asked for. Disabled or not in the reply:
                    // switched off until something activates it again.
                    t.active = result == ndi::kTransformMissing;
                    if (!t.active)
                        s.deviceDisabled.insert(id);
                }
                if (t.active && !s.deviceDisabled.empty())
                    s.deviceDisabled.erase(id);
                t.timestamp = frameTime;
            });
        states->tools.resize(tool);
        const auto frameNumber = static_cast<std::uint32_t>(s.lastFrameNumber);
        std::optional<std::pair<std::uint32_t, std::uint32_t>> deviceTime;
        if (bx2Item != nullptr)
            deviceTime.emplace(bx2Item->seconds, bx2Item->nanoseconds);
        if (bx2)
            noteAlerts(*bx2Reply);
        const NDIPollStatistics polls = s.polls;
        lock.unlock();

        std::unique_ptr<TrackingStreamData> data = createTrackingStreamData();
        data->addComponent(std::move(fiducials));
        if (numbered)
        {
            std::unique_ptr<NDIFrameNumberData> number = recycler.take<NDIFrameNumberData>();
            number->frameNumber = frameNumber;
            number->hasDeviceTime = deviceTime.has_value();
            number->deviceSeconds = deviceTime ? deviceTime->first : 0;
            number->deviceNanoseconds = deviceTime ? deviceTime->second : 0;
            data->addComponent(std::move(number));
        }
        if (bx2)
        {
            std::unique_ptr<NDISystemAlertsData> alerts = recycler.take<NDISystemAlertsData>();
            alerts->alerts.assign(s.alerts.begin(), s.alerts.end());
            data->addComponent(std::move(alerts));
        }
        std::unique_ptr<NDIPollStatisticsData> statistics = recycler.take<NDIPollStatisticsData>();
        statistics->statistics = polls;
        data->addComponent(std::move(statistics));
        data->addComponent(std::move(states));
        signalNewData.emitSignal(recycler.publish(std::move(data)));
    }
    catch (const std::exception& e)
    {
        if (lock.owns_lock())
            lock.unlock();
        try
        {
            ZLOG(Log::Error, kCategory, "Error while receiving tracking data. " << e.what());
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
        if (lock.owns_lock())
            lock.unlock();
        try
        {
            ZLOG(Log::Error, kCategory, "Error while receiving tracking data.");
        }
        catch (...)
        {
        }
    }
    return next;
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::applyFrameRate()
{
    using namespace loop_detail;
    const double hz = m_state->frameRateHz;
    if (Type != SystemType::PolarisVega || hz <= 0.0)
        return;
    ndi::Connection* connection = m_state->connection;
    const std::string_view name = ndi::kFrameFrequencyParameter;
    // What the device accepts: its GETINFO line (writable, type, minimum and maximum; 0 and 0: any).
    const std::string info = ndi::command(connection, "GETINFO %s", name.data());
    ndi::ParameterInfo parameter;
    if (!ndi::parameterInfo(info, name, parameter) || !parameter.writable() || parameter.type != 1)
    {
        ZLOG(Log::Warning, kCategory,
             "The device does not offer a frame frequency to set; it stays as it is (" << hz
                                                                                       << " Hz asked for).");
        return;
    }
    const auto low = ndi::parameterNumber(parameter.minimum);
    const auto high = ndi::parameterNumber(parameter.maximum);
    const bool ranged = low && high && (*low != 0 || *high != 0);
    if (hz != std::floor(hz) || (ranged && (hz < *low || hz > *high)))
    {
        ZLOG(Log::Warning, kCategory,
             "Frame frequency " << hz << " Hz is not one the device accepts ("
                                << (ranged ? std::to_string(*low) + " to " + std::to_string(*high) + " Hz"
                                           : std::string("whole hertz"))
                                << "); it stays at " << parameter.value << " Hz.");
        return;
    }
    ndi::command(connection, "SET %s=%d", name.data(), static_cast<int>(hz));
    if (ndi::lastError(connection) == 0)
        ZLOG(Log::Information, kCategory, "Frame frequency set to " << static_cast<int>(hz) << " Hz.");
    else
        ZLOG(Log::Warning, kCategory,
             "Frame frequency " << static_cast<int>(hz) << " Hz was refused; it stays at " << parameter.value
                                << " Hz.");
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::pollsWithBx2()
{
    if constexpr (Type != SystemType::PolarisVega)
        return false;
    if (m_state->pollCommand == PollCommand::Bx)
        return false;
    // The API revision read at open: BX2 from G.003 on; unknown (not read, or refused) means BX.
    ndi::ApiRevision revision;
    std::lock_guard identityLock(m_identityMutex);
    return ndi::parseApiRevision(m_identity.apiRevision, revision) && ndi::supportsBx2(revision);
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::readAlerts(ndi::Connection* connection)
{
    using namespace loop_detail;
    ConnectionState& s = *m_state;
    s.alertsConnection = connection;
    s.alerts.clear();
    // The conditions current before the first frame; a refused GET leaves them to the frames.
    const std::string_view reply = ndi::command(connection, "GET %s", ndi::kAlertsParameter.data());
    const auto value = ndi::parameterValue(reply, ndi::kAlertsParameter);
    const auto mask = value ? ndi::parameterNumber(*value) : std::nullopt;
    if (!mask)
        return;
    ndi::Bx2AlertItem items[32];
    const int n = ndi::alertsOfMask(*mask, items, 32);
    std::vector<NDISystemAlert> current;
    for (int i = 0; i < n; ++i)
        current.push_back(systemAlertOf(items[i].type, items[i].code));
    changeAlerts(current.data(), current.size());
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::noteAlerts(const ndi::Bx2Reply& reply)
{
    using namespace loop_detail;
    const ndi::Bx2FrameItem* frame = reply.alertFrame();
    if (frame == nullptr)
        return; // no alert component: nothing said about them
    NDISystemAlert current[ndi::kMaxBx2Alerts];
    std::size_t n = 0;
    for (int i = 0; i < frame->alertCount; ++i)
    {
        const ndi::Bx2AlertItem& item = reply.alerts[frame->firstAlert + i];
        const NDISystemAlert a = systemAlertOf(item.type, item.code);
        if (std::find(current, current + n, a) == current + n)
            current[n++] = a;
    }
    changeAlerts(current, n);
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::changeAlerts(const NDISystemAlert* current, std::size_t count)
{
    using namespace loop_detail;
    std::vector<NDISystemAlert>& known = m_state->alerts;
    // Said once when one appears and once when it clears.
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(known.begin(), known.end(), current[i]) == known.end())
            ZLOG(current[i].type == 2 ? Log::Information : Log::Warning, kCategory,
                 "System " << systemAlertTypeName(current[i].type)
                           << " raised: " << systemAlertText(current[i]) << ".");
    for (const NDISystemAlert& a : known)
        if (std::find(current, current + count, a) == current + count)
            ZLOG(a.type == 2 ? Log::Information : Log::Warning, kCategory,
                 "System " << systemAlertTypeName(a.type) << " cleared: " << systemAlertText(a) << ".");
    known.assign(current, current + count);
}

template <SystemType Type>
std::chrono::microseconds PolarisAuroraTrackingStream<Type>::lateBound(std::size_t replyBytes) const
{
    using namespace std::chrono;
    microseconds bound =
        std::max(duration_cast<microseconds>(nominalFramePeriod(Type)) * loop_detail::kLateFramePeriods,
                 duration_cast<microseconds>(loop_detail::kLateAtLeast));
    if constexpr (kConnectionType == ConnectionType::Serial)
    {
        const int rate = m_state->measurementRate.load();
        const std::int64_t baud = rate >= 0 && rate < static_cast<int>(m_measurementRateValues.size())
                                      ? m_measurementRateValues[static_cast<std::size_t>(rate)]
                                      : 9600;
        bound += microseconds(static_cast<std::int64_t>(replyBytes) * 10 * 1000000 /
                              std::max<std::int64_t>(baud, 1));
    }
    return bound;
}

template <SystemType Type>
bool PolarisAuroraTrackingStream<Type>::noteReplyTime(std::chrono::microseconds roundTrip,
                                                      std::chrono::microseconds bound)
{
    using namespace loop_detail;
    const bool late = roundTrip > bound;
    if (late && !m_lateSaid)
    {
        m_lateSaid = true;
        ZLOG(Log::Warning, kCategory,
             "Replies of the NDI tracking system come late: "
                 << milliseconds(roundTrip) << " ms after the query (bound " << milliseconds(bound)
                 << " ms); their poses are marked late");
    }
    else if (!late && m_lateSaid && !m_onTimeSaid)
    {
        m_onTimeSaid = true;
        ZLOG(Log::Information, kCategory,
             "Replies of the NDI tracking system are on time again (" << milliseconds(roundTrip) << " ms)");
    }
    return late;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::newFrameAvailable(bool binary)
{
    using namespace loop_detail;

    const ndi::Connection* connection = m_state->connection;
    std::int32_t& last = m_state->lastFrameNumber;
    std::uint32_t frame = static_cast<std::uint32_t>(last);

    // Without instruments the dummy tool, reported missing, still carries the frame number. Only a
    // reply without it makes every poll a new frame (the stray markers are all there is).
    if (m_instrumentList->size() < 1)
    {
        const std::int32_t dummy = m_state->dummyToolPortHandle;
        const std::uint32_t dummyFrame = dummy > 0 ? frameOf(connection, binary, dummy) : 0;
        if (dummyFrame == 0)
            return true;
        if (dummyFrame == frame)
            return false;
        last = static_cast<std::int32_t>(dummyFrame);
        return true;
    }

    // One pass over the list under one lock: the main instrument's frame number, and the highest of
    // the others in case the main one is disabled or not in the reply (its frame number then reads 0
    // for good, and judging by it alone would freeze every other tool). The main instrument is found
    // by its position, which the list keeps current, so no ID text is built per poll; every
    // instrument of this stream carries its NDI record, so the pass visits them all in key order.
    const std::uint32_t mainIndex = m_instrumentList->mainIndex();
    bool mainFound = false;
    std::uint32_t mainFrame = 0;
    std::uint32_t highestOther = 0;
    std::uint32_t index = 0;
    m_instrumentList->modifyAll(
        [&](const std::string&, TrackingInstrument&, NDITrackingInstrumentInfo& info)
        {
            const std::uint32_t f = frameOf(connection, binary, info.portHandle);
            if (index == mainIndex)
            {
                mainFound = true;
                mainFrame = f;
            }
            else
            {
                highestOther = std::max(highestOther, f);
            }
            ++index;
        });
    if (mainFound)
        frame = mainFrame != 0 ? mainFrame : highestOther;

    if (frame == static_cast<std::uint32_t>(last))
        return false;
    last = static_cast<std::int32_t>(frame);
    return true;
}

} // namespace Zentarik
