#pragma once
// Pivot calibration: a tool turned about its tip resting in a divot gives poses T_i with
// R_i · tip + t_i = pivot for every i. The least-squares solution gives the tip offset (tool
// coordinates) and the pivot point (the poses' parent coordinates: the camera, or a reference tool).

#include <ndinav/RigidPose.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ndinav
{

// What a calibration must reach to be trusted.
struct PivotLimits
{
    // Fewer poses (after outlier rejection) than this cannot average the noise out: 5 s of a 20 Hz camera.
    std::size_t minPoses = 100;
    // The tip offset along the tool's axis is only fixed by turning: below this range of orientations
    // (the largest angle between two poses used) a few tenths of a millimetre of noise move the tip by
    // millimetres.
    double minRotationRangeDeg = 20.0;
    // A tip that rests in a divot gives residuals of the tracker's noise (a few tenths of a mm); above
    // this the tip slid or the tool bent.
    double maxRmsMm = 1.0;
};

// Outlier rejection: after each solve, poses whose residual exceeds kOutlierFactor times the median
// residual (and kOutlierFloorMm) are dropped and the solve repeated, at most kOutlierRounds times.
// The median is unmoved by up to half the poses being bad (a slip, a reflection, a mis-fit), unlike
// the RMS; with the tracker's normal noise a residual of 4 medians (about 6 sigma) does not occur.
inline constexpr double kOutlierFactor = 4.0;
inline constexpr double kOutlierFloorMm = 0.1;
inline constexpr int kOutlierRounds = 10;
// The turns must span two directions: the smallest singular value of the stacked system relative to
// the largest, below this the poses turn about one axis only and the tip along it is not fixed.
inline constexpr double kMinConditioning = 1e-3;

enum class PivotRefusal
{
    None,
    TooFewPoses,
    RotationRangeTooSmall,
    OneAxisOnly,
    RmsTooLarge,
};

struct PivotResult
{
    PivotRefusal refusal = PivotRefusal::None;
    std::string reason;            // why the data were refused; empty when accepted
    Vec3 tip{};                    // tip offset in tool coordinates, mm
    Vec3 pivot{};                  // pivot point in the poses' parent coordinates, mm
    double rmsMm = 0.0;            // RMS of |R_i tip + t_i - pivot| over the poses used
    double rotationRangeDeg = 0.0; // largest angle between two orientations used
    std::size_t posesUsed = 0;
    std::size_t posesRejected = 0; // outliers
    bool accepted() const { return refusal == PivotRefusal::None; }
};

// Solves, rejects outliers, and checks the limits. The solution is filled in also when refused
// (except for too few poses), so that a user sees how far off it was.
PivotResult calibratePivot(const std::vector<RigidPose>& poses, const PivotLimits& limits = {});

// Collects poses for a calibration and tells the progress as they come, cheaply: the normal
// equations are summed up as poses arrive, the rotation range grows by one pass per pose.
class PivotCollector
{
public:
    void add(const RigidPose& pose);
    std::size_t size() const { return m_poses.size(); }
    double rotationRangeDeg() const { return m_rangeDeg; }
    // RMS residual of the least-squares fit to all poses so far (no outlier rejection), mm; 0 for
    // fewer than two poses or turns about one axis.
    double currentRmsMm() const;
    const std::vector<RigidPose>& poses() const { return m_poses; }

private:
    std::vector<RigidPose> m_poses;
    double m_rangeDeg = 0.0;
    std::array<double, 36> m_ata{}; // AᵀA of the stacked system [R_i  -I], row-major 6×6
    std::array<double, 6> m_atb{};  // Aᵀb, b_i = -t_i
    double m_btb = 0.0;
};

} // namespace ndinav
