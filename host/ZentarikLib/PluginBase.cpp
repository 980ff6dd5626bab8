/*
 * Defines the construction and virtual destruction shared by all plugins.
 */
#include <ZentarikLib/PluginBase.h>

namespace Zentarik
{

PluginBase::PluginBase() = default;
PluginBase::~PluginBase() = default;

} // namespace Zentarik
