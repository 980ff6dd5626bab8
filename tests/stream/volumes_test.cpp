// Measurement-rate and range settings, and the operating volumes read from the simulator.
#include "support/StreamTestSupport.h"

#include <stream/OperatingVolume.h>

#include <ndi/Crc.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

const std::string kRateRefused =
    "Measurement rate cannot be set when connection is established. Close connection first.";
const std::string kRangeRefused = "Max Range cannot be set when connection is established. Close connection first.";
const std::string kVolumesFailed = "PolarisAuroraTrackingStream: query of operating volumes failed";

ndisim::Volume volume(char shape, std::array<double, 6> six)
{
    ndisim::Volume v;
    v.shape = shape;
    for (std::size_t k = 0; k < six.size(); ++k)
        v.parameters[k] = six[k];
    v.parameters[6] = 1234.5; // later parameters are not part of the name
    return v;
}

ndisim::SimulatorConfig withVolumes(SystemType type, std::vector<ndisim::Volume> volumes)
{
    ndisim::SimulatorConfig config = simulatorConfig(type);
    config.device.volumes = std::move(volumes);
    return config;
}

// A network tracker that lists a volume text of the test's choosing, for the replies the simulator
// never garbles. It speaks the wire protocol (CRC and CR on every reply) on 127.0.0.1 and answers
// what a Polaris open sends: SFLIST with the text, PHSR with no handles, PHRQ with handle 0A, the
// rest with OKAY.
class VolumeListingTracker
{
public:
    explicit VolumeListingTracker(std::string volumes) : m_volumes(std::move(volumes))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~VolumeListingTracker()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    int port() const { return m_port; }
    void setVolumes(std::string volumes)
    {
        std::lock_guard lock(m_mutex);
        m_volumes = std::move(volumes);
    }
    // Commands received, without CRC.
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    bool readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }

    void serve()
    {
        while (!m_stop)
        {
            if (!readable(m_listener))
                continue;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string pending;
            while (!m_stop)
            {
                if (!readable(connection))
                    continue;
                char buffer[512];
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t cr; (cr = pending.find('\r')) != std::string::npos;)
                {
                    const std::string line = pending.substr(0, cr);
                    pending.erase(0, cr + 1);
                    const std::string text = replyTo(line);
                    const std::string reply = text + crcText(text) + "\r";
                    if (::write(connection, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                        break;
                }
            }
            ::close(connection);
        }
    }

    static std::string crcText(const std::string& text)
    {
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04X", ndi::crc16(text.data(), text.size()));
        return hex;
    }

    std::string replyTo(const std::string& line)
    {
        const std::string command = line.size() >= 4 ? line.substr(0, line.size() - 4) : line;
        std::lock_guard lock(m_mutex);
        m_commands.push_back(command);
        if (command.starts_with("SFLIST:"))
            return m_volumes;
        if (command.starts_with("PHSR:"))
            return "00";
        if (command.starts_with("PHRQ:"))
            return "0A";
        return "OKAY";
    }

    mutable std::mutex m_mutex;
    std::string m_volumes;
    std::vector<std::string> m_commands;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

const std::string kCube = "9+000000+000000-005000+025000+025000+025000+000000+000000+000000+00000001";
const std::string kDome = "A+000000+000000-005000+066000+030000+030000+000000+000000+000000+00000001";

} // namespace

TEST(Volumes, OutOfRangeIndexesAreIgnoredWithoutAMessage)
{
    LogLines log;
    PolarisSerialTrackingStream serial;
    PolarisVegaTrackingStream vega;
    for (const int index : {8, -1, 100})
    {
        serial.setMeasurementRate(index);
        EXPECT_EQ(serial.measurementRate(), 5) << index;
    }
    for (const int index : {0, 3, 5, 7, -1})
    {
        vega.setMeasurementRate(index);
        EXPECT_EQ(vega.measurementRate(), 5) << index;
    }
    serial.setMaxRange(-1);
    EXPECT_EQ(serial.maxRange(), 0);
    EXPECT_EQ(log.size(), 0u) << log.dump();

    // Valid while closed; the range is not compared with volumes nobody has read yet.
    serial.setMeasurementRate(7);
    EXPECT_EQ(serial.measurementRate(), 7);
    serial.setMaxRange(9);
    EXPECT_EQ(serial.maxRange(), 9);
    EXPECT_EQ(log.size(), 0u) << log.dump();
}

TEST(Volumes, SettersAreRefusedWhileTheStreamIsInitialised)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    for (const bool started : {false, true})
    {
        SCOPED_TRACE(started ? "started" : "open");
        if (started)
        {
            ASSERT_TRUE(rig.stream->start());
        }
        rig.log.clear();
        rig.stream->setMeasurementRate(3);
        rig.stream->setMaxRange(1);
        EXPECT_EQ(rig.stream->measurementRate(), 5);
        EXPECT_EQ(rig.stream->maxRange(), 0);
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRateRefused), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRangeRefused), 1u) << rig.log.dump();
        // Out of range stays silent, also while open.
        rig.stream->setMeasurementRate(8);
        rig.stream->setMaxRange(-1);
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRateRefused), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRangeRefused), 1u) << rig.log.dump();
    }
    ASSERT_TRUE(rig.stream->close());
    rig.stream->setMeasurementRate(3);
    rig.stream->setMaxRange(1);
    EXPECT_EQ(rig.stream->measurementRate(), 3);
    EXPECT_EQ(rig.stream->maxRange(), 1);
}

TEST(Volumes, TheDevicesVolumesBecomeTheRangeOptionsAndTheFirstIsSelected)
{
    StreamRig<SystemType::PolarisVega> rig(withVolumes(
        SystemType::PolarisVega,
        {volume('9', {0, 0, -50, 250, 250, 250}), volume('A', {0.5, -0.01, -1950, 660.25, 300, 9999.99})}));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    const std::vector<std::string> names = {"Cube 0/0/-50/250/250/250", "Dome 0.5/-0.01/-1950/660.25/300/9999.99"};
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
    const auto commands = rig.commands();
    const auto sflist = indexOf(commands, "SFLIST:03");
    ASSERT_GE(sflist, 0) << joinLines(commands);
    EXPECT_EQ(indexOf(commands, "VSEL:1"), sflist + 1) << joinLines(commands);
    EXPECT_EQ(rig.sim().selectedVolume(), 1);

    // Still listed after the close, for the panel and the saved configuration.
    ASSERT_TRUE(rig.stream->close());
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
}

TEST(Volumes, TheSelectedRangeIsSentCountedFromOne)
{
    StreamRig<SystemType::Aurora> rig;
    rig.stream->setMaxRange(1);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(linesWithPrefix(rig.commands(), "VSEL:"), std::vector<std::string>{"VSEL:2"});
    EXPECT_EQ(rig.sim().selectedVolume(), 2);
    EXPECT_EQ(rig.stream->maxRangeOptions().size(), 2u);
}

TEST(Volumes, ARangeBeyondTheVolumesIsStillSentAndTheRefusalLogged)
{
    StreamRig<SystemType::PolarisVega> rig;
    rig.stream->setMaxRange(5);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(linesWithPrefix(rig.commands(), "VSEL:"), std::vector<std::string>{"VSEL:6"});
    // ERROR23: parameter out of range.
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error: 35 "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.sim().selectedVolume(), 0);
}

TEST(Volumes, AnErrorReplyKeepsTheVolumesOfTheLastOpenAndSelectsNone)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    const auto names = rig.stream->maxRangeOptions();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(rig.stream->close());

    ndisim::Faults faults;
    faults.errorFor = {{"SFLIST", 0x01}};
    rig.sim().setFaults(faults);
    rig.sim().clearCommandLog();
    rig.log.clear();
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.log.count(Log::Error, "NDI", kVolumesFailed), 1u) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error: 1 "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
    EXPECT_TRUE(linesWithPrefix(rig.commands(), "VSEL:").empty()) << joinLines(rig.commands());
}

TEST(Volumes, MalformedVolumeListsOverTheWire)
{
    VolumeListingTracker tracker("2" + kCube + "\n" + kDome);
    LogLines log;
    PolarisVegaTrackingStream stream;
    stream.setHardwareDevice("127.0.0.1");
    stream.setHardwareIPPort(tracker.port());
    const auto reopen = [&](const std::string& volumes) {
        tracker.setVolumes(volumes);
        log.clear();
        const std::size_t sent = tracker.commands().size();
        EXPECT_TRUE(stream.open()) << log.dump();
        EXPECT_TRUE(stream.close());
        auto commands = tracker.commands();
        return std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(sent), commands.end());
    };

    auto commands = reopen("2" + kCube + "\n" + kDome);
    EXPECT_EQ(stream.maxRangeOptions(),
              (std::vector<std::string>{"Cube 0/0/-50/250/250/250", "Dome 0/0/-50/660/300/300"}));
    EXPECT_EQ(linesWithPrefix(commands, "VSEL:"), std::vector<std::string>{"VSEL:1"}) << joinLines(commands);

    // One character short of the second record: both volumes go, nothing is selected.
    commands = reopen("2" + kCube + "\n" + kDome.substr(0, kDome.size() - 1));
    EXPECT_EQ(log.count(Log::Error, "NDI", "PolarisAuroraTrackingStream: query of operating volume 1 failed"), 1u)
        << log.dump();
    EXPECT_TRUE(stream.maxRangeOptions().empty());
    EXPECT_TRUE(linesWithPrefix(commands, "VSEL:").empty()) << joinLines(commands);
    EXPECT_EQ(log.count(Log::Detail, "NDI", "Full initialization complete!"), 1u) << log.dump();

    // A garbled magnitude counts as 0 for its parameter only.
    std::string garbled = kCube;
    garbled.replace(23, 6, "02 5x0");
    commands = reopen("1" + garbled);
    EXPECT_EQ(stream.maxRangeOptions(), std::vector<std::string>{"Cube 0/0/-50/0/250/250"});
    EXPECT_EQ(linesWithPrefix(commands, "VSEL:"), std::vector<std::string>{"VSEL:1"});

    // No volumes: the list empties and nothing is selected.
    commands = reopen("0");
    EXPECT_TRUE(stream.maxRangeOptions().empty());
    EXPECT_TRUE(linesWithPrefix(commands, "VSEL:").empty()) << joinLines(commands);
    EXPECT_EQ(log.countContaining("query of operating volume"), 0u) << log.dump();
}

// The record layout, straight on reply texts: the cases a device (or a line) can garble.
TEST(Volumes, ReplyTextsDecodeToVolumesOrToTheFailureTheyShow)
{
    const std::string& cube = kCube;
    const std::string& dome = kDome;
    ASSERT_EQ(cube.size(), 73u);
    using Status = OperatingVolumeReply::Status;

    const auto two = parseOperatingVolumes("2" + cube + "\n" + dome);
    ASSERT_EQ(two.status, Status::Parsed);
    ASSERT_EQ(two.volumes.size(), 2u);
    EXPECT_EQ(two.volumes[0].name, "Cube 0/0/-50/250/250/250");
    EXPECT_TRUE(two.volumes[0].isCube);
    EXPECT_EQ(two.volumes[1].name, "Dome 0/0/-50/660/300/300");
    EXPECT_FALSE(two.volumes[1].isCube);
    EXPECT_EQ(two.volumes[1].parameters, (std::array<double, 6>{0, 0, -50, 660, 300, 300}));

    // A magnitude with a space or a letter counts as 0, for that parameter only; any sign but "+" is negative.
    std::string garbled = cube;
    garbled.replace(16, 6, "01 000");  // parameter 2
    garbled.replace(23, 6, "02500x");  // parameter 3
    garbled[29] = '*';                 // sign of parameter 4
    const auto one = parseOperatingVolumes("1" + garbled);
    ASSERT_EQ(one.status, Status::Parsed);
    EXPECT_EQ(one.volumes.at(0).name, "Cube 0/0/0/0/-250/250");

    const auto none = parseOperatingVolumes("0");
    EXPECT_EQ(none.status, Status::Parsed);
    EXPECT_TRUE(none.volumes.empty());

    // One character short of the second record: both volumes go.
    const auto cut = parseOperatingVolumes("2" + cube + "\n" + dome.substr(0, 72));
    EXPECT_EQ(cut.status, Status::RecordTruncated);
    EXPECT_EQ(cut.failedRecord, 1u);
    EXPECT_TRUE(cut.volumes.empty());

    for (const std::string& bad : std::vector<std::string>{"", "ERROR01", "A" + cube, ";", "/" + cube})
    {
        EXPECT_EQ(parseOperatingVolumes(bad).status, Status::Invalid) << bad;
    }
    // The count may go up to 10 (":" is '0' + 10); records must then follow.
    EXPECT_EQ(parseOperatingVolumes(":").status, Status::RecordTruncated);
}
