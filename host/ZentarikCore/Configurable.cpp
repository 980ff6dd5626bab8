/*
 * Do-nothing defaults, so a derived class overrides just the settings calls it needs.
 */
#include <ZentarikCore/Configurable.h>

namespace Zentarik
{

Configurable::~Configurable() = default;

void Configurable::configure(const Properties*) {}

void Configurable::configuration(Properties*) const {}

void Configurable::configureDefaults() {}

} // namespace Zentarik
