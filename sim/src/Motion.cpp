/*
 * Computes where simulated tools and markers are at a given frame, purely from a seed, a tool
 * index, a workspace and the frame number. Nothing is kept between calls, so frames can be asked
 * for in any order and repeat exactly. trajectoryFor draws the parameters of a motion and poseAt
 * evaluates them; pivotPose instead swings a tool about its tip, and reportedPivotPose adds noise
 * to that. The draws come from one running state, so adding or reordering one changes the values
 * after it.
 */
#include "ndisim/Motion.h"

#include <cmath>

namespace ndisim
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// Steps the caller's state by a fixed odd constant and returns a scrambled copy, so successive
// calls give successive draws.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [lo, hi).
double uniform(std::uint64_t& state, double lo, double hi)
{
    // The top 53 bits fit a double exactly; scaled by 2^-53 they lie in [0, 1), so an even split
    // lands midway: 0.5 on [-150, 150) gives 0.
    const double unit = static_cast<double>(splitmix(state) >> 11) * (1.0 / 9007199254740992.0);
    return lo + (hi - lo) * unit;
}

double wave(double amplitude, double period, double phase, std::uint32_t frame)
{
    return amplitude * std::sin(kTwoPi * static_cast<double>(frame) / period + phase);
}

// Hamilton product: the result rotates by b first and then by a, so the argument order matters.
Quaternion multiply(const Quaternion& a, const Quaternion& b)
{
    return Quaternion{a.q0 * b.q0 - a.qx * b.qx - a.qy * b.qy - a.qz * b.qz,
                      a.q0 * b.qx + a.qx * b.q0 + a.qy * b.qz - a.qz * b.qy,
                      a.q0 * b.qy - a.qx * b.qz + a.qy * b.q0 + a.qz * b.qx,
                      a.q0 * b.qz + a.qx * b.qy - a.qy * b.qx + a.qz * b.q0};
}

Vec3 cross(const Vec3& a, const Vec3& b)
{
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Divides by the length, so v must not be zero.
Vec3 unit(const Vec3& v)
{
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Vec3{v.x / n, v.y / n, v.z / n};
}

// Standard normal draw from two uniforms (Box-Muller).
double gaussian(std::uint64_t& state)
{
    // The added 1 keeps u1 above zero, where the logarithm would be infinite.
    const double u1 = (static_cast<double>(splitmix(state) >> 11) + 1.0) * (1.0 / 9007199254740993.0);
    const double u2 = static_cast<double>(splitmix(state) >> 11) * (1.0 / 9007199254740992.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

} // namespace

Trajectory trajectoryFor(std::uint64_t seed, unsigned toolIndex, Workspace workspace)
{
    // The tool index goes through the mixer: a plain offset of the golden-ratio step would make
    // tool k+1's draws tool k's draws shifted by one (one tool's y becoming the next one's x).
    std::uint64_t key = seed * 0x100000001B3ull + 0x5EEDull;
    std::uint64_t state = splitmix(key) ^ (static_cast<std::uint64_t>(toolIndex) * 0xD1B54A32D192ED03ull);
    state = splitmix(state);
    Trajectory t;
    const bool optical = workspace == Workspace::Optical;
    const double spread = optical ? 150.0 : 60.0;
    // Braces evaluate their elements left to right, which fixes the draw order x, y, z; function
    // arguments in parentheses would leave it open.
    t.centre = Vec3{uniform(state, -spread, spread), uniform(state, -spread, spread),
                    optical ? uniform(state, -1700.0, -1300.0) : uniform(state, -300.0, -200.0)};
    const double amp = optical ? 80.0 : 40.0;
    t.amplitude =
        Vec3{uniform(state, amp * 0.3, amp), uniform(state, amp * 0.3, amp), uniform(state, amp * 0.3, amp)};
    t.periodFrames =
        Vec3{uniform(state, 200.0, 600.0), uniform(state, 200.0, 600.0), uniform(state, 300.0, 900.0)};
    t.phase = Vec3{uniform(state, 0.0, kTwoPi), uniform(state, 0.0, kTwoPi), uniform(state, 0.0, kTwoPi)};
    // z is at least 0.2, so the length divided by below cannot be zero.
    Vec3 axis{uniform(state, -1.0, 1.0), uniform(state, -1.0, 1.0), uniform(state, 0.2, 1.0)};
    const double norm = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    t.axis = Vec3{axis.x / norm, axis.y / norm, axis.z / norm};
    t.baseAngle = uniform(state, -1.0, 1.0);
    t.angleAmplitude = uniform(state, 0.2, 0.8);
    t.anglePeriodFrames = uniform(state, 300.0, 800.0);
    t.baseError = uniform(state, 0.08, 0.3);
    return t;
}

Pose poseAt(const Trajectory& t, std::uint32_t frame)
{
    Pose pose;
    pose.translation = Vec3{t.centre.x + wave(t.amplitude.x, t.periodFrames.x, t.phase.x, frame),
                            t.centre.y + wave(t.amplitude.y, t.periodFrames.y, t.phase.y, frame),
                            t.centre.z + wave(t.amplitude.z, t.periodFrames.z, t.phase.z, frame)};
    const double angle = t.baseAngle + wave(t.angleAmplitude, t.anglePeriodFrames, 0.0, frame);
    const double s = std::sin(angle / 2.0);
    // An angle enters a quaternion by its half; with the unit axis from trajectoryFor the result
    // has unit length, as transformPoint needs.
    pose.rotation = Quaternion{std::cos(angle / 2.0), t.axis.x * s, t.axis.y * s, t.axis.z * s};
    // The smaller swing for low base errors keeps the value positive: 0.08 goes down to 0.055, and
    // one just above 0.1 to about 0.05.
    pose.error = t.baseError + wave(0.05, 97.0, t.phase.x, frame) * (t.baseError > 0.1 ? 1.0 : 0.5);
    return pose;
}

Pose toolPose(std::uint64_t seed, unsigned toolIndex, Workspace workspace, std::uint32_t frame)
{
    return poseAt(trajectoryFor(seed, toolIndex, workspace), frame);
}

// Rotates first, then translates. A quarter turn about z (q0 = qz = 0.707) takes (1, 0, 0) to (0,
// 1, 0): cy is 0.707 and dx is -0.5, so x = 1 - 1 and y = 2 * 0.5.
Vec3 transformPoint(const Pose& pose, const Vec3& p)
{
    const Quaternion& q = pose.rotation;
    // v' = v + 2 w (u x v) + 2 u x (u x v), u = (qx, qy, qz)
    const double cx = q.qy * p.z - q.qz * p.y;
    const double cy = q.qz * p.x - q.qx * p.z;
    const double cz = q.qx * p.y - q.qy * p.x;
    const double dx = q.qy * cz - q.qz * cy;
    const double dy = q.qz * cx - q.qx * cz;
    const double dz = q.qx * cy - q.qy * cx;
    return Vec3{p.x + 2.0 * (q.q0 * cx + dx) + pose.translation.x,
                p.y + 2.0 * (q.q0 * cy + dy) + pose.translation.y,
                p.z + 2.0 * (q.q0 * cz + dz) + pose.translation.z};
}

// Keeps the tool's tip on pivot.at while the tool tilts around it. The tilt is zero at frame 0, so
// the motion starts from the base orientation.
Pose pivotPose(const PivotMotion& pivot, std::uint64_t seed, Workspace workspace, std::uint32_t frame)
{
    const Trajectory t = trajectoryFor(seed, pivot.tool, workspace);
    const double s0 = std::sin(t.baseAngle / 2.0);
    const Quaternion base{std::cos(t.baseAngle / 2.0), t.axis.x * s0, t.axis.y * s0, t.axis.z * s0};

    // Two tilt axes perpendicular to the tip offset (to z for a tip at the origin).
    const bool noTip = pivot.tip.x == 0.0 && pivot.tip.y == 0.0 && pivot.tip.z == 0.0;
    const Vec3 along = noTip ? Vec3{0.0, 0.0, 1.0} : unit(pivot.tip);
    // Crossing with a nearly parallel axis would give a vector close to zero, so a tip mostly
    // along x is crossed with y instead. A tip of (0, 0, -150) gives u = (0, -1, 0) and v = (-1,
    // 0, 0).
    const Vec3 u =
        unit(std::abs(along.x) < 0.9 ? cross(along, Vec3{1.0, 0.0, 0.0}) : cross(along, Vec3{0.0, 1.0, 0.0}));
    const Vec3 v = cross(along, u);
    const double direction = kTwoPi * static_cast<double>(frame) / kPivotCirclePeriodFrames;
    const double tilt = pivot.rangeDeg * (kTwoPi / 360.0) *
                        std::sin(kTwoPi * static_cast<double>(frame) / kPivotSwingPeriodFrames);
    const double c = std::cos(direction);
    const double sd = std::sin(direction);
    const double st = std::sin(tilt / 2.0);
    // The axis circles in the plane of u and v. Both are unit length and perpendicular, so the mix
    // is a unit axis too.
    const Quaternion turn{std::cos(tilt / 2.0), (c * u.x + sd * v.x) * st, (c * u.y + sd * v.y) * st,
                          (c * u.z + sd * v.z) * st};

    // In the divot's coordinates: R = base · turn, t = at - R tip.
    Pose local;
    // turn is applied first because its axes were built from the tip in the tool's own
    // coordinates.
    local.rotation = multiply(base, turn);
    const Vec3 tipTurned = transformPoint(Pose{local.rotation, Vec3{}, 0.0}, pivot.tip);
    local.translation = Vec3{pivot.at.x - tipTurned.x, pivot.at.y - tipTurned.y, pivot.at.z - tipTurned.z};
    local.error = t.baseError;
    if (!pivot.onTool)
    {
        return local;
    }
    // pivot.at is then a point on the reference tool, so the pivoting tool is carried along with
    // that tool's ordinary motion.
    const Pose reference = toolPose(seed, *pivot.onTool, workspace, frame);
    Pose out;
    out.rotation = multiply(reference.rotation, local.rotation);
    out.translation = transformPoint(reference, local.translation);
    out.error = local.error;
    return out;
}

Vec3 pivotNoise(const PivotMotion& pivot, std::uint64_t seed, std::uint32_t frame)
{
    if (pivot.noiseMm <= 0.0)
    {
        return Vec3{};
    }
    // Seed, tool and frame all enter the state, so asking again for the same frame gives the same
    // noise.
    std::uint64_t state = (seed * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(pivot.tool) << 40) ^
                          (static_cast<std::uint64_t>(frame) * 0xD1B54A32D192ED03ull);
    splitmix(state);
    // Splits the total over three axes so that noiseMm is the RMS length of the offset: 0.3 gives
    // about 0.173 per axis.
    const double sigma = pivot.noiseMm / std::sqrt(3.0);
    const double x = gaussian(state) * sigma;
    const double y = gaussian(state) * sigma;
    const double z = gaussian(state) * sigma;
    return Vec3{x, y, z};
}

Pose reportedPivotPose(const PivotMotion& pivot, std::uint64_t seed, Workspace workspace, std::uint32_t frame)
{
    Pose pose = pivotPose(pivot, seed, workspace, frame);
    const Vec3 noise = pivotNoise(pivot, seed, frame);
    pose.translation =
        Vec3{pose.translation.x + noise.x, pose.translation.y + noise.y, pose.translation.z + noise.z};
    return pose;
}

std::vector<Vec3> markerPattern(unsigned toolIndex)
{
    // Distinct, asymmetric geometries so that tools cannot be confused.
    const double s = 10.0 * static_cast<double>(toolIndex % 5);
    return {Vec3{0.0, 0.0, 0.0}, Vec3{0.0, 50.0 + s, 0.0}, Vec3{-25.0 - s / 2.0, 100.0 + s, 0.0},
            Vec3{25.0 + s, 135.0 + s, 0.0}};
}

std::vector<Vec3> toolMarkers(const Pose& pose, unsigned toolIndex)
{
    std::vector<Vec3> out;
    for (const Vec3& p : markerPattern(toolIndex))
    {
        out.push_back(transformPoint(pose, p));
    }
    return out;
}

std::vector<Marker> strayMarkers(std::uint64_t seed, unsigned count, std::uint32_t frame)
{
    std::vector<Marker> out;
    out.reserve(count);
    for (unsigned k = 0; k < count; ++k)
    {
        // Each marker has its own state made from k, so a larger count leaves the earlier markers
        // where they were.
        std::uint64_t state = seed * 0xD1B54A32D192ED03ull + k * 0xABCDEF1234567ull + 0x57AAull;
        const double cx = uniform(state, -300.0, 300.0);
        const double cy = uniform(state, -300.0, 300.0);
        const double cz = uniform(state, -2000.0, -1000.0);
        const double period = uniform(state, 400.0, 1200.0);
        const double phase = uniform(state, 0.0, kTwoPi);
        // Markers 3, 7, 11 and so on are pushed 1500 further along negative z and flagged as out
        // of volume.
        const bool outside = k % 4 == 3;
        Marker m;
        m.position = Vec3{cx + wave(20.0, period, phase, frame), cy + wave(20.0, period * 1.3, phase, frame),
                          (outside ? cz - 1500.0 : cz) + wave(10.0, period * 0.7, phase, frame)};
        m.outOfVolume = outside;
        out.push_back(m);
    }
    return out;
}

} // namespace ndisim
