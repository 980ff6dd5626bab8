/*
 * Finds the tip offset and pivot point by linear least squares with three equations per pose, in
 * two ways. calibratePivot works on a finished set: it solves, drops outliers and solves again,
 * then measures residual, rotation range and conditioning and tests them against the limits.
 * PivotCollector keeps running sums beside the poses, so currentRmsMm solves a fixed 6×6 system
 * however many poses have come, but outliers stay in.
 */
#include "ndinav/PivotCalibration.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ndinav
{

namespace
{

// toRotationMatrix expects a unit quaternion, hence canonical first. Eigen's constructor takes the
// scalar first, as Quat stores it.
Eigen::Matrix3d rotationMatrix(const Quat& q)
{
    const Quat c = canonical(q);
    return Eigen::Quaterniond(c[0], c[1], c[2], c[3]).toRotationMatrix();
}

Eigen::Vector3d vec(const Vec3& v)
{
    return Eigen::Vector3d(v[0], v[1], v[2]);
}
Vec3 arr(const Eigen::Vector3d& v)
{
    return Vec3{v.x(), v.y(), v.z()};
}

struct Fit
{
    Eigen::Vector3d tip = Eigen::Vector3d::Zero();
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    double conditioning = 0.0; // smallest over largest singular value
};

// Least squares of [R_i  -I] (tip; pivot) = -t_i over the poses picked.
Fit solve(const std::vector<RigidPose>& poses, const std::vector<std::size_t>& picked)
{
    const Eigen::Index rows = static_cast<Eigen::Index>(3 * picked.size());
    Eigen::MatrixXd a(rows, 6);
    Eigen::VectorXd b(rows);
    for (std::size_t k = 0; k < picked.size(); ++k)
    {
        const RigidPose& pose = poses[picked[k]];
        const Eigen::Index r = static_cast<Eigen::Index>(3 * k);
        a.block<3, 3>(r, 0) = rotationMatrix(pose.rotation);
        a.block<3, 3>(r, 3) = -Eigen::Matrix3d::Identity();
        b.segment<3>(r) = -vec(pose.translation);
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd x = svd.solve(b);
    Fit fit;
    fit.tip = x.head<3>();
    fit.pivot = x.tail<3>();
    const Eigen::VectorXd& s = svd.singularValues();
    // With two or more poses there are at least six rows and so six singular values, sorted from
    // largest to smallest. Turning about one axis lets tip and pivot slide together along it
    // without changing the residuals, which drives the last value towards zero.
    fit.conditioning = s(0) > 0.0 ? s(s.size() - 1) / s(0) : 0.0;
    return fit;
}

double residual(const RigidPose& pose, const Fit& fit)
{
    return (rotationMatrix(pose.rotation) * fit.tip + vec(pose.translation) - fit.pivot).norm();
}

// Takes its own copy because nth_element reorders it, while the caller's residuals must stay in
// step with its picked poses. For an even count this is the upper middle value: the third smallest
// of four. The input must not be empty.
double median(std::vector<double> values)
{
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// Compares every pair, so the cost grows with the square of the count: 100 poses take 4950
// comparisons.
double rotationRange(const std::vector<RigidPose>& poses, const std::vector<std::size_t>& picked)
{
    double range = 0.0;
    for (std::size_t i = 0; i < picked.size(); ++i)
    {
        for (std::size_t j = i + 1; j < picked.size(); ++j)
        {
            range = std::max(range, angleBetweenDeg(poses[picked[i]].rotation, poses[picked[j]].rotation));
        }
    }
    return range;
}

// The pattern must consume two doubles, which is why counts are passed as doubles and printed with
// %.0f. Text beyond 159 characters is cut off.
std::string format(const char* pattern, double a, double b)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

} // namespace

PivotResult calibratePivot(const std::vector<RigidPose>& poses, const PivotLimits& limits)
{
    PivotResult result;
    const auto tooFew = [&](std::size_t have, const char* pattern)
    {
        result.refusal = PivotRefusal::TooFewPoses;
        result.reason = format(pattern, static_cast<double>(have), static_cast<double>(limits.minPoses));
    };
    // At least two poses are required even if the limit is lower, since one pose gives three
    // equations for six unknowns.
    if (poses.size() < std::max<std::size_t>(limits.minPoses, 2))
    {
        result.posesUsed = poses.size();
        tooFew(poses.size(), "too few poses: %.0f collected, at least %.0f needed");
        return result;
    }

    std::vector<std::size_t> picked(poses.size());
    for (std::size_t i = 0; i < picked.size(); ++i)
    {
        picked[i] = i;
    }
    Fit fit = solve(poses, picked);
    std::vector<double> residuals;
    for (int round = 0; round < kOutlierRounds; ++round)
    {
        residuals.clear();
        for (std::size_t i : picked)
        {
            residuals.push_back(residual(poses[i], fit));
        }
        // A median of 0.2 mm gives a limit of 0.8 mm. A median of 0.01 mm would give 0.04 mm, so
        // the floor of 0.1 mm applies and very clean data do not lose good poses.
        const double limit = std::max(kOutlierFactor * median(residuals), kOutlierFloorMm);
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < picked.size(); ++k)
        {
            if (residuals[k] <= limit)
            {
                kept.push_back(picked[k]);
            }
        }
        // Nothing dropped means another solve would give the same fit. Leaving here also keeps
        // picked and fit matched to each other.
        if (kept.size() == picked.size() || kept.size() < 2)
        {
            break;
        }
        picked = std::move(kept);
        fit = solve(poses, picked);
    }

    double sum = 0.0;
    for (std::size_t i : picked)
    {
        const double r = residual(poses[i], fit);
        sum += r * r;
    }
    result.tip = arr(fit.tip);
    result.pivot = arr(fit.pivot);
    result.rmsMm = std::sqrt(sum / static_cast<double>(picked.size()));
    result.posesUsed = picked.size();
    result.posesRejected = poses.size() - picked.size();
    result.rotationRangeDeg = rotationRange(poses, picked);

    // The first failed test decides the refusal. A tool turned 60 degrees about one axis passes
    // the range test and is refused for its conditioning instead.
    if (picked.size() < limits.minPoses)
    {
        tooFew(picked.size(), "too few poses: %.0f left after dropping outliers, at least %.0f needed");
    }
    else if (result.rotationRangeDeg < limits.minRotationRangeDeg)
    {
        result.refusal = PivotRefusal::RotationRangeTooSmall;
        result.reason = format("rotation range too small: %.1f degrees turned, at least %.1f needed",
                               result.rotationRangeDeg, limits.minRotationRangeDeg);
    }
    else if (fit.conditioning < kMinConditioning)
    {
        result.refusal = PivotRefusal::OneAxisOnly;
        result.reason = "the tool turned about one axis only: tilt it in two directions about its tip";
    }
    else if (result.rmsMm > limits.maxRmsMm)
    {
        result.refusal = PivotRefusal::RmsTooLarge;
        result.reason = format("RMS residual too large: %.2f mm, at most %.2f mm allowed (did the tip slip?)",
                               result.rmsMm, limits.maxRmsMm);
    }
    return result;
}

void PivotCollector::add(const RigidPose& pose)
{
    // Runs before the pose is stored, so each new pose is compared only with earlier ones and each
    // pair is measured once.
    for (const RigidPose& seen : m_poses)
    {
        m_rangeDeg = std::max(m_rangeDeg, angleBetweenDeg(seen.rotation, pose.rotation));
    }
    m_poses.push_back(pose);

    // Row block [R  -I], right-hand side -t: AᵀA gains [[I, -Rᵀ], [-R, I]], Aᵀb gains [-Rᵀt; t].
    const Eigen::Matrix3d r = rotationMatrix(pose.rotation);
    const Eigen::Vector3d t = vec(pose.translation);
    // The maps write straight into the member arrays, so the sums carry over from call to call.
    Eigen::Map<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> ata(m_ata.data());
    Eigen::Map<Eigen::Matrix<double, 6, 1>> atb(m_atb.data());
    ata.block<3, 3>(0, 0) += Eigen::Matrix3d::Identity();
    ata.block<3, 3>(0, 3) -= r.transpose();
    ata.block<3, 3>(3, 0) -= r;
    ata.block<3, 3>(3, 3) += Eigen::Matrix3d::Identity();
    atb.head<3>() -= r.transpose() * t;
    atb.tail<3>() += t;
    m_btb += t.squaredNorm();
}

double PivotCollector::currentRmsMm() const
{
    if (m_poses.size() < 2)
    {
        return 0.0;
    }
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> ata(m_ata.data());
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> atb(m_atb.data());
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(ata);
    const auto& values = eigen.eigenvalues(); // ascending
    // The eigenvalues of AᵀA are the squares of A's singular values, so the limit is squared too:
    // 1e-3 becomes 1e-6.
    if (values(5) <= 0.0 || values(0) / values(5) < kMinConditioning * kMinConditioning)
    {
        return 0.0;
    }
    const Eigen::Matrix<double, 6, 1> x = ata.ldlt().solve(atb);
    // |Ax - b|² = xᵀAᵀAx - 2xᵀAᵀb + bᵀb
    const double squares = x.dot(ata * x) - 2.0 * x.dot(atb) + m_btb;
    // Rounding can leave a tiny negative sum for a near-perfect fit, and its square root would be
    // NaN. The division is by poses, not equations, as in calibratePivot.
    return std::sqrt(std::max(squares, 0.0) / static_cast<double>(m_poses.size()));
}

} // namespace ndinav
