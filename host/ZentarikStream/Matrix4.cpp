/*
 * Multiplies and inverts 4x4 transforms, reading and writing elements through at() so that the
 * column-major layout stays in one place. Both functions build their result in local storage
 * first, so an output may be the same object as an input.
 */
#include <ZentarikStream/Matrix4.h>

#include <cmath>

namespace Zentarik
{

// With column vectors the product applies b first, then a. Two x translations of 1 and 2 give 1*2
// + 1*1 = 3 in m[12].
Matrix4 multiply(const Matrix4& a, const Matrix4& b)
{
    Matrix4 r{};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
        {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += at(a, row, k) * at(b, k, col);
            at(r, row, col) = sum;
        }
    return r;
}

bool invert(const Matrix4& m, Matrix4& out)
{
    // Gauss-Jordan elimination with partial pivoting on [m | I].
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            a[r][c] = at(m, r, c);
            a[r][c + 4] = r == c ? 1.0 : 0.0;
        }
    for (int col = 0; col < 4; ++col)
    {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        // Written as a negated comparison so that a NaN pivot is refused as well as a zero one.
        if (!(std::fabs(a[pivot][col]) > 1e-300))
            return false;
        if (pivot != col)
            for (int c = 0; c < 8; ++c)
                std::swap(a[pivot][c], a[col][c]);
        // Copied because the loop overwrites a[col][col] with 1 on its way; f below is copied for
        // the same reason.
        const double p = a[col][col];
        for (int c = 0; c < 8; ++c)
            a[col][c] /= p;
        for (int r = 0; r < 4; ++r)
        {
            if (r == col)
                continue;
            const double f = a[r][col];
            for (int c = 0; c < 8; ++c)
                a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            at(out, r, c) = a[r][c + 4];
    return true;
}

} // namespace Zentarik
