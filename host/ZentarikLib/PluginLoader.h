#pragma once

#include <ZentarikLib/DynamicModule.h>
#include <ZentarikLib/Filesystem.h>
#include <ZentarikLib/PluginDescriptor.h>

#include <memory>
#include <string>
#include <vector>

namespace Zentarik
{
class ApplicationController;
class FactoryRegistry;
class PluginBase;

/// Loads plugin modules the way the host does, and unloads them again.
///
/// Loading `load(path)`: open the module; read its descriptor (the address stored in the exported variable
/// `zentarikPluginDescriptor`, then the string there) and refuse it unless it begins with the magic string
/// and its host version has this host's major and minor version (4.4; any patch level); read
/// `zentarikPluginId` and refuse an id that is empty or already loaded; create the plugin with
/// `zentarikCreatePlugin`; refuse it if one of its `dependencies` is neither loaded nor provided by the
/// host; give it the application controller and call `initialize`, which must return 0. Any refusal undoes
/// what was done and is returned as a message; nothing throws.
///
/// Unloading, in this order: the plugin object is destroyed, then the factories and workspace conversions
/// it registered, then the module is closed. Algorithms and panels created from its factories must be
/// destroyed before. Main thread only.
class PluginLoader
{
public:
    struct LoadResult
    {
        bool ok = false;
        /// The plugin's id (once it could be read).
        std::string pluginId;
        /// Why the module was refused; empty on success.
        std::string error;
    };

    /// Plugin ids the host itself provides, satisfying dependencies without a module.
    static std::vector<std::string> defaultHostPluginIds() { return {"Zentarik.Stream"}; }

    /// Plugins register into the application controller's factory registry, or FactoryRegistry::instance()
    /// without one. A null opener uses the platform's.
    explicit PluginLoader(ApplicationController* application = nullptr,
                          std::unique_ptr<ModuleOpener> opener = nullptr,
                          std::vector<std::string> hostPluginIds = defaultHostPluginIds());
    /// Unloads every plugin, the last loaded first.
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    LoadResult load(const Filesystem::Path& path);
    /// Unloads a plugin; refuses (false, with the reason in `error`) an id that is not loaded or that
    /// another loaded plugin depends on.
    bool unload(const std::string& pluginId, std::string* error = nullptr);
    /// Unloads every plugin, the last loaded first.
    void unloadAll();

    /// Ids of the loaded plugins, in load order.
    std::vector<std::string> loadedPluginIds() const;
    bool isLoaded(const std::string& pluginId) const;
    /// The plugin object, or null if not loaded.
    PluginBase* plugin(const std::string& pluginId) const;
    /// The parsed descriptor of a loaded plugin, or null.
    const PluginDescriptor* descriptor(const std::string& pluginId) const;

private:
    struct Loaded;

    Loaded* find(const std::string& pluginId) const;
    void release(Loaded& loaded);

    ApplicationController* m_application;
    FactoryRegistry& m_factories;
    std::unique_ptr<ModuleOpener> m_opener;
    std::vector<std::string> m_hostPluginIds;
    std::vector<std::unique_ptr<Loaded>> m_loaded;
};

} // namespace Zentarik
