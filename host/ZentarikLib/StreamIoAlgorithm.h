#pragma once

#include <ZentarikLib/IoAlgorithm.h>
#include <ZentarikLib/StreamAlgorithmBase.h>

namespace Zentarik
{

/// An IO algorithm whose output is a live stream: `compute` creates (and possibly opens and starts) the
/// stream the derived class returns from `stream`; `takeOutput` hands it out.
class StreamIoAlgorithm : public StreamAlgorithmBase, public IoAlgorithm
{
public:
    StreamIoAlgorithm();
    ~StreamIoAlgorithm() override;

    /// The stream side's hand-out (see StreamAlgorithmBase::takeOutput).
    DataList takeOutput() override;
    /// Streams read from devices and network sources.
    Flags<LocationType> supportedLocations() const override;
};

} // namespace Zentarik
