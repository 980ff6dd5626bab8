#pragma once
// Deterministic motion of simulated tools and stray markers: pure functions of the seed, the
// tool index and the frame number, so a test can compute what any frame must report.

#include "ndisim/Replies.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ndisim
{

struct Quaternion
{
    double q0 = 1.0; // scalar part
    double qx = 0.0;
    double qy = 0.0;
    double qz = 0.0;
};

struct Pose
{
    Quaternion rotation; // unit quaternion, tool to tracker
    Vec3 translation;    // mm
    double error = 0.0;  // RMS fit error, mm
};

// Where the trajectories of a device family sit (tracker coordinates, mm).
enum class Workspace
{
    Optical,         // Polaris: around z = -1500
    Electromagnetic, // Aurora: around z = -250
};

// Parameters of one tool's trajectory, derived from (seed, tool index).
struct Trajectory
{
    Vec3 centre;
    Vec3 amplitude;         // mm
    Vec3 periodFrames;      // period of each axis, frames
    Vec3 phase;             // radians
    Vec3 axis;              // unit rotation axis
    double baseAngle = 0.0; // radians
    double angleAmplitude = 0.0;
    double anglePeriodFrames = 1.0;
    double baseError = 0.1; // mm
};

Trajectory trajectoryFor(std::uint64_t seed, unsigned toolIndex, Workspace workspace);
// Pose of the trajectory at a frame: smooth (sines of the frame number), unit quaternion.
Pose poseAt(const Trajectory& trajectory, std::uint32_t frame);
// Shorthand: poseAt(trajectoryFor(seed, toolIndex, workspace), frame).
Pose toolPose(std::uint64_t seed, unsigned toolIndex, Workspace workspace, std::uint32_t frame);

// Rotates then translates a point given in tool coordinates.
Vec3 transformPoint(const Pose& pose, const Vec3& point);
// The marker geometry of passive tool toolIndex in tool coordinates (4 markers, mm).
std::vector<Vec3> markerPattern(unsigned toolIndex);
// The tool's markers in tracker coordinates at a pose.
std::vector<Vec3> toolMarkers(const Pose& pose, unsigned toolIndex);

// A tool turned about its tip resting at a fixed point, as in a pivot calibration. Its orientation
// is its trajectory's base orientation tilted about axes through the tip, perpendicular to the tip
// offset: the tilt's direction circles round every kPivotCirclePeriodFrames, its angle swings between
// -rangeDeg and +rangeDeg every kPivotSwingPeriodFrames (so two poses are up to 2 rangeDeg apart).
struct PivotMotion
{
    unsigned tool = 0; // tool index, as in ConditionPeriod
    Vec3 tip;          // tip offset, tool coordinates, mm
    Vec3 at;           // where the tip rests: tracker coordinates, or onTool's coordinates
    // Seeded Gaussian error added to each reported position (not to the orientation): independent
    // per axis with sigma noiseMm / sqrt(3), so that noiseMm is the RMS length of the error.
    double noiseMm = 0.0;
    double rangeDeg = 30.0;
    std::optional<unsigned> onTool; // the divot is on this (moving) tool: a patient reference
};

inline constexpr double kPivotCirclePeriodFrames = 180.0;
inline constexpr double kPivotSwingPeriodFrames = 420.0;

// The pivoting tool's exact pose at a frame (tracker coordinates; the reference's pose is its own
// trajectory's), and the pose as reported, with the noise added.
Pose pivotPose(const PivotMotion& pivot, std::uint64_t seed, Workspace workspace, std::uint32_t frame);
Pose reportedPivotPose(const PivotMotion& pivot, std::uint64_t seed, Workspace workspace,
                       std::uint32_t frame);
// The noise added to the position at a frame, mm.
Vec3 pivotNoise(const PivotMotion& pivot, std::uint64_t seed, std::uint32_t frame);

// Stray passive markers at a frame: count markers drifting slowly; every 4th one (index 3, 7, ...)
// lies outside the characterised volume and is flagged so.
std::vector<Marker> strayMarkers(std::uint64_t seed, unsigned count, std::uint32_t frame);

} // namespace ndisim
