/*
 * Runs the simulator inside this process and gives it one endpoint to connect to: a TCP port for a
 * Vega, a pseudo-terminal for the other systems. start() fills the configuration, builds the
 * simulator and then opens the endpoint, and it hands out an object only once that endpoint
 * exists.
 */
#include "SimulatedTracker.h"

#include <ndisim/Simulator.h>

namespace nditrack
{

std::unique_ptr<SimulatedTracker> SimulatedTracker::start(SimulatedSystem system, std::string& error)
{
    ndisim::SimulatorConfig config;
    switch (system)
    {
    case SimulatedSystem::Vicra:
        config.device.system = ndisim::SystemKind::Vicra;
        break;
    case SimulatedSystem::Spectra:
        config.device.system = ndisim::SystemKind::Spectra;
        break;
    case SimulatedSystem::Vega:
        config.device.system = ndisim::SystemKind::Vega;
        break;
    case SimulatedSystem::Aurora:
    {
        config.device.system = ndisim::SystemKind::Aurora;
        config.device.sensors = ndisim::defaultAuroraSensors();
        break;
    }
    }

    std::unique_ptr<SimulatedTracker> tracker(new SimulatedTracker());
    tracker->m_system = system;
    tracker->m_sim = std::make_unique<ndisim::Simulator>(config);
    if (system == SimulatedSystem::Vega)
    {
        // Port 0 leaves the choice of a free port to the system; the number that comes back is
        // kept for tcpPort() and describe().
        const auto port = tracker->m_sim->listenTcp("127.0.0.1", 0);
        if (!port)
        {
            error = "the simulator cannot listen on 127.0.0.1";
            // Leaving here destroys the half-built tracker, and its destructor stops the
            // simulator.
            return nullptr;
        }
        tracker->m_device = "127.0.0.1";
        tracker->m_port = *port;
    }
    else
    {
        const auto pty = tracker->m_sim->openPty();
        if (!pty)
        {
            error = "the simulator cannot open a pseudo-terminal";
            return nullptr;
        }
        tracker->m_device = *pty;
    }
    return tracker;
}

SimulatedTracker::~SimulatedTracker()
{
    // Null only when building the simulator threw: start() makes the tracker object first.
    if (m_sim)
    {
        m_sim->stop();
    }
}

std::string SimulatedTracker::describe() const
{
    std::string text = std::string("simulated ") + simulatedSystemName(m_system) + " at " + m_device;
    if (!isSerial())
    {
        text += ":" + std::to_string(m_port);
    }
    return text;
}

} // namespace nditrack
