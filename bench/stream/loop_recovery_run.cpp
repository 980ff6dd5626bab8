// Recovery time of a lost device: a started stream with 4 tools against the simulator in this
// process, which is stopped and, after an outage of 0.5 to 3 s, started again on the same TCP port
// or behind the same serial path (a re-plugged adapter: the link goes while the device is away and
// points at a new pseudo-terminal when it is back), over loopback TCP and over pseudo-terminals paced
// at 115200 and 921600 bit/s. The stream's own back-off and time-outs, nothing shortened.
//
// For each restart, from the moment the device is back:
// - wait: until the stream's next attempt reaches it (its first command; the keeper's back-off),
// - open: from that command to TSTART (connect or probe, COMM, INIT, volumes, tool set-up); on the
//   serial lines also its first part, probe: to the COMM command (the probe at 9600 bit/s),
// - resume: from TSTART to the first published snapshot in which a tool is seen,
// - total: device back to that snapshot. The command times are the simulator's in-process stamps.
//
// Usage: bench_loop_recovery_run [restarts per transport, default 20]
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/SerialPorts.h>
#include <ndisim/Simulator.h>

#include "SampleTool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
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
constexpr std::uint64_t kSeed = 11;

// The first published snapshot with a tool seen once armed, time-stamped on the worker thread.
class FirstSeen : public SignalReceiver
{
public:
    explicit FirstSeen(TrackingStream& stream)
    {
        stream.signalNewData.connect(this, [this](std::shared_ptr<const TrackingStreamData> data)
                                     { receive(*data); });
    }
    ~FirstSeen() override { disconnectAll(); }

    void arm()
    {
        m_seenNs = 0;
        m_armed = true;
    }
    // Waits for it; the time, or nothing at the deadline.
    std::optional<Clock::time_point> wait(std::chrono::seconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (m_seenNs.load() == 0)
        {
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Clock::time_point(Clock::duration(m_seenNs.load()));
    }

private:
    void receive(const TrackingStreamData& data)
    {
        const auto now = Clock::now();
        if (!m_armed)
            return;
        for (const auto& t : data.instruments())
            if (t.quality > 0.0)
            {
                m_armed = false;
                m_seenNs = now.time_since_epoch().count();
                return;
            }
    }

    std::atomic<bool> m_armed{false};
    std::atomic<Clock::rep> m_seenNs{0};
};

using ndibench::Line;
using ndibench::lineName;

struct Recovery
{
    double waitMs = 0;
    double openMs = 0;
    double probeMs = -1; // serial only
    double resumeMs = 0;
    double totalMs = 0;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Waits until the stream's link is in `state`; false at the deadline.
template <typename S> bool waitForLink(const S& stream, NDIDeviceLinkState state)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (stream.deviceLink().state != state)
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A link at `link` to `target`, made in one step.
void pointLink(const std::string& link, const std::string& target)
{
    const std::string fresh = link + ".new";
    std::filesystem::remove(fresh);
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, link);
}

template <SystemType Type> std::vector<Recovery> run(Line line, unsigned restarts, std::mt19937_64& random)
{
    const bool serial = line != Line::Tcp;
    ndisim::SimulatorConfig config;
    config.device.system = serial ? ndisim::SystemKind::Spectra : ndisim::SystemKind::Vega;
    config.device.strayMarkers = kStrays;
    config.paceAtLineSpeed = serial;

    auto device = std::make_unique<ndisim::Simulator>(config);
    PolarisAuroraTrackingStream<Type> stream;
    std::uint16_t port = 0;
    const std::string link =
        (std::filesystem::temp_directory_path() / ("ndi-recovery-" + std::to_string(::getpid()))).string();
    if (!serial)
    {
        const auto bound = device->listenTcp("127.0.0.1", 0);
        if (!bound)
            throw std::runtime_error("simulator could not listen");
        port = *bound;
        stream.setHardwareDevice("127.0.0.1");
        stream.setHardwareIPPort(port);
    }
    else
    {
        const auto slave = device->openPty();
        if (!slave)
            throw std::runtime_error("simulator could not open a pty");
        pointLink(link, *slave);
        ndi::setSerialPortNames({link});
        stream.setHardwareDevice(link);
        stream.setMeasurementRate(line == Line::Pty115200 ? 5 : 6);
    }
    ndibench::openWithSampleTools(stream, "ndi-recovery-");
    FirstSeen seen(stream);
    seen.arm();
    stream.start();
    if (!seen.wait(std::chrono::seconds(20)))
        throw std::runtime_error("no tool seen after the start");

    std::uniform_int_distribution<int> outageMs(500, 3000);
    std::vector<Recovery> results;
    for (unsigned i = 0; i < restarts; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // tracking for a while
        device->stop();
        if (serial)
            std::filesystem::remove(link); // the adapter's name goes with it
        if (!waitForLink(stream, NDIDeviceLinkState::Reconnecting))
            throw std::runtime_error("the loss was not noticed");
        std::this_thread::sleep_for(std::chrono::milliseconds(outageMs(random)));

        device = std::make_unique<ndisim::Simulator>(config);
        seen.arm();
        Clock::time_point back;
        if (!serial)
        {
            if (!device->listenTcp("127.0.0.1", port))
                throw std::runtime_error("the port could not be taken again");
            back = Clock::now();
        }
        else
        {
            const auto slave = device->openPty();
            if (!slave)
                throw std::runtime_error("simulator could not open a pty");
            pointLink(link, *slave);
            back = Clock::now();
        }
        const auto published = seen.wait(std::chrono::seconds(30));
        if (!published || !waitForLink(stream, NDIDeviceLinkState::Reconnected))
            throw std::runtime_error("the stream did not come back");

        const auto commands = device->commandLog();
        const auto tstart = std::find_if(commands.begin(), commands.end(),
                                         [](const ndisim::LoggedCommand& c) { return c.name == "TSTART"; });
        if (commands.empty() || tstart == commands.end())
            throw std::runtime_error("no open sequence in the command log");
        const Clock::time_point first = std::max(commands.front().when, back);
        Recovery r;
        const auto comm = std::find_if(commands.begin(), commands.end(),
                                       [](const ndisim::LoggedCommand& c) { return c.name == "COMM"; });
        if (serial && comm != commands.end())
            r.probeMs = ms(comm->when - first);
        r.waitMs = ms(first - back);
        r.openMs = ms(tstart->when - first);
        r.resumeMs = ms(*published - tstart->when);
        r.totalMs = ms(*published - back);
        results.push_back(r);
    }
    stream.stop();
    stream.close();
    device->stop();
    if (serial)
    {
        std::filesystem::remove(link);
        ndi::resetSerialPortNames();
    }
    return results;
}

// Nearest rank: the smallest value with at least p of the values at or below it.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

void print(Line line, const std::vector<Recovery>& results)
{
    const auto column = [&](double Recovery::*field)
    {
        std::vector<double> v;
        for (const Recovery& r : results)
            v.push_back(r.*field);
        return v;
    };
    const struct
    {
        const char* name;
        double Recovery::*field;
    } parts[] = {
        {"total", &Recovery::totalMs}, {"wait", &Recovery::waitMs},     {"open", &Recovery::openMs},
        {"probe", &Recovery::probeMs}, {"resume", &Recovery::resumeMs},
    };
    for (const auto& part : parts)
    {
        const auto v = column(part.field);
        if (v.front() < 0)
            continue;
        std::printf("%-11s %-7s %4zu %9.1f %9.1f %9.1f %9.1f\n", lineName(line), part.name, v.size(),
                    percentile(v, 0.0), percentile(v, 0.5), percentile(v, 0.95),
                    *std::max_element(v.begin(), v.end()));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned restarts = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
    if (restarts == 0)
    {
        std::fprintf(stderr, "usage: bench_loop_recovery_run [restarts per transport]\n");
        return 2;
    }
    // The outages' own warnings and errors would fill the output.
    Log::g_globalLevel = Log::Error + 1;
    std::mt19937_64 random(kSeed);
    std::printf("%u tools, %u stray markers; %u restarts per transport after outages of 0.5 to 3 s\n", kTools,
                kStrays, restarts);
    std::printf("%-11s %-7s %4s %9s %9s %9s %9s\n", "line", "part", "n", "min ms", "p50 ms", "p95 ms",
                "max ms");
    try
    {
        print(Line::Tcp, run<SystemType::PolarisVega>(Line::Tcp, restarts, random));
        for (const Line line : {Line::Pty115200, Line::Pty921600})
            print(line, run<SystemType::PolarisSerial>(line, restarts, random));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
