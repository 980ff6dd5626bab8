// ndi-sim: runs a simulated NDI tracking system on a loopback TCP port or a pseudo-terminal until
// SIGINT or SIGTERM. The first line on standard output says where it listens.

#include <ndisim/Simulator.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

namespace
{

const char* const kHelp =
    R"(usage: ndi-sim --system vicra|spectra|vega|aurora (--listen HOST:PORT | --pty) [options]

Endpoints (at least one):
  --listen HOST:PORT      TCP server on a loopback address (127.x.x.x); port 0 picks a free one
                          e.g. --listen 127.0.0.1:0       -> "listening tcp 127.0.0.1 40123"
  --pty                   a pseudo-terminal; its slave path is printed
                          e.g. --pty                      -> "listening pty /dev/pts/7"
Device:
  --system NAME           vicra (20 Hz), spectra (60 Hz), vega (60 Hz, default), aurora (40 Hz)
                          e.g. --system aurora
  --rate HZ               frame rate, e.g. --rate 100
  --seed N                motion seed, e.g. --seed 42
  --strays N              stray passive markers (Polaris), e.g. --strays 6
  --first-frame N         frame number at start-up, e.g. --first-frame 1000
  --aurora-tool PORT[.CHANNEL]:PARTNUMBER[:late][:type=TOOLTYPE]
                          a wired Aurora sensor (repeatable; default: ports 1 and 2);
                          late = plugged in --plug-delay seconds after start-up
                          e.g. --aurora-tool 1:610029 --aurora-tool 2.1:610066:late:type=0B010000
  --plug-delay S          seconds before late sensors are plugged in (default 5), e.g. --plug-delay 2
  --missing T:A-B         tool T (upload/configuration order from 0) missing in frames A..B
                          e.g. --missing 0:100-160
  --partly-out T:A-B      tool T partly out of volume in frames A..B, e.g. --partly-out 1:50-80
  --out-of-volume T:A-B   tool T out of volume in frames A..B, e.g. --out-of-volume 0:10-20
  --disabled T:A-B        tool T reported disabled in frames A..B, e.g. --disabled 0:300-310
  --getinfo yes|no        whether GETINFO is answered (default: vega, spectra yes), e.g. --getinfo no
  --pace                  pty: send reply bytes at the line speed (10 bits per byte)
  --mismatch garbage|silence  what the pty sends when the host is at another speed, e.g. --mismatch silence
Faults:
  --silent                read commands, answer nothing
  --delay MS              wait MS before every reply, e.g. --delay 6000
  --corrupt-crc N         the next N replies carry a wrong CRC (-1: all), e.g. --corrupt-crc 1
  --garbage N             the next N replies are garbage (-1: all), e.g. --garbage 2
  --error CMD=HEX         answer every CMD with ERRORHEX, e.g. --error PINIT=0D
  --drop-after N          close the connection after N commands, e.g. --drop-after 10
Output:
  --log                   print each command received to standard error ("cmd <line>")
  --help                  this text
)";

bool parseRange(const std::string& text, ndisim::ConditionPeriod& period)
{
    unsigned tool = 0;
    unsigned first = 0;
    unsigned last = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u:%u-%u%c", &tool, &first, &last, &tail) != 3 || last < first)
    {
        return false;
    }
    period.tool = tool;
    period.firstFrame = first;
    period.lastFrame = last;
    return true;
}

bool parseSensor(const std::string& text, ndisim::AuroraSensor& sensor)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
        {
            break;
        }
        start = colon + 1;
    }
    if (parts.size() < 2)
    {
        return false;
    }
    int port = 0;
    int channel = 0;
    char tail = 0;
    const int n = std::sscanf(parts[0].c_str(), "%d.%d%c", &port, &channel, &tail);
    if (n < 1 || n > 2 || port < 0 || port > 99 || channel < 0 || channel > 99)
    {
        return false;
    }
    sensor.port = port;
    sensor.channel = n == 2 ? channel : 0;
    sensor.partNumber = parts[1];
    for (std::size_t i = 2; i < parts.size(); ++i)
    {
        if (parts[i] == "late")
        {
            sensor.presentAtStart = false;
        }
        else if (parts[i].rfind("type=", 0) == 0)
        {
            sensor.toolType = parts[i].substr(5);
        }
        else
        {
            return false;
        }
    }
    return true;
}

int fail(const std::string& message)
{
    std::cerr << "ndi-sim: " << message << "\n(see ndi-sim --help)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    ndisim::SimulatorConfig config;
    std::vector<std::string> listens;
    bool pty = false;
    bool log = false;
    double plugDelay = 5.0;
    ndisim::Faults faults;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        auto value = [&](std::string& out)
        {
            if (i + 1 >= args.size())
            {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        char* end = nullptr;
        if (a == "--help" || a == "-h")
        {
            std::cout << kHelp;
            return 0;
        }
        else if (a == "--pty")
        {
            pty = true;
        }
        else if (a == "--log")
        {
            log = true;
        }
        else if (a == "--pace")
        {
            config.paceAtLineSpeed = true;
        }
        else if (a == "--silent")
        {
            faults.silent = true;
        }
        else if (!value(v))
        {
            return fail("unknown option or missing value: " + a);
        }
        else if (a == "--system")
        {
            const auto kind = ndisim::parseSystemKind(v);
            if (!kind)
            {
                return fail("unknown system: " + v);
            }
            config.device.system = *kind;
        }
        else if (a == "--listen")
        {
            listens.push_back(v);
        }
        else if (a == "--rate")
        {
            config.device.frameRateHz = std::strtod(v.c_str(), &end);
            if (*end != '\0' || config.device.frameRateHz <= 0.0)
            {
                return fail("bad rate: " + v);
            }
        }
        else if (a == "--seed")
        {
            config.device.seed = std::strtoull(v.c_str(), &end, 10);
            if (*end != '\0')
            {
                return fail("bad seed: " + v);
            }
        }
        else if (a == "--strays")
        {
            config.device.strayMarkers = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 10));
            if (*end != '\0' || config.device.strayMarkers > 200)
            {
                return fail("bad stray count: " + v);
            }
        }
        else if (a == "--first-frame")
        {
            config.firstFrame = static_cast<std::uint32_t>(std::strtoul(v.c_str(), &end, 10));
            if (*end != '\0')
            {
                return fail("bad frame: " + v);
            }
        }
        else if (a == "--aurora-tool")
        {
            ndisim::AuroraSensor sensor;
            if (!parseSensor(v, sensor))
            {
                return fail("bad --aurora-tool: " + v);
            }
            config.device.sensors.push_back(sensor);
        }
        else if (a == "--plug-delay")
        {
            plugDelay = std::strtod(v.c_str(), &end);
            if (*end != '\0' || plugDelay < 0.0)
            {
                return fail("bad plug delay: " + v);
            }
        }
        else if (a == "--missing" || a == "--partly-out" || a == "--out-of-volume" || a == "--disabled")
        {
            ndisim::ConditionPeriod period;
            if (!parseRange(v, period))
            {
                return fail("bad range for " + a + ": " + v);
            }
            period.condition = a == "--missing"      ? ndisim::ToolCondition::Missing
                               : a == "--partly-out" ? ndisim::ToolCondition::PartlyOutOfVolume
                               : a == "--disabled"   ? ndisim::ToolCondition::Disabled
                                                     : ndisim::ToolCondition::OutOfVolume;
            config.device.periods.push_back(period);
        }
        else if (a == "--getinfo")
        {
            if (v != "yes" && v != "no")
            {
                return fail("--getinfo takes yes or no");
            }
            config.device.answersGetInfo = v == "yes";
        }
        else if (a == "--mismatch")
        {
            if (v != "garbage" && v != "silence")
            {
                return fail("--mismatch takes garbage or silence");
            }
            config.onSpeedMismatch =
                v == "garbage" ? ndisim::MismatchReply::Garbage : ndisim::MismatchReply::Silence;
        }
        else if (a == "--delay")
        {
            faults.replyDelay = std::chrono::milliseconds(std::strtol(v.c_str(), &end, 10));
            if (*end != '\0' || faults.replyDelay.count() < 0)
            {
                return fail("bad delay: " + v);
            }
        }
        else if (a == "--corrupt-crc" || a == "--garbage" || a == "--drop-after")
        {
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < -1)
            {
                return fail("bad count: " + v);
            }
            (a == "--corrupt-crc" ? faults.corruptCrc
             : a == "--garbage"   ? faults.garbage
                                  : faults.dropAfter) = static_cast<int>(n);
        }
        else if (a == "--error")
        {
            const std::size_t eq = v.find('=');
            const long code = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 16);
            if (eq == std::string::npos || eq == 0 || *end != '\0' || code < 1 || code > 0xFF)
            {
                return fail("bad --error (CMD=HEX): " + v);
            }
            faults.errorFor[v.substr(0, eq)] = static_cast<std::uint8_t>(code);
        }
        else
        {
            return fail("unknown option: " + a);
        }
    }
    if (listens.empty() && !pty)
    {
        return fail("give --listen HOST:PORT or --pty");
    }
    if (config.device.system == ndisim::SystemKind::Aurora && config.device.sensors.empty())
    {
        ndisim::AuroraSensor first;
        first.port = 1;
        first.partNumber = "610029";
        ndisim::AuroraSensor second;
        second.port = 2;
        second.partNumber = "610066";
        config.device.sensors = {first, second};
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ndisim::Simulator simulator(config);
    simulator.setFaults(faults);
    std::mutex outMutex;
    if (log)
    {
        simulator.setCommandObserver(
            [&](const ndisim::LoggedCommand& c)
            {
                std::lock_guard lock(outMutex);
                std::cerr << "cmd " << c.line << (c.understood ? "" : "  (wrong line speed)") << std::endl;
            });
    }
    for (const std::string& l : listens)
    {
        const std::size_t colon = l.rfind(':');
        const std::string host = colon == std::string::npos ? l : l.substr(0, colon);
        char* end = nullptr;
        const long port = colon == std::string::npos ? 0 : std::strtol(l.c_str() + colon + 1, &end, 10);
        if ((end != nullptr && *end != '\0') || port < 0 || port > 65535)
        {
            return fail("bad --listen: " + l);
        }
        const auto bound = simulator.listenTcp(host, static_cast<std::uint16_t>(port));
        if (!bound)
        {
            return fail("cannot listen on " + l);
        }
        std::lock_guard lock(outMutex);
        std::cout << "listening tcp " << host << " " << *bound << std::endl;
    }
    if (pty)
    {
        const auto path = simulator.openPty();
        if (!path)
        {
            return fail("cannot create a pseudo-terminal");
        }
        std::lock_guard lock(outMutex);
        std::cout << "listening pty " << *path << std::endl;
    }

    bool latePending = false;
    for (const auto& s : config.device.sensors)
    {
        latePending = latePending || !s.presentAtStart;
    }
    const auto started = std::chrono::steady_clock::now();
    while (true)
    {
        timespec wait{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0)
        {
            break;
        }
        if (latePending &&
            std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(plugDelay))
        {
            for (std::size_t i = 0; i < config.device.sensors.size(); ++i)
            {
                if (!config.device.sensors[i].presentAtStart)
                {
                    simulator.plugInSensor(i);
                }
            }
            latePending = false;
        }
    }
    simulator.stop();
    return 0;
}
