// The poll schedule on made-up times: a device model numbers its frames at a steady rate, each poll
// reads the frame number current when the command reaches it, and the next poll starts when the
// schedule says (never before the previous reply is in).
#include <stream/PollSchedule.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace Zentarik;
using namespace std::chrono_literals;

namespace
{

using TimePoint = PollSchedule::TimePoint;
using Duration = PollSchedule::Duration;

struct Device
{
    Duration period;
    Duration phase = 3217us;      // ready time of frame 1 after the start
    Duration replyTime = 120us;   // poll entry to reply
    Duration wakeJitter = 0us;    // the worker wakes up to this late
    Duration commandJitter = 0us; // the command reaches the device up to this late
    int stallEvery = 0;           // every this many polls the worker wakes `stall` late (0: never)
    Duration stall = 0us;
    std::uint32_t firstFrame = 1;
};

struct PollRun
{
    std::uint64_t polls = 0;
    std::uint64_t newFrames = 0;
    std::uint64_t lostFrames = 0;    // frames the device made that no poll saw
    std::vector<Duration> latencies; // frame ready to the entry of the poll that found it
};

class Rig
{
public:
    explicit Rig(Device device, PollSchedule::Mode mode = PollSchedule::Mode::Locked)
        : m_device(device), m_schedule(mode)
    {
    }

    PollSchedule& schedule() { return m_schedule; }
    std::uint64_t stalls() const { return m_stalls; }
    TimePoint now() const { return m_now; }

    // Frame current at time t: 0 before the first frame.
    std::uint32_t frameAt(TimePoint t) const
    {
        const Duration since = t - m_start - m_device.phase;
        if (since < 0us)
            return 0;
        return m_device.firstFrame + static_cast<std::uint32_t>(since / m_device.period);
    }
    TimePoint readyTime(std::uint32_t frame) const
    {
        return m_start + m_device.phase +
               m_device.period * static_cast<std::int64_t>(frame - m_device.firstFrame);
    }

    // Polls until `until` after the start; figures only from `from` on.
    PollRun pollFor(Duration from, Duration until)
    {
        PollRun run;
        while (m_now < m_start + until)
        {
            TimePoint entered = std::max(m_schedule.nextPoll(), m_now);
            entered += jitter(m_device.wakeJitter);
            if (m_device.stallEvery > 0 && ++m_polls % m_device.stallEvery == 0)
            {
                entered += m_device.stall;
                ++m_stalls;
            }
            const std::uint32_t frame = frameAt(entered + jitter(m_device.commandJitter));
            const bool counted = entered >= m_start + from;
            if (frame != 0)
                m_schedule.pollFoundFrame(entered, frame);
            else
                m_schedule.pollFoundNoFrame(entered);
            if (counted)
            {
                ++run.polls;
                if (frame != m_lastFrame && frame != 0)
                {
                    ++run.newFrames;
                    if (m_lastFrame != 0 && frame > m_lastFrame + 1)
                        run.lostFrames += frame - m_lastFrame - 1;
                    run.latencies.push_back(entered - readyTime(frame));
                }
            }
            if (frame != 0)
                m_lastFrame = frame;
            m_now = entered + m_device.replyTime;
        }
        return run;
    }

private:
    Duration jitter(Duration most)
    {
        if (most <= 0us)
            return 0us;
        return Duration{std::uniform_int_distribution<std::int64_t>(0, most.count())(m_random)};
    }

    Device m_device;
    PollSchedule m_schedule;
    TimePoint m_start = TimePoint{} + 1000s;
    TimePoint m_now = m_start;
    std::uint32_t m_lastFrame = 0;
    std::uint64_t m_polls = 0;
    std::mt19937_64 m_random{42};
    std::uint64_t m_stalls = 0;
};

Duration percentile(std::vector<Duration> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)));
}

double pollsPerFrame(const PollRun& run)
{
    return static_cast<double>(run.polls) / static_cast<double>(run.newFrames);
}

} // namespace

TEST(PollSchedule, FixedPollsFiveMillisecondsAfterEachEntry)
{
    Rig rig({.period = 16667us}, PollSchedule::Mode::Fixed);
    const PollRun run = rig.pollFor(0s, 2s);
    EXPECT_FALSE(rig.schedule().locked());
    EXPECT_EQ(rig.schedule().nextPoll() - (rig.now() - 120us), 5ms);
    // The wake-up time is fixed at entry: 5 ms a poll over two seconds.
    EXPECT_NEAR(static_cast<double>(run.polls), 400.0, 1.0);
}

// A replayed device has every reply ready: the next poll follows at once, found frame or not.
TEST(PollSchedule, ImmediatePollsAgainAsSoonAsTheReplyIsIn)
{
    Rig rig({.period = 16667us}, PollSchedule::Mode::Immediate);
    const PollRun run = rig.pollFor(0s, 1s);
    EXPECT_FALSE(rig.schedule().locked());
    EXPECT_LE(rig.schedule().nextPoll(), rig.now());
    // One poll per reply time (120 us) over the second.
    EXPECT_NEAR(static_cast<double>(run.polls), 1e6 / 120.0, 2.0);
    PollSchedule schedule(PollSchedule::Mode::Immediate);
    const TimePoint t0 = TimePoint{} + 50s;
    schedule.pollFoundNoFrame(t0);
    EXPECT_EQ(schedule.nextPoll(), t0);
    schedule.pollFoundFrame(t0 + 1ms, 10);
    EXPECT_EQ(schedule.nextPoll(), t0 + 1ms);
}

TEST(PollSchedule, WithoutLockPollsFiveMillisecondsApart)
{
    PollSchedule schedule;
    const TimePoint t0 = TimePoint{} + 50s;
    schedule.pollFoundNoFrame(t0);
    EXPECT_EQ(schedule.nextPoll(), t0 + 5ms);
    schedule.pollFoundFrame(t0 + 5ms, 10);
    EXPECT_EQ(schedule.nextPoll(), t0 + 10ms);
    schedule.pollFoundFrame(t0 + 10ms, 10);
    EXPECT_EQ(schedule.nextPoll(), t0 + 15ms);
    EXPECT_FALSE(schedule.locked());
}

struct RateCase
{
    const char* name;
    Duration period;
    Duration wakeJitter;
    Duration commandJitter;
};

class PollScheduleAtRate : public ::testing::TestWithParam<RateCase>
{
};

// At 20 and 60 Hz the schedule locks, sees every frame with about one poll each, and polls soon after
// each frame is ready; jitter of the wake-ups and of the commands costs a little more.
TEST_P(PollScheduleAtRate, LocksOntoTheFrameClock)
{
    const RateCase c = GetParam();
    Rig rig({.period = c.period, .wakeJitter = c.wakeJitter, .commandJitter = c.commandJitter});
    const PollRun run = rig.pollFor(2s, 22s);
    ASSERT_TRUE(rig.schedule().locked());
    EXPECT_NEAR(static_cast<double>(rig.schedule().period().count()), static_cast<double>(c.period.count()),
                static_cast<double>(c.period.count()) * 0.001);
    EXPECT_EQ(run.lostFrames, 0u);
    EXPECT_NEAR(static_cast<double>(run.newFrames), 20s / c.period, 2.0);
    EXPECT_LE(pollsPerFrame(run), 1.2);
    EXPECT_LE(percentile(run.latencies, 0.5), 300us + c.wakeJitter + c.commandJitter);
    EXPECT_LE(percentile(run.latencies, 0.99), 1100us + 2 * (c.wakeJitter + c.commandJitter));
}

INSTANTIATE_TEST_SUITE_P(Rates, PollScheduleAtRate,
                         ::testing::Values(RateCase{"Vicra20Hz", 50ms, 0us, 0us},
                                           RateCase{"Vega60Hz", 16667us, 0us, 0us},
                                           RateCase{"Aurora40Hz", 25ms, 0us, 0us},
                                           RateCase{"Vega60HzJitter", 16667us, 100us, 50us},
                                           RateCase{"Vicra20HzJitter", 50ms, 200us, 100us}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker that now and then wakes much too late (a busy machine) loses the frames of the stall and
// nothing more: the schedule finds its step again at once.
TEST(PollSchedule, RecoversFromLateWakeUps)
{
    for (const Duration stall : {Duration{3ms}, Duration{20ms}, Duration{60ms}})
    {
        const Duration period = 16667us;
        Rig rig({.period = period, .wakeJitter = 50us, .stallEvery = 97, .stall = stall});
        const PollRun run = rig.pollFor(2s, 32s);
        EXPECT_TRUE(rig.schedule().locked());
        EXPECT_LE(run.lostFrames, rig.stalls() * static_cast<std::uint64_t>(stall / period)) << stall.count();
        EXPECT_LE(pollsPerFrame(run), 1.2) << stall.count();
        EXPECT_LE(percentile(run.latencies, 0.9), 300us) << stall.count();
    }
}

TEST(PollSchedule, FixedAt60HzNeedsMorePollsAndWaitsLonger)
{
    Rig fixed({.period = 16667us}, PollSchedule::Mode::Fixed);
    Rig locked({.period = 16667us});
    const PollRun f = fixed.pollFor(2s, 12s);
    const PollRun l = locked.pollFor(2s, 12s);
    EXPECT_GT(pollsPerFrame(f), 3.0);
    EXPECT_GT(percentile(f.latencies, 0.5), percentile(l.latencies, 0.5) + 2ms);
}

// Above 200 Hz a poll that finds no new frame is followed as soon as its reply is in, and no frame is
// lost; the first poll for each frame still waits for it.
TEST(PollSchedule, Above200HzRetriesBackToBackAndLosesNoFrame)
{
    for (const Duration period : {Duration{2500us}, Duration{4000us}})
    {
        Rig rig({.period = period, .wakeJitter = 50us});
        const PollRun run = rig.pollFor(1s, 6s);
        ASSERT_TRUE(rig.schedule().locked()) << period.count();
        EXPECT_EQ(run.lostFrames, 0u) << period.count();
        EXPECT_LE(pollsPerFrame(run), 1.2) << period.count();
        EXPECT_LE(percentile(run.latencies, 0.99), 400us) << period.count();
        // A poll before the next frame: the one after it follows at once.
        const std::uint32_t current = rig.frameAt(rig.now());
        rig.schedule().pollFoundFrame(rig.now(), current);
        rig.schedule().pollFoundFrame(rig.now() + 10us, current);
        EXPECT_LE(rig.schedule().nextPoll(), rig.now() + 10us) << period.count();
    }
    // The fixed schedule loses every other frame at 400 Hz.
    Rig fixed({.period = 2500us}, PollSchedule::Mode::Fixed);
    const PollRun run = fixed.pollFor(1s, 6s);
    EXPECT_NEAR(static_cast<double>(run.lostFrames) / static_cast<double>(run.lostFrames + run.newFrames),
                0.5, 0.02);
}

TEST(PollSchedule, AGapDropsTheLockAndFallsBackToFiveMilliseconds)
{
    PollSchedule schedule;
    TimePoint t = TimePoint{} + 10s;
    std::uint32_t frame = 100;
    for (int i = 0; i < 200; ++i)
    {
        t = std::max(schedule.nextPoll(), t + 100us);
        // The device makes a frame every 10 ms, at 2 ms past each 10 ms.
        const auto sinceStart = (t - (TimePoint{} + 10s - 8ms)).count() / 10'000'000;
        frame = 100 + static_cast<std::uint32_t>(sinceStart);
        schedule.pollFoundFrame(t, frame);
    }
    ASSERT_TRUE(schedule.locked());
    // The device stops counting.
    for (int i = 0; i < 100 && schedule.locked(); ++i)
    {
        t = std::max(schedule.nextPoll(), t + 100us);
        schedule.pollFoundFrame(t, frame);
    }
    EXPECT_FALSE(schedule.locked());
    EXPECT_EQ(schedule.period(), 0us);
    EXPECT_EQ(schedule.nextPoll(), t + 5ms);
    EXPECT_LE(t - (TimePoint{} + 10s), 2s + 60ms) << "lock dropped within a few periods";
}

TEST(PollSchedule, LosesTheLockWithoutFrameNumbersAndAfterACountRestart)
{
    for (const bool restart : {false, true})
    {
        Rig rig({.period = 16667us});
        rig.pollFor(0s, 2s);
        ASSERT_TRUE(rig.schedule().locked());
        const TimePoint t = rig.now();
        if (restart)
            rig.schedule().pollFoundFrame(t, 3);
        else
            rig.schedule().pollFoundNoFrame(t);
        EXPECT_FALSE(rig.schedule().locked());
        EXPECT_EQ(rig.schedule().nextPoll(), t + 5ms);
    }
}

TEST(PollSchedule, ResetAndModeChangeForgetTheLock)
{
    Rig rig({.period = 16667us});
    rig.pollFor(0s, 2s);
    ASSERT_TRUE(rig.schedule().locked());
    rig.schedule().reset();
    EXPECT_FALSE(rig.schedule().locked());
    // It locks again from scratch.
    rig.pollFor(0s, 3s);
    EXPECT_TRUE(rig.schedule().locked());
    rig.schedule().setMode(PollSchedule::Mode::Fixed);
    EXPECT_FALSE(rig.schedule().locked());
    const TimePoint t = rig.now();
    rig.schedule().pollFoundFrame(t, 1000000);
    EXPECT_EQ(rig.schedule().nextPoll(), t + 5ms);
    EXPECT_FALSE(rig.schedule().locked());
}

// A device that changes its rate (a new measurement rate): the schedule follows.
TEST(PollSchedule, FollowsARateChange)
{
    Rig rig({.period = 16667us});
    rig.pollFor(0s, 3s);
    ASSERT_TRUE(rig.schedule().locked());
    // Reconnected to a device at 20 Hz whose count starts again.
    Rig slower({.period = 50ms});
    PollSchedule& s = slower.schedule();
    s = rig.schedule();
    const PollRun run = slower.pollFor(5s, 15s);
    EXPECT_TRUE(s.locked());
    EXPECT_NEAR(static_cast<double>(s.period().count()), 50e6, 50e3);
    EXPECT_LE(pollsPerFrame(run), 1.2);
}
