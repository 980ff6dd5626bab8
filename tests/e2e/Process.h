#pragma once
// Child processes for whole-system runs: standard output and error go to files, so nothing blocks on a
// full pipe; every wait has a deadline that only guards against hangs.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e
{

// A fresh directory under /tmp, removed with its content at destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class Process
{
public:
    // Starts argv[0] (a path) with stdout and stderr written to the given files; stdin is /dev/null.
    Process(const std::vector<std::string>& argv, const std::string& stdoutPath,
            const std::string& stderrPath);
    // The same with standard output on an open descriptor of the caller's (which stays open there).
    Process(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath);
    // Standard output and error both on one open descriptor (a terminal) of the caller's.
    Process(const std::vector<std::string>& argv, int outputFd);
    // Kills (SIGKILL) and reaps a child still running.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int sig) const;
    // The exit status once the child exited by itself (-1 - signal number when killed by a signal);
    // none at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Waits until the file holds a line starting with `prefix`; returns that line (without the newline).
std::optional<std::string> waitForLine(const std::string& path, const std::string& prefix,
                                       std::chrono::milliseconds timeout);
std::vector<std::string> lines(const std::string& text);
std::vector<std::string> split(const std::string& line, char separator);

inline constexpr std::chrono::seconds kGuard{30};

// The programs under test and the sample tool definitions.
inline const std::string kTrack = std::string(ZNDI_BIN_DIR) + "/ndi-track";
inline const std::string kSim = std::string(ZNDI_BIN_DIR) + "/ndi-sim";
inline const std::string kRoms = std::string(ZNDI_TEST_DATA_DIR) + "/roms";

} // namespace e2e
