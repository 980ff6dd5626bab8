/*
 * Connects a plugin to its host: the application controller set beforehand decides which registry
 * receives the plugin's factories.
 */
#include <ZentarikLib/ZentarikLibPlugin.h>

#include <ZentarikLib/AlgorithmControllerFactory.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/ApplicationController.h>
#include <ZentarikLib/FactoryBase.h>
#include <ZentarikLib/FactoryRegistry.h>

namespace Zentarik
{

ZentarikLibPlugin::ZentarikLibPlugin() = default;
ZentarikLibPlugin::~ZentarikLibPlugin() = default;

void ZentarikLibPlugin::setApplicationController(ApplicationController* controller)
{
    m_applicationController = controller;
}

void ZentarikLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
                                          std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
                                          std::unique_ptr<DataAnnotationFactory> annotationFactory)
{
    // The controller is consulted at the time of the call, so setting one later does not move
    // factories already registered. The plugin's own address is passed along as the key they are
    // registered under.
    FactoryRegistry& registry =
        m_applicationController ? m_applicationController->factoryRegistry() : FactoryRegistry::instance();
    registry.add(this, std::move(algorithmFactory), std::move(controllerFactory),
                 std::move(annotationFactory));
}

} // namespace Zentarik
