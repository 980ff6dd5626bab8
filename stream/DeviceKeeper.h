#pragma once
// Keeps a stream's device connected: tells a lost device from a passing fault, and reconnects with
// back-off on a thread of its own, so that the worker never blocks on a device that is gone and a
// stop or close ends the retries at once (through the wake-up descriptor the connection waits on).
//
// The stream calls polled() after every poll and lost() when it gives the device up; while isLost()
// the worker skips its polls and the keeper's thread calls the stream's reconnect attempt (the whole
// open sequence) until it succeeds or stopReconnecting() is called.

#include "stream/DeviceWake.h"

#include <ZentarikNDI/NDIDeviceLink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Zentarik
{

class DeviceKeeper
{
public:
    using Clock = std::chrono::steady_clock;
    // A device is lost after this long without a good reply (or 10 frame periods if longer).
    static constexpr std::chrono::milliseconds kSilenceLimit{1000};
    static constexpr int kSilenceFrames = 10;

    // framePeriod: the system's nominal frame period.
    explicit DeviceKeeper(std::chrono::milliseconds framePeriod);
    ~DeviceKeeper(); // stops reconnecting
    DeviceKeeper(const DeviceKeeper&) = delete;
    DeviceKeeper& operator=(const DeviceKeeper&) = delete;

    // Called after each change of link() (on the thread that made it, possibly with the stream's device
    // lock held). Set before the keeper is used.
    void onLinkChange(std::function<void()> changed) { m_linkChanged = std::move(changed); }

    DeviceWake& wake() { return m_wake; }
    // No good reply for this long declares the device lost.
    std::chrono::milliseconds silenceLimit() const;
    // Wait before reconnect attempt n (0-based): 0.25 s, then 0.5 s for every later one.
    static std::chrono::milliseconds backoff(int attempt);
    // Caps each of those waits (tests that lose a device hundreds of times); no cap by default.
    void setBackoffCap(std::chrono::milliseconds cap);

    // A fresh open succeeded, or the stream closed: connected, no outage.
    void connected(Clock::time_point now = Clock::now());
    // One poll's outcome (0 or the client's error code). Returns the cause when this poll makes the
    // device lost: a fatal transport condition, or the silence limit reached.
    std::optional<std::string> polled(int errorCode, Clock::time_point now = Clock::now());
    // Gives the device up; the caller has closed the connection.
    void lost(const std::string& cause, Clock::time_point now = Clock::now());
    bool isLost() const { return m_lost.load(); }
    // False when the last poll had no good reply: a stop or close then waits only briefly for the
    // replies to its own commands.
    bool answering() const { return m_answering.load(); }

    // Starts the reconnect thread unless it runs: attempt() (true: reconnected) is called after each
    // back-off until it succeeds or stopReconnecting(). On success the keeper logs the outage's length.
    void reconnect(std::function<bool()> attempt);
    // Ends the retries (an attempt in progress is interrupted) and joins the thread. Idempotent.
    void stopReconnecting();
    // True while an attempt (or its back-off) runs on the keeper's thread.
    bool reconnecting() const { return m_running.load(); }

    NDIDeviceLink link() const;

private:
    void run(std::function<bool()> attempt);
    void linkChanged() const;

    const std::chrono::milliseconds m_framePeriod;
    std::function<void()> m_linkChanged;
    DeviceWake m_wake;
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_answering{true};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<std::int64_t> m_backoffCapMs{-1}; // -1: none

    mutable std::mutex m_mutex; // guards what follows
    Clock::time_point m_lastGood{};
    Clock::time_point m_lostAt{};
    NDIDeviceLink m_link;

    std::mutex m_threadMutex;
    std::thread m_thread;
};

} // namespace Zentarik
