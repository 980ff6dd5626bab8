#pragma once
// Rigid poses as the tracker reports them (a unit quaternion and a translation in mm) and the
// arithmetic navigation needs on them. Pure functions: no state, no I/O, no errors.

#include <array>

namespace ndinav
{

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>; // qw, qx, qy, qz

// Maps a point in the tool's (child's) coordinates to the parent's: p_parent = R(rotation) p + translation.
struct RigidPose
{
    Quat rotation{1.0, 0.0, 0.0, 0.0}; // unit quaternion, scalar first
    Vec3 translation{};                // mm
};

// The point given in the pose's child coordinates, in its parent's coordinates (mm): a tip position
// from a tool pose and the tip offset in tool coordinates.
Vec3 transformPoint(const RigidPose& pose, const Vec3& point);

// The inverse pose (parent to child).
RigidPose inverse(const RigidPose& pose);

// a · b: first b, then a (b's child to a's parent). The rotation is normalised, qw >= 0.
RigidPose compose(const RigidPose& a, const RigidPose& b);

// The tool's pose in the reference's coordinates, T_ref⁻¹ · T_tool, both poses of the same frame
// and the same parent (the camera). The rotation is normalised, qw >= 0.
RigidPose relativePose(const RigidPose& reference, const RigidPose& tool);

// The angle of the rotation that turns orientation a into orientation b, degrees in [0, 180].
double angleBetweenDeg(const Quat& a, const Quat& b);

// The same rotation with unit length and qw >= 0 (q and -q are the same rotation).
Quat canonical(const Quat& q);

} // namespace ndinav
