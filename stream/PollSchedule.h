#pragma once
// When the tracking loop polls the device next. Pure logic: fed with the entry time of each poll and
// the frame number its reply held, it answers with the time of the next poll. Nothing here sleeps or
// reads a clock, so it is tested with made-up times.
//
// The rule (locked schedule):
// - Without a lock (start-up, no instruments, a gap or a reset) polls are a fixed 5 ms apart.
// - The device numbers its frames at a steady rate. From the times at which new frame numbers were
//   first seen it learns the frame period; from the polls that did and did not find the next frame it
//   keeps an interval (lower, upper] in which that frame becomes ready. A poll that finds the frame
//   is an upper bound, one that does not is a lower bound; both widen a little per frame, since the
//   period is only an estimate.
// - The first poll for a frame goes at the upper bound (plus a margin that grows when such a poll
//   still misses and shrinks slowly otherwise); when the interval has grown wider than a probe width
//   it goes at the middle instead, to narrow it again. A poll that finds no new frame retries after a
//   short step, never later than the upper bound.
// - At a device rate above 200 Hz (period below 5 ms) a poll that finds no new frame is followed at
//   once, as fast as replies come, until the frame is there: no frame is lost to the schedule, and
//   the first poll for each frame still waits for its ready time (polling back to back all the time
//   would cost some 20 polls and 15 times the processor time per frame at 400 Hz, for no frame more).
// - No new frame for a few periods beyond the expected time, a frame number that goes back, or a
//   poll without frame numbers drops the lock.
//
// The fixed schedule polls every 5 ms after entry, whatever the device does. The immediate one polls
// again as soon as a reply is in: for a device that has its replies ready (a replayed session).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace Zentarik
{

class PollSchedule
{
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = std::chrono::nanoseconds;

    enum class Mode
    {
        Fixed,     // every 5 ms after the entry of the previous poll
        Locked,    // in step with the device's frame clock (above)
        Immediate, // at once after each reply
    };

    // Fixed period, and the period without a lock.
    static constexpr Duration kFixedPeriod = std::chrono::milliseconds(5);
    // A poll that found no new frame retries this long after its entry.
    static constexpr Duration kRetryStep = std::chrono::milliseconds(1);
    // New frames seen before the schedule locks.
    static constexpr int kFramesToLock = 6;

    explicit PollSchedule(Mode mode = Mode::Locked) : m_mode(mode) {}

    Mode mode() const { return m_mode; }
    // Switches the rule; a change drops the lock.
    void setMode(Mode mode);

    // A poll entered at `entered` whose reply gave `frame` for the main instrument.
    void pollFoundFrame(TimePoint entered, std::uint32_t frame);
    // A poll entered at `entered` that gave no frame number (no instruments, or none in the reply).
    void pollFoundNoFrame(TimePoint entered);
    // Forgets everything learnt (a reconnect, a restart of tracking).
    void reset();

    // Time of the next poll; at or before the last entry time when the next poll should follow at once.
    TimePoint nextPoll() const { return m_next; }

    bool locked() const { return m_locked; }
    // The learnt frame period; zero while there is none.
    Duration period() const { return m_period; }

private:
    struct Sighting
    {
        std::uint32_t frame = 0;
        TimePoint seen{};     // entry of the first poll that found the frame
        Duration looseness{}; // how long before `seen` the frame may already have been ready
    };

    void remember(std::uint32_t frame, TimePoint seen, Duration looseness);
    void learnPeriod();
    // Without a lock, or retrying above 200 Hz, the next poll does not depend on the phase: true when so.
    bool scheduleWithoutPhase(TimePoint entered);
    void scheduleAfterHit(TimePoint entered);
    void scheduleAfterMiss(TimePoint entered);
    void dropLock(TimePoint entered);

    Mode m_mode;
    TimePoint m_next{};
    bool m_locked = false;
    Duration m_period{0};
    // Widening of the bounds per frame: the period's uncertainty.
    Duration m_drift{0};
    Duration m_margin{0};

    std::optional<std::uint32_t> m_lastFrame;
    // Bounds of the ready time of frame m_lastFrame + 1. Lower: a poll at that time did not find it.
    std::optional<TimePoint> m_lower;
    std::optional<TimePoint> m_upper;
    bool m_retrying = false;
    TimePoint m_lastEntry{};
    TimePoint m_lastHit{};

    static constexpr std::size_t kSightings = 32;
    std::array<Sighting, kSightings> m_sightings{};
    std::size_t m_sightingCount = 0;
    std::size_t m_sightingNext = 0;
};

} // namespace Zentarik
