#pragma once
// The NDI Combined API client: a connection to one tracking system over a serial line, TCP,
// or any Transport. The library creates and releases connections; the caller holds a pointer.
//
// Commands: command(conn, "PHSR:%02X", 0) formats the text, adds the CRC (colon form only) and
// the CR, discards unread input, writes it in one write, reads and checks the reply, decodes it
// into the connection's last-reply data by command name (BX, TX, PHSR, PHRQ, PHINF, SFLIST),
// and returns the reply text. Every failure calls the error callback exactly once, on the
// calling thread, and leaves the code readable through lastError(); the last good data of
// every reply kind stays in place. Nothing is thrown. A connection is not thread-safe: one
// caller at a time (the stream holds its device mutex).
//
// Usage:
//   ndi::Connection* c = ndi::openSerial("/dev/ttyUSB0");      // or ndi::openTcp("10.0.0.5", 8765)
//   if (!c) { /* no connection */ }
//   ndi::setErrorCallback(c, &onError, this);
//   ndi::command(c, "INIT:");
//   ndi::command(c, "COMM:%d%03d%d", 5, 0, 1);                  // host side follows to 115200
//   ndi::command(c, "BX:%04X", 0x180F);
//   float t[8];
//   if (ndi::bxTransform(c, handle, t) == ndi::kTransformValid) { double m[16]; ndi::transformToMatrix(t, m);
//   } ndi::close(c);

#include <ndi/Bx2Reply.h>
#include <ndi/Errors.h>
#include <ndi/Framing.h>
#include <ndi/Matrix.h>
#include <ndi/Replies.h>
#include <ndi/Transport.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ndi
{

class Connection;

// Error callback: (code: device code 0x01..0xFF or a CommError value, its text, user data).
using ErrorCallback = void (*)(int code, const char* text, void* userData);

inline constexpr int kDefaultTcpPort = 8765;
// Receive time-out until setReceiveTimeout(): no byte for this long ends a read.
inline constexpr std::chrono::milliseconds kDefaultReceiveTimeout{5000};
// Host-side wait after an accepted COMM before the line is switched.
inline constexpr std::chrono::milliseconds kCommSettleTime{100};
// Pause after a successful INIT reply.
inline constexpr std::chrono::milliseconds kInitSettleTime{100};
// Replaces that pause for every connection of the process (tests that open a device hundreds of
// times); setInitSettleTime(kInitSettleTime) restores it. Thread-safe.
void setInitSettleTime(std::chrono::milliseconds pause);
std::chrono::milliseconds initSettleTime();
// Largest reply accepted (binary: 8 + body length; text: up to and including the CR).
inline constexpr std::size_t kMaxReplySize = 65536 + 8;

// ---------------------------------------------------------------- connections

// Opens a serial port at 9600 8N1, no handshake, input flushed; sends nothing. Null on failure.
Connection* openSerial(const char* portName);
// Connects over TCP (host: numeric address or name; port e.g. kDefaultTcpPort). Null when refused,
// unreachable or not answered within 5 s, or when wakeFd (-1: none) becomes readable first; wakeFd is
// then the connection's wake-up descriptor (see setWakeDescriptor).
Connection* openTcp(const char* host, int port, int wakeFd = -1);
// Opens a connection over any transport (scripted, in-memory, captured). Null if transport is null.
Connection* openTransport(std::unique_ptr<Transport> transport);
// Closes the line or socket and releases the connection. Null is ignored.
void close(Connection* connection);

// Wire observer: each command as written (text with its CRC, without the CR; sent = true) and each reply
// as framed (text without CRC and CR, or a binary reply's body; sent = false), on the calling thread inside
// command(). For a debugging view of the conversation; it must not call back into the connection.
using WireObserver = void (*)(bool sent, bool binary, const char* bytes, std::size_t size, void* userData);

// Installs the error callback (null removes it); userData is passed back unchanged.
void setErrorCallback(Connection* connection, ErrorCallback callback, void* userData);
// While fd (-1: none; owned by the caller) is readable, every wait for a reply ends at once with
// CommError::Interrupted: a close or stop need not wait out a receive time-out.
void setWakeDescriptor(Connection* connection, int fd);
// Installs the wire observer (null removes it); userData is passed back unchanged.
void setWireObserver(Connection* connection, WireObserver observer, void* userData);
// Sets the receive time-out in milliseconds (all transports; TCP also gets SO_RCVTIMEO). Values < 1 give 1.
void setReceiveTimeout(Connection* connection, int milliseconds);
// Starts writing every exchange to a capture file (format in <ndi/Capture.h>). False if the file cannot be
// created.
bool startCapture(Connection* connection, const char* path);
// Ends a capture started by startCapture (also ended by close).
void stopCapture(Connection* connection);
// The transport under the connection (for tests and tools), never null for an open connection.
Transport* transportOf(Connection* connection);

// ---------------------------------------------------------------- commands

// Formats and sends a command and reads its reply. Returns the reply text without CRC and CR
// ("OKAY", "ERROR0D", "030A0310B0110C001"; for a binary reply the empty string), or "" when the
// exchange failed (time-out, CRC, framing, I/O). A reply whose CRC is right but whose fields cannot be
// decoded is returned as text and reported as CommError::BadReplyContent. The text stays valid until the next
// call on the connection. After an accepted COMM on a serial line the host side waits kCommSettleTime and
// switches to the new speed/format/handshake (CommError::BadCommParameters when it cannot); over
// TCP nothing is reconfigured. A null connection returns "" (no callback can be reached).
const char* command(Connection* connection, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* commandV(Connection* connection, const char* format, std::va_list args)
    __attribute__((format(printf, 2, 0)));
// Serial: back to 9600 8N1 without handshake, flush, break, then expects "RESET" (with its CRC).
// TCP: only reads (no break exists). Returns 0 or CommError::ResetFailed (callback called).
int reset(Connection* connection);

// Set-up deadlines, for a device that is slow to answer while it is set up: with an allowance above 0
// every command waits for its reply the wire time of the largest reply it can get (largestReplySize, at
// the serial line's speed; none over TCP) plus the allowance (the device's processing time). One that
// got nothing by then waits as long again for its late reply (taken as its own); when none came it is
// sent once more (input flushed first) and waited for once more. The error callback hears only the
// outcome. 0 (the default): each command waits the receive time-out once.
void setSetupDeadlines(Connection* connection, std::chrono::milliseconds allowance);
// What a command of that name ("PHSR", "SFLIST", ...) waits for its reply now (set-up deadline or the
// receive time-out).
std::chrono::milliseconds replyWait(const Connection* connection, std::string_view name);
// True when the last command timed out and its reply may still come. The next command first waits for
// it (as long as that command waited) and drops it, so that it is never taken for the next one's.
bool replyPending(const Connection* connection);
// Waits up to the receive time-out more for the pending reply and takes it as the last command's
// (decoded, errors reported, as command() does); its text, or "" with CommError::Timeout (still
// pending) or another error (no longer pending). CommError::NoReplyPending when none is awaited.
const char* awaitReply(Connection* connection);
// The text of the last command sent (without CRC and CR; "" before the first).
const char* lastCommand(const Connection* connection);
// Of the last reply taken: the time from the command's (last) write to the reply's end, and its size
// on the wire (with CRC and CR, or the binary header and CRC).
std::chrono::microseconds lastRoundTrip(const Connection* connection);
std::size_t lastReplyWireSize(const Connection* connection);

// Error code of the last command: 0, a device code, or a CommError value.
int lastError(const Connection* connection);
// Sets the error code back to 0.
void clearError(Connection* connection);

// ---------------------------------------------------------------- PHSR / PHRQ / PHINF

// Number of handles in the last good PHSR reply.
int phsrCount(const Connection* connection);
// Handle of entry i (0-based, reply order); 0 when i is not below the count.
int phsrHandle(const Connection* connection, int i);
// Status bits of entry i (12 bits: 0x001 occupied, 0x010 initialised, 0x020 enabled); 0 when out of range.
int phsrStatus(const Connection* connection, int i);
// Handle of the last good PHRQ reply; 0 before the first.
int phrqHandle(const Connection* connection);
// Fields of the last good PHINF reply, copied with a terminating NUL into out (sizes include it).
// Return kPhinfOk, kPhinfUnoccupied (the default fill is copied) or kPhinfAbsent (not requested; out = "").
int phinfToolInfo(const Connection* connection, char out[32]); // 31 characters (option 0x0001)
int phinfPortStatus(const Connection* connection,
                    int* portStatus);                            // 2 hex digits of 0x0001; 0 when unoccupied
int phinfPartNumber(const Connection* connection, char out[21]); // 20 characters (option 0x0004)
int phinfPortLocation(const Connection* connection, char out[15]); // 14 characters (option 0x0020)

// ---------------------------------------------------------------- BX (binary) reply data

// Frame number of a handle in the last good BX reply; 0 when the handle is absent or disabled.
std::uint32_t bxFrame(const Connection* connection, int handle);
// Transform (q0 qx qy qz, tx ty tz mm, error mm) of a handle: kTransformValid (out filled),
// kTransformMissing or kTransformDisabled (also: not in the reply); out untouched unless valid.
int bxTransform(const Connection* connection, int handle, float out[8]);
// Port status (32 bits) of a handle; 0 when absent or disabled.
std::uint32_t bxPortStatus(const Connection* connection, int handle);
// System status (16 bits) of the last good BX reply.
std::uint32_t bxSystemStatus(const Connection* connection);
// Stray passive markers (option 0x1000): count, and marker i in mm (false when i is out of range).
int bxStrayCount(const Connection* connection);
bool bxStray(const Connection* connection, int i, float out[3]);
// Markers of a tool (option 0x0008): count for a handle, and marker i in mm.
int bxToolMarkerCount(const Connection* connection, int handle);
bool bxToolMarker(const Connection* connection, int handle, int i, float out[3]);
// Single stray active marker (option 0x0004): its status byte (0 when absent); out filled when it has a
// position.
int bxSingleStray(const Connection* connection, int handle, float out[3]);
// The whole last good BX reply (never null for an open connection; empty before the first).
const BxReply* lastBx(const Connection* connection);

// ---------------------------------------------------------------- BX2 (Vega) reply data

// The whole last good BX2 reply: every frame item with its frame number and time stamp, tools, markers,
// alerts (never null for an open connection; empty before the first). A BX2 error sent inside a binary
// frame is reported as the device's error, as a text one is.
const Bx2Reply* lastBx2(const Connection* connection);
// Which CRC of a binary reply failed in the last command (BadHeaderCrc / BadDataCrc; Complete when none).
BinaryCheck lastFailedCheck(const Connection* connection);

// ---------------------------------------------------------------- TX (text) reply data

// As the BX getters, from the last good TX reply; values are doubles scaled from the text
// (quaternion and error x 0.0001, positions x 0.01 mm).
std::uint32_t txFrame(const Connection* connection, int handle);
int txTransform(const Connection* connection, int handle, double out[8]);
int txTransform(const Connection* connection, int handle, float out[8]);
std::uint32_t txPortStatus(const Connection* connection, int handle);
std::uint32_t txSystemStatus(const Connection* connection);
int txStrayCount(const Connection* connection);
bool txStray(const Connection* connection, int i, double out[3]);
// Markers of a tool (option 0x0008): count for a handle, and marker i in mm.
int txToolMarkerCount(const Connection* connection, int handle);
bool txToolMarker(const Connection* connection, int handle, int i, double out[3]);
// Single stray active marker: kTransformValid with out filled, kTransformMissing, or kTransformDisabled.
int txSingleStray(const Connection* connection, int handle, double out[3]);
const TxReply* lastTx(const Connection* connection);

// ---------------------------------------------------------------- SFLIST

// Text of the last good SFLIST reply (without CRC and CR); "" before the first.
const char* sflistText(const Connection* connection);

} // namespace ndi
