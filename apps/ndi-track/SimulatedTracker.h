#pragma once

#include "Options.h"

#include <memory>
#include <string>

namespace ndisim
{
class Simulator;
}

namespace nditrack
{

// The built-in simulator, in this process: a Vega on 127.0.0.1 (free port), or a Vicra or an Aurora
// (two wired sensors, ports 1 and 2) on a pseudo-terminal.
class SimulatedTracker
{
public:
    // None, with the reason in `error`, if its endpoint cannot be opened.
    static std::unique_ptr<SimulatedTracker> start(SimulatedSystem system, std::string& error);
    ~SimulatedTracker();

    SimulatedSystem system() const { return m_system; }
    bool isSerial() const { return m_system != SimulatedSystem::Vega; }
    // "127.0.0.1" or the pseudo-terminal's path.
    const std::string& device() const { return m_device; }
    int tcpPort() const { return m_port; }
    // "simulated vega at 127.0.0.1:40123"
    std::string describe() const;

private:
    SimulatedTracker() = default;

    SimulatedSystem m_system = SimulatedSystem::Vega;
    std::unique_ptr<ndisim::Simulator> m_sim;
    std::string m_device;
    int m_port = 0;
};

} // namespace nditrack
