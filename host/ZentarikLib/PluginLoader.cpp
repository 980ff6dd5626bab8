/*
 * Turns a module file into a running plugin and takes it apart again. `load` goes through a chain
 * of checks, and a heap-allocated `Loaded` record gathers what has been acquired so far. Until
 * that record joins `m_loaded`, a scope guard passes it to `release` on each refusal; afterwards
 * `unload` and `unloadAll` do so. A plugin's dependencies must be present before it loads, so
 * `m_loaded` is also in dependency order, and emptying it from the back releases dependants before
 * what they depend on.
 */
#include <ZentarikLib/PluginLoader.h>

#include <ZentarikLib/ApplicationController.h>
#include <ZentarikLib/FactoryRegistry.h>
#include <ZentarikLib/PluginBase.h>
#include <ZentarikLib/PluginExports.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>
#include <ZentarikLib/ZentarikLibPlugin.h>

#include <algorithm>
#include <cstring>

namespace Zentarik
{

// The record has to keep one address from the opening of the module until `release`, because
// workspace conversions are registered under that address. Moving the owning pointer into
// `m_loaded` does not change it.
struct PluginLoader::Loaded
{
    std::string id;
    Filesystem::Path path;
    PluginDescriptor descriptor;
    std::vector<std::string> dependencies;
    // Declared before `plugin`: members are destroyed in reverse order, so even plain destruction
    // of a record removes the plugin object while its module is still open.
    std::unique_ptr<DynamicModule> module;
    std::unique_ptr<PluginBase> plugin;
    // Key under which its factories were registered (its ZentarikLibPlugin part), or null.
    const void* factoryOwner = nullptr;
};

namespace
{

// Rethrows the exception being handled to sort it by type, so it may be called only from within a
// catch block; without a current exception, `throw;` ends in std::terminate. The text is returned
// as a string of its own, which outlives both the exception and the module it came from.
std::string currentExceptionText()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

} // namespace

PluginLoader::PluginLoader(ApplicationController* application, std::unique_ptr<ModuleOpener> opener,
                           std::vector<std::string> hostPluginIds)
    : m_application(application),
      m_factories(application ? application->factoryRegistry() : FactoryRegistry::instance()),
      m_opener(opener ? std::move(opener) : std::make_unique<PosixModuleOpener>()),
      m_hostPluginIds(std::move(hostPluginIds))
{
    // Constructed before this loader, so still alive when its destructor unloads.
    WorkspaceConversionRegistry::instance();
}

PluginLoader::~PluginLoader()
{
    // Destroying `m_loaded` alone would close the modules but leave their factories and
    // conversions registered; `release` is what removes those.
    unloadAll();
}

PluginLoader::LoadResult PluginLoader::load(const Filesystem::Path& path)
{
    LoadResult result;
    const std::string where = "plugin " + path.str();
    // Returns a copy of `result`, so a plugin id that was already read is reported along with the
    // error. The cleanup is not done here but by `undo`, when the function is left.
    auto refuse = [&](std::string message)
    {
        result.ok = false;
        result.error = std::move(message);
        return result;
    };

    auto loaded = std::make_unique<Loaded>();
    loaded->path = path;
    WorkspaceConversionRegistry& conversions = WorkspaceConversionRegistry::instance();
    // Undoes a partial load in the unload order; the module goes last.
    struct Undo
    {
        PluginLoader& loader;
        // Refers to the pointer, not to the record: once `load` has moved the pointer into
        // `m_loaded` it is null, and the destructor leaves the finished plugin alone.
        std::unique_ptr<Loaded>& loaded;
        ~Undo()
        {
            if (loaded)
                loader.release(*loaded);
        }
    } undo{*this, loaded};

    {
        // Module-load code (static objects) may already register conversions.
        WorkspaceConversionRegistry::OwnerScope scope(conversions, loaded.get());
        std::string reason;
        loaded->module = m_opener->open(path, reason);
        if (!loaded->module)
            return refuse("Cannot load " + where + ": " + reason);
    }

    // The export is a pointer variable: its address is found, the string's address is stored in it.
    const auto* descriptorVariable = static_cast<const PluginExports::DescriptorVariable*>(
        loaded->module->symbol(PluginExports::descriptorSymbol));
    if (!descriptorVariable)
        return refuse("Refusing " + where + ": it does not export " + PluginExports::descriptorSymbol +
                      " (not a Zentarik plugin)");
    const char* descriptorText = *descriptorVariable;
    if (!descriptorText)
        return refuse("Refusing " + where + ": its plugin descriptor is a null pointer");
    // One byte more than the longest text is searched, to make room for the terminator: 4096
    // characters end at index 4096 and are accepted, while 4097 characters have no terminator in
    // the range. The search also keeps `text` from running on through a string without an end.
    const void* terminator = std::memchr(descriptorText, '\0', PluginDescriptor::maxLength + 1);
    if (!terminator)
        return refuse("Refusing " + where + ": its plugin descriptor is not terminated within " +
                      std::to_string(PluginDescriptor::maxLength) + " bytes");
    const std::string_view text(descriptorText, static_cast<const char*>(terminator) - descriptorText);
    std::string reason;
    auto descriptor = PluginDescriptor::parse(text, &reason);
    if (!descriptor)
        return refuse("Refusing " + where + ": invalid plugin descriptor: " + reason);
    // Checked before the module's exported functions are called. On a 4.4.2 host, a plugin built
    // for 4.4.7 passes and one built for 4.5.0 is refused.
    if (!isHostVersionCompatible(descriptor->hostVersion, hostVersion()))
        return refuse("Refusing " + where + ": built for host version " + descriptor->hostVersion.str() +
                      ", this host is " + hostVersion().str() + " (major and minor version must match)");
    loaded->descriptor = *descriptor;

    // Both entry points are looked up before either is called, so a module that lacks one is
    // refused without running the other.
    const auto idFunction =
        reinterpret_cast<PluginExports::IdFunction>(loaded->module->symbol(PluginExports::idSymbol));
    const auto createFunction =
        reinterpret_cast<PluginExports::CreateFunction>(loaded->module->symbol(PluginExports::createSymbol));
    if (!idFunction)
        return refuse("Refusing " + where + ": it does not export " + PluginExports::idSymbol);
    if (!createFunction)
        return refuse("Refusing " + where + ": it does not export " + PluginExports::createSymbol);

    const char* id = nullptr;
    try
    {
        id = idFunction();
    }
    catch (...)
    {
        return refuse("Refusing " + where + ": " + PluginExports::idSymbol +
                      " threw: " + currentExceptionText());
    }
    if (!id || !*id)
        return refuse("Refusing " + where + ": its plugin id is empty");
    // Copied because the pointer leads to memory of the module, whereas the id is still needed in
    // messages and results after the module is closed.
    loaded->id = id;
    result.pluginId = loaded->id;
    // `find` searches finished plugins only; the record being loaded is not in `m_loaded` yet and
    // cannot match itself.
    if (const Loaded* other = find(loaded->id))
        return refuse("Refusing " + where + ": plugin " + loaded->id + " is already loaded from " +
                      other->path.str());

    {
        // Conversions registered while the plugin is created and initialized get the same owner
        // key as those from opening the module, so one `removeOwner` call covers both.
        WorkspaceConversionRegistry::OwnerScope scope(conversions, loaded.get());
        try
        {
            loaded->plugin.reset(createFunction());
        }
        catch (...)
        {
            return refuse("Refusing plugin " + loaded->id + ": " + PluginExports::createSymbol +
                          " threw: " + currentExceptionText());
        }
        if (!loaded->plugin)
            return refuse("Refusing plugin " + loaded->id + ": " + PluginExports::createSymbol +
                          " returned no plugin");

        try
        {
            // Only a live object can name its dependencies, so the plugin is created before they
            // are checked. If one is missing, it is destroyed again without having been
            // initialized.
            loaded->dependencies = loaded->plugin->dependencies();
        }
        catch (...)
        {
            return refuse("Refusing plugin " + loaded->id +
                          ": dependencies() threw: " + currentExceptionText());
        }
        for (const std::string& dependency : loaded->dependencies)
        {
            // With "Zentarik.Stream" among the host ids, that dependency is met without a module.
            // A plugin that names its own id is refused unless the host provides that id.
            const bool provided = std::find(m_hostPluginIds.begin(), m_hostPluginIds.end(), dependency) !=
                                  m_hostPluginIds.end();
            if (!provided && !find(dependency))
                return refuse("Refusing plugin " + loaded->id + ": it depends on plugin " + dependency +
                              ", which is not loaded");
        }

        if (auto* libPlugin = dynamic_cast<ZentarikLibPlugin*>(loaded->plugin.get()))
        {
            // Set before `initialize` runs, so that factories registered by an initialization that
            // then fails are removed too.
            loaded->factoryOwner = libPlugin;
            if (m_application)
                libPlugin->setApplicationController(m_application);
        }

        int status = 0;
        try
        {
            status = loaded->plugin->initialize();
        }
        catch (...)
        {
            return refuse("Refusing plugin " + loaded->id +
                          ": initialize() threw: " + currentExceptionText());
        }
        if (status != 0)
            return refuse("Refusing plugin " + loaded->id + ": initialize() returned " +
                          std::to_string(status));
    }

    // Reached only after every check; from here on `undo` has nothing to do and the record belongs
    // to `m_loaded`.
    m_loaded.push_back(std::move(loaded));
    result.ok = true;
    return result;
}

bool PluginLoader::unload(const std::string& pluginId, std::string* error)
{
    auto fail = [&](std::string message)
    {
        if (error)
            *error = std::move(message);
        return false;
    };
    const auto it = std::find_if(m_loaded.begin(), m_loaded.end(),
                                 [&](const std::unique_ptr<Loaded>& l) { return l->id == pluginId; });
    if (it == m_loaded.end())
        return fail("Plugin " + pluginId + " is not loaded");
    // Refusing while a dependant remains keeps the rule that dependencies stand earlier in
    // `m_loaded`. The plugin's own entry is skipped, since its dependency list may contain its own
    // id when the host provides it.
    for (const auto& other : m_loaded)
    {
        const auto& deps = other->dependencies;
        if (other.get() != it->get() && std::find(deps.begin(), deps.end(), pluginId) != deps.end())
            return fail("Plugin " + pluginId + " is still needed by plugin " + other->id);
    }
    // The record leaves the list before it is released, so plugin code running during the release
    // no longer finds this plugin through `find`.
    std::unique_ptr<Loaded> loaded = std::move(*it);
    m_loaded.erase(it);
    release(*loaded);
    return true;
}

void PluginLoader::unloadAll()
{
    // Takes one record at a time from the back, so the list holds only plugins not yet released
    // whenever plugin code runs.
    while (!m_loaded.empty())
    {
        std::unique_ptr<Loaded> loaded = std::move(m_loaded.back());
        m_loaded.pop_back();
        release(*loaded);
    }
}

void PluginLoader::release(Loaded& loaded)
{
    // The plugin and everything it registered run code of the module: all of it goes before the module.
    loaded.plugin.reset();
    if (loaded.factoryOwner)
        m_factories.removeOwner(loaded.factoryOwner);
    // The key is the record's address, the same one given to the `OwnerScope` objects in `load`.
    // After a failed opening this step may be the only one with work to do, as the other pointers
    // are still null.
    WorkspaceConversionRegistry::instance().removeOwner(&loaded);
    loaded.module.reset();
}

std::vector<std::string> PluginLoader::loadedPluginIds() const
{
    std::vector<std::string> ids;
    for (const auto& l : m_loaded)
        ids.push_back(l->id);
    return ids;
}

bool PluginLoader::isLoaded(const std::string& pluginId) const
{
    return find(pluginId) != nullptr;
}

// The pointer stays valid until this plugin is unloaded. Loading or unloading others moves only
// the owning pointers in `m_loaded`, not the records.
PluginBase* PluginLoader::plugin(const std::string& pluginId) const
{
    const Loaded* l = find(pluginId);
    return l ? l->plugin.get() : nullptr;
}

const PluginDescriptor* PluginLoader::descriptor(const std::string& pluginId) const
{
    const Loaded* l = find(pluginId);
    return l ? &l->descriptor : nullptr;
}

PluginLoader::Loaded* PluginLoader::find(const std::string& pluginId) const
{
    for (const auto& l : m_loaded)
        if (l->id == pluginId)
            return l.get();
    return nullptr;
}

} // namespace Zentarik
