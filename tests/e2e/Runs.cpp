/*
 * Starts ndi-track and ndi-sim as child processes whose output goes to files in the test's
 * directory, then turns that text into values a test can check. runTrack blocks until the runner
 * ends or the guard runs out, while a SimProcess keeps running until it is destroyed. The parsers
 * report malformed output as test failures and still return what they could read, so a test goes
 * on after a bad line.
 */
#include "Runs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace e2e
{

TrackRun runTrack(const TempDir& dir, std::vector<std::string> args, std::chrono::seconds guard)
{
    args.insert(args.begin(), kTrack);
    Process p(args, dir.file("track.out"), dir.file("track.err"));
    TrackRun r;
    // On a timeout the status keeps its -100, which matches no expected exit code, and the output
    // so far is still read for the failure message.
    if (const auto status = p.wait(guard))
        r.status = *status;
    r.out = readFile(dir.file("track.out"));
    r.err = readFile(dir.file("track.err"));
    return r;
}

SimProcess::SimProcess(const TempDir& dir, std::vector<std::string> args)
    : m_dir(dir), m_process(
                      [&]
                      {
                          args.insert(args.begin(), kSim);
                          args.push_back("--log");
                          args.push_back("--seed");
                          args.push_back(std::to_string(kSeed));
                          return args;
                      }(),
                      dir.file("sim.out"), dir.file("sim.err"))
{
    // Blocks until the simulator announces its endpoint; every early return leaves ready false, so
    // tests assert it before using port or device.
    const auto line = waitForLine(dir.file("sim.out"), "listening ", kGuard);
    if (!line)
        return;
    // "listening tcp HOST 40123" has four words and gives port "40123"; "listening pty PATH" has
    // three and gives device.
    const std::vector<std::string> words = split(*line, ' ');
    if (words.size() == 4 && words[1] == "tcp")
        port = words[3];
    else if (words.size() == 3 && words[1] == "pty")
        device = words[2];
    else
        return;
    ready = true;
}

SimProcess::~SimProcess()
{
    m_process.signal(SIGTERM);
    m_process.wait(kGuard);
}

std::vector<std::string> SimProcess::commands() const
{
    std::vector<std::string> out;
    // The log is read afresh on each call, so a later call can return more commands.
    for (const std::string& line : lines(readFile(m_dir.file("sim.err"))))
        if (line.rfind("cmd ", 0) == 0)
        {
            std::string command = line.substr(4);
            // "TX:10011A2B" has its colon at 2 and 11 characters, at least 2 + 5, so it becomes
            // "TX:1001". Without a colon, or with fewer than four characters after it, the text
            // stays whole.
            const std::size_t colon = command.find(':');
            // "NAME:args" + 4 CRC digits
            if (colon != std::string::npos && command.size() >= colon + 5)
                command.resize(command.size() - 4);
            out.push_back(command);
        }
    return out;
}

std::vector<Row> parseCsv(const std::string& text)
{
    std::vector<Row> rows;
    const std::vector<std::string> all = lines(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(all.empty());
    if (all.empty())
        return rows;
    EXPECT_EQ(all[0],
              "time_ms,frame,tool,name,state,x,y,z,qw,qx,qy,qz,quality,rms_mm,rate_hz,tip_x,tip_y,tip_z,"
              "space,device_time_s,reason");
    for (std::size_t i = 1; i < all.size(); ++i)
    {
        const std::vector<std::string> f = split(all[i], ',');
        EXPECT_EQ(f.size(), 21U) << all[i];
        if (f.size() != 21)
            continue;
        Row r;
        r.timeMs = std::atoll(f[0].c_str());
        r.frame = f[1];
        r.id = f[2];
        r.name = f[3];
        r.state = f[4];
        std::size_t filled = 0;
        // The seven position and rotation columns plus rms_mm (13); quality (12) is left out of
        // the count.
        for (const std::size_t k : {5, 6, 7, 8, 9, 10, 11, 13})
            filled += f[k].empty() ? 0 : 1;
        EXPECT_TRUE(filled == 0 || filled == 8) << "a pose is given whole or not at all: " << all[i];
        r.hasPose = filled == 8;
        // atof turns an empty field into 0, so a row without a pose reads as zeros: check hasPose
        // first.
        for (int k = 0; k < 3; ++k)
            r.position[k] = std::atof(f[5 + static_cast<std::size_t>(k)].c_str());
        for (int k = 0; k < 4; ++k)
            r.rotation[k] = std::atof(f[8 + static_cast<std::size_t>(k)].c_str());
        r.quality = std::atof(f[12].c_str());
        r.rmsMm = std::atof(f[13].c_str());
        const std::size_t tipFields =
            (f[15].empty() ? 0 : 1) + (f[16].empty() ? 0 : 1) + (f[17].empty() ? 0 : 1);
        EXPECT_TRUE(tipFields == 0 || (tipFields == 3 && r.hasPose))
            << "a tip is given whole, with a pose: " << all[i];
        r.hasTip = tipFields == 3;
        for (int k = 0; k < 3; ++k)
            r.tip[k] = std::atof(f[15 + static_cast<std::size_t>(k)].c_str());
        r.space = f[18];
        r.deviceTime = f[19];
        r.reason = f[20];
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> repeatedWindows(const std::string& option, const std::string& prefix, int first,
                                         int last, const std::string& suffix, int period, int repeats)
{
    std::vector<std::string> args;
    for (int k = 0; k < repeats; ++k)
    {
        args.push_back(option);
        // With first 20, last 29 and period 100, k = 2 gives "220-229".
        args.push_back(prefix + std::to_string(first + k * period) + "-" + std::to_string(last + k * period) +
                       suffix);
    }
    return args;
}

bool inRepeatedWindow(long long frame, int first, int last, int period)
{
    // Frame 229 leaves 29 and lies in 20-29. Both bounds must be below period, as a remainder
    // never reaches it.
    const long long at = frame % period;
    return at >= first && at <= last;
}

std::vector<std::string> jsonFrames(const std::string& text)
{
    std::vector<std::string> records = lines(text);
    EXPECT_FALSE(records.empty()) << "no device record";
    if (records.empty())
        return records;
    EXPECT_EQ(records.front().rfind("{\"device\":{\"algorithm\":\"NDITracking.", 0), 0u) << records.front();
    // Dropped even when the check above fails, so the size returned counts only the records after
    // it.
    records.erase(records.begin());
    return records;
}

} // namespace e2e
