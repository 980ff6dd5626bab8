/*
 * Supplies the base answers of a controller factory, no panel and no data panel names, so that a
 * derived factory overrides just the queries it can serve.
 */
#include <ZentarikLib/AlgorithmControllerFactory.h>

#include <ZentarikLib/Controller.h>

namespace Zentarik
{

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name, bool enabled)
    : FactoryBase(std::move(name), enabled)
{
}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

std::unique_ptr<AlgorithmController> AlgorithmControllerFactory::createController(Algorithm*) const
{
    return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList&) const
{
    return {};
}

} // namespace Zentarik
