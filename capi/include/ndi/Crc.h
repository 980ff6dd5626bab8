#pragma once
// CRC-16/ARC as used on the NDI wire: polynomial 0x8005 reflected (0xA001), initial value 0,
// no final XOR. Check value: crc16("123456789", 9) == 0xBB3D. Header-only so that the
// simulator can share it without linking the client.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ndi
{

namespace detail
{
// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes, so that eight bytes are
// folded in with one lookup each and no dependency between them.
constexpr std::array<std::array<std::uint16_t, 256>, 8> makeCrcTables()
{
    std::array<std::array<std::uint16_t, 256>, 8> tables{};
    for (unsigned i = 0; i < 256; ++i)
    {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = static_cast<std::uint16_t>((crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1);
        }
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
    {
        for (unsigned i = 0; i < 256; ++i)
        {
            const std::uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFu]);
        }
    }
    return tables;
}
inline constexpr std::array<std::array<std::uint16_t, 256>, 8> kCrcTables = makeCrcTables();
inline constexpr const std::array<std::uint16_t, 256>& kCrcTable = kCrcTables[0];

// One byte per step through the plain table (the tail of crc16Update, and the benchmarks' reference).
inline std::uint16_t crc16UpdateBytewise(std::uint16_t crc, const unsigned char* p, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
    {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFFu]);
    }
    return crc;
}
} // namespace detail

// Continues a CRC over more bytes; start with crc = 0.
inline std::uint16_t crc16Update(std::uint16_t crc, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = detail::kCrcTables;
    while (size >= 8)
    {
        // Bytes taken one by one, so that the order is the wire's on any host.
        const unsigned b0 = (p[0] ^ crc) & 0xFFu;
        const unsigned b1 = (p[1] ^ (crc >> 8)) & 0xFFu;
        crc = static_cast<std::uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                         t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
        size -= 8;
    }
    return detail::crc16UpdateBytewise(crc, p, size);
}

// CRC-16/ARC of size bytes at data (data may be null when size is 0).
inline std::uint16_t crc16(const void* data, std::size_t size)
{
    return crc16Update(0, data, size);
}

} // namespace ndi
