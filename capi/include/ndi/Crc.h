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
constexpr std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = static_cast<std::uint16_t>((crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}
inline constexpr std::array<std::uint16_t, 256> kCrcTable = makeCrcTable();
} // namespace detail

// Continues a CRC over more bytes; start with crc = 0.
inline std::uint16_t crc16Update(std::uint16_t crc, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
    {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ detail::kCrcTable[(crc ^ p[i]) & 0xFFu]);
    }
    return crc;
}

// CRC-16/ARC of size bytes at data (data may be null when size is 0).
inline std::uint16_t crc16(const void* data, std::size_t size)
{
    return crc16Update(0, data, size);
}

} // namespace ndi
