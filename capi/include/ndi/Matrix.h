#pragma once
// Quaternion + translation to a 4x4 pose matrix. Input transform: q0 qx qy qz (q0 scalar),
// tx ty tz (mm), RMS error (ignored). Output: 16 values, column-major (m[col*4 + row]):
// the rotation divided by the squared norm of q (a non-unit quaternion still gives a rotation;
// a zero quaternion gives NaN in the rotation part), last column (tx, ty, tz, 1), bottom row 0 0 0 1.

namespace ndi
{

// Binary (float) transform to a double matrix; computed in double precision.
void transformToMatrix(const float transform[8], double matrix[16]);
// Text (double) transform to a double matrix.
void transformToMatrix(const double transform[8], double matrix[16]);
// Float transform to a float matrix; computed in single precision.
void transformToMatrix(const float transform[8], float matrix[16]);

} // namespace ndi
