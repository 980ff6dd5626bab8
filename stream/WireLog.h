#pragma once
// The conversation with the device at log level 1 (detail), so that a user can follow it without a
// capture: each command and each text reply as text, a binary reply's body as hex with its length.
// Installed on every connection the stream opens; nothing is formatted unless the level lets it through.

#include <ZentarikCore/Log.h>

#include <ndi/WireText.h>

#include <cstddef>
#include <string_view>

namespace Zentarik
{

inline void logWire(bool sent, bool binary, const char* bytes, std::size_t size, void*)
{
    const std::string_view text(bytes, size);
    if (binary)
        ZLOG(Log::Detail, "NDI", "Received binary reply, " << size << " bytes: " << ndi::hexText(text));
    else
        ZLOG(Log::Detail, "NDI", (sent ? "Sent \"" : "Received \"") << ndi::escapedText(text) << "\"");
}

} // namespace Zentarik
