// Frame accounting of a started stream against the simulator: for each device rate (20, 40, 60 Hz)
// over loopback TCP and over a pseudo-terminal paced at 115200 and 921600 bit/s, run the stream for
// a while and count the frames the device produced, the unique frames published, duplicates and
// gaps, and the time from the last byte of the reply to the snapshot reaching a receiver.
//
// A relay sits between the stream and the simulator (a TCP proxy, or a pty pair of its own whose
// line settings it copies to the simulator's pty) and notes when it hands on the last byte of each
// reply: that is when the reply is complete at the stream's end.
//
// Usage: bench_loop_frames_run [seconds per run, default 10]
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/SerialPorts.h>
#include <ndisim/Motion.h>
#include <ndisim/Simulator.h>

#include "SampleTool.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Zentarik;
using Clock = std::chrono::steady_clock;

constexpr unsigned kTools = ndibench::kSampleTools;
constexpr unsigned kStrays = 20;
// The simulator's device and frameNumbers must use this same seed: the published poses are turned
// back into frame numbers by computing the same trajectory again.
constexpr std::uint64_t kSeed = 7;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Copies bytes both ways between the stream's end and the simulator's end; notes the time the last
// byte of each device reply was handed on.
class Relay
{
public:
    enum class Kind
    {
        Tcp,
        Pty,
    };

    // Also covers a start that threw half way: stop() joins only a running thread and closes only
    // the descriptors that were opened.
    ~Relay() { stop(); }

    // TCP: the stream connects to port(); the relay connects on to the simulator's port.
    void startTcp(std::uint16_t simulatorPort)
    {
        m_kind = Kind::Tcp;
        m_simulatorPort = simulatorPort;
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is left at 0, so the kernel picks a free one; getsockname below reads it back
        // for port().
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(m_listener, 2) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("relay cannot listen");
        m_port = ntohs(a.sin_port);
        // Started last, since the thread reads m_listener and m_simulatorPort without a lock. The
        // socket already listens by then, so the stream may connect as soon as this method
        // returns.
        m_thread = std::thread([this] { runTcp(); });
    }

    // Pty: the stream opens slavePath(); the relay serves the master and the simulator's slave.
    void startPty(const std::string& simulatorSlave)
    {
        m_kind = Kind::Pty;
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error("relay cannot open a pty");
        m_slavePath = ptsname(m_master);
        m_device = ::open(simulatorSlave.c_str(), O_RDWR | O_NOCTTY);
        if (m_device < 0)
            throw std::runtime_error("relay cannot open the simulator's pty");
        // The simulator's slave has to be raw before any reply passes: ICRNL would turn the
        // closing CR of a text reply into LF and replyComplete would not see its end, and ECHO
        // would send the replies back to the simulator as input.
        makeRaw(m_device);
        m_thread = std::thread([this] { runPty(); });
    }

    // May be called more than once: run() calls it and the destructor calls it again, when nothing
    // is left to join or close. m_stop is not set back, so a relay serves one start only.
    void stop()
    {
        m_stop = true;
        // Join before closing: the thread polls and reads these descriptors until it sees m_stop,
        // which an idle poll delays by up to 20 ms.
        if (m_thread.joinable())
            m_thread.join();
        for (int* fd : {&m_listener, &m_master, &m_device})
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
    }

    std::uint16_t port() const { return m_port; }
    const std::string& slavePath() const { return m_slavePath; }
    // Steady-clock nanoseconds at which the last complete reply was handed on.
    std::int64_t lastReplyEnd() const { return m_lastReplyEnd.load(std::memory_order_acquire); }

private:
    static void makeRaw(int fd)
    {
        // termios2 with BOTHER takes the speed as a plain number in c_ispeed and c_ospeed. The old
        // speed code sits in the CBAUD bits, so they are cleared first. The 9600 set here holds
        // until pump copies the stream's own settings over it.
        termios2 t{};
        ::ioctl(fd, TCGETS2, &t);
        t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CBAUD);
        t.c_cflag |= CS8 | BOTHER;
        t.c_ispeed = t.c_ospeed = 9600;
        // With these two a read returns as soon as one byte is there, so no reply is held back
        // waiting for more.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::ioctl(fd, TCSETS2, &t);
    }

    static bool writeAll(int fd, const char* data, std::size_t size)
    {
        // A write may take only part of the data; the loop goes on from where it ended until all
        // is out or an error comes.
        while (size > 0)
        {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EAGAIN)
            {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Feeds device bytes; true when they complete a reply (binary by its length, text by its CR).
    bool replyComplete(const char* data, std::size_t size)
    {
        // A reply may arrive over several reads and one read may end one reply and begin the next,
        // so the position is kept in members between calls. The result is true if at least one
        // reply ended in this chunk, even if the chunk ends in the middle of another.
        bool complete = false;
        for (std::size_t i = 0; i < size; ++i)
        {
            const auto byte = static_cast<unsigned char>(data[i]);
            // The first byte alone decides the kind; a CR inside a binary reply is then just data.
            if (m_replySize == 0)
                m_binary = byte == 0xC4;
            if (m_replySize < 4)
                m_header[m_replySize] = byte;
            ++m_replySize;
            // Bytes 2 and 3 give the length, low byte first, and 8 more bytes surround it. With
            // 0x10 and 0x01 the length is 272 and the reply ends at its 280th byte. The test for 4
            // bytes comes first because until then m_header still holds bytes of the reply before.
            const bool done =
                m_binary ? (m_replySize >= 4 && m_replySize >= 8u + (m_header[2] | (m_header[3] << 8)))
                         : byte == '\r';
            if (done)
            {
                m_replySize = 0;
                complete = true;
            }
        }
        return complete;
    }

    // Pumps until one side closes (TCP) or the relay stops.
    void pump(int host, int device, bool mirrorLine)
    {
        char buffer[8192];
        termios2 last{};
        while (!m_stop)
        {
            // The short time-out is what lets the loop see m_stop when neither side sends
            // anything.
            pollfd fds[2] = {{host, POLLIN, 0}, {device, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0)
                continue;
            // The device's side is served first, so a waiting reply is not delayed by handling the
            // host's bytes, which would add to the measured time.
            if (fds[1].revents & POLLIN)
            {
                const ssize_t n = ::read(device, buffer, sizeof(buffer));
                if (n <= 0)
                    return;
                // Noted before handing the bytes on, so a receiver never sees the previous reply's time.
                if (replyComplete(buffer, static_cast<std::size_t>(n)))
                    m_lastReplyEnd.store(nowNs(), std::memory_order_release);
                writeAll(host, buffer, static_cast<std::size_t>(n));
            }
            if (fds[0].revents & POLLIN)
            {
                const ssize_t n = ::read(host, buffer, sizeof(buffer));
                if (n <= 0)
                {
                    // On TCP this is the end of the connection; returning makes runTcp close both
                    // sockets, so the other side sees the end too. On a pty the master only
                    // reports that the slave is closed at the moment, and the stream may open it
                    // again.
                    if (!mirrorLine)
                        return;
                    // Nobody has our pty's slave open (between the port probe and the open).
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (mirrorLine)
                {
                    // The simulator answers at the speed its line is set to: copy the stream's settings.
                    termios2 current{};
                    ::ioctl(m_master, TCGETS2, &current);
                    // Compared with the last copy so that the ioctl is made only after a change.
                    // It comes before the write below, so when the stream changes speed, the
                    // simulator's line already has the new one as the first command at that speed
                    // arrives.
                    if (std::memcmp(&current, &last, sizeof(current)) != 0)
                    {
                        ::ioctl(m_device, TCSETS2, &current);
                        last = current;
                    }
                }
                writeAll(device, buffer, static_cast<std::size_t>(n));
            }
            else if (fds[0].revents & (POLLHUP | POLLERR))
            {
                if (!mirrorLine)
                    return;
                // A hang-up makes poll return at once; without the pause this loop would spin
                // until the slave is opened.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    void runTcp()
    {
        // Serves one connection at a time: a second one waits in the listen backlog until pump
        // returns. After that the loop accepts again, so the stream can connect more than once in
        // a run.
        while (!m_stop)
        {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int host = ::accept(m_listener, nullptr, nullptr);
            if (host < 0)
                continue;
            const int device = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(m_simulatorPort);
            // Without TCP_NODELAY small writes could be held until earlier data is acknowledged,
            // and that wait would be counted as latency of the stream.
            const int one = 1;
            ::setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (::connect(device, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
                pump(host, device, false);
            ::close(device);
            ::close(host);
        }
    }

    void runPty() { pump(m_master, m_device, true); }

    Kind m_kind = Kind::Tcp;
    std::uint16_t m_simulatorPort = 0;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    int m_master = -1;
    int m_device = -1;
    std::string m_slavePath;
    // Set by the thread that calls stop(), read by the relay's thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Written by the relay's thread and read in the receiver's callback; 0 until the first reply
    // has ended.
    std::atomic<std::int64_t> m_lastReplyEnd{0};
    // Bytes of the current reply so far; 0 means that the next byte begins a new one.
    std::size_t m_replySize = 0;
    bool m_binary = false;
    unsigned char m_header[4] = {};
};

struct Sample
{
    std::int64_t latencyNs;
    std::array<double, 3> translation; // tool 0
};

// Collects one sample for each snapshot that holds the chosen tool. The callback runs while run()
// clears and copies the samples from its own thread, hence the mutex. The relay is held by
// reference and has to outlive the receiver.
class Receiver : public SignalReceiver
{
public:
    Receiver(TrackingStream& stream, const Relay& relay, const std::string& toolId)
        : m_relay(relay), m_toolId(toolId)
    {
        // Room for far more than a usual run (10 s at 60 Hz is about 600 samples), so that the
        // vector does not grow inside the callback.
        m_samples.reserve(100000);
        stream.signalNewData.connect(this, [this](std::shared_ptr<const TrackingStreamData> data)
                                     { receive(*data); });
    }
    ~Receiver() override { disconnectAll(); }

    std::vector<Sample> samples()
    {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_samples.clear();
    }

private:
    void receive(const TrackingStreamData& data)
    {
        // Taken before the search and the lock, so that neither adds to the latency.
        const std::int64_t latency = nowNs() - m_relay.lastReplyEnd();
        for (const auto& t : data.instruments())
            if (t.id.ID() == m_toolId)
            {
                std::lock_guard lock(m_mutex);
                // Elements 12 to 14 are the translation of a 4x4 matrix stored by columns.
                m_samples.push_back({latency, {t.matrix[12], t.matrix[13], t.matrix[14]}});
            }
    }

    const Relay& m_relay;
    std::string m_toolId;
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
};

struct Result
{
    std::string transport;
    double rateHz = 0;
    std::uint32_t produced = 0;
    std::size_t published = 0;
    std::size_t unique = 0;
    std::size_t duplicates = 0;
    // Counts the missing frames, not the holes: a jump from 11 to 14 adds 2.
    std::size_t gaps = 0;
    // Samples whose pose lies on no frame of the searched range; they count as published but not
    // as unique or duplicate.
    std::size_t unmatched = 0;
    double medianMs = 0;
    double p99Ms = 0;
};

// Frame number of each sample: the frame of the trajectory nearest to the published pose, searched
// forward from the previous one (frames are published in order).
std::vector<std::int64_t> frameNumbers(const std::vector<Sample>& samples, std::uint32_t first,
                                       std::uint32_t last, std::size_t& unmatched)
{
    std::vector<std::int64_t> frames;
    // The first sample after clear() may come from a frame a little before `first`, so the search
    // begins 3 earlier: 97 for 100, and 1 when `first` is 3 or less.
    std::uint32_t from = first > 3 ? first - 3 : 1;
    for (const Sample& s : samples)
    {
        double best = 1e300;
        std::uint32_t bestFrame = 0;
        // The upper end has a margin as well, because the samples are copied after the last frame
        // number is read. Each search runs to that end: 600 samples over 600 frames cost roughly
        // 180000 poses.
        for (std::uint32_t f = from; f <= last + 2; ++f)
        {
            const auto pose = ndisim::toolPose(kSeed, 0, ndisim::Workspace::Optical, f);
            const double d =
                std::hypot(pose.translation.x - s.translation[0], pose.translation.y - s.translation[1],
                           pose.translation.z - s.translation[2]);
            if (d < best)
            {
                best = d;
                bestFrame = f;
            }
        }
        // The nearest frame is accepted only if it practically coincides with the pose. Otherwise
        // -1 keeps the sample's place in the list and `from` stays where it was.
        if (best > 0.01)
        {
            ++unmatched;
            frames.push_back(-1);
            continue;
        }
        frames.push_back(bestFrame);
        // The matched frame itself stays in the range, so a snapshot published twice finds the
        // same number again and is counted as a duplicate.
        from = bestFrame;
    }
    return frames;
}

template <SystemType Type> Result run(Relay::Kind kind, int measurementRate, double rateHz, double seconds)
{
    ndisim::SimulatorConfig config;
    config.device.system = kind == Relay::Kind::Tcp ? ndisim::SystemKind::Vega : ndisim::SystemKind::Spectra;
    config.device.frameRateHz = rateHz;
    config.device.seed = kSeed;
    config.device.strayMarkers = kStrays;
    // A pseudo-terminal has no speed of its own; the simulator has to hold its replies back to the
    // line's pace.
    config.paceAtLineSpeed = kind == Relay::Kind::Pty;
    ndisim::Simulator sim(config);
    // Declared after the simulator and before the stream and the receiver: if something below
    // throws, the receiver goes first, then the stream, then the relay, each before what it uses.
    Relay relay;
    PolarisAuroraTrackingStream<Type> stream;
    Result result;
    if (kind == Relay::Kind::Tcp)
    {
        const auto port = sim.listenTcp("127.0.0.1", 0);
        if (!port)
            throw std::runtime_error("simulator could not listen");
        relay.startTcp(*port);
        stream.setHardwareDevice("127.0.0.1");
        stream.setHardwareIPPort(relay.port());
        result.transport = "TCP";
    }
    else
    {
        const auto slave = sim.openPty();
        if (!slave)
            throw std::runtime_error("simulator could not open a pty");
        relay.startPty(*slave);
        // The stream is to find the relay's slave as a serial port. The list is global to the
        // process and is reset at the end of the run.
        ndi::setSerialPortNames({relay.slavePath()});
        stream.setHardwareDevice(relay.slavePath());
        stream.setMeasurementRate(measurementRate);
        // The rate is an index into the stream's own options, whose text becomes the row's label;
        // at() throws if there is no such option.
        result.transport =
            "pty " + stream.measurementRateOptions().at(static_cast<std::size_t>(measurementRate));
    }
    ndibench::openWithSampleTools(stream, "ndi-run-");

    // This has to be the id of the simulator's tool 0, since frameNumbers compares with the
    // trajectory of that tool.
    Receiver receiver(stream, relay, "ndi-polaris-8700339");
    stream.start();
    // Let the first polls settle, then count over the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.clear();
    const std::uint32_t firstFrame = sim.currentFrame();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint32_t lastFrame = sim.currentFrame();
    // Copied while the stream still runs, so that what is published during the shutdown is not
    // counted.
    const std::vector<Sample> samples = receiver.samples();
    // The stream ends first, while the relay and the simulator still answer; the other way round
    // it would take the closed link for a lost device.
    stream.stop();
    stream.close();
    relay.stop();
    sim.stop();
    ndi::resetSerialPortNames();

    result.rateHz = rateHz;
    result.produced = lastFrame - firstFrame;
    result.published = samples.size();
    const auto frames = frameNumbers(samples, firstFrame, lastFrame, result.unmatched);
    std::set<std::int64_t> seen;
    std::int64_t previous = -1;
    // For frames 10, 11, 11, 14 this gives 3 unique, 1 duplicate and 2 gaps. No gap is counted
    // before the first frame, as `previous` is still -1. An unmatched sample is skipped, so the
    // frame it stood for shows up as a gap too: 10, -1, 12 gives 1.
    for (const std::int64_t f : frames)
    {
        if (f < 0)
            continue;
        if (!seen.insert(f).second)
            ++result.duplicates;
        else if (previous >= 0 && f > previous + 1)
            result.gaps += static_cast<std::size_t>(f - previous - 1);
        previous = std::max(previous, f);
    }
    result.unique = seen.size();
    // Every sample in the window counts here, matched or not.
    std::vector<std::int64_t> latencies;
    for (const Sample& s : samples)
        latencies.push_back(s.latencyNs);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
    {
        // The upper of the two middle values when the count is even. Of 600 sorted samples the
        // median is index 300 and the p99 index 594, with 5 samples after it. With no samples both
        // stay 0.
        result.medianMs = static_cast<double>(latencies[latencies.size() / 2]) / 1e6;
        result.p99Ms =
            static_cast<double>(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e6;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    Log::g_globalLevel = Log::Warning;
    std::printf("%u tools, %u stray markers, binary replies (BX:180F), %.0f s per run\n", kTools, kStrays,
                seconds);
    std::printf("%-12s %6s %9s %9s %7s %10s %6s %9s %10s %10s\n", "transport", "rate", "produced",
                "published", "unique", "duplicate", "gaps", "unmatched", "median ms", "p99 ms");
    try
    {
        for (const double rate : {20.0, 40.0, 60.0})
        {
            // The entries of a braced list are evaluated in order, so the three runs follow one
            // another and do not compete for the processor. Their rows appear together once the
            // third has ended.
            const Result results[] = {
                run<SystemType::PolarisVega>(Relay::Kind::Tcp, 0, rate, seconds),
                run<SystemType::PolarisSerial>(Relay::Kind::Pty, 5, rate, seconds),
                run<SystemType::PolarisSerial>(Relay::Kind::Pty, 6, rate, seconds),
            };
            for (const Result& r : results)
                std::printf("%-12s %6.0f %9u %9zu %7zu %10zu %6zu %9zu %10.3f %10.3f\n", r.transport.c_str(),
                            r.rateHz, r.produced, r.published, r.unique, r.duplicates, r.gaps, r.unmatched,
                            r.medianMs, r.p99Ms);
            // Shows the rows of each rate at once even when the output goes to a file or a pipe,
            // and keeps them if a later run fails.
            std::fflush(stdout);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
