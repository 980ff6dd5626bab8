// Pivot calibration of the simulator's pivoting tool recovers the tip and pivot point it was given,
// on the camera and on a moving reference tool; the poses go through the single precision of the
// device's binary replies on their way, as they do on the wire.

#include <ndinav/PivotCalibration.h>
#include <ndisim/Motion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

ndinav::RigidPose asReported(const ndisim::Pose& pose)
{
    const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    return ndinav::RigidPose{
        {f(pose.rotation.q0), f(pose.rotation.qx), f(pose.rotation.qy), f(pose.rotation.qz)},
        {f(pose.translation.x), f(pose.translation.y), f(pose.translation.z)}};
}

double distance(const ndinav::Vec3& a, const ndisim::Vec3& b)
{
    return std::sqrt((a[0] - b.x) * (a[0] - b.x) + (a[1] - b.y) * (a[1] - b.y) + (a[2] - b.z) * (a[2] - b.z));
}

struct Case
{
    std::string name;
    bool onReference;
    double rangeDeg;
    double noiseMm;
    ndinav::PivotRefusal expected;
};

TEST(SimulatedPivot, CalibrationRecoversTheSimulatorsTip)
{
    const std::vector<Case> cases = {
        {"on the camera", false, 30.0, 0.25, ndinav::PivotRefusal::None},
        {"on a moving reference", true, 30.0, 0.25, ndinav::PivotRefusal::None},
        {"noise free", false, 30.0, 0.0, ndinav::PivotRefusal::None},
        {"turned too little", false, 5.0, 0.25, ndinav::PivotRefusal::RotationRangeTooSmall},
    };
    for (const Case& c : cases)
    {
        ndisim::PivotMotion pivot;
        pivot.tool = 0;
        pivot.tip = ndisim::Vec3{2.5, -1.0, -170.0};
        pivot.at = c.onReference ? ndisim::Vec3{30.0, 60.0, -20.0} : ndisim::Vec3{-20.0, 15.0, -1450.0};
        pivot.noiseMm = c.noiseMm;
        pivot.rangeDeg = c.rangeDeg;
        if (c.onReference)
        {
            pivot.onTool = 1;
        }
        // 20 s of a 60 Hz camera.
        std::vector<ndinav::RigidPose> poses;
        for (std::uint32_t frame = 0; frame < 1200; ++frame)
        {
            ndinav::RigidPose pose =
                asReported(ndisim::reportedPivotPose(pivot, 3, ndisim::Workspace::Optical, frame));
            if (c.onReference)
            {
                pose = ndinav::relativePose(
                    asReported(ndisim::toolPose(3, 1, ndisim::Workspace::Optical, frame)), pose);
            }
            poses.push_back(pose);
        }
        const ndinav::PivotResult r = ndinav::calibratePivot(poses);
        EXPECT_EQ(r.refusal, c.expected) << c.name << ": " << r.reason;
        if (c.expected != ndinav::PivotRefusal::None)
        {
            continue;
        }
        EXPECT_LT(distance(r.tip, pivot.tip), c.noiseMm > 0.0 ? 0.2 : 1e-3) << c.name;
        EXPECT_LT(distance(r.pivot, pivot.at), c.noiseMm > 0.0 ? 0.2 : 1e-3) << c.name;
        if (c.noiseMm > 0.0)
        {
            EXPECT_NEAR(r.rmsMm, c.noiseMm, 0.2 * c.noiseMm) << c.name;
        }
        // Opposite tilts of ±range are not quite reached at the same swing in sampled frames.
        EXPECT_NEAR(r.rotationRangeDeg, 2.0 * c.rangeDeg - 1.0, 1.5) << c.name;
    }
}

} // namespace
