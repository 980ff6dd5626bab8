#pragma once
// The registered tool definition files that the last open of an NDI stream could not set up, each with
// the port it was registered for and the reason (the file's problem, or the device's answer). The
// stream itself goes on without them; a host that needs every tool (the runner) can refuse to stream.
//
// The module exports the function with a C name, found with dlsym by kRefusedToolsOfSymbol.

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/Stream.h>

namespace Zentarik
{

struct NDIRefusedTool
{
    char path[512] = {};   // the file as registered (NUL-terminated; cut at the size)
    int port = -1;         // the physical port it was registered for; -1 for a passive tool (any)
    char reason[200] = {}; // "the file is empty", "the device answered: 0x40 tool definition file error", ...
};

} // namespace Zentarik

extern "C"
{

    // Copies up to `capacity` refused tools of the stream's last open into out and returns how many
    // there were (may be more than capacity); -1 for a null stream or one of another module.
    ZENTARIK_NDI_EXPORT int zentarikNdiRefusedToolsOf(const Zentarik::Stream* stream,
                                                      Zentarik::NDIRefusedTool* out, int capacity);

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kRefusedToolsOfSymbol = "zentarikNdiRefusedToolsOf";
using RefusedToolsOfFunction = decltype(&zentarikNdiRefusedToolsOf);

} // namespace Zentarik
