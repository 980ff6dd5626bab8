// What the navigation arithmetic costs per tool and frame: a tip, a reference-relative pose and its tip.

#include <ndinav/RigidPose.h>

#include <benchmark/benchmark.h>

namespace
{

void BM_TipAndRelativePose(benchmark::State& state)
{
    ndinav::RigidPose reference{ndinav::canonical({0.9, 0.1, -0.3, 0.2}), {12.0, -40.0, -1500.0}};
    ndinav::RigidPose tool{ndinav::canonical({0.3, -0.5, 0.7, 0.1}), {3.0, -4.0, -1200.0}};
    const ndinav::Vec3 tip{0.0, 0.0, -160.0};
    for (auto _ : state)
    {
        const ndinav::Vec3 cameraTip = ndinav::transformPoint(tool, tip);
        const ndinav::RigidPose relative = ndinav::relativePose(reference, tool);
        const ndinav::Vec3 relativeTip = ndinav::transformPoint(relative, tip);
        benchmark::DoNotOptimize(cameraTip);
        benchmark::DoNotOptimize(relativeTip);
        tool.translation[0] += 1e-6;
    }
}
BENCHMARK(BM_TipAndRelativePose);

} // namespace
