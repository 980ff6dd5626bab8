#pragma once
// Runs of ndi-track and ndi-sim as processes, and the runner's CSV read back.

#include "Process.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e
{

inline constexpr std::uint64_t kSeed = 7;

struct TrackRun
{
    int status = -100; // -100: did not end within the guard
    std::string out;
    std::string err;
};

// Runs ndi-track with the arguments (standard output and error in the directory's track.out and
// track.err) and waits for its end.
TrackRun runTrack(const TempDir& dir, std::vector<std::string> args, std::chrono::seconds guard = kGuard);

// ndi-sim in its own process, logging the commands it receives, with the motion seed kSeed.
class SimProcess
{
public:
    SimProcess(const TempDir& dir, std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Commands received so far, without their CRC.
    std::vector<std::string> commands() const;
    // Sends the simulator process a signal (SIGSTOP: the device falls silent, the line stays up).
    void signal(int sig) const { m_process.signal(sig); }

    bool ready = false;
    std::string port;   // TCP endpoint
    std::string device; // pseudo-terminal endpoint

private:
    const TempDir& m_dir;
    Process m_process;
};

// One CSV line of ndi-track.
struct Row
{
    long long timeMs = 0;
    std::string frame;
    std::string id;
    std::string name;
    std::string state;
    bool hasPose = false; // the pose fields are filled (all of them), not empty (all of them)
    double position[3] = {};
    double rotation[4] = {};
    double quality = 0;
    double rmsMm = 0;
    std::string deviceTime; // "seconds.nanoseconds"; "" where the device gives none
    std::string reason;
    bool hasTip = false;
    double tip[3] = {}; // in the row's space
    std::string space;  // "camera" or the reference's id
};

// The lines after the header; checks the header and that each line has every column.
std::vector<Row> parseCsv(const std::string& text);

// The records of JSON output after its first one, the device record ({"device":{...}}), which it checks.
std::vector<std::string> jsonFrames(const std::string& text);

// A simulator condition that comes back every `period` frames: `option` with "<prefix>A-B<suffix>" for
// A = first + k * period, B = last + k * period, k = 0 .. repeats - 1. The simulator's frame clock runs
// from its own start, so a window a slow open could miss is met again later in the run.
std::vector<std::string> repeatedWindows(const std::string& option, const std::string& prefix, int first,
                                         int last, const std::string& suffix = "", int period = 100,
                                         int repeats = 60);
// Whether frame lies in one of those windows.
bool inRepeatedWindow(long long frame, int first, int last, int period = 100);

} // namespace e2e
