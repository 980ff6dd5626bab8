// The tracking loop: one poll of the device per call of doWork, and the publication of every new
// frame. Included only by PolarisAuroraTrackingStream.cpp.

#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/Matrix.h>

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikNDI/NDIToolStatesData.h>

#include <stream/ToolState.h>

#include <stream/SnapshotRecycler.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// A poll's share of the statistics: sent, its round trip, and whether it failed.
inline void countPoll(NDIPollStatistics& polls, std::chrono::steady_clock::duration roundTrip, bool failed)
{
    ++polls.pollsSent;
    if (failed)
        ++polls.pollsFailed;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(roundTrip).count();
    polls.lastRoundTripUs = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(us, 0, std::numeric_limits<std::uint32_t>::max()));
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
        const bool binary = s.binaryQueryMode;
        ndi::Connection* connection = s.connection;
        const auto sent = std::chrono::steady_clock::now();
        if (binary)
            ndi::command(connection, "BX:%04X",
                         Type == SystemType::Aurora ? kAuroraBinaryOptions : kOpticalBinaryOptions);
        else
            ndi::command(connection, "TX:%04X", kTextOptions);
        const int pollError = ndi::lastError(connection);
        const bool failed = pollError != 0;
        countPoll(s.polls, std::chrono::steady_clock::now() - sent, failed);
        if (notePoll(pollError))
        {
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

        // Without instruments the dummy tool, when the reply holds it, numbers the frames.
        const bool numbered =
            m_instrumentList->size() > 0 ||
            (s.dummyToolPortHandle > 0 && frameOf(connection, binary, s.dummyToolPortHandle) != 0);
        const std::int32_t previousFrame = s.lastFrameNumber;
        // A failed query leaves the last good reply's data in place: nothing new to publish.
        const bool newFrame = !failed && newFrameAvailable(binary);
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

        SnapshotRecycler& recycler = *s.recycler;
        std::unique_ptr<TrackingInstrumentFiducialsData> fiducials =
            recycler.take<TrackingInstrumentFiducialsData>();
        const int strays = std::max(0, strayCountOf(connection, binary));
        fiducials->points.resize(static_cast<std::size_t>(strays));
        fiducials->ids.resize(static_cast<std::size_t>(strays));
        for (int i = 0; i < strays; ++i)
        {
            fiducials->points[static_cast<std::size_t>(i)] = strayOf(connection, binary, i);
            fiducials->ids[static_cast<std::size_t>(i)] = kUnlabelledMarkerId;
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
                status = NDIToolStatus{std::move(status.id)};
                status.id = id;
                if (!t.active)
                {
                    // Off unless the device itself disabled it: the user's switch has its own word.
                    status.state =
                        s.deviceDisabled.count(id) != 0 ? NDIToolState::Disabled : NDIToolState::Off;
                    t.quality = 0.0;
                    return;
                }
                double transform[8];
                // No handle: a tool that did not come back after a reconnect, missing until it does.
                const int result = info.portHandle < 0
                                       ? ndi::kTransformMissing
                                       : transformOf(connection, binary, info.portHandle, transform);
                status.portStatus =
                    info.portHandle < 0 ? 0 : portStatusOf(connection, binary, info.portHandle);
                status.state = toolStateOf(result, status.portStatus);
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
        const NDIPollStatistics polls = s.polls;
        lock.unlock();

        std::unique_ptr<TrackingStreamData> data = createTrackingStreamData();
        data->addComponent(std::move(fiducials));
        if (numbered)
        {
            std::unique_ptr<NDIFrameNumberData> number = recycler.take<NDIFrameNumberData>();
            number->frameNumber = frameNumber;
            data->addComponent(std::move(number));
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
