/*
 * Stores a factory's name and enabled flag and anchors the factories' virtual destructors.
 */
#include <ZentarikLib/FactoryBase.h>

namespace Zentarik
{

FactoryBase::FactoryBase(std::string name, bool enabled) : m_name(std::move(name)), m_enabled(enabled) {}

FactoryBase::~FactoryBase() = default;

DataAnnotationFactory::~DataAnnotationFactory() = default;

} // namespace Zentarik
