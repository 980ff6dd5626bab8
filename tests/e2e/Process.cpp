/*
 * Runs child processes for end-to-end tests and reads back what they print. Each Process
 * constructor builds a list of file actions that wires up the child's descriptors, then hands it
 * to spawn, which starts the program and destroys the list. From then on m_pid and m_status carry
 * the state: m_status stays empty until wait has reaped the child, and signal and the destructor
 * act only while it is empty. Output sent to a file can be polled with waitForLine while the child
 * still runs.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e
{

TempDir::TempDir()
{
    char pattern[] = "/tmp/ndi-e2e-XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory; on failure m_path stays empty,
    // so the destructor removes nothing.
    if (const char* made = mkdtemp(pattern))
        m_path = made;
}

TempDir::~TempDir()
{
    if (!m_path.empty())
    {
        // The error_code overload reports failure without throwing a filesystem error, which would
        // end the program if it escaped a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

namespace
{

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions)
{
    std::vector<char*> args;
    // The pointers borrow argv's strings, so argv must outlive the posix_spawn call.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number on failure and may leave pid unspecified, so it is reset
    // to -1 for started() to report false.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& stdoutPath,
                 const std::string& stderrPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_pid = spawn(argv, actions);
}

Process::Process(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_pid = spawn(argv, actions);
}

Process::Process(const std::vector<std::string>& argv, int outputFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    m_pid = spawn(argv, actions);
}

Process::~Process()
{
    // Once m_status is set the child is reaped and the kernel may reuse its pid, so a kill could
    // hit an unrelated process.
    if (m_pid > 0 && !m_status)
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

void Process::signal(int sig) const
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    if (m_status || m_pid <= 0)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            // Exit code 3 gives 3; death by SIGKILL (9) gives -1 - 9 = -10, so signals never
            // collide with exit codes.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
            return m_status;
        }
        // Checked after the poll, so even a zero timeout looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that can't be opened yields an empty string, which lets waitForLine start before the
    // file exists.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> out;
    std::string field;
    std::stringstream s(line);
    while (std::getline(s, field, separator))
        out.push_back(field);
    // getline yields no field after a final separator, so it is added here: "a,b," gives "a", "b"
    // and "". An empty line gives no fields.
    if (!line.empty() && line.back() == separator)
        out.emplace_back();
    return out;
}

std::optional<std::string> waitForLine(const std::string& path, const std::string& prefix,
                                       std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        for (const std::string& line : lines(readFile(path)))
            if (line.rfind(prefix, 0) == 0)
                return line;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace e2e
