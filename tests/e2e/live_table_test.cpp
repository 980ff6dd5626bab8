// The live table as a terminal of 80 columns and 24 rows shows it (a real pseudo-terminal of that size,
// read through a small screen model): twelve tools, no line cut without a mark, no scrolling while it
// redraws.
#include "Runs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace e2e;

namespace
{

// A terminal of fixed size: cursor moves, line and screen erasing, wrapping, and scrolling at the bottom
// (counted). With wrapping off (as while the table draws) a character beyond the last column is lost:
// counted as cut.
struct Screen
{
    Screen(std::size_t columns, std::size_t rows) : width(columns), rows(rows, std::string()) {}

    void feed(const std::string& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            const char c = bytes[i];
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[')
            {
                std::size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end])))
                    ++end;
                if (end == bytes.size())
                    return;
                const std::string argument = bytes.substr(i + 2, end - i - 2);
                const std::size_t n = argument.empty() || argument[0] == '?' ? 1 : std::stoul(argument);
                switch (bytes[end])
                {
                case 'h':
                case 'l':
                    if (argument == "?7")
                        wrap = bytes[end] == 'h';
                    break;
                case 'A':
                    row -= std::min(row, n);
                    break;
                case 'K':
                    rows[row].resize(std::min(rows[row].size(), column));
                    if (pending && rows[row].size() + 1 == width)
                        ++cut; // the character in the last column, erased
                    pending = false;
                    break;
                case 'J':
                    rows[row].resize(std::min(rows[row].size(), column));
                    for (std::size_t r = row + 1; r < rows.size(); ++r)
                        rows[r].clear();
                    break;
                default:
                    break;
                }
                i = end;
            }
            else if (c == '\r')
            {
                column = 0;
                pending = false;
            }
            else if (c == '\n')
                newLine();
            else
            {
                // After the last column the cursor stays on it: the next character wraps (or, with
                // wrapping off, replaces it), and a line erase takes it away.
                if (pending && wrap)
                    newLine();
                else if (pending)
                {
                    ++cut;
                    column = width - 1;
                }
                pending = false;
                if (rows[row].size() <= column)
                    rows[row].resize(column + 1, ' ');
                rows[row][column] = c;
                if (column + 1 == width)
                    pending = true;
                else
                    ++column;
            }
        }
    }

    void newLine()
    {
        pending = false;
        column = 0; // the terminal's line discipline turns LF into CR LF
        if (row + 1 == rows.size())
        {
            rows.erase(rows.begin());
            rows.emplace_back();
            ++scrolled;
        }
        else
            ++row;
    }

    std::string text() const
    {
        std::string all;
        for (const std::string& r : rows)
            all += r + "\n";
        return all;
    }

    std::size_t width;
    std::vector<std::string> rows;
    std::size_t row = 0;
    std::size_t column = 0;
    std::size_t scrolled = 0;
    std::size_t cut = 0;
    bool wrap = true;     // off while the table draws
    bool pending = false; // the cursor sits on the last column after writing there
};

// Twelve tool files: the two samples' bytes with their own part numbers (offset 592).
std::vector<std::string> twelveTools(const TempDir& dir)
{
    std::vector<std::string> args;
    const std::string sample = readFile(kRoms + "/tool_8700339.rom");
    for (int i = 0; i < 12; ++i)
    {
        std::string rom = sample;
        const std::string part = std::to_string(8701000 + i);
        for (std::size_t k = 0; k < 20; ++k)
            rom[592 + k] = k < part.size() ? part[k] : '\0';
        const std::string path = dir.file("tool" + std::to_string(i + 1) + "_with_a_long_name.rom");
        writeFile(path, rom);
        args.insert(args.end(), {"--rom", path});
    }
    return args;
}

} // namespace

TEST(NdiTrackLiveTable, TwelveToolsOnAnEightyByTwentyFourTerminal)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(sim.ready);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::vector<std::string> args = {kTrack,   "--device", "127.0.0.1", "--ip-port",
                                     sim.port, "--frames", "180"};
    const std::vector<std::string> tools = twelveTools(dir);
    args.insert(args.end(), tools.begin(), tools.end());
    Process p(args, terminal);
    ::close(terminal);

    Screen screen(80, 24);
    std::optional<std::size_t> scrolledAtFirstTable;
    std::size_t draws = 0;
    std::string pending;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{master, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = ::poll(&ready, 1, 50) > 0 ? ::read(master, buffer, sizeof buffer) : 0;
        if (n > 0)
        {
            screen.feed(std::string(buffer, static_cast<std::size_t>(n)));
            // A whole table is on the screen when its footer is: from then on no row may scroll away,
            // until the run's summary comes below it.
            if (screen.text().find("Ctrl-C stops.") != std::string::npos &&
                screen.text().find("ndi-track: polls: ") == std::string::npos)
            {
                ++draws;
                if (!scrolledAtFirstTable)
                    scrolledAtFirstTable = screen.scrolled;
                EXPECT_EQ(screen.scrolled, *scrolledAtFirstTable) << "the table scrolled\n" << screen.text();
            }
        }
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
        if (!status)
            status = p.wait(std::chrono::milliseconds(0));
    }
    ::close(master);
    if (!status)
        status = p.wait(kGuard);
    ASSERT_TRUE(status.has_value()) << screen.text();
    EXPECT_EQ(*status, 0) << screen.text();
    ASSERT_TRUE(scrolledAtFirstTable.has_value()) << "no whole table seen\n" << screen.text();
    EXPECT_GT(draws, 3u) << screen.text();
    EXPECT_EQ(screen.cut, 0u) << "characters written past the edge\n" << screen.text();

    // The last table: every tool, each name cut with its mark, Z, quality and RMS there.
    const std::string shown = screen.text();
    for (int i = 1; i <= 12; ++i)
    {
        const std::string name = "tool" + std::to_string(i) + "_with_a_long_name";
        EXPECT_NE(shown.find(name.substr(0, 15) + "~ "), std::string::npos) << name << "\n" << shown;
    }
    EXPECT_NE(shown.find("Z mm"), std::string::npos) << shown;
    EXPECT_NE(shown.find("QUALITY"), std::string::npos) << shown;
    EXPECT_NE(shown.find("RMS mm"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("more"), std::string::npos) << "twelve tools fit in 24 rows\n" << shown;
    // A frame line longer than the 79 columns a line may take is cut, with its mark.
    for (const std::string& row : screen.rows)
        if (row.rfind("frame ", 0) == 0 && row.size() >= 79)
        {
            EXPECT_EQ(row.back(), '>') << row;
        }
}

// Which device made a recording: the simulator's model and serial number on standard error, as JSON's
// first record, in the file beside a CSV recording (which stays as pandas reads it) and in the table's
// heading.
TEST(NdiTrackDevice, TheDeviceIsNamedWhereverPosesGo)
{
    TempDir dir;
    SimProcess sim(dir, {"--system", "vega", "--listen", "127.0.0.1:0", "--model", "Polaris Vega XT",
                         "--serial-number", "P9-04711"});
    ASSERT_TRUE(sim.ready);
    const std::vector<std::string> device = {"--device",  "127.0.0.1",
                                             "--ip-port", sim.port,
                                             "--frames",  "3",
                                             "--rom",     kRoms + "/tool_8700339.rom",
                                             "--rom",     kRoms + "/tool_8700340.rom"};
    const std::string record =
        "{\"device\":{\"algorithm\":\"NDITracking.PolarisVegaTrackingStream\",\"where\":"
        "\"127.0.0.1:" +
        sim.port + "\",\"model\":\"Polaris Vega XT\",\"serial_number\":\"P9-04711\",";

    std::vector<std::string> args = device;
    args.insert(args.end(), {"--format", "json"});
    const TrackRun json = runTrack(dir, args);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(lines(json.out).at(0).rfind(record, 0), 0u) << json.out;
    EXPECT_NE(json.err.find("ndi-track: device: Polaris Vega XT, serial number P9-04711, "),
              std::string::npos)
        << json.err;

    args = device;
    args.insert(args.end(), {"-o", dir.file("poses.csv")});
    const TrackRun csv = runTrack(dir, args);
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(lines(readFile(dir.file("poses.csv"))).at(0).rfind("time_ms,frame,tool,", 0), 0u)
        << "the CSV itself starts with its header";
    EXPECT_EQ(parseCsv(readFile(dir.file("poses.csv"))).size(), 6u) << "3 frames of 2 tools";
    const std::vector<std::string> side = lines(readFile(dir.file("poses.csv.device.json")));
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(side[0].rfind(record, 0), 0u) << side[0];

    // The table's heading, on a terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    args = {kTrack};
    args.insert(args.end(), device.begin(), device.end());
    Process p(args, terminal);
    ::close(terminal);
    std::string shown;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{master, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = ::poll(&ready, 1, 50) > 0 ? ::read(master, buffer, sizeof buffer) : 0;
        if (n > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
        if (!status)
            status = p.wait(std::chrono::milliseconds(0));
    }
    ::close(master);
    if (!status)
        status = p.wait(kGuard);
    ASSERT_TRUE(status.has_value()) << shown;
    EXPECT_NE(shown.find("\ndevice: Polaris Vega XT, serial number P9-04711, "), std::string::npos) << shown;
}

// The command line's messages: each refusal says what to do instead.
TEST(NdiTrackMessages, RefusalsSayWhatToDoInstead)
{
    TempDir dir;
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--algorithm", "NDITracking.PolarisAuroraTrackingStream"},
         2,
         "ndi-track: the algorithm id 'NDITracking.PolarisAuroraTrackingStream' is no longer used: use "
         "NDITracking.PolarisVicraTrackingStream (Polaris Vicra/Spectra, serial), "
         "NDITracking.PolarisVegaTrackingStream (Polaris Vega/Lyra, TCP) or NDITracking.AuroraTrackingStream "
         "(Aurora, serial)"},
        {{"--format", "table", "-o", dir.file("x.csv")},
         2,
         "ndi-track: --format table draws on the terminal and cannot go to a file"},
        {{"--log-level", "0"}, 2, "ndi-track: bad value for --log-level: '0' (1..5: 1 detail, "},
        {{"--simulate", "spectra", "--frames", "2"}, 0, "ndi-track: device: Polaris Spectra, serial number "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args.front() + " " + c.args.at(1));
        const TrackRun r = runTrack(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::ifstream(dir.file("x.csv")).good() && !readFile(dir.file("x.csv")).empty())
        << "nothing written to the refused file";
}

// -o FILE on a terminal: the file records CSV and the terminal shows the table meanwhile.
TEST(NdiTrackLiveTable, ShownWhileAFileRecords)
{
    TempDir dir;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    Process p({kTrack, "--frames", "20", "-o", dir.file("live.csv")}, terminal);
    ::close(terminal);
    std::string shown;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{master, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = ::poll(&ready, 1, 50) > 0 ? ::read(master, buffer, sizeof buffer) : 0;
        if (n > 0)
            shown.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
        if (!status)
            status = p.wait(std::chrono::milliseconds(0));
    }
    ::close(master);
    if (!status)
        status = p.wait(kGuard);
    ASSERT_TRUE(status.has_value()) << shown;
    EXPECT_EQ(*status, 0) << shown;
    EXPECT_NE(shown.find("ndi-track: streaming 20 frames to " + dir.file("live.csv")), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Ctrl-C stops."), std::string::npos) << "the table on the terminal\n" << shown;
    EXPECT_NE(shown.find("tool_8700339"), std::string::npos) << shown;
    const std::string csv = readFile(dir.file("live.csv"));
    EXPECT_EQ(csv.find('\033'), std::string::npos) << "no escape codes in the recording";
    EXPECT_EQ(parseCsv(csv).size(), 40u) << "20 frames of the 2 sample tools";
}
