#pragma once

#include <ZentarikStream/Matrix4.h>

#include <array>
#include <mutex>
#include <string>

namespace Zentarik
{

// Axis-aligned box in world coordinates (millimetres); empty when lower > upper.
struct Bounds
{
    std::array<double, 3> lower{1, 1, 1};
    std::array<double, 3> upper{0, 0, 0};
    bool isEmpty() const { return lower[0] > upper[0] || lower[1] > upper[1] || lower[2] > upper[2]; }
};

// Base of every data object of the host: a name, a kind, and a placement in world coordinates.
class Data
{
public:
    enum class Kind
    {
        Unknown = 0,
        Stream = 10,
        TrackingStream = 11,
    };

    enum class Modality
    {
        NotApplicable = 0,
        Tracking = 1,
    };

    // Which of the two matrices matrix()/setMatrix() refer to.
    enum class MatrixConvention
    {
        ToWorld = 0,   // matrix() maps data coordinates to world coordinates
        FromWorld = 1, // matrix() maps world coordinates to data coordinates
    };

    explicit Data(std::string name = "");
    virtual ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    virtual Kind kind() const;                         // Unknown
    virtual Modality modality() const;                 // NotApplicable
    virtual MatrixConvention matrixConvention() const; // ToWorld
    virtual void setMatrixFromWorld(const Matrix4& m); // also sets to-world (its inverse, if it has one)
    virtual void setMatrixToWorld(const Matrix4& m);   // also sets from-world (its inverse, if it has one)
    virtual Matrix4 matrixFromWorld() const;
    virtual Matrix4 matrixToWorld() const;
    virtual Matrix4 matrix() const;           // the matrix named by matrixConvention()
    virtual void setMatrix(const Matrix4& m); // sets the matrix named by matrixConvention()
    virtual bool isAnnotationType() const;    // false
    virtual Bounds bounds() const;            // empty
    virtual std::string describe() const;     // "<name>"

    std::string name() const;
    void setName(const std::string& name);

private:
    mutable std::mutex m_mutex;
    std::string m_name;
    Matrix4 m_toWorld = identityMatrix4();
    Matrix4 m_fromWorld = identityMatrix4();
};

} // namespace Zentarik
