// The simulator's pivoting tool: its tip stays where it was put, on the camera or on a moving
// reference tool; its tilt and its noise are what the option says.

#include <ndisim/Motion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace ndisim;

namespace
{

double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Tracker coordinates to the pose's own.
Vec3 intoPose(const Pose& pose, const Vec3& p)
{
    // A point x of the pose lies at R x + t, so the way back subtracts t first and then rotates by
    // the conjugate, which is the inverse for a unit quaternion. The zero translation makes
    // transformPoint rotate only.
    const Quaternion q = pose.rotation;
    const Pose inverseRotation{Quaternion{q.q0, -q.qx, -q.qy, -q.qz}, Vec3{}, 0.0};
    return transformPoint(inverseRotation,
                          Vec3{p.x - pose.translation.x, p.y - pose.translation.y, p.z - pose.translation.z});
}

// The dot product is the cosine of half the angle between the rotations: 0.9848 gives 20 degrees.
// abs is needed because q and -q are the same rotation, and min because rounding above 1 would
// make acos return NaN.
double angleDeg(const Quaternion& a, const Quaternion& b)
{
    const double dot = std::abs(a.q0 * b.q0 + a.qx * b.qx + a.qy * b.qy + a.qz * b.qz);
    return 2.0 * std::acos(std::min(dot, 1.0)) * 180.0 / 3.141592653589793;
}

struct PivotCase
{
    std::string name;
    PivotMotion pivot;
};

TEST(PivotMotion, TheTipRestsAtItsPointWhileTheToolTurnsThroughTheRange)
{
    PivotMotion onCamera;
    onCamera.tool = 0;
    onCamera.tip = Vec3{3.0, -2.0, -160.0};
    onCamera.at = Vec3{20.0, 10.0, -1500.0};
    PivotMotion onReference = onCamera;
    onReference.tool = 1;
    // With onTool set, this point is in the reference tool's own coordinates, no longer the
    // tracker's.
    onReference.at = Vec3{40.0, 0.0, 10.0};
    onReference.onTool = 0;
    onReference.rangeDeg = 20.0;
    // With a zero tip the pose's translation itself has to stay at the point.
    PivotMotion noTip = onCamera;
    noTip.tip = Vec3{};
    const std::vector<PivotCase> cases = {
        {"on the camera", onCamera}, {"on a moving reference", onReference}, {"tip at the origin", noTip}};
    for (const PivotCase& c : cases)
    {
        const Pose first = pivotPose(c.pivot, 5, Workspace::Optical, 0);
        double range = 0.0;
        double referenceTravel = 0.0;
        for (std::uint32_t frame = 0; frame < 1200; ++frame)
        {
            const Pose pose = pivotPose(c.pivot, 5, Workspace::Optical, frame);
            const Vec3 tip = transformPoint(pose, c.pivot.tip);
            Vec3 tipInDivot = tip;
            if (c.pivot.onTool)
            {
                // Same seed and frame as the pivot pose, or the tip would be compared with a
                // reference from another moment.
                const Pose reference = toolPose(5, *c.pivot.onTool, Workspace::Optical, frame);
                tipInDivot = intoPose(reference, tip);
                referenceTravel =
                    std::max(referenceTravel, distance(reference.translation,
                                                       toolPose(5, 0, Workspace::Optical, 0).translation));
            }
            ASSERT_LT(distance(tipInDivot, c.pivot.at), 1e-9) << c.name << " frame " << frame;
            if (!c.pivot.onTool)
            {
                // Left out on a reference, whose own turning could add to the angle.
                range = std::max(range, angleDeg(pose.rotation, first.rotation));
            }
        }
        if (c.pivot.onTool)
        {
            // Without this, a reference standing still would let the tip check pass without
            // testing anything.
            EXPECT_GT(referenceTravel, 20.0) << c.name << ": the reference moves";
        }
        else
        {
            // From the middle orientation at frame 0 the tilt goes up to rangeDeg.
            EXPECT_NEAR(range, c.pivot.rangeDeg, 0.5) << c.name;
        }
    }
}

TEST(PivotMotion, NoiseIsSeededWithTheRmsLengthAsked)
{
    PivotMotion pivot;
    pivot.tip = Vec3{0.0, 0.0, -150.0};
    pivot.at = Vec3{0.0, 0.0, -1400.0};
    pivot.noiseMm = 0.25;
    double squares = 0.0;
    Vec3 mean{};
    const std::uint32_t frames = 20000;
    for (std::uint32_t frame = 0; frame < frames; ++frame)
    {
        const Vec3 n = pivotNoise(pivot, 9, frame);
        // Squared length over the three axes together, so 0.25 is the RMS of the whole error
        // vector, not of one axis.
        squares += n.x * n.x + n.y * n.y + n.z * n.z;
        mean = Vec3{mean.x + n.x / frames, mean.y + n.y / frames, mean.z + n.z / frames};
        // The reported pose must be the exact one shifted by this same noise vector.
        const Pose reported = reportedPivotPose(pivot, 9, Workspace::Optical, frame);
        const Pose exact = pivotPose(pivot, 9, Workspace::Optical, frame);
        ASSERT_LT(distance(reported.translation, Vec3{exact.translation.x + n.x, exact.translation.y + n.y,
                                                      exact.translation.z + n.z}),
                  1e-12);
    }
    EXPECT_NEAR(std::sqrt(squares / frames), 0.25, 0.005);
    // The errors must cancel out on average, so that noise does not shift the tool.
    EXPECT_LT(distance(mean, Vec3{}), 0.01);
    // The same seed and frame give the same error; another seed another one.
    EXPECT_EQ(pivotNoise(pivot, 9, 17).x, pivotNoise(pivot, 9, 17).x);
    EXPECT_NE(pivotNoise(pivot, 9, 17).x, pivotNoise(pivot, 10, 17).x);
    pivot.noiseMm = 0.0;
    // Exact comparison: with noise off the error has to be zero, not just small.
    EXPECT_EQ(distance(pivotNoise(pivot, 9, 17), Vec3{}), 0.0);
}

} // namespace
