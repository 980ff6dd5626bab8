#include <ndi/Capture.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ndi
{
namespace
{
constexpr char kHex[] = "0123456789ABCDEF";
// Longer than any session; keeps replayed delays representable.
constexpr double kMaxCaptureSeconds = 1e7;

char parityLetter(Parity p)
{
    return p == Parity::Odd ? 'O' : (p == Parity::Even ? 'E' : 'N');
}
} // namespace

CaptureTransport::CaptureTransport(std::unique_ptr<Transport> inner, const std::string& path)
    : m_inner(std::move(inner)), m_start(Clock::now())
{
    if (m_inner)
    {
        m_file = std::fopen(path.c_str(), "w");
    }
    if (m_file)
    {
        std::fputs("# ndi capture 1\n", m_file);
    }
}

CaptureTransport::~CaptureTransport()
{
    if (m_file)
    {
        std::fclose(m_file);
    }
}

std::unique_ptr<Transport> CaptureTransport::release()
{
    if (m_file)
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return std::move(m_inner);
}

void CaptureTransport::record(char tag, const void* data, std::size_t size)
{
    if (!m_file)
    {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    std::fprintf(m_file, "%.6f %c", seconds, tag);
    if (data && size > 0)
    {
        std::fputc(' ', m_file);
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i)
        {
            std::fputc(kHex[p[i] >> 4], m_file);
            std::fputc(kHex[p[i] & 0xF], m_file);
        }
    }
    std::fputc('\n', m_file);
    std::fflush(m_file);
}

TransportKind CaptureTransport::kind() const
{
    return m_inner->kind();
}

IoStatus CaptureTransport::write(const void* data, std::size_t size)
{
    record('W', data, size);
    return m_inner->write(data, size);
}

ReadResult CaptureTransport::read(void* buffer, std::size_t capacity, Clock::time_point deadline)
{
    const ReadResult r = m_inner->read(buffer, capacity, deadline);
    if (r.status == IoStatus::Ok)
    {
        record('R', buffer, r.size);
    }
    else if (r.status == IoStatus::TimedOut)
    {
        record('T', nullptr, 0);
    }
    else
    {
        record('C', nullptr, 0);
    }
    return r;
}

void CaptureTransport::flushInput()
{
    record('F', nullptr, 0);
    m_inner->flushInput();
}

bool CaptureTransport::sendBreak()
{
    record('B', nullptr, 0);
    return m_inner->sendBreak();
}

bool CaptureTransport::setLine(const LineSettings& s)
{
    if (m_file)
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        std::fprintf(m_file, "%.6f L %d,%d,%c,%d,%d\n", seconds, s.baud, s.dataBits, parityLetter(s.parity),
                     s.stopBits, s.handshake ? 1 : 0);
        std::fflush(m_file);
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

bool parseCapture(const std::string& text, std::vector<CaptureRecord>& records, std::string* error)
{
    records.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    const auto bad = [&](const char* why)
    {
        if (error)
        {
            *error = "line " + std::to_string(number) + ": " + why;
        }
        return false;
    };
    while (std::getline(in, line))
    {
        ++number;
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        std::istringstream fields(line);
        CaptureRecord r;
        std::string tag, payload;
        if (!(fields >> r.seconds >> tag) || tag.size() != 1)
        {
            return bad("expected <seconds> <tag>");
        }
        if (!(r.seconds >= 0 && r.seconds <= kMaxCaptureSeconds))
        {
            return bad("time out of range");
        }
        r.tag = tag[0];
        fields >> payload;
        switch (r.tag)
        {
        case 'W':
        case 'R':
        {
            if (payload.empty() || payload.size() % 2 != 0)
            {
                return bad("expected an even number of hex digits");
            }
            for (std::size_t i = 0; i < payload.size(); i += 2)
            {
                const std::string pair = payload.substr(i, 2);
                char* end = nullptr;
                const long v = std::strtol(pair.c_str(), &end, 16);
                if (end != pair.c_str() + 2)
                {
                    return bad("not a hex digit");
                }
                r.bytes.push_back(static_cast<char>(v));
            }
            break;
        }
        case 'L':
        {
            char parity = 'N';
            int handshake = 0;
            if (std::sscanf(payload.c_str(), "%d,%d,%c,%d,%d", &r.line.baud, &r.line.dataBits, &parity,
                            &r.line.stopBits, &handshake) != 5)
            {
                return bad("expected baud,data,parity,stop,handshake");
            }
            r.line.parity = parity == 'O' ? Parity::Odd : (parity == 'E' ? Parity::Even : Parity::None);
            r.line.handshake = handshake != 0;
            break;
        }
        case 'B':
        case 'F':
        case 'T':
        case 'C':
            break;
        default:
            return bad("unknown tag");
        }
        records.push_back(std::move(r));
    }
    return true;
}

bool readCapture(const std::string& path, std::vector<CaptureRecord>& records, std::string* error)
{
    std::ifstream in(path);
    if (!in)
    {
        if (error)
        {
            *error = "cannot read " + path;
        }
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    return parseCapture(all.str(), records, error);
}

} // namespace ndi
