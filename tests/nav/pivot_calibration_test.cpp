// Pivot calibration on synthetic pivots with a known tip and pivot point: exact, noisy, with
// outliers, and the data it must refuse.

#include <ndinav/PivotCalibration.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace ndinav;

namespace
{

constexpr double kPi = 3.141592653589793;
const Vec3 kTip{4.0, -3.0, -160.0};
const Vec3 kPivot{25.0, -40.0, -1500.0};

Quat axisAngle(double x, double y, double z, double angle)
{
    const double n = std::sqrt(x * x + y * y + z * z);
    const double s = std::sin(angle / 2.0) / n;
    return Quat{std::cos(angle / 2.0), x * s, y * s, z * s};
}

// A tool turned about its tip at kPivot: tilted up to `tiltDeg` in a direction that circles round;
// `twoDirections` false turns it about one fixed axis only.
struct Sweep
{
    std::size_t count = 600;
    double tiltDeg = 30.0;
    double noiseMm = 0.0; // RMS length of a position error
    bool twoDirections = true;
    unsigned seed = 7;
};

std::vector<RigidPose> pivotPoses(const Sweep& sweep)
{
    std::mt19937 random(sweep.seed);
    std::normal_distribution<double> gauss(0.0, sweep.noiseMm / std::sqrt(3.0));
    const Quat base = axisAngle(1.0, 0.2, 0.0, 2.6);
    std::vector<RigidPose> poses;
    for (std::size_t k = 0; k < sweep.count; ++k)
    {
        const double direction = sweep.twoDirections ? 2.0 * kPi * static_cast<double>(k) / 97.0 : 0.0;
        const double tilt =
            sweep.tiltDeg * kPi / 180.0 * std::sin(2.0 * kPi * static_cast<double>(k) / 251.0);
        RigidPose turn{axisAngle(std::cos(direction), std::sin(direction), 0.0, tilt), {}};
        RigidPose pose = compose(RigidPose{base, {}}, turn);
        const Vec3 tipNow = transformPoint(pose, kTip);
        for (int i = 0; i < 3; ++i)
        {
            pose.translation[i] = kPivot[i] - tipNow[i] + gauss(random);
        }
        poses.push_back(pose);
    }
    return poses;
}

double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(PivotCalibration, ExactPosesGiveTheTipAndPivotExactly)
{
    const PivotResult r = calibratePivot(pivotPoses({}));
    ASSERT_TRUE(r.accepted()) << r.reason;
    EXPECT_LT(distance(r.tip, kTip), 1e-8);
    EXPECT_LT(distance(r.pivot, kPivot), 1e-8);
    EXPECT_LT(r.rmsMm, 1e-8);
    EXPECT_EQ(r.posesUsed, 600u);
    EXPECT_EQ(r.posesRejected, 0u);
    // Tilts of ±30° in opposite directions: 60° apart.
    EXPECT_NEAR(r.rotationRangeDeg, 60.0, 0.5);
    EXPECT_TRUE(r.reason.empty());
}

TEST(PivotCalibration, NoisyPosesGiveTheTipWithinTheNoiseAndTheNoiseAsRms)
{
    Sweep sweep;
    sweep.noiseMm = 0.25;
    const PivotResult r = calibratePivot(pivotPoses(sweep));
    ASSERT_TRUE(r.accepted()) << r.reason;
    EXPECT_LT(distance(r.tip, kTip), 0.1);
    EXPECT_LT(distance(r.pivot, kPivot), 0.1);
    // The RMS residual estimates the RMS length of the position error (6 of 1800 degrees of freedom fitted).
    EXPECT_NEAR(r.rmsMm, 0.25, 0.025);
    EXPECT_LT(r.posesRejected, 3u);
}

TEST(PivotCalibration, OutliersAreDroppedAndDoNotMoveTheTip)
{
    Sweep sweep;
    sweep.noiseMm = 0.25;
    std::vector<RigidPose> poses = pivotPoses(sweep);
    // One pose in ten slipped by 5 to 40 mm.
    for (std::size_t k = 0; k < poses.size(); k += 10)
    {
        poses[k].translation[0] += 5.0 + static_cast<double>(k % 36);
    }
    const PivotResult r = calibratePivot(poses);
    ASSERT_TRUE(r.accepted()) << r.reason;
    EXPECT_GE(r.posesRejected, 60u);
    EXPECT_LE(r.posesRejected, 63u);
    EXPECT_LT(distance(r.tip, kTip), 0.1);
    EXPECT_NEAR(r.rmsMm, 0.25, 0.03);

    // Without rejection the same poses would have been far off: the rejection is what saves it.
    PivotCollector all;
    for (const RigidPose& p : poses)
    {
        all.add(p);
    }
    EXPECT_GT(all.currentRmsMm(), 2.0);
}

struct RefusalCase
{
    std::string name;
    Sweep sweep;
    PivotRefusal refusal;
    std::string reasonStart;
};

TEST(PivotCalibration, RefusesDataItCannotTrustWithTheReason)
{
    const std::vector<RefusalCase> cases = {
        {"too few poses",
         {50, 30.0, 0.25, true, 1},
         PivotRefusal::TooFewPoses,
         "too few poses: 50 collected, at least 100 needed"},
        {"small rotation range",
         {600, 5.0, 0.25, true, 2},
         PivotRefusal::RotationRangeTooSmall,
         "rotation range too small: 9."},
        {"turned about one axis",
         {600, 30.0, 0.25, false, 3},
         PivotRefusal::OneAxisOnly,
         "the tool turned about one axis only"},
        {"noise over the maximum",
         {600, 30.0, 2.0, true, 4},
         PivotRefusal::RmsTooLarge,
         "RMS residual too large: 1.9"},
    };
    for (const RefusalCase& c : cases)
    {
        const PivotResult r = calibratePivot(pivotPoses(c.sweep));
        EXPECT_FALSE(r.accepted()) << c.name;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        EXPECT_EQ(r.reason.rfind(c.reasonStart, 0), 0u) << c.name << ": " << r.reason;
    }
}

TEST(PivotCalibration, LimitsCanBeTightened)
{
    Sweep sweep;
    sweep.noiseMm = 0.25;
    PivotLimits strict;
    strict.maxRmsMm = 0.1;
    const PivotResult r = calibratePivot(pivotPoses(sweep), strict);
    EXPECT_EQ(r.refusal, PivotRefusal::RmsTooLarge);
    // The solution is still given, so the user sees how far off it was.
    EXPECT_LT(distance(r.tip, kTip), 0.1);
}

TEST(PivotCollector, ProgressAgreesWithTheFullSolve)
{
    Sweep sweep;
    sweep.noiseMm = 0.25;
    const std::vector<RigidPose> poses = pivotPoses(sweep);
    PivotCollector collector;
    EXPECT_EQ(collector.currentRmsMm(), 0.0);
    for (const RigidPose& p : poses)
    {
        collector.add(p);
    }
    const PivotResult r = calibratePivot(poses);
    EXPECT_EQ(collector.size(), poses.size());
    EXPECT_NEAR(collector.rotationRangeDeg(), r.rotationRangeDeg, 1e-9);
    EXPECT_NEAR(collector.currentRmsMm(), r.rmsMm, 0.005);
}

} // namespace
