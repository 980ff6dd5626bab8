#pragma once

#include <cstdint>
#include <string>

namespace ndi
{
class Connection;
}

namespace Zentarik
{

// Writes the image of a tool definition file (its bytes, zero-padded to 1024; a file-system path or a
// ":/" resource path) to a port handle in 16 PVWR chunks, addresses 0000 to 03C0. Returns 0 when
// every chunk was accepted, -1 when the file is refused (unreadable, empty or over 1024 bytes: nothing
// is sent, the reason goes to `refusal` when given) or the device rejects a chunk (later chunks are
// not sent). After a complete upload `partNumber` takes the
// image's part number if it holds one; throws std::out_of_range when that number does not fit a
// 32-bit signed integer. Call with the device mutex held.
std::int32_t uploadRomFile(ndi::Connection* connection, std::int32_t portHandle, const std::string& path,
                           std::int32_t& partNumber, std::string* refusal = nullptr);

} // namespace Zentarik
