// Cost of one poll of the tracking loop on the host: a stream against the simulator over loopback
// TCP with 4 tools and 20 stray markers, doWork called directly on the benchmark thread.
//   BM_PollNewFrame: the device's clock runs at 1 MHz, so every poll brings a new frame: query,
//     decode, update of 4 tools, 20 stray markers, snapshot, emit to one receiver.
//   BM_PollSameFrame: the device's clock stands still: query, decode, frame check, nothing else.
// Second argument 1: the whole session is captured (the client's session capture, as
// ndi-track --capture sets it), so that the cost of recording shows beside the same poll without it.
// CPU time is the benchmark thread's (the simulator answers on threads of its own); the counter
// allocs/poll counts the heap allocations made by the benchmark thread per poll.
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndi/Capture.h>
#include <ndisim/Simulator.h>

#include "SampleTool.h"

#include "../../tests/support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace Zentarik;

// The stream with its poll and tracking-mode step reachable from the benchmark.
class PolledStream : public PolarisVegaTrackingStream
{
public:
    using PolarisVegaTrackingStream::doWork;
    using PolarisVegaTrackingStream::startImpl;
    using PolarisVegaTrackingStream::stopImpl;
};

struct Rig
{
    explicit Rig(bool newFrameEveryPoll, bool binary)
    {
        ndisim::SimulatorConfig config;
        config.device.system = ndisim::SystemKind::Vega;
        config.device.strayMarkers = 20;
        config.realTimeClock = newFrameEveryPoll;
        config.device.frameRateHz = newFrameEveryPoll ? 1e6 : 60.0;
        sim = std::make_unique<ndisim::Simulator>(config);
        const auto port = sim->listenTcp("127.0.0.1", 0);
        if (!port)
            throw std::runtime_error("simulator could not listen");
        stream = std::make_unique<PolledStream>();
        stream->setHardwareDevice("127.0.0.1");
        stream->setHardwareIPPort(*port);
        stream->setBinaryQueryMode(binary);
        ndibench::openWithSampleTools(*stream, "ndi-bench-");
        stream->startImpl();
        stream->signalNewData.connect(&receiver, [this](std::shared_ptr<const TrackingStreamData> data)
                                      { received += data->instruments().size(); });
    }
    ~Rig()
    {
        stream->stopImpl();
        receiver.disconnectAll();
        stream.reset();
        sim->stop();
    }

    std::unique_ptr<ndisim::Simulator> sim;
    std::unique_ptr<PolledStream> stream;
    SignalReceiver receiver;
    std::size_t received = 0;
};

void poll(benchmark::State& state, bool newFrameEveryPoll)
{
    Log::g_globalLevel = Log::Error;
    const bool binary = state.range(0) != 0;
    const bool captured = state.range(1) != 0;
    const std::string capturePath =
        (std::filesystem::temp_directory_path() / ("ndi-bench-" + std::to_string(::getpid()) + ".ndicap"))
            .string();
    std::shared_ptr<ndi::CaptureSink> sink;
    if (captured)
    {
        sink = ndi::CaptureSink::create(capturePath);
        if (!sink)
            throw std::runtime_error("cannot write " + capturePath);
        ndi::setSessionCapture(sink);
    }
    Rig rig(newFrameEveryPoll, binary);
    ndi::setSessionCapture(nullptr);
    for (int i = 0; i < 20; ++i)
        rig.stream->doWork();
    const std::size_t receivedBefore = rig.received;
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.stream->doWork());
    const std::size_t allocations = zndi::test::stopCountingAllocations();
    const auto polls = static_cast<double>(state.iterations());
    state.counters["allocs/poll"] = static_cast<double>(allocations) / polls;
    state.counters["published/poll"] = static_cast<double>(rig.received - receivedBefore) / 4.0 / polls;
    if (sink)
    {
        state.counters["capture failed"] = sink->failure().empty() ? 0.0 : 1.0;
    }
    state.SetLabel(std::string(binary ? "BX:180F" : "TX:1005") + (captured ? ", captured" : ""));
    // The rig's connection holds the sink until the rig goes; the file is removed once it is closed.
    std::filesystem::remove(capturePath);
}

void BM_PollNewFrame(benchmark::State& state)
{
    poll(state, true);
}
void BM_PollSameFrame(benchmark::State& state)
{
    poll(state, false);
}

BENCHMARK(BM_PollNewFrame)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"binary", "captured"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollSameFrame)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"binary", "captured"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
