// Publish-to-receive latency and publisher CPU of the runner's OpenIGTLink server on loopback, for 1
// and 10 clients written against the OpenIGTLink library (each in its own thread, blocking in receive,
// every message's CRC checked), and for 1 such client beside one that never reads. A frame of 4 tools is
// published at a steady rate; the latency of a message is the time from the start of publish() to the
// moment its client has unpacked it.
//
// Usage: bench_igtl_latency_run [frames per run, default 1000] [rate Hz, default 250]
#include "IgtlClient.h"

#include <IgtlServer.h>
#include <PoseOutput.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace
{

using namespace nditrack;
using Clock = std::chrono::steady_clock;

constexpr int kTools = 4;
// Base for the time stamps. Frame 7 is sent as kBaseMs + 7, and the receiving thread subtracts
// kBaseMs to get 7 back, so both sides must use the same constant and whole milliseconds.
constexpr std::int64_t kBaseMs = 1797600000000;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts CPU time of the calling thread only. Around publish() it therefore leaves out the client
// threads and any work done on other threads.
std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

FrameRecord frameOf(int k)
{
    FrameRecord r;
    r.timeMs = kBaseMs + k; // the frame's index travels in the header's time stamp
    r.frame = static_cast<std::uint32_t>(k);
    for (int t = 0; t < kTools; ++t)
    {
        ToolPose p;
        p.id = "ndi-polaris-" + std::to_string(t);
        p.name = "tool" + std::to_string(t);
        p.state = "ok";
        p.hasPose = true;
        p.position = {k * 0.1, 10.0 * t, -1500.0};
        p.rotation = {0.9238795, 0.0, 0.3826834, 0.0};
        r.tools.push_back(p);
    }
    return r;
}

// Picks the element at index p * size, rounded down and clamped to the last one: with 4000 values
// p = 0.5 takes index 2000, and p = 1.0 gives 4000, clamped to 3999, the maximum. nth_element
// reorders v, so callers must not rely on its order afterwards; repeated calls on the same vector
// still agree because its values stay the same. An empty vector gives 0.
double percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0.0;
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

// A client that connects and never reads, with a small receive buffer.
int stalledClient(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int bytes = 4096;
    // Set before connect() because the TCP receive window is agreed during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the caller owns the descriptor and has to close it; on failure it is closed here
    // and -1 is returned.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

bool runOnce(int clients, int frames, double rateHz, bool withStalled = false)
{
    IgtlSettings settings;
    // Port 0 lets the system choose a free port, which the clients then read from server->port().
    settings.port = 0;
    // The stalled client stays for the whole run (it would be disconnected after 5 s).
    if (withStalled)
        settings.stallLimit = std::chrono::hours(1);
    std::string error;
    std::unique_ptr<IgtlServer> server = IgtlServer::start(settings, error);
    if (!server)
    {
        std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
        return false;
    }
    const int stalled = withStalled ? stalledClient(server->port()) : -1;
    if (withStalled && stalled < 0)
        return false;
    std::vector<igtltest::Client> receivers(static_cast<std::size_t>(clients));
    for (igtltest::Client& c : receivers)
        if (!c.connect(server->port()))
            return false;
    // Frames published before the server has counted every client could miss some of them, and
    // those receivers would then wait for messages that were not sent.
    while (server->stats().clients < static_cast<std::size_t>(clients + (withStalled ? 1 : 0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::int64_t> published(static_cast<std::size_t>(frames), 0);
    // Each receiver thread writes only its own element of arrivals and badCrc, so no lock is
    // needed. The main thread reads them after the joins.
    std::vector<std::vector<std::pair<int, std::int64_t>>> arrivals(static_cast<std::size_t>(clients));
    std::vector<int> badCrc(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(
            [&, i]
            {
                auto& mine = arrivals[static_cast<std::size_t>(i)];
                mine.reserve(static_cast<std::size_t>(frames * kTools));
                while (mine.size() < static_cast<std::size_t>(frames * kTools))
                {
                    // Without a message the thread ends early. Its arrivals then stay short of
                    // frames * kTools, which makes the run return false.
                    auto m = receivers[static_cast<std::size_t>(i)].receive(std::chrono::seconds(10));
                    if (!m)
                        return;
                    // Taken straight after receive(), so the checks and the bookkeeping below do
                    // not add to the latency.
                    const std::int64_t at = nowNs();
                    if (m->type != "TRANSFORM")
                        continue;
                    // A message with a bad CRC still counts as received and enters the latencies;
                    // the separate counter is what fails the run.
                    if (!m->crcOk)
                        ++badCrc[static_cast<std::size_t>(i)];
                    mine.emplace_back(static_cast<int>(m->timeMs() - kBaseMs), at);
                }
            });

    // Built before the timed loop so that string and vector allocations are not charged to
    // publish().
    std::vector<FrameRecord> records;
    for (int k = 0; k < frames; ++k)
        records.push_back(frameOf(k));
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rateHz));
    std::vector<double> cpuUs;
    std::vector<double> wallUs;
    auto next = Clock::now();
    for (int k = 0; k < frames; ++k)
    {
        // Sleeping until an absolute time keeps the average rate: at 250 Hz the deadlines lie 4 ms
        // apart whatever publish() takes. After a long delay the overdue frames go out back to
        // back.
        std::this_thread::sleep_until(next);
        next += period;
        // The CPU interval encloses the wall interval, so it also contains the clock reads and the
        // push into wallUs.
        const std::int64_t cpu0 = threadCpuNs();
        const std::int64_t t0 = nowNs();
        published[static_cast<std::size_t>(k)] = t0;
        server->publish(records[static_cast<std::size_t>(k)]);
        wallUs.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
        cpuUs.push_back(static_cast<double>(threadCpuNs() - cpu0) / 1000.0);
    }
    for (std::thread& t : threads)
        t.join();

    std::vector<double> latencyUs;
    std::size_t received = 0;
    int crcFailures = 0;
    // Read while the stalled client is still connected, so its disconnection cannot affect the
    // numbers.
    const IgtlStats s = server->stats();
    if (stalled >= 0)
        close(stalled);
    for (int i = 0; i < clients; ++i)
    {
        received += arrivals[static_cast<std::size_t>(i)].size();
        crcFailures += badCrc[static_cast<std::size_t>(i)];
        // The index comes out of a received message, so it is checked before it selects an entry
        // of published. The tools of one frame share one publish time and give one latency each.
        for (const auto& [k, at] : arrivals[static_cast<std::size_t>(i)])
            if (k >= 0 && k < frames)
                latencyUs.push_back(static_cast<double>(at - published[static_cast<std::size_t>(k)]) /
                                    1000.0);
    }
    double cpuTotal = 0.0;
    for (double c : cpuUs)
        cpuTotal += c;
    // Messages expected by the reading clients: 1000 frames x 4 tools x 10 clients = 40000. The
    // stalled client is not included.
    const double messages = static_cast<double>(frames) * kTools * clients;
    std::printf(
        "%2d clients%s  %5d frames x %d tools at %.0f Hz  received %zu/%.0f  frames missed %llu  bad CRC %d\n"
        "            latency us: p50 %.1f  p99 %.1f  max %.1f\n"
        "            publish() per frame: wall p50 %.1f us p99 %.1f us, CPU mean %.1f us = %.2f us per "
        "message\n",
        clients, withStalled ? " + 1 stalled" : "", frames, kTools, rateHz, received, messages,
        static_cast<unsigned long long>(s.missedFrames), crcFailures, percentile(latencyUs, 0.5),
        percentile(latencyUs, 0.99), percentile(latencyUs, 1.0), percentile(wallUs, 0.5),
        percentile(wallUs, 0.99), cpuTotal / frames, cpuTotal / messages);
    return received == static_cast<std::size_t>(messages) && crcFailures == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, so such an argument ends up as 10 frames; the
    // rate is held to at least 1 Hz in the same way, which keeps 1 / rate finite.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    const double rate = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 250.0;
    bool ok = true;
    // runOnce stands before && so that a failed run does not stop the later ones from being
    // measured.
    for (int clients : {1, 10})
        ok = runOnce(clients, frames, rate) && ok;
    ok = runOnce(1, frames, rate, true) && ok;
    return ok ? 0 : 1;
}
