#pragma once
// --replay FILE: a capture played back as the device. A loopback TCP server (captures of TCP
// sessions) or a pseudo-terminal (serial ones) that expects each command the capture holds and
// answers it with the recorded reply, at the recorded delay or at once; the plugin runs against it
// unmodified. Time-outs the host met are replayed as silence, late replies at their recorded delay.

#include "Options.h"

#include <ndi/Capture.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nditrack
{

class ReplayDevice
{
public:
    // Reads and checks the capture and opens the endpoint its first connection needs. Null, with the
    // reason in error, for a file that cannot be read, is not a capture, or holds no connection.
    // `stop` ends a wait for the file's content (a FIFO) at once.
    static std::unique_ptr<ReplayDevice> start(const std::string& path, bool asFastAsAsked,
                                               std::string& error, const std::function<bool()>& stop = {});
    ~ReplayDevice(); // stops serving and closes the endpoint
    ReplayDevice(const ReplayDevice&) = delete;
    ReplayDevice& operator=(const ReplayDevice&) = delete;

    bool isSerial() const { return m_serial; }
    // The system the capture was made with, when it tells: a TCP session is a Polaris Vega's; a serial
    // one tells by the device's VER reply (Aurora or Polaris).
    std::optional<SimulatedSystem> recordedSystem() const { return m_system; }
    // The host times (ms since 1970) of the frames the recorded run published, in order; empty for a
    // capture made without them.
    const std::vector<std::int64_t>& publishedTimes() const { return m_published; }
    // "127.0.0.1" or the pseudo-terminal's path.
    const std::string& device() const { return m_device; }
    int tcpPort() const { return m_port; }
    // "replay of FILE at 127.0.0.1:40123"
    std::string describe() const;

    // Once every recorded tracking query was answered: the recorded tracking is over. Queries the same
    // as the last recorded one get its reply again from then on (the frame does not change), until the
    // host goes on with what the capture holds next (TSTOP, the closing COMM).
    bool pollsDone() const { return m_pollsDone; }
    // The recorded tracking is over and the host has taken in its last reply: it sent a query after
    // it (a stream publishes a frame before it asks for the next), or a second has passed.
    bool trackingOver() const;
    // The run ends before the recorded one did: the host's closing commands are looked for further on
    // in the capture instead of being taken as a divergence.
    void hostCloses() { m_hostCloses = true; }
    // The first place where the host wrote something other than the capture holds; the device answers
    // nothing after it and closes its end.
    std::optional<std::string> divergence() const;

private:
    ReplayDevice() = default;
    void serve();
    // One recorded command (record index): reads the host's next one and answers it with the records
    // up to next. False when replay ends.
    bool expectCommand(std::size_t index, std::size_t& next);
    std::size_t repliesEnd(std::size_t index) const;
    bool readCommand(std::string& command);
    void answer(std::size_t command, std::size_t first, std::size_t end);
    bool acceptConnection();
    void closeConnection();
    bool waitFor(double seconds);
    void diverge(const std::string& what);
    std::string settingThatDiffers(const std::string& sent, std::size_t index) const;
    void markPollsDone();

    std::vector<ndi::CaptureRecord> m_records;
    std::string m_path;
    bool m_asFast = false;
    bool m_serial = false;
    std::optional<SimulatedSystem> m_system;
    std::vector<std::int64_t> m_published;
    std::string m_device;
    int m_port = 0;
    int m_listener = -1;
    int m_connection = -1; // TCP client, or the pty's master
    int m_slave = -1;      // held open so that the pty outlives the host's opens and closes
    int m_wake[2] = {-1, -1};
    std::string m_pending; // bytes read beyond the last command
    static constexpr std::size_t kNoPoll = static_cast<std::size_t>(-1);
    std::size_t m_lastPoll = kNoPoll; // record of the last tracking query
    std::size_t m_commands = 0;
    std::size_t m_commandsTotal = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_pollsDone{false};
    std::atomic<bool> m_queriedAfterDone{false};
    std::atomic<std::int64_t> m_doneAtNs{0}; // steady clock
    std::atomic<bool> m_hostCloses{false};
    mutable std::mutex m_mutex;
    std::optional<std::string> m_divergence;
    std::thread m_thread;
};

} // namespace nditrack
