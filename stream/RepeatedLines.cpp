/*
 * Collapses runs of identical log lines. log() writes a line whose text or level differs from the
 * previous one and otherwise only counts it, while sayRepeats() turns that count into one summary
 * line. Both log() and flush() change this shared state under the mutex.
 */
#include "stream/RepeatedLines.h"

#include <ZentarikCore/Log.h>

namespace Zentarik
{

std::string RepeatedLines::summary(const std::string& line, std::size_t count)
{
    return line + " ... repeated " + std::to_string(count) + (count == 1 ? " time" : " times");
}

void RepeatedLines::sayRepeats()
{
    if (m_repeats == 0)
        return;
    ZLOG(m_lastLevel, m_category, summary(m_last, m_repeats));
    m_repeats = 0;
}

void RepeatedLines::log(int level, const std::string& line, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (level == m_lastLevel && line == m_last)
    {
        ++m_repeats;
        if (now - m_lastSaid >= kSummaryPeriod)
        {
            sayRepeats();
            m_lastSaid = now;
        }
        return;
    }
    // The pending count goes out before m_last changes, because the summary quotes the old line.
    sayRepeats();
    ZLOG(level, m_category, line);
    m_last = line;
    m_lastLevel = level;
    m_lastSaid = now;
}

void RepeatedLines::flush(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_repeats > 0 && now - m_lastSaid >= kSummaryPeriod)
    {
        sayRepeats();
        m_lastSaid = now;
    }
}

} // namespace Zentarik
