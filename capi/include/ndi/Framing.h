#pragma once
// Cuts replies out of the received byte stream and checks them. It keeps bytes that follow a
// reply, copes with any split (also inside the 6-byte binary header), and refuses at once what
// cannot become a valid reply.
//
// Text reply: characters + 4 hex CRC digits (either case) + CR; the CRC covers the characters.
// Binary reply: C4 A5, body length N (LE16), header CRC (LE16, over the first 4 bytes), N body
// bytes, body CRC (LE16, over the body). The length excludes the 6-byte header and the 2-byte
// body CRC. Extended binary reply (BX2): C8 A5, body length N (LE32), N body bytes, no CRC at all.
// Where a binary reply is expected, a text "ERROR..." reply is recognised as the device's error;
// anything else that is not binary is a framing error.

#include <ndi/Errors.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ndi
{

enum class ReplyMode
{
    Text,
    Binary,
};

// Which check of a binary reply failed, or how far it got.
enum class BinaryCheck
{
    Complete,
    NeedMore,
    NotBinary,    // neither C4 A5 nor C8 A5
    BadHeaderCrc, // short header: CRC over bytes 0-3
    BadDataCrc,   // short header: CRC over the body
    TooLong,      // longer than the limit
};
struct BinaryReply
{
    bool extended = false;
    const std::uint8_t* body = nullptr;
    std::size_t bodySize = 0;
    std::size_t total = 0; // bytes of the whole reply, header and CRCs included
};
// Checks the binary reply at the start of p[0, n) (n may hold more bytes, or fewer: NeedMore).
// The short header's CRC is checked before its length is trusted.
BinaryCheck checkBinaryReply(const std::uint8_t* p, std::size_t n, std::size_t maxReply, BinaryReply& out);

struct Frame
{
    bool binary = false;
    const std::uint8_t* data = nullptr; // text without CRC and CR, or the binary body
    std::size_t size = 0;
    int deviceError = 0;  // the code of an "ERRORxx" reply; 0 otherwise
    bool warning = false; // a "WARNINGxx" reply (success)
    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

enum class FrameResult
{
    NeedMore,
    Complete, // frame filled; valid until the next call that changes the framer
    Failed,   // error filled; the framer stays failed until reset()
};

// Checks a complete text reply (text + CRC + CR, size includes the CR) and classifies it.
// CommError::None, BadCrc (mismatch or non-hex CRC digits) or Framing (too short, no CR, ERROR
// without two hex digits).
CommError checkTextReply(const std::uint8_t* reply, std::size_t size, Frame& frame);

class Framer
{
public:
    explicit Framer(std::size_t maxReply);
    // Starts a new reply; drops everything buffered.
    void reset(ReplyMode expected);
    // Appends received bytes. Allocates only while the buffer grows towards the largest reply seen.
    void feed(const void* data, std::size_t size);
    // Consumes the previous frame (if any) and looks for the next one in the buffered bytes.
    FrameResult next(Frame& frame, CommError& error);
    std::size_t buffered() const { return m_end - m_begin; }
    // Bytes buffered beyond the frame next() returned.
    std::size_t leftover() const { return m_end - m_begin - m_consume; }
    // Bytes still to come for the binary reply whose header is buffered (0: unknown or none).
    std::size_t missing() const;
    std::size_t capacity() const { return m_buffer.capacity(); }
    // Which CRC of a binary reply failed (BadHeaderCrc / BadDataCrc) when next() failed with BadCrc on
    // one; Complete otherwise.
    BinaryCheck failedCheck() const { return m_check; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_begin = 0, m_end = 0, m_consume = 0;
    std::size_t m_max;
    ReplyMode m_mode = ReplyMode::Text;
    bool m_failed = false;
    CommError m_error = CommError::None;
    BinaryCheck m_check = BinaryCheck::Complete;
};

} // namespace ndi
