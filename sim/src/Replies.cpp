/*
 * Turns device state into the bytes a host receives, as ASCII text or as binary frames. The encode
 * functions build a body only; textReply closes a text body with its CRC and a CR, and binaryReply
 * wraps a binary body in a header and two CRCs. encodeBxBody and encodeTxText walk the same
 * FrameReply with the same option bits, so their sections must stay in the same order. Nothing is
 * kept between calls, and lists too long for their count field are cut.
 */
#include "ndisim/Replies.h"

#include <ndi/Crc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ndisim
{

namespace
{

constexpr char kHex[] = "0123456789ABCDEF";

// Low byte first: 0x1234 goes out as 34 12.
void putU16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
}

void putFloat(Bytes& out, double v)
{
    const float f = static_cast<float>(v);
    std::uint32_t bits = 0;
    // memcpy reads the bits of the float without breaking the aliasing rules; 1.0 goes out as 00
    // 00 80 3F.
    std::memcpy(&bits, &f, sizeof bits);
    putU32(out, bits);
}

void putVec(Bytes& out, const Vec3& v)
{
    putFloat(out, v.x);
    putFloat(out, v.y);
    putFloat(out, v.z);
}

// Out-of-volume bits counted from the end: marker k is bit k%8 of byte (bytes-1-k/8).
void putOovBytes(Bytes& out, const std::vector<Marker>& markers)
{
    // Rounds up to whole bytes. Ten markers need two: marker 0 is bit 0 of the last byte, marker 9
    // is bit 1 of the first. No markers add no bytes.
    const std::size_t n = (markers.size() + 7) / 8;
    Bytes bits(n, 0);
    for (std::size_t k = 0; k < markers.size(); ++k)
    {
        if (markers[k].outOfVolume)
        {
            bits[n - 1 - k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        }
    }
    out.insert(out.end(), bits.begin(), bits.end());
}

void putMarkerBlock(Bytes& out, const std::vector<Marker>& markers)
{
    // The count is a single byte. The list is cut before anything is written, so the count, the
    // bits and the positions all cover the same markers.
    const std::size_t count = std::min<std::size_t>(markers.size(), 255);
    const std::vector<Marker> used(markers.begin(), markers.begin() + static_cast<long>(count));
    out.push_back(static_cast<std::uint8_t>(count));
    putOovBytes(out, used);
    for (const Marker& m : used)
    {
        putVec(out, m.position);
    }
}

// Sign + digits of round(value / unit), clamped to the width.
std::string signedField(double value, double scale, int digits)
{
    // The scale multiplies: -12.34 with scale 100 and 6 digits becomes -1234 and then "-001234".
    double scaled = std::round(value * scale);
    double limit = std::pow(10.0, digits) - 1.0;
    // NaN would pass through the clamp, and casting it to an integer is undefined. Infinity also
    // ends up as zero here, not at the limit.
    if (!std::isfinite(scaled))
    {
        scaled = 0.0;
    }
    scaled = std::clamp(scaled, -limit, limit);
    const auto magnitude = static_cast<long long>(std::fabs(scaled));
    // Starts as all zeros and is filled from the right, so the loop can stop as soon as no digits
    // are left.
    std::string text(static_cast<std::size_t>(digits), '0');
    long long rest = magnitude;
    for (int i = digits - 1; i >= 0 && rest > 0; --i)
    {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    // A small negative value that rounds to minus zero is not below zero, so it gets a "+".
    return (scaled < 0 ? "-" : "+") + text;
}

// Hundredths, with a sign and six digits per axis: 21 characters with no separators.
std::string position7(const Vec3& v)
{
    return signedField(v.x, 100.0, 6) + signedField(v.y, 100.0, 6) + signedField(v.z, 100.0, 6);
}

// Four markers per hex digit, counted from the end like the binary bits.
std::string oovDigits(const std::vector<Marker>& markers)
{
    // Five markers need two digits; if only marker 4 is out of volume, the text is "10". An empty
    // list gives an empty string.
    const std::size_t n = (markers.size() + 3) / 4;
    std::vector<unsigned> digits(n, 0);
    for (std::size_t k = 0; k < markers.size(); ++k)
    {
        if (markers[k].outOfVolume)
        {
            digits[n - 1 - k / 4] |= 1u << (k % 4);
        }
    }
    std::string text;
    for (unsigned d : digits)
    {
        text += kHex[d & 0xF];
    }
    return text;
}

// Text twin of putMarkerBlock: count, out-of-volume digits, then a position for each marker, even
// one that is out of volume.
std::string markerBlockText(const std::vector<Marker>& markers)
{
    const std::size_t count = std::min<std::size_t>(markers.size(), 255);
    const std::vector<Marker> used(markers.begin(), markers.begin() + static_cast<long>(count));
    std::string text = hex2(static_cast<std::uint32_t>(count)) + oovDigits(used);
    for (const Marker& m : used)
    {
        text += position7(m.position);
    }
    return text;
}

// Cuts or pads with blanks to exactly the given width, as the fields have no separators and are
// found by their offset.
std::string fixedWidth(std::string_view text, std::size_t width)
{
    std::string out(text.substr(0, std::min(text.size(), width)));
    out.resize(width, ' ');
    return out;
}

// Used by both frame encoders so that they agree on when a position is sent. Status 0x08 counts
// only if the host asked for it with the option bit.
bool singleStrayHasPosition(const HandleRecord& h, std::uint16_t options)
{
    return h.singleStrayStatus == 0x01 ||
           (h.singleStrayStatus == 0x08 && (options & option::NotNormallyReported) != 0);
}

} // namespace

// Keeps the lowest digits and drops the rest: 0x1A in 4 digits is "001A", 0x1234 in 3 digits is
// "234".
std::string hexN(std::uint32_t value, int digits)
{
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i)
    {
        text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string hex2(std::uint32_t value)
{
    return hexN(value & 0xFF, 2);
}

std::string crcDigits(std::string_view text)
{
    return hexN(ndi::crc16(text.data(), text.size()), 4);
}

// The CRC covers the text alone, not the CR. Pass each body through here once, or it would carry
// two CRCs.
std::string textReply(std::string_view text)
{
    std::string out(text);
    out += crcDigits(text);
    out += '\r';
    return out;
}

std::string okayReply()
{
    return textReply("OKAY");
}

std::string resetReply()
{
    return textReply("RESET");
}

std::string errorReply(std::uint8_t code)
{
    return textReply("ERROR" + hex2(code));
}

std::string warningReply(std::uint8_t code)
{
    return textReply("WARNING" + hex2(code));
}

std::string encodePhrq(std::uint8_t handle)
{
    return hex2(handle);
}

std::string encodePhsr(const std::vector<PhsrEntry>& entries)
{
    const std::size_t count = std::min<std::size_t>(entries.size(), 255);
    std::string text = hex2(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
    {
        // Five characters per entry: handle 0x0A with status 0x31 gives "0A031". Status bits above
        // the low twelve are masked off.
        text += hex2(entries[i].handle) + hexN(entries[i].status & 0xFFFu, 3);
    }
    return text;
}

std::string encodePhinf(const PortInfo& info, std::uint16_t options)
{
    // An empty port gives this one word whatever the options ask for.
    if (!info.occupied)
    {
        return "UNOCCUPIED";
    }
    std::string text;
    // The sections follow in rising order of their option bits, with nothing between them, so
    // order and widths are what the host parses by. This first one is 8 + 12 + 3 + 8 + 2 = 33
    // characters.
    if (options & 0x0001)
    {
        text += fixedWidth(info.toolType, 8) + fixedWidth(info.manufacturerId, 12) +
                fixedWidth(info.toolRevision, 3) + fixedWidth(info.serialNumber, 8) + hex2(info.portStatus);
    }
    if (options & 0x0002)
    {
        text += hexN(info.currentTest, 8);
    }
    if (options & 0x0004)
    {
        text += fixedWidth(info.partNumber, 20);
    }
    if (options & 0x0008)
    {
        text += hex2(info.accessories);
    }
    if (options & 0x0010)
    {
        text += hex2(info.markerType);
    }
    if (options & 0x0020)
    {
        // Padded with the digit '0' instead of blanks, which is why fixedWidth is not used.
        std::string location =
            info.portLocation.substr(0, std::min<std::size_t>(info.portLocation.size(), 14));
        location.resize(14, '0');
        text += location;
    }
    if (options & 0x0040)
    {
        text += hex2(info.gpioStatus);
    }
    return text;
}

std::string encodeSflist(const std::vector<Volume>& volumes)
{
    // One character for the count: '0' + n, as the device writes it.
    const std::size_t count = std::min<std::size_t>(volumes.size(), 10);
    std::string text(1, static_cast<char>('0' + count));
    for (std::size_t i = 0; i < count; ++i)
    {
        // The LF separates volumes; none follows the last one.
        if (i > 0)
        {
            text += '\n';
        }
        const Volume& v = volumes[i];
        text += v.shape;
        for (double p : v.parameters)
        {
            text += signedField(p, 100.0, 6);
        }
        text += fixedWidth(v.tail, 2);
    }
    return text;
}

void setMarkerInfo(std::array<std::uint8_t, 10>& info, unsigned index, std::uint8_t nibble)
{
    if (index >= 20)
    {
        return;
    }
    // Two markers share a byte, counted from the end: marker 0 is the low half of info[9], marker
    // 7 the high half of info[6], marker 19 the high half of info[0]. The other half is kept.
    std::uint8_t& byte = info[9 - index / 2];
    if (index % 2 == 0)
    {
        byte = static_cast<std::uint8_t>((byte & 0xF0) | (nibble & 0x0F));
    }
    else
    {
        byte = static_cast<std::uint8_t>((byte & 0x0F) | ((nibble & 0x0F) << 4));
    }
}

Bytes encodeBxBody(const FrameReply& frame, std::uint16_t options)
{
    Bytes out;
    out.reserve(64 + frame.handles.size() * 128 + frame.strays.size() * 12);
    const std::size_t count = std::min<std::size_t>(frame.handles.size(), 255);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i)
    {
        const HandleRecord& h = frame.handles[i];
        out.push_back(h.handle);
        std::uint8_t status = 0x01;
        switch (h.state)
        {
        case HandleState::Valid:
            status = 0x01;
            break;
        case HandleState::Missing:
        // An unoccupied handle has no code of its own here and is sent as missing; the text reply
        // does tell them apart.
        case HandleState::Unoccupied:
            status = 0x02;
            break;
        case HandleState::Disabled:
            status = 0x04;
            break;
        }
        out.push_back(status);
        // A disabled handle is just its two bytes; none of the optional sections follow.
        if (status == 0x04)
        {
            continue;
        }
        if (options & option::Transform)
        {
            // A missing handle leaves out the transform but still sends port status and frame
            // number, so a reader needs the status byte to know the length.
            if (status == 0x01)
            {
                for (double v : h.transform)
                {
                    putFloat(out, v);
                }
            }
            putU32(out, h.portStatus);
            putU32(out, h.frame);
        }
        if (options & option::ToolAndMarkerInfo)
        {
            out.push_back(h.toolInfo);
            out.insert(out.end(), h.markerInfo.begin(), h.markerInfo.end());
        }
        if (options & option::SingleStray)
        {
            out.push_back(h.singleStrayStatus);
            if (singleStrayHasPosition(h, options))
            {
                putVec(out, h.singleStray);
            }
        }
        if (options & option::ToolMarkers)
        {
            putMarkerBlock(out, h.markers);
        }
    }
    if (options & option::PassiveStrays)
    {
        putMarkerBlock(out, frame.strays);
    }
    // The system status closes the body, even when there are no handles.
    putU16(out, frame.systemStatus);
    return out;
}

Bytes binaryReply(const Bytes& body)
{
    Bytes out;
    out.reserve(body.size() + 8);
    out.push_back(0xC4);
    out.push_back(0xA5);
    putU16(out, static_cast<std::uint16_t>(std::min<std::size_t>(body.size(), 0xFFFF)));
    // The CRC is computed before putU16 appends it, so it covers exactly the four bytes so far.
    // With the body's own CRC the framing adds 8 bytes: a 3-byte body gives 11.
    putU16(out, ndi::crc16(out.data(), 4));
    out.insert(out.end(), body.begin(), body.end());
    putU16(out, ndi::crc16(body.data(), body.size()));
    return out;
}

std::string encodeTxText(const FrameReply& frame, std::uint16_t options)
{
    std::string text;
    const std::size_t count = std::min<std::size_t>(frame.handles.size(), 255);
    text += hex2(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
    {
        const HandleRecord& h = frame.handles[i];
        text += hex2(h.handle);
        if (h.state == HandleState::Unoccupied)
        {
            // Directly followed by the next handle: no LF.
            text += "UNOCCUPIED";
            continue;
        }
        if (h.state == HandleState::Disabled)
        {
            text += "DISABLED\n";
            continue;
        }
        if (options & option::Transform)
        {
            if (h.state == HandleState::Valid)
            {
                // Four values in ten-thousandths, three in hundredths and one more in
                // ten-thousandths: 4 * 6 + 3 * 7 + 6 = 51 characters. 0.7071 becomes "+07071".
                for (int k = 0; k < 4; ++k)
                {
                    text += signedField(h.transform[static_cast<std::size_t>(k)], 10000.0, 5);
                }
                for (int k = 4; k < 7; ++k)
                {
                    text += signedField(h.transform[static_cast<std::size_t>(k)], 100.0, 6);
                }
                text += signedField(h.transform[7], 10000.0, 5);
            }
            else
            {
                // Stands in for all 51 characters; port status and frame number still follow.
                text += "MISSING";
            }
            text += hexN(h.portStatus, 8) + hexN(h.frame, 8);
        }
        if (options & option::ToolAndMarkerInfo)
        {
            // 20 characters: one digit per marker, marker A last, as in the binary reply.
            for (std::uint8_t b : h.markerInfo)
            {
                text += hex2(b);
            }
        }
        if (options & option::SingleStray)
        {
            // The text form has no status byte for the stray, so the word takes the place of the
            // position.
            text += singleStrayHasPosition(h, options) ? position7(h.singleStray) : std::string("MISSING");
        }
        if (options & option::ToolMarkers)
        {
            text += markerBlockText(h.markers);
        }
        text += '\n';
    }
    if (options & option::PassiveStrays)
    {
        text += markerBlockText(frame.strays);
    }
    text += hexN(frame.systemStatus, 4);
    return text;
}

} // namespace ndisim
