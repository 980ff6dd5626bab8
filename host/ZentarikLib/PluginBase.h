#pragma once

#include <string>
#include <vector>

namespace Zentarik
{

/// A plugin as the host sees it. A module creates one through its `zentarikCreatePlugin` export; the host
/// owns it, calls `initialize` once and destroys it before unloading the module.
class PluginBase
{
public:
    PluginBase();
    virtual ~PluginBase();
    PluginBase(const PluginBase&) = delete;
    PluginBase& operator=(const PluginBase&) = delete;

    /// The maker's name.
    virtual std::string vendor() const = 0;
    /// One line telling what the plugin offers.
    virtual std::string description() const = 0;
    /// Ids of the plugins that must be loaded before this one.
    virtual std::vector<std::string> dependencies() const = 0;
    /// Registers what the plugin offers; 0 on success, any other value refuses the plugin.
    virtual int initialize() = 0;
};

} // namespace Zentarik
