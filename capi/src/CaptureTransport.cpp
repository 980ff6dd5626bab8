/*
 * Records what passes through a transport, and reads such captures back. The wrapper notes writes,
 * flushes, breaks and line changes before it passes them on, and reads once their result is known.
 * For reading, parseLine() holds the rules of the format and appends one record per valid line;
 * parseCapture() feeds it from a string in memory, readCapture() from a file or FIFO as the bytes
 * arrive. Both stop at the first bad line and report its number.
 */
#include <ndi/Capture.h>
#include <ndi/Connection.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ndi
{
namespace
{
// Longer than any session; keeps replayed delays representable.
constexpr double kMaxCaptureSeconds = 1e7;
// Two hex digits per byte, plus the same 48 bytes for time, tag and line end that the sink
// reserves.
static_assert(kMaxCaptureLine >= 2 * kMaxReplySize + 48, "a record of the largest reply fits a line");
} // namespace

// Opens a capture file of its own. If that fails m_sink stays null and calls go through
// unrecorded, until release() gives the transport back.
CaptureTransport::CaptureTransport(std::unique_ptr<Transport> inner, const std::string& path)
    : m_inner(std::move(inner))
{
    if (m_inner)
    {
        m_sink = CaptureSink::create(path);
    }
}

// Records into a sink that others may share, beginning with the 'O' record. The initializer of
// m_sink tests m_inner, since the parameter has been moved from by then; m_inner must therefore
// stay declared before m_sink.
CaptureTransport::CaptureTransport(std::unique_ptr<Transport> inner, std::shared_ptr<CaptureSink> sink)
    : m_inner(std::move(inner)), m_sink(m_inner ? std::move(sink) : nullptr)
{
    if (m_sink)
    {
        m_sink->recordOpen(m_inner->kind());
    }
}

// Writes 'X' only while the wrapper still owns its transport; after release() both pointers are
// empty and nothing is recorded.
CaptureTransport::~CaptureTransport()
{
    if (m_sink && m_inner)
    {
        m_inner.reset(); // the line or socket is closed by now
        m_sink->record('X');
    }
}

// Gives the inner transport back and ends the recording without an 'X'. If this was the last
// reference to the sink, dropping it writes out and closes the file. The other methods must not be
// called afterwards, as they use m_inner untested.
std::unique_ptr<Transport> CaptureTransport::release()
{
    m_sink.reset();
    return std::move(m_inner);
}

TransportKind CaptureTransport::kind() const
{
    return m_inner->kind();
}

// Recorded before the write, so the command stands ahead of its reply in the file, and is there
// even when the write fails.
IoStatus CaptureTransport::write(const void* data, std::size_t size)
{
    if (m_sink)
    {
        m_sink->record('W', data, size);
    }
    return m_inner->write(data, size);
}

ReadResult CaptureTransport::read(void* buffer, std::size_t capacity, Clock::time_point deadline)
{
    const ReadResult r = m_inner->read(buffer, capacity, deadline);
    if (m_sink)
    {
        if (r.status == IoStatus::Ok)
        {
            m_sink->record('R', buffer, r.size);
        }
        else
        {
            // Every status besides Ok and TimedOut ends up as 'C', so the capture does not tell a
            // closed peer from an interrupted or failed read.
            m_sink->record(r.status == IoStatus::TimedOut ? 'T' : 'C');
        }
    }
    return r;
}

void CaptureTransport::flushInput()
{
    if (m_sink)
    {
        m_sink->record('F');
    }
    m_inner->flushInput();
}

bool CaptureTransport::sendBreak()
{
    if (m_sink)
    {
        m_sink->record('B');
    }
    return m_inner->sendBreak();
}

bool CaptureTransport::setLine(const LineSettings& s)
{
    if (m_sink)
    {
        m_sink->recordLine(s);
    }
    return m_inner->setLine(s);
}

void CaptureTransport::setReceiveTimeout(std::chrono::milliseconds timeout)
{
    m_inner->setReceiveTimeout(timeout);
}

void CaptureTransport::setWakeDescriptor(int fd)
{
    m_inner->setWakeDescriptor(fd);
}

namespace
{

// Takes lower-case digits too, although the sink writes upper case; -1 marks a character that is
// no hex digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

// Parses line `number` (without its line end) into records; false with the reason in error.
bool parseLine(std::string_view line, int number, std::vector<CaptureRecord>& records, std::string* error)
{
    // Fills in the message and returns false, so that a check can end with return bad(...).
    const auto bad = [&](const char* why)
    {
        if (error)
        {
            *error = "line " + std::to_string(number) + ": " + why;
        }
        return false;
    };
    // Removed before the other checks, so a file with CR LF line ends passes the comparison with
    // the magic line.
    if (!line.empty() && line.back() == '\r')
    {
        line.remove_suffix(1);
    }
    // Has to come before the comment rule below: the magic line starts with '#' itself, and any
    // other comment would pass as a first line.
    if (number == 1 && line != kCaptureMagic)
    {
        return bad("not an ndi capture (the first line is not \"# ndi capture 1\")");
    }
    if (line.size() > kMaxCaptureLine)
    {
        return bad("longer than any record");
    }
    if (line.empty() || line[0] == '#')
    {
        return true;
    }
    // Fields split at spaces and tabs, as a stream would.
    std::string_view fields[4];
    // A record has at most three fields. The fourth slot lets surplus text be noticed below, after
    // time and tag were checked; a fifth field is refused at once.
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size())
    {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        {
            ++at;
        }
        if (at == line.size())
        {
            break;
        }
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
        {
            ++end;
        }
        if (count == 4)
        {
            return bad("unexpected text after the payload");
        }
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    CaptureRecord r;
    {
        const std::string seconds(fields[0]);
        char* end = nullptr;
        // strtod must use up the whole field, so "1.5x" is refused. With no fields end stays null,
        // but count < 2 is tested first.
        r.seconds = count > 0 ? std::strtod(seconds.c_str(), &end) : 0.0;
        if (count < 2 || end != seconds.c_str() + seconds.size() || fields[1].size() != 1)
        {
            return bad("expected <seconds> <tag>");
        }
    }
    // Written as a negated range so that NaN, which strtod accepts as "nan", fails too.
    if (!(r.seconds >= 0 && r.seconds <= kMaxCaptureSeconds))
    {
        return bad("time out of range");
    }
    if (count > 3)
    {
        return bad("unexpected text after the payload");
    }
    r.tag = fields[1][0];
    const std::string_view payload = count > 2 ? fields[2] : std::string_view();
    if (payload.size() > 2 * kMaxReplySize)
    {
        return bad("payload longer than any command or reply");
    }
    switch (r.tag)
    {
    case 'W':
    case 'R':
    {
        if (payload.empty() || payload.size() % 2 != 0)
        {
            return bad("expected an even number of hex digits");
        }
        r.bytes.resize(payload.size() / 2);
        for (std::size_t i = 0; i < payload.size(); i += 2)
        {
            const int high = hexValue(payload[i]);
            const int low = hexValue(payload[i + 1]);
            if (high < 0 || low < 0)
            {
                return bad("not a hex digit");
            }
            // For example "4F" gives 4 * 16 + 15 = 79.
            r.bytes[i / 2] = static_cast<char>(high * 16 + low);
        }
        break;
    }
    case 'L':
    {
        char parity = 'N';
        int handshake = 0;
        const std::string text(payload);
        if (std::sscanf(text.c_str(), "%d,%d,%c,%d,%d", &r.line.baud, &r.line.dataBits, &parity,
                        &r.line.stopBits, &handshake) != 5)
        {
            return bad("expected baud,data,parity,stop,handshake");
        }
        // Any letter other than O and E counts as no parity.
        r.line.parity = parity == 'O' ? Parity::Odd : (parity == 'E' ? Parity::Even : Parity::None);
        r.line.handshake = handshake != 0;
        break;
    }
    case 'O':
        if (payload != "serial" && payload != "tcp")
        {
            return bad("expected serial or tcp");
        }
        r.kind = payload == "tcp" ? TransportKind::Tcp : TransportKind::Serial;
        break;
    case 'P':
    {
        // The host's time of a frame it published: milliseconds since 1970, as printed.
        const std::string text(payload);
        char* end = nullptr;
        // strtoll is not called for empty text; otherwise end must reach the end of the text,
        // which refuses "12ab".
        const long long ms = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || end != text.c_str() + text.size() || ms < 0)
        {
            return bad("expected the frame's host time in ms");
        }
        r.hostMs = ms;
        break;
    }
    case 'B':
    case 'F':
    case 'T':
    case 'C':
    case 'X':
        if (!payload.empty())
        {
            return bad("unexpected text after the tag");
        }
        break;
    default:
        return bad("unknown tag");
    }
    // Reached only when the whole line was valid, so a bad line never leaves half a record behind.
    records.push_back(std::move(r));
    return true;
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
    {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode))
    {
        return "a device";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

// Parses a capture held in memory. On failure the records before the bad line stay in the list,
// whereas readCapture() clears it. A line end at the very end of the text does not count as one
// more line.
bool parseCapture(const std::string& text, std::vector<CaptureRecord>& records, std::string* error)
{
    records.clear();
    int number = 0;
    std::size_t at = 0;
    while (at < text.size())
    {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        if (!parseLine(std::string_view(text).substr(at, end - at), ++number, records, error))
        {
            return false;
        }
        at = end + 1;
    }
    if (number == 0)
    {
        if (error)
        {
            *error = "line 0: empty: not an ndi capture";
        }
        return false;
    }
    return true;
}

// Reads in chunks of 64 KiB and carries an unfinished line over to the next chunk. The stop
// function, if given, is asked after each poll, about every 50 ms while nothing comes. On failure
// the records are empty.
bool readCapture(const std::string& path, std::vector<CaptureRecord>& records, std::string* error,
                 const std::function<bool()>& stop)
{
    records.clear();
    const auto fail = [&](const std::string& why)
    {
        if (error)
        {
            *error = why;
        }
        records.clear();
        return false;
    };
    // Never waits in the open: a FIFO without a writer opens at once (and is then read with a deadline),
    // a device is refused before a byte is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    // Closes the descriptor on every way out of the function, of which there are many below.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info
    {
    };
    // Asks about the open descriptor rather than the path, so the file tested is the one that is
    // read.
    if (::fstat(fd, &info) != 0)
    {
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    const bool fifo = S_ISFIFO(info.st_mode);
    if (!fifo && !S_ISREG(info.st_mode))
    {
        return fail("cannot read " + path + ": it is " + kindOf(info.st_mode) + ", not a capture file");
    }
    const std::string tooLarge = "cannot read " + path + ": larger than the " +
                                 std::to_string(kMaxCaptureFileSize >> 20) + " MiB a capture may have";
    // Refuses a large file before reading it. A FIFO has no size to ask for and a file may grow
    // meanwhile, so the bytes are counted again in the loop.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxCaptureFileSize)
    {
        return fail(tooLarge);
    }
    const auto stopped = [&] { return stop && stop(); };
    std::vector<char> buffer(std::size_t(1) << 16);
    std::string line;
    int number = 0;
    std::uint64_t total = 0;
    auto lastByte = std::chrono::steady_clock::now();
    while (true)
    {
        pollfd p{fd, POLLIN, 0};
        // Short waits, so that a stop is seen soon; a signal ends a wait at once.
        const int ready = ::poll(&p, 1, 50);
        if (stopped())
        {
            return fail("stopped while reading " + path);
        }
        if (ready < 0 && errno != EINTR)
        {
            return fail("cannot read " + path + ": " + std::strerror(errno));
        }
        if (ready <= 0)
        {
            // A FIFO whose writer has not come yet, or that is silent.
            if (std::chrono::steady_clock::now() - lastByte > kCaptureSilence)
            {
                return fail("cannot read " + path + ": nothing came for " +
                            std::to_string(kCaptureSilence.count()) + " s");
            }
            continue;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            continue;
        }
        if (n < 0)
        {
            return fail("cannot read " + path + ": " + std::strerror(errno));
        }
        // The end of the file, or the writer has closed its end of the FIFO.
        if (n == 0)
        {
            break;
        }
        lastByte = std::chrono::steady_clock::now();
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxCaptureFileSize)
        {
            return fail(tooLarge);
        }
        // Whole lines are parsed as they come; a line never grows past the longest record.
        const char* at = buffer.data();
        const char* const end = at + n;
        while (at < end)
        {
            const char* newline =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* stopAt = newline ? newline : end;
            line.append(at, stopAt);
            // The extra byte is for a '\r', which parseLine() removes before its own length test.
            // Testing here, before the line end is known, keeps a file without line ends from
            // piling up in memory.
            if (line.size() > kMaxCaptureLine + 1)
            {
                return fail("line " + std::to_string(number + 1) +
                            ": longer than any record (a payload longer than any command or reply, or no "
                            "line end; a line holds at most " +
                            std::to_string(kMaxCaptureLine) + " bytes)");
            }
            if (!newline)
            {
                break;
            }
            if (!parseLine(line, ++number, records, error))
            {
                records.clear();
                return false;
            }
            line.clear();
            at = newline + 1;
        }
    }
    // The last line may lack its line end; it is still in the carry-over buffer then.
    if (!line.empty() && !parseLine(line, ++number, records, error))
    {
        records.clear();
        return false;
    }
    if (number == 0)
    {
        return fail("line 0: empty: not an ndi capture");
    }
    return true;
}

} // namespace ndi
