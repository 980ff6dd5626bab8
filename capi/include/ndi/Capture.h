#pragma once
// Capture of a session at the transport: every write, read, break, flush and line change,
// one line each, so that a session seen once can be replayed by ScriptedTransport.
//
// File format (text, one record per line; lines starting with '#' are comments):
//   <seconds> <tag> [<payload>]
//   seconds  time since the capture started, decimal with 6 fractional digits ("0.105021")
//   tag      W  bytes the host wrote           payload: upper-case hex, no spaces ("494E49543A...")
//            R  bytes the host read            payload: as W
//            B  the host sent a break          no payload
//            F  the host discarded its input   no payload
//            L  the host set the line format   payload: baud,data bits,parity N/O/E,stop bits,handshake 0/1
//            T  the host read timed out        no payload
//            C  the peer closed / read error   no payload
// Example:
//   # ndi capture 1
//   0.000000 F
//   0.000012 W 494E49543A453341350D
//   0.004310 R 4F4B4159413839360D

#include <ndi/Transport.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ndi
{

struct CaptureRecord
{
    double seconds = 0;
    char tag = 0;
    std::string bytes; // decoded payload of W and R
    LineSettings line; // payload of L
};

// Wraps a transport and writes every exchange through it to a capture file.
class CaptureTransport final : public Transport
{
public:
    // Takes ownership of inner; the file is created (truncated). Check isOpen().
    CaptureTransport(std::unique_ptr<Transport> inner, const std::string& path);
    ~CaptureTransport() override;
    bool isOpen() const { return m_file != nullptr; }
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
    void record(char tag, const void* data, std::size_t size);
    std::unique_ptr<Transport> m_inner;
    std::FILE* m_file = nullptr;
    Clock::time_point m_start;
};

// Reads a capture file. False (with a message in error) on a malformed line or unreadable file.
bool readCapture(const std::string& path, std::vector<CaptureRecord>& records, std::string* error = nullptr);
// Parses capture text (the file content).
bool parseCapture(const std::string& text, std::vector<CaptureRecord>& records, std::string* error = nullptr);

} // namespace ndi
