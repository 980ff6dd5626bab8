#pragma once

#include <ZentarikLib/PluginBase.h>

#include <memory>

namespace Zentarik
{
class AlgorithmControllerFactory;
class AlgorithmFactory;
class ApplicationController;
class DataAnnotationFactory;

/// A plugin that offers algorithms, panels and data annotations through factories.
class ZentarikLibPlugin : public PluginBase
{
public:
    ZentarikLibPlugin();
    ~ZentarikLibPlugin() override;

    /// The application the plugin runs in (not owned); the host sets it before `initialize`.
    virtual void setApplicationController(ApplicationController* controller);
    ApplicationController* applicationController() const { return m_applicationController; }

    /// Hands the factories (each may be empty) to the host, which owns them from now on: to the application
    /// controller's registry, or FactoryRegistry::instance() without one. They stay registered under
    /// this plugin until the host unloads it.
    void registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
                           std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
                           std::unique_ptr<DataAnnotationFactory> annotationFactory);

private:
    ApplicationController* m_applicationController = nullptr;
};

} // namespace Zentarik
