#pragma once

#include <ZentarikLib/ZentarikLibPlugin.h>

#include <string>
#include <vector>

namespace Zentarik
{

/// The NDI plugin object the host creates through zentarikCreatePlugin: hands the stream algorithm
/// factory, the controller factory and the legacy workspace conversion to the host.
class NDIPlugin : public ZentarikLibPlugin
{
public:
    NDIPlugin();
    ~NDIPlugin() override;

    std::string vendor() const override;
    std::string description() const override;
    /// {"Zentarik.Stream"}
    std::vector<std::string> dependencies() const override;
    /// Registers the factories (owned by the host from then on) and the conversion; 0.
    int initialize() override;
};

} // namespace Zentarik
