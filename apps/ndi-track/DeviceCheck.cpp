/*
 * Judges a device text before a stream opens it, giving back either the text to use or a refusal
 * with a message and exit code. The link type picks one of two paths: the serial one asks the file
 * system and then the port table, the network one splits off a port and then tries the host as a
 * numeric address before asking the resolver. The first failing test ends the check, so later
 * steps rely on what earlier ones proved.
 */
#include "DeviceCheck.h"

#include "Shortened.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nditrack
{

namespace
{

constexpr const char* kSerialAlgorithms = "use -a NDITracking.PolarisVicraTrackingStream (Polaris Vicra, "
                                          "Spectra) or NDITracking.AuroraTrackingStream";
constexpr const char* kNetworkAlgorithm = "use -a NDITracking.PolarisVegaTrackingStream (Polaris Vega, Lyra)";

DeviceCheck refused(int exitCode, std::string message)
{
    DeviceCheck c;
    c.exitCode = exitCode;
    c.message = std::move(message);
    return c;
}

DeviceCheck accepted(std::string device)
{
    DeviceCheck c;
    c.ok = true;
    c.device = std::move(device);
    return c;
}

// A slash decides: no IPv4 address or host name holds one, while a bare name such as ttyUSB0 does
// not count as a path.
bool isSerialPath(const std::string& device)
{
    return device.find('/') != std::string::npos;
}

std::string groupOf(gid_t gid)
{
    // getgrgid gives null for an id without a group entry, and the number is shown instead. The
    // name is copied at once because the library may reuse its buffer.
    if (const group* g = ::getgrgid(gid))
        return g->gr_name;
    return std::to_string(gid);
}

DeviceCheck checkSerial(const std::string& device, const std::vector<std::string>& portTable)
{
    if (device == "auto")
        return accepted(device);
    if (!isSerialPath(device))
        return refused(2,
                       shortened(device) +
                           " is not a serial port path (such as /dev/ttyUSB0); for a camera on the network " +
                           kNetworkAlgorithm);
    struct stat info
    {
    };
    // stat follows symbolic links, so a link under /dev/serial/by-id is judged by the device it
    // points to.
    if (::stat(device.c_str(), &info) != 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return refused(
                1, "no such device: " + shortened(device) +
                       " (is the adapter plugged in? ls /dev/serial/by-id lists the serial adapters)");
        return refused(1, "cannot open " + shortened(device) + ": " + std::strerror(errno));
    }
    if (!S_ISCHR(info.st_mode))
        return refused(1, shortened(device) + " is not a serial port (not a character device)");
    if (::access(device.c_str(), R_OK | W_OK) != 0)
    {
        if (errno == EACCES)
            return refused(1, "permission denied on " + shortened(device) + ": it belongs to the group " +
                                  groupOf(info.st_gid) + "; add yourself to it (sudo usermod -aG " +
                                  groupOf(info.st_gid) + " $USER) and log in again");
        return refused(1, "cannot open " + shortened(device) + ": " + std::strerror(errno));
    }
    // The comparison is by exact text: a by-id link does not match an entry that names its target.
    if (std::find(portTable.begin(), portTable.end(), device) == portTable.end())
        return refused(1, "a serial device must be in the port table (add --serial-ports " +
                              shortened(device) + ")");
    return accepted(device);
}

DeviceCheck checkNetwork(const std::string& text, std::optional<int> ipPort)
{
    if (text == "auto")
        return refused(2, "auto searches the serial ports; name the camera's IPv4 address, or " +
                              std::string(kSerialAlgorithms));
    if (isSerialPath(text))
        return refused(2, shortened(text) + " is a serial port: " + kSerialAlgorithms);

    std::string host = text;
    std::optional<int> port;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos)
    {
        if (text.find(':', colon + 1) != std::string::npos)
            return refused(2, shortened(text) + " is neither an IPv4 address nor ADDRESS:PORT");
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        // The limit of five digits keeps std::stoi from overflowing, as 99999 is the largest value
        // it can meet. The range test then refuses 0 and 70000, while 00080 passes as 80.
        const bool number =
            !digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number || std::stoi(digits) < 1 || std::stoi(digits) > 65535)
            return refused(2, "the port '" + shortened(digits) + "' in " + shortened(text) +
                                  " is not a port number (1 to 65535)");
        port = std::stoi(digits);
        // A port given twice is accepted when both agree; without --ip-port the one in the text
        // stands alone.
        if (ipPort && *ipPort != *port)
            return refused(2, shortened(text) + " names port " + shortened(digits) + " but --ip-port says " +
                                  std::to_string(*ipPort) + "; give the port once");
    }
    in_addr address{};
    // inet_pton returns 1 only for a complete dotted address, which therefore needs no lookup and
    // gets no note.
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
    {
        DeviceCheck c = accepted(host);
        c.port = port;
        return c;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A text such as ":8765" leaves the host empty; it is refused without a lookup, and the
    // message shows the whole text instead.
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return refused(1, "cannot resolve " + shortened(host.empty() ? text : host) +
                              " to an IPv4 address; give the camera's address (such as 192.0.2.10)");
    // Only the first result is used, and it must be turned into text before freeaddrinfo releases
    // the list.
    char numeric[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, numeric,
                sizeof numeric);
    ::freeaddrinfo(found);
    DeviceCheck c = accepted(numeric);
    c.port = port;
    c.note = shortened(host) + " is " + numeric;
    return c;
}

} // namespace

DeviceCheck checkDevice(const std::string& device, DeviceLink link, std::optional<int> ipPort,
                        const std::vector<std::string>& portTable)
{
    return link == DeviceLink::Serial ? checkSerial(device, portTable) : checkNetwork(device, ipPort);
}

} // namespace nditrack
