/*
 * Does pose arithmetic with quaternions directly, without building matrices. The public functions
 * bring input rotations to unit length through canonical before using them, because conjugate and
 * rotate are right only for unit quaternions.
 */
#include "ndinav/RigidPose.h"

#include <algorithm>
#include <cmath>

namespace ndinav
{

namespace
{

constexpr double kDegPerRad = 57.29577951308232;

// The order matters: the product turns by b first, then by a.
Quat multiply(const Quat& a, const Quat& b)
{
    return Quat{a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
                a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
                a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
                a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

Quat conjugate(const Quat& q)
{
    return Quat{q[0], -q[1], -q[2], -q[3]};
}

// v' = v + 2 w (u x v) + 2 u x (u x v), u = (qx, qy, qz); q of unit length.
Vec3 rotate(const Quat& q, const Vec3& v)
{
    const double cx = q[2] * v[2] - q[3] * v[1];
    const double cy = q[3] * v[0] - q[1] * v[2];
    const double cz = q[1] * v[1] - q[2] * v[0];
    const double dx = q[2] * cz - q[3] * cy;
    const double dy = q[3] * cx - q[1] * cz;
    const double dz = q[1] * cy - q[2] * cx;
    return Vec3{v[0] + 2.0 * (q[0] * cx + dx), v[1] + 2.0 * (q[0] * cy + dy), v[2] + 2.0 * (q[0] * cz + dz)};
}

} // namespace

// A zero quaternion becomes the identity rotation. For (-3, 0, 4, 0) the norm is 5 and s is -0.2,
// giving (0.6, 0, -0.8, 0).
Quat canonical(const Quat& q)
{
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (norm == 0.0)
    {
        return Quat{1.0, 0.0, 0.0, 0.0};
    }
    const double s = (q[0] < 0.0 ? -1.0 : 1.0) / norm;
    return Quat{q[0] * s, q[1] * s, q[2] * s, q[3] * s};
}

Vec3 transformPoint(const RigidPose& pose, const Vec3& point)
{
    const Vec3 r = rotate(canonical(pose.rotation), point);
    return Vec3{r[0] + pose.translation[0], r[1] + pose.translation[1], r[2] + pose.translation[2]};
}

// Solving p' = R p + t for p gives Rᵀp' - Rᵀt, so the translation is turned back and negated.
RigidPose inverse(const RigidPose& pose)
{
    RigidPose out;
    out.rotation = conjugate(canonical(pose.rotation));
    const Vec3 r = rotate(out.rotation, pose.translation);
    out.translation = Vec3{-r[0], -r[1], -r[2]};
    out.rotation = canonical(out.rotation);
    return out;
}

RigidPose compose(const RigidPose& a, const RigidPose& b)
{
    RigidPose out;
    out.rotation = canonical(multiply(canonical(a.rotation), canonical(b.rotation)));
    out.translation = transformPoint(a, b.translation);
    return out;
}

RigidPose relativePose(const RigidPose& reference, const RigidPose& tool)
{
    return compose(inverse(reference), tool);
}

double angleBetweenDeg(const Quat& a, const Quat& b)
{
    const Quat p = canonical(a);
    const Quat q = canonical(b);
    // The dot product is the cosine of half the angle; abs makes q and -q count as one
    // orientation. Identity against 90 degrees about z gives 0.7071, hence 2 × 45 = 90.
    const double dot = std::abs(p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3]);
    // Rounding can push the dot product just above 1, where acos would return NaN.
    return 2.0 * std::acos(std::min(dot, 1.0)) * kDegPerRad;
}

} // namespace ndinav
