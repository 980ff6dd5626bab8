/*
 * Describes the plugin to the host and, on initialize, hands over its factories and the workspace
 * conversion.
 */
#include <plugin/NDIPlugin.h>

#include <plugin/LegacyWorkspaceConversion.h>
#include <plugin/NDIAlgorithmFactory.h>
#include <plugin/NDIControllerFactory.h>

#include <ZentarikLib/FactoryBase.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>

#ifndef ZNDI_PLUGIN_VENDOR
// Applies only when the build has not already defined a vendor.
#define ZNDI_PLUGIN_VENDOR "Zentarik"
#endif

namespace Zentarik
{

NDIPlugin::NDIPlugin() = default;
NDIPlugin::~NDIPlugin() = default;

std::string NDIPlugin::vendor() const
{
    return ZNDI_PLUGIN_VENDOR;
}

std::string NDIPlugin::description() const
{
    return "Plugin for real-time streaming from NDI tracking systems";
}

std::vector<std::string> NDIPlugin::dependencies() const
{
    return {"Zentarik.Stream"};
}

int NDIPlugin::initialize()
{
    auto controllerFactory = std::make_unique<NDIControllerFactory>();
    auto algorithmFactory = std::make_unique<NDIAlgorithmFactory>();
    // Both factories are moved, so the local pointers are empty afterwards; the null third
    // argument means that no annotation factory is supplied.
    registerFactories(std::move(algorithmFactory), std::move(controllerFactory),
                      std::unique_ptr<DataAnnotationFactory>());
    WorkspaceConversionRegistry::instance().addConversion(legacyTrackingStreamConversion());
    return 0;
}

} // namespace Zentarik
