/*
 * Plays the device's part from a script, so that host code can be tested against exact bytes and
 * timing without really waiting. Steps are either host actions to be matched (writes and breaks)
 * or device actions (replies, silences, closing). The first read, write, flush or break, and then
 * each matched host action, queues the device actions that follow, up to the next host action.
 * Time is virtual: a wait is added to m_skew instead of being slept. The script should be complete
 * before the first of these calls.
 */
#include <ndi/ScriptedTransport.h>
#include <ndi/WireText.h>

#include <algorithm>
#include <cstring>

namespace ndi
{
ScriptedTransport::ScriptedTransport(TransportKind kind) : m_kind(kind) {}

ScriptedTransport& ScriptedTransport::expect(std::string bytes)
{
    m_steps.push_back({StepKind::Expect, std::move(bytes)});
    return *this;
}

ScriptedTransport& ScriptedTransport::expectAnyWrite()
{
    m_steps.push_back({StepKind::ExpectAny, {}});
    return *this;
}

ScriptedTransport& ScriptedTransport::reply(std::string bytes, ms delay, std::size_t chunk, ms gap)
{
    m_steps.push_back({StepKind::Reply, std::move(bytes), delay, chunk, gap});
    return *this;
}

ScriptedTransport& ScriptedTransport::silence(ms duration)
{
    m_steps.push_back({StepKind::Silence, {}, duration});
    return *this;
}

ScriptedTransport& ScriptedTransport::expectBreak()
{
    m_steps.push_back({StepKind::ExpectBreak, {}});
    return *this;
}

ScriptedTransport& ScriptedTransport::breakThenReset(ms delay)
{
    expectBreak();
    // RESET followed by its CRC, BE6F, and a CR, as the framing code expects a text reply to end.
    return reply("RESETBE6F\r", delay);
}

ScriptedTransport& ScriptedTransport::closePeer(ms delay)
{
    m_steps.push_back({StepKind::Close, {}, delay});
    return *this;
}

ScriptedTransport& ScriptedTransport::refuseBaud(int baud)
{
    m_refused.push_back(baud);
    return *this;
}

std::unique_ptr<ScriptedTransport> ScriptedTransport::fromCapture(const std::vector<CaptureRecord>& records,
                                                                  TransportKind kind)
{
    auto script = std::make_unique<ScriptedTransport>(kind);
    double previous = records.empty() ? 0.0 : records.front().seconds;
    for (const CaptureRecord& r : records)
    {
        // The delay runs from the last record that became a step. Skipped records leave previous
        // alone, so their time is not lost: a write at 1.0 s and a reply at 1.25 s give 250 ms
        // whatever lies between.
        const auto sincePrevious =
            std::chrono::duration_cast<ms>(std::chrono::duration<double>(r.seconds - previous));
        switch (r.tag)
        {
        case 'W':
            script->expect(r.bytes);
            previous = r.seconds;
            break;
        case 'R':
            // Timestamps that run backwards count as no delay.
            script->reply(r.bytes, std::max(sincePrevious, ms(0)));
            previous = r.seconds;
            break;
        case 'B':
            script->expectBreak();
            previous = r.seconds;
            break;
        case 'C':
            script->closePeer(std::max(sincePrevious, ms(0)));
            previous = r.seconds;
            break;
        default:
            break; // flushes, line changes and time-outs are the host's doing, not the device's
        }
    }
    return script;
}

Clock::time_point ScriptedTransport::now() const
{
    return Clock::now() + m_skew;
}

void ScriptedTransport::scheduleFollowing()
{
    m_started = true;
    Clock::time_point t = now();
    if (!m_pending.empty())
    {
        // New output starts after what is already queued. This keeps due times in order, and
        // read() and flushInput() look only at the front.
        t = std::max(t, m_pending.back().due);
    }
    while (m_next < m_steps.size())
    {
        const Step& step = m_steps[m_next];
        if (step.kind == StepKind::Reply)
        {
            t += step.delay;
            // A chunk of 0 sends the reply whole. Ten bytes with a delay of 20 ms, chunks of 4 and
            // a gap of 5 ms become pieces of 4, 4 and 2 bytes due after 20, 25 and 30 ms.
            const std::size_t chunk =
                step.chunk == 0 ? std::max<std::size_t>(step.bytes.size(), 1) : step.chunk;
            for (std::size_t at = 0; at < step.bytes.size(); at += chunk)
            {
                if (at > 0)
                {
                    t += step.gap;
                }
                m_pending.push_back({t, step.bytes.substr(at, chunk), false});
            }
        }
        else if (step.kind == StepKind::Silence)
        {
            t += step.delay;
        }
        else if (step.kind == StepKind::Close)
        {
            t += step.delay;
            m_pending.push_back({t, {}, true});
        }
        else
        {
            // A host action stops the queueing; m_next stays on it until write() or sendBreak()
            // matches it.
            break;
        }
        ++m_next;
    }
}

void ScriptedTransport::fail(const std::string& what)
{
    // The first mismatch is kept, as later ones are often just its consequences.
    if (m_mismatch.empty())
    {
        m_mismatch = what;
    }
}

bool ScriptedTransport::finished() const
{
    // An unread close does not count against the script. A mismatch is not considered here, so a
    // test has to look at mismatch() as well.
    return m_next == m_steps.size() &&
           std::all_of(m_pending.begin(), m_pending.end(), [](const Pending& p) { return p.close; });
}

const std::string& ScriptedTransport::mismatch() const
{
    return m_mismatch;
}

const std::vector<std::string>& ScriptedTransport::writes() const
{
    return m_writes;
}

const std::vector<LineSettings>& ScriptedTransport::lines() const
{
    return m_lines;
}

int ScriptedTransport::breaks() const
{
    return m_breaks;
}

int ScriptedTransport::flushes() const
{
    return m_flushes;
}

std::chrono::nanoseconds ScriptedTransport::virtualElapsed() const
{
    return m_skew;
}

TransportKind ScriptedTransport::kind() const
{
    return m_kind;
}

IoStatus ScriptedTransport::write(const void* data, std::size_t size)
{
    if (!m_started)
    {
        scheduleFollowing();
    }
    std::string bytes(static_cast<const char*>(data), size);
    // Recorded before any check, so writes() also shows those that came after closing or did not
    // match.
    m_writes.push_back(bytes);
    if (m_closed)
    {
        return IoStatus::Closed;
    }
    if (m_next >= m_steps.size())
    {
        fail("unexpected write \"" + escapedText(bytes) + "\" after the end of the script");
        return IoStatus::Ok;
    }
    const Step& step = m_steps[m_next];
    if (step.kind == StepKind::Expect && step.bytes != bytes)
    {
        fail("expected \"" + escapedText(step.bytes) + "\", host wrote \"" + escapedText(bytes) + "\"");
        // A wrong write leaves the script where it is and still reports Ok. The host then waits
        // for a reply that is not queued, and the cause stands in mismatch().
        return IoStatus::Ok;
    }
    if (step.kind != StepKind::Expect && step.kind != StepKind::ExpectAny)
    {
        fail("host wrote \"" + escapedText(bytes) + "\" where the script expects a break");
        return IoStatus::Ok;
    }
    ++m_next;
    // Replies are timed from the moment of the matching write, on the virtual clock.
    scheduleFollowing();
    return IoStatus::Ok;
}

ReadResult ScriptedTransport::read(void* buffer, std::size_t capacity, Clock::time_point deadline)
{
    if (!m_started)
    {
        scheduleFollowing();
    }
    // The caller's deadline is on the real clock, so it is shifted by the time skipped so far.
    // With 100 ms skipped, a deadline 50 ms ahead stays 50 ms ahead of now().
    const Clock::time_point virtualDeadline = deadline + m_skew;
    const auto waitUntil = [&](Clock::time_point t)
    {
        const Clock::time_point current = now();
        if (t > current)
        {
            // Time moves forward only; a moment already past adds nothing.
            m_skew += t - current;
        }
    };
    if (m_pending.empty())
    {
        if (m_closed)
        {
            return {0, IoStatus::Closed};
        }
        waitUntil(virtualDeadline);
        return {0, IoStatus::TimedOut};
    }
    Pending& front = m_pending.front();
    if (front.due > virtualDeadline)
    {
        // A time-out uses up the whole wait, which brings a later piece closer for the next
        // read().
        waitUntil(virtualDeadline);
        return {0, IoStatus::TimedOut};
    }
    waitUntil(front.due);
    if (front.close)
    {
        m_pending.pop_front();
        m_closed = true;
        return {0, IoStatus::Closed};
    }
    // One read takes from one piece at most, so the host sees chunks apart as scripted. What does
    // not fit the buffer stays in front, already due.
    const std::size_t n = std::min(capacity, front.bytes.size());
    std::memcpy(buffer, front.bytes.data(), n);
    front.bytes.erase(0, n);
    if (front.bytes.empty())
    {
        m_pending.pop_front();
    }
    return {n, IoStatus::Ok};
}

void ScriptedTransport::flushInput()
{
    if (!m_started)
    {
        scheduleFollowing();
    }
    ++m_flushes;
    const Clock::time_point current = now();
    // Only what has arrived by now is dropped; pieces due later still come. A close is kept and
    // ends the loop, so flushing cannot hide it.
    while (!m_pending.empty() && !m_pending.front().close && m_pending.front().due <= current)
    {
        m_pending.pop_front();
    }
}

bool ScriptedTransport::sendBreak()
{
    if (!m_started)
    {
        scheduleFollowing();
    }
    ++m_breaks;
    // The attempt is counted, but TCP has no break, so the script does not advance.
    if (m_kind == TransportKind::Tcp)
    {
        return false;
    }
    if (m_next < m_steps.size() && m_steps[m_next].kind == StepKind::ExpectBreak)
    {
        ++m_next;
        scheduleFollowing();
    }
    else
    {
        fail("unexpected break");
    }
    return true;
}

bool ScriptedTransport::setLine(const LineSettings& settings)
{
    m_lines.push_back(settings);
    if (m_kind == TransportKind::Tcp)
    {
        return false;
    }
    // Each attempt is recorded, and only the baud rate decides whether it is refused.
    return std::find(m_refused.begin(), m_refused.end(), settings.baud) == m_refused.end();
}

} // namespace ndi
