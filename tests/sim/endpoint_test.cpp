// The simulator over real loopback sockets, pseudo-terminals and its in-memory endpoint, driven
// with raw bytes; faults; several simulators at once; the ndi-sim command.

#include <ndisim/Simulator.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

using namespace ndisim;
using namespace std::chrono_literals;

namespace
{

using Clock = std::chrono::steady_clock;

// Ends the command as the device expects it: CRC digits over the text, colon included, then CR.
// "INIT:" becomes "INIT:E3A5\r", the bytes the first test sends by hand in three pieces.
std::string withCrc(const std::string& command)
{
    return command + crcDigits(command) + "\r";
}

// Reads one reply (text up to CR, or a whole binary reply) from fd by the deadline.
std::string readReply(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::string reply;
    while (Clock::now() < deadline)
    {
        if (reply.size() >= 6 && static_cast<unsigned char>(reply[0]) == 0xC4 &&
            static_cast<unsigned char>(reply[1]) == 0xA5)
        {
            // Length field, low byte first. It counts the body alone; six header bytes before it
            // and two CRC bytes after it make up the 8 below, so 03 00 means a reply of 11 bytes.
            const std::size_t n =
                static_cast<unsigned char>(reply[2]) | (static_cast<unsigned char>(reply[3]) << 8);
            if (reply.size() >= n + 8)
            {
                return reply;
            }
        }
        else if (!reply.empty() && reply.back() == '\r')
        {
            return reply;
        }
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The clock can pass the deadline after the loop's test, and poll takes a negative timeout
        // as an endless wait; zero would spin through the last millisecond. Hence at least 1 ms.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
        {
            continue;
        }
        char c = 0;
        // One byte at a time, so that whatever follows the reply stays queued for the next call.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
        {
            break;
        }
        reply += c;
    }
    // A timeout or a closed line also ends here, with the part that came so far, so a failed
    // comparison shows it.
    return reply;
}

// Everything that arrives within the window (for "nothing comes" checks).
std::string drain(int fd, std::chrono::milliseconds window)
{
    std::string out;
    const auto deadline = Clock::now() + window;
    // Runs to the end of the window even after bytes have come, to catch late ones; expecting ""
    // therefore costs the whole window. A closed line ends it early.
    while (Clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0)
        {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
            {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    return out;
}

// Reads until `count` bytes came (or the deadline, which only guards against a hang).
std::string readBytes(int fd, std::size_t count, std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < count && Clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0)
        {
            char buf[256];
            // Capped at what is missing: with 5 of 9 bytes in, at most 4 are read. Junk replies
            // carry no CR, so a byte count has to say where they end.
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0)
            {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    return out;
}

// A short write counts as a failure; there is no retry. ASSERT_EQ leaves just this helper, which
// must return void for it: the calling test is marked failed but runs on.
void writeAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Returns a connected descriptor that the caller closes, or -1. A failed socket() ends there too,
// because connect on -1 fails.
int connectTcp(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raw mode matters: otherwise the terminal could turn an incoming CR into a newline, and readReply
// would miss the end of its reply. A pty moves bytes regardless of the speed set, but the
// simulator compares that setting with its own speed. O_NOCTTY keeps the port from becoming the
// controlling terminal.
int openSerial(const std::string& path, speed_t speed = B9600)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
    {
        return -1;
    }
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Reads the settings back first, so raw mode stays and just the two speeds change.
void setSpeed(int fd, speed_t speed)
{
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
}

SimulatorConfig configFor(SystemKind kind)
{
    SimulatorConfig config;
    config.device.system = kind;
    return config;
}

} // namespace

TEST(TcpEndpoint, AnswersSplitCommandsAndGarbageAndKeepsServing)
{
    Simulator sim(configFor(SystemKind::Vega));
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the call
    // must hand back the real number for the client to use.
    const auto port = sim.listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    ASSERT_NE(*port, 0);
    // Loopback only; nothing is bound elsewhere.
    EXPECT_FALSE(sim.listenTcp("0.0.0.0", 0).has_value());
    EXPECT_FALSE(sim.listenTcp("not an address", 0).has_value());
    const int fd = connectTcp(*port);
    ASSERT_GE(fd, 0);
    // Three writes, one command: the device has to collect the pieces until the CR. The log below
    // holds them as the single line "INIT:E3A5".
    writeAll(fd, "INI");
    writeAll(fd, "T:E3");
    writeAll(fd, "A5\r");
    EXPECT_EQ(readReply(fd, 5s), "OKAYA896\r");
    // Thirteen bytes ending in CR, which makes them a complete if meaningless command: it gets an
    // error reply and an entry in the log.
    writeAll(fd, std::string("\x01\xFF garbage \x7F\r", 13));
    EXPECT_EQ(readReply(fd, 5s), errorReply(error::InvalidCommand));
    writeAll(fd, "INIT:0000\r");
    EXPECT_EQ(readReply(fd, 5s), errorReply(error::InvalidCrc));
    writeAll(fd, withCrc("TSTART:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    // With a blank instead of the colon the command carries no CRC, hence no withCrc here.
    writeAll(fd, "BX 0001\r");
    const std::string bx = readReply(fd, 5s);
    // Asserted before bytes 0 and 6 are indexed. Byte 6 is the first after the six-byte header and
    // holds the number of tools.
    ASSERT_GE(bx.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(bx[0]), 0xC4);
    EXPECT_EQ(static_cast<unsigned char>(bx[6]), 0u); // no tools yet
    // A second client at the same time talks to the same device.
    const int other = connectTcp(*port);
    ASSERT_GE(other, 0);
    // The first client started tracking; that a stop from the second takes the mode back to
    // Initialised shows both connections acting on one device state.
    writeAll(other, withCrc("TSTOP:"));
    EXPECT_EQ(readReply(other, 5s), okayReply());
    EXPECT_EQ(sim.mode(), DeviceMode::Initialised);
    ::close(other);
    ::close(fd);
    const auto lines = sim.commandLines();
    // INIT, the garbage, INIT with the bad CRC, TSTART, BX and TSTOP, over both connections.
    // Rejected commands count too, which puts INIT:0000 at index 2 and BX at index 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "INIT:E3A5");
    EXPECT_EQ(lines[4], "BX 0001");
    EXPECT_FALSE(sim.commandLog()[2].crcOk);
}

TEST(TcpEndpoint, FaultsSwitchedAtRunTime)
{
    Simulator sim(configFor(SystemKind::Vega));
    const auto port = sim.listenTcp();
    ASSERT_TRUE(port);
    int fd = connectTcp(*port);
    ASSERT_GE(fd, 0);

    Faults f;
    f.silent = true;
    sim.setFaults(f);
    writeAll(fd, withCrc("INIT:"));
    // Waits until INIT has reached the simulator; otherwise the silence that follows could just
    // mean that the command had not arrived yet.
    EXPECT_TRUE(sim.waitForCommand("INIT", 5s));
    EXPECT_EQ(drain(fd, 300ms), "");

    // Starting again from a blank Faults{} clears the previous fault. The SFLIST step below skips
    // this and so runs with the PHSR fault still set.
    f = Faults{};
    f.corruptCrc = 1;
    sim.setFaults(f);
    writeAll(fd, withCrc("INIT:"));
    const std::string corrupted = readReply(fd, 5s);
    // Four letters, four CRC digits and the CR. The letters are intact, so the difference from
    // okayReply() lies after them.
    ASSERT_EQ(corrupted.size(), 9u);
    EXPECT_EQ(corrupted.substr(0, 4), "OKAY");
    EXPECT_NE(corrupted, okayReply());
    writeAll(fd, withCrc("INIT:")); // only the next reply was corrupted
    EXPECT_EQ(readReply(fd, 5s), okayReply());

    f = Faults{};
    f.garbage = 1;
    sim.setFaults(f);
    writeAll(fd, withCrc("INIT:"));
    // As many junk bytes as the reply had.
    const std::string junk = readBytes(fd, okayReply().size(), 5s);
    EXPECT_EQ(junk.size(), okayReply().size());
    EXPECT_EQ(junk.find('\r'), std::string::npos);

    f = Faults{};
    // Keyed by the bare command name, without colon or parameters, so PHSR:00 matches.
    f.errorFor["PHSR"] = 0x2D;
    sim.setFaults(f);
    writeAll(fd, withCrc("PHSR:00"));
    EXPECT_EQ(readReply(fd, 5s), errorReply(0x2D));
    // Given without CRC: the simulator adds the digits and the CR, as textReply does. INIT, named
    // in neither map, is answered as usual.
    f.replyFor["SFLIST"] = "1X";
    sim.setFaults(f);
    writeAll(fd, withCrc("SFLIST:03"));
    EXPECT_EQ(readReply(fd, 5s), textReply("1X"));
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());

    // A slow answer: nothing within a short wait, the reply after the delay.
    f = Faults{};
    f.replyDelay = 1500ms;
    sim.setFaults(f);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(drain(fd, 200ms), "");
    EXPECT_EQ(readReply(fd, 10s), okayReply());

    f = Faults{};
    f.dropAfter = 1;
    sim.setFaults(f);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    writeAll(fd, withCrc("INIT:"));
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    // poll also wakes for a closed connection, and read then gives 0. Polling first bounds the
    // wait at 5 s, where a bare read could block.
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    EXPECT_EQ(::read(fd, &c, 1), 0); // closed by the device
    ::close(fd);

    // Dropped on request; the server still accepts new connections afterwards.
    sim.setFaults(Faults{});
    fd = connectTcp(*port);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    sim.dropConnections();
    // p still holds the closed descriptor of the earlier connection.
    p.fd = fd;
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
    fd = connectTcp(*port);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    ::close(fd);
}

TEST(PtyEndpoint, AnswersAtTheDeviceSpeedOnly)
{
    SimulatorConfig config = configFor(SystemKind::Vicra);
    Simulator sim(config);
    const auto path = sim.openPty();
    ASSERT_TRUE(path.has_value());
    const int fd = openSerial(*path);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    // The switch takes effect after the reply: OKAY still comes at 9600, and the device listens at
    // 115200 from then on.
    writeAll(fd, withCrc("COMM:50001"));
    EXPECT_EQ(readReply(fd, 5s), okayReply()); // still at 9600
    EXPECT_EQ(sim.baud(), 115200u);
    // The host did not follow: the device hears junk and answers junk, without a CR.
    writeAll(fd, withCrc("INIT:"));
    const std::string junk = readBytes(fd, 9, 5s); // the simulator's nine junk bytes
    EXPECT_EQ(junk.size(), 9u);
    EXPECT_EQ(junk.find('\r'), std::string::npos);
    EXPECT_FALSE(sim.commandLog().back().understood);
    setSpeed(fd, B115200);
    writeAll(fd, withCrc("PHSR:00"));
    EXPECT_EQ(readReply(fd, 5s), textReply("00"));
    writeAll(fd, withCrc("COMM:00000"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    // Same order on the way down: read OKAY at the old speed, then change the host. The device
    // must end at 9600, because openSerial sets that speed again for the reopened port below.
    setSpeed(fd, B9600);
    writeAll(fd, withCrc("PHSR:00"));
    EXPECT_EQ(readReply(fd, 5s), textReply("00"));
    ::close(fd);

    // The pty stays usable after the client closed it (a probe opens and closes ports).
    const int again = openSerial(*path);
    ASSERT_GE(again, 0);
    writeAll(again, withCrc("INIT:"));
    EXPECT_EQ(readReply(again, 5s), okayReply());
    ::close(again);
}

TEST(PtyEndpoint, SilenceOnSpeedMismatchAndPacedReplies)
{
    SimulatorConfig config = configFor(SystemKind::Aurora);
    config.onSpeedMismatch = MismatchReply::Silence;
    config.paceAtLineSpeed = true;
    Simulator sim(config);
    const auto path = sim.openPty();
    ASSERT_TRUE(path);
    // The device starts at 9600, so INIT is lost here; it must not spoil the answer to the next
    // one.
    const int fd = openSerial(*path, B19200);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(drain(fd, 300ms), "");
    setSpeed(fd, B9600);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    writeAll(fd, withCrc("SFLIST:03"));
    // At 9600 baud a byte takes about 1 ms, so the paced list gets a longer deadline. Pacing must
    // not alter its content.
    const std::string volumes = readReply(fd, 10s);
    EXPECT_EQ(volumes, textReply(encodeSflist(defaultVolumes())));
    ::close(fd);
}

// Holds one speed in two forms: the termios constant for the host's port, and the plain number
// that is compared with sim.baud() and gives the wire time.
struct PacedCase
{
    const char* comm; // the COMM command that sets the speed
    speed_t speed;
    std::uint32_t baud;
};

// Empty but needed: it ties the parameter type to the test, and GetParam() comes from its base.
class PacedPty : public ::testing::TestWithParam<PacedCase>
{
};

// A paced reply takes at least its wire time: measured from the moment the command was written, its
// last byte never comes before bytes x 10 / baud. (A lower bound only: a slow machine can only make
// it later.)
TEST_P(PacedPty, NoReplyArrivesBeforeTheLineCouldDeliverIt)
{
    const PacedCase c = GetParam();
    SimulatorConfig config = configFor(SystemKind::Vicra);
    config.paceAtLineSpeed = true;
    config.device.strayMarkers = 20;
    Simulator sim(config);
    const auto path = sim.openPty();
    ASSERT_TRUE(path);
    const int fd = openSerial(*path);
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    ASSERT_EQ(readReply(fd, 5s), okayReply());
    writeAll(fd, withCrc(c.comm));
    ASSERT_EQ(readReply(fd, 5s), okayReply());
    setSpeed(fd, c.speed);
    ASSERT_EQ(sim.baud(), c.baud);
    writeAll(fd, withCrc("TSTART:"));
    ASSERT_EQ(readReply(fd, 5s), okayReply());

    // Ten bits per byte: a start bit, eight data bits and a stop bit. At 115200 baud that is about
    // 86.8 µs, so 200 bytes need at least 17.4 ms; at 921600 they need about 2.2 ms.
    const double secondsPerByte = 10.0 / c.baud;
    int replies = 0;
    for (const char* command : {"BX:1801", "SFLIST:03", "BX:1801", "TX:1001", "VER:4", "BX:1801"})
    {
        // Taken before the write: the device cannot start its reply any sooner.
        const auto written = Clock::now();
        writeAll(fd, withCrc(command));
        // Collected here and not by readReply, because the arrival time of the last bytes is
        // needed. A binary reply is complete at its length field plus 8, a text reply at its CR.
        std::string reply;
        Clock::time_point last{};
        const auto deadline = written + 10s;
        while (Clock::now() < deadline)
        {
            const bool binary = reply.size() >= 4 && static_cast<unsigned char>(reply[0]) == 0xC4;
            if (binary && reply.size() >= 8u + (static_cast<unsigned char>(reply[2]) |
                                                (static_cast<unsigned char>(reply[3]) << 8)))
                break;
            if (!binary && !reply.empty() && reply.back() == '\r')
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ASSERT_GT(n, 0);
            // Taken after read returned and overwritten by later chunks, so it ends as the arrival
            // of the final bytes or slightly later, which cannot make a good reply look too early.
            last = Clock::now();
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // An empty reply would make the wire time 0 and the ratio below meaningless.
        ASSERT_FALSE(reply.empty()) << command;
        const double wire = static_cast<double>(reply.size()) * secondsPerByte;
        const double took = std::chrono::duration<double>(last - written).count();
        EXPECT_GE(took / wire, 1.0) << command << ": " << reply.size() << " bytes at " << c.baud;
        ++replies;
    }
    EXPECT_EQ(replies, 6);
    ::close(fd);
}

// The lambda names the runs "115200" and "921600"; gtest wants such names distinct and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Speeds, PacedPty,
                         ::testing::Values(PacedCase{"COMM:50000", B115200, 115200},
                                           PacedCase{"COMM:60000", B921600, 921600}),
                         [](const auto& info) { return std::to_string(info.param.baud); });

TEST(PtyEndpoint, SeveralSimulatorsAtOnce)
{
    Simulator vicra(configFor(SystemKind::Vicra));
    Simulator aurora(configFor(SystemKind::Aurora));
    Simulator spectra(configFor(SystemKind::Spectra));
    const auto a = vicra.openPty();
    const auto b = aurora.openPty();
    const auto c = spectra.openPty();
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    int fds[3] = {openSerial(*a), openSerial(*b), openSerial(*c)};
    // The three commands are out before a reply is read, so the simulators are at work together.
    // 65EE is the CRC of "VER:0".
    for (int fd : fds)
    {
        ASSERT_GE(fd, 0);
        writeAll(fd, "VER:065EE\r");
    }
    EXPECT_NE(readReply(fds[0], 5s).find("Polaris Vicra"), std::string::npos);
    EXPECT_NE(readReply(fds[1], 5s).find("Aurora"), std::string::npos);
    EXPECT_NE(readReply(fds[2], 5s).find("Polaris Spectra"), std::string::npos);
    for (int fd : fds)
    {
        ::close(fd);
    }
    // State shared between the simulators would show the other devices' commands here as well.
    EXPECT_EQ(vicra.commandLines(), std::vector<std::string>{"VER:065EE"});
    EXPECT_EQ(aurora.commandLines(), std::vector<std::string>{"VER:065EE"});
}

TEST(InMemoryEndpoint, BreakResetsAndSpeedMismatchGivesGarbage)
{
    Simulator sim(configFor(SystemKind::Spectra));
    // The simulator keeps the endpoint and hands out a reference, which is used again after the
    // drop below to ask closed().
    InMemoryEndpoint& line = sim.openInMemory();
    line.write(withCrc("COMM:40000"));
    EXPECT_EQ(line.readReply(), okayReply());
    line.setHostBaud(9600); // the host stayed at 9600
    line.write(withCrc("INIT:"));
    const std::string junk = line.readReply(300ms);
    EXPECT_EQ(junk.find('\r'), std::string::npos);
    // The break gets through although the speeds differ, and takes the device back to 9600, where
    // the host already is; hence the reset reply and the next INIT are readable.
    line.sendBreak();
    EXPECT_EQ(line.readReply(), resetReply());
    EXPECT_EQ(sim.baud(), 9600u);
    line.write(withCrc("INIT:"));
    EXPECT_EQ(line.readReply(), okayReply());
    EXPECT_EQ(sim.mode(), DeviceMode::Initialised);
    // A drop closes this endpoint; one opened afterwards works.
    sim.dropConnections();
    // Writing to the closed endpoint is allowed, but the command is lost and readReply gives an
    // empty string.
    line.write(withCrc("INIT:"));
    EXPECT_TRUE(line.closed());
    EXPECT_EQ(line.readReply(100ms), "");
    InMemoryEndpoint& fresh = sim.openInMemory();
    fresh.write(withCrc("INIT:"));
    EXPECT_EQ(fresh.readReply(), okayReply());
}

TEST(Simulator, ManualFrameClockAndObserver)
{
    SimulatorConfig config = configFor(SystemKind::Vega);
    // Passing time no longer moves the frame number: it stays at 500 until advanceFrames(25) makes
    // it 525, and the log stamps TX with that.
    config.realTimeClock = false;
    config.firstFrame = 500;
    Simulator sim(config);
    std::vector<std::string> seen;
    std::vector<std::size_t> sizes;
    // Guards both vectors, since the observer may be called from another thread than the one that
    // checks them.
    std::mutex seenMutex;
    sim.setCommandObserver(
        [&](const LoggedCommand& c)
        {
            std::lock_guard lock(seenMutex);
            seen.push_back(c.name);
            sizes.push_back(c.replyBytes);
        });
    InMemoryEndpoint& line = sim.openInMemory();
    // Two commands in one write must give two replies, and one readReply call returns one of them.
    line.write(withCrc("INIT:") + withCrc("TSTART:"));
    EXPECT_EQ(line.readReply(), okayReply());
    EXPECT_EQ(line.readReply(), okayReply());
    EXPECT_EQ(sim.currentFrame(), 500u);
    sim.advanceFrames(25);
    EXPECT_EQ(sim.currentFrame(), 525u);
    line.write(withCrc("TX:1001"));
    const std::string tx = line.readReply();
    EXPECT_EQ(tx.substr(0, 2), "00");
    EXPECT_EQ(sim.commandLog().back().frame, 525u);
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"INIT", "TSTART", "TX"}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{okayReply().size(), okayReply().size(), tx.size()}));
}

TEST(Simulator, RealTimeFrameClockAdvancesAtTheRate)
{
    SimulatorConfig config = configFor(SystemKind::Vega);
    config.device.frameRateHz = 1000.0;
    Simulator sim(config);
    const std::uint32_t first = sim.currentFrame();
    const auto deadline = Clock::now() + 10s;
    // 20 frames at 1000 Hz take about 20 ms; polling up to a far deadline lets a slow machine
    // pass.
    while (sim.currentFrame() < first + 20 && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(sim.currentFrame(), first + 20);
    EXPECT_EQ(sim.frameRate(), 1000.0);
}

// The in-process stamp of each frame: the current frame became ready before it was read, the next one
// after; frames follow each other by the period, also after a rate change.
TEST(Simulator, TellsWhenEachFrameBecameReady)
{
    SimulatorConfig config = configFor(SystemKind::Vega);
    config.device.frameRateHz = 200.0;
    Simulator sim(config);
    // The first round runs at 200 Hz, a period of 5 ms; its end sets 50 Hz, so the second checks
    // 20 ms.
    for (int round = 0; round < 2; ++round)
    {
        // before and after bracket the moment the frame number was read. The current frame was
        // ready by then, so not later than after; the next was not, so its time lies past before.
        // A slow machine only widens the bracket.
        const auto before = Clock::now();
        const std::uint32_t current = sim.currentFrame();
        const auto after = Clock::now();
        const auto ready = sim.frameReadyTime(current);
        const auto next = sim.frameReadyTime(current + 1);
        ASSERT_TRUE(ready && next);
        EXPECT_LE(*ready, after);
        EXPECT_GT(*next, before);
        const double period = 1.0 / sim.frameRate();
        EXPECT_NEAR(std::chrono::duration<double>(*next - *ready).count(), period, 1e-6);
        const std::uint32_t beforeChange = sim.currentFrame();
        sim.setFrameRate(50.0);
        // A rate change starts a new time base, and frames from before it lose their ready time.
        // The second round sets 50 Hz again and expects the same, so an unchanged rate counts too.
        EXPECT_FALSE(sim.frameReadyTime(beforeChange - 1).has_value()) << "before the rate change";
    }

    config.realTimeClock = false;
    Simulator manual(config);
    EXPECT_FALSE(manual.frameReadyTime(manual.currentFrame()).has_value());
}

namespace
{

// Runs ndi-sim with arguments; returns its pid and a read end of its standard output.
pid_t spawnSim(const std::vector<std::string>& args, int& out)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
    {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<std::string> all = {std::string(ZNDI_BIN_DIR) + "/ndi-sim"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // Pointers are taken after the last insertion, since growth of the vector could move the
        // strings. They must stay alive until execv, which also needs the null pointer at the end.
        for (std::string& a : all)
        {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end, so reading reaches end of file once the child is gone.
    // The caller closes out and collects the pid with waitExit.
    out = pipeFds[0];
    return pid;
}

std::string readLine(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
        {
            continue;
        }
        char c = 0;
        if (::read(fd, &c, 1) <= 0 || c == '\n')
        {
            break;
        }
        line += c;
    }
    return line;
}

// Polls for about 10 s (500 x 20 ms). Returns the exit code, -1 if a signal ended the process, or
// -2 if it had to be killed. Expecting 0 after SIGTERM or SIGINT thus shows that the command
// caught the signal and left by itself.
int waitExit(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 500; ++i)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

} // namespace

TEST(NdiSimCommand, TcpAndPtyAnnounceWhereTheyListenAndStopOnSignals)
{
    int out = -1;
    pid_t pid = spawnSim({"--system", "vega", "--listen", "127.0.0.1:0", "--error", "PINIT=0D"}, out);
    ASSERT_GT(pid, 0);
    const std::string first = readLine(out, 10s);
    unsigned port = 0;
    char host[64] = {};
    // Reading the announcement also makes sure that the port is open before connecting. %63s
    // leaves room for the terminating null in host.
    ASSERT_EQ(std::sscanf(first.c_str(), "listening tcp %63s %u", host, &port), 2) << first;
    EXPECT_STREQ(host, "127.0.0.1");
    const int fd = connectTcp(static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0);
    writeAll(fd, withCrc("INIT:"));
    EXPECT_EQ(readReply(fd, 5s), okayReply());
    writeAll(fd, withCrc("PINIT:01"));
    EXPECT_EQ(readReply(fd, 5s), errorReply(0x0D));
    ::close(fd);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    ::close(out);

    pid = spawnSim({"--system", "aurora", "--pty", "--aurora-tool", "3:610029", "--aurora-tool",
                    "4.1:610066:late", "--plug-delay", "600"},
                   out);
    ASSERT_GT(pid, 0);
    const std::string line = readLine(out, 10s);
    // rfind with position 0 can match at the start alone, which makes it a prefix test; the rest
    // of the line is the path to open.
    ASSERT_EQ(line.rfind("listening pty /dev/", 0), 0u) << line;
    const int serial = openSerial(line.substr(std::string("listening pty ").size()));
    ASSERT_GE(serial, 0);
    writeAll(serial, withCrc("INIT:"));
    EXPECT_EQ(readReply(serial, 5s), okayReply());
    writeAll(serial, withCrc("PHSR:00"));
    EXPECT_EQ(readReply(serial, 5s), textReply("010A001")); // the late sensor is not plugged in yet
    ::close(serial);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0);
    ::close(out);

    pid = spawnSim({"--help"}, out);
    EXPECT_NE(readLine(out, 10s).find("usage: ndi-sim"), std::string::npos);
    EXPECT_EQ(waitExit(pid), 0);
    ::close(out);
    // An unknown system must end the command by itself with code 2, without a signal.
    pid = spawnSim({"--system", "nonsense", "--pty"}, out);
    EXPECT_EQ(waitExit(pid), 2);
    ::close(out);
}
