// The device goes away (or falls silent) while the stream is started: the stream declares it lost
// once (one warning naming the cause, one snapshot with every instrument missing), stops polling it,
// stays started while it retries, and still stops and closes when asked, leaving no thread behind.
// Also the two pieces that decide: the keeper's loss rule and back-off, and the repeated-line filter.
#include "keeping_support.h"

#include <ZentarikNDI/NDIPollStatisticsData.h>

#include <stream/DeviceKeeper.h>
#include <stream/RepeatedLines.h>

#include <ndi/Errors.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

int threadCount()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++n;
        ::closedir(dir);
    }
    return n;
}

bool taskListed(pid_t tid)
{
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A joined thread can still be listed for a moment while the kernel finishes its exit: counts are read
// once the threads that ended are gone, so that they are not counted before or after.
int threadCountOnceSettled(int atMost)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (threadCount() > atMost && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return threadCount();
}

// A first thread of our own, so that threads a runtime starts with the first one (a sanitizer's
// background thread) are already counted; it is no longer listed when the count is read.
int threadsBeforeTheStream()
{
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (taskListed(tid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return threadCount();
}

enum class Vanish
{
    Gone,   // the simulator stops: its socket closes, its pty hangs up
    Silent, // the device reads commands and answers nothing: every poll waits out its time-out
};

constexpr const char* kLost = "Lost the connection to the NDI tracking system: ";

template <SystemType Type> void loseTheDevice(Vanish how, const std::string& cause)
{
    const int threadsBefore = threadsBeforeTheStream();
    {
        StreamRig<Type> rig;
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        SnapshotRecorder snapshots(*rig.stream);
        ASSERT_NE(startTracking(rig, snapshots), nullptr);

        if (how == Vanish::Gone)
        {
            rig.tracker.stop();
        }
        else
        {
            ndisim::Faults faults;
            faults.silent = true;
            rig.sim().setFaults(faults);
        }
        ASSERT_TRUE(waitForLog(rig.log, kLost)) << rig.log.dump();
        const std::size_t queriesAtLoss = trackingQueries(rig.sim());
        EXPECT_EQ(rig.stream->deviceLink().state, NDIDeviceLinkState::Reconnecting);
        EXPECT_NE(std::string(rig.stream->deviceLink().cause).find(cause), std::string::npos)
            << rig.stream->deviceLink().cause;

        // The loss snapshot: every instrument missing, still active.
        const auto lossSnapshot = waitForSnapshot(snapshots, 0, allMissing);
        ASSERT_NE(lossSnapshot, nullptr) << rig.log.dump();
        EXPECT_FALSE(anySeen(*snapshots.last()));
        // It carries the poll counts up to the loss, the failed polls that declared it among them.
        const auto* polls = lossSnapshot->component<NDIPollStatisticsData>();
        ASSERT_NE(polls, nullptr);
        EXPECT_GE(polls->statistics.pollsFailed, 1u);
        EXPECT_GE(polls->statistics.framesPublished, 1u);

        // Reconnect attempts run meanwhile (a silent device never answers their INIT); no poll is sent
        // on the dead connection, the stream stays started, and the outage is said once.
        rig.sim().waitForCommand("BX", 1500ms, queriesAtLoss + 1);
        EXPECT_EQ(trackingQueries(rig.sim()), queriesAtLoss);
        EXPECT_EQ(rig.stream->currentState(), Stream::State::Running);
        EXPECT_EQ(countAtLeast(rig.log, Log::Warning, kLost), 1u) << rig.log.dump();
        EXPECT_LE(countAtLeast(rig.log, Log::Error, "NDI Tracking System Error: "), 3u) << rig.log.dump();

        ASSERT_TRUE(rig.stream->stop());
        ASSERT_TRUE(rig.stream->close());
        EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
        EXPECT_EQ(rig.stream->deviceLink().state, NDIDeviceLinkState::Connected)
            << "a closed stream has no outage";
        EXPECT_EQ(rig.log.countContaining("Error while receiving tracking data"), 0u) << rig.log.dump();
    }
    EXPECT_EQ(threadCountOnceSettled(threadsBefore), threadsBefore) << "no thread is left behind";
}

} // namespace

TEST(LoopVanish, TcpDeviceGone)
{
    loseTheDevice<SystemType::PolarisVega>(Vanish::Gone, "Connection closed by the device");
}
// 100 ms receive time-out per poll on TCP: about ten polls without a reply.
TEST(LoopVanish, TcpDeviceSilent)
{
    loseTheDevice<SystemType::PolarisVega>(Vanish::Silent, "no good reply for");
}
TEST(LoopVanish, SerialDeviceGone)
{
    loseTheDevice<SystemType::PolarisSerial>(Vanish::Gone, "Connection closed by the device");
}
// A serial poll waits for the wire time of the largest reply and a frame, not 5 s.
TEST(LoopVanish, SerialDeviceSilent)
{
    loseTheDevice<SystemType::PolarisSerial>(Vanish::Silent, "no good reply for");
}

// ---------------------------------------------------------------- the keeper's rules

TEST(DeviceKeeperRule, FatalConditionsLoseTheDeviceAtOnceTransientOnesAfterTheSilenceLimit)
{
    using ndi::CommError;
    struct Case
    {
        CommError code;
        bool fatal;
    };
    const Case cases[] = {
        {CommError::PeerClosed, true},       {CommError::ReadFailed, true}, {CommError::WriteFailed, true},
        {CommError::Timeout, false},         {CommError::BadCrc, false},    {CommError::Framing, false},
        {CommError::BadReplyContent, false},
    };
    for (const Case& c : cases)
    {
        DeviceKeeper keeper(17ms);
        const auto t0 = DeviceKeeper::Clock::now();
        keeper.connected(t0);
        const auto cause = keeper.polled(static_cast<int>(c.code), t0 + 10ms);
        EXPECT_EQ(cause.has_value(), c.fatal) << ndi::errorText(static_cast<int>(c.code));
        if (c.fatal)
        {
            EXPECT_EQ(*cause, ndi::errorText(static_cast<int>(c.code)));
            continue;
        }
        EXPECT_FALSE(keeper.polled(static_cast<int>(c.code), t0 + 999ms));
        const auto late = keeper.polled(static_cast<int>(c.code), t0 + 1000ms);
        ASSERT_TRUE(late.has_value());
        EXPECT_NE(late->find(ndi::errorText(static_cast<int>(c.code))), std::string::npos) << *late;
    }
}

TEST(DeviceKeeperRule, OnlyAGoodReplyRestartsTheSilence)
{
    DeviceKeeper keeper(17ms);
    const auto t0 = DeviceKeeper::Clock::now();
    keeper.connected(t0);
    const int timeout = static_cast<int>(ndi::CommError::Timeout);
    EXPECT_FALSE(keeper.polled(timeout, t0 + 900ms));
    EXPECT_FALSE(keeper.polled(0, t0 + 950ms));
    EXPECT_FALSE(keeper.polled(timeout, t0 + 1900ms));
    // An error reply is no good reply: a device that only answers errors is lost too.
    EXPECT_TRUE(keeper.polled(0x0C, t0 + 1950ms));
    // Our own interruption and a missing connection never lose it.
    DeviceKeeper other(17ms);
    other.connected(t0);
    EXPECT_FALSE(other.polled(static_cast<int>(ndi::CommError::Interrupted), t0 + 5s));
    EXPECT_FALSE(other.polled(static_cast<int>(ndi::CommError::NoConnection), t0 + 5s));
}

// The outage is no silence of the device that came back: the silence limit counts from the reconnect.
TEST(DeviceKeeperRule, AReconnectRestartsTheSilence)
{
    DeviceKeeper keeper(17ms);
    const auto t0 = DeviceKeeper::Clock::now();
    keeper.connected(t0 - 5s); // the last good reply, 5 s ago
    keeper.lost("test", t0 - 4s);
    keeper.reconnect([] { return true; });
    const auto deadline = DeviceKeeper::Clock::now() + kGuardTimeout;
    while (keeper.isLost() && DeviceKeeper::Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(keeper.isLost());
    keeper.stopReconnecting();
    const auto back = DeviceKeeper::Clock::now();
    const int timeout = static_cast<int>(ndi::CommError::Timeout);
    EXPECT_FALSE(keeper.polled(timeout, back)) << "one transient error right after the reconnect";
    const auto late = keeper.polled(timeout, back + 1s);
    ASSERT_TRUE(late.has_value()) << "a second without a good reply after it";
    EXPECT_NE(late->find("no good reply for"), std::string::npos) << *late;
}

TEST(DeviceKeeperRule, SilenceLimitIsOneSecondOrTenFramesWhicheverIsLonger)
{
    EXPECT_EQ(DeviceKeeper(17ms).silenceLimit(), 1000ms);
    EXPECT_EQ(DeviceKeeper(50ms).silenceLimit(), 1000ms);
    EXPECT_EQ(DeviceKeeper(250ms).silenceLimit(), 2500ms);
}

TEST(DeviceKeeperRule, BackOffGrowsAndIsCappedAtHalfASecond)
{
    const std::vector<std::chrono::milliseconds> expected = {250ms, 500ms, 500ms, 500ms};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(DeviceKeeper::backoff(static_cast<int>(i)), expected[i]) << "attempt " << i;
}

TEST(DeviceKeeperRule, StopReconnectingEndsTheBackOffAndTheAttemptLoop)
{
    DeviceKeeper keeper(17ms);
    keeper.lost("test");
    std::atomic<int> attempts{0};
    keeper.reconnect([&] { return ++attempts, false; });
    keeper.stopReconnecting();
    EXPECT_FALSE(keeper.reconnecting());
    EXPECT_TRUE(keeper.isLost());
    EXPECT_EQ(keeper.link().state, NDIDeviceLinkState::Reconnecting);
    // Raised for the stop only: the next waits wait again.
    EXPECT_FALSE(keeper.wake().raised());

    std::atomic<bool> succeed{true};
    keeper.reconnect([&] { return succeed.load(); });
    const auto deadline = std::chrono::steady_clock::now() + kGuardTimeout;
    while (keeper.isLost() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(keeper.isLost());
    EXPECT_EQ(keeper.link().state, NDIDeviceLinkState::Reconnected);
    EXPECT_EQ(keeper.link().outages, 1u);
    keeper.stopReconnecting();
}

// ---------------------------------------------------------------- saying it once

TEST(RepeatedLines, IdenticalLinesAreSaidOnceAndSummarisedAtMostOncePerSecond)
{
    Log::Capture capture(Log::Detail);
    RepeatedLines lines("NDI");
    const auto t0 = RepeatedLines::Clock::now();
    const std::string error = "NDI Tracking System Error: 265 Connection closed by the device";
    // 195 a second, for three seconds.
    for (int i = 0; i < 585; ++i)
        lines.log(Log::Error, error, t0 + std::chrono::microseconds(i * 5128));
    lines.flush(t0 + 10s);
    const auto entries = capture.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_LE(entries.size(), 4u) << "the line once, then at most one summary a second";
    EXPECT_EQ(entries[0].message, error);
    std::size_t said = 1;
    for (std::size_t i = 1; i < entries.size(); ++i)
    {
        const std::string prefix = error + " ... repeated ";
        ASSERT_EQ(entries[i].message.rfind(prefix, 0), 0u) << entries[i].message;
        said += std::stoul(entries[i].message.substr(prefix.size()));
        EXPECT_EQ(entries[i].level, Log::Error);
    }
    EXPECT_EQ(said, 585u) << "every repeat is counted";
}

TEST(RepeatedLines, ADifferentLineIsSaidAtOnceAfterTheSummaryOfThePreviousOne)
{
    Log::Capture capture(Log::Detail);
    RepeatedLines lines("NDI");
    const auto t0 = RepeatedLines::Clock::now();
    lines.log(Log::Error, "A", t0);
    lines.log(Log::Error, "A", t0 + 1ms);
    lines.log(Log::Error, "A", t0 + 2ms);
    lines.log(Log::Error, "B", t0 + 3ms);
    lines.log(Log::Error, "A", t0 + 4ms);
    lines.flush(t0 + 5ms); // too early: nothing to say
    const auto entries = capture.entries();
    std::vector<std::string> messages;
    for (const auto& e : entries)
        messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"A", "A ... repeated 2 times", "B", "A"}));
}
