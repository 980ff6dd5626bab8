#pragma once
// An NDI tracker simulator usable in-process: a Device behind real endpoints (loopback TCP, a
// pseudo-terminal, an in-memory byte pipe), a frame clock at the device's rate, run-time faults
// and a log of every command received. All member functions are thread-safe.

#include "ndisim/Device.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ndisim
{

// What the device sends when the host's side of a serial line is not at the device's speed.
enum class MismatchReply
{
    Garbage, // bytes of the reply's length, none of them a CR
    Silence,
};

struct SimulatorConfig
{
    DeviceConfig device;
    bool realTimeClock = true;    // false: the frame counter moves only through advanceFrames
    std::uint32_t firstFrame = 1; // frame number at start-up
    bool paceAtLineSpeed = false; // pty: no reply byte before the line speed (10 bits a byte) could send it
    MismatchReply onSpeedMismatch = MismatchReply::Garbage;
};

// Faults, switchable at run time; counts of -1 mean "every reply until cleared".
struct Faults
{
    bool silent = false;                     // read commands, answer nothing
    std::chrono::milliseconds replyDelay{0}; // wait this long before each reply
    // Reply number (1 = the first command the simulator answers, counted since it started) -> wait this
    // much longer before that reply.
    std::map<std::uint64_t, std::chrono::milliseconds> delayReply;
    // From the first TSTART on, every reply waits this much longer per second since then (a device that
    // gets slower and slower).
    std::chrono::milliseconds delayGrowthPerSecond{0};
    int corruptCrc = 0;                           // the next N replies carry a wrong CRC
    int garbage = 0;                              // the next N replies are replaced by garbage bytes
    std::map<std::string, std::uint8_t> errorFor; // command name -> answer ERRORxx instead
    std::map<std::string, std::string> replyFor;  // command name -> answer this text (CRC and CR added)
    int dropAfter = -1; // answer N more commands, then close the connection at the next (-1: never)
    // Answer N more commands, then reset at the next (-1: never), as a power-cycle does: back to 9600
    // baud and the set-up mode, every port handle forgotten, and the power-up "RESET" reply instead of
    // an answer (sent at 9600 baud: junk to a host still at another speed).
    int resetAfter = -1;
};

// The command log keeps the most recent commands only (older ones are dropped in blocks).
inline constexpr std::size_t kCommandLogLimit = 20000;

enum class EndpointKind
{
    Tcp,
    Pty,
    Memory,
    Transport,
};

struct LoggedCommand
{
    std::string line;       // as received, without the CR
    std::string name;       // parsed command name ("" when none)
    bool crcOk = true;      // false for a colon form with a bad CRC
    bool understood = true; // false when the line arrived at the wrong line speed
    EndpointKind endpoint = EndpointKind::Tcp;
    std::uint32_t frame = 0; // device frame number when it arrived
    std::chrono::steady_clock::time_point when;
    std::size_t replyBytes = 0; // what the observer sees: the size of the reply about to be sent
};

class InMemoryEndpoint;

class Simulator
{
public:
    explicit Simulator(SimulatorConfig config = {});
    ~Simulator(); // stops every endpoint
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts a TCP server on a loopback address (127.0.0.0/8) and port (0 picks a free one).
    // Returns the port, or nullopt (also for an address outside the loopback range).
    std::optional<std::uint16_t> listenTcp(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    // Creates a pseudo-terminal (raw, 9600 8N1) and serves its master; returns the slave path.
    std::optional<std::string> openPty();
    // An in-memory endpoint; each call makes a new one. Owned by the simulator.
    InMemoryEndpoint& openInMemory();
    // Stops every endpoint and joins their threads. Idempotent.
    void stop();

    SystemKind system() const;

    // Command log, in arrival order across all endpoints (the last kCommandLogLimit or so).
    std::vector<LoggedCommand> commandLog() const;
    std::vector<std::string> commandLines() const; // just the lines
    void clearCommandLog();
    // Waits until `count` commands named `name` arrived in total since the start or the last
    // clearCommandLog (also those dropped from the log); false at the timeout.
    bool waitForCommand(const std::string& name, std::chrono::milliseconds timeout,
                        std::size_t count = 1) const;
    // Called for each command once its reply is computed and before it is sent (on the endpoint's
    // thread, no lock held).
    void setCommandObserver(std::function<void(const LoggedCommand&)> observer);

    Faults faults() const;
    void setFaults(const Faults& faults);
    // Closes the current connections (TCP clients; the pty is hung up for good).
    void dropConnections();

    // Frame clock.
    std::uint32_t currentFrame() const;
    void advanceFrames(std::uint32_t frames); // manual clock only
    void setFrameRate(double hz);             // keeps the current frame number
    double frameRate() const;
    // The device's time stamp of a frame (as BX2 sends it): ns since 1970-01-01 UTC.
    std::int64_t frameTimestampNs(std::uint32_t frame) const;

    // System conditions (faults, alerts, events) raised and cleared at run time: BX2 lists them in
    // every frame, GET Info.Status.Alerts gives their mask.
    void raiseCondition(const Bx2Condition& condition);
    void clearCondition(const Bx2Condition& condition);
    // When frame `frame` became (or becomes) the current one on the real-time clock: the moment a
    // command could first get it. None on the manual clock, or for a frame before the last rate change.
    // For measurements in the same process; nothing of it goes on the wire.
    std::optional<std::chrono::steady_clock::time_point> frameReadyTime(std::uint32_t frame) const;

    // Aurora sensors plugged in or out while running.
    bool plugInSensor(std::size_t sensorIndex);
    bool unplugSensor(std::size_t sensorIndex);

    // Device state, copied under the lock.
    DeviceMode mode() const;
    std::uint32_t baud() const;
    int selectedVolume() const;
    std::vector<HandleInfo> handles() const;

    // ---- used by the endpoints ----
    struct Outcome
    {
        std::string bytes; // what to send (may be empty)
        std::chrono::milliseconds delay{0};
        std::optional<std::uint32_t> newBaud;
        bool drop = false; // close the connection instead of answering
    };
    // One received line; hostBaud is the host's line speed where known (0: matches the device).
    Outcome handleLine(const CommandLine& line, EndpointKind endpoint, std::uint32_t hostBaud = 0);
    Outcome handleBreak(EndpointKind endpoint);
    bool paceAtLineSpeed() const { return m_config.paceAtLineSpeed; }
    bool dropRequested(std::uint64_t& generation) const; // true once per dropConnections() call
    // Sleeps up to d; returns early (false) when the simulator stops.
    bool sleepFor(std::chrono::milliseconds d) const;
    bool stopping() const;

    struct Endpoint;

private:
    std::uint32_t frameLocked() const;
    void setFrameRateLocked(double hz);
    std::string applyOutputFaults(std::string bytes);
    char nextGarbageByte(); // never a CR

    SimulatorConfig m_config;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Device m_device;
    Faults m_faults;
    std::vector<LoggedCommand> m_log;
    std::map<std::string, std::size_t> m_commandCounts; // by name, since the last clear
    std::function<void(const LoggedCommand&)> m_observer;
    std::chrono::steady_clock::time_point m_clockStart;
    std::uint32_t m_clockBase = 1;
    double m_rate = 0.0;
    std::uint32_t m_manualFrame = 1;
    std::uint64_t m_garbageState = 0;
    std::uint64_t m_dropGeneration = 0;
    std::uint64_t m_repliesNumbered = 0; // commands answered so far (Faults::delayReply)
    std::optional<std::chrono::steady_clock::time_point> m_growthStart; // first TSTART
    bool m_stopping = false;
    std::vector<std::unique_ptr<Endpoint>> m_endpoints;
    std::vector<std::unique_ptr<InMemoryEndpoint>> m_memory;
};

// Bytes in, bytes out, break -> RESET; no threads: a write is answered at once (after the
// configured delay, which a read waits for). Line speed mismatches apply once setHostBaud is used.
class InMemoryEndpoint
{
public:
    explicit InMemoryEndpoint(Simulator& simulator);
    void write(const void* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    // Reads what is available by the deadline (up to capacity bytes); 0 at the deadline.
    std::size_t read(void* buffer, std::size_t capacity, std::chrono::steady_clock::time_point deadline);
    // Reads until a CR or, for a binary reply, its full length; "" at the deadline.
    std::string readReply(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    void sendBreak();
    void setHostBaud(std::uint32_t baud); // 0: always at the device's speed
    bool closed() const;

private:
    void queue(Simulator::Outcome outcome);

    Simulator& m_simulator;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    CommandFramer m_framer;
    struct Chunk
    {
        std::string bytes;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Chunk> m_out;
    std::uint32_t m_hostBaud = 0;
    bool m_closed = false;
    std::uint64_t m_dropSeen = 0;
};

} // namespace ndisim
