#pragma once
// Helpers of the device-keeping tests: log lines by level, waits for a log line or a snapshot, and
// what a snapshot says of its instruments.

#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikStream/TrackingStreamData.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Zentarik::test
{

// Lines at `level` or above that contain `part`.
inline std::size_t countAtLeast(const LogLines& log, int level, const std::string& part)
{
    std::size_t n = 0;
    for (const auto& e : log.entries())
        if (e.level >= level && e.message.find(part) != std::string::npos)
            ++n;
    return n;
}

// Waits until the log holds `count` lines containing `part` (any level).
inline bool waitForLog(const LogLines& log, const std::string& part, std::size_t count = 1,
                       std::chrono::milliseconds timeout = kGuardTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log.countContaining(part) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits for a snapshot published after the first `from` that satisfies `test`; null at the deadline.
inline std::shared_ptr<const TrackingStreamData>
waitForSnapshot(const SnapshotRecorder& snapshots, std::size_t from,
                const std::function<bool(const TrackingStreamData&)>& test,
                std::chrono::milliseconds timeout = kGuardTimeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto all = snapshots.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (test(*all[i]))
                return all[i];
        if (std::chrono::steady_clock::now() > deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Every instrument missing: quality 0, identity pose, still active (so that it comes back by itself).
inline bool allMissing(const TrackingStreamData& data)
{
    if (data.instruments().empty())
        return false;
    for (const auto& t : data.instruments())
        if (t.quality != 0.0 || !t.active || t.matrix != identityMatrix4())
            return false;
    return true;
}

// Some instrument seen (quality above 0).
inline bool anySeen(const TrackingStreamData& data)
{
    for (const auto& t : data.instruments())
        if (t.quality > 0.0)
            return true;
    return false;
}

// Opens and starts the rig's stream and waits for a first snapshot in which a tool is seen; null
// (with the failure reported) when that does not happen.
template <typename Rig>
std::shared_ptr<const TrackingStreamData> startTracking(Rig& rig, const SnapshotRecorder& snapshots)
{
    if (!rig.stream->open() || !rig.stream->start())
    {
        ADD_FAILURE() << "the stream did not open and start\n" << rig.log.dump();
        return nullptr;
    }
    auto first = waitForSnapshot(snapshots, 0, anySeen);
    if (!first)
        ADD_FAILURE() << "no tool seen\n" << rig.log.dump();
    return first;
}

inline std::vector<std::string> idsOf(const TrackingStreamData& data)
{
    std::vector<std::string> ids;
    for (const auto& t : data.instruments())
        ids.push_back(t.id.ID() + " " + t.id.name());
    return ids;
}

} // namespace Zentarik::test
