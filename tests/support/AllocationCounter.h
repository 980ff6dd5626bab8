#pragma once
// Counting heap allocations in a test or benchmark program. A program that links
// AllocationCounter.cpp has its global operator new and delete replaced by counting ones; counting
// is off until started.

#include <cstddef>
#include <thread>

namespace zndi::test
{

// Starts counting from zero the allocations made by `thread` (by every thread when none is named).
void startCountingAllocations(std::thread::id thread = std::thread::id());

// Stops counting; returns the allocations counted since the start.
std::size_t stopCountingAllocations();

} // namespace zndi::test
