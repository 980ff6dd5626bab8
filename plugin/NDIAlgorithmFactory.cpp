/*
 * Registers the three NDI stream algorithms and derives a display name from a category path.
 */
#include <plugin/NDIAlgorithmFactory.h>

#include <stream/PolarisAuroraTrackingStream.h>

namespace Zentarik
{

NDIAlgorithmFactory::NDIAlgorithmFactory() : AlgorithmFactory("NDITracking", true)
{
    // With the factory's prefix these names are the ids the workspace conversion writes, so the
    // two must change together.
    registerStreamAlgorithm<PolarisVegaTrackingStream>("PolarisVegaTrackingStream",
                                                       "IO;NDI Tracking;Polaris Vega/Lyra");
    registerStreamAlgorithm<PolarisSerialTrackingStream>("PolarisVicraTrackingStream",
                                                         "IO;NDI Tracking;Polaris Vicra/Spectra");
    registerStreamAlgorithm<AuroraTrackingStream>("AuroraTrackingStream", "IO;NDI Tracking;Aurora");
}

NDIAlgorithmFactory::~NDIAlgorithmFactory() = default;

std::string NDIAlgorithmFactory::displayName(const std::string& category)
{
    // The category "IO;NDI Tracking;Aurora" gives "Aurora"; one without a separator is returned
    // whole.
    const std::size_t separator = category.rfind(';');
    return separator == std::string::npos ? category : category.substr(separator + 1);
}

} // namespace Zentarik
