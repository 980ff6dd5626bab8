#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace nditrack
{

namespace
{

bool toInt(const std::string& text, long long min, long long max, long long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool toSeconds(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(value > 0.0) || value > 1e9)
        return false;
    out = value;
    return true;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// FILE or FILE:PORT. Text after the last colon is a port, unless the whole text names an existing
// file (a path with a colon in it); a port that is not a number is an error, naming it in `what`.
bool parseRom(const std::string& text, RomOption& rom, std::string& what)
{
    const std::size_t colon = text.rfind(':');
    std::error_code ec;
    if (colon != std::string::npos && !std::filesystem::is_regular_file(text, ec))
    {
        long long port = 0;
        const std::string suffix = text.substr(colon + 1);
        if (!toInt(suffix, 0, 99, port))
        {
            what = "the port '" + suffix + "' after the colon is not a number from 0 to 99";
            return false;
        }
        rom.path = text.substr(0, colon);
        rom.port = static_cast<int>(port);
    }
    else
    {
        rom.path = text;
    }
    if (rom.path.empty())
    {
        what = "FILE or FILE:PORT";
        return false;
    }
    return true;
}

} // namespace

const char* simulatedSystemName(SimulatedSystem system)
{
    switch (system)
    {
    case SimulatedSystem::Vicra:
        return "vicra";
    case SimulatedSystem::Vega:
        return "vega";
    case SimulatedSystem::Aurora:
        return "aurora";
    }
    return "?";
}

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        std::string v;
        auto value = [&]() -> bool
        {
            if (i + 1 >= args.size())
            {
                error = "option " + a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        auto bad = [&](const std::string& what)
        {
            error = "bad value for " + a + ": '" + v + "' (" + what + ")";
            return false;
        };
        long long n = 0;

        if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--list")
            o.list = true;
        else if (a == "--gui")
            o.gui = true;
        else if (a == "--text-mode")
            o.textMode = true;
        else if (a == "-a" || a == "--algorithm")
        {
            if (!value())
                return false;
            o.algorithm = v;
        }
        else if (a == "--workspace")
        {
            if (!value())
                return false;
            o.workspace = v;
        }
        else if (a == "--save-workspace")
        {
            if (!value())
                return false;
            o.saveWorkspace = v;
        }
        else if (a == "--plugin")
        {
            if (!value())
                return false;
            o.plugin = v;
        }
        else if (a == "--device")
        {
            if (!value())
                return false;
            o.device = v;
        }
        else if (a == "--ip-port")
        {
            if (!value())
                return false;
            if (!toInt(v, 1, 65535, n))
                return bad("a TCP port 1..65535");
            o.ipPort = static_cast<int>(n);
        }
        else if (a == "--rate")
        {
            if (!value())
                return false;
            if (!toInt(v, 0, 1000, n))
                return bad("an option index from 0");
            o.rate = static_cast<int>(n);
        }
        else if (a == "--range")
        {
            if (!value())
                return false;
            if (!toInt(v, 0, 1000, n))
                return bad("an option index from 0");
            o.range = static_cast<int>(n);
        }
        else if (a == "--poll")
        {
            if (!value())
                return false;
            if (v != "locked" && v != "fixed")
                return bad("locked or fixed");
            o.poll = v;
        }
        else if (a == "--serial-ports")
        {
            if (!value())
                return false;
            std::vector<std::string> names = splitList(v);
            if (names.size() > 20)
                return bad("at most 20 names");
            o.serialPorts = std::move(names);
        }
        else if (a == "--rom")
        {
            if (!value())
                return false;
            RomOption rom;
            std::string what;
            if (!parseRom(v, rom, what))
                return bad(what);
            o.roms.push_back(rom);
        }
        else if (a == "--simulate")
        {
            if (!value())
                return false;
            if (v == "vicra")
                o.simulate = SimulatedSystem::Vicra;
            else if (v == "vega")
                o.simulate = SimulatedSystem::Vega;
            else if (v == "aurora")
                o.simulate = SimulatedSystem::Aurora;
            else
                return bad("vicra, vega or aurora");
        }
        else if (a == "--format")
        {
            if (!value())
                return false;
            if (v == "table")
                o.format = OutputFormat::Table;
            else if (v == "csv")
                o.format = OutputFormat::Csv;
            else if (v == "json")
                o.format = OutputFormat::Json;
            else
                return bad("table, csv or json");
        }
        else if (a == "--output" || a == "-o")
        {
            if (!value())
                return false;
            o.output = v;
        }
        else if (a == "--duration")
        {
            if (!value())
                return false;
            double seconds = 0.0;
            if (!toSeconds(v, seconds))
                return bad("seconds, more than 0");
            o.duration = seconds;
        }
        else if (a == "--frames")
        {
            if (!value())
                return false;
            if (!toInt(v, 1, 1000000000000LL, n))
                return bad("a count from 1");
            o.frames = n;
        }
        else if (a == "--stats")
        {
            if (!value())
                return false;
            double seconds = 0.0;
            if (!toSeconds(v, seconds))
                return bad("seconds, more than 0");
            o.statsSeconds = seconds;
        }
        else if (a == "--capture")
        {
            if (!value())
                return false;
            o.capture = v;
        }
        else if (a == "--replay")
        {
            if (!value())
                return false;
            o.replay = v;
        }
        else if (a == "--replay-speed")
        {
            if (!value())
                return false;
            if (v == "1")
                o.replayAsFastAsAsked = false;
            else if (v == "max")
                o.replayAsFastAsAsked = true;
            else
                return bad("1 (the recorded timing) or max");
        }
        else if (a == "--reconnect-timeout")
        {
            if (!value())
                return false;
            double seconds = 0.0;
            if (v != "0" && !toSeconds(v, seconds))
                return bad("seconds, 0 for never");
            o.reconnectTimeout = seconds;
        }
        else if (a == "--log-level")
        {
            if (!value())
                return false;
            if (!toInt(v, 0, 5, n))
                return bad("0..5: 1 detail, 2 information, 3 warning, 4 error, 5 none");
            o.logLevel = static_cast<int>(n);
        }
        else if (a == "--igtl-port")
        {
            if (!value())
                return false;
            if (!toInt(v, 0, 65535, n))
                return bad("a TCP port 0..65535, 0 picks a free one");
            o.igtlPort = static_cast<int>(n);
        }
        else if (a == "--igtl-bind")
        {
            if (!value())
                return false;
            if (v.empty())
                return bad("a local IPv4 address");
            o.igtlBind = v;
        }
        else if (a == "--igtl-name-suffix")
        {
            if (!value())
                return false;
            o.igtlNameSuffix = v;
        }
        else if (a == "--igtl-strays")
            o.igtlStrays = true;
        else
        {
            error = "unknown option: " + a;
            return false;
        }
    }
    return true;
}

const char* helpText()
{
    return R"(usage: ndi-track [options]

Streams poses from an NDI tracking system (Polaris Vicra/Spectra, Polaris Vega/Lyra, Aurora) through
the Zentarik NDI plugin, as the host application does: it loads the plugin module, creates a stream
algorithm by id, configures it, opens and starts the stream and prints every frame it receives.
Without a device it runs a built-in simulator, so that it works on any machine.

Stream:
  -a, --algorithm ID       stream algorithm to create (see --list); default: the one of the simulated
                           system, or of the workspace
                           e.g. --algorithm NDITracking.AuroraTrackingStream
  --list                   list the plugin's algorithms and exit
                           e.g. ndi-track --list
  --workspace FILE         configure from a workspace file (its "Algorithms" block); older workspaces
                           are converted first
                           e.g. --workspace session.xml
  --save-workspace FILE    write the stream's configuration back to a workspace file at the end
                           e.g. --save-workspace session.xml
  --device TEXT            "hardwareDevice": serial port name, "auto" (search the ports), IPv4 address,
                           ADDRESS:PORT or a host name (resolved to its IPv4 address); naming a device
                           turns the simulator off
                           e.g. --device /dev/ttyUSB0   or   --device 192.0.2.10:8765
  --ip-port N              "hardwarePort": TCP port of a Vega/Lyra (default 8765), e.g. --ip-port 8765
  --rate INDEX             "measurementRate": index into the rate options (serial systems)
                           e.g. --rate 5   (115200 bit/s)
  --range INDEX            "maxRange": index of the device's operating volume, e.g. --range 1
  --text-mode              poll with TX (text replies) instead of BX (binary), e.g. --text-mode
  --poll SCHEDULE          when to poll: locked (default: just after each frame of the device is
                           ready, learnt from its frame numbers; above 200 Hz a poll that finds no
                           new frame is repeated at once) or fixed (every 5 ms), e.g. --poll fixed
  --serial-ports A,B,...   replaces the client's table of serial port names (indexes 0..19), which
                           "auto" searches and serial device names must be in
                           e.g. --serial-ports /dev/ttyUSB0,/dev/ttyACM0
  --rom FILE[:PORT]        register a tool definition (.rom) file, on an Aurora for physical PORT
                           (repeatable), e.g. --rom tool.rom   or   --rom sensor.rom:2
  --simulate SYSTEM        run the built-in simulator: vicra (serial, pseudo-terminal), vega (TCP on
                           127.0.0.1), aurora (serial, two wired sensors); the default when no device
                           is named. Simulated Polaris systems get sample tool definitions.
                           e.g. --simulate aurora
  --plugin FILE            the plugin module to load (default: the one built beside ndi-track)
                           e.g. --plugin build/main/lib/libZentarikNDIPlugin.so

Recording:
  --capture FILE           record the whole device session (every byte each way, time-stamped, from
                           the first byte of the open to the last of the close) in a capture file
                           e.g. --capture session.ndicap
  --replay FILE            play a capture back as the device: the plugin opens, sets up and polls
                           against it as in the recorded run (give the same --algorithm, --rom and
                           settings; a Polaris replay without --rom gets the simulator's sample
                           tools); ends with the recorded tracking, or with one message at the first
                           command that differs from the recorded one
                           e.g. --algorithm NDITracking.AuroraTrackingStream --replay aurora.ndicap
  --replay-speed 1|max     1: the device answers at the recorded timing (default); max: at once

Output:
  --format FORMAT          table (live, terminals), csv or json (one object per frame); default: table
                           on a terminal, csv otherwise, e.g. --format json
  -o, --output FILE        write the poses to FILE instead of standard output (default format csv)
                           e.g. --output poses.csv
  --duration S             stop after S seconds; default: until Ctrl-C on a terminal, 5 s otherwise
                           e.g. --duration 10
  --frames N               stop after N frames, e.g. --frames 100
  --log-level N            messages shown on standard error: 1 detail, 2 information, 3 warning
                           (default), 4 error, 5 none, e.g. --log-level 2
  --reconnect-timeout S    a lost device is reconnected by itself; give up (exit code 1) when it is not
                           back within S seconds (default 120; 0: never), e.g. --reconnect-timeout 30
  --stats S                also write a "stats" record of the poll accounting every S seconds
                           (JSON output only), e.g. --format json --stats 1
  --gui                    also show the stream's control panel in a window; closing it stops
                           e.g. --gui
  -h, --help               this text

OpenIGTLink (3D Slicer, navigation software):
  --igtl-port N            serve the poses over OpenIGTLink on TCP port N (18944 is the usual one;
                           0 picks a free one and tells it): one TRANSFORM per tool with a pose
                           and frame, device name = tool name, STATUS when a tool's state changes,
                           TDATA on STT_TDATA, answers to GET_TRANS, GET_TDATA and GET_STATUS
                           e.g. --igtl-port 18944
  --igtl-bind ADDR         listen on this local IPv4 address instead of 127.0.0.1; the protocol has no
                           authentication, so anyone who reaches the port reads the poses
                           e.g. --igtl-bind 192.0.2.5
  --igtl-name-suffix TEXT  appended to each tool name to make its device name (20 bytes at most)
                           e.g. --igtl-name-suffix ToTracker
  --igtl-strays            also send the stray markers, one POINT message "StrayMarkers" per frame
                           e.g. --igtl-strays

CSV columns: host time (ms), device frame number, tool id, tool name, state (ok, missing, disabled),
position x y z (mm), rotation as a unit quaternion qw qx qy qz, quality (1 best, 0 unusable), frame
rate (Hz). Ctrl-C stops tracking, closes the connection and exits 0.

Examples:
  ndi-track                                     simulated Vega, live table
  ndi-track --simulate aurora --format csv --duration 3
  ndi-track --algorithm NDITracking.PolarisVicraTrackingStream --device /dev/ttyUSB0 \
            --serial-ports /dev/ttyUSB0 --rom tool.rom
  ndi-track --algorithm NDITracking.PolarisVegaTrackingStream --device 192.0.2.10 --rom tool.rom
  ndi-track --igtl-port 18944                   simulated Vega, also served to 3D Slicer
)";
}

} // namespace nditrack
