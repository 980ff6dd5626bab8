#pragma once
// Says a line per kind of event at most once a second: the first event of a quiet kind is said whole;
// those that follow within the second are counted and told as "<kind> ... repeated N times" once the
// second is over (at the next event or tick). Connect-and-disconnect churn thus costs a line a second per
// kind, not one per client. Not thread-safe: one thread notes and ticks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace nditrack
{

class EventLines
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{1};

    explicit EventLines(std::function<void(const std::string&)> say) : m_say(std::move(say)) {}

    // An event of `kind` (e.g. "client connected"), told as `line` when it is said whole.
    void note(const std::string& kind, const std::string& line, Clock::time_point now = Clock::now());
    // Tells the counts of kinds whose second is over.
    void tick(Clock::time_point now = Clock::now());
    // Tells every count left (at the end).
    void flush();

    // "<kind> ... repeated N times", the project's words for a count of repeats.
    static std::string summary(const std::string& kind, std::size_t count);

private:
    struct Kind
    {
        Clock::time_point lastSaid{};
        std::size_t untold = 0;
    };
    std::function<void(const std::string&)> m_say;
    std::map<std::string, Kind> m_kinds;
};

} // namespace nditrack
