// The device identity: read once per open from the version replies, for every family, and compared
// by a reconnect, so that another device behind the same address never resumes the instruments.
#include "keeping_support.h"

#include <stream/DeviceIdentity.h>

#include <ndi/Connection.h>

#include <gtest/gtest.h>

#include <string>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

constexpr const char* kOtherDevice = "Another NDI tracking system answers at ";
constexpr const char* kReconnected = "Reconnected to the NDI tracking system after ";

template <SystemType Type>
ndisim::SimulatorConfig withIdentity(const std::string& serial, const std::string& model)
{
    ndisim::SimulatorConfig config = simulatorConfig(Type);
    config.device.serialNumber = serial;
    config.device.model = model;
    config.device.apiRevision.clear(); // the family's own
    return config;
}

// Opens a rig of the type against a device with this identity; the identity the stream read.
template <SystemType Type> void expectIdentityRead(const std::string& model, const std::string& api)
{
    StreamRig<Type> rig(withIdentity<Type>("SN-" + model, model));
    EXPECT_FALSE(hasIdentity(rig.stream->deviceIdentity())) << "nothing before the first open";
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    const NDIDeviceIdentity id = rig.stream->deviceIdentity();
    EXPECT_EQ(std::string(id.model), model);
    EXPECT_EQ(std::string(id.serialNumber), "SN-" + model);
    EXPECT_EQ(std::string(id.firmware), "SIM.001.003");
    EXPECT_EQ(std::string(id.apiRevision), api);
    // Read once, after the open's INIT (a serial port's probe sends its own INIT and VER before it) and
    // before the volumes.
    const auto all = rig.commands();
    std::size_t lastInit = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == "INIT:")
            lastInit = i;
    const std::vector<std::string> commands(all.begin() + static_cast<std::ptrdiff_t>(lastInit), all.end());
    EXPECT_EQ(linesWithPrefix(commands, "VER:"), std::vector<std::string>{"VER:0"}) << joinLines(all);
    EXPECT_EQ(linesWithPrefix(commands, "APIREV:").size(), 1u) << joinLines(all);
    EXPECT_LT(indexOf(commands, "APIREV:"), indexOf(commands, "SFLIST:03"));
    ASSERT_TRUE(rig.stream->close());
    EXPECT_EQ(std::string(rig.stream->deviceIdentity().serialNumber), "SN-" + model) << "kept after close";
}

} // namespace

TEST(DeviceIdentity, ReadOnceAtEveryOpenOfEachFamily)
{
    expectIdentityRead<SystemType::PolarisVega>("Polaris Vega XT", "G.003.001");
    expectIdentityRead<SystemType::PolarisSerial>("Polaris Vicra", "G.001.004");
    expectIdentityRead<SystemType::Aurora>("Aurora V3", "G.001.004");
}

TEST(DeviceIdentity, FromTheReplyTexts)
{
    struct Case
    {
        const char* version;
        const char* apiRevision;
        const char* model;
        const char* serial;
        const char* firmware;
        const char* api;
    };
    const Case cases[] = {
        {"Polaris Vega Control Firmware\nNDI S/N: P9-00123\nFreeze Tag: 011.003\nReply option 0", "G.003.001",
         "Polaris Vega", "P9-00123", "011.003", "G.003.001"},
        // Other lines in between, blanks around the values, CR before LF.
        {"Aurora Control Firmware\r\nCharacterization Date: 2020\nNDI S/N:   A1  \nFreeze Tag:  AURORA Rev "
         "008\n",
         "G.001.005", "Aurora", "A1", "AURORA Rev 008", "G.001.005"},
        // Refused replies leave the fields empty.
        {"ERROR01", "ERROR01", "", "", "", ""},
        {"", "", "", "", "", ""},
        // A first line without the usual ending is the model as it stands.
        {"Polaris Spectra\nNDI S/N: 123", "", "Polaris Spectra", "123", "", ""},
    };
    for (const Case& c : cases)
    {
        const NDIDeviceIdentity id = identityFromReplies(c.version, c.apiRevision);
        EXPECT_EQ(std::string(id.model), c.model) << c.version;
        EXPECT_EQ(std::string(id.serialNumber), c.serial) << c.version;
        EXPECT_EQ(std::string(id.firmware), c.firmware) << c.version;
        EXPECT_EQ(std::string(id.apiRevision), c.api) << c.version;
    }
    // Too long for the record: cut, still terminated.
    const NDIDeviceIdentity longOne = identityFromReplies("NDI\nNDI S/N: " + std::string(100, '7'), "");
    EXPECT_EQ(std::string(longOne.serialNumber), std::string(sizeof longOne.serialNumber - 1, '7'));
    EXPECT_EQ(deviceIdentityText(identityFromReplies(cases[0].version, cases[0].apiRevision)),
              "Polaris Vega, serial number P9-00123, firmware 011.003, API G.003.001");
}

// Another device (another serial number) on the same TCP port while the stream is lost: it is said once
// with both serial numbers, no pose is published under the old instruments, and the stream stays lost
// until the right device is back.
TEST(DeviceIdentity, ReconnectRefusesAnotherDeviceAtTheSameAddress)
{
    StreamRig<SystemType::PolarisVega> rig(withIdentity<SystemType::PolarisVega>("SN-FIRST", ""));
    rig.stream->setReconnectBackoffCap(std::chrono::milliseconds(20));
    SnapshotRecorder snapshots(*rig.stream);
    rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
    ASSERT_NE(startTracking(rig, snapshots), nullptr);
    const auto port = static_cast<std::uint16_t>(rig.tracker.port());
    rig.tracker.stop();
    ASSERT_TRUE(waitForLog(rig.log, "Lost the connection to the NDI tracking system: ")) << rig.log.dump();

    const std::size_t afterLoss = snapshots.size();
    {
        ndisim::Simulator other(withIdentity<SystemType::PolarisVega>("SN-SECOND", ""));
        ASSERT_TRUE(other.listenTcp("127.0.0.1", port).has_value());
        ASSERT_TRUE(waitForLog(rig.log, kOtherDevice)) << rig.log.dump();
        // Several more attempts meet it; it is not said again, and nothing was set up on it.
        const int attemptsSeen = rig.stream->deviceLink().attempt;
        const auto deadline = std::chrono::steady_clock::now() + kGuardTimeout;
        while (rig.stream->deviceLink().attempt < attemptsSeen + 3 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(rig.stream->deviceLink().attempt, attemptsSeen + 3);
        EXPECT_EQ(rig.log.countContaining(kOtherDevice), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.countContaining("serial number SN-SECOND instead of SN-FIRST"), 1u)
            << rig.log.dump();
        EXPECT_TRUE(linesWithPrefix(receivedCommands(other), "PHRQ:").empty())
            << "no tool on the other device";
        EXPECT_TRUE(linesWithPrefix(receivedCommands(other), "TSTART:").empty());
        EXPECT_EQ(rig.stream->deviceLink().state, NDIDeviceLinkState::Reconnecting);
        const auto all = snapshots.all();
        for (std::size_t i = afterLoss; i < all.size(); ++i)
            EXPECT_FALSE(anySeen(*all[i])) << "a pose under the old instruments from another device";
        EXPECT_EQ(rig.log.countContaining(kReconnected), 0u) << rig.log.dump();
    }
    // The right one comes back: resumed.
    ndisim::Simulator right(withIdentity<SystemType::PolarisVega>("SN-FIRST", ""));
    ASSERT_TRUE(right.listenTcp("127.0.0.1", port).has_value());
    ASSERT_TRUE(waitForLog(rig.log, kReconnected)) << rig.log.dump();
    ASSERT_NE(waitForSnapshot(snapshots, snapshots.size(), anySeen), nullptr) << rig.log.dump();
    EXPECT_EQ(std::string(rig.stream->deviceIdentity().serialNumber), "SN-FIRST");
    ASSERT_TRUE(rig.stream->stop());
    ASSERT_TRUE(rig.stream->close());
}
