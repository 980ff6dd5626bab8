/*
 * Builds the binary body of a BX2 reply, low byte first, as nested components. encodeBx2Body
 * writes the outer container with one frame component, and putFrameItem fills it with one item per
 * frame, which carries its own small container of alert, button, 6D and 3D components. A
 * component's size is known once its items are written, so openComponent leaves a zero there and
 * closeComponent fills it in; the two must be called in pairs, inner pairs inside outer ones.
 * Apart from that, alertMaskBit translates a BX2 condition into its bit of the alert mask through
 * a fixed table.
 */
#include "ndisim/Bx2Replies.h"

#include <cstring>

namespace ndisim
{

namespace
{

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

void setU32(Bytes& out, std::size_t at, std::uint32_t v)
{
    // Overwrites four bytes in place, so they must already exist in the buffer; nothing is
    // appended here.
    for (int i = 0; i < 4; ++i)
    {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    }
}

void putFloat(Bytes& out, double v)
{
    const float f = static_cast<float>(v);
    std::uint32_t bits = 0;
    // Copies the bit pattern instead of converting the value: 1.0 becomes 0x3F800000 and goes out
    // as 00 00 80 3F.
    std::memcpy(&bits, &f, sizeof bits);
    putU32(out, bits);
}

// Writes a component header; returns where its size goes once the items are written.
std::size_t openComponent(Bytes& out, std::uint16_t type, std::uint32_t items)
{
    // An offset rather than a pointer, because the buffer may move in memory while the items are
    // appended.
    const std::size_t start = out.size();
    putU16(out, type);
    putU32(out, 0); // size, including this 12-byte header
    putU16(out, 0); // item format option
    putU32(out, items);
    return start;
}

void closeComponent(Bytes& out, std::size_t start)
{
    // The size field sits 2 bytes in, right after the type. The size counts from the type onwards:
    // an alert component with two conditions gives 12 + 2 * 4 = 20.
    setU32(out, start + 2, static_cast<std::uint32_t>(out.size() - start));
}

void putFrameItem(Bytes& out, const Bx2FrameItem& f)
{
    out.push_back(f.type);
    out.push_back(f.sequenceIndex);
    putU16(out, f.status);
    putU32(out, f.number);
    putU32(out, f.seconds);
    putU32(out, f.nanoseconds);
    // The frame's own container.
    putU16(out, 1);
    // This count must match the component blocks written below, since a reader relies on it to
    // find the end of the item.
    putU16(out, static_cast<std::uint16_t>(int{f.withAlerts} + int{f.withButtons} + int{f.with6d} +
                                           int{f.with3d}));
    if (f.withAlerts)
    {
        const std::size_t c = openComponent(out, bx2::Alerts, static_cast<std::uint32_t>(f.alerts.size()));
        for (const Bx2Condition& a : f.alerts)
        {
            out.push_back(a.type);
            out.push_back(0);
            putU16(out, a.code);
        }
        closeComponent(out, c);
    }
    if (f.withButtons)
    {
        const std::size_t c = openComponent(out, bx2::Buttons, static_cast<std::uint32_t>(f.buttons.size()));
        for (const Bx2ButtonGroup& b : f.buttons)
        {
            putU16(out, b.handle);
            putU16(out, static_cast<std::uint16_t>(b.states.size()));
            out.insert(out.end(), b.states.begin(), b.states.end());
            // Pads the states with zeros to a multiple of 4: 5 states get 3 bytes. The outer % 4
            // turns the 4 that a full group would get into 0.
            out.resize(out.size() + (4 - b.states.size() % 4) % 4, 0);
        }
        closeComponent(out, c);
    }
    if (f.with6d)
    {
        const std::size_t c = openComponent(out, bx2::SixD, static_cast<std::uint32_t>(f.tools.size()));
        for (const Bx2Tool& t : f.tools)
        {
            putU16(out, t.handle);
            putU16(out, t.status);
            // Without a transform the item ends after handle and status, 4 bytes in all, so the
            // status has to be right for a reader to find the next tool.
            if ((t.status & bx2::NoTransform) == 0)
            {
                for (const double v : t.transform)
                {
                    putFloat(out, v);
                }
            }
        }
        closeComponent(out, c);
    }
    if (f.with3d)
    {
        const std::size_t c = openComponent(out, bx2::ThreeD, static_cast<std::uint32_t>(f.markers.size()));
        for (const Bx2MarkerGroup& g : f.markers)
        {
            putU16(out, g.handle);
            putU16(out, static_cast<std::uint16_t>(g.markers.size()));
            for (const Bx2Marker& m : g.markers)
            {
                out.push_back(m.status);
                out.push_back(0);
                putU16(out, m.index);
                // A missing marker is just its 4-byte head; others add three floats and take 16
                // bytes.
                if (m.status != bx2::MarkerMissing)
                {
                    putFloat(out, m.position.x);
                    putFloat(out, m.position.y);
                    putFloat(out, m.position.z);
                }
            }
        }
        closeComponent(out, c);
    }
}

struct MaskBit
{
    std::uint32_t bit;
    Bx2Condition condition;
};

// The Position Sensor's alert mask (GET Info.Status.Alerts) and the BX2 condition of each bit.
constexpr MaskBit kMaskBits[] = {
    {0x1, {bx2::Fault, 1}},        {0x2, {bx2::Fault, 2}},        {0x10, {bx2::Fault, 5}},
    {0x20, {bx2::Fault, 6}},       {0x40, {bx2::Fault, 7}},       {0x80, {bx2::Fault, 8}},
    {0x100, {bx2::Fault, 9}},      {0x200, {bx2::Fault, 10}},     {0x10000, {bx2::Alert, 17}},
    {0x20000, {bx2::Alert, 16}},   {0x80000, {bx2::Alert, 10}},   {0x100000, {bx2::Alert, 1}},
    {0x200000, {bx2::Alert, 2}},   {0x400000, {bx2::Alert, 15}},  {0x800000, {bx2::Alert, 3}},
    {0x1000000, {bx2::Alert, 4}},  {0x8000000, {bx2::Alert, 14}}, {0x20000000, {bx2::Alert, 8}},
    {0x40000000, {bx2::Alert, 9}},
};

} // namespace

Bytes encodeBx2Body(const std::vector<Bx2FrameItem>& items)
{
    Bytes out;
    out.reserve(64 + items.size() * 128);
    putU16(out, 1); // container version
    putU16(out, 1); // one frame component
    const std::size_t c = openComponent(out, bx2::Frame, static_cast<std::uint32_t>(items.size()));
    for (const Bx2FrameItem& f : items)
    {
        putFrameItem(out, f);
    }
    closeComponent(out, c);
    return out;
}

std::uint32_t alertMaskBit(const Bx2Condition& condition)
{
    // A condition outside the table yields 0, which changes nothing when it is ORed into a mask.
    for (const MaskBit& m : kMaskBits)
    {
        if (m.condition == condition)
        {
            return m.bit;
        }
    }
    return 0;
}

} // namespace ndisim
