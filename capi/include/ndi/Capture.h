#pragma once
// Capture of a session at the transport: every write, read, break, flush and line change,
// one line each, so that a session seen once can be replayed by ScriptedTransport.
//
// File format (text, one record per line; lines starting with '#' are comments):
//   <seconds> <tag> [<payload>]
//   seconds  time since the capture started, decimal with 6 fractional digits ("0.105021")
//   tag      O  the host opened a transport    payload: serial or tcp
//            W  bytes the host wrote           payload: upper-case hex, no spaces ("494E49543A...")
//            R  bytes the host read            payload: as W
//            B  the host sent a break          no payload
//            F  the host discarded its input   no payload
//            L  the host set the line format   payload: baud,data bits,parity N/O/E,stop bits,handshake 0/1
//            T  the host read timed out        no payload
//            C  the peer closed / read error   no payload
//            X  the host closed the transport  no payload
//            P  the host published a frame     payload: its host time, ms since 1970 (written by the
//                                              application, not by the transports: replays give
//                                              published frames their recorded times)
// A session capture (setSessionCapture) holds every transport the host opened, one after the other,
// each from its O to its X. Example:
//   # ndi capture 1
//   0.000000 O tcp
//   0.000004 F
//   0.000012 W 494E49543A453341350D
//   0.004310 R 4F4B4159413839360D
//   0.006002 X

#include <ndi/Transport.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ndi
{

// First line of every capture file.
inline constexpr const char* kCaptureMagic = "# ndi capture 1";
// Longest line a capture reader takes: the largest reply in hex, its time and tag.
inline constexpr std::size_t kMaxCaptureLine = 2 * (65536 + 8) + 64;
// Largest capture file read (a replay holds its records in memory).
inline constexpr std::uint64_t kMaxCaptureFileSize = std::uint64_t(1) << 30;
// A capture read from a FIFO or pipe fails when nothing comes for this long.
inline constexpr std::chrono::seconds kCaptureSilence{10};

// Writes a record's time stamp, "<seconds>.<6 digits>" of a count of microseconds (no terminating
// zero); returns the end.
char* writeCaptureSeconds(char* out, std::uint64_t us);

struct CaptureRecord
{
    double seconds = 0;
    char tag = 0;
    std::string bytes;                       // decoded payload of W and R
    LineSettings line;                       // payload of L
    TransportKind kind = TransportKind::Tcp; // payload of O
    std::int64_t hostMs = 0;                 // payload of P
};

// The file a capture goes to, shared by the transports that record into it. Records are put in a
// fixed buffer that a thread of its own writes out, so that recording never waits for the disk and
// allocates nothing; when the buffer is full (the disk is far too slow) records are dropped, counted
// and noted in the file. Thread-safe.
class CaptureSink
{
public:
    // Bytes buffered before records are dropped.
    static constexpr std::size_t kBufferSize = std::size_t(1) << 21;

    // Creates (truncates) the file and starts the writer. Null, with the reason in error, when the
    // file cannot be created.
    static std::shared_ptr<CaptureSink> create(const std::string& path, std::string* error = nullptr);
    ~CaptureSink(); // close()
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    // One record, time-stamped now. Payload bytes for W and R; none for the others.
    void record(char tag, const void* data = nullptr, std::size_t size = 0);
    void recordLine(const LineSettings& settings);
    void recordOpen(TransportKind kind);
    // A frame the host published, at host time hostMs (ms since 1970).
    void recordPublished(std::int64_t hostMs);

    // Empty while every record reached the file; otherwise what went wrong first (a failed write,
    // records dropped). Set once; stays.
    std::string failure() const;
    // Writes out what is buffered and closes the file; returns failure(). Later records are ignored.
    std::string close();

private:
    CaptureSink(std::FILE* file, std::string path);
    void writeLoop();
    // Appends one formatted record under the lock; false when it does not fit.
    bool append(char tag, const char* text, std::size_t textSize, const void* data, std::size_t size);
    struct State;
    std::unique_ptr<State> m_state;
};

// Wraps a transport and writes every exchange through it to a capture.
class CaptureTransport final : public Transport
{
public:
    // Takes ownership of inner; the file is created (truncated). Check isOpen().
    CaptureTransport(std::unique_ptr<Transport> inner, const std::string& path);
    // Records into a shared capture, starting with an O record.
    CaptureTransport(std::unique_ptr<Transport> inner, std::shared_ptr<CaptureSink> sink);
    ~CaptureTransport() override; // an X record
    bool isOpen() const { return m_sink != nullptr; }
    // Hands the wrapped transport back (the capture ends).
    std::unique_ptr<Transport> release();

    TransportKind kind() const override;
    IoStatus write(const void* data, std::size_t size) override;
    ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) override;
    void flushInput() override;
    bool sendBreak() override;
    bool setLine(const LineSettings& settings) override;
    void setReceiveTimeout(std::chrono::milliseconds timeout) override;
    void setWakeDescriptor(int fd) override;

private:
    std::unique_ptr<Transport> m_inner;
    std::shared_ptr<CaptureSink> m_sink;
};

// From now on every serial and TCP transport the client opens (connections and port probes) records
// into sink; null stops that (transports already open keep recording until they close).
void setSessionCapture(std::shared_ptr<CaptureSink> sink);
std::shared_ptr<CaptureSink> sessionCapture();
// The transport itself, or wrapped in a CaptureTransport when a session capture is set. Null stays null.
std::unique_ptr<Transport> recordedIfCapturing(std::unique_ptr<Transport> transport);

// Reads a capture file record by record. False (with a message in error) on a malformed line, a line
// longer than kMaxCaptureLine, a file larger than kMaxCaptureFileSize, an unreadable file, and a file
// that does not start with kCaptureMagic (an empty one too). A device, folder or socket is refused
// without reading; a FIFO is opened without waiting for its writer and read until its end, failing
// after kCaptureSilence without a byte. `stop` is asked while it waits (and after a signal ends a
// wait): true ends the read at once, with "stopped while reading PATH".
bool readCapture(const std::string& path, std::vector<CaptureRecord>& records, std::string* error = nullptr,
                 const std::function<bool()>& stop = {});
// Parses capture text (the file content).
bool parseCapture(const std::string& text, std::vector<CaptureRecord>& records, std::string* error = nullptr);

} // namespace ndi
