#include <ZentarikLib/Algorithm.h>

#include <algorithm>

namespace Zentarik
{

Algorithm::Algorithm() = default;
Algorithm::~Algorithm() = default;

DataList Algorithm::takeOutput()
{
    return {};
}

void Algorithm::setProgress(double fraction)
{
    // NaN compares false both ways and would survive std::clamp.
    m_progress = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0;
}

bool Algorithm::survivesDataDeletion() const
{
    return false;
}

void Algorithm::fail()
{
    m_status = Failure;
}

} // namespace Zentarik
