/*
 * Replaces the program's global operator new and delete with forms built on malloc and free, and
 * counts requests for memory while counting is on. Every form of new shown here goes through one
 * helper, which reads a switch and a thread filter before adding to the total. The three are
 * atomics because threads may allocate while another starts or stops the count.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// GCC sees malloc behind our operator new and free behind our operator delete and takes them for a
// mismatch once both are inlined; they are the matching pair of this program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace
{

std::atomic<bool> g_counting{false};
std::atomic<std::thread::id> g_countedThread{};
std::atomic<std::size_t> g_allocations{0};

void* countedAllocation(std::size_t size) noexcept
{
    if (g_counting.load(std::memory_order_relaxed))
    {
        // A default-constructed id belongs to no running thread, so it serves as the filter value
        // for all threads.
        const std::thread::id only = g_countedThread.load();
        if (only == std::thread::id() || only == std::this_thread::get_id())
            g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which the throwing forms would report as bad_alloc, so a zero
    // size asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace zndi::test
{

void startCountingAllocations(std::thread::id thread)
{
    // Off first and on last, so no new count begins under a half-changed filter and total.
    g_counting = false;
    g_countedThread = thread;
    g_allocations = 0;
    g_counting = true;
}

std::size_t stopCountingAllocations()
{
    g_counting = false;
    return g_allocations.load();
}

} // namespace zndi::test

void* operator new(std::size_t size)
{
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return countedAllocation(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
