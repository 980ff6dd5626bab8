/*
 * Pins down the behaviour of Properties, a named tree of blocks that hold ordered parameters,
 * attributes and child blocks. The tests build small trees by hand, change them and read values
 * back through output arguments, whose starting values show whether a read wrote to them. Failed
 * reads are also watched through Log::Capture, whose entries are counted afterwards. A
 * parameterised suite runs one body over a table of texts that do not fit the requested type.
 * Copies are checked for depth, for the order of names and for the effect of options and a name
 * filter.
 */
#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace Zentarik;

namespace
{

TEST(PropertiesTest, TypedParametersReadBack)
{
    Properties p("block");
    p.setParam("b", true);
    p.setParam("i", -42);
    p.setParam("d", 0.1);
    p.setParam("s", std::string("text"));
    p.setParam("c", ""); // a character text, not a bool
    // 4000000000 is above 2147483647, the largest 32-bit signed value, so it comes back intact
    // only if unsigned values are not squeezed through int.
    p.setParam("u", std::uint32_t{4000000000u});

    bool b = false;
    int i = 0;
    double d = 0;
    // c starts as "x" because the stored text is empty; starting empty, it could not show that the
    // read wrote anything.
    std::string s, c = "x";
    std::uint32_t u = 0;
    EXPECT_TRUE(p.param("b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(p.param("i", i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(p.param("d", d));
    EXPECT_EQ(d, 0.1);
    EXPECT_TRUE(p.param("s", s));
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(p.param("c", c));
    EXPECT_EQ(c, "");
    Properties::Kind kind;
    // ASSERT rather than EXPECT, because kind has no value of its own until paramKind has
    // succeeded.
    ASSERT_TRUE(p.paramKind("c", kind));
    EXPECT_EQ(kind, Properties::Kind::Text);
    EXPECT_TRUE(p.param("u", u));
    EXPECT_EQ(u, 4000000000u);
    // The names come back in the order they were first set, not sorted.
    EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"b", "i", "d", "s", "c", "u"}));

    // Replacing keeps the position; the kind follows the new value.
    p.setParam("i", std::string("now text"));
    EXPECT_EQ(p.paramNames()[1], "i");
    ASSERT_TRUE(p.paramKind("i", kind));
    EXPECT_EQ(kind, Properties::Kind::Text);
}

TEST(PropertiesTest, MissingParameterLeavesValueAndLogsNothing)
{
    // The capture has to exist before the reads, so that a warning from either of them would be
    // counted.
    Log::Capture log(1);
    Properties p;
    int i = 7;
    std::string s = "keep";
    // A missing name is an ordinary answer, false without a log entry, unlike a value that is
    // there but cannot be converted, which WrongKindTest expects to be logged.
    EXPECT_FALSE(p.param("none", i));
    EXPECT_FALSE(p.param("none", s));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(log.size(), 0u);
}

// One unreadable pairing: the text put into the parameter and the type it is then read as. readAs
// selects the branch in the test body, and a name other than int, uint8 or double ends in the bool
// branch.
struct WrongKindCase
{
    const char* stored;
    const char* readAs;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of WrongKindCase. A failing case is then shown as "300 as uint8" rather than as raw bytes.
void PrintTo(const WrongKindCase& c, std::ostream* os)
{
    *os << c.stored << " as " << c.readAs;
}

class WrongKindTest : public ::testing::TestWithParam<WrongKindCase>
{
};

TEST_P(WrongKindTest, ReturnsFalseKeepsValueAndWarnsWithKeyAndValue)
{
    Log::Capture log(1);
    Properties p;
    p.setParam("key", std::string(GetParam().stored));
    const std::string as = GetParam().readAs;
    // Starts true, so the check for false below passes only if param itself returned false.
    bool ok = true;
    if (as == "int")
    {
        // The starting value differs from what a partial conversion would give: "12abc" must leave
        // 123 here, not 12.
        int v = 123;
        ok = p.param("key", v);
        EXPECT_EQ(v, 123);
    }
    else if (as == "uint8")
    {
        std::uint8_t v = 9;
        ok = p.param("key", v);
        EXPECT_EQ(v, 9);
    }
    else if (as == "double")
    {
        double v = 1.5;
        ok = p.param("key", v);
        EXPECT_EQ(v, 1.5);
    }
    else
    {
        // Starts true, so a failed read that stored false would show.
        bool v = true;
        ok = p.param("key", v);
        EXPECT_TRUE(v);
    }
    EXPECT_FALSE(ok);
    // One failed read gives exactly one entry. ASSERT also guards the access to entry 0 that
    // follows.
    ASSERT_EQ(log.size(), 1u);
    const auto e = log.entries()[0];
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.category, "Properties");
    EXPECT_NE(e.message.find("'key'"), std::string::npos) << e.message;
    // The quotes keep the check meaningful for the empty text too: the message must then contain
    // two adjacent quotes.
    EXPECT_NE(e.message.find(std::string("'") + GetParam().stored + "'"), std::string::npos) << e.message;
}

// For int the texts have no digits, a fraction, trailing letters, nothing at all, or a number
// beyond even 64 bits. 300 and -1 lie outside 0 to 255 and must be refused instead of wrapping to
// 44 and 255.
INSTANTIATE_TEST_SUITE_P(Values, WrongKindTest,
                         ::testing::Values(WrongKindCase{"abc", "int"}, WrongKindCase{"2.5", "int"},
                                           WrongKindCase{"12abc", "int"}, WrongKindCase{"", "int"},
                                           WrongKindCase{"99999999999999999999", "int"},
                                           WrongKindCase{"300", "uint8"}, WrongKindCase{"-1", "uint8"},
                                           WrongKindCase{"abc", "double"}, WrongKindCase{"1.5x", "double"},
                                           WrongKindCase{"yes", "bool"}, WrongKindCase{"2", "bool"}));

TEST(PropertiesTest, NumbersAreReadAcrossKinds)
{
    // The counterpart of WrongKindTest: int to double, text to int, bool to int and int to text
    // all succeed, because the stored value fits the type asked for.
    Properties p;
    p.setParam("i", 5);
    p.setParam("t", std::string("17"));
    p.setParam("b", true);
    double d = 0;
    EXPECT_TRUE(p.param("i", d));
    EXPECT_EQ(d, 5.0);
    int i = 0;
    EXPECT_TRUE(p.param("t", i));
    EXPECT_EQ(i, 17);
    // i still holds 17 at this point, so the 1 can only come from the bool.
    EXPECT_TRUE(p.param("b", i));
    EXPECT_EQ(i, 1);
    std::string s;
    EXPECT_TRUE(p.param("i", s));
    EXPECT_EQ(s, "5");
}

TEST(PropertiesTest, AttributesAndParamTypes)
{
    Properties p;
    p.setParam("hardwareDevice", std::string("auto"));
    EXPECT_TRUE(p.setParamAttributes("hardwareDevice", {{"label", "COM port"}}));
    // The text form is split at the colon: "tooltip" becomes the name, and the value starts after
    // the blank.
    EXPECT_TRUE(p.setParamAttributes("hardwareDevice", "tooltip: Auto-detect COM port upon open"));
    EXPECT_TRUE(p.setParamAttributes("hardwareDevice", {{"label", "Port"}})); // replaced in place
    // label was set again after tooltip and still comes first, and setting one attribute did not
    // remove the other.
    EXPECT_EQ(p.paramAttributes("hardwareDevice"),
              (Properties::Attributes{{"label", "Port"}, {"tooltip", "Auto-detect COM port upon open"}}));
    std::string value;
    EXPECT_TRUE(p.paramAttribute("hardwareDevice", "tooltip", value));
    EXPECT_EQ(value, "Auto-detect COM port upon open");
    EXPECT_FALSE(p.setParamAttributes("missing", {{"a", "b"}}));

    p.setParam("measurementRate", 5);
    EXPECT_TRUE(p.setParamType("measurementRate", 8));
    EXPECT_EQ(p.paramType("measurementRate"), 8);
    // A parameter whose type was not set reports 0.
    EXPECT_EQ(p.paramType("hardwareDevice"), 0);
    EXPECT_FALSE(p.setParamType("missing", 8));

    p.setAttributes({{"hidden", "true"}});
    EXPECT_TRUE(p.attribute("hidden", value));
    EXPECT_EQ(value, "true");

    EXPECT_TRUE(p.removeParam("hardwareDevice"));
    EXPECT_FALSE(p.hasParam("hardwareDevice"));
    // The attributes go with their parameter, and asking for those of an absent name gives an
    // empty list.
    EXPECT_TRUE(p.paramAttributes("hardwareDevice").empty());
    EXPECT_FALSE(p.removeParam("hardwareDevice"));
}

// Lookups by name go through an index of positions: removing, re-adding, copying, moving and clearing
// must keep every name at its own value.
TEST(PropertiesTest, NamesStayFoundAfterRemovalsCopiesAndMoves)
{
    Properties p("p");
    for (int i = 0; i < 10; ++i)
        p.setParam("k" + std::to_string(i), i);
    // Removing near the front shifts the later positions: k9 moves from 9 to 8 here and to 7 once
    // k5 is gone, so its index entry has to follow.
    EXPECT_TRUE(p.removeParam("k0"));
    EXPECT_TRUE(p.removeParam("k5"));
    p.setParam("k0", 100); // back at the end
    p.setParam("k9", 90);  // replaced in place
    const std::vector<std::string> order = {"k1", "k2", "k3", "k4", "k6", "k7", "k8", "k9", "k0"};
    EXPECT_EQ(p.paramNames(), order);
    // Returns nothing, as ASSERT_TRUE requires. A failed assertion leaves only this lambda, and
    // the test goes on with the next step.
    const auto expectValues = [&](const Properties& q)
    {
        for (const std::string& name : order)
        {
            // Reset for every name to a value that none of them expects.
            int v = -1;
            ASSERT_TRUE(q.param(name, v)) << name;
            // The digits after the k are the value, so "k3" gives 3; only k0 and k9 were given
            // another one later.
            const int wanted = name == "k0" ? 100 : name == "k9" ? 90 : std::stoi(name.substr(1));
            EXPECT_EQ(v, wanted) << name;
        }
        EXPECT_FALSE(q.hasParam("k5"));
    };
    expectValues(p);
    Properties copy(p);
    expectValues(copy);
    Properties assigned;
    assigned = p;
    expectValues(assigned);
    // copy is not read again once it has been moved from.
    Properties moved(std::move(copy));
    expectValues(moved);
    Properties merged("m");
    merged.setParam("k3", -3);
    merged.copyFrom(p);
    EXPECT_EQ(merged.paramNames(),
              (std::vector<std::string>{"k3", "k1", "k2", "k4", "k6", "k7", "k8", "k9", "k0"}))
        << "k3 replaced in place, the others appended";
    expectValues(merged);
    assigned.clear();
    // An index entry that survived clear would still claim k1 here and send the following setParam
    // to a position that no longer exists.
    EXPECT_FALSE(assigned.hasParam("k1"));
    assigned.setParam("k1", 7);
    EXPECT_EQ(assigned.paramNames(), std::vector<std::string>{"k1"});
}

TEST(PropertiesTest, ChildrenKeepOrderAndAreFoundByName)
{
    Properties root("root");
    // Child blocks may share a name, whereas setParam with a known name replaces the parameter.
    root.addSubProperties("b")->setParam("n", 1);
    root.addSubProperties("a")->setParam("n", 2);
    root.addSubProperties("b")->setParam("n", 3);
    EXPECT_EQ(root.subProperties("missing"), nullptr);
    EXPECT_EQ(root.numSubProperties(), 3u);

    std::vector<std::string> names;
    // root is not const, so the cast is what selects the const overload.
    for (const Properties* c : static_cast<const Properties&>(root).subProperties())
        names.push_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));

    int n = 0;
    // With several blocks of one name, the single lookup gives the first one added, here the b
    // with n = 1.
    ASSERT_NE(root.subProperties("b"), nullptr);
    root.subProperties("b")->param("n", n);
    EXPECT_EQ(n, 1);
    const auto all = root.subPropertiesAll("b");
    ASSERT_EQ(all.size(), 2u);
    all[1]->param("n", n);
    EXPECT_EQ(n, 3);

    // The second argument asks for a missing block to be created. Repeating the call must find the
    // same block, so the count goes from 3 to 4 and no further.
    Properties* created = root.subProperties("c", true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(root.subProperties("c", true), created);
    EXPECT_EQ(root.numSubProperties(), 4u);
    EXPECT_TRUE(root.removeSubProperties(created));
    EXPECT_EQ(root.numSubProperties(), 3u);
    // The removed block must not be reached through this pointer any more.
    created = nullptr;
    // Lookup goes by the current name, so the old one stops matching at once.
    root.subProperties("a")->setName("renamed");
    EXPECT_EQ(root.subProperties("a"), nullptr);
    EXPECT_NE(root.subProperties("renamed"), nullptr);
}

TEST(PropertiesTest, CopyFromCopiesEverythingDeeplyAndHonoursOptionsAndFilter)
{
    Properties source("src");
    source.setParam("keep", 1);
    source.setParam("drop", 2);
    source.setParamAttributes("keep", {{"label", "Keep"}});
    source.setParamType("keep", 8);
    source.setAttributes({{"hidden", "true"}});
    Properties* child = source.addSubProperties("child");
    child->setParam("keep", std::string("inner"));
    child->setParam("drop", std::string("inner"));
    child->addSubProperties("grandchild")->setParam("x", 1.5);

    Properties all;
    all.copyFrom(source);
    EXPECT_EQ(all.name(), ""); // a container: the name is not taken unless asked
    all.setName("src");
    EXPECT_EQ(all, source);
    // Deep: changing the copy leaves the source alone.
    all.subProperties("child")->setParam("keep", std::string("changed"));
    std::string s;
    source.subProperties("child")->param("keep", s);
    EXPECT_EQ(s, "inner");

    Properties filtered;
    // The filter reaches into child blocks: drop is left out of child as well as of the top block,
    // while grandchild and its place in the tree remain.
    filtered.copyFrom(source, Properties::CopyName, [](const std::string& n) { return n != "drop"; });
    EXPECT_EQ(filtered.name(), "src");
    EXPECT_EQ(filtered.paramNames(), std::vector<std::string>{"keep"});
    EXPECT_EQ(filtered.subProperties("child")->paramNames(), std::vector<std::string>{"keep"});
    EXPECT_NE(filtered.subProperties("child")->subProperties("grandchild"), nullptr);

    Properties flat;
    flat.setParam("keep", 99);
    flat.setParam("own", 3);
    flat.copyFrom(source, Properties::SkipSubProperties | Properties::SkipAttributes);
    // keep takes the source's value in its old place, own is untouched because the source has no
    // such name, and drop is appended.
    EXPECT_EQ(flat.paramNames(), (std::vector<std::string>{"keep", "own", "drop"}));
    int v = 0;
    flat.param("keep", v);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(flat.paramAttributes("keep").empty());
    EXPECT_TRUE(flat.attributes().empty());
    EXPECT_EQ(flat.numSubProperties(), 0u);

    // Copying from a descendant: its children are copied before anything is appended.
    source.copyFrom(*source.subProperties("child"), Properties::SkipAttributes);
    // child holds one block of its own, so source now has child and grandchild.
    EXPECT_EQ(source.numSubProperties(), 2u);
    // Copying a block onto itself must neither double nor lose its children.
    source.copyFrom(source);
    EXPECT_EQ(source.numSubProperties(), 2u);
}

TEST(PropertiesTest, DoublesKeepFullPrecision)
{
    Properties p;
    // 0.1 and 1/3 have no exact binary form, so a shortened text would read back as a neighbouring
    // double. The others cover a tiny negative number, many digits and the largest finite value.
    const double values[] = {0.1, 1.0 / 3.0, -1e-300, 12345678.90123, std::numeric_limits<double>::max()};
    for (double v : values)
    {
        p.setParam("d", v);
        double back = 0;
        ASSERT_TRUE(p.param("d", back));
        // Exact equality is intended; a tolerance would hide lost digits.
        EXPECT_EQ(back, v);
    }
}

} // namespace
