#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Zentarik
{

// What the device learns of a tool definition (.rom) file: its first 1024 bytes, zero-padded.
inline constexpr std::size_t kRomImageSize = 1024;
// PVWR writes 64 bytes per command, so an image goes out in 16 chunks.
inline constexpr std::size_t kRomChunkSize = 64;
// The part number is NUL-terminated text at this offset.
inline constexpr std::size_t kRomPartNumberOffset = 592;

using RomImage = std::array<std::uint8_t, kRomImageSize>;

// Reads the image of a file-system path, or of a Qt resource path (at least 3 characters,
// starting with ":/"). Files shorter than 1024 bytes are padded with zeros, longer ones cut.
// Empty when the path cannot be opened.
std::optional<RomImage> loadRomImage(const std::string& path);

// Why a file cannot be a tool definition, judged before its content (the device judges that): it
// cannot be read, or is empty. Empty when it can go. Same paths as loadRomImage. A file longer than
// 1024 bytes goes: its first 1024 are the tool definition, as every NDI driver uploads it.
std::optional<std::string> romFileProblem(const std::string& path);
// The size of the file in bytes; 0 when it cannot be read.
std::uintmax_t romFileSize(const std::string& path);

// The 64 bytes at `address` (a multiple of 64 below 1024) as 128 upper-case hex digits, high
// nibble first, as PVWR carries them.
std::string romChunkHex(const RomImage& image, std::size_t address);

// The part number at offset 592: the text up to the first zero byte (or the end of the image),
// counted only when it is non-empty and all decimal digits. Throws std::out_of_range when those
// digits do not fit a 32-bit signed integer.
std::optional<std::int32_t> romPartNumber(const RomImage& image);

} // namespace Zentarik
