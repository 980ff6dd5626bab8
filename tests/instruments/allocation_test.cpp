#include <ZentarikStream/TrackingStream.h>
#include <instruments/ThreadSafeInstruments.h>

#include "../support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Zentarik;

namespace
{

// The tracking loop's per-cycle calls run without touching the heap once warmed up, even with
// IDs and names too long for the short-string buffer.
TEST(InstrumentListAllocations, SteadyStateModifyAllAndModifyDoNotAllocate)
{
    ThreadSafeInstruments<NDITrackingInstrumentInfo> list;
    for (int i = 0; i < 4; ++i)
    {
        auto info = std::make_unique<NDITrackingInstrumentInfo>();
        info->portHandle = i;
        list.create(TrackerID("ndi-polaris-10000000" + std::to_string(i), "model number longer than sso",
                              "a display name longer than the short string buffer"),
                    std::move(info), true);
    }
    const std::string mainId = list.mainId();
    auto update = [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo& info)
    {
        t.matrix[12] = info.portHandle;
        t.quality += 0.5;
        t.timestamp += 1;
    };
    list.modifyAll(update); // warm-up: the scratch copy grows once
    list.modify(mainId, update);

    zndi::test::startCountingAllocations(std::this_thread::get_id());
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        list.modifyAll(update);
        list.modify(mainId, update);
        list.modify(mainId, [](const std::string&, TrackingInstrument& t) { t.status = 1; });
    }
    const std::size_t allocations = zndi::test::stopCountingAllocations();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(list.instrument(mainId)->timestamp, 202);
    // The counter does see allocations: a copy of the list needs them.
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    const auto copies = list.instruments();
    EXPECT_GT(zndi::test::stopCountingAllocations(), 0u);
}

} // namespace
