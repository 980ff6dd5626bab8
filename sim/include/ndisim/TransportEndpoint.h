#pragma once
// Serves the device end of a client transport (e.g. ndi::makeMemoryPair().device): a thread reads
// commands from it, answers through the simulator and honours breaks and the host's line settings.

#include "ndisim/Simulator.h"

#include <ndi/Transport.h>

#include <atomic>
#include <memory>
#include <thread>

namespace ndisim
{

class TransportEndpoint
{
public:
    // Starts serving at once; the simulator must outlive this object.
    TransportEndpoint(Simulator& simulator, std::unique_ptr<ndi::Transport> deviceEnd);
    ~TransportEndpoint(); // stops and joins
    TransportEndpoint(const TransportEndpoint&) = delete;
    TransportEndpoint& operator=(const TransportEndpoint&) = delete;
    void stop();

private:
    void run();

    Simulator& m_simulator;
    std::unique_ptr<ndi::Transport> m_transport;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace ndisim
