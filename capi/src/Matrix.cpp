/*
 * Turns a quaternion (w, x, y, z) and a translation into a 4x4 matrix stored column by column,
 * with the translation in elements 12 to 14.
 */
#include <ndi/Matrix.h>

namespace ndi
{
namespace
{
// The quaternion must not have zero length, as its squared norm is the divisor. m must not overlap
// t, because t[4] to t[6] are read after the rotation is written.
template <typename In, typename Out, typename Calc> void toMatrix(const In* t, Out* m)
{
    const Calc w = t[0], x = t[1], y = t[2], z = t[3];
    const Calc ww = w * w, xx = x * x, yy = y * y, zz = z * z;
    const Calc wx = w * x, wy = w * y, wz = w * z, xy = x * y, xz = x * z, yz = y * z;
    // Dividing by the squared norm keeps a non-unit quaternion a rotation.
    const Calc f = Calc(2) / (ww + xx + yy + zz);
    // With w = z = 1 and x = y = 0, f is 1 and s is 0, giving m[1] = 1 and m[4] = -1: a quarter
    // turn about z.
    const Calc s = (ww - xx - yy - zz) / Calc(2);

    m[0] = static_cast<Out>((s + xx) * f);
    m[1] = static_cast<Out>((wz + xy) * f);
    m[2] = static_cast<Out>((xz - wy) * f);
    m[3] = 0;
    m[4] = static_cast<Out>((xy - wz) * f);
    m[5] = static_cast<Out>((s + yy) * f);
    m[6] = static_cast<Out>((wx + yz) * f);
    m[7] = 0;
    m[8] = static_cast<Out>((wy + xz) * f);
    m[9] = static_cast<Out>((yz - wx) * f);
    m[10] = static_cast<Out>((s + zz) * f);
    m[11] = 0;
    m[12] = static_cast<Out>(t[4]);
    m[13] = static_cast<Out>(t[5]);
    m[14] = static_cast<Out>(t[6]);
    m[15] = 1;
}
} // namespace

void transformToMatrix(const float transform[8], double matrix[16])
{
    toMatrix<float, double, double>(transform, matrix);
}

void transformToMatrix(const double transform[8], double matrix[16])
{
    toMatrix<double, double, double>(transform, matrix);
}

void transformToMatrix(const float transform[8], float matrix[16])
{
    toMatrix<float, float, float>(transform, matrix);
}

} // namespace ndi
