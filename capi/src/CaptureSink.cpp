/*
 * Writes timestamped records to a capture file without making the recording thread wait for the
 * disk. Records are formatted under a mutex into the front buffer; a writer thread swaps it with
 * the back buffer and writes that one with the mutex released. When the front buffer has no room,
 * a record is dropped and counted, and a # line in the file tells how many were lost. The first
 * problem is kept as text for failure() and close(). One sink can be set for the whole process,
 * and recordedIfCapturing wraps new transports around it.
 */
#include <ndi/Capture.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace ndi
{
namespace
{
constexpr char kHex[] = "0123456789ABCDEF";
// The writer wakes this often, or as soon as half the buffer is used.
constexpr std::chrono::milliseconds kWriterPeriod{50};
// Room for "<seconds> <tag> " and the line end, the longest a record is besides its payload.
constexpr std::size_t kRecordOverhead = 48;

char parityLetter(Parity p)
{
    return p == Parity::Odd ? 'O' : (p == Parity::Even ? 'E' : 'N');
}
} // namespace

// printf's %f costs more than the rest of a record.
char* writeCaptureSeconds(char* out, std::uint64_t us)
{
    // The digits come out lowest first, so they are collected here and copied backwards. The
    // do-while gives "0" for times below one second.
    char digits[24];
    int n = 0;
    std::uint64_t whole = us / 1000000;
    do
    {
        digits[n++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    while (n > 0)
    {
        *out++ = digits[--n];
    }
    *out++ = '.';
    std::uint64_t fraction = us % 1000000;
    // Filled from the right at fixed places, which keeps the leading zeros: 2000045 us becomes
    // "2.000045".
    for (int i = 5; i >= 0; --i)
    {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + 6;
}

struct CaptureSink::State
{
    std::string path;
    // Used without the mutex: the constructor writes before the thread starts, then only the
    // writer does, and close() takes over after the join.
    std::FILE* file = nullptr;
    Clock::time_point start = Clock::now();
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<char[]> front{new char[kBufferSize]}; // filled by record()
    std::unique_ptr<char[]> back{new char[kBufferSize]};  // written out by the writer
    std::size_t fill = 0;
    std::uint64_t dropped = 0; // records dropped since the writer last looked
    // Not reset by the writer, unlike dropped, so that only the first drop sets the failure text.
    std::uint64_t droppedTotal = 0;
    std::string failure;
    bool writeFailed = false; // what comes after a failed write is thrown away
    bool stopping = false;
    bool closed = false;
    std::thread writer;
};

std::shared_ptr<CaptureSink> CaptureSink::create(const std::string& path, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
    {
        if (error)
        {
            *error = "cannot write " + path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    std::shared_ptr<CaptureSink> sink(new CaptureSink(file, path));
    return sink;
}

CaptureSink::CaptureSink(std::FILE* file, std::string path) : m_state(std::make_unique<State>())
{
    m_state->file = file;
    m_state->path = std::move(path);
    std::fputs(kCaptureMagic, file);
    std::fputc('\n', file);
    // Started last: writeLoop() uses the file and expects the magic line to be in it already.
    m_state->writer = std::thread([this] { writeLoop(); });
}

CaptureSink::~CaptureSink()
{
    close();
}

void CaptureSink::writeLoop()
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    while (true)
    {
        s.wake.wait_for(lock, kWriterPeriod, [&] { return s.stopping || s.fill > kBufferSize / 2; });
        // Read under the same lock as the swap. close() sets closed together with stopping, so
        // nothing is added after this pass and the last records still get written.
        const bool last = s.stopping;
        // Only the pointers change places. Once the lock is released the back buffer belongs to
        // this thread alone, while append() fills the other.
        std::swap(s.front, s.back);
        const std::size_t size = s.fill;
        const std::uint64_t dropped = s.dropped;
        s.fill = 0;
        s.dropped = 0;
        const bool failed = s.writeFailed;
        lock.unlock();
        std::string problem;
        if (!failed && size > 0)
        {
            if (std::fwrite(s.back.get(), 1, size, s.file) != size || std::fflush(s.file) != 0)
            {
                problem = "writing " + s.path + " failed: " + std::strerror(errno);
            }
        }
        if (!failed && dropped > 0 && problem.empty())
        {
            std::fprintf(s.file, "# %llu records dropped here: the disk could not keep up\n",
                         static_cast<unsigned long long>(dropped));
            std::fflush(s.file);
        }
        lock.lock();
        if (!problem.empty())
        {
            s.writeFailed = true;
            if (s.failure.empty())
            {
                s.failure = problem;
            }
        }
        if (last)
        {
            return;
        }
    }
}

// Formats one record into the front buffer; false means it was dropped for lack of room. A closed
// sink ignores the record and returns true.
bool CaptureSink::append(char tag, const char* text, std::size_t textSize, const void* data, std::size_t size)
{
    State& s = *m_state;
    // Taken before the lock, so waiting for the mutex does not shift the time. Records of two
    // threads may therefore stand slightly out of time order.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.start).count();
    std::lock_guard lock(s.mutex);
    if (s.closed)
    {
        return true;
    }
    // Tests the worst case before a byte is written, with two hex digits per data byte: 10 bytes
    // without text need 48 + 20 = 68 free bytes.
    if (s.fill + kRecordOverhead + textSize + 2 * size > kBufferSize)
    {
        ++s.dropped;
        if (s.droppedTotal++ == 0 && s.failure.empty())
        {
            s.failure = "records dropped from " + s.path + ": the disk could not keep up";
        }
        return false;
    }
    char* out = s.front.get() + s.fill;
    char* const begin = out;
    // A negative span becomes 0, as the cast would turn it into a huge time.
    out = writeCaptureSeconds(out, static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)));
    *out++ = ' ';
    *out++ = tag;
    if (textSize > 0 || size > 0)
    {
        *out++ = ' ';
    }
    if (textSize > 0) // memcpy wants a valid pointer even for no bytes
    {
        std::memcpy(out, text, textSize);
        out += textSize;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
    {
        *out++ = kHex[p[i] >> 4];
        *out++ = kHex[p[i] & 0xF];
    }
    *out++ = '\n';
    s.fill += static_cast<std::size_t>(out - begin);
    if (s.fill > kBufferSize / 2)
    {
        s.wake.notify_one();
    }
    return true;
}

void CaptureSink::record(char tag, const void* data, std::size_t size)
{
    append(tag, nullptr, 0, data, data ? size : 0);
}

// Writes the five fields in the order parseLine() reads them: 9600 baud, 8 data bits, no parity, 1
// stop bit and no handshake give "9600,8,N,1,0". Three ints of up to 11 characters keep it well
// within the 64 bytes.
void CaptureSink::recordLine(const LineSettings& l)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%d,%d,%c,%d,%d", l.baud, l.dataBits,
                                parityLetter(l.parity), l.stopBits, l.handshake ? 1 : 0);
    append('L', text, static_cast<std::size_t>(std::max(n, 0)), nullptr, 0);
}

void CaptureSink::recordOpen(TransportKind kind)
{
    const char* text = kind == TransportKind::Tcp ? "tcp" : "serial";
    append('O', text, std::strlen(text), nullptr, 0);
}

void CaptureSink::recordPublished(std::int64_t hostMs)
{
    const std::string text = std::to_string(hostMs);
    append('P', text.data(), text.size(), nullptr, 0);
}

std::string CaptureSink::failure() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->failure;
}

// Stops recording, lets the writer finish, then closes the file; the order matters because the
// writer uses the file without the mutex. A further call returns the failure known so far, which
// lets the destructor call it again.
std::string CaptureSink::close()
{
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed)
        {
            return s.failure;
        }
        s.closed = true;
        s.stopping = true;
    }
    s.wake.notify_one();
    s.writer.join();
    if (std::fclose(s.file) != 0)
    {
        // Held only within this block: failure() below locks the same mutex, which is not
        // recursive.
        std::lock_guard lock(s.mutex);
        if (s.failure.empty())
        {
            s.failure = "closing " + s.path + " failed: " + std::strerror(errno);
        }
    }
    s.file = nullptr;
    return failure();
}

namespace
{
std::mutex g_sessionMutex;
std::shared_ptr<CaptureSink> g_session;
} // namespace

// Replaces the sink for transports opened from now on. Those already wrapped hold their own
// reference and go on recording to the old one.
void setSessionCapture(std::shared_ptr<CaptureSink> sink)
{
    std::lock_guard lock(g_sessionMutex);
    g_session = std::move(sink);
}

std::shared_ptr<CaptureSink> sessionCapture()
{
    std::lock_guard lock(g_sessionMutex);
    return g_session;
}

// Hands the transport back unwrapped when it is null or no session capture is set, so callers can
// pass the result of an open straight through.
std::unique_ptr<Transport> recordedIfCapturing(std::unique_ptr<Transport> transport)
{
    if (!transport)
    {
        return transport;
    }
    std::shared_ptr<CaptureSink> sink = sessionCapture();
    if (!sink)
    {
        return transport;
    }
    return std::make_unique<CaptureTransport>(std::move(transport), std::move(sink));
}

} // namespace ndi
