// ndi-sim: runs a simulated NDI tracking system on a loopback TCP port or a pseudo-terminal until
// SIGINT or SIGTERM. The first line on standard output says where it listens.

#include <ndisim/Simulator.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

namespace
{

// Turns the command line into a Setup, starts a simulator from it and serves until a signal ends
// the run. parseArguments looks each option up in the kOptions table and calls its apply function,
// which checks the value and stores it in the Setup; errors travel back as strings, an empty one
// meaning success. main then blocks the signals, builds the Simulator, hands it the faults and the
// optional logger, and only after that opens the endpoints, so that the first command already
// meets the whole set-up. outMutex, shared by the main thread and the endpoint threads, keeps the
// "listening" and "cmd" lines from mixing.
const char* const kHelp =
    R"(usage: ndi-sim --system vicra|spectra|vega|aurora (--listen HOST:PORT | --pty) [options]

Endpoints (at least one):
  --listen HOST:PORT      TCP server on a loopback address (127.x.x.x); port 0 picks a free one
                          e.g. --listen 127.0.0.1:0       -> "listening tcp 127.0.0.1 40123"
                          a fixed port can be taken again at once by a restarted simulator
  --pty                   a pseudo-terminal; its slave path is printed
                          e.g. --pty                      -> "listening pty /dev/pts/7"
  --link PATH             with --pty: also make PATH a symbolic link to the pseudo-terminal (replaced
                          if it is one already; removed at exit), so that a restarted simulator is
                          found at the same path, as a re-plugged USB adapter is
                          e.g. --pty --link /tmp/ndi-tty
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
                          --missing T:A-B:CODE also names the BX2 reason (default 13, too few markers)
                          e.g. --missing 0:100-160:14 (IR interference)
  --pivot T:tip=X,Y,Z:at=X,Y,Z[:noise=MM][:range=DEG][:on=R]
                          tool T turned about its tip (X,Y,Z in its own coordinates, mm) resting at
                          the point at= (tracker coordinates, mm; with on=R in tool R's coordinates,
                          so the divot moves with tool R as on a patient reference); tilted up to
                          range= degrees (default 30) in every direction; noise= adds a seeded
                          Gaussian error of that RMS length (mm; sigma MM/sqrt(3) per axis) to each
                          reported position, none by default (repeatable, one per tool)
                          e.g. --pivot 0:tip=0,0,-160:at=0,0,-1500:noise=0.25
  --getinfo yes|no        whether GETINFO is answered (default: vega, spectra yes), e.g. --getinfo no
  --model TEXT            the model VER and GETINFO report (default: the family, e.g. "Polaris Vega")
  --serial-number TEXT    the serial number VER and GETINFO report (default SIM00001), e.g. --serial-number P9-00123
  --api-revision TEXT     the APIREV reply (default: vega G.003.001, others G.001.004), e.g. --api-revision G.001.003;
                          BX2 is answered from G.003 on
  --alert TYPE:CODE@A-B   a system condition current in frames A..B (repeatable; TYPE fault, alert or
                          event, CODE its number): listed in every BX2 frame and in GET
                          Info.Status.Alerts, e.g. --alert alert:2@600-1200 (bump detected)
  --pace                  pty: no reply byte leaves before the line speed could send it (10 bits a byte)
  --mismatch garbage|silence  what the pty sends when the host is at another speed, e.g. --mismatch silence
Faults:
  --silent                read commands, answer nothing
  --delay MS              wait MS before every reply, e.g. --delay 6000
  --delay-reply N:MS      wait MS more before the Nth reply (counted from 1 since start-up; repeatable),
                          e.g. --delay-reply 5:900
  --delay-growth MS       from the first TSTART on, every reply waits MS more per second since then
                          (a device that gets slower), e.g. --delay-growth 100
  --corrupt-crc N         the next N replies carry a wrong CRC (-1: all), e.g. --corrupt-crc 1
  --garbage N             the next N replies are garbage (-1: all), e.g. --garbage 2
  --error CMD=HEX         answer every CMD with ERRORHEX, e.g. --error PINIT=0D
  --drop-after N          close the connection after N commands, e.g. --drop-after 10
  --reset-after N         reset the device after N commands, as a power-cycle does: back to 9600 baud
                          and set-up mode, tools forgotten, "RESET" sent; e.g. --reset-after 500
                          (SIGUSR1 resets it at the next command, at any time)
Output:
  --log                   print each command received to standard error ("cmd <line>")
  --version               the version
  --help                  this text
)";

// Reads "T:A-B" or "T:A-B:CODE" and writes to period only once everything fits. "0:100-160:14"
// gives tool 0, frames 100 to 160 and reason 14; without a CODE the reason is stored as 0. A range
// of one frame (A equal to B) is accepted, a reversed one is not.
bool parseRange(const std::string& text, ndisim::ConditionPeriod& period)
{
    unsigned tool = 0;
    unsigned first = 0;
    unsigned last = 0;
    unsigned reason = 0;
    char tail = 0;
    // The trailing %c is there to catch excess text: "0:100-160:14x" converts five items, and only
    // three or four are accepted. With three items the scan stopped before reaching %c, so
    // "0:100-160x" also counts three; the character check below is what turns it down.
    const int n = std::sscanf(text.c_str(), "%u:%u-%u:%u%c", &tool, &first, &last, &reason, &tail);
    if ((n != 3 && n != 4) || last < first || reason > 255 ||
        (n == 3 && text.find_first_not_of("0123456789:-") != std::string::npos))
    {
        return false;
    }
    period.tool = tool;
    period.firstFrame = first;
    period.lastFrame = last;
    period.reason = static_cast<std::uint8_t>(reason);
    return true;
}

// "alert:2@600-1200": a condition and the frames it is current in.
bool parseAlert(const std::string& text, ndisim::AlertPeriod& period)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
    {
        return false;
    }
    // Case-sensitive: compared with the three lower-case names only after the numbers have passed,
    // and period stays untouched if none of them matches.
    const std::string type = text.substr(0, colon);
    unsigned code = 0;
    unsigned first = 0;
    unsigned last = 0;
    char tail = 0;
    // The scan starts behind the colon, so "alert:2@600-1200" is read here as "2@600-1200" and
    // must convert exactly three items. Anything after the last number fills tail, makes it four
    // and fails. The limit on code keeps the narrowing to 16 bits below lossless.
    if (std::sscanf(text.c_str() + colon + 1, "%u@%u-%u%c", &code, &first, &last, &tail) != 3 ||
        last < first || code > 0xFFFF)
    {
        return false;
    }
    if (type == "fault")
        period.condition.type = ndisim::bx2::Fault;
    else if (type == "alert")
        period.condition.type = ndisim::bx2::Alert;
    else if (type == "event")
        period.condition.type = ndisim::bx2::Event;
    else
        return false;
    period.condition.code = static_cast<std::uint16_t>(code);
    period.firstFrame = first;
    period.lastFrame = last;
    return true;
}

// Splits the text at its colons, then reads PORT[.CHANNEL], the part number and any extras in
// turn. "2.1:610066:late:type=0B010000" becomes port 2, channel 1, part number "610066", absent at
// start, tool type "0B010000". The extras may come in either order; an unknown one fails the whole
// text. sensor may be partly filled on failure, so the caller has to discard it then.
bool parseSensor(const std::string& text, ndisim::AuroraSensor& sensor)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        // The last part has no colon behind it: it is pushed with a length of npos (the rest of
        // the text), and the loop ends. Empty parts are kept, so positions in parts match the
        // positions in the text.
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
    // One item means a port alone, two a port and a channel; "2.1x" converts three and is refused.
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
            // The sensor still takes its place in the configured list; serveUntilStopped plugs it
            // in later by its index there.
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

// Makes `link` a symbolic link to `target`, replacing an existing link (or file) in one step.
bool pointLinkAt(const std::string& link, const std::string& target)
{
    std::error_code error;
    // The temporary link lies beside the final one, hence on the same file system, which rename
    // needs.
    const std::string fresh = link + ".new";
    // create_symlink fails on an existing path, so a leftover from an interrupted run has to go
    // first. A failure here is not looked at: create_symlink sets error anew.
    std::filesystem::remove(fresh, error);
    std::filesystem::create_symlink(target, fresh, error);
    if (error)
    {
        return false;
    }
    // rename replaces the old entry atomically, so a client opening the path meets either the old
    // link or the new one, never a gap between a removal and a creation.
    std::filesystem::rename(fresh, link, error);
    return !error;
}

// Returns the exit status 2 so that main can report and leave in one statement; used for bad
// arguments and for endpoints that cannot be opened alike.
int fail(const std::string& message)
{
    std::cerr << "ndi-sim: " << message << "\n(see ndi-sim --help)\n";
    return 2;
}

// Everything the command line sets up.
struct Setup
{
    // Goes to the Simulator's constructor, whereas faults is handed over separately through
    // setFaults; the other members are used by this program alone.
    ndisim::SimulatorConfig config;
    std::vector<std::string> listens;
    bool pty = false;
    std::string link;
    bool log = false;
    bool help = false;
    bool version = false;
    // In seconds, counted from the start of serveUntilStopped; it matters only if a sensor is
    // marked late.
    double plugDelay = 5.0;
    ndisim::Faults faults;
};

// Applies one option's value; an error message, or empty when it fits.
using ApplyOption = std::string (*)(Setup& setup, const std::string& option, const std::string& value);

// One row of the option table. With takesValue false, parseArguments passes apply an empty value
// and leaves the next argument alone. apply also gets the option's name, which lets several
// options share one function (addPeriod, setIdentity, setCount).
struct OptionRule
{
    std::string_view name;
    bool takesValue;
    ApplyOption apply;
};

// Stores the system alone. What depends on it, the default Aurora sensors, waits until
// parseArguments has read every option, so --system may stand before or after --aurora-tool.
std::string setSystem(Setup& s, const std::string&, const std::string& v)
{
    const auto kind = ndisim::parseSystemKind(v);
    if (!kind)
    {
        return "unknown system: " + v;
    }
    s.config.device.system = *kind;
    return {};
}

std::string setRate(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.config.device.frameRateHz = std::strtod(v.c_str(), &end);
    // strtod stops at the first character it cannot use, so "100x" leaves end on the x and fails.
    // A text that starts with no number yields 0, which the second test refuses, an empty text
    // included.
    return *end != '\0' || s.config.device.frameRateHz <= 0.0 ? "bad rate: " + v : std::string();
}

std::string setSeed(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    // Base 10 is fixed, so a leading zero does not switch to octal: "010" is ten.
    s.config.device.seed = std::strtoull(v.c_str(), &end, 10);
    return *end != '\0' ? "bad seed: " + v : std::string();
}

std::string setStrays(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.config.device.strayMarkers = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 10));
    // The limit also catches "-1": strtoul wraps it round to its largest value, which is far above
    // 200 after the cast too.
    return *end != '\0' || s.config.device.strayMarkers > 200 ? "bad stray count: " + v : std::string();
}

std::string setFirstFrame(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.config.firstFrame = static_cast<std::uint32_t>(std::strtoul(v.c_str(), &end, 10));
    return *end != '\0' ? "bad frame: " + v : std::string();
}

// Appends, so the order of the options becomes the sensor index that plugInSensor is later called
// with. One --aurora-tool is enough to replace the default pair, since parseArguments fills that
// in only for an empty list.
std::string addSensor(Setup& s, const std::string&, const std::string& v)
{
    ndisim::AuroraSensor sensor;
    if (!parseSensor(v, sensor))
    {
        return "bad --aurora-tool: " + v;
    }
    s.config.device.sensors.push_back(sensor);
    return {};
}

std::string setPlugDelay(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.plugDelay = std::strtod(v.c_str(), &end);
    return *end != '\0' || s.plugDelay < 0.0 ? "bad plug delay: " + v : std::string();
}

// Shared by the four tool-condition options; the option's name selects the condition.
// --out-of-volume is the fall-through case, so a fifth option routed here would need a test of its
// own. Periods add up, and the same tool may be given several times.
std::string addPeriod(Setup& s, const std::string& a, const std::string& v)
{
    ndisim::ConditionPeriod period;
    if (!parseRange(v, period))
    {
        return "bad range for " + a + ": " + v;
    }
    period.condition = a == "--missing"      ? ndisim::ToolCondition::Missing
                       : a == "--partly-out" ? ndisim::ToolCondition::PartlyOutOfVolume
                       : a == "--disabled"   ? ndisim::ToolCondition::Disabled
                                             : ndisim::ToolCondition::OutOfVolume;
    s.config.device.periods.push_back(period);
    return {};
}

// Reads "X,Y,Z" with nothing behind it: the %c would raise the count to 4. v may be partly written
// when this returns false, which does no harm in addPivot because it drops the whole pivot then.
bool parseTriple(const std::string& text, ndisim::Vec3& v)
{
    char tail = 0;
    return std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &v.x, &v.y, &v.z, &tail) == 3;
}

bool parseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // An empty text needs its own test, since strtod converts nothing and leaves end on the
    // terminating zero, just as after a full match. isfinite shuts out "inf" and "nan", which
    // strtod accepts as numbers. value is overwritten even on failure.
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

// Builds the motion in a local object and appends it only when every part fits, so a bad option
// leaves the Setup's list unchanged. The part in front of the first colon is the tool number; the
// key=value parts may follow in any order, tip and at being required.
std::string addPivot(Setup& s, const std::string&, const std::string& v)
{
    const std::string bad = "bad --pivot (T:tip=X,Y,Z:at=X,Y,Z[:noise=MM][:range=DEG][:on=R]): " + v;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;)
    {
        const std::size_t colon = v.find(':', start);
        parts.push_back(v.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
        {
            break;
        }
        start = colon + 1;
    }
    // Holds the type's own defaults for noise, range and onTool, which stay in force unless a part
    // below replaces them.
    ndisim::PivotMotion pivot;
    char tail = 0;
    bool haveTip = false;
    bool haveAt = false;
    // Read before the key=value parts because the on= check compares against pivot.tool.
    if (std::sscanf(parts[0].c_str(), "%u%c", &pivot.tool, &tail) != 1)
    {
        return bad;
    }
    for (std::size_t i = 1; i < parts.size(); ++i)
    {
        const std::string& part = parts[i];
        const std::size_t eq = part.find('=');
        // Without an '=' eq is npos and key becomes the whole part; fits starts out false then, so
        // a bare "tip" is refused although its key matches.
        const std::string key = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        unsigned onTool = 0;
        bool fits = eq != std::string::npos;
        if (key == "tip")
        {
            fits = fits && parseTriple(value, pivot.tip);
            haveTip = true;
        }
        else if (key == "at")
        {
            fits = fits && parseTriple(value, pivot.at);
            haveAt = true;
        }
        else if (key == "noise")
        {
            fits = fits && parseNumber(value, pivot.noiseMm) && pivot.noiseMm >= 0.0;
        }
        else if (key == "range")
        {
            fits =
                fits && parseNumber(value, pivot.rangeDeg) && pivot.rangeDeg >= 0.0 && pivot.rangeDeg <= 90.0;
        }
        else if (key == "on")
        {
            // A tool cannot rest on itself: "0:...:on=0" fails here. onTool is set on the next
            // line even if the check failed, but the pivot is then thrown away.
            fits = fits && std::sscanf(value.c_str(), "%u%c", &onTool, &tail) == 1 && onTool != pivot.tool;
            pivot.onTool = onTool;
        }
        else
        {
            fits = false;
        }
        if (!fits)
        {
            return bad;
        }
    }
    // These flags are needed because a tip or a resting point of 0,0,0 is a legal value and could
    // not be told from a missing one.
    if (!haveTip || !haveAt)
    {
        return bad;
    }
    // Keeps two rules across all --pivot options: one motion per tool, and no pivoting tool
    // resting on another pivoting tool. The test looks both ways so that the order does not
    // matter: with "0:...:on=1" stored, tool 1 is refused by the second condition; with tool 1
    // stored first, "0:...:on=1" is refused by the third. Two tools may still rest on the same
    // non-pivoting one.
    for (const ndisim::PivotMotion& other : s.config.device.pivots)
    {
        if (other.tool == pivot.tool || (other.onTool && *other.onTool == pivot.tool) ||
            (pivot.onTool && *pivot.onTool == other.tool))
        {
            return "--pivot: tool " + std::to_string(pivot.tool) +
                   " given twice or pivoting on a pivoting tool";
        }
    }
    s.config.device.pivots.push_back(pivot);
    return {};
}

std::string addAlert(Setup& s, const std::string&, const std::string& v)
{
    ndisim::AlertPeriod period;
    if (!parseAlert(v, period))
    {
        return "bad --alert (TYPE:CODE@A-B): " + v;
    }
    s.config.device.alertPeriods.push_back(period);
    return {};
}

// Strict on purpose of the syntax: "Yes" or "1" is an error and does not count as no.
std::string setGetInfo(Setup& s, const std::string&, const std::string& v)
{
    if (v != "yes" && v != "no")
    {
        return "--getinfo takes yes or no";
    }
    s.config.device.answersGetInfo = v == "yes";
    return {};
}

// Serves the three text options. The chained conditional at the end yields the chosen string
// member itself, not a copy, so the assignment writes straight into the device configuration; a
// name other than the first two ends up in apiRevision.
std::string setIdentity(Setup& s, const std::string& a, const std::string& v)
{
    // Each goes into a reply line of its own: no line break, and printable.
    for (const char c : v)
    {
        // Bytes from 0x80 up fail whichever way char is signed: as negative values they are below
        // 0x20, as positive ones above 0x7E. Spaces pass, as in "Polaris Vega".
        if (c < 0x20 || c > 0x7E)
        {
            return "bad " + a + ": " + v;
        }
    }
    if (v.empty())
    {
        return a + " takes a text";
    }
    (a == "--model"           ? s.config.device.model
     : a == "--serial-number" ? s.config.device.serialNumber
                              : s.config.device.apiRevision) = v;
    return {};
}

std::string setMismatch(Setup& s, const std::string&, const std::string& v)
{
    if (v != "garbage" && v != "silence")
    {
        return "--mismatch takes garbage or silence";
    }
    s.config.onSpeedMismatch =
        v == "garbage" ? ndisim::MismatchReply::Garbage : ndisim::MismatchReply::Silence;
    return {};
}

std::string setDelay(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.faults.replyDelay = std::chrono::milliseconds(std::strtol(v.c_str(), &end, 10));
    return *end != '\0' || s.faults.replyDelay.count() < 0 ? "bad delay: " + v : std::string();
}

// Reads "N:MS" into the map of single-reply delays. "5:900" holds the fifth reply back by 900 ms
// on top of --delay. Replies are numbered from 1, so 0 is refused; giving the same N again
// replaces the earlier value.
std::string addReplyDelay(Setup& s, const std::string&, const std::string& v)
{
    unsigned long long n = 0;
    long ms = 0;
    char tail = 0;
    if (std::sscanf(v.c_str(), "%llu:%ld%c", &n, &ms, &tail) != 2 || n == 0 || ms < 0)
    {
        return "bad --delay-reply (N:MS): " + v;
    }
    s.faults.delayReply[n] = std::chrono::milliseconds(ms);
    return {};
}

std::string setDelayGrowth(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    s.faults.delayGrowthPerSecond = std::chrono::milliseconds(std::strtol(v.c_str(), &end, 10));
    return *end != '\0' || s.faults.delayGrowthPerSecond.count() < 0 ? "bad delay growth: " + v
                                                                     : std::string();
}

// Shared by the four counting faults. The lowest value allowed is -1, whose meaning differs by
// target: every reply for corruptCrc and garbage, never for dropAfter and resetAfter. 0 is also
// legal, and for the latter two it means the very next command.
std::string setCount(Setup& s, const std::string& a, const std::string& v)
{
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0' || n < -1)
    {
        return "bad count: " + v;
    }
    (a == "--corrupt-crc"  ? s.faults.corruptCrc
     : a == "--garbage"    ? s.faults.garbage
     : a == "--drop-after" ? s.faults.dropAfter
                           : s.faults.resetAfter) = static_cast<int>(n);
    return {};
}

std::string setError(Setup& s, const std::string&, const std::string& v)
{
    char* end = nullptr;
    const std::size_t eq = v.find('=');
    // The code is hexadecimal: "PINIT=0D" stores 13 under "PINIT". Nothing behind the '=' converts
    // to 0, which the lower limit of 1 refuses.
    const long code = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 16);
    // The order of the tests matters: without an '=' strtol was not called and end is still null,
    // so the first test has to decide before *end is read. The upper limit lets the code fit the
    // 8-bit map value.
    if (eq == std::string::npos || eq == 0 || *end != '\0' || code < 1 || code > 0xFF)
    {
        return "bad --error (CMD=HEX): " + v;
    }
    s.faults.errorFor[v.substr(0, eq)] = static_cast<std::uint8_t>(code);
    return {};
}

// Flags first: they take no value.
const OptionRule kOptions[] = {
    {"--help", false,
     [](Setup& s, const std::string&, const std::string&) { return s.help = true, std::string(); }},
    {"-h", false,
     [](Setup& s, const std::string&, const std::string&) { return s.help = true, std::string(); }},
    {"--version", false,
     [](Setup& s, const std::string&, const std::string&) { return s.version = true, std::string(); }},
    {"--pty", false,
     [](Setup& s, const std::string&, const std::string&) { return s.pty = true, std::string(); }},
    {"--log", false,
     [](Setup& s, const std::string&, const std::string&) { return s.log = true, std::string(); }},
    {"--pace", false,
     [](Setup& s, const std::string&, const std::string&)
     { return s.config.paceAtLineSpeed = true, std::string(); }},
    {"--silent", false,
     [](Setup& s, const std::string&, const std::string&) { return s.faults.silent = true, std::string(); }},
    {"--system", true, &setSystem},
    {"--listen", true,
     [](Setup& s, const std::string&, const std::string& v)
     { return s.listens.push_back(v), std::string(); }},
    {"--rate", true, &setRate},
    {"--seed", true, &setSeed},
    {"--strays", true, &setStrays},
    {"--first-frame", true, &setFirstFrame},
    {"--aurora-tool", true, &addSensor},
    {"--plug-delay", true, &setPlugDelay},
    {"--missing", true, &addPeriod},
    {"--partly-out", true, &addPeriod},
    {"--out-of-volume", true, &addPeriod},
    {"--disabled", true, &addPeriod},
    {"--pivot", true, &addPivot},
    {"--getinfo", true, &setGetInfo},
    {"--model", true, &setIdentity},
    {"--serial-number", true, &setIdentity},
    {"--api-revision", true, &setIdentity},
    {"--alert", true, &addAlert},
    {"--mismatch", true, &setMismatch},
    {"--delay", true, &setDelay},
    {"--delay-reply", true, &addReplyDelay},
    {"--delay-growth", true, &setDelayGrowth},
    {"--corrupt-crc", true, &setCount},
    {"--garbage", true, &setCount},
    {"--drop-after", true, &setCount},
    {"--reset-after", true, &setCount},
    {"--link", true,
     [](Setup& s, const std::string&, const std::string& v) { return s.link = v, std::string(); }},
    {"--error", true, &setError},
};

// Matches the whole name exactly: abbreviations and the "--rate=100" form are not found. The
// pointer returned refers to the static table and stays valid; null means unknown.
const OptionRule* findOption(const std::string& name)
{
    for (const OptionRule& option : kOptions)
    {
        if (option.name == name)
        {
            return &option;
        }
    }
    return nullptr;
}

// Reads the options in order, stopping at the first bad one (or at --help or --version); an error
// message, or empty.
std::string parseArguments(const std::vector<std::string>& args, Setup& setup)
{
    for (std::size_t i = 0; i < args.size() && !setup.help && !setup.version; ++i)
    {
        const std::string& a = args[i];
        const OptionRule* option = findOption(a);
        // An unknown option counts as needing a value, which affects only the message: as the last
        // argument it gets the combined text below, elsewhere the plain "unknown option".
        const bool needsValue = option == nullptr || option->takesValue;
        if (needsValue && i + 1 >= args.size())
        {
            return "unknown option or missing value: " + a;
        }
        if (option == nullptr)
        {
            return "unknown option: " + a;
        }
        // ++i steps onto the value, so the loop's own increment goes on behind it. The value is
        // taken whatever it looks like, which is what allows "--drop-after -1".
        const std::string value = needsValue ? args[++i] : std::string();
        if (std::string error = option->apply(setup, a, value); !error.empty())
        {
            return error;
        }
    }
    // Leaves before the checks on the whole set-up, so that --help or --version works alone,
    // without an endpoint.
    if (setup.help || setup.version)
    {
        return {};
    }
    // The checks from here on concern combinations of options and can only be made once all have
    // been read, as the options may come in any order.
    if (setup.listens.empty() && !setup.pty)
    {
        return "give --listen HOST:PORT or --pty";
    }
    if (!setup.link.empty() && !setup.pty)
    {
        return "--link needs --pty";
    }
    if (setup.config.device.system == ndisim::SystemKind::Aurora && setup.config.device.sensors.empty())
    {
        setup.config.device.sensors = ndisim::defaultAuroraSensors();
    }
    return {};
}

// Signals are taken by sigwait; every thread started after this inherits the mask.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    // The mask has to be in place before other threads exist: a thread without it could be given
    // the signal, whose default action ends the process. While blocked, a signal stays pending, so
    // one that arrives during start-up is not lost but picked up by the first sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The observer runs on the endpoints' threads, several of which may call it at once, hence the
// lock round each line. It keeps a reference to outMutex, so the mutex must stay alive for as long
// as commands can arrive.
void logCommands(ndisim::Simulator& simulator, std::mutex& outMutex)
{
    simulator.setCommandObserver(
        [&outMutex](const ndisim::LoggedCommand& c)
        {
            std::lock_guard lock(outMutex);
            std::cerr << "cmd " << c.line << (c.understood ? "" : "  (wrong line speed)") << std::endl;
        });
}

// Opens the TCP servers, then the pseudo-terminal, printing where each listens; an error message, or empty.
std::string openEndpoints(ndisim::Simulator& simulator, const Setup& setup, std::mutex& outMutex)
{
    for (const std::string& l : setup.listens)
    {
        // Splits at the last colon; without one the whole text is the host and the port is 0, that
        // is, a free one.
        const std::size_t colon = l.rfind(':');
        const std::string host = colon == std::string::npos ? l : l.substr(0, colon);
        char* end = nullptr;
        const long port = colon == std::string::npos ? 0 : std::strtol(l.c_str() + colon + 1, &end, 10);
        // end is null when there was no port text to convert, so it is tested before use. The
        // range check comes before the cast to 16 bits, which would otherwise turn 65536 into 0.
        if ((end != nullptr && *end != '\0') || port < 0 || port > 65535)
        {
            return "bad --listen: " + l;
        }
        const auto bound = simulator.listenTcp(host, static_cast<std::uint16_t>(port));
        if (!bound)
        {
            return "cannot listen on " + l;
        }
        // Endpoints opened earlier are already serving and may be logging commands at this moment.
        std::lock_guard lock(outMutex);
        // Prints the port actually bound, which differs from the requested one when that was 0.
        // std::endl flushes: standard output to a pipe is block-buffered, and a parent process
        // waiting for this line would otherwise not see it.
        std::cout << "listening tcp " << host << " " << *bound << std::endl;
    }
    if (setup.pty)
    {
        const auto path = simulator.openPty();
        if (!path)
        {
            return "cannot create a pseudo-terminal";
        }
        // Made before the line is printed, so whoever reads "listening pty" finds the link already
        // pointing at the new terminal.
        if (!setup.link.empty() && !pointLinkAt(setup.link, *path))
        {
            return "cannot make " + setup.link + " a link to " + *path;
        }
        std::lock_guard lock(outMutex);
        std::cout << "listening pty " << *path << (setup.link.empty() ? "" : " at " + setup.link)
                  << std::endl;
    }
    return {};
}

// Serves until SIGINT or SIGTERM (SIGUSR1 resets the device at the next command), plugging the late sensors
// in once their delay has passed.
void serveUntilStopped(ndisim::Simulator& simulator, const Setup& setup, const sigset_t& stopSignals)
{
    // The same list, in the same order, went into the Simulator's configuration, so an index here
    // is the index plugInSensor expects.
    const auto& sensors = setup.config.device.sensors;
    bool latePending =
        std::any_of(sensors.begin(), sensors.end(), [](const auto& s) { return !s.presentAtStart; });
    const auto started = std::chrono::steady_clock::now();
    while (true)
    {
        // Waits 0.1 s at most, so that the plug delay is looked at about ten times a second even
        // without signals. At the timeout sigtimedwait returns -1, which matches neither branch
        // below.
        timespec wait{0, 100'000'000};
        const int signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal == SIGUSR1)
        {
            // Starts from the faults now in force, since setFaults takes the whole set: a fresh
            // Faults object would clear those given on the command line. A resetAfter of 0 means
            // the next command meets the reset.
            ndisim::Faults now = simulator.faults();
            now.resetAfter = 0;
            simulator.setFaults(now);
        }
        else if (signal > 0)
        {
            break;
        }
        // The delay is compared in floating-point seconds, so "--plug-delay 2.5" works;
        // latePending makes this happen once, for all late sensors together.
        if (latePending &&
            std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(setup.plugDelay))
        {
            for (std::size_t i = 0; i < sensors.size(); ++i)
            {
                if (!sensors[i].presentAtStart)
                {
                    simulator.plugInSensor(i);
                }
            }
            latePending = false;
        }
    }
}

} // namespace

// Exit status 0 after --help, --version or a stop by signal, 2 for bad arguments or an endpoint
// that cannot be opened.
int main(int argc, char** argv)
{
    Setup setup;
    if (const std::string error = parseArguments(std::vector<std::string>(argv + 1, argv + argc), setup);
        !error.empty())
    {
        return fail(error);
    }
    if (setup.help)
    {
        std::cout << kHelp;
        return 0;
    }
    if (setup.version)
    {
        std::cout << "ndi-sim " << ZNDI_VERSION << '\n';
        return 0;
    }

    // Has to stay ahead of the Simulator and its endpoints, whose threads inherit the signal mask.
    const sigset_t stopSignals = blockStopSignals();
    ndisim::Simulator simulator(setup.config);
    // Set before any endpoint is open, so a fault meant for the first reply, such as
    // "--delay-reply 1:900", cannot come too late.
    simulator.setFaults(setup.faults);
    std::mutex outMutex;
    if (setup.log)
    {
        // Installed before the endpoints open as well, so that the log starts with the first
        // command.
        logCommands(simulator, outMutex);
    }
    if (const std::string error = openEndpoints(simulator, setup, outMutex); !error.empty())
    {
        return fail(error);
    }
    serveUntilStopped(simulator, setup, stopSignals);
    // Joins the endpoint threads while outMutex still exists: locals are destroyed in reverse
    // order, so the mutex goes before the simulator, and the log observer uses it on those
    // threads.
    simulator.stop();
    if (!setup.link.empty())
    {
        // The link may already have been removed by someone else, so a failure is ignored and the
        // exit status stays 0.
        std::error_code ignored;
        std::filesystem::remove(setup.link, ignored);
    }
    return 0;
}
