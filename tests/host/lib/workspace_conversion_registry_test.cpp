/*
 * Checks the order in which a registry runs workspace conversions, what it reports and logs about
 * them, and which ones leave with their owner. Conversions built by tagging append to one "trail"
 * parameter, so the trail shows what ran and in which order, while the list returned by convert
 * names those that reported a change. Apart from the last test, which looks at the shared
 * instance, each test fills a registry of its own and shares no state with the others.
 */
#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Zentarik;

namespace
{

// Appends `tag` to the workspace's "trail" parameter; reports a change when `changes`.
WorkspaceConversionFunction tagging(const std::string& tag, int version, bool changes = true)
{
    // The lambda captures by value because the registry calls it long after tagging has returned.
    return {tag, version,
            [tag, changes](Properties& ws, const Filesystem::Path& file)
            {
                std::string trail;
                ws.param("trail", trail);
                ws.setParam("trail", trail + tag + "@" + file.fileName() + ";");
                // The trail is written even when changes is false, so a conversion that ran can be
                // told from one that was reported.
                return changes;
            }};
}

TEST(WorkspaceConversionRegistry, RunsConversionsByVersionAndReportsTheOnesThatChangedSomething)
{
    Log::Capture capture(Log::Detail);
    WorkspaceConversionRegistry registry;
    registry.addConversion(tagging("b", 33));
    // Added second but with the lower version, so it must run first. The two at version 33 keep
    // the order they were added in: a, b, c.
    registry.addConversion(tagging("a", 10, false));
    registry.addConversion(tagging("c", 33));
    // An entry with an empty function is dropped when added: four calls leave three conversions.
    registry.addConversion({"without function", 1, {}});

    const auto listed = registry.conversions();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].description, "a");
    EXPECT_EQ(listed[0].version, 10);
    EXPECT_EQ(listed[1].description, "b");
    EXPECT_EQ(listed[2].description, "c");

    Properties workspace("workspace");
    const auto applied = registry.convert(workspace, Filesystem::Path("/tmp/old.zws"));
    // "a" ran, as the trail below shows, but returned false and so is missing here.
    EXPECT_EQ(applied, (std::vector<std::string>{"b", "c"}));
    std::string trail;
    ASSERT_TRUE(workspace.param("trail", trail));
    EXPECT_EQ(trail, "a@old.zws;b@old.zws;c@old.zws;");
    EXPECT_EQ(capture.count(Log::Information, "WorkspaceConversion", "Converted workspace /tmp/old.zws: b"),
              1u);
}

TEST(WorkspaceConversionRegistry, AThrowingConversionIsLoggedAndTheOthersStillRun)
{
    Log::Capture capture(Log::Detail);
    WorkspaceConversionRegistry registry;
    // The body only throws, so the return type must be spelled out; it would otherwise be deduced
    // as void and not fit a function returning bool. Version 1 puts it ahead of "after".
    registry.addConversion({"broken", 1, [](Properties&, const Filesystem::Path&) -> bool {
                                throw std::runtime_error("bad block");
                            }});
    registry.addConversion(tagging("after", 2));
    Properties workspace;
    EXPECT_EQ(registry.convert(workspace, {}), std::vector<std::string>{"after"});
    EXPECT_EQ(
        capture.count(Log::Error, "WorkspaceConversion", "Workspace conversion \"broken\" failed: bad block"),
        1u);
}

TEST(WorkspaceConversionRegistry, ConversionsAddedInAnOwnersScopeGoWithTheOwner)
{
    WorkspaceConversionRegistry registry;
    // Only the addresses of these two serve, as owner keys; their values are never read.
    int pluginA = 0, pluginB = 0;
    registry.addConversion(tagging("host", 1));
    {
        WorkspaceConversionRegistry::OwnerScope a(registry, &pluginA);
        registry.addConversion(tagging("a1", 5));
        {
            WorkspaceConversionRegistry::OwnerScope b(registry, &pluginB);
            registry.addConversion(tagging("b", 5));
        }
        // The inner scope has ended, so ownership must be back with pluginA. That makes a1 and a2
        // the two conversions that removeOwner takes out.
        registry.addConversion(tagging("a2", 7));
    }
    registry.addConversion(tagging("host2", 9));
    EXPECT_EQ(registry.size(), 5u);
    EXPECT_EQ(registry.removeOwner(&pluginA), 2u);
    const auto listed = registry.conversions();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].description, "host");
    EXPECT_EQ(listed[1].description, "b");
    EXPECT_EQ(listed[2].description, "host2");
    // Conversions added outside a scope have no owner, yet a null key must not match them.
    EXPECT_EQ(registry.removeOwner(nullptr), 0u); // the host's own stay
}

TEST(WorkspaceConversionRegistry, InstanceIsOneRegistry)
{
    EXPECT_EQ(&WorkspaceConversionRegistry::instance(), &WorkspaceConversionRegistry::instance());
}

} // namespace
