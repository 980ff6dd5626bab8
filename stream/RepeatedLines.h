#pragma once
// Says a log line once: an identical line right after it is counted instead of logged, and the
// count is summarised ("<line> ... repeated N times") in at most one line per second, or before the
// next different line. A device that fails every poll in the same way thus costs one line a second,
// not one per poll. Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace Zentarik
{

class RepeatedLines
{
public:
    using Clock = std::chrono::steady_clock;
    // Longest a count of repeats stays unsaid while repeats go on.
    static constexpr std::chrono::seconds kSummaryPeriod{1};

    explicit RepeatedLines(std::string category) : m_category(std::move(category)) {}

    // Logs the line at the level, or counts it when it repeats the previous one.
    void log(int level, const std::string& line, Clock::time_point now = Clock::now());
    // Logs the summary of repeats that are older than the summary period (called now and then, so
    // that the last repeats of a burst are told too).
    void flush(Clock::time_point now = Clock::now());

    // "<line> ... repeated N times".
    static std::string summary(const std::string& line, std::size_t count);

private:
    void sayRepeats(); // m_mutex held

    const std::string m_category;
    std::mutex m_mutex;
    std::string m_last;
    int m_lastLevel = 0;
    std::size_t m_repeats = 0;
    Clock::time_point m_lastSaid{};
};

} // namespace Zentarik
