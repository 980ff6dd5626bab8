#pragma once
// Recording of device sessions: the NDI client inside the module writes every byte it exchanges with
// a device (each way, time-stamped, with the line changes) to a capture file, from the first byte of
// an open to the last of the close, reconnects and port searches included. A host that loads the
// module (it never links it) starts and ends a capture through these C entry points, found with dlsym
// by the names below. The file format is described in docs/capture-format.md.
//
// Recording never waits for the disk: records go to a bounded buffer that a thread of the module
// writes out. Each entry point copies a message into `message` (NUL-terminated, cut to size; may be
// null when size is 0).

#include <ZentarikNDI/NDIExport.h>

extern "C"
{

    // Creates (truncates) the file and records every device connection opened from now on into it,
    // replacing a capture already running (which is ended first). 0, or -1 with the reason.
    ZENTARIK_NDI_EXPORT int zentarikNdiStartCapture(const char* path, char* message, int size);

    // 0 while every record reached the file (or no capture runs); 1 once a write failed or records
    // had to be dropped, with what happened first.
    ZENTARIK_NDI_EXPORT int zentarikNdiCaptureStatus(char* message, int size);

    // Notes in the capture that the host published a frame with host time hostMs (ms since 1970), so
    // that a replay gives its frames the recorded times. Nothing without a capture.
    ZENTARIK_NDI_EXPORT void zentarikNdiCapturePublished(long long hostMs);

    // Ends the capture: connections opened from now on are not recorded, what is buffered is written
    // and the file closed once the connections recording into it are closed (close the streams
    // first). Returns as zentarikNdiCaptureStatus.
    ZENTARIK_NDI_EXPORT int zentarikNdiStopCapture(char* message, int size);

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kStartCaptureSymbol = "zentarikNdiStartCapture";
inline constexpr const char* kCaptureStatusSymbol = "zentarikNdiCaptureStatus";
inline constexpr const char* kStopCaptureSymbol = "zentarikNdiStopCapture";
inline constexpr const char* kCapturePublishedSymbol = "zentarikNdiCapturePublished";
using StartCaptureFunction = decltype(&zentarikNdiStartCapture);
using CaptureStatusFunction = decltype(&zentarikNdiCaptureStatus);
using StopCaptureFunction = decltype(&zentarikNdiStopCapture);
using CapturePublishedFunction = decltype(&zentarikNdiCapturePublished);

} // namespace Zentarik
