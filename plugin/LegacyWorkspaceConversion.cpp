/*
 * Renames generic tracking stream blocks in a workspace to the id of the system they were set up
 * for, and packages that step as a conversion the host can register.
 */
#include <plugin/LegacyWorkspaceConversion.h>

#include <ZentarikCore/Properties.h>

namespace Zentarik
{

bool convertLegacyTrackingStreams(Properties& workspace, const Filesystem::Path& /*file*/)
{
    Properties* algorithms = workspace.subProperties("Algorithms", false);
    if (algorithms == nullptr)
        return false;
    bool changed = false;
    for (Properties* block : algorithms->subProperties())
    {
        if (block->name() != "NDITracking.PolarisAuroraTrackingStream")
            continue;
        int systemType = 0;
        // A block without a readable systemType keeps its name, as does one with a value outside 0
        // to 2.
        if (!block->param("systemType", systemType))
            continue;
        // The values of SystemType.
        const char* id = nullptr;
        switch (systemType)
        {
        case 0:
            id = "NDITracking.PolarisVicraTrackingStream";
            break;
        case 1:
            id = "NDITracking.PolarisVegaTrackingStream";
            break;
        case 2:
            id = "NDITracking.AuroraTrackingStream";
            break;
        default:
            break;
        }
        if (id == nullptr)
            continue;
        // A renamed block no longer passes the name test above, so converting the same workspace
        // again changes nothing and returns false.
        block->setName(id);
        changed = true;
    }
    return changed;
}

WorkspaceConversionFunction legacyTrackingStreamConversion()
{
    WorkspaceConversionFunction conversion;
    conversion.description = "Renamed PolarisAuroraTrackingStream to camera-specific TrackingStream";
    conversion.version = 33;
    conversion.function = &convertLegacyTrackingStreams;
    return conversion;
}

} // namespace Zentarik
