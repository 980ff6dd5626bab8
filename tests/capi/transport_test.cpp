// The real transports: TCP over loopback against a scripted peer, and the serial line over a
// pseudo-terminal pair (the client opens the slave as its port; the test plays the device on the
// master). Time-outs here are guards against hangs only; nothing asserts how long anything took.

#include "Peers.h"
#include "SerialLine.h"
#include "Vectors.h"

#include <ndi/Capture.h>
#include <ndi/Connection.h>
#include <ndi/ScriptedTransport.h>
#include <ndi/SerialPorts.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

using namespace capitest;
using namespace std::chrono_literals;

namespace
{
// Throws when no case has the name. The constants below call it while the program starts, where
// nothing catches the exception, so a renamed vector ends the whole test program before the first
// test runs. It returns a copy, so the result does not depend on the list that cases() gave.
json findCase(const char* file, const std::string& name)
{
    for (const json& c : cases(file))
    {
        if (c["name"] == name)
        {
            return c;
        }
    }
    throw std::runtime_error("no case " + name);
}

// The one BX exchange that the transport tests share. The next two constants read from it, and
// objects in one source file are initialised from top to bottom, so it has to stay first.
const json kBx = findCase("bx_replies.json", "bx_180F_valid_missing_disabled_4strays");
const std::string kBxCommandBytes = kBx["command_bytes"];
const std::string kBxReply = replyBytes(kBx);

// Only builds a name; no file is created. The process id keeps parallel test runs apart and the
// counter keeps calls within one process apart: the first two calls in process 4711 with "x" end
// in x-4711-0 and x-4711-1.
std::string uniqueTempPath(const char* stem)
{
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() /
            (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
        .string();
}

// Looks at the BX data the connection holds, not at the outcome of the last command, so the tests
// also call it after a failed poll to show that the earlier data is still there. A failing ASSERT
// in here leaves only this helper; the calling test goes on.
void expectBxDecoded(ndi::Connection* c)
{
    // Entry 0 of the vector is compared with what the getters give for handle 1, so the shared
    // vector must list handle 1 first.
    const json& h = kBx["reply_structure"]["handles"][0];
    float t[8];
    ASSERT_EQ(ndi::bxTransform(c, 1, t), ndi::kTransformValid);
    EXPECT_EQ(t[4], h["transform"][4].get<float>());
    EXPECT_EQ(ndi::bxFrame(c, 1), h["frame"].get<unsigned>());
    EXPECT_EQ(ndi::bxStrayCount(c), static_cast<int>(kBx["reply_structure"]["strays"]["pos"].size()));
}
} // namespace

// ---------------------------------------------------------------- TCP

TEST(TcpTransport, RefusedConnectionGivesNoConnection)
{
    // A port that was just free and has no listener.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave sin_port at 0, which makes bind() pick any free port. getsockname() then
    // tells which one it was, and since listen() is never called, a connection to that port is
    // refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname() reads this as the size of the buffer and writes back the size it used, so it
    // must be set before the call.
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    EXPECT_EQ(ndi::openTcp("127.0.0.1", ntohs(a.sin_port)), nullptr);
    EXPECT_STREQ(ndi::lastOpenError(), "the connection was refused (nothing listens on that port)");
    // Port 0 is turned down with a text of its own, not reported as a refused connection. Each
    // text is checked right after its own call because the next failing open replaces it.
    EXPECT_EQ(ndi::openTcp("127.0.0.1", 0), nullptr);
    EXPECT_STREQ(ndi::lastOpenError(), "no such address or port");
    EXPECT_EQ(ndi::openTcp("", 8765), nullptr);
    // A serial port that is not there, and a file that is no serial line.
    EXPECT_EQ(ndi::openSerial("/dev/zndi-no-such-port"), nullptr);
    EXPECT_STREQ(ndi::lastOpenError(), "No such file or directory");
    // Unlike the path before it, /dev/null exists and can be opened, so this gets past the
    // missing-file error and has to be refused for what it is.
    EXPECT_EQ(ndi::openSerial("/dev/null"), nullptr);
    EXPECT_STREQ(ndi::lastOpenError(), "it is not a serial line");
}

TEST(TcpTransport, ReplySplitIntoManySmallWritesIsDecoded)
{
    // Declared before the peer because the peer's function refers to it: locals are destroyed in
    // reverse order, so it outlives the peer.
    std::string seen;
    LoopbackPeer peer(
        [&](int fd)
        {
            seen = readCommand(fd);
            writeChunked(fd, kBxReply, 3, 1ms);
            readCommand(fd); // until the client goes
        });
    ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
    ASSERT_NE(c, nullptr);
    Calls calls;
    calls.attach(c);
    // Formats to "BX:180F"; the client adds the CRC and the carriage return itself. The comparison
    // with the vector's command bytes at the end of the test covers both.
    ndi::command(c, "BX:%04X", 0x180F);
    EXPECT_EQ(ndi::lastError(c), 0);
    EXPECT_EQ(calls.count(), 0);
    expectBxDecoded(c);
    ndi::close(c);
    EXPECT_EQ(seen, kBxCommandBytes);
}

TEST(TcpTransport, SilentPeerTimesOutAndCommDoesNotReconfigure)
{
    LoopbackPeer peer(
        [&](int fd)
        {
            readCommand(fd); // INIT: no answer
            readCommand(fd); // COMM
            writeBytes(fd, "OKAYA896\r");
            readCommand(fd);
        });
    ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
    ASSERT_NE(c, nullptr);
    Calls calls;
    calls.attach(c);
    // Must come before INIT, which is never answered: without it the test would sit through the
    // much longer default time-out.
    ndi::setReceiveTimeout(c, 300);
    EXPECT_STREQ(ndi::command(c, "INIT:"), "");
    EXPECT_EQ(ndi::lastError(c), code(ndi::CommError::Timeout));
    EXPECT_EQ(calls.count(), 1);
    // The arguments 5, 0 and 1 format to "COMM:50001". The peer's "OKAYA896\r" comes back as
    // "OKAY", since the four CRC digits and the carriage return are cut off.
    EXPECT_STREQ(ndi::command(c, "COMM:%d%03d%d", 5, 0, 1), "OKAY");
    EXPECT_EQ(ndi::lastError(c), 0);
    // Still 1 from the INIT time-out: a command that succeeds clears the error code but does not
    // run the callback.
    EXPECT_EQ(calls.count(), 1);
    ndi::close(c);
}

TEST(TcpTransport, PeerClosingMidReplyIsReportedOnceAndKeepsTheLastGoodData)
{
    LoopbackPeer peer(
        [&](int fd)
        {
            readCommand(fd);
            writeBytes(fd, kBxReply);
            readCommand(fd);
            writeBytes(fd, kBxReply.substr(0, 20)); // then the peer goes away
        });
    ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
    ASSERT_NE(c, nullptr);
    Calls calls;
    calls.attach(c);
    ndi::command(c, "BX:%04X", 0x180F);
    // An ASSERT, because the last check of this test needs the data of this first good poll to be
    // in place.
    ASSERT_EQ(ndi::lastError(c), 0);
    ndi::command(c, "BX:%04X", 0x180F);
    EXPECT_EQ(ndi::lastError(c), code(ndi::CommError::PeerClosed));
    EXPECT_EQ(calls.count(), 1);
    // The 20 bytes that did arrive must not have touched the decoded data, so the values of the
    // first poll are still read here.
    expectBxDecoded(c);
    ndi::close(c);
}

TEST(TcpTransport, LateReplyIsDiscardedBeforeTheNextCommand)
{
    // These three are shared with the peer's function and therefore declared before the peer, so
    // that they are still alive while it is being destroyed.
    std::mutex mutex;
    std::condition_variable lateSent;
    bool sent = false;
    LoopbackPeer peer(
        [&](int fd)
        {
            readCommand(fd);
            std::this_thread::sleep_for(400ms); // after the client's time-out
            // The late answer says 0B and the proper one 0A, so the handle read at the end tells
            // which of the two the second command took.
            writeBytes(fd, "0B30D5\r");
            {
                std::lock_guard lock(mutex);
                sent = true;
            }
            lateSent.notify_all();
            readCommand(fd);
            writeBytes(fd, "0A30D4\r");
            readCommand(fd);
        });
    ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
    ASSERT_NE(c, nullptr);
    ndi::setReceiveTimeout(c, 150);
    ndi::command(c, "PHRQ:*********1****");
    EXPECT_EQ(ndi::lastError(c), code(ndi::CommError::Timeout));
    {
        std::unique_lock lock(mutex);
        // The predicate covers both orders: if the peer set the flag before this line is reached,
        // the wait returns at once instead of missing the notification.
        ASSERT_TRUE(lateSent.wait_for(lock, 10s, [&] { return sent; }));
    }
    std::this_thread::sleep_for(50ms); // let the late bytes reach the client's socket
    // Back to a generous limit, so that a slow machine cannot make the second exchange time out as
    // the first one was meant to.
    ndi::setReceiveTimeout(c, 5000);
    EXPECT_STREQ(ndi::command(c, "PHRQ:*********1****"), "0A");
    EXPECT_EQ(ndi::phrqHandle(c), 0x0A);
    ndi::close(c);
}

TEST(TcpTransport, CapturedSessionReplaysAsATest)
{
    const json phsr = findCase("text_replies.json", "phsr_00_three_handles");
    LoopbackPeer peer(
        [&](int fd)
        {
            readCommand(fd);
            writeBytes(fd, replyBytes(phsr));
            readCommand(fd);
            writeChunked(fd, kBxReply, 64, 2ms);
            readCommand(fd);
        });
    const std::string path = uniqueTempPath("ndi-capture");
    {
        ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(ndi::startCapture(c, path.c_str()));
        ndi::command(c, "PHSR:%02X", 0);
        ndi::command(c, "BX:%04X", 0x180F);
        ASSERT_EQ(ndi::lastError(c), 0);
        // Closed before the file is read back, so the capture is complete and nothing more can be
        // added to it.
        ndi::close(c);
    }
    std::vector<ndi::CaptureRecord> records;
    std::string error;
    ASSERT_TRUE(ndi::readCapture(path, records, &error)) << error;
    std::filesystem::remove(path);
    // Two commands and two replies make at least four records. There can be more, because the BX
    // reply is sent in pieces of 64 bytes and may be recorded in several reads.
    ASSERT_GE(records.size(), 4u);

    // The same session, now without the peer.
    auto script = ndi::ScriptedTransport::fromCapture(records, ndi::TransportKind::Tcp);
    // The connection takes over the script, so a plain pointer is kept for the checks. It is good
    // only until close() below.
    ndi::ScriptedTransport* replay = script.get();
    ndi::Connection* c = ndi::openTransport(std::move(script));
    Calls calls;
    calls.attach(c);
    EXPECT_STREQ(ndi::command(c, "PHSR:%02X", 0), phsr["ndicapi"]["returned"].get<std::string>().c_str());
    EXPECT_EQ(ndi::phsrCount(c), 3);
    ndi::command(c, "BX:%04X", 0x180F);
    EXPECT_EQ(calls.count(), 0);
    expectBxDecoded(c);
    // An empty mismatch means the client sent the same bytes as in the recorded session;
    // finished() adds that no recorded step was left over.
    EXPECT_EQ(replay->mismatch(), "");
    EXPECT_TRUE(replay->finished());
    ndi::close(c);
}

// Counts the drains the connection asks of a real TCP transport.
class CountingTransport final : public ndi::Transport
{
public:
    explicit CountingTransport(std::unique_ptr<ndi::Transport> inner) : m_inner(std::move(inner)) {}
    ndi::TransportKind kind() const override { return m_inner->kind(); }
    ndi::IoStatus write(const void* data, std::size_t size) override { return m_inner->write(data, size); }
    ndi::ReadResult read(void* buffer, std::size_t capacity, ndi::Clock::time_point deadline) override
    {
        return m_inner->read(buffer, capacity, deadline);
    }
    // Counts the call and still passes it on, so the real socket is drained and the stray bytes in
    // the test below do go away.
    void flushInput() override
    {
        ++flushes;
        m_inner->flushInput();
    }
    // Breaks and line settings are not passed on: the transport wrapped here is TCP, and the test
    // using it sends neither a break nor COMM.
    bool sendBreak() override { return false; }
    bool setLine(const ndi::LineSettings&) override { return false; }
    // The counter goes up inside calls made by the connection and is read directly by the test
    // through a pointer it kept.
    std::atomic<int> flushes{0};

private:
    std::unique_ptr<ndi::Transport> m_inner;
};

TEST(TcpTransport, InputIsDrainedOnlyWhenSomethingMayBeLeftOver)
{
    LoopbackPeer peer(
        [](int fd)
        {
            readCommand(fd);
            writeBytes(fd, "OKAYA896\r");
            for (int i = 0; i < 3; ++i)
            {
                EXPECT_EQ(readCommand(fd), kBxCommandBytes);
                writeBytes(fd, kBxReply);
            }
            // A reply with bytes after it: the next command must not take them for its reply.
            EXPECT_EQ(readCommand(fd), kBxCommandBytes);
            // Nine bytes too many. Left in the socket, they would stand in front of the fifth BX
            // reply and spoil its decoding.
            writeBytes(fd, kBxReply + "OKAYA896\r");
            EXPECT_EQ(readCommand(fd), kBxCommandBytes);
            writeBytes(fd, kBxReply);
        });
    auto tcp = ndi::openTcpTransport("127.0.0.1", peer.port());
    ASSERT_NE(tcp, nullptr);
    auto counting = std::make_unique<CountingTransport>(std::move(tcp));
    CountingTransport* t = counting.get();
    ndi::Connection* c = ndi::openTransport(std::move(counting));
    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    EXPECT_EQ(t->flushes, 1); // a fresh line
    for (int i = 0; i < 3; ++i)
    {
        ndi::command(c, "BX:%04X", 0x180F);
        ASSERT_EQ(ndi::lastError(c), 0);
    }
    // Three good polls in a row added no drain, so the count is still the one from INIT.
    EXPECT_EQ(t->flushes, 1);
    ndi::command(c, "BX:%04X", 0x180F);
    ASSERT_EQ(ndi::lastError(c), 0);
    // The extra bytes may come in the same read or after it: either way the next command drains first.
    ndi::command(c, "BX:%04X", 0x180F);
    EXPECT_EQ(ndi::lastError(c), 0);
    // One drain on the fresh line and one after the surplus bytes: five BX polls and an INIT cost
    // two in all.
    EXPECT_EQ(t->flushes, 2);
    expectBxDecoded(c);
    ndi::close(c);
}

// ---------------------------------------------------------------- serial over a pseudo-terminal

TEST(SerialTransport, OpensAtNineSixHundredAndSendsNothing)
{
    Pty pty;
    ndi::Connection* c = ndi::openSerial(pty.slavePath().c_str());
    ASSERT_NE(c, nullptr);
    ndi::LineSettings line;
    // Both ends of a pseudo-terminal share one set of line settings, so what the client set on the
    // slave can be read through the master.
    ASSERT_TRUE(ndi::detail::readLineSettings(pty.master(), line));
    EXPECT_EQ(line, ndi::LineSettings{});
    // The first bytes the device sees are those of the first command.
    pty.serve(
        [](int master)
        {
            // Anything sent while opening would stand in front of INIT in this first read and make
            // the comparison fail.
            EXPECT_EQ(readCommand(master), "INIT:E3A5\r");
            writeBytes(master, "OKAYA896\r");
        });
    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    pty.join();
    ndi::close(c);
    EXPECT_EQ(ndi::openSerial("/nonexistent/tty"), nullptr);
}

TEST(SerialTransport, EveryCommSpeedIsSetOnTheLine)
{
    // Baud code of the COMM command and the speed it stands for. The codes are characters, not
    // numbers, since the last one is 'A'. That entry must stay last: the check after the loop
    // relies on the line being left at 230400.
    const std::vector<std::pair<char, int>> speeds = {{'0', 9600},   {'1', 14400},   {'2', 19200},
                                                      {'3', 38400},  {'4', 57600},   {'5', 115200},
                                                      {'6', 921600}, {'7', 1228739}, {'A', 230400}};
    Pty pty;
    ndi::Connection* c = ndi::openSerial(pty.slavePath().c_str());
    ASSERT_NE(c, nullptr);
    Calls calls;
    calls.attach(c);
    for (const auto& [codeChar, baud] : speeds)
    {
        for (const int handshake : {1, 0})
        {
            pty.serve(
                [](int master)
                {
                    readCommand(master);
                    writeBytes(master, "OKAYA896\r");
                });
            // Code '5' with handshake 1 gives "COMM:50001". The settings are read only after the
            // command has returned, because the line is changed after the device's reply has come
            // in.
            ndi::command(c, "COMM:%c000%d", codeChar, handshake);
            pty.join();
            EXPECT_EQ(ndi::lastError(c), 0) << baud;
            ndi::LineSettings line;
            ASSERT_TRUE(ndi::detail::readLineSettings(pty.master(), line));
            EXPECT_EQ(line.baud, baud);
            EXPECT_EQ(line.handshake, handshake == 1);
            EXPECT_EQ(line.dataBits, 8);
            EXPECT_EQ(line.parity, ndi::Parity::None);
        }
    }
    // An error reply to COMM leaves the line as it is (230400 from the last accepted one).
    pty.serve(
        [](int master)
        {
            readCommand(master);
            writeBytes(master, "ERROR0D8C03\r");
        });
    // Accepted, this would set 115200, so a line still at 230400 shows that the error reply
    // stopped the change.
    ndi::command(c, "COMM:50001");
    pty.join();
    ndi::LineSettings line;
    ASSERT_TRUE(ndi::detail::readLineSettings(pty.master(), line));
    EXPECT_EQ(line.baud, 230400);
    // The only callback comes from the error reply; the 18 accepted commands (nine speeds,
    // handshake on and off) made none.
    EXPECT_EQ(calls.count(), 1);
    ndi::close(c);
}

TEST(SerialTransport, SplitReplyTimeOutAndHangUp)
{
    Pty pty;
    ndi::Connection* c = ndi::openSerial(pty.slavePath().c_str());
    ASSERT_NE(c, nullptr);
    Calls calls;
    calls.attach(c);
    ndi::setReceiveTimeout(c, 300);
    pty.serve(
        [](int master)
        {
            readCommand(master);
            // One byte at a time is the hardest split there is: the client must put the whole
            // reply together from reads that may each bring a single byte.
            writeChunked(master, kBxReply, 1, 0ms);
        });
    ndi::command(c, "BX:%04X", 0x180F);
    pty.join();
    EXPECT_EQ(ndi::lastError(c), 0);
    expectBxDecoded(c);

    // The device reads the command and keeps the master open, which makes this a time-out; a
    // closed master, as further down, is reported as PeerClosed.
    pty.serve([](int master) { readCommand(master); }); // no answer
    ndi::command(c, "BX:%04X", 0x180F);
    pty.join();
    EXPECT_EQ(ndi::lastError(c), code(ndi::CommError::Timeout));
    EXPECT_EQ(calls.count(), 1);

    pty.serve(
        [&](int master)
        {
            readCommand(master);
            writeBytes(master, kBxReply.substr(0, 30));
            // Gives the client time to take in the first 30 bytes before the hang-up. It has to
            // stay well below the 300 ms receive time-out, or the command would end with Timeout
            // instead.
            std::this_thread::sleep_for(50ms);
            pty.closeMaster(); // the line goes away mid-reply
        });
    ndi::command(c, "BX:%04X", 0x180F);
    pty.join();
    EXPECT_EQ(ndi::lastError(c), code(ndi::CommError::PeerClosed));
    EXPECT_EQ(calls.count(), 2);
    expectBxDecoded(c);
    ndi::close(c);
}

TEST(SerialTransport, ProbeAgainstAScriptedDeviceOnBothPaths)
{
    for (const char* name : {"probe_init_ok", "probe_break_reset_path"})
    {
        SCOPED_TRACE(name);
        const json c = findCase("serial_pty.json", name);
        Pty pty;
        std::vector<std::string> saw;
        pty.serve(
            [&](int master)
            {
                // Counts the answers apart from the commands, because a silent step uses two of
                // them. With device_sent {"", R} the first command gets no answer; after the pause
                // j moves to 1 and R is sent for the same command.
                std::size_t j = 0;
                for (std::size_t i = 0; i < c["device_saw"].size(); ++i)
                {
                    saw.push_back(readCommand(master));
                    if (c["device_sent"][j].get<std::string>().empty())
                    {
                        // No answer; a pseudo-terminal carries no break, so RESET comes on its own later.
                        std::this_thread::sleep_for(600ms);
                        ++j;
                    }
                    writeBytes(master, c["device_sent"][j++]);
                }
            });
        // The probe blocks this thread while the scripted device runs on its own, so the commands
        // it saw are compared only after join().
        EXPECT_EQ(ndi::probeSerialPort(pty.slavePath().c_str()), 0);
        pty.join();
        EXPECT_EQ(saw, c["device_saw"].get<std::vector<std::string>>());
        // The port was closed again: it can be opened at once.
        ndi::Connection* again = ndi::openSerial(pty.slavePath().c_str());
        EXPECT_NE(again, nullptr);
        ndi::close(again);
    }
    EXPECT_EQ(ndi::probeSerialPort("/nonexistent/tty"), code(ndi::CommError::OpenFailed));
}

TEST(SerialTransport, AnOpenPortIsNotOpenedTwice)
{
    Pty pty;
    ndi::Connection* first = ndi::openSerial(pty.slavePath().c_str());
    ASSERT_NE(first, nullptr);
    // A terminal can normally be opened more than once, so the refusal comes from the library's
    // own hold on the port, which close() gives up.
    EXPECT_EQ(ndi::openSerial(pty.slavePath().c_str()), nullptr);
    ndi::close(first);
}

TEST(SerialPorts, DefaultTableAndReplacement)
{
#ifndef _WIN32
    EXPECT_EQ(ndi::serialPortName(0), "/dev/ttyUSB0");
    EXPECT_EQ(ndi::serialPortName(9), "/dev/ttyUSB9");
    // The default table is three runs end to end: 0 to 9 are ttyUSB, 10 to 13 ttyACM and 14 to 19
    // ttyS. Index 13 is therefore ttyACM3.
    EXPECT_EQ(ndi::serialPortName(10), "/dev/ttyACM0");
    EXPECT_EQ(ndi::serialPortName(13), "/dev/ttyACM3");
    EXPECT_EQ(ndi::serialPortName(14), "/dev/ttyS0");
    EXPECT_EQ(ndi::serialPortName(19), "/dev/ttyS5");
#endif
    EXPECT_EQ(ndi::serialPortName(20), "");
    EXPECT_EQ(ndi::serialPortName(-1), "");
    // The new list takes the place of the whole table and is not merged into it, which is why
    // index 2 is empty afterwards.
    ndi::setSerialPortNames({"/dev/pts/90", "/dev/pts/91"});
    EXPECT_EQ(ndi::serialPortName(1), "/dev/pts/91");
    EXPECT_EQ(ndi::serialPortName(2), "");
    // The table is shared by the whole process. Without this, later tests would look up the two
    // made-up names.
    ndi::resetSerialPortNames();
    EXPECT_EQ(ndi::serialPortName(0), ndi::defaultSerialPortNames()[0]);
    EXPECT_EQ(ndi::defaultSerialPortNames().size(), 20u);
}

TEST(MemoryPair, DeviceEndSeesBytesBreaksAndLineSettings)
{
    ndi::MemoryPair pair = ndi::makeMemoryPair();
    // Only the host end is moved into the connection. The device end stays owned by the pair, so
    // this pointer remains good after the connection is closed.
    ndi::Transport* device = pair.device.get();
    std::thread sim(
        [device]
        {
            char buffer[64];
            std::string got;
            // A read may bring only part of the command, so reading goes on until the carriage
            // return that ends it. On a time-out or a closed link the simulated device simply
            // stops.
            while (got.find('\r') == std::string::npos)
            {
                const ndi::ReadResult r = device->read(buffer, sizeof buffer, ndi::Clock::now() + 10s);
                if (r.status != ndi::IoStatus::Ok)
                {
                    return;
                }
                got.append(buffer, r.size);
            }
            EXPECT_EQ(got, "COMM:50001C089\r");
            device->write("OKAYA896\r", 9);
            // The reset: a break, answered with RESET.
            const ndi::ReadResult r = device->read(buffer, sizeof buffer, ndi::Clock::now() + 10s);
            EXPECT_EQ(r.status, ndi::IoStatus::Break);
            device->write("RESETBE6F\r", 10);
        });
    ndi::Connection* c = ndi::openTransport(std::move(pair.host));
    EXPECT_STREQ(ndi::command(c, "COMM:50001"), "OKAY");
    // What the host applies after COMM can be seen from the device end: code 5 is 115200 and the
    // last digit, 1, switches the handshake on.
    EXPECT_EQ(ndi::lineSettingsOf(*device).baud, 115200);
    EXPECT_TRUE(ndi::lineSettingsOf(*device).handshake);
    EXPECT_EQ(ndi::reset(c), 0);
    sim.join();
    // The reset puts the speed back as well: 9600, although COMM had raised it to 115200.
    EXPECT_EQ(ndi::lineSettingsOf(*device).baud, 9600);
    ndi::close(c);
    // The device end now reads a closed link.
    char b;
    EXPECT_EQ(device->read(&b, 1, ndi::Clock::now() + 1s).status, ndi::IoStatus::Closed);
}
