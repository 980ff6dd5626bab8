// The module's entry: the three plain C exports the host looks up, and what lives as long as the
// module is loaded (the auto-registration guard, then the embedded tool definition resource).

#include <plugin/NDIPlugin.h>

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikLib/PluginAutoRegistrationGuard.h>

#include <new>

extern "C"
{

    // The host reads the address stored here, then the string.
    ZENTARIK_NDI_EXPORT const char* zentarikPluginDescriptor =
        "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=";

    ZENTARIK_NDI_EXPORT const char* zentarikPluginId()
    {
        return "Zentarik.NDI";
    }

    ZENTARIK_NDI_EXPORT Zentarik::PluginBase* zentarikCreatePlugin()
    {
        return new (std::nothrow) Zentarik::NDIPlugin();
    }

} // extern "C"

namespace
{
// Constructed at module load before the resource below is registered, destroyed after it is
// unregistered: static objects of one translation unit live in definition order.
Zentarik::PluginAutoRegistrationGuard g_autoRegistration(&zentarikPluginId);
} // namespace

// The rcc output for tools/tools.qrc (":/tools/dummy_tool.rom", zlib-compressed): its static initializer
// registers the resource at load and unregisters it at unload.
#include "tools_resource.inc"
