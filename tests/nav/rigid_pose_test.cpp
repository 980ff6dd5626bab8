// Tip positions and reference-relative poses against cases worked out by hand.

#include <ndinav/RigidPose.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace ndinav;

namespace
{

const double kHalf = std::sqrt(0.5); // cos 45° = sin 45°

void expectNear(const Vec3& actual, const Vec3& expected, double tolerance, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " axis " << i;
    }
}

void expectNear(const Quat& actual, const Quat& expected, double tolerance, const std::string& what)
{
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
    }
}

struct TipCase
{
    std::string name;
    RigidPose pose;
    Vec3 tip;
    Vec3 expected;
};

TEST(TipPosition, MatchesHandWorkedCases)
{
    const std::vector<TipCase> cases = {
        {"identity", {}, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}},
        {"pure translation",
         {{1, 0, 0, 0}, {10.0, -20.0, -1500.0}},
         {0.0, 0.0, -150.0},
         {10.0, -20.0, -1650.0}},
        // 90° about x takes y to z.
        {"90 degrees about x", {{kHalf, kHalf, 0, 0}, {1.0, 2.0, 3.0}}, {0.0, 10.0, 0.0}, {1.0, 2.0, 13.0}},
        // 90° about z takes x to y.
        {"90 degrees about z", {{kHalf, 0, 0, kHalf}, {0.0, 0.0, 0.0}}, {5.0, 0.0, 7.0}, {0.0, 5.0, 7.0}},
        // 180° about y takes x to -x and z to -z; the quaternion's sign does not matter.
        {"180 degrees about y, negated",
         {{0, 0, -1, 0}, {0.0, 0.0, 100.0}},
         {1.0, 2.0, 3.0},
         {-1.0, 2.0, 97.0}},
        // Not of unit length: normalised first.
        {"unnormalised",
         {{2.0 * kHalf, 0, 0, 2.0 * kHalf}, {0.0, 0.0, 0.0}},
         {1.0, 0.0, 0.0},
         {0.0, 1.0, 0.0}},
    };
    for (const TipCase& c : cases)
    {
        expectNear(transformPoint(c.pose, c.tip), c.expected, 1e-12, c.name);
    }
}

struct RelativeCase
{
    std::string name;
    RigidPose reference;
    RigidPose tool;
    RigidPose expected;
};

TEST(RelativePose, MatchesHandWorkedCases)
{
    const std::vector<RelativeCase> cases = {
        {"identity reference", {}, {{kHalf, kHalf, 0, 0}, {1, 2, 3}}, {{kHalf, kHalf, 0, 0}, {1, 2, 3}}},
        {"same pose",
         {{kHalf, 0, kHalf, 0}, {5, 6, 7}},
         {{kHalf, 0, kHalf, 0}, {5, 6, 7}},
         {{1, 0, 0, 0}, {0, 0, 0}}},
        {"pure translation",
         {{1, 0, 0, 0}, {10, 20, 30}},
         {{1, 0, 0, 0}, {15, 20, 30}},
         {{1, 0, 0, 0}, {5, 0, 0}}},
        // Reference turned 90° about z at (100, 0, 0): camera +y is the reference's +x, so a tool 50 mm
        // along camera y is 50 mm along the reference's x, and the tool's unturned frame is turned -90°.
        {"90 degrees about z",
         {{kHalf, 0, 0, kHalf}, {100, 0, 0}},
         {{1, 0, 0, 0}, {100, 50, 0}},
         {{kHalf, 0, 0, -kHalf}, {50, 0, 0}}},
        // Both turned 90° about x: no relative rotation; the camera offset (0, 0, 10) is the
        // reference's +y, R_x(90)ᵀ (0, 0, 10) = (0, 10, 0).
        {"both 90 degrees about x",
         {{kHalf, kHalf, 0, 0}, {0, 0, 0}},
         {{kHalf, kHalf, 0, 0}, {0, 0, 10}},
         {{1, 0, 0, 0}, {0, 10, 0}}},
    };
    for (const RelativeCase& c : cases)
    {
        const RigidPose r = relativePose(c.reference, c.tool);
        expectNear(r.translation, c.expected.translation, 1e-12, c.name);
        expectNear(r.rotation, c.expected.rotation, 1e-12, c.name);
        EXPECT_GE(r.rotation[0], 0.0) << c.name;
    }
}

TEST(RelativePose, RecoversAKnownPoseOnAMovingReference)
{
    // The tool sits at a fixed pose in the reference's coordinates; wherever the reference goes,
    // T_ref⁻¹ (T_ref T_rel) gives T_rel back, and the tip seen from the reference stays put.
    const RigidPose inReference{canonical({0.9, 0.1, -0.3, 0.2}), {12.0, -40.0, 75.0}};
    const Vec3 tip{0.0, 0.0, -160.0};
    const Vec3 tipInReference = transformPoint(inReference, tip);
    for (int k = 0; k < 50; ++k)
    {
        const double a = 0.13 * k;
        const RigidPose reference{
            canonical({std::cos(a), std::sin(a) * 0.6, std::sin(a) * 0.0, std::sin(a) * 0.8}),
            {100.0 * std::sin(a), -50.0 + k, -1500.0 + 30.0 * std::cos(a)}};
        const RigidPose tool = compose(reference, inReference);
        const RigidPose back = relativePose(reference, tool);
        expectNear(back.translation, inReference.translation, 1e-9, "frame " + std::to_string(k));
        expectNear(back.rotation, inReference.rotation, 1e-12, "frame " + std::to_string(k));
        expectNear(transformPoint(back, tip), tipInReference, 1e-9, "tip at frame " + std::to_string(k));
        // And the camera-space tip is the reference's view of it carried back.
        expectNear(transformPoint(tool, tip), transformPoint(reference, tipInReference), 1e-9, "camera tip");
    }
}

TEST(RigidPose, InverseUndoesThePose)
{
    const RigidPose pose{canonical({0.3, -0.5, 0.7, 0.1}), {3.0, -4.0, 1200.0}};
    const RigidPose none = compose(inverse(pose), pose);
    expectNear(none.translation, {0, 0, 0}, 1e-9, "translation");
    expectNear(none.rotation, {1, 0, 0, 0}, 1e-12, "rotation");
    expectNear(transformPoint(inverse(pose), transformPoint(pose, {7, 8, 9})), {7, 8, 9}, 1e-9, "point");
}

TEST(RigidPose, AngleBetweenOrientations)
{
    EXPECT_NEAR(angleBetweenDeg({1, 0, 0, 0}, {kHalf, kHalf, 0, 0}), 90.0, 1e-9);
    EXPECT_NEAR(angleBetweenDeg({kHalf, 0, kHalf, 0}, {kHalf, 0, -kHalf, 0}), 180.0, 1e-6);
    // q and -q: no turn at all.
    EXPECT_NEAR(angleBetweenDeg({0.5, 0.5, 0.5, 0.5}, {-0.5, -0.5, -0.5, -0.5}), 0.0, 1e-6);
    EXPECT_NEAR(angleBetweenDeg({1, 0, 0, 0}, {std::cos(0.5 * 0.5236), 0, 0, std::sin(0.5 * 0.5236)}), 30.0,
                1e-3);
}

} // namespace
