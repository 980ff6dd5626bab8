/*
 * Plays the device side of one simulated connection on a thread of its own. The constructor starts
 * the thread, which reads host bytes, frames them into command lines, hands each line to the
 * shared Simulator, waits out the reply delay and writes the answer. After construction only that
 * thread uses the transport, and stop() joins it before the members go away.
 */
#include "ndisim/TransportEndpoint.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace ndisim
{

namespace
{

// Waits d in short slices so that stop() is not held up by a long reply delay.
bool waitFor(const Simulator& simulator, std::chrono::milliseconds d, const std::atomic<bool>& stop)
{
    while (d.count() > 0 && !stop)
    {
        // A 120 ms delay is slept as 50, 50 and 20 ms, with the stop flag read before each slice.
        const auto slice = std::min(d, std::chrono::milliseconds(50));
        if (!simulator.sleepFor(slice))
        {
            return false;
        }
        d -= slice;
    }
    return !stop;
}

} // namespace

TransportEndpoint::TransportEndpoint(Simulator& simulator, std::unique_ptr<ndi::Transport> deviceEnd)
    : m_simulator(simulator), m_transport(std::move(deviceEnd))
{
    // Started in the body, when every member is initialised, because run() uses them at once.
    m_thread = std::thread([this] { run(); });
}

TransportEndpoint::~TransportEndpoint()
{
    stop();
}

void TransportEndpoint::stop()
{
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void TransportEndpoint::run()
{
    CommandFramer framer;
    std::vector<std::uint8_t> buffer(4096);
    std::uint64_t dropSeen = 0;
    // The result is ignored here: a request that this call reports does not close the connection
    // just made.
    m_simulator.dropRequested(dropSeen);
    const bool serial = isSerialSystem(m_simulator.system());
    while (!m_stop && m_transport)
    {
        if (m_simulator.dropRequested(dropSeen))
        {
            m_transport.reset(); // the host end then reads Closed
            return;
        }
        const auto result = m_transport->read(buffer.data(), buffer.size(),
                                              ndi::Clock::now() + std::chrono::milliseconds(50));
        if (result.status == ndi::IoStatus::Closed || result.status == ndi::IoStatus::Error)
        {
            return;
        }
        // Asked again because the read may have waited up to 50 ms; bytes that came in meanwhile
        // then go unanswered.
        if (m_simulator.dropRequested(dropSeen))
        {
            m_transport.reset();
            return;
        }
        if (result.status == ndi::IoStatus::Break)
        {
            // A half-received command must not be joined to what follows the break.
            framer.reset();
            const Simulator::Outcome outcome = m_simulator.handleBreak(EndpointKind::Transport);
            if (!waitFor(m_simulator, outcome.delay, m_stop))
            {
                return;
            }
            if (!outcome.bytes.empty())
            {
                m_transport->write(outcome.bytes.data(), outcome.bytes.size());
            }
            continue;
        }
        if (result.status != ndi::IoStatus::Ok || result.size == 0)
        {
            continue;
        }
        for (const CommandLine& line : framer.feed(buffer.data(), result.size))
        {
            // Read anew for each line, as the rate may change while an earlier reply is waited
            // out; 0 when the system is not serial.
            const std::uint32_t hostBaud =
                serial ? static_cast<std::uint32_t>(ndi::lineSettingsOf(*m_transport).baud) : 0;
            const Simulator::Outcome outcome =
                m_simulator.handleLine(line, EndpointKind::Transport, hostBaud);
            if (!waitFor(m_simulator, outcome.delay, m_stop))
            {
                return;
            }
            // Tested before the write, so a command that drops the connection gets no reply bytes.
            if (outcome.drop)
            {
                m_transport.reset();
                return;
            }
            if (!outcome.bytes.empty())
            {
                m_transport->write(outcome.bytes.data(), outcome.bytes.size());
            }
        }
    }
}

} // namespace ndisim
