/*
 * Picks the controller for an algorithm by testing it against the three concrete NDI stream
 * algorithm types.
 */
#include <plugin/NDIControllerFactory.h>

#include <gui/NDITrackingController.h>
#include <plugin/CreateStreamIoAlgorithm.h>
#include <stream/PolarisAuroraTrackingStream.h>

namespace Zentarik
{

NDIControllerFactory::NDIControllerFactory() : AlgorithmControllerFactory("NDITracking", true) {}

NDIControllerFactory::~NDIControllerFactory() = default;

std::unique_ptr<AlgorithmController> NDIControllerFactory::createController(Algorithm* algorithm) const
{
    StreamIoAlgorithm* streamAlgorithm = nullptr;
    // Each cast must name the same template instance the algorithm factory registers; a family
    // added there needs a branch here, or its algorithm gets no controller. A null algorithm fails
    // all the casts and also gets none.
    if (auto* vega = dynamic_cast<CreateStreamIoAlgorithm<PolarisVegaTrackingStream>*>(algorithm))
        streamAlgorithm = vega;
    else if (auto* vicra = dynamic_cast<CreateStreamIoAlgorithm<PolarisSerialTrackingStream>*>(algorithm))
        streamAlgorithm = vicra;
    else if (auto* aurora = dynamic_cast<CreateStreamIoAlgorithm<AuroraTrackingStream>*>(algorithm))
        streamAlgorithm = aurora;
    if (streamAlgorithm == nullptr)
        return nullptr;
    return std::make_unique<NDITrackingController>(streamAlgorithm);
}

} // namespace Zentarik
