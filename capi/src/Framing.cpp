/*
 * Cuts a device's byte stream into replies and checks their CRCs. Bytes go in through feed() and
 * come out of next() as frames that point into the Framer's own buffer, so a frame holds only
 * until the next feed(). The mode given to reset() decides which form next() looks for; where
 * binary is expected, an ERROR text reply is accepted too. The first failure sticks: later bytes
 * are dropped and next() repeats the same error until reset().
 */
#include "TextFields.h"

#include <ndi/Crc.h>
#include <ndi/Framing.h>

#include <algorithm>
#include <cstring>

namespace ndi
{
namespace
{
constexpr std::uint8_t kStart0 = 0xC4; // start sequence 0xA5C4, little-endian
constexpr std::uint8_t kStart1 = 0xA5;
constexpr std::uint8_t kExtendedStart0 = 0xC8; // extended header, 0xA5C8
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kBodyCrcSize = 2;
// An ERROR reply is "ERRORxx" + CRC + CR: 12 bytes. Where binary is expected, anything longer
// without a CR is not an error reply.
constexpr std::size_t kMaxErrorReply = 32;
constexpr std::string_view kErrorPrefix = "ERROR";
constexpr std::string_view kWarningPrefix = "WARNING";
// Received bytes beyond the largest reply that are kept while a reply is incomplete.
constexpr std::size_t kSlack = 8192;

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
} // namespace

// Judges the reply at p from however many bytes have come. A wrong start byte is rejected at once,
// even when it is the only byte, and with no bytes at all the answer is NeedMore. out is written
// only on Complete, and its body points into p.
BinaryCheck checkBinaryReply(const std::uint8_t* p, std::size_t n, std::size_t maxReply, BinaryReply& out)
{
    if (n >= 1 && p[0] != kStart0 && p[0] != kExtendedStart0)
    {
        return BinaryCheck::NotBinary;
    }
    if (n >= 2 && p[1] != kStart1)
    {
        return BinaryCheck::NotBinary;
    }
    if (n < kHeaderSize)
    {
        return BinaryCheck::NeedMore;
    }
    if (p[0] == kExtendedStart0)
    {
        // N counts the body bytes, as in the short header; no CRC follows.
        const std::uint64_t bodySize = le32(p + 2);
        // The sum is done in 64 bits, so a length near 4 GiB cannot wrap past the limit before it
        // is narrowed to size_t.
        if (bodySize + kHeaderSize > maxReply)
        {
            return BinaryCheck::TooLong;
        }
        const std::size_t total = kHeaderSize + static_cast<std::size_t>(bodySize);
        if (n < total)
        {
            return BinaryCheck::NeedMore;
        }
        out = BinaryReply{true, p + kHeaderSize, static_cast<std::size_t>(bodySize), total};
        return BinaryCheck::Complete;
    }
    // Checked on its own, so that a corrupt length never makes us wait for bytes that won't come.
    if (crc16(p, 4) != le16(p + 4))
    {
        return BinaryCheck::BadHeaderCrc;
    }
    const std::size_t bodySize = le16(p + 2);
    // The length field leaves out the header and the body CRC: 100 body bytes make 6 + 100 + 2 =
    // 108.
    const std::size_t total = kHeaderSize + bodySize + kBodyCrcSize;
    if (total > maxReply)
    {
        return BinaryCheck::TooLong;
    }
    if (n < total)
    {
        return BinaryCheck::NeedMore;
    }
    if (crc16(p + kHeaderSize, bodySize) != le16(p + kHeaderSize + bodySize))
    {
        return BinaryCheck::BadDataCrc;
    }
    out = BinaryReply{false, p + kHeaderSize, bodySize, total};
    return BinaryCheck::Complete;
}

CommError checkTextReply(const std::uint8_t* reply, std::size_t size, Frame& frame)
{
    // text + 4 CRC digits + CR
    if (size < 5 || reply[size - 1] != '\r')
    {
        return CommError::Framing;
    }
    // RESETBE6F and its CR are 10 bytes: 5 of text, then four digits that the loop folds, high
    // digit first, into 0xBE6F.
    const std::size_t textSize = size - 5;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        const int d = hexDigit(static_cast<char>(reply[textSize + i]));
        if (d < 0)
        {
            return CommError::BadCrc;
        }
        crc = (crc << 4) | static_cast<std::uint32_t>(d);
    }
    if (crc != crc16(reply, textSize))
    {
        return CommError::BadCrc;
    }
    frame = Frame{};
    frame.data = reply;
    frame.size = textSize;
    const std::string_view text = frame.text();
    if (text.substr(0, kErrorPrefix.size()) == kErrorPrefix)
    {
        detail::TextCursor cursor(text.data() + kErrorPrefix.size(), text.size() - kErrorPrefix.size());
        std::uint32_t code = 0;
        // Exactly two hex digits may follow. Code 0 is refused because a deviceError of 0 stands
        // for no error, which next() relies on.
        if (!cursor.hex(2, code) || !cursor.atEnd() || code == 0)
        {
            return CommError::Framing;
        }
        frame.deviceError = static_cast<int>(code);
    }
    else if (text.substr(0, kWarningPrefix.size()) == kWarningPrefix)
    {
        frame.warning = true;
    }
    return CommError::None;
}

Framer::Framer(std::size_t maxReply) : m_max(maxReply)
{
    m_buffer.resize(std::min<std::size_t>(4096, maxReply + kSlack));
}

void Framer::reset(ReplyMode expected)
{
    m_begin = m_end = m_consume = 0;
    m_mode = expected;
    m_failed = false;
    m_error = CommError::None;
    m_check = BinaryCheck::Complete;
}

void Framer::feed(const void* data, std::size_t size)
{
    if (m_failed || size == 0)
    {
        return;
    }
    // From here on the bytes of the frame last handed out may be overwritten.
    m_begin += m_consume;
    m_consume = 0;
    if (m_begin == m_end)
    {
        m_begin = m_end = 0;
    }
    // Unread bytes are held to m_max + kSlack, the same bound that caps the buffer, so the resize
    // below makes room for whatever passes this test.
    if (m_end - m_begin + size > m_max + kSlack)
    {
        m_failed = true;
        m_error = CommError::ReplyTooLong;
        return;
    }
    if (m_end + size > m_buffer.size())
    {
        // Unread bytes move to the front first, so the buffer grows only when they and the new
        // ones do not fit together: 3000 unread and 2000 new bytes in a buffer of 4096 make it
        // 8192.
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        if (m_end + size > m_buffer.size())
        {
            m_buffer.resize(std::min(std::max(m_buffer.size() * 2, m_end + size), m_max + kSlack));
        }
    }
    std::memcpy(m_buffer.data() + m_end, data, size);
    m_end += size;
}

// Tells how many bytes the binary reply at the front still lacks, or 0 when that is unknown or
// nothing is lacking. With 20 bytes in of a short-header reply of 108 it returns 88. A short
// header counts only if its CRC fits.
std::size_t Framer::missing() const
{
    // The last frame may not have been dropped yet; being const, this steps over its bytes instead
    // of releasing them.
    const std::size_t begin = m_begin + m_consume;
    const std::uint8_t* p = m_buffer.data() + begin;
    const std::size_t n = m_end - begin;
    if (m_failed || m_mode != ReplyMode::Binary || n < kHeaderSize || p[1] != kStart1)
    {
        return 0;
    }
    std::size_t total = 0;
    if (p[0] == kExtendedStart0)
    {
        total = kHeaderSize + static_cast<std::size_t>(le32(p + 2));
    }
    else if (p[0] == kStart0 && crc16(p, 4) == le16(p + 4))
    {
        total = kHeaderSize + le16(p + 2) + kBodyCrcSize;
    }
    return total > n && total <= m_max ? total - n : 0;
}

// error is written only on Failed, and frame means something only on Complete. NeedMore leaves the
// buffered bytes in place for another try after the next feed().
FrameResult Framer::next(Frame& frame, CommError& error)
{
    m_begin += m_consume;
    m_consume = 0;
    if (m_failed)
    {
        error = m_error;
        return FrameResult::Failed;
    }
    const auto fail = [&](CommError e)
    {
        m_failed = true;
        m_error = e;
        error = e;
        return FrameResult::Failed;
    };
    const std::uint8_t* p = m_buffer.data() + m_begin;
    const std::size_t n = m_end - m_begin;
    if (n == 0)
    {
        return FrameResult::NeedMore;
    }

    const auto textFrame = [&](std::size_t limit)
    {
        const auto* cr = static_cast<const std::uint8_t*>(std::memchr(p, '\r', n));
        if (!cr)
        {
            if (n > limit)
            {
                // Where binary is expected, a long run without a CR is a broken frame and not an
                // oversized text, so the limit also picks the error.
                return fail(limit == kMaxErrorReply ? CommError::Framing : CommError::ReplyTooLong);
            }
            return FrameResult::NeedMore;
        }
        const std::size_t size = static_cast<std::size_t>(cr - p) + 1;
        if (size > limit)
        {
            return fail(limit == kMaxErrorReply ? CommError::Framing : CommError::ReplyTooLong);
        }
        const CommError e = checkTextReply(p, size, frame);
        if (e != CommError::None)
        {
            return fail(e);
        }
        // The reply is dropped by the next call and not now, since frame still points at it.
        m_consume = size;
        return FrameResult::Complete;
    };

    if (m_mode == ReplyMode::Text)
    {
        return textFrame(m_max);
    }

    if (p[0] == kStart0 || p[0] == kExtendedStart0)
    {
        BinaryReply reply;
        switch (checkBinaryReply(p, n, m_max, reply))
        {
        case BinaryCheck::NeedMore:
            return FrameResult::NeedMore;
        case BinaryCheck::NotBinary:
            return fail(CommError::Framing);
        case BinaryCheck::TooLong:
            return fail(CommError::ReplyTooLong);
        case BinaryCheck::BadHeaderCrc:
            // CommError has one value for both CRC failures, so m_check keeps which of the two it
            // was.
            m_check = BinaryCheck::BadHeaderCrc;
            return fail(CommError::BadCrc);
        case BinaryCheck::BadDataCrc:
            m_check = BinaryCheck::BadDataCrc;
            return fail(CommError::BadCrc);
        case BinaryCheck::Complete:
            break;
        }
        frame = Frame{};
        frame.binary = true;
        frame.data = reply.body;
        frame.size = reply.bodySize;
        m_consume = reply.total;
        return FrameResult::Complete;
    }

    // Not binary: only an error reply may stand here.
    const std::size_t prefix = std::min(n, kErrorPrefix.size());
    // Only the bytes at hand are compared: ERR passes and waits for the rest, while a first wrong
    // byte fails at once.
    if (std::memcmp(p, kErrorPrefix.data(), prefix) != 0)
    {
        return fail(CommError::Framing);
    }
    const FrameResult r = textFrame(kMaxErrorReply);
    if (r == FrameResult::Complete && frame.deviceError == 0)
    {
        // textFrame() has already marked the reply as consumed; taking that back keeps the failing
        // bytes at the front.
        m_consume = 0;
        return fail(CommError::Framing);
    }
    return r;
}

} // namespace ndi
