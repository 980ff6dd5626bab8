/*
 * Keeps workspace conversions sorted by version and runs them one after another on a loaded
 * workspace. Each conversion is stored with the owner current at the time it was added; OwnerScope
 * sets that owner, and removeOwner later uses it to drop a plugin's conversions together.
 */
#include <ZentarikLib/WorkspaceConversionRegistry.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <algorithm>

namespace Zentarik
{

WorkspaceConversionRegistry& WorkspaceConversionRegistry::instance()
{
    static WorkspaceConversionRegistry registry;
    return registry;
}

WorkspaceConversionRegistry::WorkspaceConversionRegistry() = default;
WorkspaceConversionRegistry::~WorkspaceConversionRegistry() = default;

void WorkspaceConversionRegistry::addConversion(WorkspaceConversionFunction conversion)
{
    if (!conversion.function)
        return;
    // Insert after every conversion of the same or a lower version: stable ascending order.
    const auto position = std::upper_bound(m_conversions.begin(), m_conversions.end(), conversion.version,
                                           [](int version, const Stored& stored)
                                           { return version < stored.conversion.version; });
    // With versions 1, 3, 3 stored, a new 3 goes to the end and a new 2 goes between 1 and the
    // first 3.
    m_conversions.insert(position, Stored{std::move(conversion), m_currentOwner});
}

std::vector<WorkspaceConversionRegistry::Entry> WorkspaceConversionRegistry::conversions() const
{
    std::vector<Entry> result;
    result.reserve(m_conversions.size());
    for (const Stored& s : m_conversions)
        result.push_back(Entry{s.conversion.description, s.conversion.version});
    return result;
}

std::vector<std::string> WorkspaceConversionRegistry::convert(Properties& workspace,
                                                              const Filesystem::Path& file) const
{
    std::vector<std::string> applied;
    // Each conversion sees the workspace as the earlier ones left it. None may add or remove
    // conversions from here, as that would invalidate this iteration.
    for (const Stored& s : m_conversions)
    {
        // The try block sits inside the loop, so one failing conversion does not stop the later
        // ones. Changes it made before throwing stay in the workspace.
        try
        {
            if (s.conversion.function(workspace, file))
            {
                applied.push_back(s.conversion.description);
                ZLOG(Log::Information, "WorkspaceConversion",
                     "Converted workspace " << file.str() << ": " << s.conversion.description);
            }
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Error, "WorkspaceConversion",
                 "Workspace conversion \"" << s.conversion.description << "\" failed: " << e.what());
        }
    }
    return applied;
}

std::size_t WorkspaceConversionRegistry::removeOwner(const void* owner)
{
    // Null marks conversions added outside any scope; they cannot be removed through this call.
    if (!owner)
        return 0;
    return std::erase_if(m_conversions, [owner](const Stored& s) { return s.owner == owner; });
}

WorkspaceConversionRegistry::OwnerScope::OwnerScope(WorkspaceConversionRegistry& registry, const void* owner)
    : m_registry(registry), m_previous(registry.m_currentOwner)
{
    m_registry.m_currentOwner = owner;
}

WorkspaceConversionRegistry::OwnerScope::~OwnerScope()
{
    // Restoring the former owner makes nesting work: after a scope for B inside one for A,
    // additions belong to A again. Scopes must therefore end in reverse order of creation.
    m_registry.m_currentOwner = m_previous;
}

} // namespace Zentarik
