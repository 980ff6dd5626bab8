/*
 * Tests the parser for the text a plugin module carries to describe itself, and the rule that
 * compares its host version with the running host. The text is a magic string followed by fields
 * of the form key=value, separated by '|'. Well-formed texts are checked field by field; a table
 * of malformed ones is checked by a fragment of the error message, so each must fail for the right
 * reason.
 */
#include <ZentarikLib/PluginDescriptor.h>

#include <gtest/gtest.h>

#include <string>

using namespace Zentarik;

namespace
{

const std::string kMagic = "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__";

TEST(PluginDescriptor, ParsesThePluginsDescriptorField)
{
    std::string error;
    // The build flags split twice, at ',' into entries and at ':' into name and value, and keep
    // their order. The plugin version may be present but empty.
    const auto d = PluginDescriptor::parse(
        kMagic + "|hostversion=4.4.6|buildflags=MSC_VER:1929,IDL:0|pluginversion=", &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->hostVersion, (Version{4, 4, 6}));
    ASSERT_EQ(d->buildFlags.size(), 2u);
    EXPECT_EQ(d->buildFlags[0], (std::pair<std::string, std::string>{"MSC_VER", "1929"}));
    EXPECT_EQ(d->buildFlags[1], (std::pair<std::string, std::string>{"IDL", "0"}));
    EXPECT_EQ(d->pluginVersion, "");
}

struct Malformed
{
    std::string text;
    std::string reason; // part of the error message
};

// googletest finds this overload by argument-dependent lookup and uses it to show the text of a
// failing case.
void PrintTo(const Malformed& m, std::ostream* os)
{
    *os << '"' << m.text << '"';
}

class PluginDescriptorMalformed : public testing::TestWithParam<Malformed>
{
};

TEST_P(PluginDescriptorMalformed, IsRefusedWithItsReason)
{
    std::string error;
    EXPECT_FALSE(PluginDescriptor::parse(GetParam().text, &error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginDescriptorMalformed,
    testing::Values(Malformed{"", "magic string"},
                    Malformed{"__ZENTARIK_PLUGIN_V1_MAGIC_STRING__|hostversion=4.4.6", "magic string"},
                    Malformed{"hostversion=4.4.6|" + kMagic, "magic string"},
                    Malformed{kMagic + "x|hostversion=4.4.6", "magic string"},
                    Malformed{kMagic, "no hostversion"},
                    Malformed{kMagic + "|buildflags=MSC_VER:1929|pluginversion=", "no hostversion"},
                    Malformed{kMagic + "|hostversion=4.4", "malformed host version \"4.4\""},
                    Malformed{kMagic + "|hostversion=4.4.6.1", "malformed host version"},
                    Malformed{kMagic + "|hostversion=4.x.6", "malformed host version"},
                    Malformed{kMagic + "|hostversion=-4.4.6", "malformed host version"},
                    Malformed{kMagic + "|hostversion=", "malformed host version"},
                    Malformed{kMagic + "|hostversion=4.4.6|hostversion=4.4.6", "appears twice"},
                    Malformed{kMagic + "|hostversion=4.4.6|pluginversion", "expected key=value"},
                    Malformed{kMagic + "|hostversion=4.4.6||pluginversion=", "expected key=value"},
                    Malformed{kMagic + "|hostversion=4.4.6|buildflags=MSC_VER", "malformed build flag"}));

// A field the parser does not know is passed over, build flags may be left out, and the error
// argument is optional.
TEST(PluginDescriptor, IgnoresUnknownFieldsAndKeepsThePluginVersion)
{
    const auto d = PluginDescriptor::parse(kMagic + "|future=1|hostversion=4.4.0|pluginversion=2.1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pluginVersion, "2.1");
    EXPECT_TRUE(d->buildFlags.empty());
}

TEST(PluginDescriptor, HostVersionMustAgreeInMajorAndMinor)
{
    struct Case
    {
        Version plugin;
        bool compatible;
    };
    // The third number is free: 4.4.0 and 4.4.99 both fit 4.4.6. A differing minor or major is
    // refused in either direction, so an older plugin such as 4.3.6 is turned down like a newer
    // one.
    const Case cases[] = {{{4, 4, 6}, true},  {{4, 4, 0}, true},  {{4, 4, 99}, true}, {{4, 5, 6}, false},
                          {{4, 3, 6}, false}, {{5, 4, 6}, false}, {{3, 4, 6}, false}};
    // The table is written around this version; if the host's number changes, the test stops here
    // and the cases need new values.
    ASSERT_EQ(hostVersion(), (Version{4, 4, 6}));
    for (const Case& c : cases)
        EXPECT_EQ(isHostVersionCompatible(c.plugin, hostVersion()), c.compatible) << c.plugin.str();
}

} // namespace
