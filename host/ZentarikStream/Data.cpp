/*
 * Supplies the default behaviour of data objects and guards their name and placement with one
 * mutex. The placement is a pair of matrices, to and from world; setting either one also updates
 * the other when an inverse exists. matrix and setMatrix pick one of the pair through the virtual
 * matrixConvention.
 */
#include <ZentarikStream/Data.h>

namespace Zentarik
{

Data::Data(std::string name) : m_name(std::move(name)) {}

Data::~Data() = default;

Data::Kind Data::kind() const
{
    return Kind::Unknown;
}

Data::Modality Data::modality() const
{
    return Modality::NotApplicable;
}

Data::MatrixConvention Data::matrixConvention() const
{
    return MatrixConvention::ToWorld;
}

void Data::setMatrixFromWorld(const Matrix4& m)
{
    Matrix4 inverse = identityMatrix4();
    const bool invertible = invert(m, inverse);
    // The inverse is computed before locking to keep the lock short, and both matrices are then
    // stored under one lock. A scaling by 2 given here leaves a scaling by 0.5 in m_toWorld.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fromWorld = m;
    if (invertible)
        m_toWorld = inverse;
}

void Data::setMatrixToWorld(const Matrix4& m)
{
    Matrix4 inverse = identityMatrix4();
    const bool invertible = invert(m, inverse);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_toWorld = m;
    if (invertible)
        m_fromWorld = inverse;
}

Matrix4 Data::matrixFromWorld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fromWorld;
}

Matrix4 Data::matrixToWorld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_toWorld;
}

Matrix4 Data::matrix() const
{
    // No lock is taken here, because the getters lock the non-recursive mutex themselves.
    return matrixConvention() == MatrixConvention::ToWorld ? matrixToWorld() : matrixFromWorld();
}

void Data::setMatrix(const Matrix4& m)
{
    if (matrixConvention() == MatrixConvention::ToWorld)
        setMatrixToWorld(m);
    else
        setMatrixFromWorld(m);
}

bool Data::isAnnotationType() const
{
    return false;
}

Bounds Data::bounds() const
{
    return Bounds{};
}

std::string Data::describe() const
{
    return name();
}

std::string Data::name() const
{
    // The copy to return is made under the lock, so a concurrent setName cannot change it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

void Data::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name;
}

} // namespace Zentarik
