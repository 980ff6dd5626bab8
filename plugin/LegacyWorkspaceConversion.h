#pragma once

#include <ZentarikLib/Filesystem.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>

namespace Zentarik
{
class Properties;

/// Renames the algorithm blocks "NDITracking.PolarisAuroraTrackingStream" directly under the workspace's
/// "Algorithms" block to the id of their "systemType" (0 Vicra, 1 Vega, 2 Aurora); their content stays.
/// True when a block was renamed. The file is not used.
bool convertLegacyTrackingStreams(Properties& workspace, const Filesystem::Path& file);

/// The conversion as handed to the host's WorkspaceConversionRegistry.
WorkspaceConversionFunction legacyTrackingStreamConversion();

} // namespace Zentarik
