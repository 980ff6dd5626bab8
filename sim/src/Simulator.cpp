/*
 * Runs one simulated device and serves it to hosts through TCP, pseudo-terminal or in-memory
 * endpoints. An endpoint passes each framed line to handleLine, which logs it, applies the
 * configured faults, asks m_device for an answer and returns an Outcome; the endpoint then waits
 * out the delay and delivers the bytes. m_mutex guards the device, clock, faults and log, and
 * methods ending in Locked expect it to be held. m_changed wakes those who wait for a command or
 * for the stop. InMemoryEndpoint has a mutex of its own, taken before the simulator's and never
 * after it.
 */
#include "ndisim/Simulator.h"

#include "Endpoints.h"

#include <algorithm>
#include <cmath>

namespace ndisim
{

namespace
{
// A device comes out of a reset at this line speed.
constexpr std::uint32_t kResetBaud = 9600;
} // namespace

// Members are initialised in the order of their declaration, so m_config and m_device must be
// declared before the members that read them. The parameter is moved from, hence the reads of
// m_config. The + 1 gives a start state of 1 for seed 0; a zero state would make nextGarbageByte
// return zeros forever.
Simulator::Simulator(SimulatorConfig config)
    : m_config(std::move(config)), m_device(m_config.device), m_clockStart(std::chrono::steady_clock::now()),
      m_clockBase(m_config.firstFrame), m_rate(m_device.config().frameRateHz),
      m_manualFrame(m_config.firstFrame), m_garbageState(m_config.device.seed * 0x2545F4914F6CDD1Dull + 1)
{
    // The device's own clock: UTC now for the first frame, one frame period after another from there.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    m_device.setClock(now.count(), m_config.firstFrame, m_rate);
}

Simulator::~Simulator()
{
    // Endpoint threads call back into this object, so they have to end before its members go.
    stop();
}

std::optional<std::uint16_t> Simulator::listenTcp(const std::string& address, std::uint16_t port)
{
    // Made before the lock is taken, because the endpoint's constructor and thread lock m_mutex
    // themselves. Being declared before the lock also matters on the early return below: the lock
    // is released first, and only then does the endpoint's destructor join its thread.
    auto endpoint = detail::makeTcpEndpoint(*this, address, port);
    if (!endpoint)
    {
        return std::nullopt;
    }
    // Read from the endpoint, as it can differ from the requested port when that was 0.
    const std::uint16_t bound = endpoint->port();
    std::lock_guard lock(m_mutex);
    if (m_stopping)
    {
        return std::nullopt;
    }
    m_endpoints.push_back(std::move(endpoint));
    return bound;
}

std::optional<std::string> Simulator::openPty()
{
    auto endpoint = detail::makePtyEndpoint(*this);
    if (!endpoint)
    {
        return std::nullopt;
    }
    // Copied out before the endpoint is moved into the list. The lock comes late for the same
    // reason as in listenTcp.
    std::string path = endpoint->path();
    std::lock_guard lock(m_mutex);
    if (m_stopping)
    {
        return std::nullopt;
    }
    m_endpoints.push_back(std::move(endpoint));
    return path;
}

InMemoryEndpoint& Simulator::openInMemory()
{
    auto endpoint = std::make_unique<InMemoryEndpoint>(*this); // takes the lock itself
    std::lock_guard lock(m_mutex);
    m_memory.push_back(std::move(endpoint));
    // The vector holds pointers, so the returned reference survives later calls that make it grow.
    return *m_memory.back();
}

void Simulator::stop()
{
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Taken out under the lock but stopped after it is released: stopping joins threads that
        // may be waiting for m_mutex. A second call finds an empty list and does nothing more.
        endpoints.swap(m_endpoints);
    }
    m_changed.notify_all();
    for (auto& e : endpoints)
    {
        e->stop();
    }
}

bool Simulator::stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

SystemKind Simulator::system() const
{
    // Needs no lock, as nothing here changes m_config after construction.
    return m_config.device.system;
}

std::vector<LoggedCommand> Simulator::commandLog() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<std::string> Simulator::commandLines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    lines.reserve(m_log.size());
    for (const LoggedCommand& c : m_log)
    {
        lines.push_back(c.line);
    }
    return lines;
}

void Simulator::clearCommandLog()
{
    std::lock_guard lock(m_mutex);
    m_log.clear();
    // The counts go with the log, so a later waitForCommand starts again from zero.
    m_commandCounts.clear();
}

bool Simulator::waitForCommand(const std::string& name, std::chrono::milliseconds timeout,
                               std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    // Counts every arrival since the last clearCommandLog, including those before this call, so a
    // command that came early is not missed. A stop ends the wait with false, even if the count
    // was reached.
    return m_changed.wait_for(lock, timeout,
                              [&]
                              {
                                  const auto n = m_commandCounts.find(name);
                                  return (n != m_commandCounts.end() && n->second >= count) || m_stopping;
                              }) &&
           !m_stopping;
}

void Simulator::setCommandObserver(std::function<void(const LoggedCommand&)> observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

Faults Simulator::faults() const
{
    std::lock_guard lock(m_mutex);
    // The counters in here run down as handleLine uses them, so this shows what is left and not
    // what was set.
    return m_faults;
}

void Simulator::setFaults(const Faults& faults)
{
    std::lock_guard lock(m_mutex);
    // Replaces all counters at once. The reply number used by delayReply and the start of the
    // delay growth are kept elsewhere and carry on.
    m_faults = faults;
}

void Simulator::dropConnections()
{
    std::vector<Endpoint*> endpoints;
    {
        std::lock_guard lock(m_mutex);
        // Endpoints compare this number with the one they saw last. In-memory endpoints are not
        // woken; they notice the drop on their next write.
        ++m_dropGeneration;
        for (auto& e : m_endpoints)
        {
            endpoints.push_back(e.get());
        }
    }
    // Wake each endpoint; it sees the new generation and closes its connections.
    for (Endpoint* e : endpoints)
    {
        e->wake();
    }
}

// The caller keeps its own last seen number, so each endpoint learns of a drop independently.
// Several drops between two calls are reported as one.
bool Simulator::dropRequested(std::uint64_t& generation) const
{
    std::lock_guard lock(m_mutex);
    if (m_dropGeneration != generation)
    {
        generation = m_dropGeneration;
        return true;
    }
    return false;
}

std::uint32_t Simulator::frameLocked() const
{
    if (!m_config.realTimeClock)
    {
        return m_manualFrame;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_clockStart).count();
    // Only whole periods count: at 60 Hz, 2.51 s after the start is 150.6 periods, so 150 frames
    // past the base.
    return m_clockBase + static_cast<std::uint32_t>(std::floor(elapsed * m_rate));
}

std::uint32_t Simulator::currentFrame() const
{
    std::lock_guard lock(m_mutex);
    return frameLocked();
}

void Simulator::advanceFrames(std::uint32_t frames)
{
    std::lock_guard lock(m_mutex);
    // Has no effect on the current frame while the real-time clock is on, since frameLocked then
    // ignores this counter.
    m_manualFrame += frames;
}

void Simulator::setFrameRate(double hz)
{
    std::lock_guard lock(m_mutex);
    if (hz <= 0.0)
    {
        return;
    }
    setFrameRateLocked(hz);
}

void Simulator::setFrameRateLocked(double hz)
{
    // Must come first, while the old start and rate are still in place. With base 100 at 60 Hz,
    // two seconds give 220; a change to 30 Hz then reaches 250 one second later, without a jump.
    m_clockBase = frameLocked();
    m_clockStart = std::chrono::steady_clock::now();
    m_rate = hz;
    // The time stamps go on from the current frame at the new period.
    m_device.setClock(m_device.frameTimeNs(m_clockBase), m_clockBase, hz);
}

std::int64_t Simulator::frameTimestampNs(std::uint32_t frame) const
{
    std::lock_guard lock(m_mutex);
    return m_device.frameTimeNs(frame);
}

void Simulator::raiseCondition(const Bx2Condition& condition)
{
    std::lock_guard lock(m_mutex);
    m_device.raiseCondition(condition);
}

void Simulator::clearCondition(const Bx2Condition& condition)
{
    std::lock_guard lock(m_mutex);
    m_device.clearCondition(condition);
}

std::optional<std::chrono::steady_clock::time_point> Simulator::frameReadyTime(std::uint32_t frame) const
{
    std::lock_guard lock(m_mutex);
    // Frames before the base belong to an earlier rate, and the unsigned subtraction below would
    // wrap for them. With a manual clock no time can be given at all.
    if (!m_config.realTimeClock || frame < m_clockBase || m_rate <= 0.0)
    {
        return std::nullopt;
    }
    // The inverse of frameLocked: with base 220 at 30 Hz, frame 250 is ready one second after
    // m_clockStart.
    return m_clockStart +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(static_cast<double>(frame - m_clockBase) / m_rate));
}

double Simulator::frameRate() const
{
    std::lock_guard lock(m_mutex);
    return m_rate;
}

bool Simulator::plugInSensor(std::size_t sensorIndex)
{
    std::lock_guard lock(m_mutex);
    return m_device.plugInSensor(sensorIndex);
}

bool Simulator::unplugSensor(std::size_t sensorIndex)
{
    std::lock_guard lock(m_mutex);
    return m_device.unplugSensor(sensorIndex);
}

DeviceMode Simulator::mode() const
{
    std::lock_guard lock(m_mutex);
    return m_device.mode();
}

std::uint32_t Simulator::baud() const
{
    std::lock_guard lock(m_mutex);
    return m_device.baud();
}

int Simulator::selectedVolume() const
{
    std::lock_guard lock(m_mutex);
    return m_device.selectedVolume();
}

std::vector<HandleInfo> Simulator::handles() const
{
    std::lock_guard lock(m_mutex);
    return m_device.handles();
}

char Simulator::nextGarbageByte()
{
    // An xorshift generator, so the same seed gives the same junk on every run. The caller holds
    // m_mutex.
    m_garbageState ^= m_garbageState << 13;
    m_garbageState ^= m_garbageState >> 7;
    m_garbageState ^= m_garbageState << 17;
    const char c = static_cast<char>(m_garbageState & 0xFF);
    // A CR would end a text reply, so it is replaced and junk never looks like a finished line.
    return c == '\r' ? '\x8D' : c;
}

std::string Simulator::applyOutputFaults(std::string bytes)
{
    // An empty answer uses up no fault.
    if (bytes.empty())
    {
        return bytes;
    }
    // For both fault counters a positive value is used up one reply at a time, a negative one
    // lasts until changed, and zero is off. Garbage comes first and leaves the CRC counter alone.
    if (m_faults.garbage != 0)
    {
        if (m_faults.garbage > 0)
        {
            --m_faults.garbage;
        }
        std::string junk;
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            junk += nextGarbageByte();
        }
        return junk;
    }
    if (m_faults.corruptCrc != 0)
    {
        if (m_faults.corruptCrc > 0)
        {
            --m_faults.corruptCrc;
        }
        const bool binary = bytes.size() >= 8 && static_cast<unsigned char>(bytes[0]) == 0xC4 &&
                            static_cast<unsigned char>(bytes[1]) == 0xA5;
        if (binary)
        {
            // The last byte belongs to the body's CRC. XOR with a non-zero constant always changes
            // it, while header and body stay intact.
            bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
        }
        else if (bytes.size() >= 5)
        {
            // Last CRC digit, just before the CR: another hex digit.
            char& digit = bytes[bytes.size() - 2];
            digit = digit == '0' ? '1' : '0';
        }
    }
    return bytes;
}

Simulator::Outcome Simulator::handleLine(const CommandLine& line, EndpointKind endpoint,
                                         std::uint32_t hostBaud)
{
    Outcome outcome;
    LoggedCommand entry;
    std::function<void(const LoggedCommand&)> observer;
    {
        std::lock_guard lock(m_mutex);
        const ParsedCommand parsed = parseCommand(line.text);
        entry.line = line.text;
        entry.name = parsed.name;
        entry.crcOk = parsed.status != ParseStatus::BadCrc;
        // A speed of 0 means the host's speed is not compared, and a system without a serial line
        // has none to compare.
        entry.understood =
            hostBaud == 0 || !isSerialSystem(m_config.device.system) || hostBaud == m_device.baud();
        entry.endpoint = endpoint;
        entry.frame = frameLocked();
        entry.when = std::chrono::steady_clock::now();
        if (m_log.size() >= kCommandLogLimit)
        {
            // Drops the older half at once, so that not every further command has to shift the
            // whole log. m_commandCounts is left as it is, so waits still see the full count.
            m_log.erase(m_log.begin(), m_log.begin() + static_cast<std::ptrdiff_t>(kCommandLogLimit / 2));
        }
        m_log.push_back(entry);
        ++m_commandCounts[entry.name];
        // Copied under the lock so that it can be called after the lock is released, even if it is
        // replaced meanwhile.
        observer = m_observer;

        bool resetNow = false;
        // The value is the number of commands still let through: with 2, two are handled while it
        // runs down to 0, and the third triggers the reset and sets -1, which is off. dropAfter
        // works the same way.
        if (m_faults.resetAfter == 0)
        {
            m_faults.resetAfter = -1;
            resetNow = true;
        }
        else if (m_faults.resetAfter > 0)
        {
            --m_faults.resetAfter;
        }

        if (m_faults.dropAfter == 0)
        {
            m_faults.dropAfter = -1;
            outcome.drop = true;
        }
        else if (m_faults.dropAfter > 0)
        {
            --m_faults.dropAfter;
        }

        if (outcome.drop)
        {
            // Closed instead of answered.
        }
        else if (resetNow)
        {
            // After a reset the device talks at kResetBaud, so a host at another speed receives
            // the same number of bytes, but as junk.
            const bool hostAtOtherSpeed =
                hostBaud != 0 && isSerialSystem(m_config.device.system) && hostBaud != kResetBaud;
            std::string bytes = m_device.serialBreak().bytes;
            if (hostAtOtherSpeed)
            {
                for (char& c : bytes)
                {
                    c = nextGarbageByte();
                }
            }
            outcome.bytes = std::move(bytes);
        }
        else if (!entry.understood)
        {
            // At the wrong speed the device sees junk; what comes back is junk too, or nothing.
            if (m_config.onSpeedMismatch == MismatchReply::Garbage)
            {
                for (std::size_t i = 0; i < 9; ++i)
                {
                    outcome.bytes += nextGarbageByte();
                }
            }
        }
        else if (!m_faults.silent)
        {
            DeviceReply reply;
            const auto forced = m_faults.errorFor.find(parsed.name);
            // An overlong line is answered first, then a forced error, then a forced text; the
            // device sees the line only if none of these applies. A forced answer therefore leaves
            // the device state unchanged.
            if (line.tooLong)
            {
                reply = m_device.tooLong();
            }
            else if (forced != m_faults.errorFor.end() && !parsed.name.empty())
            {
                reply = DeviceReply{errorReply(forced->second), std::nullopt, std::nullopt};
            }
            else if (const auto text = m_faults.replyFor.find(parsed.name);
                     text != m_faults.replyFor.end() && !parsed.name.empty())
            {
                reply = DeviceReply{textReply(text->second), std::nullopt, std::nullopt};
            }
            else
            {
                // Uses the frame number stored in the log entry, so log and reply agree even if
                // the clock moves on in between.
                reply = m_device.process(line.text, entry.frame);
            }
            outcome.bytes = applyOutputFaults(std::move(reply.bytes));
            if (reply.newBaud)
            {
                outcome.newBaud = reply.newBaud;
                // Set after the answer is built; from the next line on, the speed check above uses
                // the new value.
                m_device.setBaud(*reply.newBaud);
            }
            if (reply.newFrameRate)
            {
                // The Locked form, as m_mutex is already held here.
                setFrameRateLocked(*reply.newFrameRate);
            }
        }
        outcome.delay = m_faults.replyDelay;
        // Replies are numbered from 1, and every handled line takes a number, even one that is
        // dropped or left unanswered.
        const auto extra = m_faults.delayReply.find(++m_repliesNumbered);
        if (extra != m_faults.delayReply.end())
        {
            outcome.delay += extra->second;
        }
        // Only the first TSTART sets the start. With a growth of 100 ms per second, a command 2.5
        // s later is delayed by another 250 ms.
        if (entry.name == "TSTART" && !m_growthStart)
        {
            m_growthStart = entry.when;
        }
        if (m_growthStart && m_faults.delayGrowthPerSecond.count() > 0)
        {
            const double seconds = std::chrono::duration<double>(entry.when - *m_growthStart).count();
            outcome.delay += std::chrono::milliseconds(static_cast<std::int64_t>(
                seconds * static_cast<double>(m_faults.delayGrowthPerSecond.count())));
        }
    }
    m_changed.notify_all();
    if (observer)
    {
        entry.replyBytes = outcome.bytes.size();
        // Called without the lock, so the observer may itself call methods of the simulator.
        observer(entry);
    }
    return outcome;
}

Simulator::Outcome Simulator::handleBreak(EndpointKind)
{
    Outcome outcome;
    std::lock_guard lock(m_mutex);
    // A break is neither logged nor counted against the fault counters; only silence and the fixed
    // delay apply to it.
    if (m_faults.silent)
    {
        return outcome;
    }
    outcome.bytes = m_device.serialBreak().bytes;
    outcome.delay = m_faults.replyDelay;
    return outcome;
}

bool Simulator::sleepFor(std::chrono::milliseconds d) const
{
    if (d.count() <= 0)
    {
        return true;
    }
    std::unique_lock lock(m_mutex);
    // True means the whole time has passed, false that the simulator is stopping. Each handled
    // command also notifies m_changed, and the predicate keeps those wake-ups from ending the
    // sleep.
    return !m_changed.wait_for(lock, d, [&] { return m_stopping; });
}

// ---- in-memory endpoint ----------------------------------------------------------------------

InMemoryEndpoint::InMemoryEndpoint(Simulator& simulator) : m_simulator(simulator)
{
    m_simulator.dropRequested(m_dropSeen); // earlier drops are not for this endpoint
}

void InMemoryEndpoint::queue(Simulator::Outcome outcome)
{
    std::lock_guard lock(m_mutex);
    if (!outcome.bytes.empty())
    {
        // The delay becomes a due time and the caller does not sleep. read looks only at the front
        // chunk, so a later reply with a shorter delay still waits its turn.
        m_out.push_back(Chunk{std::move(outcome.bytes), std::chrono::steady_clock::now() + outcome.delay});
    }
    if (outcome.drop)
    {
        m_closed = true;
    }
    m_ready.notify_all();
}

void InMemoryEndpoint::write(const void* data, std::size_t size)
{
    std::vector<CommandLine> lines;
    std::uint32_t hostBaud = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_simulator.dropRequested(m_dropSeen))
        {
            m_closed = true;
        }
        if (m_closed)
        {
            return;
        }
        lines = m_framer.feed(static_cast<const std::uint8_t*>(data), size);
        hostBaud = m_hostBaud;
    }
    // Handled with the endpoint's lock released, so another thread can read meanwhile, and queue
    // can take the lock again. All lines of one write are judged by the same host speed.
    for (const CommandLine& line : lines)
    {
        queue(m_simulator.handleLine(line, EndpointKind::Memory, hostBaud));
    }
}

std::size_t InMemoryEndpoint::read(void* buffer, std::size_t capacity,
                                   std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    auto* out = static_cast<char*>(buffer);
    while (true)
    {
        const auto now = std::chrono::steady_clock::now();
        // Checked before the deadline and the closed flag, so data already due is delivered even
        // when the deadline has passed or the connection was dropped.
        if (!m_out.empty() && m_out.front().at <= now)
        {
            std::size_t copied = 0;
            while (!m_out.empty() && m_out.front().at <= now && copied < capacity)
            {
                Chunk& c = m_out.front();
                const std::size_t n = std::min(capacity - copied, c.bytes.size());
                std::copy_n(c.bytes.data(), n, out + copied);
                copied += n;
                // What does not fit into the buffer stays at the front for the next call.
                c.bytes.erase(0, n);
                if (c.bytes.empty())
                {
                    m_out.erase(m_out.begin());
                }
            }
            return copied;
        }
        if (now >= deadline || m_closed)
        {
            return 0;
        }
        auto until = deadline;
        if (!m_out.empty())
        {
            // Sleeps until the front chunk is due or the deadline, whichever is earlier; the loop
            // then checks everything again, so early wake-ups do no harm.
            until = std::min(until, m_out.front().at);
        }
        m_ready.wait_until(lock, until);
    }
}

std::string InMemoryEndpoint::readReply(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reply;
    char buf[512];
    while (true)
    {
        if (reply.size() >= 6 && static_cast<unsigned char>(reply[0]) == 0xC4 &&
            static_cast<unsigned char>(reply[1]) == 0xA5)
        {
            // Low byte first, counting the body only. Header and both CRCs add 8, so a length of 3
            // means 11 bytes in total.
            const std::size_t length =
                static_cast<unsigned char>(reply[2]) | (static_cast<unsigned char>(reply[3]) << 8);
            if (reply.size() >= length + 8)
            {
                return reply;
            }
        }
        else if (!reply.empty() && reply.back() == '\r')
        {
            return reply;
        }
        // Read one byte at a time so that nothing of the next reply is taken.
        const std::size_t n = read(buf, 1, deadline);
        if (n == 0)
        {
            // On a timeout or a closed endpoint the part received so far is returned, so the
            // caller has to check that the reply is complete.
            return reply.empty() ? std::string() : reply;
        }
        reply.append(buf, n);
    }
}

void InMemoryEndpoint::sendBreak()
{
    {
        std::lock_guard lock(m_mutex);
        // Half-received input and unread replies are discarded before the answer to the break is
        // queued, so that answer is the next thing read.
        m_framer.reset();
        m_out.clear();
    }
    queue(m_simulator.handleBreak(EndpointKind::Memory));
}

void InMemoryEndpoint::setHostBaud(std::uint32_t baud)
{
    std::lock_guard lock(m_mutex);
    m_hostBaud = baud;
}

bool InMemoryEndpoint::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace ndisim
