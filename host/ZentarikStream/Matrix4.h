#pragma once

#include <array>
#include <cstddef>

namespace Zentarik
{

// 4x4 double matrix stored column by column (column-major, as the NDI client writes it):
// element (row r, column c) is m[c * 4 + r]; the translation is m[12], m[13], m[14].
using Matrix4 = std::array<double, 16>;

constexpr Matrix4 identityMatrix4()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Element at row r, column c (0-based).
constexpr double& at(Matrix4& m, int r, int c)
{
    return m[static_cast<std::size_t>(c * 4 + r)];
}
constexpr double at(const Matrix4& m, int r, int c)
{
    return m[static_cast<std::size_t>(c * 4 + r)];
}

// a * b.
Matrix4 multiply(const Matrix4& a, const Matrix4& b);
// Inverse; false (and `out` untouched) if the matrix is singular.
bool invert(const Matrix4& m, Matrix4& out);

} // namespace Zentarik
