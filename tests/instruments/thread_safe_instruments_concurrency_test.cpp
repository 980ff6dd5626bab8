/*
 * Runs one ThreadSafeInstruments list from several threads at once and checks what remains after
 * they are joined. In the first test writers, an activation thread, a main-selection thread and
 * two readers share the list, while the atomics reads and stopReaders decide when writing starts
 * and when the endless loops end. The second test pairs an endless modifyAll loop with a thread
 * that creates and removes entries. Both capture the log and expect it to stay empty, so no call
 * may meet a missing or duplicate ID.
 */
#include <ZentarikCore/Log.h>
#include <instruments/ThreadSafeInstruments.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Zentarik;

namespace
{

using List = ThreadSafeInstruments<NDITrackingInstrumentInfo>;

// Several tracking loops update all instruments while others toggle activation, read copies and
// change the main selection. Every modifyAll runs under one lock, so a copy never sees a half-done
// cycle: all instruments of one copy carry the same timestamp.
TEST(InstrumentListConcurrency, ModifyAllSetActiveAndReadsInterleaveSafely)
{
    Log::Capture log(1);
    List list;
    const int kInstruments = 6;
    for (int i = 0; i < kInstruments; ++i)
    {
        auto special = std::make_unique<NDITrackingInstrumentInfo>();
        special->portHandle = i;
        list.create(TrackerID("tool" + std::to_string(i), "", ""), std::move(special), true);
    }

    const int kWriters = 3;
    const int kCycles = 2000;
    std::atomic<bool> stopReaders{false};
    std::atomic<int> tornReads{0};
    std::atomic<int> reads{0};

    // The position in this vector matters to the joins below: the writers take indices 0 to 2, the
    // two selection threads 3 and 4, the readers 5 and 6.
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back(
            [&]
            {
                // The writes start once the readers run, so that they really interleave.
                while (reads.load() == 0)
                {
                    std::this_thread::yield();
                }
                for (int c = 0; c < kCycles; ++c)
                    list.modifyAll(
                        [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo& info)
                        {
                            // This is a read followed by a write, so two overlapping writers would
                            // lose a step and leave the final total too low.
                            t.timestamp += 1;
                            t.matrix[12] = info.portHandle;
                        });
            });
    threads.emplace_back(
        [&]
        {
            for (int c = 0; !stopReaders; ++c)
                list.setActive("tool" + std::to_string(c % kInstruments), c % 2 == 0);
        });
    threads.emplace_back(
        [&]
        {
            for (int c = 0; !stopReaders; ++c)
                list.setMainByIndex(static_cast<std::uint32_t>(c % kInstruments));
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back(
            [&]
            {
                while (!stopReaders)
                {
                    const auto all = list.instruments();
                    if (all.size() != static_cast<size_t>(kInstruments))
                        ++tornReads;
                    // Comparing with the first element is enough, since values that all equal it
                    // also equal each other. An empty copy skips the loop, so front() is not
                    // called on it.
                    for (const auto& t : all)
                        if (t.timestamp != all.front().timestamp)
                            ++tornReads;
                    ++reads;
                    (void)list.mainInstrument();
                }
            });

    // The writers have to finish before the flag goes up. They wait for a first completed read,
    // and readers stopped too early would leave reads at 0 and the writers spinning forever.
    for (int w = 0; w < kWriters; ++w)
        threads[static_cast<size_t>(w)].join();
    stopReaders = true;
    for (size_t i = kWriters; i < threads.size(); ++i)
        threads[i].join();

    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (const auto& t : list.instruments())
    {
        // Three writers with 2000 cycles each must add up to exactly 6000 on every instrument.
        EXPECT_EQ(t.timestamp, kWriters * kCycles) << t.id.ID();
        // Cutting off the four letters of "tool" leaves the number that was stored as portHandle,
        // so "tool5" must hold 5.
        EXPECT_EQ(t.matrix[12], std::stod(t.id.ID().substr(4)));
    }
    EXPECT_EQ(log.size(), 0u);
}

// Creating and removing while a loop runs modifyAll: the main selection stays consistent.
TEST(InstrumentListConcurrency, CreateAndRemoveDuringModifyAll)
{
    Log::Capture log(1);
    List list;
    list.create(TrackerID("base", "", ""), std::make_unique<NDITrackingInstrumentInfo>(), true);
    std::atomic<bool> stop{false};
    std::thread loop(
        [&]
        {
            while (!stop)
                list.modifyAll([](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo&)
                               { t.quality += 1; });
        });
    std::thread changer(
        [&]
        {
            for (int i = 0; i < 500; ++i)
            {
                // The IDs a0 to a6 all sort before "base", so each create pushes the main
                // instrument from index 0 to 1 and each remove brings it back.
                const std::string id = "a" + std::to_string(i % 7);
                list.create(TrackerID(id, "", ""), std::make_unique<NDITrackingInstrumentInfo>(), true);
                list.remove(id);
            }
        });
    // The changer ends by itself after 500 rounds, while the loop ends only through the flag, so
    // the flag must be set between the two joins.
    changer.join();
    stop = true;
    loop.join();
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.mainId(), "base");
    EXPECT_EQ(list.mainIndex(), 0u);
    EXPECT_EQ(log.size(), 0u);
}

} // namespace
