#pragma once

#include <ZentarikLib/DataList.h>
#include <ZentarikLib/FactoryBase.h>

#include <memory>
#include <string>
#include <vector>

namespace Zentarik
{
class Algorithm;
class AlgorithmController;

/// Gives algorithms their panels. The host asks its controller factories in turn; the first that answers
/// provides the panel. Main (GUI) thread only.
class AlgorithmControllerFactory : public FactoryBase
{
public:
    AlgorithmControllerFactory(std::string name, bool enabled);
    ~AlgorithmControllerFactory() override;

    /// A new panel for `algorithm`, or none if this factory has none for it (the base never has one).
    virtual std::unique_ptr<AlgorithmController> createController(Algorithm* algorithm) const;
    /// Names of the data panels this factory offers for `data`; the base offers none.
    virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;
};

} // namespace Zentarik
