/*
 * Joins the stream and IO sides of an algorithm: takeOutput resolves to the stream side's
 * hand-out.
 */
#include <ZentarikLib/StreamIoAlgorithm.h>

namespace Zentarik
{

StreamIoAlgorithm::StreamIoAlgorithm() = default;
StreamIoAlgorithm::~StreamIoAlgorithm() = default;

DataList StreamIoAlgorithm::takeOutput()
{
    return StreamAlgorithmBase::takeOutput();
}

Flags<IoAlgorithm::LocationType> StreamIoAlgorithm::supportedLocations() const
{
    return LocationType::Device | LocationType::Network;
}

} // namespace Zentarik
