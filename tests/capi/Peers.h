#pragma once
// Device stand-ins on real descriptors: a loopback TCP listener and a pseudo-terminal master,
// each driven by a function running on its own thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace capitest
{

// Reads up to and including a CR; "" on time-out or when the other side went away.
inline std::string readCommand(int fd, std::chrono::milliseconds guard = std::chrono::seconds(10))
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
        {
            continue;
        }
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
        {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
            {
                continue;
            }
            return {};
        }
        out += c;
        if (c == '\r')
        {
            return out;
        }
    }
    return {};
}

inline void writeBytes(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
        {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
            {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes in pieces of `chunk` bytes with a pause between them.
inline void writeChunked(int fd, const std::string& bytes, std::size_t chunk, std::chrono::milliseconds gap)
{
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
    {
        writeBytes(fd, bytes.substr(at, chunk));
        std::this_thread::sleep_for(gap);
    }
}

// Accepts one connection on 127.0.0.1 (free port) and runs `serve` on it.
class LoopbackPeer
{
public:
    explicit LoopbackPeer(std::function<void(int fd)> serve)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_listen, 1), 0);
        socklen_t length = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread(
            [this, serve = std::move(serve)]
            {
                pollfd p{m_listen, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                {
                    return;
                }
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0)
                {
                    serve(fd);
                    ::close(fd);
                }
            });
    }
    ~LoopbackPeer()
    {
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// A pseudo-terminal pair: the client opens slavePath() as its serial port, the test drives master().
class Pty
{
public:
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        EXPECT_EQ(::grantpt(m_master), 0);
        EXPECT_EQ(::unlockpt(m_master), 0);
        char name[128] = {};
        EXPECT_EQ(::ptsname_r(m_master, name, sizeof name), 0);
        m_slave = name;
    }
    ~Pty()
    {
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        closeMaster();
    }
    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slave; }
    void closeMaster()
    {
        if (m_master >= 0)
        {
            ::close(m_master);
            m_master = -1;
        }
    }
    // Runs the device side on its own thread (joined by the destructor or join()).
    void serve(std::function<void(int master)> device)
    {
        m_thread = std::thread([this, device = std::move(device)] { device(m_master); });
    }
    void join()
    {
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

private:
    int m_master = -1;
    std::string m_slave;
    std::thread m_thread;
};

} // namespace capitest
