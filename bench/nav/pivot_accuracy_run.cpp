// Pivot calibration accuracy over seeded simulator runs: each run is 20 s of a 60 Hz camera (1200
// frames) of the simulator's pivoting tool, tilted ±30° with 0.25 mm of position noise (RMS length),
// the poses rounded to the single precision of the device's binary replies. Prints the tip error's
// median, 95th percentile and maximum over the runs, and the printed RMS against the noise added.
//   bench_pivot_accuracy_run [RUNS] [NOISE_MM] [RANGE_DEG]

#include <ndinav/PivotCalibration.h>
#include <ndisim/Motion.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

double f(double v)
{
    return static_cast<double>(static_cast<float>(v));
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p * static_cast<double>(values.size()));
    const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    const double noise = argc > 2 ? std::atof(argv[2]) : 0.25;
    const double range = argc > 3 ? std::atof(argv[3]) : 30.0;
    std::vector<double> tipErrors;
    std::vector<double> pivotErrors;
    std::vector<double> rmsRatios;
    int refused = 0;
    for (int run = 1; run <= runs; ++run)
    {
        ndisim::PivotMotion pivot;
        pivot.tool = 0;
        pivot.tip = ndisim::Vec3{1.5, -2.0, -165.0};
        pivot.at = ndisim::Vec3{30.0, -10.0, -1500.0};
        pivot.noiseMm = noise;
        pivot.rangeDeg = range;
        std::vector<ndinav::RigidPose> poses;
        for (std::uint32_t frame = 0; frame < 1200; ++frame)
        {
            const ndisim::Pose p = ndisim::reportedPivotPose(pivot, static_cast<std::uint64_t>(run),
                                                             ndisim::Workspace::Optical, frame);
            poses.push_back(
                ndinav::RigidPose{{f(p.rotation.q0), f(p.rotation.qx), f(p.rotation.qy), f(p.rotation.qz)},
                                  {f(p.translation.x), f(p.translation.y), f(p.translation.z)}});
        }
        const ndinav::PivotResult r = ndinav::calibratePivot(poses);
        if (!r.accepted())
        {
            ++refused;
            std::printf("seed %d refused: %s\n", run, r.reason.c_str());
            continue;
        }
        tipErrors.push_back(
            std::hypot(r.tip[0] - pivot.tip.x, r.tip[1] - pivot.tip.y, r.tip[2] - pivot.tip.z));
        pivotErrors.push_back(
            std::hypot(r.pivot[0] - pivot.at.x, r.pivot[1] - pivot.at.y, r.pivot[2] - pivot.at.z));
        rmsRatios.push_back(noise > 0.0 ? r.rmsMm / noise : 0.0);
    }
    std::printf("%d runs of 1200 frames, noise %.3f mm (RMS length), tilt ±%.0f°: %d refused\n", runs, noise,
                range, refused);
    if (tipErrors.empty())
    {
        return 1;
    }
    std::printf("tip error mm:    p50 %.4f  p95 %.4f  max %.4f\n", percentile(tipErrors, 0.5),
                percentile(tipErrors, 0.95), percentile(tipErrors, 1.0));
    std::printf("pivot error mm:  p50 %.4f  p95 %.4f  max %.4f\n", percentile(pivotErrors, 0.5),
                percentile(pivotErrors, 0.95), percentile(pivotErrors, 1.0));
    std::printf("RMS / noise:     min %.3f  p50 %.3f  max %.3f\n", percentile(rmsRatios, 0.0),
                percentile(rmsRatios, 0.5), percentile(rmsRatios, 1.0));
    return 0;
}
