#include <stream/PollSchedule.h>

#include <algorithm>

namespace Zentarik
{

namespace
{

using namespace std::chrono_literals;

// Above 200 Hz a poll that finds no new frame is followed at once.
constexpr PollSchedule::Duration kBackToBackBelow = 5ms;
// An interval wider than this is narrowed by a poll at its middle.
constexpr PollSchedule::Duration kProbeWidth = 200us;
// The bounds widen at least this much per frame.
constexpr PollSchedule::Duration kMinDrift = 3us;
// Growth step and ceiling of the margin after a poll at the upper bound.
constexpr PollSchedule::Duration kMarginStep = 25us;
constexpr PollSchedule::Duration kMaxMargin = 1ms;
// Periods without a new frame beyond the last one that drop the lock.
constexpr int kGapPeriods = 4;
// Frame periods the schedule believes: 4 kHz to 0.5 Hz.
constexpr PollSchedule::Duration kShortestPeriod = 250us;
constexpr PollSchedule::Duration kLongestPeriod = 2s;

} // namespace

void PollSchedule::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    reset();
}

void PollSchedule::reset()
{
    m_locked = false;
    m_period = Duration{0};
    m_drift = Duration{0};
    m_margin = Duration{0};
    m_lastFrame.reset();
    m_lower.reset();
    m_upper.reset();
    m_retrying = false;
    m_sightingCount = 0;
    m_sightingNext = 0;
}

void PollSchedule::dropLock(TimePoint entered)
{
    const std::optional<std::uint32_t> last = m_lastFrame;
    reset();
    m_lastFrame = last;
    m_lower = entered;
}

void PollSchedule::pollFoundNoFrame(TimePoint entered)
{
    reset();
    m_lastEntry = entered;
    m_next = m_mode == Mode::Immediate ? entered : entered + kFixedPeriod;
}

void PollSchedule::pollFoundFrame(TimePoint entered, std::uint32_t frame)
{
    if (m_mode == Mode::Immediate)
    {
        m_next = entered;
        return;
    }
    if (m_mode == Mode::Fixed)
    {
        m_next = entered + kFixedPeriod;
        return;
    }
    if (frame == 0)
    {
        pollFoundNoFrame(entered);
        return;
    }
    // A frame number that goes back: the device started counting again.
    if (m_lastFrame && frame < *m_lastFrame)
        reset();
    if (!m_lastFrame)
    {
        // Nothing tells how long this frame has been ready.
        m_lastFrame = frame;
        m_lower = entered;
        m_upper.reset();
        m_lastEntry = entered;
        m_lastHit = entered;
        m_next = entered + kFixedPeriod;
        return;
    }

    if (frame == *m_lastFrame)
    {
        // The next frame is not ready yet.
        m_lower = std::max(m_lower.value_or(entered), entered);
        if (m_locked && m_upper && entered >= *m_upper)
        {
            // A poll at or after the upper bound missed: the replies or the wake-ups jitter more
            // than the margin covers.
            m_margin = std::min(m_margin * 2 + kMarginStep, kMaxMargin);
            m_upper.reset();
        }
        if (m_locked && entered - m_lastHit > kGapPeriods * m_period)
            dropLock(entered);
        m_lastEntry = entered;
        scheduleAfterMiss(entered);
        return;
    }

    // A new frame: it became ready after the previous poll and at the latest now.
    const std::uint32_t advanced = frame - *m_lastFrame;
    const Duration skipped = m_period * static_cast<std::int64_t>(advanced - 1);
    TimePoint upper = entered;
    if (m_upper)
        upper = std::min(upper, *m_upper + skipped);
    TimePoint lower = m_lastEntry;
    if (m_lower)
        lower = std::max(lower, *m_lower + skipped);
    if (lower >= upper)
        lower = upper - kProbeWidth;
    const bool firstTry = !m_retrying;

    remember(frame, upper, upper - lower);
    learnPeriod();

    m_lastFrame = frame;
    m_retrying = false;
    m_lastEntry = entered;
    m_lastHit = entered;
    if (m_period.count() > 0)
    {
        m_upper = upper + m_period + m_drift;
        m_lower = std::max(lower + m_period - m_drift, entered);
    }
    else
    {
        m_upper.reset();
        m_lower = entered;
    }
    if (firstTry)
        m_margin = m_margin * 15 / 16;
    scheduleAfterHit(entered);
}

void PollSchedule::remember(std::uint32_t frame, TimePoint seen, Duration looseness)
{
    m_sightings[m_sightingNext] = Sighting{frame, seen, looseness};
    m_sightingNext = (m_sightingNext + 1) % kSightings;
    m_sightingCount = std::min(m_sightingCount + 1, kSightings);
}

void PollSchedule::learnPeriod()
{
    if (m_sightingCount < 2)
        return;
    // The period from the newest sighting and the older one that gives the smallest error: each
    // sighting is the middle of an interval of its looseness.
    const Sighting& newest = m_sightings[(m_sightingNext + kSightings - 1) % kSightings];
    const Sighting* best = nullptr;
    double bestError = 0.0;
    for (std::size_t i = 1; i < m_sightingCount; ++i)
    {
        const Sighting& s = m_sightings[(m_sightingNext + kSightings - 1 - i) % kSightings];
        if (s.frame >= newest.frame)
            continue;
        const double span = static_cast<double>(newest.frame - s.frame);
        const double error = static_cast<double>((s.looseness + newest.looseness).count()) / 2.0 / span;
        if (best == nullptr || error < bestError)
        {
            best = &s;
            bestError = error;
        }
    }
    if (best == nullptr)
        return;
    const auto middle = [](const Sighting& s) { return s.seen - s.looseness / 2; };
    const auto span = static_cast<std::int64_t>(newest.frame - best->frame);
    m_period = (middle(newest) - middle(*best)) / span;
    m_drift = std::max(kMinDrift, Duration{static_cast<std::int64_t>(bestError)});
    m_locked = static_cast<int>(m_sightingCount) >= kFramesToLock && m_period >= kShortestPeriod &&
               m_period <= kLongestPeriod;
    if (!m_locked && static_cast<int>(m_sightingCount) >= kFramesToLock)
    {
        // A period no device has: start learning afresh.
        m_period = Duration{0};
        m_sightingCount = 0;
        m_sightingNext = 0;
    }
}

bool PollSchedule::scheduleWithoutPhase(TimePoint entered)
{
    if (!m_locked)
        m_next = entered + kFixedPeriod;
    else if (m_retrying && m_period < kBackToBackBelow)
        m_next = entered;
    else
        return false;
    return true;
}

void PollSchedule::scheduleAfterHit(TimePoint entered)
{
    if (scheduleWithoutPhase(entered))
        return;
    const Duration width = *m_upper - *m_lower;
    if (width > kProbeWidth)
        m_next = *m_lower + width / 2;
    else
        m_next = *m_upper + m_margin;
}

void PollSchedule::scheduleAfterMiss(TimePoint entered)
{
    m_retrying = true;
    if (scheduleWithoutPhase(entered))
        return;
    m_next = entered + kRetryStep;
    if (m_upper && *m_upper + m_margin > entered)
        m_next = std::min(m_next, *m_upper + m_margin);
}

} // namespace Zentarik
