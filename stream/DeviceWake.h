#pragma once
// A wake-up descriptor for the waits on one device connection: while raised, every wait of the client
// on that connection (a reply, a probe, a connect) and every back-off sleep of the stream ends at
// once, so that close, stop and process shutdown never wait out a device time-out.

#include <chrono>

namespace Zentarik
{

class DeviceWake
{
public:
    DeviceWake();  // registers itself for interruptAll()
    ~DeviceWake(); // unregisters and closes the descriptor
    DeviceWake(const DeviceWake&) = delete;
    DeviceWake& operator=(const DeviceWake&) = delete;

    // The descriptor to hand to the client (readable while raised); -1 if none could be made.
    int descriptor() const { return m_fd; }
    void raise();
    void clear();
    bool raised() const;
    // Sleeps for d unless raised first; false when it was raised.
    bool sleepFor(std::chrono::milliseconds d) const;

    // Raises every live DeviceWake of the process (shutdown: Ctrl-C in the runner).
    static void interruptAll();

private:
    int m_fd = -1;
};

} // namespace Zentarik
