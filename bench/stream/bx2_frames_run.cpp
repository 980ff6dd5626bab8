// A simulated Polaris Vega polled with BX2 over loopback TCP, measured: for a given time at a given
// frame rate, the frames the device produced against those published, gaps and repeats in the
// published frame numbers, and each published frame's device time stamp against the simulator's own
// time stamp of that frame number (strictly increasing, and how far apart).
//
// Usage: bench_bx2_frames_run [seconds, default 600] [Hz, default 60] [bx: poll with BX instead, for
// comparison under the same conditions]
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIPollStatisticsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <ndisim/Simulator.h>

#include "SampleTool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Zentarik;

struct Published
{
    std::uint32_t frame = 0;
    bool hasTime = false;
    std::int64_t deviceNs = 0;
};

class Receiver : public SignalReceiver
{
public:
    explicit Receiver(TrackingStream& stream)
    {
        m_frames.reserve(200000);
        stream.signalNewData.connect(this,
                                     [this](std::shared_ptr<const TrackingStreamData> data)
                                     {
                                         const auto* f = data->component<NDIFrameNumberData>();
                                         Published p;
                                         if (f != nullptr)
                                         {
                                             p.frame = f->frameNumber;
                                             p.hasTime = f->hasDeviceTime;
                                             p.deviceNs =
                                                 static_cast<std::int64_t>(f->deviceSeconds) * 1000000000 +
                                                 f->deviceNanoseconds;
                                         }
                                         std::lock_guard lock(m_mutex);
                                         m_frames.push_back(p);
                                     });
    }
    ~Receiver() override { disconnectAll(); }
    std::vector<Published> frames()
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    std::mutex m_mutex;
    std::vector<Published> m_frames;
};

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const double rate = argc > 2 ? std::atof(argv[2]) : 60.0;
    const bool bx = argc > 3 && std::string(argv[3]) == "bx";
    Log::g_globalLevel = Log::Warning;

    ndisim::SimulatorConfig config;
    config.device.system = ndisim::SystemKind::Vega; // API revision G.003.001: BX2
    config.device.frameRateHz = rate;
    config.device.strayMarkers = 20;
    ndisim::Simulator sim(config);
    const auto port = sim.listenTcp("127.0.0.1", 0);
    if (!port)
    {
        std::fprintf(stderr, "simulator could not listen\n");
        return 1;
    }
    PolarisAuroraTrackingStream<SystemType::PolarisVega> stream;
    stream.setHardwareDevice("127.0.0.1");
    stream.setHardwareIPPort(*port);
    if (bx)
    {
        Properties p;
        p.setParam("pollCommand", std::string("bx"));
        stream.configure(&p);
    }
    // Counted as they come: the simulator's own log keeps only the most recent commands.
    std::atomic<std::size_t> polls{0};
    sim.setCommandObserver([&polls, bx](const ndisim::LoggedCommand& c)
                           { polls += c.name == (bx ? "BX" : "BX2") ? 1 : 0; });
    ndibench::openWithSampleTools(stream, "ndi-bx2-run-");
    Receiver receiver(stream);
    stream.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stream.stop();
    const std::vector<Published> frames = receiver.frames();
    stream.close();

    if (frames.empty())
    {
        std::fprintf(stderr, "nothing published\n");
        return 1;
    }
    // Published frames against those the device produced between the first and the last published.
    const std::uint32_t first = frames.front().frame;
    const std::uint32_t last = frames.back().frame;
    std::size_t gaps = 0, skipped = 0, repeats = 0, withoutTime = 0, notIncreasing = 0;
    std::int64_t worstNs = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const Published& p = frames[i];
        if (!p.hasTime)
            ++withoutTime;
        worstNs = std::max<std::int64_t>(worstNs, std::llabs(p.deviceNs - sim.frameTimestampNs(p.frame)));
        if (i == 0)
            continue;
        const Published& q = frames[i - 1];
        if (p.frame <= q.frame)
            ++repeats;
        else if (p.frame > q.frame + 1)
        {
            if (gaps < 10)
                std::printf("gap after frame %u (%zu s into the run): %u frames\n", q.frame,
                            static_cast<std::size_t>((q.frame - first) / rate), p.frame - q.frame - 1);
            ++gaps;
            skipped += p.frame - q.frame - 1;
        }
        if (p.deviceNs <= q.deviceNs)
            ++notIncreasing;
    }
    const std::size_t produced = last - first + 1;
    std::printf("%s over loopback TCP, %.0f Hz, %.0f s, 4 tools, 20 strays (polls: %zu)\n", bx ? "BX" : "BX2",
                rate, seconds, polls.load());
    std::printf("frames produced %zu (%u..%u), published %zu (%.3f %%), gaps %zu (%zu frames), repeats %zu\n",
                produced, first, last, frames.size(), 100.0 * static_cast<double>(frames.size()) / produced,
                gaps, skipped, repeats);
    std::printf("device time: %zu frames without, %zu not strictly increasing, largest difference from the "
                "simulator's time stamp of the frame %lld ns\n",
                withoutTime, notIncreasing, static_cast<long long>(worstNs));
    return 0;
}
