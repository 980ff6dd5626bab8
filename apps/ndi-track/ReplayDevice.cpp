/*
 * Plays a recorded device session back to a live host: the host connects to a pseudo-terminal or a
 * loopback TCP port and gets the recorded replies to the commands it sends. start() loads the
 * capture, opens the endpoint and launches a thread in which serve() walks the records in order,
 * while expectCommand() compares incoming commands with the recorded ones and answer() sends the
 * bytes that followed them. The first command that does not fit ends the replay, and its
 * explanation is kept for divergence(). The connection and its input buffer belong to that thread
 * until the destructor has joined it; m_stop and the wake pipe end its waits.
 */
#include "ReplayDevice.h"

#include <ndi/WireText.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nditrack
{

namespace
{

// Works on the raw bytes of a record, so the separator is part of each prefix: "BX:" does not
// match a "BX2 " command, which therefore has its own test. isQuery() is the counterpart for names
// that partsOf() has already split off.
bool isPoll(const std::string& command)
{
    return command.rfind("BX:", 0) == 0 || command.rfind("BX2 ", 0) == 0 || command.rfind("TX:", 0) == 0;
}

// A command as the message shows it: its text without the CR.
std::string shown(const std::string& command)
{
    std::string text = command;
    if (!text.empty() && text.back() == '\r')
    {
        text.pop_back();
    }
    return "\"" + ndi::escapedText(text) + "\"";
}

// "NAME" and the parameters of a command, without the CRC and the CR.
struct Parts
{
    std::string name;
    std::string parameters;
};

// Splits a command for the explanations in settingThatDiffers(); matching itself compares whole
// byte strings. For example "VSEL:2ABCD\r" gives the name "VSEL" and the parameters "2", the last
// four characters being dropped as the CRC, while "BX2 --x\r" gives "BX2" and "--x" with nothing
// dropped.
Parts partsOf(const std::string& command)
{
    std::string text = command;
    if (!text.empty() && text.back() == '\r')
    {
        text.pop_back();
    }
    // "NAME:parameters" and CRC, or (BX2, GET, SET) "NAME parameters" without one.
    const std::size_t space = text.find(' ');
    const std::size_t colon = text.find(':');
    // Whichever separator comes first decides the form, so a space inside the parameters of a
    // "NAME:" command does not split it.
    if (space != std::string::npos && (colon == std::string::npos || space < colon))
    {
        return {text.substr(0, space), text.substr(space + 1)};
    }
    if (colon == std::string::npos)
    {
        return {text, {}};
    }
    Parts p{text.substr(0, colon), text.substr(colon + 1)};
    // A command with parameters ends with its CRC (4 hex digits).
    if (p.parameters.size() >= 4)
    {
        p.parameters.resize(p.parameters.size() - 4);
    }
    return p;
}

// 11, 12 and 13 are tested before the last digit, also within larger numbers: 1 gives "1st", 21
// "21st", but 11 "11th" and 112 "112th".
std::string ordinal(std::size_t n)
{
    const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                         : n % 10 == 1                    ? "st"
                         : n % 10 == 2                    ? "nd"
                         : n % 10 == 3                    ? "rd"
                                                          : "th";
    return std::to_string(n) + suffix;
}

bool isQuery(const std::string& name)
{
    return name == "BX" || name == "BX2" || name == "TX";
}

// The commands that belong to registering tool files. settingThatDiffers() uses this to recognise
// that one side has moved on from tool setup while the other still registers a file.
bool isToolSetup(const std::string& name)
{
    return name == "PHRQ" || name == "PVWR" || name == "PINIT" || name == "PENA";
}

// Repeats until every byte is written, since one write() may take only part of them. On false, a
// first part of the bytes may already have gone out.
bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
        {
            // The pty master is non-blocking, so a full buffer shows up as EAGAIN; waiting up to
            // 50 ms for room keeps the retry from spinning.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The device's VER reply names the system; a TCP session is a Vega's.
std::optional<SimulatedSystem> systemOf(const std::vector<ndi::CaptureRecord>& records)
{
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        if (records[i].tag == 'O' && records[i].kind == ndi::TransportKind::Tcp)
        {
            return SimulatedSystem::Vega;
        }
        if (records[i].tag != 'W' || records[i].bytes.rfind("VER:", 0) != 0)
        {
            continue;
        }
        std::string reply;
        // A reply may be spread over several R records, so they are joined before the search;
        // otherwise a name cut between two of them would be missed. The next command or an X
        // record ends the reply.
        for (std::size_t j = i + 1; j < records.size() && records[j].tag != 'W' && records[j].tag != 'X'; ++j)
        {
            if (records[j].tag == 'R')
            {
                reply += records[j].bytes;
            }
        }
        if (reply.find("Aurora") != std::string::npos)
        {
            return SimulatedSystem::Aurora;
        }
        if (reply.find("Polaris") != std::string::npos)
        {
            return SimulatedSystem::Vicra;
        }
    }
    return std::nullopt;
}

} // namespace

// Returns a device that is ready for the host, or nullptr with `error` set. On an early return the
// unique_ptr runs the destructor, which closes the descriptors opened so far. The `stop` callback
// is handed to the reading of the capture only; a running replay is ended by destroying the
// object.
std::unique_ptr<ReplayDevice> ReplayDevice::start(const std::string& path, bool asFastAsAsked,
                                                  std::string& error, const std::function<bool()>& stop)
{
    std::unique_ptr<ReplayDevice> d(new ReplayDevice());
    d->m_path = path;
    d->m_asFast = asFastAsAsked;
    std::string why;
    if (!ndi::readCapture(path, d->m_records, &why, stop))
    {
        // A reading that was stopped passes its message on unchanged, so that it does not read as
        // a broken capture.
        error = why.rfind("stopped", 0) == 0 ? why : "cannot replay " + path + ": " + why;
        return nullptr;
    }
    const ndi::CaptureRecord* first = nullptr;
    for (std::size_t i = 0; i < d->m_records.size(); ++i)
    {
        const ndi::CaptureRecord& r = d->m_records[i];
        if (r.tag == 'O' && !first)
        {
            first = &r;
        }
        if (r.tag == 'W')
        {
            ++d->m_commandsTotal;
            if (isPoll(r.bytes))
            {
                // Overwritten by each poll, so it ends up as the index of the last one;
                // expectCommand() takes the tracking as finished once that record has been
                // answered.
                d->m_lastPoll = i;
            }
        }
        if (r.tag == 'P')
        {
            d->m_published.push_back(r.hostMs);
        }
    }
    d->m_system = systemOf(d->m_records);
    if (!first)
    {
        error = "cannot replay " + path + ": it records no connection (no O record)";
        return nullptr;
    }
    // The first connection record picks the transport for the whole replay; later O records do not
    // change it.
    d->m_serial = first->kind != ndi::TransportKind::Tcp;
    if (::pipe2(d->m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = "cannot replay: no pipe";
        return nullptr;
    }
    if (d->m_serial)
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
        {
            if (master >= 0)
            {
                ::close(master);
            }
            error = "cannot replay: no pseudo-terminal";
            return nullptr;
        }
        d->m_connection = master;
        // The device keeps the slave side open itself, so the terminal does not hang up when the
        // host closes it and opens it again.
        d->m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ::tcgetattr(d->m_slave, &tio);
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(d->m_slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        d->m_device = name;
    }
    else
    {
        d->m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (d->m_listener < 0 ||
            ::bind(d->m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(d->m_listener, 4) != 0 ||
            ::getsockname(d->m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            error = "cannot replay: no loopback TCP port";
            return nullptr;
        }
        // The port was left at 0 for bind(), which lets the system choose a free one;
        // getsockname() then tells which it was. As the socket is already listening, a host can
        // connect before serve() reaches its accept.
        d->m_port = ntohs(address.sin_port);
        d->m_device = "127.0.0.1";
    }
    // Started last, because serve() reads the records and descriptors set above without a lock.
    // The raw pointer stays valid since the destructor joins the thread before the members go.
    d->m_thread = std::thread([raw = d.get()] { raw->serve(); });
    return d;
}

// The order matters: m_stop is set before the wake byte is written, so a thread woken by it sees
// the flag, and the descriptors are closed only after the join, when the thread no longer polls or
// reads them.
ReplayDevice::~ReplayDevice()
{
    m_stop = true;
    if (m_wake[1] >= 0)
    {
        const char byte = 1;
        // Nothing reads this byte back, so the pipe stays readable and every later poll() on it
        // returns at once as well.
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    closeConnection();
    for (int* fd : {&m_listener, &m_slave, &m_wake[0], &m_wake[1]})
    {
        if (*fd >= 0)
        {
            ::close(*fd);
            *fd = -1;
        }
    }
}

std::string ReplayDevice::describe() const
{
    return "replay of " + m_path + " at " + (m_serial ? m_device : m_device + ":" + std::to_string(m_port));
}

// Returns a copy under the lock, because the replay thread may be setting the text while another
// thread asks. Empty as long as the run has followed the capture.
std::optional<std::string> ReplayDevice::divergence() const
{
    std::lock_guard lock(m_mutex);
    return m_divergence;
}

// Keeps the first divergence only, as later ones would merely be its consequences. It runs on the
// replay thread, and its callers return afterwards so that serve() ends.
void ReplayDevice::diverge(const std::string& what)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_divergence)
        {
            m_divergence = what;
        }
    }
    // The host's next commands fail at once instead of waiting for replies that never come.
    closeConnection();
}

// For a pty both ends have to go: with the slave still held open here, the terminal would outlive
// the master's closing only in part. Descriptors are set to -1, so a second call, such as the
// destructor's after diverge(), closes nothing twice.
void ReplayDevice::closeConnection()
{
    if (m_connection >= 0)
    {
        ::close(m_connection);
        m_connection = -1;
    }
    if (m_serial && m_slave >= 0)
    {
        ::close(m_slave);
        m_slave = -1;
    }
    m_pending.clear();
}

// On a serial replay there is nothing to accept: the pty from start() serves all recorded
// connections, so this only checks that it is still open. For TCP it drops the previous socket and
// any unread input, so half a command cannot run into the next session, then blocks until a host
// connects or the wake pipe fires.
bool ReplayDevice::acceptConnection()
{
    if (m_serial)
    {
        return m_connection >= 0;
    }
    if (m_connection >= 0)
    {
        ::close(m_connection);
        m_connection = -1;
    }
    m_pending.clear();
    while (!m_stop)
    {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        {
            return false;
        }
        if (fds[1].revents != 0)
        {
            return false;
        }
        if (fds[0].revents & POLLIN)
        {
            m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_connection >= 0)
            {
                // Without this, small replies could be held back to be merged with later ones,
                // which would distort the recorded timing.
                const int one = 1;
                ::setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
        }
    }
    return false;
}

// Sleeps on the wake pipe rather than with a plain sleep, so destruction cuts a long recorded
// pause short. The time is rounded to whole milliseconds: 0.0126 s waits 13 ms, 0.0004 s not at
// all. Returns false when the replay is to stop.
bool ReplayDevice::waitFor(double seconds)
{
    if (seconds <= 0.0)
    {
        return !m_stop;
    }
    pollfd p{m_wake[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(seconds * 1000.0 + 0.5));
    return !m_stop;
}

// Commands end with a CR; what follows it is kept for the next one.
bool ReplayDevice::readCommand(std::string& command)
{
    char buffer[4096];
    while (!m_stop && m_connection >= 0)
    {
        // Buffered input is searched before polling: if one read brought "A\rB\r", the second
        // command is returned without waiting for new bytes. The CR stays on the command, because
        // the recorded bytes it is compared with have it too.
        const std::size_t cr = m_pending.find('\r');
        if (cr != std::string::npos)
        {
            command = m_pending.substr(0, cr + 1);
            m_pending.erase(0, cr + 1);
            return true;
        }
        pollfd fds[2] = {{m_connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        {
            return false;
        }
        if (fds[1].revents != 0)
        {
            return false;
        }
        // Hang-up and error are let through to read(), which then reports the end of the
        // connection; an interrupted poll() leaves revents at 0 and simply tries again.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            continue;
        }
        const ssize_t n = ::read(m_connection, buffer, sizeof buffer);
        if (n > 0)
        {
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            continue;
        }
        else if (m_serial)
        {
            // No one has the pty open right now (between a probe and the connection): wait.
            waitFor(0.02);
        }
        else
        {
            return false; // the host closed its socket
        }
    }
    return false;
}

// The recorded replies of one command: records first..end-1 (R, and host-side records in between).
// A reply the host read in time comes at once at speed max; after a time-out or a break the host's
// own timing rules, so such replies keep their recorded delay.
void ReplayDevice::answer(std::size_t command, std::size_t first, std::size_t end)
{
    const double sent = m_records[command].seconds;
    // The recorded time up to which the waiting has caught up. With a command at 2.000 s and
    // replies at 2.010 s and 2.015 s, the waits are 10 ms and then 5 ms. At full speed it stays at
    // the command's time until a time-out or break is met, so a reply at 2.700 s after a time-out
    // waits the full 700 ms.
    double at = sent;
    bool hostWaited = false;
    for (std::size_t i = first; i < end && !m_stop; ++i)
    {
        const ndi::CaptureRecord& r = m_records[i];
        if (r.tag == 'T' || r.tag == 'B')
        {
            hostWaited = true;
            continue;
        }
        if (r.tag != 'R')
        {
            continue;
        }
        if (!m_asFast || hostWaited)
        {
            waitFor(r.seconds - at);
            at = r.seconds;
        }
        if (m_connection < 0 || !writeAll(m_connection, r.bytes))
        {
            return;
        }
    }
}

// The records after command `index` up to the next command or connection event: its replies and the
// host's own doings in between.
std::size_t ReplayDevice::repliesEnd(std::size_t index) const
{
    // With a command at 10, a reply at 11, a time-out at 12, a reply at 13 and the next command at
    // 14, this gives 14. Time-outs and breaks do not end the range, because answer() needs to see
    // them.
    std::size_t end = index + 1;
    while (end < m_records.size() && m_records[end].tag != 'W' && m_records[end].tag != 'O' &&
           m_records[end].tag != 'X' && m_records[end].tag != 'C')
    {
        ++end;
    }
    return end;
}

namespace
{
std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Called after the last recorded poll is answered and again when the records run out, which also
// covers a capture without polls. The exchange lets only the first call set the time.
void ReplayDevice::markPollsDone()
{
    if (!m_pollsDone.exchange(true))
    {
        m_doneAtNs = steadyNs();
    }
}

// Over means that the host has polled again after the last recorded poll, which shows it has taken
// that reply, or that one second (in nanoseconds) has passed without it doing so.
bool ReplayDevice::trackingOver() const
{
    return m_pollsDone && (m_queriedAfterDone || steadyNs() - m_doneAtNs >= 1000000000);
}

// Which of the run's settings makes the plugin send `sent` where the capture has record `index`, in the
// user's words; empty when it cannot be told.
std::string ReplayDevice::settingThatDiffers(const std::string& sent, std::size_t index) const
{
    const Parts got = partsOf(sent);
    Parts want = partsOf(m_records[index].bytes);
    // A query where the recording has something else first (BX2 reads the alerts before its first
    // query): the recording's next query is what it is compared with.
    if (isQuery(got.name) && !isQuery(want.name))
    {
        for (std::size_t i = index; i < m_records.size(); ++i)
        {
            if (m_records[i].tag == 'W' && isPoll(m_records[i].bytes))
            {
                const Parts next = partsOf(m_records[i].bytes);
                // The later query replaces `want` only if one side uses TX and the other does not.
                // Otherwise the record really expected is kept, so the tests below judge what
                // stood at this point of the capture.
                if ((next.name == "TX") != (got.name == "TX"))
                {
                    want = next;
                }
                break;
            }
        }
    }
    // From here on the first test that fits wins, so the specific causes come before the general
    // ones; the plain "command differs" near the end would otherwise hide them.
    if (isQuery(got.name) && isQuery(want.name) && (got.name == "TX") != (want.name == "TX"))
    {
        return want.name != "TX" ? "text mode differs: the recording polled for binary replies (" +
                                       want.name + "), this run for text replies (TX: --text-mode)"
                                 : "text mode differs: the recording polled for text replies (TX: "
                                   "--text-mode), this run for binary ones (" +
                                       got.name + ")";
    }
    if (isQuery(got.name) && isQuery(want.name) && got.name != want.name)
    {
        return "the query differs: the recording polled with " + want.name + ", this run with " + got.name +
               " (another API revision of the device, or another plugin version)";
    }
    if (got.name == "COMM" && want.name == "COMM" && !got.parameters.empty() && !want.parameters.empty() &&
        got.parameters[0] != want.parameters[0])
    {
        return std::string("the rate differs: the recording used --rate ") + want.parameters[0] +
               ", this run --rate " + got.parameters[0];
    }
    if (got.name == "VSEL" && want.name == "VSEL")
    {
        // The device numbers its volumes from 1, --range from 0.
        const auto range = [](const std::string& volume)
        {
            char* end = nullptr;
            const long n = std::strtol(volume.c_str(), &end, 10);
            // Volume "2" becomes range "1". Text that is not entirely a number, or a number below
            // 1, is quoted as it stands: "x" gives "of volume x".
            return end != volume.c_str() && *end == '\0' && n >= 1 ? std::to_string(n - 1)
                                                                   : "of volume " + volume;
        };
        return "the range differs: the recording used --range " + range(want.parameters) +
               ", this run --range " + range(got.parameters);
    }
    if (got.name == "PVWR" && want.name == "PVWR" && got.parameters.size() >= 2 &&
        want.parameters.size() >= 2)
    {
        // The tool files are uploaded one after the other, each to the port handle the device gave it.
        std::vector<std::string> handles;
        // Counts the distinct port handles written to up to and including this command. A file
        // takes several PVWR commands with the same first two characters, so handles 0A, 0A, 0B
        // make this the 2nd file.
        for (std::size_t i = 0; i <= index; ++i)
        {
            if (m_records[i].tag != 'W')
            {
                continue;
            }
            const Parts p = partsOf(m_records[i].bytes);
            if (p.name == "PVWR" && p.parameters.size() >= 2 &&
                std::find(handles.begin(), handles.end(), p.parameters.substr(0, 2)) == handles.end())
            {
                handles.push_back(p.parameters.substr(0, 2));
            }
        }
        return "the tool file of port " + want.parameters.substr(0, 2) + " (the " + ordinal(handles.size()) +
               " tool file uploaded) differs from the recording's";
    }
    // Still asking for a port handle when the recording has left tool setup means an extra file;
    // the test after it is the same with the sides exchanged.
    if (got.name == "PHRQ" && !isToolSetup(want.name))
    {
        return "this run registers more tool files than the recording";
    }
    if (want.name == "PHRQ" && !isToolSetup(got.name))
    {
        return "this run registers fewer tool files than the recording";
    }
    if (got.name == "PVWR" && want.name != "PVWR")
    {
        return "a tool file is larger in this run than in the recording";
    }
    if (want.name == "PVWR" && got.name != "PVWR")
    {
        return "a tool file is smaller in this run than in the recording";
    }
    if (isQuery(got.name) && got.name == want.name)
    {
        return "the reply options differ (another algorithm or plugin version)";
    }
    if (got.name == want.name)
    {
        return "the " + got.name + " command differs";
    }
    return {};
}

// Waits for the command of record `index`, answers it and sets `next` to the record where serve()
// goes on. On false `next` is untouched and serve() has to end: either the replay was stopped or a
// divergence has been noted.
bool ReplayDevice::expectCommand(std::size_t index, std::size_t& next)
{
    const ndi::CaptureRecord& expected = m_records[index];
    const std::size_t end = repliesEnd(index);
    while (true)
    {
        std::string command;
        if (!readCommand(command))
        {
            // A failed read while stopping comes from the destructor and is no divergence.
            // m_commands counts the commands already answered, so the one awaited is number
            // m_commands + 1.
            if (!m_stop)
            {
                diverge("the plugin closed the connection where the capture has " + shown(expected.bytes) +
                        " (command " + std::to_string(m_commands + 1) + " of " +
                        std::to_string(m_commandsTotal) + ")");
            }
            return false;
        }
        // The whole byte string has to match, CRC and CR included. This test comes first so that a
        // poll recorded at this place moves the replay forward instead of being taken for a
        // repeat.
        if (command == expected.bytes)
        {
            ++m_commands;
            answer(index, index + 1, end);
            next = end;
            if (index == m_lastPoll)
            {
                markPollsDone();
            }
            return true;
        }
        // Past the recorded tracking the host polls on until it is stopped: the frame stays.
        if (m_pollsDone && m_lastPoll != kNoPoll && command == m_records[m_lastPoll].bytes)
        {
            // The last poll's recorded replies are sent again and the loop goes on waiting for the
            // same record, so neither the position nor m_commands moves. The kNoPoll check above
            // keeps a capture without polls from being indexed with it.
            m_queriedAfterDone = true;
            answer(m_lastPoll, m_lastPoll + 1, repliesEnd(m_lastPoll));
            continue;
        }
        // A run that ends before the recorded one closes early: its closing commands are further on.
        if (m_hostCloses)
        {
            // Looks for the first later record with exactly these bytes and goes on behind its
            // replies; the records in between are skipped. If record 40 is awaited and the command
            // is that of record 90, answered by 91 alone, the replay continues at 92.
            std::size_t later = index + 1;
            while (later < m_records.size() &&
                   !(m_records[later].tag == 'W' && m_records[later].bytes == command))
            {
                ++later;
            }
            if (later < m_records.size())
            {
                const std::size_t laterEnd = repliesEnd(later);
                ++m_commands;
                answer(later, later + 1, laterEnd);
                next = laterEnd;
                return true;
            }
        }
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", expected.seconds);
        const std::string setting = settingThatDiffers(command, index);
        diverge((setting.empty() ? std::string() : setting + "; ") + "the plugin sent " + shown(command) +
                " where the capture has " + shown(expected.bytes) + " (command " +
                std::to_string(m_commands + 1) + " of " + std::to_string(m_commandsTotal) + ", at " + at +
                " s)");
        return false;
    }
}

// The body of the replay thread. A command record moves `next` past its replies, so the R case
// does not send them a second time; the other cases advance by one record.
void ReplayDevice::serve()
{
    for (std::size_t i = 0; i < m_records.size() && !m_stop;)
    {
        const ndi::CaptureRecord& r = m_records[i];
        std::size_t next = i + 1;
        switch (r.tag)
        {
        case 'O':
            if (!acceptConnection())
            {
                return;
            }
            break;
        case 'W':
            // Its replies are sent with it; next is the record after them.
            if (!expectCommand(i, next))
            {
                return;
            }
            break;
        case 'R':
            // Bytes before any command (the device spoke first).
            if (m_connection >= 0)
            {
                writeAll(m_connection, r.bytes);
            }
            break;
        case 'C':
            // The device hung up here.
            if (!m_serial)
            {
                ::close(m_connection);
                m_connection = -1;
            }
            break;
        default:
            break; // host-side records: flushes, line changes, time-outs, breaks, closes
        }
        i = next;
    }
    // Needed for a capture that has no poll, where expectCommand() never gets to mark the end of
    // the tracking.
    markPollsDone();
    // The capture is over; whatever the host still sends is not in it.
    std::string command;
    // Waits for the host to close or the replay to stop. One complete command is enough for a
    // divergence, so the loop body runs at most once; the repeating of the last poll happens in
    // expectCommand(), while a further recorded command is still awaited.
    while (!m_stop && readCommand(command))
    {
        diverge("the capture ends before this run: the plugin sent " + shown(command) +
                " after its last record (" + std::to_string(m_commandsTotal) + " commands)");
        return;
    }
}

} // namespace nditrack
