#pragma once
// Byte transports under the client: a serial line, a TCP socket, an in-memory pair, a
// scripted replay. A transport moves bytes only; it knows nothing of commands or replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ndi
{

using Clock = std::chrono::steady_clock;

enum class TransportKind
{
    Serial,
    Tcp,
    Memory,
};

enum class IoStatus
{
    Ok,          // at least one byte moved
    TimedOut,    // deadline passed with nothing read
    Closed,      // the other end closed
    Error,       // I/O error
    Break,       // memory transports only: the other end sent a break (device side sees it)
    Interrupted, // the wake-up descriptor became readable
};

struct ReadResult
{
    std::size_t size = 0;
    IoStatus status = IoStatus::Ok;
};

enum class Parity
{
    None,
    Odd,
    Even,
};

// Line format of a serial line. baud is in bit/s; any value the host accepts
// (Linux: arbitrary speeds such as 14400, 921600, 1228739).
struct LineSettings
{
    int baud = 9600;
    int dataBits = 8; // 7 or 8
    Parity parity = Parity::None;
    int stopBits = 1;       // 1 or 2
    bool handshake = false; // RTS/CTS
};
bool operator==(const LineSettings& a, const LineSettings& b);

class Transport
{
public:
    virtual ~Transport() = default;
    virtual TransportKind kind() const = 0;
    // Writes all bytes in one system write where possible. Ok, Closed or Error.
    virtual IoStatus write(const void* data, std::size_t size) = 0;
    // Waits until at least one byte is available or the deadline passes; returns what is there
    // (up to capacity). TimedOut with size 0 when nothing came in time.
    virtual ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) = 0;
    // Discards unread input.
    virtual void flushInput() = 0;
    // Sends a serial break (about 0.25 s). False where there is none (TCP).
    virtual bool sendBreak() = 0;
    // Applies a line format. False when the host cannot (unsupported speed) or there is no line (TCP).
    virtual bool setLine(const LineSettings& settings) = 0;
    // Receive time-out of the underlying socket, if any (TCP: SO_RCVTIMEO). Reads use deadlines anyway.
    virtual void setReceiveTimeout(std::chrono::milliseconds) {}
    // A descriptor whose readability ends every wait on this transport at once (IoStatus::Interrupted),
    // so that a close need not wait out a time-out; -1 (the default) for none. The caller owns it.
    virtual void setWakeDescriptor(int) {}
    // Lets the line carry bytes known to be on their way: returns at `until` or as soon as the wake-up
    // descriptor is readable, without reading. Nothing to wait for by default.
    virtual void waitOut(Clock::time_point) {}
};

// Why the last openSerialTransport / openTcpTransport of this thread returned null, in words ("the
// connection was refused (nothing listens on that port)", "no route to the host (network or host
// unreachable)", "no answer within 5 s", "the name could not be resolved", ...); "" after a success.
const char* lastOpenError();

// Opens a serial port: non-blocking open then blocking, exclusive, raw, 9600 8N1, no handshake,
// input and output flushed. Sends nothing. Null when the port cannot be opened.
std::unique_ptr<Transport> openSerialTransport(const std::string& portName);

// Connects to host:port (numeric address or name) within connectTimeout. TCP_NODELAY set.
// Null when refused, unreachable, or timed out.
// wakeFd (-1: none) ends the connect wait at once when readable, and is then the transport's wake-up
// descriptor.
std::unique_ptr<Transport>
openTcpTransport(const std::string& host, int port,
                 std::chrono::milliseconds connectTimeout = std::chrono::seconds(5), int wakeFd = -1);

// Two connected in-memory ends. What one writes, the other reads. The host end's kind is the
// given kind (Serial by default, so that COMM and break behave as on a line); sendBreak on the
// host end makes the device end's next read return IoStatus::Break; setLine on the host end
// is readable on the device end through lineSettings(). Thread-safe: each end may be used by its
// own thread.
struct MemoryPair
{
    std::unique_ptr<Transport> host;
    std::unique_ptr<Transport> device;
};
MemoryPair makeMemoryPair(TransportKind hostKind = TransportKind::Serial);
// Current line settings of a memory pair end (either end), default-constructed for other transports.
LineSettings lineSettingsOf(const Transport& memoryEnd);

} // namespace ndi
