// A run that fails leaves what it found as it was, and a tool that was asked for and cannot be set up
// fails the run before it streams (unless the user allows it).
#include "Runs.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace e2e;

namespace
{

// A loopback TCP port that was free a moment ago and has no listener.
std::string closedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return std::to_string(ntohs(a.sin_port));
}

std::string earlierRecording()
{
    std::string text = "time_ms,frame,tool\n";
    for (int i = 0; i < 5000; ++i)
        text += std::to_string(1797625642732LL + i) + "," + std::to_string(i) + ",ndi-polaris-8700339\n";
    return text;
}

} // namespace

// -o and --save-workspace name files of an earlier run; this one fails (the device cannot be opened, a
// tool file is no tool definition): both files are byte for byte as they were.
TEST(NdiTrackFailedRun, LeavesAnEarlierRecordingAndWorkspaceAsTheyWere)
{
    TempDir dir;
    writeFile(dir.file("notarom.rom"), std::string(700, 'x'));
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no device at the address", {"--device", "127.0.0.1", "--ip-port", closedPort()}},
        {"a tool file the device refuses", {"--simulate", "vega", "--rom", dir.file("notarom.rom")}},
    };
    const std::string recording = earlierRecording();
    const std::string workspace = "<propertyfile>earlier</propertyfile>\n";
    for (const Case& c : cases)
    {
        writeFile(dir.file("keep.csv"), recording);
        writeFile(dir.file("keep.xml"), workspace);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir.file("keep.csv"), "--save-workspace", dir.file("keep.xml"),
                                 "--frames", "3", "--format", "csv"});
        const TrackRun r = runTrack(dir, args);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_EQ(readFile(dir.file("keep.csv")), recording) << c.what;
        EXPECT_EQ(readFile(dir.file("keep.xml")), workspace) << c.what;
    }
    // A run that streams replaces it.
    const TrackRun ok =
        runTrack(dir, {"--simulate", "vega", "-o", dir.file("keep.csv"), "--frames", "3", "--format", "csv"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const std::string written = readFile(dir.file("keep.csv"));
    EXPECT_EQ(parseCsv(written).size(), lines(written).size() - 1)
        << "the header and its rows, nothing of the old file";
    EXPECT_GE(parseCsv(written).size(), 3u) << written;
}

// --rom notarom.rom: the device answers 0x40; the run ends with exit 1 and one line naming the file, its
// port and the device's reason, before a row is written. --allow-missing-tools streams without it.
// A file of 1100 bytes is uploaded as its first 1024, with a warning, and tracked.
TEST(NdiTrackFailedRun, ARequestedToolThatCannotBeSetUpEndsTheRunWithItsReason)
{
    TempDir dir;
    writeFile(dir.file("notarom.rom"), std::string(700, 'x'));
    const std::string refusal = "ndi-track: tool file " + dir.file("notarom.rom") +
                                " (port 0) could not be set up: the device answered ERROR40";
    const TrackRun refused = runTrack(
        dir, {"--simulate", "vega", "--rom", dir.file("notarom.rom"), "--frames", "3", "--format", "csv"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("streaming"), std::string::npos) << "ends before it streams\n" << refused.err;
    EXPECT_TRUE(refused.out.empty()) << refused.out;

    const TrackRun allowed = runTrack(dir, {"--simulate", "vega", "--rom", dir.file("notarom.rom"),
                                            "--allow-missing-tools", "--frames", "3", "--format", "csv"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.err.find(refusal), std::string::npos) << allowed.err;
    EXPECT_NE(allowed.err.find("streaming without it (--allow-missing-tools)"), std::string::npos)
        << allowed.err;

    std::string longRom = readFile(kRoms + "/tool_8700339.rom");
    longRom.resize(1024, '\0');
    longRom += std::string(76, '\xA5');
    writeFile(dir.file("long.rom"), longRom);
    const TrackRun cut = runTrack(
        dir, {"--simulate", "vega", "--rom", dir.file("long.rom"), "--frames", "3", "--format", "csv"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("[warning] NDI: Tool definition file " + dir.file("long.rom") +
                           " holds 1100 bytes: only its first 1024 are uploaded"),
              std::string::npos)
        << cut.err;
    const std::vector<Row> rows = parseCsv(cut.out);
    ASSERT_EQ(rows.size(), 3u) << cut.out;
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.id, "ndi-polaris-8700339");
        EXPECT_EQ(row.state, "ok");
    }
}
