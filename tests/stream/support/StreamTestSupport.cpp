/*
 * Builds the simulator, points the client at it and gives tests ways to observe both sides. A
 * SimulatedTracker owns the simulator and publishes the endpoint it opened, which a stream then
 * uses as its device. Tests compare what the simulator received, stripped of CRCs, with what the
 * log captured; searches give a position or -1, so order can be checked by comparing numbers.
 * Stream states and descriptor counts change on other threads, so the waits poll them until a
 * deadline.
 */
#include "support/StreamTestSupport.h"

#include <ndi/SerialPorts.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace Zentarik::test
{

ndisim::AuroraSensor auroraSensor(int port, const std::string& partNumber, bool presentAtStart)
{
    ndisim::AuroraSensor sensor;
    sensor.port = port;
    sensor.partNumber = partNumber;
    sensor.presentAtStart = presentAtStart;
    return sensor;
}

ndisim::SimulatorConfig simulatorConfig(SystemType type)
{
    ndisim::SimulatorConfig config;
    switch (type)
    {
    case SystemType::PolarisSerial:
        config.device.system = ndisim::SystemKind::Vicra;
        break;
    case SystemType::PolarisVega:
        config.device.system = ndisim::SystemKind::Vega;
        // An API revision before BX2: these tests are of the BX poll, which such a Vega gets (the BX2
        // poll has its own tests, on a G.003 device).
        config.device.apiRevision = "G.002.005";
        break;
    case SystemType::Aurora:
        config.device.system = ndisim::SystemKind::Aurora;
        config.device.sensors = {auroraSensor(1, "610029"), auroraSensor(2, "610066")};
        break;
    }
    return config;
}

SimulatedTracker::SimulatedTracker(ndisim::SimulatorConfig config, Endpoint endpoint)
    : m_sim(std::make_unique<ndisim::Simulator>(std::move(config)))
{
    if (endpoint == Endpoint::Pty)
    {
        const auto slave = m_sim->openPty();
        // A fatal gtest assertion returns from the function and cannot be used in a constructor.
        // The check therefore does not stop the code, and the result is tested again before it is
        // dereferenced.
        EXPECT_TRUE(slave.has_value()) << "the simulator could not open a pseudo-terminal";
        if (slave)
            m_device = *slave;
    }
    else
    {
        // Port 0 requests any free port, so simulators running at the same time do not collide.
        // The one obtained is kept for the client.
        const auto port = m_sim->listenTcp("127.0.0.1", 0);
        EXPECT_TRUE(port.has_value()) << "the simulator could not listen on 127.0.0.1";
        if (port)
        {
            m_device = "127.0.0.1";
            m_port = *port;
        }
    }
}

SimulatedTracker::~SimulatedTracker()
{
    stop();
}

void SimulatedTracker::stop()
{
    m_sim->stop();
}

SerialPortTable::SerialPortTable(const std::vector<std::string>& names)
{
    // The names belong to the ndi library, not to this object, and the destructor resets them. Two
    // tables must not overlap in time: the first to end would take the names from the other.
    ndi::setSerialPortNames(names);
}

SerialPortTable::~SerialPortTable()
{
    ndi::resetSerialPortNames();
}

LogLines::LogLines() : m_capture(Log::Detail) {}

std::ptrdiff_t LogLines::indexOf(const std::string& message) const
{
    // Searches one snapshot, so lines logged meanwhile cannot disturb the loop. Positions from
    // separate calls stay comparable as long as the log is not cleared in between.
    const auto all = entries();
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        if (all[i].message == message)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::ptrdiff_t LogLines::indexOfPrefix(const std::string& prefix) const
{
    const auto all = entries();
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        if (all[i].message.starts_with(prefix))
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::string LogLines::dump() const
{
    std::ostringstream out;
    for (const auto& e : entries())
        out << e.level << " " << e.category << ": " << e.message << "\n";
    return out.str();
}

std::vector<std::string> receivedCommands(const ndisim::Simulator& sim)
{
    std::vector<std::string> commands;
    for (const ndisim::LoggedCommand& logged : sim.commandLog())
    {
        // Works on a copy, leaving the simulator's log as it was. "INIT:E3A5" has 9 characters and
        // keeps its first 5, "INIT:"; a line without a colon is kept whole.
        std::string line = logged.line;
        // The colon form carries four hex digits of CRC before the CR.
        if (line.find(':') != std::string::npos && line.size() >= 4)
            line.resize(line.size() - 4);
        commands.push_back(std::move(line));
    }
    return commands;
}

std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i] == line)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::ptrdiff_t indexOfPrefix(const std::vector<std::string>& lines, const std::string& prefix,
                             std::size_t from)
{
    for (std::size_t i = from; i < lines.size(); ++i)
    {
        if (lines[i].starts_with(prefix))
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::vector<std::string> linesWithPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> result;
    for (const auto& line : lines)
    {
        if (line.starts_with(prefix))
            result.push_back(line);
    }
    return result;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

void expectLoggedOnceInOrder(const LogLines& log, const std::vector<std::pair<int, std::string>>& steps)
{
    // Starting at -1 lets the first step sit at position 0. Positions 0, 2, 5 pass; 0, 5, 2 fail
    // at the third step, and a missing line fails because its position is -1.
    std::ptrdiff_t previous = -1;
    for (const auto& [level, message] : steps)
    {
        EXPECT_EQ(log.count(level, "NDI", message), 1u) << message << "\n" << log.dump();
        const auto at = log.indexOf(message);
        EXPECT_GT(at, previous) << message << "\n" << log.dump();
        previous = at;
    }
}

void hangUpAfter(ndisim::Simulator& sim, const std::string& command)
{
    // The name is copied because the observer runs after this function has returned. The simulator
    // is only referenced and must outlive the hook.
    sim.setCommandObserver(
        [&sim, command](const ndisim::LoggedCommand& logged)
        {
            if (logged.name == command)
            {
                ndisim::Faults faults;
                faults.dropAfter = 0;
                sim.setFaults(faults);
            }
        });
}

NDITrackingInstrumentInfo romTool(const std::string& name, const std::string& file, int port)
{
    NDITrackingInstrumentInfo tool;
    tool.name = name;
    tool.path = std::string(ZNDI_TEST_DATA_DIR) + "/roms/" + file;
    tool.port = port;
    return tool;
}

bool waitForState(const Stream& stream, Stream::State state, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is looked at before the clock, so a stream already in it succeeds even with a zero
    // timeout. A state held for less than the polling interval can go unnoticed.
    while (stream.currentState() != state)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int openDescriptorCount()
{
    int count = 0;
    // The descriptor opened to read the directory is listed too. It adds the same one to each
    // count, so comparing two counts remains valid.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

int settledDescriptorCount(int expected, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int count = openDescriptorCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(5ms);
        count = openDescriptorCount();
    }
    // On a time-out this is the real count, so the caller's comparison fails with the actual
    // number in its message.
    return count;
}

int descriptorsOpenOn(const std::string& path)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        // Another thread may close a descriptor between the listing and this read. The error code
        // turns that into a skipped entry instead of an exception.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // A hung-up pty shows as "<path> (deleted)".
        if (!error && target.string().starts_with(path))
            ++count;
    }
    return count;
}

} // namespace Zentarik::test
