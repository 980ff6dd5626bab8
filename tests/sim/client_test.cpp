// The real client library against the simulator, over loopback TCP, pseudo-terminals and the
// client's in-memory transport: whole sessions, each fault, several simulators at once. The
// client must decode what the simulator sends back to the values the simulator meant.

#include <ndisim/Simulator.h>
#include <ndisim/TransportEndpoint.h>

#include <ndi/Connection.h>
#include <ndi/SerialPorts.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ndisim;
using namespace std::chrono_literals;

namespace
{

struct ErrorLog
{
    std::vector<int> codes;
    static void callback(int code, const char*, void* user)
    {
        static_cast<ErrorLog*>(user)->codes.push_back(code);
    }
};

SimulatorConfig configFor(SystemKind kind, std::uint64_t seed = 1)
{
    SimulatorConfig config;
    config.device.system = kind;
    config.device.seed = seed;
    return config;
}

std::string romWithPartNumber(const std::string& partNumber)
{
    std::string rom(1024, '\0');
    for (std::size_t i = 0; i < 1024; ++i)
    {
        rom[i] = static_cast<char>((i * 7) & 0xFF); // some geometry bytes
    }
    rom.replace(0, 3, "NDI"); // the start of every tool definition
    rom.replace(592, 20, std::string(20, '\0'));
    rom.replace(592, partNumber.size(), partNumber);
    return rom;
}

// Requests a handle, uploads the ROM in 16 chunks, initialises and enables it.
int addPassiveTool(ndi::Connection* c, const std::string& rom)
{
    ndi::command(c, "PHRQ:*********1****");
    const int handle = ndi::phrqHandle(c);
    for (int a = 0; a < 1024; a += 64)
    {
        std::string hex;
        for (int i = 0; i < 64; ++i)
        {
            hex += hex2(static_cast<unsigned char>(rom[static_cast<std::size_t>(a + i)]));
        }
        EXPECT_STREQ(ndi::command(c, "PVWR:%02X%04X%.128s", handle, a, hex.c_str()), "OKAY");
    }
    EXPECT_STREQ(ndi::command(c, "PINIT:%02X", handle), "OKAY");
    EXPECT_STREQ(ndi::command(c, "PENA:%02X%c", handle, 'D'), "OKAY");
    return handle;
}

void expectBxPose(ndi::Connection* c, int handle, std::uint64_t seed, unsigned tool, Workspace w)
{
    float t[8];
    ASSERT_EQ(ndi::bxTransform(c, handle, t), ndi::kTransformValid) << handle;
    const Pose p = toolPose(seed, tool, w, ndi::bxFrame(c, handle));
    const double expected[8] = {p.rotation.q0,   p.rotation.qx,   p.rotation.qy,   p.rotation.qz,
                                p.translation.x, p.translation.y, p.translation.z, p.error};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(t[i], static_cast<float>(expected[i])) << "handle " << handle << " value " << i;
    }
}

void expectTxPose(ndi::Connection* c, int handle, std::uint64_t seed, unsigned tool, Workspace w)
{
    double t[8];
    ASSERT_EQ(ndi::txTransform(c, handle, t), ndi::kTransformValid) << handle;
    const Pose p = toolPose(seed, tool, w, ndi::txFrame(c, handle));
    const double expected[8] = {p.rotation.q0,   p.rotation.qx,   p.rotation.qy,   p.rotation.qz,
                                p.translation.x, p.translation.y, p.translation.z, p.error};
    for (int i = 0; i < 8; ++i)
    {
        const double resolution = (i >= 4 && i < 7) ? 0.01 : 0.0001;
        EXPECT_NEAR(t[i], expected[i], resolution / 2 + 1e-9) << "handle " << handle << " value " << i;
    }
}

} // namespace

TEST(ClientSession, VegaOverTcpFromInitToTrackingAndErrors)
{
    Simulator sim(configFor(SystemKind::Vega, 9));
    const auto port = sim.listenTcp();
    ASSERT_TRUE(port);
    ndi::Connection* c = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(c, nullptr);
    ErrorLog errors;
    ndi::setErrorCallback(c, &ErrorLog::callback, &errors);
    ndi::setReceiveTimeout(c, 5000);

    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    EXPECT_STREQ(ndi::command(c, "SFLIST:%02X", 3), encodeSflist(defaultVolumes()).c_str());
    EXPECT_STREQ(ndi::command(c, "VSEL:%d", 2), "OKAY");
    EXPECT_EQ(sim.selectedVolume(), 2);
    ndi::command(c, "PHSR:%02X", 1);
    EXPECT_EQ(ndi::phsrCount(c), 0);
    const int first = addPassiveTool(c, romWithPartNumber("8700339"));
    const int second = addPassiveTool(c, romWithPartNumber("8700449"));
    EXPECT_NE(first, second);
    ndi::command(c, "PHINF:%02X%04X", second, 0x0004);
    char part[21];
    ASSERT_EQ(ndi::phinfPartNumber(c, part), ndi::kPhinfOk);
    EXPECT_STREQ(part, "8700449             ");
    EXPECT_TRUE(errors.codes.empty());

    EXPECT_STREQ(ndi::command(c, "TSTART:"), "OKAY");
    ndi::command(c, "BX:%04X", 0x180F);
    ASSERT_EQ(ndi::lastError(c), 0);
    expectBxPose(c, first, 9, 0, Workspace::Optical);
    expectBxPose(c, second, 9, 1, Workspace::Optical);
    EXPECT_EQ(ndi::bxPortStatus(c, first), 0x31u);
    EXPECT_EQ(ndi::bxToolMarkerCount(c, first), 4);
    const std::uint32_t frame = ndi::bxFrame(c, first);
    const Pose pose = toolPose(9, 0, Workspace::Optical, frame);
    float marker[3];
    ASSERT_TRUE(ndi::bxToolMarker(c, first, 1, marker));
    EXPECT_EQ(marker[0], static_cast<float>(toolMarkers(pose, 0)[1].x));
    // 0x0800 asks for everything: the out-of-volume stray is in the list too.
    const auto strays = strayMarkers(9, 4, frame);
    ASSERT_EQ(ndi::bxStrayCount(c), 4);
    float stray[3];
    ASSERT_TRUE(ndi::bxStray(c, 3, stray));
    EXPECT_EQ(stray[2], static_cast<float>(strays[3].position.z));

    ndi::command(c, "TX:%04X", 0x1005);
    ASSERT_EQ(ndi::lastError(c), 0);
    expectTxPose(c, first, 9, 0, Workspace::Optical);
    expectTxPose(c, second, 9, 1, Workspace::Optical);
    EXPECT_EQ(ndi::txStrayCount(c), 3); // without 0x0800 the out-of-volume stray is left out
    double single[3];
    EXPECT_EQ(ndi::txSingleStray(c, first, single), ndi::kTransformMissing);

    // Device errors reach the callback once each, with the device's code.
    EXPECT_STREQ(ndi::command(c, "PINIT:%02X", 0x44), "ERROR0C"); // set-up while tracking
    EXPECT_STREQ(ndi::command(c, "TSTOP:"), "OKAY");
    EXPECT_STREQ(ndi::command(c, "PINIT:%02X", 0x44), "ERROR08");
    ndi::command(c, "BX:%04X", 0x0801);
    EXPECT_EQ(ndi::lastError(c), 0x0C);
    EXPECT_STREQ(ndi::command(c, "VSEL:%d", 7), "ERROR23");
    EXPECT_STREQ(ndi::command(c, "PVWR:%02X%04X%.128s", 0x33, 0, std::string(128, '0').c_str()), "ERROR08");
    EXPECT_EQ(errors.codes, (std::vector<int>{0x0C, 0x08, 0x0C, 0x23, 0x08}));
    // The old poll's data stays in place after the failed BX.
    expectBxPose(c, first, 9, 0, Workspace::Optical);
    // COMM over TCP is accepted and changes nothing on either side.
    EXPECT_STREQ(ndi::command(c, "COMM:%d%03d%d", 5, 0, 1), "OKAY");
    EXPECT_EQ(ndi::lastError(c), 0);
    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    ndi::close(c);

    const auto lines = sim.commandLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INIT:E3A5");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("PVWR:", 0) == 0; }),
              33); // 2 tools x 16 chunks + the one refused
}

TEST(ClientSession, AuroraOnAPtyWithSpeedChangesAndDiscovery)
{
    SimulatorConfig config = configFor(SystemKind::Aurora, 4);
    AuroraSensor a;
    a.port = 1;
    a.partNumber = "610029";
    a.toolType = "0B010000";
    AuroraSensor b;
    b.port = 3;
    b.channel = 1;
    b.partNumber = "610066";
    config.device.sensors = {a, b};
    config.device.periods = {{1, ToolCondition::PartlyOutOfVolume, 0, 0xFFFFFFFF}};
    config.paceAtLineSpeed = true; // replies take their real time on the line
    Simulator sim(config);
    const auto path = sim.openPty();
    ASSERT_TRUE(path);
    ASSERT_EQ(ndi::probeSerialPort(path->c_str()), 0); // GETINFO refused, VER answers
    ndi::Connection* c = ndi::openSerial(path->c_str());
    ASSERT_NE(c, nullptr);
    ErrorLog errors;
    ndi::setErrorCallback(c, &ErrorLog::callback, &errors);

    // The speeds written out: client and simulator read the codes with the same function.
    const std::pair<int, std::uint32_t> speeds[] = {
        {5, 115200}, {7, 1228739}, {1, 14400}, {0xA, 230400}, {6, 921600}};
    for (const auto& [code, baud] : speeds)
    {
        EXPECT_STREQ(ndi::command(c, "COMM:%X%03d%d", code, 0, 1), "OKAY") << code;
        EXPECT_EQ(ndi::lastError(c), 0) << code;
        EXPECT_EQ(sim.baud(), baud) << code;
        EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY") << "at COMM code " << code;
    }
    ndi::command(c, "PHSR:%02X", 0);
    ASSERT_EQ(ndi::phsrCount(c), 2);
    std::vector<int> handles;
    for (int i = 0; i < 2; ++i)
    {
        const int h = ndi::phsrHandle(c, i);
        EXPECT_EQ(ndi::phsrStatus(c, i), 0x001);
        ndi::command(c, "PHINF:%02X%04X", h, 0x0020);
        char location[15];
        ASSERT_EQ(ndi::phinfPortLocation(c, location), ndi::kPhinfOk);
        EXPECT_EQ(std::string(location).substr(10, 2), i == 0 ? "01" : "03");
        EXPECT_STREQ(ndi::command(c, "PINIT:%02X", h), "OKAY");
        EXPECT_STREQ(ndi::command(c, "PENA:%02X%c", h, 'D'), "OKAY");
        ndi::command(c, "PHINF:%02X%04X", h, 0x0025);
        char info[32];
        char part[21];
        ASSERT_EQ(ndi::phinfToolInfo(c, info), ndi::kPhinfOk);
        ASSERT_EQ(ndi::phinfPartNumber(c, part), ndi::kPhinfOk);
        EXPECT_EQ(std::string(info).substr(0, 8), i == 0 ? "0B010000" : "02010000");
        EXPECT_EQ(std::string(part).substr(0, 6), i == 0 ? "610029" : "610066");
        handles.push_back(h);
    }
    EXPECT_STREQ(ndi::command(c, "TSTART:"), "OKAY");
    ndi::command(c, "BX:%04X", 0x0801);
    ASSERT_EQ(ndi::lastError(c), 0);
    expectBxPose(c, handles[0], 4, 0, Workspace::Electromagnetic);
    expectBxPose(c, handles[1], 4, 1, Workspace::Electromagnetic);
    EXPECT_EQ(ndi::bxPortStatus(c, handles[1]), 0xB1u); // partly out of volume, reported with 0x0800
    ndi::command(c, "BX:%04X", 0x0001);
    float t[8];
    EXPECT_EQ(ndi::bxTransform(c, handles[1], t), ndi::kTransformMissing);
    ndi::command(c, "TX:%04X", 0x1005);
    expectTxPose(c, handles[0], 4, 0, Workspace::Electromagnetic);
    EXPECT_STREQ(ndi::command(c, "TSTOP:"), "OKAY");
    EXPECT_STREQ(ndi::command(c, "COMM:%d%03d%d", 0, 0, 0), "OKAY");
    EXPECT_EQ(sim.baud(), 9600u);
    EXPECT_TRUE(errors.codes.empty());
    ndi::close(c);
    // Closed at 9600: the next probe finds it again.
    EXPECT_EQ(ndi::probeSerialPort(path->c_str()), 0);
}

TEST(ClientSession, LateSensorIsAnnouncedAndFoundByTheNextDiscovery)
{
    SimulatorConfig config = configFor(SystemKind::Aurora);
    AuroraSensor late;
    late.port = 2;
    late.partNumber = "610066";
    late.presentAtStart = false;
    config.device.sensors = {late};
    Simulator sim(config);
    const auto port = sim.listenTcp(); // any endpoint serves any family
    ASSERT_TRUE(port);
    ndi::Connection* c = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(c, nullptr);
    ndi::command(c, "INIT:");
    ndi::command(c, "PHSR:%02X", 0);
    EXPECT_EQ(ndi::phsrCount(c), 0);
    ndi::command(c, "TSTART:");
    ASSERT_TRUE(sim.plugInSensor(0));
    ndi::command(c, "BX:%04X", 0x0801);
    EXPECT_EQ(ndi::bxSystemStatus(c), systemstatus::PortOccupied);
    ndi::command(c, "PHSR:%02X", 2);
    EXPECT_EQ(ndi::phsrCount(c), 1);
    ndi::close(c);
}

TEST(ClientFaults, EachFaultGivesTheClientsErrorAndTheSessionRecovers)
{
    Simulator sim(configFor(SystemKind::Vega));
    const auto port = sim.listenTcp();
    ASSERT_TRUE(port);
    ndi::Connection* c = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(c, nullptr);
    ErrorLog errors;
    ndi::setErrorCallback(c, &ErrorLog::callback, &errors);
    ndi::setReceiveTimeout(c, 300);
    ASSERT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    // A reply that no other command of this test shares: a stale "OKAY" cannot pass for it.
    const std::string version = ndi::command(c, "VER:4");
    ASSERT_EQ(ndi::lastError(c), 0);
    ASSERT_NE(version, "OKAY");
    // A second client: the simulator answers its connections one command at a time, so once the
    // probe has its answer, whatever was still owed to the first connection has been sent.
    ndi::Connection* probe = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(probe, nullptr);
    ndi::setReceiveTimeout(probe, 10000); // a safety net only

    struct Case
    {
        const char* what;
        Faults faults;
        int expected; // the client's error
    };
    Faults silent;
    silent.silent = true;
    Faults crc;
    crc.corruptCrc = 1;
    Faults junk;
    junk.garbage = 1;
    Faults forced;
    forced.errorFor["TSTART"] = 0x12;
    Faults slow;
    slow.replyDelay = 900ms; // beyond the 300 ms time-out
    const Case cases[] = {
        {"silent", silent, static_cast<int>(ndi::CommError::Timeout)},
        {"corrupt CRC", crc, static_cast<int>(ndi::CommError::BadCrc)},
        {"garbage", junk, static_cast<int>(ndi::CommError::Timeout)},
        {"forced error", forced, 0x12},
        {"slow", slow, static_cast<int>(ndi::CommError::Timeout)},
    };
    for (const Case& k : cases)
    {
        errors.codes.clear();
        sim.setFaults(k.faults);
        ndi::command(c, "TSTART:");
        EXPECT_EQ(ndi::lastError(c), k.expected) << k.what;
        EXPECT_EQ(errors.codes, std::vector<int>{k.expected}) << k.what;
        sim.setFaults(Faults{});
        ASSERT_EQ(ndi::command(probe, "VER:4"), version) << k.what;
        // Whatever came late is discarded by the next command, which gets its own reply.
        EXPECT_EQ(ndi::command(c, "VER:4"), version) << "after " << k.what;
        EXPECT_EQ(ndi::lastError(c), 0) << "after " << k.what;
        EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY") << "after " << k.what;
    }
    ndi::close(probe);
    // A binary reply with a corrupted CRC.
    ndi::command(c, "TSTART:");
    Faults binaryCrc;
    binaryCrc.corruptCrc = 1;
    sim.setFaults(binaryCrc);
    ndi::command(c, "BX:%04X", 0x1000);
    EXPECT_EQ(ndi::lastError(c), static_cast<int>(ndi::CommError::BadCrc));

    // The device hangs up.
    sim.setFaults(Faults{});
    errors.codes.clear();
    sim.dropConnections();
    ndi::command(c, "TSTOP:");
    EXPECT_NE(ndi::lastError(c), 0);
    EXPECT_EQ(errors.codes.size(), 1u);
    ndi::close(c);
    // Reconnecting works.
    c = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ndi::command(c, "TSTOP:"), "OKAY");
    ndi::close(c);
}

TEST(ClientTransport, MemoryPairProbeWithBreakAndReset)
{
    Simulator sim(configFor(SystemKind::Vicra));
    ndi::MemoryPair pair = ndi::makeMemoryPair(ndi::TransportKind::Serial);
    TransportEndpoint endpoint(sim, std::move(pair.device));
    // The device was left at 57600 by an earlier session: the first INIT fails, the break resets it.
    {
        InMemoryEndpoint& side = sim.openInMemory();
        side.write("COMM:40000" + crcDigits("COMM:40000") + "\r");
        ASSERT_EQ(side.readReply(), okayReply());
    }
    ASSERT_EQ(sim.baud(), 57600u);
    EXPECT_EQ(ndi::probeTransport(*pair.host), 0);
    EXPECT_EQ(sim.baud(), 9600u);
    const auto lines = sim.commandLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_FALSE(sim.commandLog()[1].understood); // the INIT at the wrong speed
    EXPECT_EQ(lines.back(), "VER:065EE");         // Vicra refuses GETINFO

    ndi::Connection* c = ndi::openTransport(std::move(pair.host));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    EXPECT_EQ(ndi::reset(c), 0);
    EXPECT_EQ(sim.mode(), DeviceMode::Reset);
    EXPECT_STREQ(ndi::command(c, "PHSR:00"), "ERROR10");
    ndi::close(c);
}

// A device slower than the first wait: its OKAY comes after the break was sent, before the RESET.
TEST(ClientProbe, AFirstOkayThatComesLateIsPassedOverOnTheWayToTheReset)
{
    Simulator sim(configFor(SystemKind::Vicra));
    Faults f;
    f.replyDelay = 400ms;
    sim.setFaults(f);
    const auto path = sim.openPty();
    ASSERT_TRUE(path);
    EXPECT_EQ(ndi::probeSerialPort(path->c_str()), 0);
    EXPECT_GE(sim.commandLines().size(), 3u) << "INIT, INIT after the RESET, GETINFO";
}

TEST(ClientProbe, SeveralSimulatorsForSerialAutoDetection)
{
    Simulator spectra(configFor(SystemKind::Spectra));
    Simulator vicra(configFor(SystemKind::Vicra));
    SimulatorConfig mute = configFor(SystemKind::Vicra);
    Simulator silent(mute);
    Faults f;
    f.silent = true;
    silent.setFaults(f);
    const auto a = silent.openPty();
    const auto b = vicra.openPty();
    const auto c = spectra.openPty();
    ASSERT_TRUE(a && b && c);
    ndi::setSerialPortNames({*a, *b, *c});
    int found = -1;
    for (int i = 0; i < 3 && found < 0; ++i)
    {
        if (ndi::probeSerialPort(ndi::serialPortName(i).c_str()) == 0)
        {
            found = i;
        }
    }
    ndi::resetSerialPortNames();
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(silent.waitForCommand("INIT", 1s)); // no answer, no RESET after the break: given up
    EXPECT_TRUE(vicra.waitForCommand("VER", 1s));
    EXPECT_TRUE(spectra.commandLog().empty());
}

// The simulator's timing faults: the Nth reply delayed, and a delay that grows from the first TSTART.
TEST(SimulatorFaults, DelayOfTheNthReplyAndAGrowingDelay)
{
    Simulator sim(configFor(SystemKind::Vega));
    Faults f;
    f.replyDelay = 10ms;
    f.delayReply[2] = 500ms;
    f.delayReply[4] = 900ms;
    f.delayGrowthPerSecond = 100ms;
    sim.setFaults(f);
    auto delayOf = [&sim](const std::string& line) {
        return sim.handleLine(CommandLine{line, false}, EndpointKind::Memory).delay;
    };
    EXPECT_EQ(delayOf("INIT:E3A5"), 10ms);
    EXPECT_EQ(delayOf("VER:065EE"), 510ms);
    EXPECT_EQ(delayOf("VER:065EE"), 10ms);
    EXPECT_EQ(delayOf("VER:065EE"), 910ms);
    // No growth before tracking; from TSTART on it never shrinks.
    EXPECT_EQ(delayOf("VER:065EE"), 10ms);
    std::chrono::milliseconds previous = delayOf("TSTART:5423");
    EXPECT_EQ(previous, 10ms);
    for (int i = 0; i < 50; ++i)
    {
        const std::chrono::milliseconds d = delayOf("BX:180FDAAD");
        EXPECT_GE(d, previous);
        previous = d;
    }
}

// Set-up deadlines: a reply later than the deadline is waited for once more and taken; one later still
// is asked for again, and the reply owed for the first request is not taken for the next command's. A
// silent device is one time-out. In tracking mode a late reply stays pending and awaitReply takes it.
TEST(ClientDeadlines, LateSetUpRepliesAreTakenOrAskedForAgainAndTrackingRepliesAwaited)
{
    Simulator sim(configFor(SystemKind::Vega));
    const auto port = sim.listenTcp();
    ASSERT_TRUE(port);
    ndi::Connection* c = ndi::openTcp("127.0.0.1", *port);
    ASSERT_NE(c, nullptr);
    ErrorLog errors;
    ndi::setErrorCallback(c, &ErrorLog::callback, &errors);
    ASSERT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    const std::string version = ndi::command(c, "VER:4");
    ndi::setReceiveTimeout(c, 100);
    ndi::setSetupDeadlines(c, 300ms);
    EXPECT_EQ(ndi::replyWait(c, "PHSR"), 300ms) << "no wire time over TCP";

    struct Case
    {
        const char* what;
        std::chrono::milliseconds delay; // of the first APIREV reply
        std::size_t sent;                // APIREV commands the device got
    };
    const Case cases[] = {
        {"on time", 0ms, 1},
        {"late: the second wait takes it", 450ms, 1},
        {"later: asked again", 700ms, 2},
    };
    for (const Case& k : cases)
    {
        errors.codes.clear();
        Faults slow;
        slow.replyDelay = k.delay;
        sim.setFaults(slow);
        // Only the first APIREV is slow: the fault is lifted once its reply is computed.
        sim.setCommandObserver(
            [&sim](const LoggedCommand& l)
            {
                if (l.name == "APIREV")
                    sim.setFaults(Faults{});
            });
        sim.clearCommandLog();
        EXPECT_STREQ(ndi::command(c, "APIREV:"), "G.003.001") << k.what;
        EXPECT_EQ(ndi::lastError(c), 0) << k.what;
        EXPECT_TRUE(errors.codes.empty()) << k.what;
        EXPECT_FALSE(ndi::replyPending(c)) << k.what;
        sim.setCommandObserver({});
        // The next command gets its own reply, not the one still owed for the first APIREV.
        EXPECT_EQ(ndi::command(c, "VER:4"), version) << k.what;
        EXPECT_EQ(ndi::lastError(c), 0) << k.what;
        const auto log = sim.commandLines();
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(log.begin(), log.end(),
                                                         [](const std::string& l)
                                                         { return l.rfind("APIREV", 0) == 0; })),
                  k.sent)
            << k.what;
    }

    // Silent: one time-out for the whole exchange (two waits and a resend).
    Faults silent;
    silent.silent = true;
    sim.setFaults(silent);
    errors.codes.clear();
    ndi::command(c, "APIREV:");
    EXPECT_EQ(errors.codes, std::vector<int>{static_cast<int>(ndi::CommError::Timeout)});
    EXPECT_TRUE(ndi::replyPending(c));
    EXPECT_STREQ(ndi::lastCommand(c), "APIREV:");
    sim.setFaults(Faults{});
    EXPECT_EQ(ndi::command(c, "VER:4"), version);

    // Tracking: the time-out is the receive time-out, a late reply is awaited and taken as the query's.
    ndi::setSetupDeadlines(c, 0ms);
    EXPECT_EQ(ndi::replyWait(c, "BX"), 100ms);
    ndi::command(c, "TSTART:");
    Faults late;
    late.replyDelay = 350ms;
    sim.setFaults(late);
    sim.setCommandObserver(
        [&sim](const LoggedCommand& l)
        {
            if (l.name == "BX")
                sim.setFaults(Faults{});
        });
    sim.clearCommandLog();
    ndi::command(c, "BX:%04X", 0x0801);
    EXPECT_EQ(ndi::lastError(c), static_cast<int>(ndi::CommError::Timeout));
    ASSERT_TRUE(ndi::replyPending(c));
    int waits = 0;
    while (ndi::replyPending(c) && waits < 100)
    {
        ndi::awaitReply(c);
        ++waits;
    }
    EXPECT_EQ(ndi::lastError(c), 0);
    EXPECT_GE(waits, 1);
    EXPECT_GT(ndi::lastReplyWireSize(c), 8u) << "a binary reply";
    EXPECT_GE(ndi::lastRoundTrip(c), 350ms) << "from the query's write, over every wait";
    EXPECT_EQ(sim.commandLines().size(), 1u) << "the query was not sent again";
    sim.setCommandObserver({});
    ndi::awaitReply(c);
    EXPECT_EQ(ndi::lastError(c), static_cast<int>(ndi::CommError::NoReplyPending));
    ndi::close(c);
}
