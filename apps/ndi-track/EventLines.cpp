/*
 * Limits how often each kind of event is told, keeping per kind the time of its last line and a
 * count of events since.
 */
#include "EventLines.h"

namespace nditrack
{

std::string EventLines::summary(const std::string& kind, std::size_t count)
{
    return kind + " ... repeated " + std::to_string(count) + (count == 1 ? " time" : " times");
}

void EventLines::note(const std::string& kind, const std::string& line, Clock::time_point now)
{
    // Overdue counts go out first, which restarts the second: an event arriving just after such a
    // summary is counted, not said whole.
    tick(now);
    auto [it, fresh] = m_kinds.try_emplace(kind);
    Kind& k = it->second;
    if (fresh || (k.untold == 0 && now - k.lastSaid >= kPeriod))
    {
        m_say(line);
        k.lastSaid = now;
        return;
    }
    ++k.untold;
}

void EventLines::tick(Clock::time_point now)
{
    for (auto& [kind, k] : m_kinds)
        if (k.untold > 0 && now - k.lastSaid >= kPeriod)
        {
            m_say(summary(kind, k.untold));
            k.untold = 0;
            k.lastSaid = now;
        }
}

void EventLines::flush()
{
    for (auto& [kind, k] : m_kinds)
        if (k.untold > 0)
        {
            m_say(summary(kind, k.untold));
            k.untold = 0;
        }
}

} // namespace nditrack
