#pragma once

#include <string>
#include <vector>

namespace Zentarik
{

/// Records a plugin's id in the host's list of loaded plugin ids while it lives. A plugin module keeps one
/// as a module-lifetime object, so the id is listed from module load to module unload.
class PluginAutoRegistrationGuard
{
public:
    using PluginIdFunction = const char* (*)();

    /// Calls `pluginId` once and records its result; a null function or a null or empty id records nothing.
    explicit PluginAutoRegistrationGuard(PluginIdFunction pluginId);
    /// Removes the recorded id (one entry, if the same id was recorded more than once).
    ~PluginAutoRegistrationGuard();
    PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
    PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

    /// The id this guard recorded; empty if none.
    const std::string& pluginId() const { return m_id; }

    /// Ids of all living guards, in the order they were recorded (thread-safe).
    static std::vector<std::string> loadedPluginIds();
    /// Whether a living guard recorded `id` (thread-safe).
    static bool isLoaded(const std::string& id);

private:
    std::string m_id;
};

} // namespace Zentarik
