#pragma once

#include <ZentarikLib/AlgorithmControllerFactory.h>

namespace Zentarik
{

/// The controller factory "NDITracking": gives each NDI stream algorithm its NDITrackingController.
class NDIControllerFactory : public AlgorithmControllerFactory
{
public:
    NDIControllerFactory();
    ~NDIControllerFactory() override;

    /// A new NDITrackingController for an NDI stream algorithm (the host calls its init() next);
    /// none for any other algorithm.
    std::unique_ptr<AlgorithmController> createController(Algorithm* algorithm) const override;
};

} // namespace Zentarik
