// Replays that differ from the recording by one argument are told in the user's terms; a capture cut
// after its last reply reports the commands after its end; a FIFO that keeps silent is ended by
// SIGTERM at once.

#include "Runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace e2e;

namespace
{

const std::string kCaptures = std::string(ZNDI_TEST_DATA_DIR) + "/captures";
const std::string kTool39 = kRoms + "/tool_8700339.rom";
const std::string kTool40 = kRoms + "/tool_8700340.rom";
const std::string kTool49 = kRoms + "/tool_8700449.rom";

struct Divergence
{
    const char* name;
    const char* capture; // tests/data/captures/<capture>.ndicap
    std::vector<std::string> args;
    const char* told;    // the setting, in the user's words
    const char* command; // the raw command the plugin sent, at its start
};

void PrintTo(const Divergence& c, std::ostream* os)
{
    *os << c.name;
}

class ReplayDivergence : public ::testing::TestWithParam<Divergence>
{
};

} // namespace

// The recorded run's arguments but one: the replay stops at that setting's first command and says
// which setting it is, then the raw commands.
TEST_P(ReplayDivergence, NamesTheSettingThatDiffers)
{
    const Divergence& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--replay", kCaptures + "/" + c.capture + ".ndicap", "--replay-speed", "max",
                             "--format", "csv"});
    const TrackRun r = runTrack(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;
    std::size_t told = 0;
    for (const std::string& line : lines(r.err))
        if (line.rfind("ndi-track: replay stopped: ", 0) == 0)
        {
            ++told;
            EXPECT_EQ(line.find(c.told), std::string("ndi-track: replay stopped: ").size()) << line;
            EXPECT_NE(line.find(std::string("; the plugin sent \"") + c.command), std::string::npos) << line;
            EXPECT_NE(line.find("\" where the capture has \""), std::string::npos) << line;
        }
    EXPECT_EQ(told, 1U) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    OneArgument, ReplayDivergence,
    ::testing::Values(
        Divergence{"textMode",
                   "vega-tcp",
                   {"--rom", kTool39, "--rom", kTool40, "--text-mode"},
                   "text mode differs: the recording polled for binary replies (BX), this run for text "
                   "replies (TX: --text-mode)",
                   "TX:"},
        Divergence{"range",
                   "vega-tcp",
                   {"--rom", kTool39, "--rom", kTool40, "--range", "2"},
                   "the range differs: the recording used --range 0, this run --range 2",
                   "VSEL:3"},
        Divergence{"otherToolFile",
                   "vega-tcp",
                   {"--rom", kTool39, "--rom", kTool49},
                   "the tool file of port 02 (the 2nd tool file uploaded) differs from the recording's",
                   "PVWR:02"},
        Divergence{"fewerToolFiles",
                   "vega-tcp",
                   {"--rom", kTool39},
                   "this run registers fewer tool files than the recording",
                   "TSTART:"},
        Divergence{"moreToolFiles",
                   "vega-tcp",
                   {"--rom", kTool39, "--rom", kTool40, "--rom", kTool49},
                   "this run registers more tool files than the recording",
                   "PHRQ:"},
        Divergence{"rate",
                   "vicra-pty",
                   {"--rom", kTool39, "--rate", "4"},
                   "the rate differs: the recording used --rate 5, this run --rate 4",
                   "COMM:4"},
        Divergence{"rangeOverSerial",
                   "vicra-pty",
                   {"--rom", kTool39, "--range", "1"},
                   "the range differs: the recording used --range 0, this run --range 1",
                   "VSEL:2"}),
    [](const ::testing::TestParamInfo<Divergence>& info) { return info.param.name; });

// A capture that ends after its last tracking reply (the recording was cut): the frames it holds are
// replayed as the live run wrote them, and the first command after its end is reported.
TEST(Replay, ACaptureCutAfterItsLastReplyReportsTheCommandsAfterItsEnd)
{
    TempDir dir;
    const std::vector<std::string> capture = lines(readFile(kCaptures + "/vega-tcp.ndicap"));
    std::size_t lastPoll = 0;
    for (std::size_t i = 0; i < capture.size(); ++i)
        if (capture[i].find(" W 42583A") != std::string::npos) // "BX:"
            lastPoll = i;
    ASSERT_GT(lastPoll, 0U);
    std::string cut;
    for (std::size_t i = 0; i <= lastPoll + 1; ++i)
        cut += capture[i] + "\n";
    ASSERT_NE(capture[lastPoll + 1].find(" R "), std::string::npos);
    writeFile(dir.file("cut.ndicap"), cut);

    const TrackRun r = runTrack(dir, {"--rom", kTool39, "--rom", kTool40, "--replay", dir.file("cut.ndicap"),
                                      "--replay-speed", "max", "--format", "csv"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::size_t told = 0;
    for (const std::string& line : lines(r.err))
        if (line.rfind("ndi-track: replay stopped: ", 0) == 0)
        {
            ++told;
            // The next poll, or the close when the run stopped first.
            const std::string after = "the capture ends before this run: the plugin sent \"";
            EXPECT_TRUE(line.find(after + "BX:") != std::string::npos ||
                        line.find(after + "TSTOP:") != std::string::npos)
                << line;
            EXPECT_NE(line.find("\" after its last record ("), std::string::npos) << line;
        }
    EXPECT_EQ(told, 1U) << r.err;
    // The frames of the cut capture, as the live run wrote them (its last frame's time went with the cut).
    std::vector<std::string> live = lines(readFile(kCaptures + "/vega-tcp.csv"));
    const std::vector<std::string> replayed = lines(r.out);
    ASSERT_GT(replayed.size(), 100U);
    ASSERT_LE(replayed.size(), live.size());
    live.resize(replayed.size());
    EXPECT_EQ(replayed, live);
}

// A FIFO whose writer keeps silent: the read waits (never the open), and SIGTERM ends it at once.
TEST(Replay, SigtermEndsTheReadOfASilentFifo)
{
    TempDir dir;
    const std::string fifo = dir.file("session.ndicap");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process track({kTrack, "--replay", fifo, "--format", "csv"}, dir.file("track.out"),
                  dir.file("track.err"));
    // The runner has the FIFO open for reading once a writer can open it without waiting.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline)
    {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << readFile(dir.file("track.err"));
    track.signal(SIGTERM);
    const std::optional<int> status = track.wait(kGuard);
    ::close(writer);
    ASSERT_TRUE(status.has_value()) << "still reading after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(readFile(dir.file("track.err")).find("ndi-track: stopped while reading " + fifo),
              std::string::npos)
        << readFile(dir.file("track.err"));
}
