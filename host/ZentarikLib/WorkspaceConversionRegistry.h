#pragma once

#include <ZentarikLib/Filesystem.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Zentarik
{
class Properties;

/// One change applied to workspaces written by older versions when they are loaded.
struct WorkspaceConversionFunction
{
    /// What the conversion changes, for the log.
    std::string description;
    /// Orders the conversions: lower versions run first.
    int version = 0;
    /// Changes the workspace in place; true exactly when it changed something. Gets the workspace file.
    std::function<bool(Properties& workspace, const Filesystem::Path& file)> function;
};

/// The host's list of workspace conversions, filled by plugins as they initialise. Main thread only.
class WorkspaceConversionRegistry
{
public:
    /// A conversion as listed.
    struct Entry
    {
        std::string description;
        int version;
    };

    static WorkspaceConversionRegistry& instance();

    WorkspaceConversionRegistry();
    ~WorkspaceConversionRegistry();
    WorkspaceConversionRegistry(const WorkspaceConversionRegistry&) = delete;
    WorkspaceConversionRegistry& operator=(const WorkspaceConversionRegistry&) = delete;

    /// Takes over a conversion; one without a function is ignored. While an `OwnerScope` lives, the
    /// conversion belongs to its owner.
    void addConversion(WorkspaceConversionFunction conversion);
    /// The conversions in the order they run: ascending version, registration order within a version.
    std::vector<Entry> conversions() const;
    std::size_t size() const { return m_conversions.size(); }

    /// Runs every conversion on `workspace` in the order of `conversions`; returns the descriptions of those
    /// that changed it. A conversion that throws is logged (category "WorkspaceConversion") and counts as
    /// unchanged.
    std::vector<std::string> convert(Properties& workspace, const Filesystem::Path& file) const;

    /// Removes the conversions added for `owner`; returns how many. A plugin's conversions run its code,
    /// so they go before its module is unloaded.
    std::size_t removeOwner(const void* owner);

    /// Attributes the conversions added while it lives to `owner` (scopes nest).
    class OwnerScope
    {
    public:
        OwnerScope(WorkspaceConversionRegistry& registry, const void* owner);
        ~OwnerScope();
        OwnerScope(const OwnerScope&) = delete;
        OwnerScope& operator=(const OwnerScope&) = delete;

    private:
        WorkspaceConversionRegistry& m_registry;
        const void* m_previous;
    };

private:
    struct Stored
    {
        WorkspaceConversionFunction conversion;
        const void* owner;
    };

    std::vector<Stored> m_conversions; // kept in running order
    const void* m_currentOwner = nullptr;
};

} // namespace Zentarik
