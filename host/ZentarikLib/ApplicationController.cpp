/*
 * Keeps a reference to a factory registry it does not own, so the registry must outlive the
 * controller.
 */
#include <ZentarikLib/ApplicationController.h>

namespace Zentarik
{

ApplicationController::ApplicationController(FactoryRegistry& factories) : m_factories(factories) {}

ApplicationController::~ApplicationController() = default;

} // namespace Zentarik
