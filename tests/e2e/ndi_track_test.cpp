// The runner as a person uses it: ndi-track as a process against ndi-sim as a process, over loopback TCP
// and a pseudo-terminal. The poses it writes are checked against the simulator's trajectory, frame by
// frame, and what the simulator received tells how the runner ended the session.

#include "Runs.h"

#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <ndisim/Device.h>
#include <ndisim/Motion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace e2e;
using namespace std::chrono_literals;

namespace
{

// Both limits are absolute and apply to single numbers, not to a distance or an angle. With mm at
// 0.01, a position off by 0.009 on all three axes passes, although the distance is about 0.016.
struct Tolerance
{
    // Limit for x, y and z separately, in millimetres.
    double mm;
    // Limit for each of the four quaternion components, compared after the sign has been settled.
    double quaternion;
};

// Every row is the simulator's pose of its tool at the row's device frame; each frame once per tool.
void expectOnTrajectory(const std::vector<Row>& rows, const std::map<std::string, unsigned>& toolIndex,
                        ndisim::Workspace workspace, Tolerance tolerance, std::size_t minimumFrames)
{
    // Distinct frame numbers seen for each tool id. The same sets serve the duplicate check inside
    // the loop and the two completeness checks after it.
    std::map<std::string, std::set<long long>> frames;
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.id + " frame " + r.frame);
        const auto index = toolIndex.find(r.id);
        // This has to stand before index->second is read. A failed ASSERT leaves this function but
        // not the calling test, so the remaining rows and the counts at the end go unchecked while
        // the caller carries on with its next statement.
        ASSERT_NE(index, toolIndex.end()) << "unexpected tool";
        ASSERT_FALSE(r.frame.empty()) << "no device frame number";
        // atoll gives 0 for text without digits, so the emptiness check above keeps a missing
        // frame number from passing as frame 0.
        const long long frame = std::atoll(r.frame.c_str());
        // insert() reports in .second whether the number was new, so a second row for the same
        // tool and frame fails here. The same frame under another tool id is fine, as that goes
        // into another set.
        EXPECT_TRUE(frames[r.id].insert(frame).second) << "frame published twice";
        EXPECT_EQ(r.state, "ok");
        // The expected pose is computed afresh from the seed, the tool index, the workspace and
        // the frame number, so the test needs nothing from the simulator process. It follows that
        // the index must be the right one for the tool: another index asks for another tool's
        // pose.
        const ndisim::Pose pose =
            ndisim::toolPose(kSeed, index->second, workspace, static_cast<std::uint32_t>(frame));
        // Position is compared axis by axis in the simulator's own units, without any offset or
        // change of frame, so a mix-up of axes shows as a failure here.
        EXPECT_NEAR(r.position[0], pose.translation.x, tolerance.mm);
        EXPECT_NEAR(r.position[1], pose.translation.y, tolerance.mm);
        EXPECT_NEAR(r.position[2], pose.translation.z, tolerance.mm);
        // q and -q are the same rotation; the runner prints qw >= 0.
        const double sign = pose.rotation.q0 < 0 ? -1.0 : 1.0;
        // The row holds the quaternion in the order w, x, y, z. If the simulator has q0 = -0.5 and
        // qx = 0.5, sign is -1 and the row must say 0.5 and -0.5. The factor goes on all four
        // parts, since turning the sign of q0 alone would describe another rotation.
        EXPECT_NEAR(r.rotation[0], sign * pose.rotation.q0, tolerance.quaternion);
        EXPECT_NEAR(r.rotation[1], sign * pose.rotation.qx, tolerance.quaternion);
        EXPECT_NEAR(r.rotation[2], sign * pose.rotation.qy, tolerance.quaternion);
        EXPECT_NEAR(r.rotation[3], sign * pose.rotation.qz, tolerance.quaternion);
        // Quality falls in a straight line with the pose's error: an error of 0.25 gives 0.975.
        // The allowance of 0.002 leaves room for rounding in the printed number.
        EXPECT_NEAR(r.quality, 1.0 - pose.error / 10.0, 0.002);
        EXPECT_TRUE(r.hasPose);
        // The same error is also checked unscaled, so the row's rmsMm and its quality must agree
        // with one source.
        EXPECT_NEAR(r.rmsMm, pose.error, 0.002);
    }
    // Unknown ids have left the function above, so the keys of frames are a subset of those in
    // toolIndex. Equal sizes therefore mean that each expected tool had at least one row, and an
    // empty list of rows fails here rather than passing unchecked.
    EXPECT_EQ(frames.size(), toolIndex.size());
    // Counts distinct frames, and as a lower bound. A test that needs the exact number of rows has
    // to check rows.size() itself.
    for (const auto& [id, seen] : frames)
        EXPECT_GE(seen.size(), minimumFrames) << id;
}

// Finds the first command at or after `from` that starts with the prefix. A found index can be
// passed back as `from` to prove an order: looking for TSTOP from the position of TSTART ignores a
// TSTOP sent earlier.
std::size_t indexOf(const std::vector<std::string>& commands, const std::string& prefix, std::size_t from = 0)
{
    // A `from` at or past the end, npos included, skips the loop and yields npos, so a failed
    // first search cannot turn into a hit in a second one.
    for (std::size_t i = from; i < commands.size(); ++i)
        if (commands[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

// The id the runner prints for a tool, with the index that ndisim::toolPose takes for it. The
// tests that use this map pass the two ROM files in the same order, 8700339 first.
const std::map<std::string, unsigned> kPolarisTools = {{"ndi-polaris-8700339", 0},
                                                       {"ndi-polaris-8700340", 1}};
// Limits for runs that poll with binary replies. The text mode test passes its own pair, with
// twice the room for the quaternion.
const Tolerance kBinary{0.01, 1e-4};

} // namespace

// Writes the poses to a file with --output and reads them back from there, whereas the tests that
// leave the option out take them from the runner's standard output.
TEST(NdiTrack, VegaOverTcpFollowsTheSimulatorsTrajectory)
{
    TempDir dir;
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The port
    // really taken is in sim.port, which is meaningful once the simulator is ready.
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--algorithm", "NDITracking.PolarisVegaTrackingStream", "--device", "127.0.0.1",
                       "--ip-port", sim.port, "--rom", kRoms + "/tool_8700339.rom", "--rom",
                       kRoms + "/tool_8700340.rom", "--frames", "40", "--output", dir.file("poses.csv")});
    // Stops the test before it reads a file that a failed run may not have written, and shows the
    // runner's messages as the reason.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(readFile(dir.file("poses.csv")));
    // 40 frames with two tools make 80 rows. Together with the check below, which refuses
    // duplicates and wants at least 40 distinct frames per tool, this pins each tool to exactly
    // 40.
    EXPECT_EQ(rows.size(), 80U);
    expectOnTrajectory(rows, kPolarisTools, ndisim::Workspace::Optical, kBinary, 40);
    const std::vector<std::string> commands = sim.commands();
    // Start and stop are looked up in order: the TSTOP has to come after the TSTART, so one sent
    // while the device was being set up would not count as the end of the session.
    const std::size_t start = indexOf(commands, "TSTART:");
    ASSERT_NE(start, std::string::npos);
    EXPECT_NE(indexOf(commands, "TSTOP:", start), std::string::npos);
}

// Leaves out --algorithm and gives an IPv4 address, so this also covers the algorithm the runner
// takes by itself for a Vega.
TEST(NdiTrack, TextModeOverTcpFollowsTheTrajectoryToo)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r = runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--text-mode", "--rom",
                                      kRoms + "/tool_8700339.rom", "--frames", "20", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Text replies get 2e-4 for the quaternion instead of the 1e-4 of kBinary; the position limit
    // is the same.
    expectOnTrajectory(parseCsv(r.out), {{"ndi-polaris-8700339", 0}}, ndisim::Workspace::Optical,
                       {0.01, 2e-4}, 20);
    // Good poses alone would not show which kind of reply was used. The commands the simulator
    // received do: TX polls must be there and BX polls must not.
    EXPECT_NE(indexOf(sim.commands(), "TX:"), std::string::npos);
    EXPECT_EQ(indexOf(sim.commands(), "BX:"), std::string::npos);
}

// The pseudo-terminal's path is given twice, as the device to open and as an entry of the port
// table. Without --serial-ports the runner refuses a serial device that is not in the table, as
// the bad input cases further down show.
TEST(NdiTrack, VicraOverPseudoTerminalFollowsTheTrajectoryAndClosesTheLine)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device", sim.device,
                       "--serial-ports", sim.device, "--rom", kRoms + "/tool_8700339.rom", "--rom",
                       kRoms + "/tool_8700340.rom", "--frames", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectOnTrajectory(parseCsv(r.out), kPolarisTools, ndisim::Workspace::Optical, kBinary, 15);
    const std::vector<std::string> commands = sim.commands();
    // The position of the stop is kept so that the COMM below is searched from there on. The line
    // speed must be set back after tracking has stopped; a COMM:00000 sent earlier does not
    // satisfy the test.
    const std::size_t stop = indexOf(commands, "TSTOP:");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(indexOf(commands, "COMM:00000", stop), std::string::npos); // back to 9600 baud
}

// A port nothing listens on yet (the simulator takes it later).
int unusedLoopbackPort()
{
    // The address below keeps port 0 from its zero initialisation, so bind picks a free port and
    // getsockname reads back which one. Failure is reported as -1, which callers can tell from a
    // real port number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The order matters: || stops at the first failure, so bind is not called with an invalid
    // descriptor and getsockname is not asked about a socket without an address.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    ::close(fd);
    // The socket is closed by now, so nothing listens on the port and a later process can bind it.
    // Nothing reserves it in the meantime either. The number comes in network byte order and is
    // turned round for printing.
    return ntohs(a.sin_port);
}

// With --wait-for-device the first open keeps trying until the device is there: the simulator started
// after the runner said it waits, and the run streams all its frames.
TEST(NdiTrack, WaitForDeviceOpensADeviceThatComesAfterTheStart)
{
    // The runner is started as a Process and not through runTrack, because the test has to act
    // while it is still running: it starts the simulator in between and collects the exit code
    // afterwards.
    TempDir dir;
    const int port = unusedLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Process track({kTrack, "--algorithm", "NDITracking.PolarisVegaTrackingStream", "--device", address,
                   "--rom", kRoms + "/tool_8700339.rom", "--wait-for-device", "120", "--format", "csv",
                   "--frames", "5"},
                  dir.file("track.out"), dir.file("track.err"));
    // Waiting for this message proves that an open was tried and found nothing. If the simulator
    // were started without the wait, it could be up before the first attempt and the test would
    // pass without any waiting by the runner.
    ASSERT_TRUE(waitForLine(dir.file("track.err"), "ndi-track: no device on " + address + " yet",
                            std::chrono::seconds(60)))
        << readFile(dir.file("track.err"));
    // The simulator gets the very address the runner has been trying, not port 0, since the runner
    // does not learn of another port.
    SimProcess sim(dir, {"--system", "vega", "--listen", address});
    ASSERT_TRUE(sim.ready);
    // An empty optional means that the process had not ended in time. Comparing with
    // optional<int>(0) covers both failures, a run that hangs and one that ends with another code.
    const std::optional<int> status = track.wait(std::chrono::seconds(120));
    ASSERT_EQ(status, std::optional<int>(0)) << readFile(dir.file("track.err"));
    // One tool and five frames make five rows, so no frame was lost to the late start.
    EXPECT_EQ(parseCsv(readFile(dir.file("track.out"))).size(), 5u) << readFile(dir.file("track.out"));

    // Without it (the default) the same absent device fails the run at once.
    const TrackRun r = runTrack(dir, {"--algorithm", "NDITracking.PolarisVegaTrackingStream", "--device",
                                      "127.0.0.1:" + std::to_string(unusedLoopbackPort()), "--frames", "5"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The exit code alone would not tell a run that gave up at once from one that retried first,
    // so the retry message must be absent as well.
    EXPECT_EQ(r.err.find("yet: trying again"), std::string::npos) << r.err;
}

// The simulator's two volumes (a cube and a dome), one line each with its --range index, and no poses.
TEST(NdiTrack, ListVolumesPrintsTheVolumesTheDeviceReportsAndExits)
{
    // Compared as whole lists further down: a missing, additional or reordered line fails, and so
    // does a log message that strays into standard output.
    const std::vector<std::string> expected = {"0 cube 0/0/-50/250/250/250", "1 dome 0/0/-50/660/300/300"};
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device", sim.device,
                       "--serial-ports", sim.device, "--rom", kRoms + "/tool_8700339.rom", "--list-volumes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), expected) << r.out;
    // Shows that the volumes were asked from the device and not taken from a built-in list.
    EXPECT_NE(indexOf(sim.commands(), "SFLIST:03"), std::string::npos);
    EXPECT_EQ(indexOf(sim.commands(), "BX:"), std::string::npos); // nothing was tracked

    // The built-in Aurora reports the same volumes over its pseudo-terminal.
    const TrackRun aurora = runTrack(dir, {"--simulate", "aurora", "--list-volumes"});
    ASSERT_EQ(aurora.status, 0) << aurora.err;
    EXPECT_EQ(lines(aurora.out), expected) << aurora.out;
}

// Follows two options to both ends: as commands at the device and as parameters in the saved file.
// The saved values are the option values, while the device sees its own coding of them.
TEST(NdiTrack, RateAndRangeOptionsReachTheDeviceAndTheSavedWorkspace)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r = runTrack(dir, {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device",
                                      sim.device, "--serial-ports", sim.device, "--rate", "3", "--range", "1",
                                      "--rom", kRoms + "/tool_8700339.rom", "--frames", "3",
                                      "--save-workspace", dir.file("saved.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> commands = sim.commands();
    // Rate 3 is the fourth entry of the serial speeds, counted from 0: 9600, 14400, 19200, 38400.
    EXPECT_NE(indexOf(commands, "COMM:30001"), std::string::npos); // 38400 baud
    // --range counts from 0 and VSEL from 1, so --range 1 must arrive as VSEL:2 while the saved
    // maxRange stays 1.
    EXPECT_NE(indexOf(commands, "VSEL:2"), std::string::npos);     // the second volume
    Zentarik::Properties saved;
    ASSERT_TRUE(Zentarik::PropertiesXml::readFile(dir.file("saved.xml"), saved));
    const Zentarik::Properties* algorithms = saved.subProperties("Algorithms");
    // The block is looked up by name and may be absent, so the pointer is checked before the next
    // step goes through it.
    ASSERT_NE(algorithms, nullptr);
    const Zentarik::Properties* stream = algorithms->subProperties("NDITracking.PolarisVicraTrackingStream");
    ASSERT_NE(stream, nullptr);
    // Start values that differ from the expected 1 and 3, so a variable that was not filled in
    // cannot pass for a correct one.
    int range = -1;
    int rate = -1;
    EXPECT_TRUE(stream->param("maxRange", range));
    EXPECT_TRUE(stream->param("measurementRate", rate));
    EXPECT_EQ(range, 1);
    EXPECT_EQ(rate, 3);
    const Zentarik::Properties* targets = stream->subProperties("TrackingTargets");
    ASSERT_NE(targets, nullptr);
    // An ASSERT, because element 0 is read right after it. It also makes sure that the one --rom
    // given was saved once.
    ASSERT_EQ(targets->subProperties().size(), 1U);
    std::string path;
    EXPECT_TRUE(targets->subProperties()[0]->param("Path", path));
    EXPECT_EQ(path, kRoms + "/tool_8700339.rom");
}

// No --rom is given: the sensors are wired and the ids come from the device, put together from the
// port and the number. For example, port 1 with 610029 becomes ndi-aurora-1-610029. The expected
// poses use the electromagnetic workspace instead of the optical one.
TEST(NdiTrack, AuroraOverPseudoTerminalNamesItsWiredSensors)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "aurora", "--pty"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--algorithm", "NDITracking.AuroraTrackingStream", "--device", sim.device,
                       "--serial-ports", sim.device, "--frames", "10", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sensors in the simulator's configuration order: port 1 (610029), port 2 (610066).
    expectOnTrajectory(parseCsv(r.out), {{"ndi-aurora-1-610029", 0}, {"ndi-aurora-2-610066", 1}},
                       ndisim::Workspace::Electromagnetic, kBinary, 10);
}

// A Vicra run on the simulator's pseudo-terminal for as long as it takes, once its first pose is out.
std::unique_ptr<Process> startVicraTracking(const TempDir& dir, const SimProcess& sim)
{
    // The duration of 600 s is far longer than the tests mean to wait, so a run that ends does so
    // because of what the test did to it.
    auto track = std::make_unique<Process>(
        std::vector<std::string>{kTrack, "--device", sim.device, "--serial-ports", sim.device, "--algorithm",
                                 "NDITracking.PolarisVicraTrackingStream", "--rom",
                                 kRoms + "/tool_8700339.rom", "--duration", "600"},
        dir.file("track.out"), dir.file("track.err"));
    // started() is asked first, so a runner that could not be launched does not cost the whole
    // wait for a line that cannot come.
    if (!track->started() || !waitForLine(dir.file("track.out"), "1", kGuard))
    {
        // Giving up destroys the Process with the unique_ptr. The caller gets a null pointer and
        // has to check it before use; the runner's messages are still in track.err in the caller's
        // directory.
        return nullptr;
    }
    return track;
}

// The helper returns once the first pose is out, so the signal meets a run that is tracking. A
// signal during the opening is covered by a separate test.
TEST(NdiTrack, InterruptStopsTheDeviceClosesTheLineAndExitsZero)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    const std::unique_ptr<Process> tracking = startVicraTracking(dir, sim);
    ASSERT_TRUE(tracking) << readFile(dir.file("track.err"));
    Process& track = *tracking;
    track.signal(SIGINT);
    const auto status = track.wait(kGuard);
    // The optional is checked before it is read below: it is empty if the runner did not end
    // within the guard.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << readFile(dir.file("track.err"));
    const std::vector<std::string> commands = sim.commands();
    const std::size_t stop = indexOf(commands, "TSTOP:");
    ASSERT_NE(stop, std::string::npos);
    // Searched from the TSTOP on, so an interrupted run must end like one that finishes by itself:
    // first stop tracking, then bring the line back to its starting speed.
    EXPECT_NE(indexOf(commands, "COMM:00000", stop), std::string::npos);
    EXPECT_NE(readFile(dir.file("track.err")).find("stopped"), std::string::npos);
}

namespace
{

// Builds a workspace under the old id NDITracking.PolarisAuroraTrackingStream. With an empty
// device the hardwareDevice parameter is left out altogether, not written empty, which is the case
// the built-in simulator test needs.
std::string legacyWorkspace(const std::string& device)
{
    std::string params = "      <param name=\"systemType\" type=\"int\">2</param>\n";
    if (!device.empty())
        params += "      <param name=\"hardwareDevice\" type=\"string\">" + device + "</param>\n";
    // Only params varies. It is inserted inside the algorithm's block, so a parameter added to it
    // must be a complete param element with its line end.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<propertyfile version=\"1\">\n  <property "
           "name=\"\">\n"
           "    <property name=\"Algorithms\">\n      <property "
           "name=\"NDITracking.PolarisAuroraTrackingStream\">\n" +
           params + "      </property>\n    </property>\n  </property>\n</propertyfile>\n";
}

} // namespace

// The test goes round in full: an old file is opened and converted, saved under the new id, and
// the saved file is opened again. The second run must not report a conversion, or the first would
// have written the old id back.
TEST(NdiTrack, LegacyWorkspaceOpensAsAnAuroraStream)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "aurora", "--pty"});
    ASSERT_TRUE(sim.ready);
    writeFile(dir.file("legacy.xml"), legacyWorkspace(sim.device));
    // There is no --device here, so the path has to come from the workspace. The port table is not
    // part of that file and still has to be given.
    const TrackRun r = runTrack(dir, {"--workspace", dir.file("legacy.xml"), "--serial-ports", sim.device,
                                      "--frames", "5", "--save-workspace", dir.file("saved.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Renamed PolarisAuroraTrackingStream to camera-specific TrackingStream"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("NDITracking.AuroraTrackingStream on " + sim.device), std::string::npos) << r.err;
    // The converted stream must deliver the same ids and poses as an Aurora stream named directly;
    // the message about the new name would not prove that.
    expectOnTrajectory(parseCsv(r.out), {{"ndi-aurora-1-610029", 0}, {"ndi-aurora-2-610066", 1}},
                       ndisim::Workspace::Electromagnetic, kBinary, 5);

    // Written back under the new id, with the stream's settings; the old id is gone.
    Zentarik::Properties saved;
    ASSERT_TRUE(Zentarik::PropertiesXml::readFile(dir.file("saved.xml"), saved));
    ASSERT_NE(saved.subProperties("Algorithms"), nullptr);
    std::vector<std::string> names;
    for (const Zentarik::Properties* block : saved.subProperties("Algorithms")->subProperties())
        names.push_back(block->name());
    // Compares the complete list of block names, so it fails if the old block was kept beside the
    // new one as well as if the new one is missing. It also makes the read of element 0 below
    // valid.
    ASSERT_EQ(names, std::vector<std::string>{"NDITracking.AuroraTrackingStream"});
    const Zentarik::Properties* stream = saved.subProperties("Algorithms")->subProperties()[0];
    std::string device;
    EXPECT_TRUE(stream->param("hardwareDevice", device));
    EXPECT_EQ(device, sim.device);
    // The old file had no measurementRate, so its presence shows that the stream's own settings
    // were saved and not merely the block that was read.
    EXPECT_TRUE(stream->hasParam("measurementRate"));

    // The saved workspace opens again, with no conversion needed.
    const TrackRun again =
        runTrack(dir, {"--workspace", dir.file("saved.xml"), "--serial-ports", sim.device, "--frames", "3"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("Renamed"), std::string::npos);
    // Three frames with two sensors make six rows.
    EXPECT_EQ(parseCsv(again.out).size(), 6U);
}

// One sensor with two channels appears as two instruments that share port and number. The
// workspace selects channel 0, which is deliberately not the first in the list, so a runner that
// falls back to the first instrument fails the last check.
TEST(NdiTrack, DualChannelSensorGivesTwoInstrumentsAndASavedMainStaysSelected)
{
    TempDir dir;
    // Port 2 first, so that the first instrument listed is not the one the workspace selects.
    SimProcess sim(dir, {"--system", "aurora", "--pty", "--aurora-tool", "2:610029", "--aurora-tool",
                         "1.0:610066", "--aurora-tool", "1.1:610066"});
    ASSERT_TRUE(sim.ready);
    writeFile(
        dir.file("workspace.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<propertyfile version=\"1\">\n  <property name=\"\">\n"
        "    <property name=\"Algorithms\">\n      <property name=\"NDITracking.AuroraTrackingStream\">\n"
        "      <param name=\"hardwareDevice\" type=\"string\">" +
            sim.device +
            "</param>\n"
            "      <param name=\"selectedInstrument\" type=\"string\">ndi-aurora-1-610066</param>\n"
            "      </property>\n    </property>\n  </property>\n</propertyfile>\n");
    const TrackRun r = runTrack(dir, {"--workspace", dir.file("workspace.xml"), "--serial-ports", sim.device,
                                      "--frames", "10", "--save-workspace", dir.file("saved.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("already"), std::string::npos) << r.err;

    const std::vector<Row> rows = parseCsv(r.out);
    // The indexes follow the order of the --aurora-tool options: port 2 is 0, channel 1.0 is 1 and
    // channel 1.1 is 2. Both channels carry 610066; channel 0 keeps the plain id and channel 1
    // gets the suffix -ch1.
    expectOnTrajectory(
        rows, {{"ndi-aurora-2-610029", 0}, {"ndi-aurora-1-610066", 1}, {"ndi-aurora-1-610066-ch1", 2}},
        ndisim::Workspace::Electromagnetic, kBinary, 10);
    // Both channels in every frame, each with its own pose and a name from the counter.
    std::map<std::string, std::map<std::string, Row>> byFrame;
    // Turns the flat list into frame, then tool id, then row, so that the two channels of one
    // frame can be set side by side. Of two rows with the same frame and id the later would
    // replace the earlier, but such duplicates have been reported above.
    for (const Row& row : rows)
        byFrame[row.frame][row.id] = row;
    for (const auto& [frame, tools] : byFrame)
    {
        SCOPED_TRACE("frame " + frame);
        // Must come before at(), which throws if the id is not in the frame.
        ASSERT_EQ(tools.count("ndi-aurora-1-610066"), 1U);
        ASSERT_EQ(tools.count("ndi-aurora-1-610066-ch1"), 1U);
        const Row& first = tools.at("ndi-aurora-1-610066");
        const Row& second = tools.at("ndi-aurora-1-610066-ch1");
        // The sum of the three axis distances has to exceed 1 mm. That is far above the 0.01 mm
        // allowed against the trajectory, so one channel's pose copied to both cannot pass.
        EXPECT_GT(std::abs(first.position[0] - second.position[0]) +
                      std::abs(first.position[1] - second.position[1]) +
                      std::abs(first.position[2] - second.position[2]),
                  1.0);
        EXPECT_EQ(first.name, "Probe 1");
        EXPECT_EQ(second.name, "Probe 2");
    }

    // The channel-0 ID the workspace named is still the main instrument, and is saved again.
    Zentarik::Properties saved;
    ASSERT_TRUE(Zentarik::PropertiesXml::readFile(dir.file("saved.xml"), saved));
    // The block is found by its id below Algorithms, the same path the workspace written at the
    // start of this test uses.
    const Zentarik::Properties* stream =
        saved.subProperties("Algorithms")->subProperties("NDITracking.AuroraTrackingStream");
    ASSERT_NE(stream, nullptr);
    std::string selected;
    EXPECT_TRUE(stream->param("selectedInstrument", selected));
    // The selection has gone from the file through the run and back into a file. The plain id must
    // not have become the -ch1 one or the sensor on port 2.
    EXPECT_EQ(selected, "ndi-aurora-1-610066");
}

// With no device in the file and none on the command line, the converted stream has to fall back
// to the built-in simulator. No SimProcess is started, so there would be nothing else to connect
// to.
TEST(NdiTrack, LegacyWorkspaceWithoutDeviceRunsTheBuiltInAurora)
{
    TempDir dir;
    writeFile(dir.file("legacy.xml"), legacyWorkspace(""));
    const TrackRun r = runTrack(dir, {"--workspace", dir.file("legacy.xml"), "--frames", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("NDITracking.AuroraTrackingStream on simulated aurora"), std::string::npos) << r.err;
    const std::vector<Row> rows = parseCsv(r.out);
    // Four frames with two sensors make eight rows.
    ASSERT_EQ(rows.size(), 8U);
    // Only the beginning of the id is checked, so this test does not depend on which sensors the
    // built-in Aurora is set up with.
    for (const Row& row : rows)
        EXPECT_EQ(row.id.rfind("ndi-aurora-", 0), 0U) << row.id;
}

// Runs without a single option. Standard output is collected by the test and is not a terminal, so
// the runner must pick CSV and an end of its own; a default that runs on for ever would show as a
// failed run.
TEST(NdiTrack, WithoutTerminalTheDefaultRunStreamsCsvAndEndsByItself)
{
    TempDir dir;
    const TrackRun r = runTrack(dir, {});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Row> rows = parseCsv(r.out);
    // A lower bound well under the expected amount, so a slow machine does not fail the test: more
    // than 20 rows with two tools is more than ten frames.
    EXPECT_GT(rows.size(), 20U); // a few seconds of a 60 Hz camera with two tools
    std::set<std::string> tools;
    for (const Row& row : rows)
        tools.insert(row.id);
    // Compared as a set, so both tools must occur and no other may, whatever the number of rows.
    EXPECT_EQ(tools, (std::set<std::string>{"ndi-polaris-8700339", "ndi-polaris-8700340"}));
    EXPECT_NE(r.err.find("simulated vega at 127.0.0.1:"), std::string::npos) << r.err;
}

// The lines are checked as text, by their start and by fragments, so the order of the fields after
// time_ms is left open.
TEST(NdiTrack, JsonLinesCarryFramesToolsAndStrays)
{
    TempDir dir;
    const TrackRun r = runTrack(dir, {"--simulate", "vicra", "--format", "json", "--frames", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> all = jsonFrames(r.out);
    ASSERT_EQ(all.size(), 3U);
    for (const std::string& line : all)
    {
        EXPECT_EQ(line.rfind("{\"time_ms\":", 0), 0U) << line;
        EXPECT_NE(line.find("\"frame\":"), std::string::npos);
        EXPECT_EQ(line.find("\"frame\":null"), std::string::npos);
        EXPECT_NE(line.find("\"id\":\"ndi-polaris-8700339\""), std::string::npos);
        // The double bracket asks for at least one stray entry in the frame. An empty list would
        // be written as [] and fail.
        EXPECT_NE(line.find("\"strays\":[["), std::string::npos);
    }
}

// The poll accounting the stream publishes, as a JSON "stats" record and the end-of-run summary.
TEST(NdiTrack, StatsRecordsAndSummaryAccountForEveryPoll)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--rom", kRoms + "/tool_8700339.rom",
                       "--frames", "30", "--format", "json", "--stats", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Counts the frame lines met so far while going through the output in order. Each stats record
    // is judged against this running count, not against the final one.
    std::size_t frames = 0;
    // Starts below every real count, so the first record passes the check for growth even if it
    // says 0. If it is still -1 after the loop, there was no stats record.
    long long lastPublished = -1;
    for (const std::string& line : jsonFrames(r.out))
    {
        // The two kinds of line are told apart by how they begin: frames have time_ms at the top
        // level, records have it inside "stats". A line that is neither fails the ASSERT below.
        if (line.rfind("{\"time_ms\":", 0) == 0)
        {
            ++frames;
            continue;
        }
        ASSERT_EQ(line.rfind("{\"stats\":{\"time_ms\":", 0), 0U) << line;
        // Reads a whole number after "key": by searching the text, without a JSON parser. The 3
        // skips two quotes and the colon, so for polls_sent with its 10 letters the number starts
        // 13 characters after the match. A key that is absent gives -1, which is no valid count.
        const auto field = [&](const std::string& key)
        {
            const std::size_t at = line.find("\"" + key + "\":");
            return at == std::string::npos ? -1LL : std::atoll(line.c_str() + at + key.size() + 3);
        };
        const long long published = field("frames_published");
        EXPECT_GE(published, lastPublished) << line;
        // A record may not be ahead of the output: the frames it calls published have been written
        // as lines before it.
        EXPECT_LE(published, static_cast<long long>(frames)) << line;
        // Each poll has exactly one outcome. Ten polls with one failure and three replies without
        // a new frame must leave six published frames.
        EXPECT_EQ(field("polls_sent"), field("polls_failed") + field("replies_without_new_frame") + published)
            << line;
        EXPECT_NE(line.find("\"last_round_trip_ms\":"), std::string::npos) << line;
        lastPublished = published;
    }
    EXPECT_EQ(frames, 30U);
    // At least one record has to come after the first frame. Otherwise the checks in the loop
    // could pass on records full of zeros, or not run at all.
    EXPECT_GE(lastPublished, 1) << "no stats record in " << r.out;
    // The summary counts up to the last frame the runner took: exactly the 30 it wrote. (Exact counts of
    // failures and gaps are the stream tests' business; here the device runs on its own clock.)
    EXPECT_NE(r.err.find("ndi-track: polls: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; frames: 30 published, "), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- capture and replay

const std::string kCaptures = std::string(ZNDI_TEST_DATA_DIR) + "/captures";
const std::string kVicraId = "NDITracking.PolarisVicraTrackingStream";
const std::string kAuroraId = "NDITracking.AuroraTrackingStream";

// Compares the printed lines as text, so a difference in the last digit counts. Both the times and
// the poses must therefore be the same, not just close.
void expectSameRows(const std::vector<std::string>& replayed, const std::vector<std::string>& recorded)
{
    // Asks for more than one line, so that two empty outputs do not count as equal.
    ASSERT_GT(recorded.size(), 1U);
    // Stops on different lengths, which keeps the loop below from reading past the end of the
    // shorter list.
    ASSERT_EQ(replayed.size(), recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i)
        EXPECT_EQ(replayed[i], recorded[i]) << "row " << i;
}

// One recording setup: how to start the simulator and which options the runner gets both when it
// records and when it replays.
struct Recorded
{
    // Also becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores but no hyphen.
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> trackArgs; // besides the device
    // Chooses between a device path and an address with port, and with it the command that must be
    // the last one in the capture.
    bool serial;
};

// Empty on purpose: the base class supplies GetParam(), and the directory and the simulator are
// made inside the test.
class NdiTrackCapture : public ::testing::TestWithParam<Recorded>
{
};

// GoogleTest finds this by the argument's type, so it has to be in the same namespace as Recorded.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Recorded& c, std::ostream* os)
{
    *os << c.name;
}

// A session against the simulator, captured; its replay publishes the same frames, poses and states.
TEST_P(NdiTrackCapture, ReplayAtFullSpeedGivesTheRecordedRowsAgain)
{
    const Recorded& c = GetParam();
    TempDir dir;
    SimProcess sim(dir, c.simArgs);
    ASSERT_TRUE(sim.ready);
    // A copy, since c.trackArgs is needed again below. The replay must use the same tools as the
    // recording; other ROM files would lead to other commands.
    std::vector<std::string> record = c.trackArgs;
    if (c.serial)
        record.insert(record.end(), {"--device", sim.device, "--serial-ports", sim.device});
    else
        record.insert(record.end(), {"--device", "127.0.0.1", "--ip-port", sim.port});
    record.insert(record.end(),
                  {"--frames", "20", "--format", "csv", "--capture", dir.file("session.ndicap")});
    const TrackRun recorded = runTrack(dir, record);
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("device session recorded in " + dir.file("session.ndicap")),
              std::string::npos)
        << recorded.err;

    // From the first byte of the open to the last of the close: the first command is the (probe's) INIT,
    // the last the close's (the COMM back to 9600 baud on a serial line, TSTOP over TCP), then the close.
    const std::vector<std::string> capture = lines(readFile(dir.file("session.ndicap")));
    std::vector<std::string> written;
    for (const std::string& line : capture)
    {
        // A record is a time, a tag and, for some tags, data, separated by single spaces. Writes
        // have the tag W and their bytes as hex digits, so they split into exactly three parts.
        const std::vector<std::string> f = split(line, ' ');
        if (f.size() == 3 && f[1] == "W")
        {
            // Two hex digits make one byte: 494E becomes "IN". The loop condition i + 1 < size
            // leaves out a digit without a partner.
            std::string text;
            for (std::size_t i = 0; i + 1 < f[2].size(); i += 2)
                text += static_cast<char>(std::stoi(f[2].substr(i, 2), nullptr, 16));
            written.push_back(text);
        }
    }
    // Must hold before front() and back(), which are undefined on an empty vector.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), "INIT:E3A5\r");
    // A serial session ends with the line speed being reset, a TCP session with the stop of
    // tracking, because there is no line speed to restore.
    EXPECT_EQ(written.back().rfind(c.serial ? "COMM:00000" : "TSTOP:", 0), 0U) << written.back();
    // at() throws on a line that has no second field, which fails the test instead of reading
    // outside the vector.
    EXPECT_EQ(split(capture.back(), ' ').at(1), "X");

    // Starts again from the plain tool options, without the device ones: --replay takes the
    // device's place, and the two together are refused.
    std::vector<std::string> replay = c.trackArgs;
    replay.insert(replay.end(), {"--replay", dir.file("session.ndicap"), "--replay-speed", "max", "--frames",
                                 "20", "--format", "csv"});
    const TrackRun replayed = runTrack(dir, replay);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    // Every column: the host times come from the recording.
    expectSameRows(lines(replayed.out), lines(recorded.out));
    EXPECT_NE(replayed.err.find("on replay of " + dir.file("session.ndicap")), std::string::npos)
        << replayed.err;
}

// One session over TCP and one over a serial line, so both ways of opening and closing are
// recorded. The function at the end makes the test names readable; the names must differ from one
// another.
INSTANTIATE_TEST_SUITE_P(
    Sessions, NdiTrackCapture,
    ::testing::Values(
        Recorded{"vegaOverTcp",
                 {"--system", "vega", "--listen", "127.0.0.1:0"},
                 {"--rom", kRoms + "/tool_8700339.rom", "--rom", kRoms + "/tool_8700340.rom"},
                 false},
        Recorded{"auroraOverPty", {"--system", "aurora", "--pty"}, {"--algorithm", kAuroraId}, true}),
    [](const ::testing::TestParamInfo<Recorded>& info) { return info.param.name; });

// Picks the line with the poll counts and cuts it before the round trip, so that two runs are
// compared by their counts and not by a timing. If the cut text is missing, find returns npos and
// the whole line is kept.
std::string summaryOf(const std::string& err)
{
    for (const std::string& line : lines(err))
        if (line.rfind("ndi-track: polls: ", 0) == 0)
            return line.substr(0, line.find("; last round trip"));
    // Empty if there was no summary. Callers have to rule that out before they compare two
    // results, or two missing summaries would look equal.
    return {};
}

// The device hangs up mid-run and the stream reconnects: both connections are in the capture, and the
// replay goes through the same loss and reconnect, with the same rows and the same poll accounting.
TEST(NdiTrack, ASessionWithAReconnectReplaysWithTheSameRowsAndCounts)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--drop-after", "60"});
    ASSERT_TRUE(sim.ready);
    // Shared by the recording and the replay, so both ask for the same tool, number of frames and
    // format.
    const std::vector<std::string> tool = {"--rom", kRoms + "/tool_8700339.rom", "--frames", "40", "--format",
                                           "csv"};
    std::vector<std::string> record = tool;
    record.insert(record.end(),
                  {"--device", "127.0.0.1", "--ip-port", sim.port, "--capture", dir.file("session.ndicap")});
    const TrackRun recorded = runTrack(dir, record);
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    // An ASSERT, since everything below is about the reconnect: if the device had not hung up
    // within the 40 frames, the comparison would prove nothing new.
    ASSERT_NE(recorded.err.find("reconnected after"), std::string::npos) << recorded.err;
    std::size_t opens = 0;
    for (const std::string& line : lines(readFile(dir.file("session.ndicap"))))
        opens += line.find(" O tcp") != std::string::npos ? 1 : 0;
    // One open record for each connection, the first and the one after the loss. More would mean
    // that an attempt to reconnect was itself recorded as an open.
    EXPECT_EQ(opens, 2U);

    std::vector<std::string> replay = tool;
    replay.insert(replay.end(), {"--replay", dir.file("session.ndicap"), "--replay-speed", "max"});
    const TrackRun replayed = runTrack(dir, replay);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("reconnected after"), std::string::npos) << replayed.err;
    expectSameRows(lines(replayed.out), lines(recorded.out));
    // Makes sure there is a summary at all, so that the comparison in the next step is not between
    // two empty strings.
    ASSERT_NE(summaryOf(recorded.err), "") << recorded.err;
    EXPECT_EQ(summaryOf(replayed.err), summaryOf(recorded.err));
    // Equal counts could also both be zero. The loss has to show as a failed poll, so ", 0
    // failed," may not occur.
    EXPECT_EQ(summaryOf(recorded.err).find(", 0 failed,"), std::string::npos)
        << "the hang-up is a failed poll";
}

struct Fixture
{
    const char* name; // tests/data/captures/<name>.ndicap and the live run's <name>.csv
    // The tools of the live run. Neither here nor in the test is a --frames or --duration given,
    // so the run has to end by what the capture contains.
    std::vector<std::string> args;
    std::string algorithm; // as the capture tells it
};

// Also empty; the cases differ in their data alone, and the test makes its own directory.
class NdiTrackFixture : public ::testing::TestWithParam<Fixture>
{
};

// Needed for each parameter type separately: the overload for Recorded does not apply to a
// Fixture.
void PrintTo(const Fixture& c, std::ostream* os)
{
    *os << c.name;
}

// Recorded sessions of the three families (tests/data/captures, made by scripts/record-fixtures.sh),
// replayed through the whole plugin without naming the algorithm: the CSV of the live run again, in
// every column (time_ms and frame from the recording).
TEST_P(NdiTrackFixture, ReplaysToTheLiveRunsCsvInEveryColumn)
{
    const Fixture& c = GetParam();
    TempDir dir;
    // The case's own options come first and the ones common to all replays are added behind them.
    // --algorithm is not among them, so the runner has to work out the system from the capture.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--replay", kCaptures + "/" + c.name + ".ndicap", "--replay-speed", "max",
                             "--format", "csv"});
    const TrackRun r = runTrack(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Checks the choice itself. The rows alone would not say whether the system was recognised or
    // happened to fit.
    EXPECT_NE(r.err.find("as " + c.algorithm + ", the system it was recorded with"), std::string::npos)
        << r.err;
    expectSameRows(lines(r.out), lines(readFile(kCaptures + "/" + c.name + ".csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Captures, NdiTrackFixture,
    ::testing::Values(Fixture{"vega-tcp",
                              {"--rom", kRoms + "/tool_8700339.rom", "--rom", kRoms + "/tool_8700340.rom"},
                              "NDITracking.PolarisVegaTrackingStream"},
                      Fixture{"vicra-pty", {"--rom", kRoms + "/tool_8700339.rom"}, kVicraId},
                      Fixture{"aurora-pty", {}, kAuroraId}),
    [](const ::testing::TestParamInfo<Fixture>& info)
    {
        // The names double as file names and contain a hyphen, which GoogleTest does not allow in
        // a test name: vega-tcp becomes vegatcp. One hyphen is removed, so a new case needs a name
        // with exactly one; without any, erase() throws.
        std::string name = info.param.name;
        name.erase(name.find('-'), 1);
        return name;
    });

// Same capture and same expected file as the vega-tcp case, but without --replay-speed, so the
// replay keeps the recorded pace. The pace must not change what is published.
TEST(NdiTrack, ReplayAtTheRecordedSpeedGivesTheRecordedRowsToo)
{
    TempDir dir;
    const TrackRun r =
        runTrack(dir, {"--rom", kRoms + "/tool_8700339.rom", "--rom", kRoms + "/tool_8700340.rom", "--replay",
                       kCaptures + "/vega-tcp.ndicap", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameRows(lines(r.out), lines(readFile(kCaptures + "/vega-tcp.csv")));
}

namespace
{

// The capture's text up to (without) its n-th write of a command starting with `prefix`.
std::string cutBefore(const std::string& capture, const std::string& prefix, int n)
{
    // The capture stores what was written as hex digits, so the prefix is brought into that form
    // first: "BX:" becomes 42583A and can be compared with the start of the third field directly.
    std::string hex;
    for (const char c : prefix)
    {
        // Two digits and the terminating zero that snprintf adds.
        char two[3];
        // The cast keeps a byte of 0x80 or more from being widened as a negative number, which
        // would print as eight digits instead of two.
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
        hex += two;
    }
    std::string kept;
    int seen = 0;
    for (const std::string& line : lines(capture))
    {
        const std::vector<std::string> f = split(line, ' ');
        // ++seen stands last, so it counts writes of the wanted command and nothing else. For n =
        // 11 the first ten stay in the text and the cut falls just before the eleventh.
        if (f.size() == 3 && f[1] == "W" && f[2].rfind(hex, 0) == 0 && ++seen == n)
            break;
        // lines() has taken the line ends off, so they are put back to keep the result a readable
        // capture.
        kept += line + "\n";
    }
    // With fewer than n such writes the capture comes back whole, and a test that relies on the
    // cut would then see a complete replay.
    return kept;
}

} // namespace

// A replay stops with one message at the first command that is not the recorded one: another command,
// the same command with another argument, or any command past the end of a capture cut short.
TEST(NdiTrack, ReplayWithAnotherSettingStopsAtTheFirstDivergentCommand)
{
    // `told` lists fragments that must stand together in one message: what the runner sent and
    // what the capture has, or where the capture ends.
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        bool cut; // the capture ends before its 11th poll
        std::vector<std::string> told;
        bool posesBefore; // the replay published poses before it stopped
    };
    // The first two cases diverge before a pose is out: the volume is chosen during the set-up,
    // and TX takes the place of the first BX poll. The third gets through ten polls before the
    // records run out, so there it must have published some.
    const Case cases[] = {
        {"text replies instead of binary ones",
         {"--text-mode"},
         false,
         {"the plugin sent \"TX:1005", "where the capture has \"BX:180F"},
         false},
        {"another operating volume",
         {"--range", "1"},
         false,
         {"the plugin sent \"VSEL:2", "where the capture has \"VSEL:1"},
         false},
        {"a capture cut short",
         {},
         true,
         {"the capture ends before this run: the plugin sent \"BX:180F", "after its last record ("},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so a shortened capture cannot be picked up by another
        // one.
        TempDir dir;
        std::string capture = kCaptures + "/vega-tcp.ndicap";
        if (c.cut)
        {
            writeFile(dir.file("cut.ndicap"), cutBefore(readFile(capture), "BX:", 11));
            capture = dir.file("cut.ndicap");
        }
        std::vector<std::string> args = {"--rom",          kRoms + "/tool_8700339.rom",
                                         "--rom",          kRoms + "/tool_8700340.rom",
                                         "--replay",       capture,
                                         "--replay-speed", "max",
                                         "--format",       "csv"};
        // The extra options are added to a command that replays correctly without them, so the
        // divergence comes from the case alone.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TrackRun r = runTrack(dir, args);
        EXPECT_EQ(r.status, 1) << r.err;
        // Counts the messages instead of looking for one, since the runner has to say it once even
        // if several commands would no longer match.
        std::size_t told = 0;
        for (const std::string& line : lines(r.err))
            if (line.rfind("ndi-track: replay stopped: ", 0) == 0)
            {
                ++told;
                for (const std::string& part : c.told)
                    EXPECT_NE(line.find(part), std::string::npos) << line;
            }
        EXPECT_EQ(told, 1U) << r.err;
        std::size_t ok = 0;
        // No CSV at all when the open failed.
        if (!r.out.empty())
            for (const Row& row : parseCsv(r.out))
                ok += row.state == "ok" ? 1 : 0;
        // Rows are counted by the state "ok", so rows that merely report a missing tool after the
        // stop do not pass for poses.
        if (c.posesBefore)
            EXPECT_GT(ok, 0U) << r.out;
        else
            EXPECT_EQ(ok, 0U) << "the device hung up at the first divergent command\n" << r.out;
    }
}

// /dev/full can be opened, but a write to it fails as on a full disk. The error therefore comes
// during the run and not at the start, unlike a capture path that cannot be created.
TEST(NdiTrack, CaptureToAFullDiskIsReportedOnceAndFailsTheRun)
{
    TempDir dir;
    const TrackRun r = runTrack(dir, {"--simulate", "vicra", "--frames", "5", "--capture", "/dev/full"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::size_t told = 0;
    for (const std::string& line : lines(r.err))
        if (line.find("capture: writing /dev/full failed") != std::string::npos)
            ++told;
    // The session contains many records, yet the failure is to be told once and not for each of
    // them.
    EXPECT_EQ(told, 1U) << r.err;
    // Five frames with two tools: the run goes on to its end despite the lost capture, and the
    // exit code carries the failure.
    EXPECT_EQ(parseCsv(r.out).size(), 10U); // the poses are not held up
}

TEST(NdiTrack, GuiShowsTheControlPanelAndKeepsStreaming)
{
    TempDir dir;
    // The last argument 0 keeps a platform that is already set, for example to watch the window on
    // a real display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0); // no display needed
    // Qt's offscreen platform plugin leaves its screen objects behind at exit (seen by LeakSanitizer in
    // the sanitizer build): not the runner's to find.
    writeFile(dir.file("lsan.supp"), "leak:libqoffscreen.so\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    // Options are separated by colons, so "a=1" becomes "a=1:suppressions=..." and an unset or
    // empty variable gets no leading colon. Here the last argument is 1, because the extended
    // value has to replace the old one.
    setenv(
        "LSAN_OPTIONS",
        ((lsan && *lsan ? std::string(lsan) + ":" : std::string()) + "suppressions=" + dir.file("lsan.supp"))
            .c_str(),
        1);
    const TrackRun r = runTrack(dir, {"--gui", "--simulate", "aurora", "--frames", "10", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Ten frames with two sensors make 20 rows, so the panel did not cost a frame.
    EXPECT_EQ(parseCsv(r.out).size(), 20U);
}

// Covers the two options that print and exit without opening a device, hence no simulator and no
// device options.
TEST(NdiTrack, ListAndHelp)
{
    TempDir dir;
    const TrackRun list = runTrack(dir, {"--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::vector<std::string> ids = lines(list.out);
    ASSERT_EQ(ids.size(), 3U);
    // The blank at the end of the searched text makes it the complete id, followed by its
    // description, and not just the start of a longer one.
    EXPECT_EQ(ids[0].rfind("NDITracking.PolarisVegaTrackingStream ", 0), 0U);
    EXPECT_NE(ids[1].find("IO;NDI Tracking;Polaris Vicra/Spectra"), std::string::npos);
    EXPECT_EQ(ids[2].rfind("NDITracking.AuroraTrackingStream ", 0), 0U);

    const TrackRun help = runTrack(dir, {"--help"});
    ASSERT_EQ(help.status, 0);
    // The blank added to each option matters for names that begin alike: --replay is not found in
    // "--replay-speed", and --list not in "--list-volumes", so each needs its own entry in the
    // help.
    for (const char* option : {"--algorithm",
                               "--list",
                               "--workspace",
                               "--save-workspace",
                               "--device",
                               "--ip-port",
                               "--rate",
                               "--range",
                               "--list-volumes",
                               "--text-mode",
                               "--serial-ports",
                               "--rom",
                               "--simulate",
                               "--format",
                               "--output",
                               "--duration",
                               "--frames",
                               "--log-level",
                               "--gui",
                               "--plugin",
                               "--stats",
                               "--reconnect-timeout",
                               "--igtl-port",
                               "--igtl-bind",
                               "--igtl-name-suffix",
                               "--igtl-strays",
                               "--igtl-send-invalid",
                               "--name",
                               "--capture",
                               "--replay",
                               "--replay-speed",
                               "--record"})
        EXPECT_NE(help.out.find(std::string(option) + " "), std::string::npos) << option;
}

// Bad input: one clear message, a non-zero exit, no crash, no hang.
struct BadInput
{
    // The last part of the test's name, so letters and digits without hyphens or spaces.
    const char* name;
    std::vector<std::string> args;
    // 2 stands for a command line that is refused, such as an unknown option or a value out of
    // range; 1 for something that goes wrong with an acceptable one, such as a file that cannot be
    // read or a device that does not open.
    int status;
    // A fragment that must occur in one line of the runner's own messages, not the complete line.
    std::string message;
};

// Holds nothing itself. Files that a case needs are named by placeholders and written by the test,
// because the directory does not exist yet when the cases are listed.
class NdiTrackBadInput : public ::testing::TestWithParam<BadInput>
{
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

// Capture files for --replay, by placeholder: empty, foreign, cut in every field, out of range.
const std::map<std::string, std::string> kBadCaptures = {
    {"@emptyCapture", ""},
    {"@wrongMagic", "# ndi capture 9\n0.1 O tcp\n"},
    {"@truncatedTime", "# ndi capture 1\n0.00"},
    {"@truncatedTag", "# ndi capture 1\n0.1 O tcp\n0.2 "},
    {"@truncatedBytes", "# ndi capture 1\n0.1 O tcp\n0.2 W 494E49543"},
    {"@truncatedLine", "# ndi capture 1\n0.1 O serial\n0.2 L 9600,8"},
    {"@hugeTime", "# ndi capture 1\n99999999999999999999 O tcp\n"},
    {"@hugePayload", "# ndi capture 1\n0.1 O tcp\n0.2 R " + std::string(200000, 'F') + "\n"},
    {"@noConnection", "# ndi capture 1\n0.1 F\n"},
    {"@serialCapture", "# ndi capture 1\n0.1 O serial\n0.2 X\n"},
};

TEST_P(NdiTrackBadInput, EndsWithOneMessageAndNonZeroExit)
{
    TempDir dir;
    std::vector<std::string> args;
    // Taken by value: a placeholder is replaced by a path in the copy, and the case itself stays
    // as it was.
    for (std::string a : GetParam().args)
    {
        // Placeholders for files of this test's directory.
        if (a == "@missing")
            a = dir.file("missing.xml");
        else if (a == "@malformed")
        {
            // The elements are left open, so this is broken XML. The same file also serves as a
            // foreign file for --replay.
            a = dir.file("malformed.xml");
            writeFile(a, "<propertyfile version=\"1\"><property name=\"\"><param name=\"x\" type=\"int\">1");
        }
        else if (a == "@deep")
        {
            a = dir.file("deep.xml");
            std::string xml = "<propertyfile version=\"1\">\n";
            for (int i = 0; i < 50000; ++i)
                xml += "<property name=\"b\">\n";
            writeFile(a, xml);
        }
        else if (a == "@empty")
        {
            // Well formed and readable, but without the Algorithms block, so it gets past the
            // reader and fails on its content.
            a = dir.file("empty.xml");
            writeFile(a, "<?xml version=\"1.0\"?>\n<propertyfile version=\"1\"><property "
                         "name=\"\"/></propertyfile>\n");
        }
        else if (const auto capture = kBadCaptures.find(a); capture != kBadCaptures.end())
        {
            // The name without its @ becomes the file name: @wrongMagic is written as
            // wrongMagic.ndicap.
            a = dir.file(a.substr(1) + ".ndicap");
            writeFile(a, capture->second);
        }
        else if (a == "@file")
        {
            // An ordinary file that exists, so the check for a character device fails and not the
            // one for a missing path.
            a = dir.file("not-a-port");
            writeFile(a, "");
        }
        else if (a == "@hugeDevice")
        {
            // A valid workspace with a device name of a million characters. The expected message
            // shows the first 200 and the length, so it also tests how long values from a file are
            // shortened.
            a = dir.file("huge.xml");
            writeFile(a,
                      "<?xml version=\"1.0\"?>\n<propertyfile version=\"1\"><property name=\"\"><property "
                      "name=\"Algorithms\"><property name=\"NDITracking.PolarisVegaTrackingStream\"><param "
                      "name=\"hardwareDevice\" type=\"string\">" +
                          std::string(1000000, 'y') +
                          "</param></property></property></property></propertyfile>\n");
        }
        // Arguments that are no placeholders arrive here unchanged.
        args.push_back(a);
    }
    const TrackRun r = runTrack(dir, args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    bool told = false;
    // Prefix and fragment must be in the same line. Once found, the result stays true, so further
    // messages before or after it do no harm.
    for (const std::string& line : lines(r.err))
        told =
            told || (line.rfind("ndi-track: ", 0) == 0 && line.find(GetParam().message) != std::string::npos);
    EXPECT_TRUE(told) << r.err;
    // The standard library prints this for an exception that nobody caught. The check below looks
    // for the text of an unhandled file system exception in the same way, even where the exit code
    // happens to fit.
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("filesystem error"), std::string::npos) << r.err;
    // Values of any length are shortened in messages.
    for (const std::string& line : lines(r.err))
        EXPECT_LE(line.size(), 1000u) << line.substr(0, 300);
}

// Expected texts with long values are built from the limit of 200 characters: "/dev/" and 195 x
// make 200, followed by the full length of 100005 bytes. Limits are tested on both sides: ports 0
// and 65536 are refused as arguments with 2, while 1 and 65535 are accepted and fail at the open
// with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NdiTrackBadInput,
    ::testing::Values(
        BadInput{"unknownOption", {"--bogus"}, 2, "unknown option: --bogus"},
        BadInput{"missingValue", {"--frames"}, 2, "option --frames needs a value"},
        BadInput{"badNumber", {"--ip-port", "http"}, 2, "bad value for --ip-port"},
        BadInput{"unknownId",
                 {"--algorithm", "NDITracking.Nothing"},
                 2,
                 "unknown algorithm id 'NDITracking.Nothing'"},
        BadInput{"rateBeyondTheSerialSpeeds",
                 {"--simulate", "vicra", "--rate", "8"},
                 2,
                 "bad value for --rate: '8' (0..7 on a serial system: 9600, 14400, 19200, 38400, 57600, "
                 "115200, 921600 or 1228739 bit/s)"},
        BadInput{"rateBeyondTheSerialSpeedsOfAnAurora",
                 {"--algorithm", "NDITracking.AuroraTrackingStream", "--rate", "99"},
                 2,
                 "bad value for --rate: '99' (0..7 on a serial system"},
        BadInput{"rateOfAVega",
                 {"--simulate", "vega", "--rate", "5"},
                 2,
                 "bad value for --rate: '5' (NDITracking.PolarisVegaTrackingStream has no rate options"},
        BadInput{"rangeBeyondAnyDevice",
                 {"--range", "10"},
                 2,
                 "bad value for --range: '10' (0..9: a device has at most 10 operating volumes)"},
        BadInput{"missingWorkspace", {"--workspace", "@missing"}, 1, "workspace file not found"},
        BadInput{"malformedWorkspace", {"--workspace", "@malformed"}, 1, "cannot read workspace"},
        BadInput{"deeplyNestedWorkspace",
                 {"--workspace", "@deep"},
                 1,
                 "deep.xml: line 66, column 20: blocks nested deeper than 64 levels"},
        BadInput{"workspaceWithoutAlgorithms", {"--workspace", "@empty"}, 1, "has no \"Algorithms\" block"},
        BadInput{"missingRom", {"--rom", "/nonexistent/tool.rom"}, 1, "tool definition file not found"},
        BadInput{"missingPlugin", {"--plugin", "/nonexistent/plugin.so"}, 1, "plugin module not found"},
        BadInput{"romThatIsAFolder", {"--rom", "/"}, 1, "tool definition file / is a folder, not a file"},
        BadInput{"romThatIsADevice",
                 {"--rom", "/dev/null"},
                 1,
                 "tool definition file /dev/null is a character device, not a file"},
        BadInput{"romPathTooLong",
                 {"--rom", "/" + std::string(5000, 'r')},
                 1,
                 "tool definition file /" + std::string(199, 'r') +
                     "... (5001 bytes) cannot be read: File name too long"},
        BadInput{"longDevice",
                 {"--device", "/dev/" + std::string(100000, 'x')},
                 2,
                 "/dev/" + std::string(195, 'x') + "... (100005 bytes) is a serial port: use -a"},
        BadInput{"longOptionValue",
                 {"--frames", std::string(300, '9')},
                 2,
                 "bad value for --frames: '" + std::string(200, '9') + "... (300 bytes)'"},
        BadInput{"hugeDeviceInTheWorkspace",
                 {"--workspace", "@hugeDevice"},
                 1,
                 "cannot resolve " + std::string(200, 'y') + "... (1000000 bytes) to an IPv4 address"},
        BadInput{"uncreatableCapture",
                 {"--capture", "/nonexistent/session.ndicap"},
                 1,
                 "cannot capture: cannot write /nonexistent/session.ndicap"},
        BadInput{"replayOfNothing", {"--replay", "@missing"}, 1, "cannot replay"},
        BadInput{"replayOfADevice",
                 {"--replay", "/dev/zero"},
                 1,
                 "cannot replay /dev/zero: cannot read /dev/zero: it is a device, not a capture file"},
        BadInput{
            "workspaceOfADevice", {"--workspace", "/dev/zero"}, 1, "/dev/zero: it is not a regular file"},
        BadInput{"replayOfEmpty", {"--replay", "@emptyCapture"}, 1, "line 0: empty: not an ndi capture"},
        BadInput{"replayOfForeign", {"--replay", "@malformed"}, 1, "line 1: not an ndi capture"},
        BadInput{"replayWrongMagic", {"--replay", "@wrongMagic"}, 1, "line 1: not an ndi capture"},
        BadInput{
            "replayTruncatedTime", {"--replay", "@truncatedTime"}, 1, "line 2: expected <seconds> <tag>"},
        BadInput{"replayTruncatedTag", {"--replay", "@truncatedTag"}, 1, "line 3: expected <seconds> <tag>"},
        BadInput{
            "replayTruncatedBytes", {"--replay", "@truncatedBytes"}, 1, "line 3: expected an even number"},
        BadInput{"replayTruncatedLine", {"--replay", "@truncatedLine"}, 1, "line 3: expected baud"},
        BadInput{"replayHugeTime", {"--replay", "@hugeTime"}, 1, "line 2: time out of range"},
        BadInput{
            "replayHugePayload", {"--replay", "@hugePayload"}, 1, "payload longer than any command or reply"},
        BadInput{"replayWithoutConnection", {"--replay", "@noConnection"}, 1, "records no connection"},
        BadInput{
            "replayOfSerialAsVega", {"--replay", "@serialCapture"}, 2, "the capture holds a serial session"},
        BadInput{"replayWithDevice",
                 {"--replay", "@serialCapture", "--device", "127.0.0.1"},
                 2,
                 "--replay plays the device itself"},
        BadInput{"badReplaySpeed", {"--replay-speed", "2"}, 2, "bad value for --replay-speed"},
        BadInput{"statsWithoutJson", {"--stats", "1", "--format", "csv"}, 2, "--stats writes JSON records"},
        BadInput{"badStatsPeriod", {"--stats", "0"}, 2, "bad value for --stats"},
        BadInput{"igtlPortOutOfRange", {"--igtl-port", "70000"}, 2, "bad value for --igtl-port"},
        BadInput{"simulatorMismatch",
                 {"--simulate", "aurora", "--algorithm", "NDITracking.PolarisVegaTrackingStream"},
                 2,
                 "--simulate aurora does not fit"},
        BadInput{
            "unreachableVega", {"--device", "127.0.0.1", "--ip-port", "1"}, 1, "could not open and start"},
        BadInput{"absentSerialPort",
                 {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device", "/dev/ndi-none",
                  "--serial-ports", "/dev/ndi-none"},
                 1,
                 "no such device: /dev/ndi-none (is the adapter plugged in?"},
        BadInput{"serialPortOutsideTheTable",
                 {"--algorithm", "NDITracking.AuroraTrackingStream", "--device", "/dev/null"},
                 1,
                 "a serial device must be in the port table (add --serial-ports /dev/null)"},
        BadInput{"serialPathThatIsNoDevice",
                 {"--algorithm", "NDITracking.AuroraTrackingStream", "--device", "@file"},
                 1,
                 "not-a-port is not a serial port (not a character device)"},
        BadInput{
            "serialPathForTheNetworkCamera",
            {"--device", "/dev/ttyUSB0"},
            2,
            "/dev/ttyUSB0 is a serial port: use -a NDITracking.PolarisVicraTrackingStream (Polaris Vicra, "
            "Spectra) or NDITracking.AuroraTrackingStream"},
        BadInput{
            "addressForASerialCamera",
            {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device", "127.0.0.1"},
            2,
            "127.0.0.1 is not a serial port path (such as /dev/ttyUSB0); for a camera on the network use -a "
            "NDITracking.PolarisVegaTrackingStream"},
        BadInput{"portSearchForTheNetworkCamera",
                 {"--device", "auto"},
                 2,
                 "auto searches the serial ports; name the camera's IPv4 address, or use -a "
                 "NDITracking.PolarisVicraTrackingStream"},
        BadInput{"portTwiceDifferently",
                 {"--device", "127.0.0.1:5000", "--ip-port", "6000"},
                 2,
                 "127.0.0.1:5000 names port 5000 but --ip-port says 6000; give the port once"},
        BadInput{"portThatIsNoNumber",
                 {"--device", "127.0.0.1:http"},
                 2,
                 "the port 'http' in 127.0.0.1:http is not a port number (1 to 65535)"},
        BadInput{"portZero",
                 {"--device", "127.0.0.1:0"},
                 2,
                 "the port '0' in 127.0.0.1:0 is not a port number (1 to 65535)"},
        BadInput{"portAboveTheLast",
                 {"--device", "127.0.0.1:65536"},
                 2,
                 "the port '65536' in 127.0.0.1:65536 is not a port number (1 to 65535)"},
        // The first and the last port are taken (nothing listens there: the open fails, not the check).
        BadInput{"firstPort", {"--device", "127.0.0.1:1"}, 1, "could not open and start"},
        BadInput{"lastPort", {"--device", "127.0.0.1:65535"}, 1, "could not open and start"},
        BadInput{"romPortThatIsNoNumber",
                 {"--rom", "tool.rom:abc"},
                 2,
                 "bad value for --rom: 'tool.rom:abc' (the port 'abc' after the colon is not a number from 0 "
                 "to 99)"},
        // No name to look up (a lookup would leave the machine).
        BadInput{"portWithoutAnAddress",
                 {"--device", ":8765"},
                 1,
                 "cannot resolve :8765 to an IPv4 address; give the camera's address (such as 192.0.2.10)"},
        BadInput{"twoPorts",
                 {"--device", "127.0.0.1:1:2"},
                 2,
                 "127.0.0.1:1:2 is neither an IPv4 address nor ADDRESS:PORT"},
        BadInput{"unwritableOutput", {"--output", "/nonexistent/dir/poses.csv"}, 1, "cannot write"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a lost device, Ctrl-C in every state

namespace
{

// Ctrl-C must end the run within a fraction of a second in every state; this guard (far above that, far
// below the 5 to 7 s of the device time-outs it must not wait out) only catches a run that waits.
constexpr std::chrono::seconds kInterruptGuard{3};

// Sends Ctrl-C and expects a quick exit with code 0.
void interruptAndExpectZero(Process& track, const std::string& errPath, const char* what)
{
    // The steady clock does not jump when the system time is set, so the measured time can be
    // trusted to be the elapsed one.
    const auto sent = std::chrono::steady_clock::now();
    track.signal(SIGINT);
    // Waits for a few seconds at most instead of the general guard; a run that sits out a device
    // time-out is still there when this returns.
    const auto status = track.wait(kInterruptGuard);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // Printed for the reader of the log. No limit is set on the measured value beyond the guard
    // itself.
    std::cout << "[ measured ] Ctrl-C " << what << ": exit after " << seconds << " s\n";
    // Protects the read of *status below. A failure leaves this function only, so the calling test
    // continues with its own checks and its cleaning up.
    ASSERT_TRUE(status.has_value()) << what << ": still running\n" << readFile(errPath);
    EXPECT_EQ(*status, 0) << what << "\n" << readFile(errPath);
}

} // namespace

// The device is there and the connection is made, but no reply comes, so the signal arrives while
// the runner is waiting for an answer. Once over TCP and once over a serial line, as the two open
// in different ways.
TEST(NdiTrack, InterruptWhileOpeningAgainstASilentDeviceExitsZeroAtOnce)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> sim;
        bool serial;
    };
    const Case cases[] = {
        {"opening a silent Vega (INIT unanswered)",
         {"--system", "vega", "--listen", "127.0.0.1:0", "--silent"},
         false},
        {"opening a silent Vicra (probe unanswered)", {"--system", "vicra", "--pty", "--silent"}, true},
    };
    for (const Case& c : cases)
    {
        TempDir dir;
        SimProcess sim(dir, c.sim);
        ASSERT_TRUE(sim.ready) << c.what;
        // A Process needs the program as its first argument, which runTrack adds by itself. The
        // long duration makes sure that the signal is what ends the run.
        std::vector<std::string> args = {kTrack, "--duration", "600"};
        if (c.serial)
            args.insert(args.end(), {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device",
                                     sim.device, "--serial-ports", sim.device});
        else
            args.insert(args.end(), {"--device", "127.0.0.1", "--ip-port", sim.port});
        Process track(args, dir.file("track.out"), dir.file("track.err"));
        ASSERT_TRUE(track.started());
        // This message shows that the runner has got as far as naming its stream. A signal sent
        // earlier could hit the process before it is ready for one.
        ASSERT_TRUE(waitForLine(dir.file("track.err"), "ndi-track: NDITracking.", kGuard)) << c.what;
        // Well into the device's waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        interruptAndExpectZero(track, dir.file("track.err"), c.what);
        // Tells an interrupted open from a run that had already started and was stopped in the
        // ordinary way, which would also exit with 0.
        EXPECT_NE(readFile(dir.file("track.err")).find("stopped while opening"), std::string::npos)
            << readFile(dir.file("track.err"));
    }
}

TEST(NdiTrack, InterruptWhileASerialPollWaitsOnASilentLineExitsZeroAtOnce)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    const std::unique_ptr<Process> tracking = startVicraTracking(dir, sim);
    ASSERT_TRUE(tracking) << readFile(dir.file("track.err"));
    Process& track = *tracking;
    // Freezing the simulator keeps its end of the pseudo-terminal open. Ending it would close the
    // line, and the runner would see a lost device instead of a silent one.
    sim.signal(SIGSTOP); // the device says nothing more; the line stays up
    // Leaves time for a poll to go out and remain unanswered before the signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interruptAndExpectZero(track, dir.file("track.err"), "while a serial poll waits on a silent line");
    // Reached even if the check above failed. A stopped process does not act on an ordinary signal
    // to end until it is continued, so it is woken before the simulator object is destroyed.
    sim.signal(SIGCONT);
}

TEST(NdiTrack, ALostDeviceIsToldReconnectedAndItsToolsGoMissingMeanwhile)
{
    TempDir dir;
    // Optional, so that the test can end the simulator at a chosen moment and later start another
    // in the same variable.
    std::optional<SimProcess> sim;
    sim.emplace(dir, std::vector<std::string>{"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim->ready);
    // Copied, because the simulator object it comes from is gone when the second one needs the
    // port.
    const std::string port = sim->port;
    Process track({kTrack, "--device", "127.0.0.1", "--ip-port", port, "--rom", kRoms + "/tool_8700339.rom",
                   "--format", "csv", "--duration", "600"},
                  dir.file("track.out"), dir.file("track.err"));
    ASSERT_TRUE(track.started());
    // A first pose must be out before the device goes, or the list of states at the end would not
    // begin with "ok".
    ASSERT_TRUE(waitForLine(dir.file("track.out"), "1", kGuard)) << readFile(dir.file("track.err"));
    sim.reset(); // the device goes away
    // The new simulator is started after the loss has been reported. Started earlier, it could be
    // back before the runner noticed anything.
    ASSERT_TRUE(waitForLine(dir.file("track.err"), "ndi-track: device lost: ", kGuard))
        << readFile(dir.file("track.err"));
    // A second directory keeps the files of the new simulator apart from those of the first.
    TempDir secondDir;
    // The same port is required, since the runner goes back to the address it was given at the
    // start.
    sim.emplace(secondDir, std::vector<std::string>{"--system", "vega", "--listen", "127.0.0.1:" + port});
    ASSERT_TRUE(sim->ready) << "a restarted simulator takes the same port";
    ASSERT_TRUE(waitForLine(dir.file("track.err"), "ndi-track: reconnected after ", kGuard))
        << readFile(dir.file("track.err"));
    // Rows after the return.
    const std::size_t rowsBack = lines(readFile(dir.file("track.out"))).size();
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Waits for five more lines, so that poses after the return are certain to be in the file. The
    // deadline ends the loop without a failure of its own; missing rows show in the list of states
    // below.
    while (lines(readFile(dir.file("track.out"))).size() < rowsBack + 5 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    interruptAndExpectZero(track, dir.file("track.err"), "after a reconnect");

    const std::string err = readFile(dir.file("track.err"));
    EXPECT_NE(err.find("ndi-track: device lost: Connection closed by the device; reconnecting"),
              std::string::npos)
        << err;
    const std::vector<Row> rows = parseCsv(readFile(dir.file("track.out")));
    // Neighbouring rows with the same state are folded into one entry: ok, ok, missing, ok, ok
    // becomes ok, missing, ok. The list shows the order of the changes and does not depend on how
    // many frames fitted in.
    std::vector<std::string> states;
    for (const Row& r : rows)
        if (states.empty() || states.back() != r.state)
            states.push_back(r.state);
    // Seen, then the one row of the loss, then seen again.
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "missing", "ok"})) << readFile(dir.file("track.out"));
    std::set<std::string> ids;
    for (const Row& r : rows)
        ids.insert(r.id);
    // The tool must come back under the id it had before the loss and not as a new one.
    EXPECT_EQ(ids, (std::set<std::string>{"ndi-polaris-8700339"}));
}

// Every poll answered with an error: no pose is ever published, and the summary still counts the polls.
TEST(NdiTrack, ARunWithoutAGoodPollStillEndsWithItsPollCounts)
{
    TempDir dir;
    // Both binary poll commands are set to fail, so it makes no difference which of them the
    // runner uses.
    SimProcess sim(dir,
                   {"--system", "vega", "--listen", "127.0.0.1:0", "--error", "BX=0D", "--error", "BX2=0D"});
    ASSERT_TRUE(sim.ready);
    // The end is set by --duration, because a number of frames would not be reached in a run that
    // publishes none.
    const TrackRun r = runTrack(dir, {"--device", "127.0.0.1", "--ip-port", sim.port, "--rom",
                                      kRoms + "/tool_8700339.rom", "--format", "csv", "--duration", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.err.find("ndi-track: polls: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Cuts the summary out of the messages up to its line end, so the checks below cannot be met
    // by text from another line.
    const std::string summary = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(summary.find("; frames: 0 published, "), std::string::npos) << summary;
    // The blank before the 0 matters: "10 failed," contains "0 failed," but not with a blank in
    // front, so a round number of failures is not mistaken for none.
    EXPECT_EQ(summary.find(" 0 failed,"), std::string::npos) << summary;
}

TEST(NdiTrack, ADeviceNotBackWithinTheReconnectTimeoutEndsTheRunWithOneMessage)
{
    TempDir dir;
    std::optional<SimProcess> sim;
    sim.emplace(dir, std::vector<std::string>{"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim->ready);
    // The limit of 0.5 s is short against the guard and the duration of 600 s, so the run can end
    // in time only by giving up on the device.
    Process track({kTrack, "--device", "127.0.0.1", "--ip-port", sim->port, "--rom",
                   kRoms + "/tool_8700339.rom", "--format", "csv", "--duration", "600", "--reconnect-timeout",
                   "0.5"},
                  dir.file("track.out"), dir.file("track.err"));
    ASSERT_TRUE(track.started());
    // The device has to be lost from a running session. Lost earlier, it would be a failed open,
    // which ends the run by another path.
    ASSERT_TRUE(waitForLine(dir.file("track.out"), "1", kGuard)) << readFile(dir.file("track.err"));
    // No second simulator follows, so the attempts to reconnect find nothing on the port.
    sim.reset();
    const auto status = track.wait(kGuard);
    ASSERT_TRUE(status.has_value()) << readFile(dir.file("track.err"));
    // Giving up is a failure, in contrast to an interrupt or an elapsed duration, which end with
    // 0.
    EXPECT_EQ(*status, 1);
    const std::string err = readFile(dir.file("track.err"));
    const std::string message = "ndi-track: the device did not come back within 0.5 s (device lost: ";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    // The first and the last occurrence are at the same place exactly when the text is there once.
    // If it were missing, both would be npos and equal, which is why the check above comes first.
    EXPECT_EQ(err.find(message), err.rfind(message)) << "said once\n" << err;
}
