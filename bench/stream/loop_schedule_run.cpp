// What users feel of the poll schedule, the locked and the fixed one side by side in one run: a
// started stream with 4 tools and 20 stray markers against the simulator in this process.
//
// - ready->pub: from the moment the simulator's frame became ready (its in-process stamp of the
//   frame number the snapshot carries) to the snapshot reaching a receiver; p50 and p99. Over a
//   paced pseudo-terminal also divided by the wire time of the reply (its bytes x 10 / baud).
// - polls/frame: queries sent per published frame (the loop's poll statistics).
// - worker us/frame: CPU time of the worker thread per published frame; process us/frame: of the
//   whole process, which includes the simulator's threads.
// - pub/prod: unique frames published / frames the device produced in the window.
// - allocs/frame: heap allocations of the worker thread per published frame (all of them the
//   host's snapshot: the instrument copy and its component list).
//
// Usage: bench_loop_schedule_run [seconds per run, default 5]
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/SerialPorts.h>
#include <ndisim/Simulator.h>

#include "../../tests/support/AllocationCounter.h"
#include "SampleTool.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Counts the calling thread only, so the worker's share can be measured only by calling this on
// the worker, as Receiver::receive() does.
std::int64_t threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// User plus system time, summed in microseconds and scaled to nanoseconds: 1.5 s user and 0.25 s
// system give 1,750,000 us, returned as 1,750,000,000.
std::int64_t processCpuNs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t)
    { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    return (us(u.ru_utime) + us(u.ru_stime)) * 1000;
}

// One snapshot as the receiver saw it. The CPU time and the two poll counters are running totals,
// so run() uses only differences between two samples; a single value says nothing about the
// window.
struct Sample
{
    std::uint32_t frame = 0;
    // -1 when the simulator has no ready time for the frame; run() leaves negative values out of
    // the percentiles.
    std::int64_t latencyNs = 0;
    std::int64_t workerCpuNs = 0;
    std::uint64_t pollsSent = 0;
    std::uint64_t framesPublished = 0;
};

// Records each snapshot on the worker thread, into storage reserved up front (it allocates nothing).
class Receiver : public SignalReceiver
{
public:
    Receiver(TrackingStream& stream, const ndisim::Simulator& sim) : m_sim(sim)
    {
        // Room for 1000 s at 400 snapshots per second. Once full, receive() drops further samples
        // instead of growing the vector.
        m_samples.reserve(400000);
        stream.signalNewData.connect(this, [this](std::shared_ptr<const TrackingStreamData> data)
                                     { receive(*data); });
    }
    // Disconnects before the members go away, so that no later signal reaches a destroyed
    // receiver.
    ~Receiver() override { disconnectAll(); }

    void startWindow()
    {
        std::lock_guard lock(m_mutex);
        // clear() keeps the reserved capacity, which receive() relies on to store samples without
        // allocating.
        m_samples.clear();
        m_recording = true;
    }
    std::vector<Sample> endWindow()
    {
        std::lock_guard lock(m_mutex);
        m_recording = false;
        // Returns a copy made under the lock; the reserved storage stays with the receiver, and
        // the copy's allocation falls on the calling thread, not the worker.
        return m_samples;
    }
    // Holds a default id, matching no running thread, until the first snapshot has arrived; ask
    // only after the stream has been delivering.
    std::thread::id worker() const { return m_worker.load(); }

private:
    void receive(const TrackingStreamData& data)
    {
        // Taken before anything else, so that the lookups, the CPU clock call and the wait for the
        // lock below do not count as latency.
        const auto now = Clock::now();
        m_worker = std::this_thread::get_id();
        const auto* number = data.component<NDIFrameNumberData>();
        const auto* polls = data.component<NDIPollStatisticsData>();
        if (number == nullptr || polls == nullptr)
            return;
        const auto ready = m_sim.frameReadyTime(number->frameNumber);
        Sample s;
        s.frame = number->frameNumber;
        s.latencyNs = ready ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *ready).count() : -1;
        s.workerCpuNs = threadCpuNs();
        s.pollsSent = polls->statistics.pollsSent;
        s.framesPublished = polls->statistics.framesPublished;
        // Everything is gathered before the lock, which then covers only the flag, the capacity
        // check and the push. A push past the capacity would reallocate on the worker and show up
        // in allocs/frame.
        std::lock_guard lock(m_mutex);
        if (m_recording && m_samples.size() < m_samples.capacity())
            m_samples.push_back(s);
    }

    const ndisim::Simulator& m_sim;
    // Written by the worker on each snapshot and read by the thread that executes run(), hence
    // atomic.
    std::atomic<std::thread::id> m_worker{};
    std::mutex m_mutex;
    bool m_recording = false;
    std::vector<Sample> m_samples;
};

using ndibench::Line;
using ndibench::lineName;

struct Result
{
    const char* schedule = "";
    Line line = Line::Tcp;
    double rateHz = 0;
    std::uint32_t produced = 0;
    std::size_t unique = 0;
    std::size_t duplicates = 0;
    std::size_t reorders = 0;
    double pollsPerFrame = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double wireMs = 0; // pty only
    double workerUs = 0;
    double processUs = 0;
    double allocsPerFrame = 0;
};

// Sorts its own copy, so the caller's order is kept. The index is p x size rounded down and held
// to the last element: of 100 values, p50 is the 51st smallest and p99 the largest. No values give
// 0.
double percentileMs(std::vector<std::int64_t> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto i =
        std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[i]) / 1e6;
}

// One complete measurement with its own simulator and stream, so nothing learned in one run
// carries into the next. Type has to suit the line: a serial line gets a simulated Spectra, TCP a
// Vega.
template <SystemType Type> Result run(Line line, double rateHz, const char* schedule, double seconds)
{
    const bool serial = line != Line::Tcp;
    ndisim::SimulatorConfig config;
    config.device.system = serial ? ndisim::SystemKind::Spectra : ndisim::SystemKind::Vega;
    config.device.frameRateHz = rateHz;
    config.device.strayMarkers = kStrays;
    config.paceAtLineSpeed = serial;
    ndisim::Simulator sim(config);
    // Holds the size of the latest BX reply, overwritten each time; the wire time is thus that of
    // the last reply, not a mean.
    std::atomic<std::size_t> bxBytes{0};
    sim.setCommandObserver(
        [&bxBytes](const ndisim::LoggedCommand& c)
        {
            if (c.name == "BX")
                bxBytes = c.replyBytes;
        });

    PolarisAuroraTrackingStream<Type> stream;
    if (!serial)
    {
        // Port 0 lets the system choose a free port, which is then handed to the stream.
        const auto port = sim.listenTcp("127.0.0.1", 0);
        if (!port)
            throw std::runtime_error("simulator could not listen");
        stream.setHardwareDevice("127.0.0.1");
        stream.setHardwareIPPort(*port);
    }
    else
    {
        const auto slave = sim.openPty();
        if (!slave)
            throw std::runtime_error("simulator could not open a pty");
        // This list is not tied to the stream, so it is reset after the run.
        ndi::setSerialPortNames({*slave});
        stream.setHardwareDevice(*slave);
        stream.setMeasurementRate(line == Line::Pty115200 ? 5 : 6);
    }
    Properties choice("bench");
    choice.setParam("pollSchedule", std::string(schedule));
    stream.configure(&choice);
    ndibench::openWithSampleTools(stream, "ndi-schedule-");

    // Connected before start() so that the worker's id is known by the time counting begins.
    // Declared after the stream, it is also destroyed first, while the signal still exists.
    Receiver receiver(stream, sim);
    stream.start();
    // The locked schedule learns the frame clock within a few frames; both settle the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    receiver.startWindow();
    const std::uint32_t firstFrame = sim.currentFrame();
    const std::int64_t processStart = processCpuNs();
    zndi::test::startCountingAllocations(receiver.worker());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::size_t allocations = zndi::test::stopCountingAllocations();
    const std::int64_t processEnd = processCpuNs();
    const std::uint32_t lastFrame = sim.currentFrame();
    const std::vector<Sample> samples = receiver.endWindow();
    // The stream goes first, while the simulator can still answer whatever it sends on the way
    // out.
    stream.stop();
    stream.close();
    sim.stop();
    ndi::resetSerialPortNames();

    Result r;
    r.schedule = schedule;
    r.line = line;
    r.rateHz = rateHz;
    r.produced = lastFrame - firstFrame;
    std::set<std::uint32_t> seen;
    // Highest frame number so far. For 10, 12, 11, 12 the 11 counts as a reorder and the second 12
    // as a duplicate.
    std::uint32_t previous = 0;
    std::vector<std::int64_t> latencies;
    for (const Sample& s : samples)
    {
        if (!seen.insert(s.frame).second)
            ++r.duplicates;
        else if (s.frame < previous)
            ++r.reorders;
        previous = std::max(previous, s.frame);
        if (s.latencyNs >= 0)
            latencies.push_back(s.latencyNs);
    }
    // Same interval as produced: with first 100 and last 105, five frames were produced and only
    // 101 to 105 count. Snapshots recorded just outside the two readings are left out, so pub/prod
    // compares like with like.
    r.unique = static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [&](std::uint32_t f) { return f > firstFrame && f <= lastFrame; }));
    r.p50Ms = percentileMs(latencies, 0.5);
    r.p99Ms = percentileMs(latencies, 0.99);
    if (serial)
        r.wireMs = static_cast<double>(bxBytes.load()) * 10.0 /
                   (line == Line::Pty115200 ? 115200.0 : 921600.0) * 1e3;
    if (samples.size() >= 2)
    {
        // Differences between the first and last sample span one frame interval fewer than there
        // are samples, so they are divided by the published-frame counter's own difference.
        // Process time and allocations cover the whole window and are divided by the sample count.
        const Sample& a = samples.front();
        const Sample& b = samples.back();
        const double frames = static_cast<double>(b.framesPublished - a.framesPublished);
        r.pollsPerFrame = static_cast<double>(b.pollsSent - a.pollsSent) / frames;
        r.workerUs = static_cast<double>(b.workerCpuNs - a.workerCpuNs) / 1e3 / frames;
        r.processUs =
            static_cast<double>(processEnd - processStart) / 1e3 / static_cast<double>(samples.size());
        r.allocsPerFrame = static_cast<double>(allocations) / static_cast<double>(samples.size());
    }
    return r;
}

void print(const Result& r)
{
    std::printf("%-7s %-11s %5.0f %9.3f %9.3f", r.schedule, lineName(r.line), r.rateHz, r.p50Ms, r.p99Ms);
    // wireMs stays 0 over TCP, which has no line speed to compare with; dashes keep the columns
    // aligned.
    if (r.wireMs > 0)
        std::printf(" %7.2f %6.2f %6.2f", r.wireMs, r.p50Ms / r.wireMs, r.p99Ms / r.wireMs);
    else
        std::printf(" %7s %6s %6s", "-", "-", "-");
    std::printf(" %7.2f %8.1f %8.1f %8u %8zu %6.3f %4zu %4zu %7.2f\n", r.pollsPerFrame, r.workerUs,
                r.processUs, r.produced, r.unique,
                r.produced > 0 ? static_cast<double>(r.unique) / r.produced : 0.0, r.duplicates, r.reorders,
                r.allocsPerFrame);
    // Shows each row as soon as its run ends, even when the output goes to a pipe or file.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // atof gives 0 for text that is not a number, which makes the window empty apart from the
    // settling time.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    Log::g_globalLevel = Log::Warning;
    std::printf("%u tools, %u stray markers, binary replies (BX:180F), %.0f s per run after 1.5 s\n", kTools,
                kStrays, seconds);
    std::printf("%-7s %-11s %5s %9s %9s %7s %6s %6s %7s %8s %8s %8s %8s %6s %4s %4s %7s\n", "poll", "line",
                "Hz", "p50 ms", "p99 ms", "wire ms", "p50/w", "p99/w", "polls/f", "work us", "proc us",
                "produced", "unique", "pub/pr", "dup", "reo", "alloc/f");
    // A failure in one run ends the whole series with exit code 1; rows already printed remain.
    try
    {
        // Both schedules run back to back at each rate, so the rows to compare stand next to each
        // other.
        for (const double rate : {20.0, 60.0, 250.0, 400.0})
            for (const char* schedule : {"fixed", "locked"})
                print(run<SystemType::PolarisVega>(Line::Tcp, rate, schedule, seconds));
        for (const Line line : {Line::Pty115200, Line::Pty921600})
            for (const double rate : {20.0, 60.0})
                for (const char* schedule : {"fixed", "locked"})
                    print(run<SystemType::PolarisSerial>(line, rate, schedule, seconds));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
