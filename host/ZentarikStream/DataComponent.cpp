/*
 * Lets a component of any derived type be destroyed through a base pointer.
 */
#include <ZentarikStream/DataComponent.h>

namespace Zentarik
{

DataComponent::~DataComponent() = default;

} // namespace Zentarik
