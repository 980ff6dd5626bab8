#pragma once
// The threaded endpoints behind Simulator::listenTcp and Simulator::openPty.

#include "ndisim/Simulator.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ndisim
{

struct Simulator::Endpoint
{
    virtual ~Endpoint() = default;
    virtual void stop() = 0; // idempotent; joins the thread
    virtual void wake() = 0; // makes the thread look at the simulator's state again
    virtual std::uint16_t port() const { return 0; }
    virtual std::string path() const { return {}; }
};

namespace detail
{
std::unique_ptr<Simulator::Endpoint> makeTcpEndpoint(Simulator& simulator, const std::string& address,
                                                     std::uint16_t port);
std::unique_ptr<Simulator::Endpoint> makePtyEndpoint(Simulator& simulator);
} // namespace detail

} // namespace ndisim
