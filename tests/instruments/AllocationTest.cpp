#include <ZentarikStream/TrackingStream.h>
#include <instruments/ThreadSafeInstruments.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts heap allocations made by this thread while counting is on.
namespace
{
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
} // namespace

void* operator new(std::size_t size)
{
    if (t_counting)
        ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace Zentarik;

namespace
{

struct Counting
{
    Counting()
    {
        t_allocations = 0;
        t_counting = true;
    }
    ~Counting() { t_counting = false; }
    long count() const { return t_allocations; }
};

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
    auto update = [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo& info) {
        t.matrix[12] = info.portHandle;
        t.quality += 0.5;
        t.timestamp += 1;
    };
    list.modifyAll(update); // warm-up: the scratch copy grows once
    list.modify(mainId, update);

    long allocations = 0;
    {
        Counting counting;
        for (int cycle = 0; cycle < 100; ++cycle)
        {
            list.modifyAll(update);
            list.modify(mainId, update);
            list.modify(mainId, [](const std::string&, TrackingInstrument& t) { t.status = 1; });
        }
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(list.instrument(mainId)->timestamp, 202);
    // The counter does see allocations: a copy of the list needs them.
    Counting counting;
    const auto copies = list.instruments();
    EXPECT_GT(counting.count(), 0);
}

} // namespace
