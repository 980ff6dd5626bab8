#pragma once
// Fixtures for end-to-end stream tests: an in-process simulator behind a real pseudo-terminal or a
// loopback TCP socket, the client's serial port table pointed at simulator ptys, a stream aimed at
// the simulator, a log capture, and waits with generous deadlines (guards against hangs only).
//
//   StreamRig<SystemType::PolarisVega> rig;              // simulator on 127.0.0.1:<free port>
//   ASSERT_TRUE(rig.stream->open());
//   EXPECT_GE(indexOf(rig.commands(), "INIT:"), 0);
//   EXPECT_EQ(rig.log.count(Log::Information, "NDI", "..."), 1u);

#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikStream/Stream.h>

#include <ndisim/Simulator.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Zentarik::test
{

using namespace std::chrono_literals;

// Deadline of every wait in the stream tests; only a guard against a hang.
inline constexpr std::chrono::milliseconds kGuardTimeout = 20s;

// Simulator set-up that suits a system type: Vicra for PolarisSerial, Vega (API revision G.002.005:
// polled with BX) for PolarisVega, and an Aurora with two wired sensors (ports 1 and 2).
ndisim::SimulatorConfig simulatorConfig(SystemType type);

// An Aurora sensor on a physical port with a part number (the other fields at their defaults).
ndisim::AuroraSensor auroraSensor(int port, const std::string& partNumber, bool presentAtStart = true);

// One simulator with one endpoint: a pty (serial systems) or a TCP server on 127.0.0.1:0.
class SimulatedTracker
{
public:
    enum class Endpoint
    {
        Pty,
        Tcp,
    };

    // Fails the current test (and leaves device() empty) when the endpoint cannot be created.
    SimulatedTracker(ndisim::SimulatorConfig config, Endpoint endpoint);
    ~SimulatedTracker();

    ndisim::Simulator& sim() { return *m_sim; }
    const ndisim::Simulator& sim() const { return *m_sim; }
    // Slave path of the pty, or "127.0.0.1".
    const std::string& device() const { return m_device; }
    // TCP port; 0 for a pty.
    int port() const { return m_port; }
    // Stops the simulator: its pty hangs up, its TCP server and connections close.
    void stop();

private:
    std::unique_ptr<ndisim::Simulator> m_sim;
    std::string m_device;
    int m_port = 0;
};

// Replaces the client's table of serial port names for its lifetime (index i = names[i]; the
// indexes after the last name are empty). Restores the platform's table afterwards.
class SerialPortTable
{
public:
    explicit SerialPortTable(const std::vector<std::string>& names);
    ~SerialPortTable();
    SerialPortTable(const SerialPortTable&) = delete;
    SerialPortTable& operator=(const SerialPortTable&) = delete;
};

// Records every log line, detail level included, for its lifetime.
class LogLines
{
public:
    LogLines();
    std::vector<Log::Capture::Entry> entries() const { return m_capture.entries(); }
    std::size_t count(int level, const std::string& category, const std::string& message) const
    {
        return m_capture.count(level, category, message);
    }
    // Lines that contain the text, any level and category.
    std::size_t countContaining(const std::string& part) const { return m_capture.countContaining(part); }
    // Position of the first line equal to the message (any level), -1 when absent.
    std::ptrdiff_t indexOf(const std::string& message) const;
    // Position of the first line that begins with the text, -1 when absent.
    std::ptrdiff_t indexOfPrefix(const std::string& prefix) const;
    // Every line, "level category: message", one per line: for failure messages.
    std::string dump() const;
    std::size_t size() const { return m_capture.size(); }
    void clear() { m_capture.clear(); }

private:
    Log::Capture m_capture;
};

// What the simulator received, in order, each command without its CRC ("COMM:50001", "INIT:").
std::vector<std::string> receivedCommands(const ndisim::Simulator& sim);

// Position of the first line equal to `line`, -1 when absent.
std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line);
// Position of the first line that begins with `prefix` at or after `from`, -1 when absent.
std::ptrdiff_t indexOfPrefix(const std::vector<std::string>& lines, const std::string& prefix,
                             std::size_t from = 0);
// The lines that begin with `prefix`, in order.
std::vector<std::string> linesWithPrefix(const std::vector<std::string>& lines, const std::string& prefix);
// The lines, one per line: for failure messages.
std::string joinLines(const std::vector<std::string>& lines);

// Expects each (level, message) exactly once in the "NDI" category of the log, each after the one
// before it.
void expectLoggedOnceInOrder(const LogLines& log, const std::vector<std::pair<int, std::string>>& steps);

// Once the simulator receives a command named `command`, sets its faults to hang up (dropAfter 0).
// Uses the simulator's command observer, which stays set until replaced.
void hangUpAfter(ndisim::Simulator& sim, const std::string& command);

// A tool to register from a sample definition under tests/data/roms/, on a physical port (-1: none).
NDITrackingInstrumentInfo romTool(const std::string& name, const std::string& file, int port = -1);

// Waits until the stream is in `state`; false at the deadline.
bool waitForState(const Stream& stream, Stream::State state,
                  std::chrono::milliseconds timeout = kGuardTimeout);

// Number of entries of /proc/self/fd (descriptors this process holds).
int openDescriptorCount();
// Waits until openDescriptorCount() is `expected` (the simulator closes its end of a connection on
// its own thread, a moment after the client); returns the last count seen.
int settledDescriptorCount(int expected, std::chrono::milliseconds timeout = kGuardTimeout);
// Number of this process's descriptors that refer to the file at `path` (a pty slave, say).
int descriptorsOpenOn(const std::string& path);

// A simulator for the system type, the port table holding its pty (serial types), and a stream of
// that type aimed at it: hardwareDevice = the pty path (or "127.0.0.1" and the simulator's port).
// The stream is declared last, so it closes before the simulator stops.
template <SystemType Type> class StreamRig
{
public:
    using StreamType = PolarisAuroraTrackingStream<Type>;
    static constexpr bool kSerial = Type != SystemType::PolarisVega;

    explicit StreamRig(ndisim::SimulatorConfig config = simulatorConfig(Type))
        : tracker(std::move(config),
                  kSerial ? SimulatedTracker::Endpoint::Pty : SimulatedTracker::Endpoint::Tcp),
          stream(std::make_unique<StreamType>())
    {
        if (kSerial)
            ports = std::make_unique<SerialPortTable>(std::vector<std::string>{tracker.device()});
        stream->setHardwareDevice(tracker.device());
        if (!kSerial)
            stream->setHardwareIPPort(tracker.port());
    }

    ndisim::Simulator& sim() { return tracker.sim(); }
    // Commands the simulator received, without CRCs.
    std::vector<std::string> commands() const { return receivedCommands(tracker.sim()); }

    LogLines log;
    SimulatedTracker tracker;
    std::unique_ptr<SerialPortTable> ports; // serial types: {pty}
    std::unique_ptr<StreamType> stream;
};

} // namespace Zentarik::test
