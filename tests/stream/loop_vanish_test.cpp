// The device goes away (or falls silent) while the stream is started: the worker keeps polling and
// logging, and the stream still stops and closes when asked, leaving no thread behind.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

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

// Waits until the log holds at least `count` lines containing `part`.
bool waitForLines(const LogLines& log, const std::string& part, std::size_t count,
                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log.countContaining(part) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

enum class Vanish
{
    Gone,   // the simulator stops: its socket closes, its pty hangs up
    Silent, // the device reads commands and answers nothing: every poll waits out its time-out
};

template <SystemType Type> void pollAVanishingDevice(Vanish how, std::size_t errorLines)
{
    // A first thread of our own, so that threads a runtime starts with the first one (a sanitizer's
    // background thread) are already counted.
    std::thread([] {}).join();
    const int threadsBefore = threadCount();
    {
        StreamRig<Type> rig;
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        SnapshotRecorder snapshots(*rig.stream);
        ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
        ASSERT_TRUE(rig.stream->start());
        ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << rig.log.dump();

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
        const std::size_t published = snapshots.size();
        // Every failed poll is reported by the error callback, and the polls go on.
        ASSERT_TRUE(waitForLines(rig.log, "NDI Tracking System Error: ", errorLines, kGuardTimeout))
            << rig.log.dump();
        EXPECT_EQ(rig.stream->currentState(), Stream::State::Running);

        ASSERT_TRUE(rig.stream->stop());
        ASSERT_TRUE(rig.stream->close());
        EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
        EXPECT_LE(snapshots.size(), published + 1) << "nothing new is published from a device that is gone";
        EXPECT_EQ(rig.log.countContaining("Error while receiving tracking data"), 0u) << rig.log.dump();
    }
    EXPECT_EQ(threadCount(), threadsBefore) << "no thread is left behind";
}

} // namespace

TEST(LoopVanish, TcpDeviceGone)
{
    pollAVanishingDevice<SystemType::PolarisVega>(Vanish::Gone, 5);
}
// 100 ms receive time-out per poll on TCP.
TEST(LoopVanish, TcpDeviceSilent)
{
    pollAVanishingDevice<SystemType::PolarisVega>(Vanish::Silent, 3);
}
TEST(LoopVanish, SerialDeviceGone)
{
    pollAVanishingDevice<SystemType::PolarisSerial>(Vanish::Gone, 5);
}
// A serial line waits 5 s without a byte before it gives up; one such poll is enough.
TEST(LoopVanish, SerialDeviceSilent)
{
    pollAVanishingDevice<SystemType::PolarisSerial>(Vanish::Silent, 1);
}
