#pragma once
// The state of an NDI stream's link to its device, for host-side code such as the runner's status line:
// connected; lost (with its cause) and being reconnected; or back again. A stream that loses its device
// stays started: it publishes one snapshot in which every instrument is missing, retries the whole open
// sequence with back-off, and publishes again once the device answers.
//
// The module exports the two functions below with C names, so a host that loads the module (and
// never links it) finds them with dlsym by the names below.

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/Stream.h>

#include <string>

namespace Zentarik
{

enum class NDIDeviceLinkState : int
{
    Connected = 0,    // open and answering (or never lost)
    Reconnecting = 1, // lost; the stream is retrying
    Reconnected = 2,  // lost once and back; answering again
};

struct NDIDeviceLink
{
    NDIDeviceLinkState state = NDIDeviceLinkState::Connected;
    int attempt = 0;          // Reconnecting: attempts of this outage so far (the one running included)
    double secondsLost = 0.0; // Reconnecting: since the loss; Reconnected: length of the last outage
    unsigned outages = 0;     // losses since the stream was opened
    char cause[160] = {};     // why the device was last declared lost (NUL-terminated; "" before)
};

// The link in words, as the runner's status line and the panel show it: "device lost: <cause>;
// reconnecting (attempt N)", "reconnected", or "" while the device was never lost.
inline std::string deviceLinkText(const NDIDeviceLink& link)
{
    switch (link.state)
    {
    case NDIDeviceLinkState::Reconnecting:
        return "device lost: " + std::string(link.cause) + "; reconnecting (attempt " +
               std::to_string(link.attempt) + ")";
    case NDIDeviceLinkState::Reconnected:
        return "reconnected";
    case NDIDeviceLinkState::Connected:
        break;
    }
    return {};
}

// A stream's state with its device link in words, as the runner's status line and the panel show it:
// "closed", "opening", "open", "tracking", "paused", "stopping", "closing"; while started and the device
// is lost "device lost: <cause>; reconnecting (attempt N)", once it is back "tracking; reconnected"; when
// stopped while lost "open; device lost: <cause>" (nothing retries until the next start).
inline std::string streamStateText(Stream::State state, const NDIDeviceLink& link)
{
    const bool started = state == Stream::State::Running || state == Stream::State::Paused;
    const std::string words = state == Stream::State::Running ? "tracking" : Stream::stateName(state);
    if (link.state == NDIDeviceLinkState::Reconnecting)
    {
        if (started)
            return deviceLinkText(link);
        if (state == Stream::State::Open)
            return words + "; device lost: " + link.cause;
    }
    if (link.state == NDIDeviceLinkState::Reconnected && started)
        return words + "; " + deviceLinkText(link);
    return words;
}

} // namespace Zentarik

extern "C"
{

    // Reads the link state of a stream of this module into *out; false (out untouched) for a null
    // stream or one of another module.
    ZENTARIK_NDI_EXPORT bool zentarikNdiDeviceLinkOf(const Zentarik::Stream* stream,
                                                     Zentarik::NDIDeviceLink* out);

    // Ends every wait on a device of every NDI stream of the module at once (an open against a silent
    // device, a poll, a reconnect back-off), as a process does when it shuts down: what was waiting
    // fails at once and the caller can close the streams. A later open waits normally again.
    ZENTARIK_NDI_EXPORT void zentarikNdiInterruptDeviceWaits();

} // extern "C"

namespace Zentarik
{

inline constexpr const char* kDeviceLinkOfSymbol = "zentarikNdiDeviceLinkOf";
inline constexpr const char* kInterruptDeviceWaitsSymbol = "zentarikNdiInterruptDeviceWaits";
using DeviceLinkOfFunction = decltype(&zentarikNdiDeviceLinkOf);
using InterruptDeviceWaitsFunction = decltype(&zentarikNdiInterruptDeviceWaits);

} // namespace Zentarik
