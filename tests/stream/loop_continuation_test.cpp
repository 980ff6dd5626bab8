// What one call of doWork hands back to the host: always a continuation for 5 ms after the call was
// entered, to be taken at that time point.
#include "loop_support.h"

#include <stream/PolarisAuroraTrackingStream.h>

#include <gtest/gtest.h>

using namespace Zentarik;
using namespace Zentarik::test;
using namespace std::chrono_literals;

namespace
{

class DirectStream : public PolarisVegaTrackingStream
{
public:
    using PolarisVegaTrackingStream::doWork;
};

} // namespace

TEST(LoopContinuation, IsFiveMillisecondsAfterEntryAtThatTimePoint)
{
    DirectStream stream;
    SnapshotRecorder snapshots(stream);
    using TimePoint = Stream::WorkContinuation::TimePoint;
    for (int i = 0; i < 3; ++i)
    {
        const auto before =
            std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
        const std::optional<Stream::WorkContinuation> next = stream.doWork();
        const auto after =
            std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->mode, 1);
        EXPECT_GE(next->timePoint, before + 5ms);
        EXPECT_LE(next->timePoint, after + 5ms);
    }
    // Without a device every query fails: nothing is published, not even the stray markers of an
    // earlier reply.
    EXPECT_EQ(snapshots.size(), 0u);
}
