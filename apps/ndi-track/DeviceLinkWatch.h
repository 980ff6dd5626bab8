#pragma once
// What the runner tells of the stream's device link: the status line's words ("device lost: <cause>;
// reconnecting (attempt N)", then "tracking; reconnected"), one note per change on standard error, the
// give-up after --reconnect-timeout, and Ctrl-C while the stream opens (every device wait of the module
// ends at once, so the open fails fast and the run ends with exit code 0).

#include <ZentarikNDI/NDIDeviceLink.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nditrack
{

// What changed on the link since the previous follow(): a loss, a return, or both when a whole
// outage fell between two calls (the loss first).
struct LinkNews
{
    bool lost = false;
    bool back = false;
    std::string cause; // of the loss
};

class DeviceLinkWatch
{
public:
    // Finds the module's entry points (the module must be loaded); without them there is nothing to tell.
    // `note` tells the user of each change.
    DeviceLinkWatch(const std::string& pluginPath, std::function<void(const std::string&)> note);

    // The stream's link, or nothing for a stream that does not tell.
    std::optional<Zentarik::NDIDeviceLink> linkOf(const Zentarik::Stream* stream) const;
    // Ends every device wait of the module at once.
    void interrupt() const;

    // Follows the link once (call it often): a note on each change, told in `news` too; false once the
    // device has been lost for longer than timeoutSeconds (0: never gives up), with `reason` set to the
    // one message.
    bool follow(const Zentarik::Stream* stream, double timeoutSeconds, std::string& reason, LinkNews& news);

private:
    Zentarik::DeviceLinkOfFunction m_linkOf = nullptr;
    Zentarik::InterruptDeviceWaitsFunction m_interrupt = nullptr;
    std::function<void(const std::string&)> m_note;
    Zentarik::NDIDeviceLinkState m_lastState = Zentarik::NDIDeviceLinkState::Connected;
    unsigned m_lastOutages = 0;
};

// While alive, a thread watches `stopRequested` and interrupts the module's device waits once it
// turns true (a blocking open on the main thread cannot see Ctrl-C itself).
class InterruptOnStop
{
public:
    InterruptOnStop(const DeviceLinkWatch& watch, std::function<bool()> stopRequested);
    ~InterruptOnStop();
    InterruptOnStop(const InterruptOnStop&) = delete;
    InterruptOnStop& operator=(const InterruptOnStop&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace nditrack
