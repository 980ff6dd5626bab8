#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nditrack
{

// How the algorithm reaches its device.
enum class DeviceLink
{
    Serial,  // Polaris Vicra/Spectra and Aurora: a serial port, or "auto"
    Network, // Polaris Vega/Lyra: an IPv4 address
};

// What the runner found out about a device text before the stream opens it.
struct DeviceCheck
{
    bool ok = false;
    int exitCode = 0;        // when not ok: 2 for a text that can never work, 1 for a device that does not
    std::string message;     // when not ok: the one line that says what to do
    std::string device;      // when ok: the text to give the stream (a HOST:PORT split, a name resolved)
    std::optional<int> port; // when ok: the port a HOST:PORT named
    std::string note;        // when ok: what was changed, for the user ("localhost is 127.0.0.1")
};

// Checks a device text for the link the algorithm uses: serial paths exist, are character devices the
// user may open and stand in the port table; network texts are an IPv4 address (a host name is
// resolved, a HOST:PORT split, the port agreeing with ipPort when that is given). Touches no device.
DeviceCheck checkDevice(const std::string& device, DeviceLink link, std::optional<int> ipPort,
                        const std::vector<std::string>& portTable);

} // namespace nditrack
