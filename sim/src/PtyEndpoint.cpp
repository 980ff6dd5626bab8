// The pseudo-terminal endpoint: serves the master side; the slave path is what a client opens.

#include "Endpoints.h"
#include "FdIo.h"
#include "LineSpeed.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ndisim::detail
{

namespace
{

// Holds both ends of the pty and closes them itself. While the thread runs, only run() changes
// m_master and m_slave; stop() touches them after the join, so they need no lock.
class PtyEndpoint final : public Simulator::Endpoint
{
public:
    PtyEndpoint(Simulator& simulator, int master, int slave, std::string path)
        : m_simulator(simulator), m_master(master), m_slave(slave), m_path(std::move(path))
    {
        m_simulator.dropRequested(m_dropSeen);
        // The thread starts after the members are initialised and m_dropSeen is current, since
        // run() uses both at once.
        m_thread = std::thread([this] { run(); });
    }
    ~PtyEndpoint() override { stop(); }

    void stop() override
    {
        // Set before the signal, so that the woken loop finds it. Waits in writeAll and writePaced
        // watch the same flag, which keeps the join below short.
        m_stop = true;
        m_wake.signal();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        hangUp();
    }
    void wake() override { m_wake.signal(); }
    std::string path() const override { return m_path; }

private:
    void hangUp()
    {
        if (m_master >= 0)
        {
            ::close(m_master);
            m_master = -1;
        }
        if (m_slave >= 0)
        {
            ::close(m_slave);
            m_slave = -1;
        }
    }

    std::uint32_t hostBaud() const
    {
        // Both ends share the slave's attributes: what the client set is what we read here.
        const std::uint32_t speed = terminalSpeed(m_slave);
        // terminalSpeed gives 0 when it cannot read the speed; 9600 matches what makePtyEndpoint
        // sets at the start.
        return speed == 0 ? 9600 : speed;
    }

    bool send(const std::string& bytes, std::uint32_t baud)
    {
        if (m_simulator.paceAtLineSpeed())
        {
            // Paced writing holds this thread for the reply's whole line time, so further commands
            // wait in the pty: 960 bytes at 9600 baud take about 1 s.
            return writePaced(m_master, bytes, baud, m_stop);
        }
        return writeAll(m_master, bytes.data(), bytes.size(), m_stop);
    }

    void run()
    {
        std::vector<char> buffer(4096);
        while (!m_stop && m_master >= 0)
        {
            if (m_simulator.dropRequested(m_dropSeen))
            {
                hangUp();
                break;
            }
            // Rebuilt each round, which also clears revents. The 200 ms timeout bounds how long a
            // drop or stop without a wake-up goes unnoticed.
            pollfd fds[2] = {{m_wake.fd(), POLLIN, 0}, {m_master, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0 && errno != EINTR)
            {
                break;
            }
            if (fds[0].revents)
            {
                m_wake.drain();
                // Returns to the loop condition and the drop check before reading, so a drop wins
                // over data that is already waiting.
                continue;
            }
            if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            {
                continue;
            }
            const ssize_t n = ::read(m_master, buffer.data(), buffer.size());
            if (n <= 0)
            {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                {
                    continue;
                }
                // No slave open (EIO): wait for the client to come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            for (const CommandLine& line : m_framer.feed(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                         static_cast<std::size_t>(n)))
            {
                // Taken before handleLine, since the command itself may change the simulator's
                // speed.
                const std::uint32_t speedBefore = m_simulator.baud();
                const Simulator::Outcome outcome =
                    m_simulator.handleLine(line, EndpointKind::Pty, hostBaud());
                if (!m_simulator.sleepFor(outcome.delay) || m_stop)
                {
                    // Leaves the descriptors open; stop() closes them once this thread is joined.
                    return;
                }
                if (outcome.drop)
                {
                    hangUp();
                    // A break would leave only the line loop, so the function returns; the
                    // remaining lines go unanswered.
                    return;
                }
                // A COMM reply still goes out at the old speed.
                if (!outcome.bytes.empty() && !send(outcome.bytes, speedBefore))
                {
                    // The client is not reading; drop what is queued for it.
                    tcflush(m_slave, TCIFLUSH);
                }
            }
        }
    }

    Simulator& m_simulator;
    int m_master;
    int m_slave;
    std::string m_path;
    EventFd m_wake;
    std::atomic<bool> m_stop{false};
    // Keeps an unfinished command between reads. One framer is enough because the pty carries a
    // single byte stream, whichever client has it open.
    CommandFramer m_framer;
    std::uint64_t m_dropSeen = 0;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<Simulator::Endpoint> makePtyEndpoint(Simulator& simulator)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
    {
        return nullptr;
    }
    char name[128] = {};
    // The slave can be opened only after grantpt and unlockpt have succeeded. ptsname_r fills a
    // local buffer, where ptsname would use one shared by the process.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
    {
        ::close(master);
        return nullptr;
    }
    // Holding the slave open keeps the pty alive while clients open and close it (a probe does),
    // and gives us the attributes the client sets.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
    {
        ::close(master);
        return nullptr;
    }
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    // CLOCAL ignores modem control lines, which a pty does not have, and CREAD enables receiving.
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(slave, TCSANOW, &tio);
    // Applies to the master alone; the client's own descriptor keeps the blocking mode it was
    // opened with.
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    // From here on the endpoint owns both descriptors, and its thread is already running when this
    // returns.
    return std::make_unique<PtyEndpoint>(simulator, master, slave, name);
}

} // namespace ndisim::detail
