#pragma once
// A scripted in-memory transport: it plays the device from a script of expected writes and
// timed replies, so that an exchange (hand-written, or replayed from a capture) becomes a test.
//
// Time is virtual: waiting for a delayed reply or for a time-out advances the transport's clock
// instead of sleeping, so time-outs cost nothing. Deadlines passed to read() are honoured against
// that clock.
//
// After a write matches an expect() step (or a break matches expectBreak()), the steps up to the
// next expect/expectBreak are scheduled: each reply() becomes readable `delay` after the previous
// scheduled event, split into `chunk`-byte pieces `gap` apart; silence() only adds delay; closePeer()
// makes reads after that point return Closed. Steps before the first expect are scheduled at once.

#include <ndi/Capture.h>
#include <ndi/Transport.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace ndi
{

class ScriptedTransport final : public Transport
{
public:
    using ms = std::chrono::milliseconds;

    explicit ScriptedTransport(TransportKind kind = TransportKind::Serial);

    ScriptedTransport& expect(std::string bytes); // next write must be exactly these bytes
    ScriptedTransport& expectAnyWrite();          // next write may be anything
    ScriptedTransport& reply(std::string bytes, ms delay = ms(0), std::size_t chunk = 0, ms gap = ms(0));
    ScriptedTransport& silence(ms duration);
    ScriptedTransport& expectBreak();                    // the host must send a break next
    ScriptedTransport& breakThenReset(ms delay = ms(0)); // expectBreak() + reply("RESETBE6F\r", delay)
    ScriptedTransport& closePeer(ms delay = ms(0));
    ScriptedTransport& refuseBaud(int baud); // setLine() with this speed returns false

    // Builds a script from capture records: W -> expect, R -> reply (delay = time since the
    // previous record), B -> expectBreak, C -> closePeer; F, L and T are not replayed.
    static std::unique_ptr<ScriptedTransport> fromCapture(const std::vector<CaptureRecord>& records,
                                                          TransportKind kind = TransportKind::Serial);

    bool finished() const;                          // every step consumed and every reply read
    const std::string& mismatch() const;            // first deviation from the script; empty if none
    const std::vector<std::string>& writes() const; // everything the host wrote, one entry per write
    const std::vector<LineSettings>& lines() const; // every setLine() call
    int breaks() const;
    int flushes() const;
    std::chrono::nanoseconds virtualElapsed() const; // virtual time added by waits so far

    TransportKind kind() const override;
    IoStatus write(const void* data, std::size_t size) override;
    ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) override;
    void flushInput() override;
    bool sendBreak() override;
    bool setLine(const LineSettings& settings) override;

private:
    enum class StepKind
    {
        Expect,
        ExpectAny,
        Reply,
        Silence,
        ExpectBreak,
        Close,
    };
    struct Step
    {
        StepKind kind;
        std::string bytes;
        ms delay{0};
        std::size_t chunk = 0;
        ms gap{0};
    };
    struct Pending
    {
        Clock::time_point due; // virtual
        std::string bytes;     // empty with close = true: the peer closes at `due`
        bool close = false;
    };
    Clock::time_point now() const;
    void scheduleFollowing();
    void fail(const std::string& what);

    TransportKind m_kind;
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    bool m_started = false;
    std::deque<Pending> m_pending;
    bool m_closed = false;
    std::chrono::nanoseconds m_skew{0};
    std::string m_mismatch;
    std::vector<std::string> m_writes;
    std::vector<LineSettings> m_lines;
    std::vector<int> m_refused;
    int m_breaks = 0;
    int m_flushes = 0;
};

} // namespace ndi
