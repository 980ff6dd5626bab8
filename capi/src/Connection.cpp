/*
 * Runs commands over a transport, one at a time, and keeps the decoded replies for the accessor
 * functions. run() formats and encodes a command, send() writes it, readFrame() collects the reply
 * through the framer, and finish() checks, decodes and applies it. After a time-out, pending and
 * owed remember what may still arrive: awaitReply() goes on waiting for it, and the next run()
 * drains it. The functions that take a connection accept null. A connection has no lock, so calls
 * on the same one must not overlap.
 */
#include "TextFields.h"

#include <ndi/Bx2Reply.h>
#include <ndi/Capture.h>
#include <ndi/Command.h>
#include <ndi/Connection.h>
#include <ndi/Framing.h>
#include <ndi/SerialPorts.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace ndi
{

class Connection
{
public:
    // Needs a transport that is not null, which openTransport() checks. The reply buffer has one
    // byte more than the longest frame, for the NUL.
    explicit Connection(std::unique_ptr<Transport> t)
        : transport(std::move(t)), framer(kMaxReplySize), reply(new char[kMaxReplySize + 1]),
          bx(std::make_unique<BxReply>()), bxScratch(std::make_unique<BxReply>()),
          tx(std::make_unique<TxReply>()), txScratch(std::make_unique<TxReply>()),
          bx2(std::make_unique<Bx2Reply>()), bx2Scratch(std::make_unique<Bx2Reply>())
    {
        reply[0] = '\0';
        sflist.reserve(1024);
        sflist.push_back('\0');
        transport->setReceiveTimeout(timeout);
    }

    std::unique_ptr<Transport> transport;
    ErrorCallback callback = nullptr;
    void* userData = nullptr;
    WireObserver wireObserver = nullptr;
    void* wireUserData = nullptr;
    std::chrono::milliseconds timeout = kDefaultReceiveTimeout;
    int error = 0;
    // Set-up deadlines (setSetupDeadlines): 0 = off.
    std::chrono::milliseconds setupAllowance{0};
    int lineBaud = 9600; // the host side of a serial line
    // The last command: its length in text, when it was (last) written, and whether its reply is still
    // awaited after a time-out, with the wait it had.
    std::size_t commandLength = 0;
    Clock::time_point sentAt{};
    bool pending = false; // the last command has no reply yet
    int owed = 0;         // replies the device still owes for commands written (a resend owes two)
    // Kept from the timed-out command, because drainPending() waits this long for each reply still
    // owed.
    std::chrono::milliseconds pendingWait{0};
    // Set only by finish(), so after a failed exchange this and replyWireSize still describe the
    // last reply that came.
    std::chrono::microseconds roundTrip{0};
    std::size_t replyWireSize = 0;
    // Input may hold bytes no command asked for (a fresh line, a failed or late reply): the next
    // command drains it first. A clean exchange leaves nothing behind, so no drain is needed then.
    bool staleInput = true;

    Framer framer;
    std::array<char, kMaxCommandSize> text{};
    // The 8 extra bytes leave room for the four CRC digits and the CR behind the longest text.
    std::array<char, kMaxCommandSize + 8> wire{};
    std::array<std::uint8_t, 4096> chunk{};
    // NUL-terminated text of the last reply, returned by the commands and overwritten by the next
    // one. It stays empty for a binary reply without an error in its body.
    std::unique_ptr<char[]> reply;

    // Last good data per reply kind, and a scratch copy decoded into first.
    std::unique_ptr<BxReply> bx, bxScratch;
    std::unique_ptr<TxReply> tx, txScratch;
    std::unique_ptr<Bx2Reply> bx2, bx2Scratch;
    BinaryCheck failedCheck = BinaryCheck::Complete;
    PhsrReply phsr, phsrScratch;
    PhrqReply phrq;
    PhinfReply phinf, phinfScratch;
    std::vector<char> sflist; // NUL-terminated

    // Stores the code before the callback runs, so that lastError() gives it from within the
    // callback.
    void fail(int code)
    {
        error = code;
        if (callback)
        {
            callback(code, errorText(code), userData);
        }
    }
    void fail(CommError code) { fail(static_cast<int>(code)); }

    CommError readFrame(Frame& frame) { return readFrame(frame, Clock::now() + timeout, true); }
    // Until the frame is complete or the deadline passes (perByte: the deadline moves on with every
    // chunk received, as a line's "no byte for this long").
    CommError readFrame(Frame& frame, Clock::time_point deadline, bool perByte)
    {
        // Any failure, or bytes left behind the frame, make the next send() flush the input first.
        const CommError e = readFrameOnce(frame, deadline, perByte);
        if (e != CommError::None || framer.leftover() != 0)
        {
            staleInput = true;
        }
        return e;
    }
    CommError readFrameOnce(Frame& frame, Clock::time_point deadline, bool perByte)
    {
        // The time allowed at the start; with perByte the deadline is set this far ahead again
        // after every chunk.
        const auto span = deadline - Clock::now();
        const bool line = transport->kind() == TransportKind::Serial && lineBaud > 0;
        for (;;)
        {
            CommError e = CommError::None;
            // Asked before reading, since the bytes already fed may hold the whole frame.
            const FrameResult r = framer.next(frame, e);
            if (r == FrameResult::Complete)
            {
                return CommError::None;
            }
            if (r == FrameResult::Failed)
            {
                return e;
            }
            // The header gave the length: the rest needs its wire time, so it is read in one go after it.
            if (const std::size_t rest = line ? framer.missing() : 0; rest > 0)
            {
                // Ten bits per byte on the line, rounded up: 100 missing bytes at 9600 baud take
                // 104167 us.
                const auto wire = std::chrono::microseconds(
                    (static_cast<std::int64_t>(rest) * 10 * 1'000'000 + lineBaud - 1) / lineBaud);
                transport->waitOut(std::min(Clock::now() + wire, deadline));
            }
            const ReadResult got = transport->read(chunk.data(), chunk.size(), deadline);
            switch (got.status)
            {
            case IoStatus::Ok:
                framer.feed(chunk.data(), got.size);
                if (perByte)
                    deadline = Clock::now() + span;
                break;
            case IoStatus::TimedOut:
                return CommError::Timeout;
            case IoStatus::Closed:
                return CommError::PeerClosed;
            case IoStatus::Error:
                return CommError::ReadFailed;
            // A break carries no bytes, so reading goes on towards the same deadline.
            case IoStatus::Break:
                break;
            case IoStatus::Interrupted:
                return CommError::Interrupted;
            }
        }
    }

    const char* run(const char* format, std::va_list args);
    // Flushes unread input, writes the encoded command and notes when.
    CommError send(std::size_t wireSize, bool binary);
    // What a command waits for its reply: the set-up deadline when they are on, else the time-out.
    std::chrono::milliseconds replyWait(std::string_view name) const;
    // Waits (up to its own wait) for the reply of a command that timed out, and drops it.
    void drainPending();
    // The reply of the command in text[0..commandLength) has come: checks, decodes, applies it.
    const char* finish(const Frame& frame);
    void decode(std::string_view command, std::string_view name, const Frame& frame);
    void applyComm(std::string_view command);
};

namespace
{
// The hex option after "NAME:" / "NAME " at a given offset into the parameters; fallback when absent.
std::uint16_t optionOf(std::string_view command, std::size_t nameLength, std::size_t skip,
                       std::uint16_t fallback)
{
    // Skips the name, one separator and skip characters. In "PHINF 0A0001" with skip 2 this is 5 +
    // 1 + 2 = 8, where "0001" starts. Fewer than four characters there, or characters that are not
    // hex, give the fallback.
    const std::size_t at = nameLength + 1 + skip;
    if (command.size() < at + 4)
    {
        return fallback;
    }
    std::uint32_t v = 0;
    detail::TextCursor digits(command.data() + at, 4);
    return digits.hex(4, v) ? static_cast<std::uint16_t>(v) : fallback;
}

// Reads five characters: baud code, data bits, parity, stop bits, handshake. After the baud code,
// "0001" means 8 data bits, no parity, 1 stop bit and handshake on. Use line only when this
// returns true, as the baud rate is set before the rest is checked.
bool parseComm(std::string_view params, LineSettings& line)
{
    if (params.size() < 5)
    {
        return false;
    }
    line.baud = commBaudRate(params[0]);
    if (line.baud == 0 || params[1] < '0' || params[1] > '1' || params[2] < '0' || params[2] > '2' ||
        params[3] < '0' || params[3] > '1' || params[4] < '0' || params[4] > '1')
    {
        return false;
    }
    line.dataBits = params[1] == '1' ? 7 : 8;
    line.parity = params[2] == '1' ? Parity::Odd : (params[2] == '2' ? Parity::Even : Parity::None);
    line.stopBits = params[3] == '1' ? 2 : 1;
    line.handshake = params[4] == '1';
    return true;
}
} // namespace

// Decodes the replies that have accessors; for other names it does nothing and the text in reply
// is all there is. Each result goes into a scratch copy or a local first, so a reply that cannot
// be decoded leaves the last good data in place.
void Connection::decode(std::string_view command, std::string_view name, const Frame& frame)
{
    bool ok = true;
    if (frame.binary)
    {
        if (name == "BX")
        {
            // The option decides how the reply is decoded, so it is taken from the command that
            // was sent; a command without one counts as asking for transforms.
            ok = decodeBx(frame.data, frame.size, optionOf(command, name.size(), 0, kOptionTransforms),
                          *bxScratch);
            if (ok)
            {
                std::swap(bx, bxScratch);
            }
        }
        else if (name == "BX2")
        {
            ok = decodeBx2(frame.data, frame.size, *bx2Scratch);
            if (ok)
            {
                std::swap(bx2, bx2Scratch);
            }
        }
    }
    else
    {
        const char* t = reinterpret_cast<const char*>(frame.data);
        if (name == "TX")
        {
            ok = decodeTx(t, frame.size, optionOf(command, name.size(), 0, kOptionTransforms), *txScratch);
            if (ok)
            {
                std::swap(tx, txScratch);
            }
        }
        else if (name == "PHSR")
        {
            ok = decodePhsr(t, frame.size, phsrScratch);
            if (ok)
            {
                // Copied instead of swapped, as this reply is held by value and not behind a
                // pointer.
                phsr = phsrScratch;
            }
        }
        else if (name == "PHRQ")
        {
            PhrqReply r;
            ok = decodePhrq(t, frame.size, r);
            if (ok)
            {
                phrq = r;
            }
        }
        else if (name == "PHINF")
        {
            // The option follows the 2-digit handle; without it no field is known.
            ok = decodePhinf(t, frame.size, optionOf(command, name.size(), 2, 0), phinfScratch);
            if (ok)
            {
                phinf = phinfScratch;
            }
        }
        else if (name == "SFLIST")
        {
            sflist.assign(t, t + frame.size);
            sflist.push_back('\0');
        }
    }
    if (!ok)
    {
        // The reply text stays readable; only the decoded data remain those of an earlier reply.
        fail(CommError::BadReplyContent);
    }
}

// Moves the host's side of a serial line to the settings the device has just accepted. Without
// this the next command would go out at the old speed.
void Connection::applyComm(std::string_view command)
{
    // Only a serial line follows the device; over TCP there is nothing to switch.
    if (transport->kind() != TransportKind::Serial)
    {
        return;
    }
    LineSettings line;
    // 5 is "COMM" and its separator. The min keeps substr from throwing on a bare "COMM", which
    // then fails in parseComm() for want of parameters.
    if (!parseComm(command.substr(std::min<std::size_t>(5, command.size())), line))
    {
        fail(CommError::BadCommParameters);
        return;
    }
    // The device answers at the old settings and then switches.
    std::this_thread::sleep_for(kCommSettleTime);
    if (!transport->setLine(line))
    {
        fail(CommError::BadCommParameters);
        return;
    }
    // Changed only once the line has really switched, because the waits in readFrameOnce() and
    // replyWait() are computed from it.
    lineBaud = line.baud;
}

CommError Connection::send(std::size_t wireSize, bool binary)
{
    // A late reply to an earlier command must not be taken for this one's.
    if (staleInput)
    {
        transport->flushInput();
        staleInput = false;
    }
    // Drops what the framer still held of an earlier reply and sets the form in which this one
    // will come.
    framer.reset(binary ? ReplyMode::Binary : ReplyMode::Text);
    if (!pending)
    {
        sentAt = Clock::now(); // a resend's reply may be the first write's: timed from that one
    }
    pending = true;
    const IoStatus written = transport->write(wire.data(), wireSize);
    // Counted only when the write went through, as the device owes no answer to a command it did
    // not get in full.
    if (written == IoStatus::Ok)
    {
        ++owed;
    }
    if (wireObserver)
    {
        // The observer sees the command without its CR, and sees it even when the write failed.
        wireObserver(true, false, wire.data(), wireSize > 0 ? wireSize - 1 : 0, wireUserData);
    }
    if (written != IoStatus::Ok)
    {
        staleInput = true;
        return written == IoStatus::Closed
                   ? CommError::PeerClosed
                   : (written == IoStatus::TimedOut ? CommError::Timeout : CommError::WriteFailed);
    }
    return CommError::None;
}

// With set-up deadlines on, this is the time the largest reply needs on the line plus the
// allowance. BX with 2048 bytes at 9600 baud needs 20480 bits, rounded up to 2134 ms. TCP has no
// line time, so only the allowance counts.
std::chrono::milliseconds Connection::replyWait(std::string_view name) const
{
    if (setupAllowance.count() <= 0)
    {
        return timeout;
    }
    const std::int64_t baud = transport->kind() == TransportKind::Serial ? std::max(lineBaud, 1) : 0;
    const std::int64_t bits = static_cast<std::int64_t>(largestReplySize(name)) * 10; // start + 8 + stop
    const std::int64_t wireMs = baud > 0 ? (bits * 1000 + baud - 1) / baud : 0;
    return std::chrono::milliseconds(wireMs) + setupAllowance;
}

// Reads and drops the replies still owed, each within pendingWait, and gives up at the first that
// does not come. It has to run before send() resets the framer, which is still set for the earlier
// command's kind of reply.
void Connection::drainPending()
{
    pending = false;
    // Whatever they hold, they answer an earlier command; an error here is no error of the next one.
    while (owed > 0)
    {
        Frame late;
        if (readFrame(late, Clock::now() + pendingWait, false) != CommError::None)
        {
            // The failed read has marked the input stale, so send() flushes whatever trickles in
            // before the next command.
            break;
        }
        --owed;
    }
    owed = 0;
}

// Runs one command from format to decoded reply and returns the reply text, which is empty when no
// reply came; the reason is then in error. It returns only after the reply, the last time-out or a
// failure.
const char* Connection::run(const char* format, std::va_list args)
{
    error = 0;
    failedCheck = BinaryCheck::Complete;
    reply[0] = '\0';
    if (owed > 0)
    {
        drainPending();
    }
    pending = false;
    const int length = format ? std::vsnprintf(text.data(), text.size(), format, args) : -1;
    // vsnprintf returns the length the full text would have, so a command that does not fit is
    // refused here and never sent cut short. A null format counts as length -1.
    const std::size_t wireSize =
        length > 0 && static_cast<std::size_t>(length) < text.size()
            ? encodeCommand(std::string_view(text.data(), static_cast<std::size_t>(length)), wire.data(),
                            wire.size())
            : 0;
    if (wireSize == 0)
    {
        commandLength = 0;
        fail(CommError::BadCommand);
        return reply.get();
    }
    commandLength = static_cast<std::size_t>(length);
    // A view into the member buffer, which stays unchanged until the next command; finish() and
    // awaitReply() rely on that.
    const std::string_view command(text.data(), commandLength);
    const std::string_view name = commandName(command);
    const bool binary = isBinaryCommand(command);

    CommError e = send(wireSize, binary);
    const std::chrono::milliseconds wait = replyWait(name);
    pendingWait = wait;
    Frame frame;
    if (e == CommError::None)
    {
        // Without set-up deadlines the wait starts anew with every chunk; with them the whole
        // reply must be in by this one deadline.
        e = readFrame(frame, sentAt + wait, setupAllowance.count() <= 0);
    }
    // A silent device costs up to three waits: the first, one more without sending, and one after
    // the resend. With a wait of 500 ms that makes about 1.5 s before the time-out is reported.
    if (e == CommError::Timeout && setupAllowance.count() > 0)
    {
        // A slow device: the reply still belongs to this command, so it is waited for once more; when
        // nothing came the command is sent once more (the input flushed first).
        e = readFrame(frame, Clock::now() + wait, false);
        if (e == CommError::Timeout)
        {
            // Now two replies may be owed. The time-out has marked the input stale, so send()
            // flushes it before writing again.
            e = send(wireSize, binary);
            if (e == CommError::None)
            {
                e = readFrame(frame, Clock::now() + wait, false);
            }
        }
    }
    if (e != CommError::None)
    {
        // Only after a time-out may a reply still come; after anything else none is awaited.
        pending = e == CommError::Timeout;
        if (!pending)
        {
            owed = 0;
        }
        // Tells lastFailedCheck() which test of a binary frame failed.
        failedCheck = framer.failedCheck();
        fail(e);
        return reply.get();
    }
    return finish(frame);
}

// Shared end of run() and awaitReply(). The observer sees the frame before any check, then errors
// sent by the device are reported, and only a reply without one is decoded and acted on.
const char* Connection::finish(const Frame& frame)
{
    const std::string_view command(text.data(), commandLength);
    const std::string_view name = commandName(command);
    pending = false;
    // After a resend this goes from 2 to 1: the second reply may still come, and the next run()
    // drains it.
    owed = std::max(owed - 1, 0);
    roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt);
    // The frame's size leaves out its framing, which is added back here; for text that is the CRC
    // digits and the CR, so 10 characters count as 15 bytes.
    replyWireSize = frame.size + (frame.binary ? 8 : 5);
    if (wireObserver)
    {
        wireObserver(false, frame.binary, reinterpret_cast<const char*>(frame.data), frame.size,
                     wireUserData);
    }
    if (!frame.binary)
    {
        std::memcpy(reply.get(), frame.data, frame.size);
        reply[frame.size] = '\0';
    }
    // A BX2 error may also come as the body of a binary frame.
    const int bodyError = frame.binary && name == "BX2" ? bx2BodyError(frame.data, frame.size) : 0;
    if (bodyError != 0)
    {
        std::memcpy(reply.get(), frame.data, frame.size);
        reply[frame.size] = '\0';
        fail(bodyError);
        return reply.get();
    }
    // Returns before decode(), so an error reply does not touch the last good data.
    if (frame.deviceError != 0)
    {
        fail(frame.deviceError);
        return reply.get();
    }
    decode(command, name, frame);
    // error is still 0 only if decoding succeeded. Line settings and pauses must not follow a
    // reply that was refused.
    if (error == 0 && name == "COMM")
    {
        applyComm(command);
    }
    else if (error == 0 && name == "INIT")
    {
        // Blocks the caller, so that the next command cannot go out before the pause is over.
        std::this_thread::sleep_for(initSettleTime());
    }
    return reply.get();
}

namespace
{
// Shared by all connections, and atomic because one thread may set it while another runs INIT.
std::atomic<std::chrono::milliseconds::rep> g_initSettleMs{kInitSettleTime.count()};
}

void setInitSettleTime(std::chrono::milliseconds pause)
{
    // A negative pause counts as none.
    g_initSettleMs = std::max<std::chrono::milliseconds::rep>(0, pause.count());
}

std::chrono::milliseconds initSettleTime()
{
    return std::chrono::milliseconds(g_initSettleMs.load());
}

// ---------------------------------------------------------------- connections

Connection* openTransport(std::unique_ptr<Transport> transport)
{
    // Passing null on as null lets the openers below chain their calls without a test in between.
    if (!transport)
    {
        return nullptr;
    }
    try
    {
        return new Connection(std::move(transport));
    }
    catch (...)
    {
        return nullptr; // out of memory: no connection
    }
}

// The transport is wrapped for a session capture before the connection exists, so the recording
// starts ahead of its first command.
Connection* openSerial(const char* portName)
{
    return portName ? openTransport(recordedIfCapturing(openSerialTransport(portName))) : nullptr;
}

Connection* openTcp(const char* host, int port, int wakeFd)
{
    return host ? openTransport(
                      recordedIfCapturing(openTcpTransport(host, port, std::chrono::seconds(5), wakeFd)))
                : nullptr;
}

void close(Connection* connection)
{
    delete connection;
}

void setErrorCallback(Connection* connection, ErrorCallback callback, void* userData)
{
    if (connection)
    {
        connection->callback = callback;
        connection->userData = userData;
    }
}

void setWakeDescriptor(Connection* connection, int fd)
{
    if (connection)
    {
        connection->transport->setWakeDescriptor(fd);
    }
}

void setWireObserver(Connection* connection, WireObserver observer, void* userData)
{
    if (connection)
    {
        connection->wireObserver = observer;
        connection->wireUserData = userData;
    }
}

// Anything below 1 ms is raised to 1. The value is also passed to the transport. With set-up
// deadlines on, run() does not use it, but awaitReply() and reset() still do.
void setReceiveTimeout(Connection* connection, int milliseconds)
{
    if (connection)
    {
        connection->timeout = std::chrono::milliseconds(std::max(milliseconds, 1));
        connection->transport->setReceiveTimeout(connection->timeout);
    }
}

// Puts a recording wrapper around the connection's transport, after ending a capture that already
// runs. If the file cannot be opened the connection goes on with its transport as before.
bool startCapture(Connection* connection, const char* path)
{
    if (!connection || !path)
    {
        return false;
    }
    stopCapture(connection);
    auto capture = std::make_unique<CaptureTransport>(std::move(connection->transport), path);
    if (!capture->isOpen())
    {
        // The transport was moved into the wrapper above, so it must be taken back before the
        // wrapper goes, which would close it.
        connection->transport = capture->release();
        return false;
    }
    connection->transport = std::move(capture);
    return true;
}

void stopCapture(Connection* connection)
{
    if (!connection)
    {
        return;
    }
    // The cast tells whether a wrapper is there at all. It also finds one that
    // recordedIfCapturing() put on, so the connection leaves a session capture in the same way.
    if (auto* capture = dynamic_cast<CaptureTransport*>(connection->transport.get()))
    {
        connection->transport = capture->release();
    }
}

// The connection keeps ownership. Fetch the pointer again after startCapture() or stopCapture(),
// which exchange the transport.
Transport* transportOf(Connection* connection)
{
    return connection ? connection->transport.get() : nullptr;
}

// ---------------------------------------------------------------- commands

const char* command(Connection* connection, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const char* r = commandV(connection, format, args);
    va_end(args);
    return r;
}

// Keeps exceptions from reaching the caller and never returns null; without a connection the text
// is empty.
const char* commandV(Connection* connection, const char* format, std::va_list args)
{
    if (!connection)
    {
        return "";
    }
    try
    {
        return connection->run(format, args);
    }
    catch (...)
    {
        // Only the reply buffer's growth can throw (out of memory): the reply cannot be held.
        connection->fail(CommError::ReplyTooLong);
        return "";
    }
}

// Waits for the device's "RESET", on a serial line after sending a break. Returns 0, or
// ResetFailed whether nothing came, the frame was bad or the text was another.
int reset(Connection* connection)
{
    if (!connection)
    {
        return static_cast<int>(CommError::NoConnection);
    }
    Connection& c = *connection;
    c.error = 0;
    c.reply[0] = '\0';
    if (c.transport->kind() == TransportKind::Serial)
    {
        // The device answers a break at 9600 8N1 whatever it ran at before.
        c.transport->setLine(LineSettings{});
        // Must follow the line back to its default speed, or the wire time of the answer would be
        // computed for the old one.
        c.lineBaud = LineSettings{}.baud;
        // Flushed before the break, so that bytes from earlier are not taken for the answer to it.
        c.transport->flushInput();
        c.transport->sendBreak();
    }
    c.framer.reset(ReplyMode::Text);
    Frame frame;
    if (c.readFrame(frame) != CommError::None || frame.text() != "RESET")
    {
        c.fail(CommError::ResetFailed);
        return c.error;
    }
    std::memcpy(c.reply.get(), frame.data, frame.size);
    c.reply[frame.size] = '\0';
    return 0;
}

// An allowance of 0 turns the set-up deadlines off, and with them the second wait and the resend
// in run(); negative values count as 0.
void setSetupDeadlines(Connection* connection, std::chrono::milliseconds allowance)
{
    if (connection)
    {
        connection->setupAllowance = std::max(allowance, std::chrono::milliseconds(0));
    }
}

std::chrono::milliseconds replyWait(const Connection* connection, std::string_view name)
{
    return connection ? connection->replyWait(name) : std::chrono::milliseconds(0);
}

bool replyPending(const Connection* connection)
{
    return connection && connection->pending;
}

// Goes on waiting for the reply of a command that timed out, without sending anything. The framer
// is not reset, so what already arrived counts towards the frame. The ordinary time-out applies
// here, and it may be called again after another time-out.
const char* awaitReply(Connection* connection)
{
    if (!connection)
    {
        return "";
    }
    Connection& c = *connection;
    c.error = 0;
    c.reply[0] = '\0';
    if (!c.pending)
    {
        c.fail(CommError::NoReplyPending);
        return c.reply.get();
    }
    try
    {
        Frame frame;
        const CommError e = c.readFrame(frame, Clock::now() + c.timeout, true);
        if (e != CommError::None)
        {
            // Only a time-out leaves the reply to come; anything else ends the wait for it.
            c.pending = e == CommError::Timeout;
            if (!c.pending)
            {
                c.owed = 0;
            }
            c.failedCheck = c.framer.failedCheck();
            c.fail(e);
            return c.reply.get();
        }
        return c.finish(frame);
    }
    catch (...)
    {
        c.pending = false;
        c.owed = 0;
        c.fail(CommError::ReplyTooLong);
        return "";
    }
}

// The text as formatted, without CRC and CR. After a command that could not be encoded the length
// is 0 and this returns an empty string.
const char* lastCommand(const Connection* connection)
{
    return connection && connection->commandLength > 0 ? connection->text.data() : "";
}

// Counted from the first write of the command to the complete reply, so it includes a resend and
// any wait in awaitReply().
std::chrono::microseconds lastRoundTrip(const Connection* connection)
{
    return connection ? connection->roundTrip : std::chrono::microseconds(0);
}

std::size_t lastReplyWireSize(const Connection* connection)
{
    return connection ? connection->replyWireSize : 0;
}

int lastError(const Connection* connection)
{
    return connection ? connection->error : static_cast<int>(CommError::NoConnection);
}

void clearError(Connection* connection)
{
    if (connection)
    {
        connection->error = 0;
    }
}

// ---------------------------------------------------------------- PHSR / PHRQ / PHINF

int phsrCount(const Connection* connection)
{
    return connection ? connection->phsr.count : 0;
}

int phsrHandle(const Connection* connection, int i)
{
    // An index outside the last reply's list gives 0, as does a null connection.
    return connection && i >= 0 && i < connection->phsr.count ? connection->phsr.handle[i] : 0;
}

int phsrStatus(const Connection* connection, int i)
{
    return connection && i >= 0 && i < connection->phsr.count ? connection->phsr.status[i] : 0;
}

int phrqHandle(const Connection* connection)
{
    return connection ? connection->phrq.handle : 0;
}

namespace
{
// N comes from the field's array type, so the copy always has the field's full size and out must
// have room for it. A parameter written as out[32] is only a pointer, so the compiler does not
// check this. out is emptied first and so holds "" when the field is absent; for an unoccupied
// port the field is copied all the same.
template <std::size_t N>
int phinfField(const Connection* connection, bool PhinfReply::*has, const char (PhinfReply::*field)[N],
               char* out)
{
    out[0] = '\0';
    if (!connection || !(connection->phinf.*has))
    {
        return kPhinfAbsent;
    }
    std::memcpy(out, connection->phinf.*field, N);
    return connection->phinf.unoccupied ? kPhinfUnoccupied : kPhinfOk;
}
} // namespace

int phinfToolInfo(const Connection* connection, char out[32])
{
    return phinfField(connection, &PhinfReply::hasToolInfo, &PhinfReply::toolInfo, out);
}

int phinfPortStatus(const Connection* connection, int* portStatus)
{
    if (portStatus)
    {
        *portStatus = 0;
    }
    // The port status has no flag of its own; it counts as present when the tool information is.
    if (!connection || !connection->phinf.hasToolInfo)
    {
        return kPhinfAbsent;
    }
    if (portStatus)
    {
        *portStatus = connection->phinf.portStatus;
    }
    return connection->phinf.unoccupied ? kPhinfUnoccupied : kPhinfOk;
}

int phinfPartNumber(const Connection* connection, char out[21])
{
    return phinfField(connection, &PhinfReply::hasPartNumber, &PhinfReply::partNumber, out);
}

int phinfPortLocation(const Connection* connection, char out[15])
{
    return phinfField(connection, &PhinfReply::hasPortLocation, &PhinfReply::portLocation, out);
}

// ---------------------------------------------------------------- BX

namespace
{
// Looks a handle up in the last good BX reply. Null means no connection or no such handle, and the
// accessors below turn that into zero, false or "disabled".
const BxHandle* bxHandle(const Connection* connection, int handle)
{
    return connection ? connection->bx->find(handle) : nullptr;
}
const TxHandle* txHandle(const Connection* connection, int handle)
{
    return connection ? connection->tx->find(handle) : nullptr;
}
} // namespace

std::uint32_t bxFrame(const Connection* connection, int handle)
{
    const BxHandle* h = bxHandle(connection, handle);
    return h ? h->frame : 0;
}

// Gives one of three results and writes out only for kTransformValid. An unknown handle counts as
// disabled.
int bxTransform(const Connection* connection, int handle, float out[8])
{
    const BxHandle* h = bxHandle(connection, handle);
    if (!h || h->status == kBxHandleDisabled)
    {
        return kTransformDisabled;
    }
    // Without the transform option in the command the reply carried none, so the handle counts as
    // missing even if the tool was seen.
    if (h->status == kBxHandleMissing || !(connection->bx->option & kOptionTransforms))
    {
        return kTransformMissing;
    }
    std::memcpy(out, h->transform, sizeof h->transform);
    return kTransformValid;
}

std::uint32_t bxPortStatus(const Connection* connection, int handle)
{
    const BxHandle* h = bxHandle(connection, handle);
    return h ? h->portStatus : 0;
}

std::uint32_t bxSystemStatus(const Connection* connection)
{
    return connection ? connection->bx->systemStatus : 0;
}

int bxStrayCount(const Connection* connection)
{
    return connection ? connection->bx->strayCount : 0;
}

// Returns false for an index out of range and then leaves out as it was.
bool bxStray(const Connection* connection, int i, float out[3])
{
    if (!connection || i < 0 || i >= connection->bx->strayCount)
    {
        return false;
    }
    const Point3f& p = connection->bx->strays[i];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    return true;
}

int bxToolMarkerCount(const Connection* connection, int handle)
{
    const BxHandle* h = bxHandle(connection, handle);
    return h ? h->markerCount : 0;
}

bool bxToolMarker(const Connection* connection, int handle, int i, float out[3])
{
    const BxHandle* h = bxHandle(connection, handle);
    if (!h || i < 0 || i >= h->markerCount)
    {
        return false;
    }
    // The markers of all tools lie in one array, each tool's in a row from markerFirst: with
    // markerFirst 4, marker 1 is element 5.
    const Point3f& p = connection->bx->toolMarkers[h->markerFirst + i];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    return true;
}

// Returns the status from the reply, or 0 for an unknown handle. out is written only when the
// reply held a position, so check the status before using it.
int bxSingleStray(const Connection* connection, int handle, float out[3])
{
    const BxHandle* h = bxHandle(connection, handle);
    if (!h)
    {
        return 0;
    }
    if (h->hasSingleStray)
    {
        out[0] = h->singleStray.x;
        out[1] = h->singleStray.y;
        out[2] = h->singleStray.z;
    }
    return h->singleStrayStatus;
}

// Owned by the connection. Decoding swaps this object with the scratch one, so a pointer kept
// across BX commands may show older or half-decoded data; fetch it again after each.
const BxReply* lastBx(const Connection* connection)
{
    return connection ? connection->bx.get() : nullptr;
}

// ---------------------------------------------------------------- BX2

const Bx2Reply* lastBx2(const Connection* connection)
{
    return connection ? connection->bx2.get() : nullptr;
}

BinaryCheck lastFailedCheck(const Connection* connection)
{
    // run() sets this back to Complete at its start, so it speaks of the last command only.
    return connection ? connection->failedCheck : BinaryCheck::Complete;
}

// ---------------------------------------------------------------- TX

std::uint32_t txFrame(const Connection* connection, int handle)
{
    const TxHandle* h = txHandle(connection, handle);
    return h ? h->frame : 0;
}

// As for BX, but the kind of the handle's entry decides. Disabled and unoccupied handles give the
// same result, and out is written only for kTransformValid.
int txTransform(const Connection* connection, int handle, double out[8])
{
    const TxHandle* h = txHandle(connection, handle);
    if (!h || h->kind == TxKind::Disabled || h->kind == TxKind::Unoccupied)
    {
        return kTransformDisabled;
    }
    if (h->kind == TxKind::Missing)
    {
        return kTransformMissing;
    }
    std::memcpy(out, h->transform, sizeof h->transform);
    return kTransformValid;
}

int txTransform(const Connection* connection, int handle, float out[8])
{
    double d[8];
    const int r = txTransform(connection, handle, d);
    // d is filled only for a valid transform, so it must not be read otherwise.
    if (r == kTransformValid)
    {
        for (int i = 0; i < 8; ++i)
        {
            out[i] = static_cast<float>(d[i]);
        }
    }
    return r;
}

std::uint32_t txPortStatus(const Connection* connection, int handle)
{
    const TxHandle* h = txHandle(connection, handle);
    return h ? h->portStatus : 0;
}

std::uint32_t txSystemStatus(const Connection* connection)
{
    return connection ? connection->tx->systemStatus : 0;
}

int txStrayCount(const Connection* connection)
{
    return connection ? connection->tx->strayCount : 0;
}

bool txStray(const Connection* connection, int i, double out[3])
{
    if (!connection || i < 0 || i >= connection->tx->strayCount)
    {
        return false;
    }
    const Point3d& p = connection->tx->strays[i];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    return true;
}

int txToolMarkerCount(const Connection* connection, int handle)
{
    const TxHandle* h = txHandle(connection, handle);
    return h ? h->markerCount : 0;
}

bool txToolMarker(const Connection* connection, int handle, int i, double out[3])
{
    const TxHandle* h = txHandle(connection, handle);
    if (!h || i < 0 || i >= h->markerCount)
    {
        return false;
    }
    // Same layout as for BX: one array for all tools, with markerFirst as this tool's offset.
    const Point3d& p = connection->tx->toolMarkers[h->markerFirst + i];
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    return true;
}

// Unlike bxSingleStray() this returns one of the kTransform values and no status from the reply;
// out is written only for kTransformValid.
int txSingleStray(const Connection* connection, int handle, double out[3])
{
    const TxHandle* h = txHandle(connection, handle);
    if (!h || h->kind == TxKind::Disabled || h->kind == TxKind::Unoccupied)
    {
        return kTransformDisabled;
    }
    if (!h->hasSingleStray)
    {
        return kTransformMissing;
    }
    out[0] = h->singleStray.x;
    out[1] = h->singleStray.y;
    out[2] = h->singleStray.z;
    return kTransformValid;
}

const TxReply* lastTx(const Connection* connection)
{
    return connection ? connection->tx.get() : nullptr;
}

// Never null, and empty until the first SFLIST reply. The next such reply may move the buffer, so
// do not keep the pointer across commands.
const char* sflistText(const Connection* connection)
{
    return connection ? connection->sflist.data() : "";
}

} // namespace ndi
