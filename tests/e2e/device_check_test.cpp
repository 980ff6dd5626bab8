// The runner's checks of a device text that can work: an address with its port, a host name, a port
// search that names what it found, and a serial port the user may not open. And the stream's checks
// of tool definition files, as a user sees them.

#include "Runs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace e2e;

namespace
{

// The stream's own "opening" line names where it went.
bool opened(const TrackRun& r, const std::string& where)
{
    return r.err.find("ndi-track: NDITracking.PolarisVegaTrackingStream on " + where + ": opening...") !=
           std::string::npos;
}

} // namespace

TEST(NdiTrackDevice, AnAddressWithItsPortIsSplit)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const TrackRun r =
        runTrack(dir, {"--device", "127.0.0.1:" + sim.port, "--frames", "3", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(opened(r, "127.0.0.1:" + sim.port)) << r.err;
    EXPECT_EQ(jsonFrames(r.out).size(), 3u);
}

// The name is the test's own: the runner sees a hosts file of the test's over /etc/hosts, in a mount
// namespace of its own, so nothing depends on what this machine calls localhost.
TEST(NdiTrackDevice, AHostNameIsResolvedToItsIpv4Address)
{
    TempDir dir;
    const std::string unshare = "/usr/bin/unshare";
    if (::access(unshare.c_str(), X_OK) != 0 || ::access("/etc/hosts", F_OK) != 0)
        GTEST_SKIP() << "no unshare or no /etc/hosts here: no name of the test's own can be resolved";
    // Without root a user namespace gives the right to mount.
    std::vector<std::string> prefix = {unshare, "--mount"};
    if (::geteuid() != 0)
        prefix.push_back("--map-root-user");
    {
        std::vector<std::string> probe = prefix;
        probe.insert(probe.end(), {"/bin/true"});
        Process p(probe, dir.file("probe.out"), dir.file("probe.err"));
        const std::optional<int> status = p.wait(kGuard);
        if (!status || *status != 0)
            GTEST_SKIP() << "no mount namespace here (" << readFile(dir.file("probe.err"))
                         << "): no name of the test's own can be resolved";
    }
    writeFile(dir.file("hosts"), "127.0.0.1 ndi-camera.test\n");
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    std::vector<std::string> args = prefix;
    args.insert(args.end(),
                {"/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", dir.file("hosts"), kTrack,
                 "--device", "ndi-camera.test", "--ip-port", sim.port, "--frames", "3", "--format", "json"});
    Process p(args, dir.file("track.out"), dir.file("track.err"));
    const std::optional<int> status = p.wait(kGuard);
    const std::string err = readFile(dir.file("track.err"));
    ASSERT_TRUE(status.has_value()) << err;
    ASSERT_EQ(*status, 0) << err;
    EXPECT_NE(err.find("ndi-track: ndi-camera.test is 127.0.0.1\n"), std::string::npos) << err;
    EXPECT_TRUE(opened(TrackRun{*status, "", err}, "127.0.0.1:" + sim.port)) << err;
    EXPECT_EQ(jsonFrames(readFile(dir.file("track.out"))).size(), 3u);
}

TEST(NdiTrackDevice, APortSearchNamesThePortThatAnswered)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vicra", "--pty"});
    ASSERT_TRUE(sim.ready);
    // The first name of the table does not exist; the search goes on to the simulator's.
    const TrackRun r = runTrack(dir, {"--algorithm", "NDITracking.PolarisVicraTrackingStream", "--device",
                                      "auto", "--serial-ports", dir.file("ttyNONE") + "," + sim.device,
                                      "--rom", kRoms + "/tool_8700339.rom", "--frames", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ndi-track: auto: found the device on " + sim.device + "\n"), std::string::npos)
        << r.err;
}

// A serial port of another group: as root the runner is started as nobody (through setpriv) in front of a
// node only root may open; otherwise a root-only device of the system is used.
TEST(NdiTrackDevice, APortTheUserMayNotOpenSaysWhichGroupToJoin)
{
    TempDir dir;
    std::vector<std::string> args;
    std::string device;
    if (::geteuid() == 0)
    {
        device = dir.file("ttyLOCKED");
        if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
            ::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "cannot make a device node or drop privileges here";
        ::chmod(dir.path().c_str(), 0755);
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kTrack};
    }
    else
    {
        device = "/dev/mem";
        struct stat info
        {
        };
        if (::stat(device.c_str(), &info) != 0 || ::access(device.c_str(), R_OK | W_OK) == 0)
            GTEST_SKIP() << "no device here that this user may not open";
        args = {kTrack};
    }
    args.insert(args.end(), {"--algorithm", "NDITracking.AuroraTrackingStream", "--device", device});
    Process p(args, dir.file("track.out"), dir.file("track.err"));
    const std::optional<int> status = p.wait(kGuard);
    const std::string err = readFile(dir.file("track.err"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << err;
    EXPECT_NE(err.find("ndi-track: permission denied on " + device + ": it belongs to the group "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(sudo usermod -aG "), std::string::npos) << err;
}

TEST(NdiTrackToolFile, EmptyFilesAreRefusedAndOversizedOnesCutWithTheirReason)
{
    TempDir dir;
    writeFile(dir.file("empty.rom"), "");
    writeFile(dir.file("big.rom"), std::string(2 * 1024 * 1024, 'N'));
    // Streamed without them only when asked (otherwise the run ends, see failed_run_test.cpp).
    const TrackRun r =
        runTrack(dir, {"--simulate", "vega", "--rom", dir.file("empty.rom"), "--rom", dir.file("big.rom"),
                       "--allow-missing-tools", "--frames", "2", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line :
         {"ROM file for empty could not be uploaded from " + dir.file("empty.rom"),
          "Tool definition file " + dir.file("empty.rom") + " refused: the file is empty",
          "ROM file for big could not be uploaded from " + dir.file("big.rom")})
        EXPECT_NE(r.err.find("[error] NDI: " + line + "\n"), std::string::npos) << line << "\n" << r.err;
    // A longer file goes as its first 1024 bytes, said once; these are no tool definition, and the device
    // refuses them.
    EXPECT_NE(r.err.find("[warning] NDI: Tool definition file " + dir.file("big.rom") +
                         " holds 2097152 bytes: only its first 1024 are uploaded\n"),
              std::string::npos)
        << r.err;
    // Without a tool the dummy tool gives the frames.
    EXPECT_EQ(jsonFrames(r.out).size(), 2u);
}
