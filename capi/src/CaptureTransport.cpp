#include <ndi/Capture.h>
#include <ndi/Connection.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ndi
{
namespace
{
// Longer than any session; keeps replayed delays representable.
constexpr double kMaxCaptureSeconds = 1e7;
} // namespace

CaptureTransport::CaptureTransport(std::unique_ptr<Transport> inner, const std::string& path)
    : m_inner(std::move(inner))
{
    if (m_inner)
    {
        m_sink = CaptureSink::create(path);
    }
}

CaptureTransport::CaptureTransport(std::unique_ptr<Transport> inner, std::shared_ptr<CaptureSink> sink)
    : m_inner(std::move(inner)), m_sink(m_inner ? std::move(sink) : nullptr)
{
    if (m_sink)
    {
        m_sink->recordOpen(m_inner->kind());
    }
}

CaptureTransport::~CaptureTransport()
{
    if (m_sink && m_inner)
    {
        m_inner.reset(); // the line or socket is closed by now
        m_sink->record('X');
    }
}

std::unique_ptr<Transport> CaptureTransport::release()
{
    m_sink.reset();
    return std::move(m_inner);
}

TransportKind CaptureTransport::kind() const
{
    return m_inner->kind();
}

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
        if (number == 1 && line != kCaptureMagic)
        {
            return bad("not an ndi capture (the first line is not \"# ndi capture 1\")");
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
        std::string rest;
        if (fields >> rest)
        {
            return bad("unexpected text after the payload");
        }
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
        case 'O':
            if (payload != "serial" && payload != "tcp")
            {
                return bad("expected serial or tcp");
            }
            r.kind = payload == "tcp" ? TransportKind::Tcp : TransportKind::Serial;
            break;
        case 'B':
        case 'F':
        case 'T':
        case 'C':
        case 'X':
            break;
        default:
            return bad("unknown tag");
        }
        records.push_back(std::move(r));
    }
    if (number == 0)
    {
        return bad("empty: not an ndi capture");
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
