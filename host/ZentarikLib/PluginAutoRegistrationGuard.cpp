/*
 * Keeps a process-wide list of plugin ids in step with the lifetime of guard objects. A guard adds
 * its id on construction and removes it on destruction, and the static queries read the same list
 * under the same mutex.
 */
#include <ZentarikLib/PluginAutoRegistrationGuard.h>

#include <algorithm>
#include <mutex>

namespace Zentarik
{

namespace
{

// Guards are built while modules load, which may happen on any thread.
struct LoadedIds
{
    std::mutex mutex;
    std::vector<std::string> ids;
};

LoadedIds& loadedIds()
{
    // A guard that records an id first completes this object inside its own constructor, so for
    // guards with static lifetime the list is destroyed after them and is still there for their
    // destructors.
    static LoadedIds registry;
    return registry;
}

} // namespace

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(PluginIdFunction pluginId)
{
    const char* id = pluginId ? pluginId() : nullptr;
    // m_id stays empty here, which tells the destructor there is nothing to remove.
    if (!id || !*id)
        return;
    m_id = id;
    LoadedIds& registry = loadedIds();
    std::lock_guard lock(registry.mutex);
    registry.ids.push_back(m_id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
{
    if (m_id.empty())
        return;
    LoadedIds& registry = loadedIds();
    std::lock_guard lock(registry.mutex);
    // Removes the first equal entry: with a, b, a listed, destroying one guard of a leaves b, a,
    // and a still counts as loaded.
    const auto it = std::find(registry.ids.begin(), registry.ids.end(), m_id);
    if (it != registry.ids.end())
        registry.ids.erase(it);
}

std::vector<std::string> PluginAutoRegistrationGuard::loadedPluginIds()
{
    LoadedIds& registry = loadedIds();
    std::lock_guard lock(registry.mutex);
    // The copy is made while the lock is still held, so the caller can walk it freely.
    return registry.ids;
}

bool PluginAutoRegistrationGuard::isLoaded(const std::string& id)
{
    LoadedIds& registry = loadedIds();
    std::lock_guard lock(registry.mutex);
    return std::find(registry.ids.begin(), registry.ids.end(), id) != registry.ids.end();
}

} // namespace Zentarik
