// Hostile workspace documents: each is refused with a position and a message, or read as it stands,
// in time and stack that do not grow with what the document tries (the ctest time-out is the only
// clock here).
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

using namespace Zentarik;
using namespace std::string_literals;

namespace
{

// Takes up exactly one line, on which the expected error lines in kCases depend.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A document whose root block holds `inner` (line 3 onwards).
std::string document(const std::string& inner, const std::string& declaration = kDeclaration)
{
    return declaration + "<propertyfile version=\"1\">\n<property name=\"root\">\n" + inner +
           "</property>\n</propertyfile>\n";
}

// times must not be negative: the cast to size_t would turn it into an enormous reservation.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string nested(int levels)
{
    return repeat("<property name=\"b\">\n", levels) + repeat("</property>\n", levels);
}

std::string params(int count, bool repeatFirst)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "<param name=\"p" + std::to_string(i) + "\" type=\"int\">" + std::to_string(i) + "</param>\n";
    if (repeatFirst)
        out += "<param name=\"p0\" type=\"int\">0</param>\n";
    return out;
}

std::string attributes(int count)
{
    std::string out = "<property name=\"many\"";
    for (int i = 0; i < count; ++i)
        out += " a" + std::to_string(i) + "=\"v\"";
    return out + "/>\n";
}

// Ten entities, each ten of the one before: a billion "lol" from a few hundred bytes.
std::string laughs()
{
    std::string dtd = "<!DOCTYPE propertyfile [\n<!ENTITY e0 \"lol\">\n";
    // Every step multiplies by ten, so e9 would expand to 10^9 copies of three characters, about 3
    // GB, if it were ever resolved.
    for (int i = 1; i <= 9; ++i)
        dtd += "<!ENTITY e" + std::to_string(i) + " \"" + repeat("&e" + std::to_string(i - 1) + ";", 10) +
               "\">\n";
    dtd += "]>\n";
    return "<?xml version=\"1.0\"?>\n" + dtd +
           "<propertyfile version=\"1\"><property name=\"root\"><param name=\"p\" "
           "type=\"string\">&e9;</param></property></propertyfile>\n";
}

// Counts blocks along the first child of each level, the given block included, so a block without
// children has depth 1. A loop is enough because nested builds a single chain.
int depthOf(const Properties& p)
{
    int depth = 1;
    const Properties* at = &p;
    while (at->numSubProperties() > 0)
    {
        at = at->subProperties().front();
        ++depth;
    }
    return depth;
}

// One document and what must become of it. make is a function, so that documents of many megabytes
// are built when their test runs and not while the table is initialised. check stays empty for
// refused documents.
struct HostileCase
{
    const char* name;
    std::function<std::string()> make;
    bool accepted;
    long long line;                                    // of the error; 0: not tied to a position
    const char* messagePart;                           // of the error
    std::function<void(const Properties&)> check = {}; // of what was read
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

// The NUL cases need the s suffix: a plain literal converted to std::string would end at the first
// NUL and hide what is being tested. In the UTF-8 cases, 0xE9 announces a three-byte sequence that
// does not follow, and 0xC0 0xAF is a two-byte spelling of the slash, which UTF-8 forbids.
const HostileCase kCases[] = {
    // The root block (depth 1) opens on line 3, the one at depth 65 on line 67.
    {"deepNesting", [] { return document(nested(50000)); }, false, 67, "nested deeper than 64 levels"},
    {"nestingAtTheLimit", [] { return document(nested(63)); }, true, 0, "",
     [](const Properties& p) { EXPECT_EQ(depthOf(p), 64); }},
    {"manyParameters", [] { return document(params(40000, false)); }, true, 0, "",
     [](const Properties& p)
     {
         EXPECT_EQ(p.paramNames().size(), 40000u);
         int last = 0;
         // The last parameter is looked up by name, to show that the end of the list is intact and
         // not just its length.
         EXPECT_TRUE(p.param("p39999", last));
         EXPECT_EQ(last, 39999);
     }},
    {"manyParametersOneTwice", [] { return document(params(40000, true)); }, false, 40004,
     "parameter 'p0' appears twice"},
    {"manyChildBlocks", [] { return document(repeat("<property name=\"c\"/>\n", 40000)); }, true, 0, "",
     [](const Properties& p) { EXPECT_EQ(p.numSubProperties(), 40000u); }},
    {"hugeAttribute",
     [] { return document("<property name=\"big\" value=\"" + std::string(8 << 20, 'v') + "\"/>\n"); }, true,
     0, "",
     [](const Properties& p)
     {
         std::string value;
         // front() must not be called on an empty list, so the count is asserted first.
         ASSERT_EQ(p.numSubProperties(), 1u);
         EXPECT_TRUE(p.subProperties().front()->attribute("value", value));
         EXPECT_EQ(value.size(), 8u << 20);
     }},
    {"hugeValue",
     []
     { return document("<param name=\"big\" type=\"string\">" + std::string(8 << 20, 'v') + "</param>\n"); },
     true, 0, "",
     [](const Properties& p)
     {
         std::string value;
         EXPECT_TRUE(p.param("big", value));
         // 8u << 20 is 8388608 characters, half of the document limit, so the value is long but
         // the document is still accepted.
         EXPECT_EQ(value.size(), 8u << 20);
     }},
    {"manyAttributes", [] { return document(attributes(100000)); }, false, 4, "more than 256 attributes"},
    {"attributesAtTheLimit", [] { return document(attributes(255)); }, true, 0, "",
     [](const Properties& p) { EXPECT_EQ(p.subProperties().front()->attributes().size(), 255u); }},
    {"nulInText", [] { return document("<param name=\"p\" type=\"string\">a\0b</param>\n"s); }, false, 4,
     "NUL byte"},
    {"nulInName", [] { return document("<param na\0me=\"p\" type=\"int\">1</param>\n"s); }, false, 4,
     "NUL byte"},
    {"entityExpansion", laughs, false, 13, "document type declaration"},
    {"oneInternalEntity",
     []
     {
         // A single harmless entity is refused like the nested ones: the declaration itself is
         // what is not accepted, not the size of the expansion.
         return "<!DOCTYPE propertyfile [<!ENTITY x \"y\">]>\n<propertyfile><property "
                "name=\"r\">&x;</property></propertyfile>";
     },
     false, 1, "document type declaration"},
    {"latin1BytesInUtf8", [] { return document("<param name=\"p\" type=\"string\">caf\xE9</param>\n"); },
     false, 4, "not UTF-8"},
    {"overlongUtf8", [] { return document("<param name=\"p\" type=\"string\">\xC0\xAF</param>\n"); }, false,
     4, "not UTF-8"},
    {"declaredLatin1",
     []
     {
         return document("<param name=\"p\" type=\"string\">caf\xE9</param>\n",
                         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
     },
     true, 0, "",
     [](const Properties& p)
     {
         std::string value;
         EXPECT_TRUE(p.param("p", value));
         // In ISO-8859-1 the byte 0xE9 is U+00E9, which takes the two bytes 0xC3 0xA9 in UTF-8;
         // the text handed out is UTF-8 whatever the document declared.
         EXPECT_EQ(value, "caf\xC3\xA9");
     }},
    {"declaredUtf16ButBytes", [] { return document("", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"); },
     false, 1, "UTF-16"},
    {"utf16Text",
     []
     {
         const std::string ascii = document("");
         // 0xFF 0xFE is the byte order mark of little-endian UTF-16, so each ASCII character is
         // followed by its zero high byte.
         std::string wide = "\xFF\xFE";
         for (char c : ascii)
         {
             wide += c;
             wide += '\0';
         }
         return wide;
     },
     false, 1, "UTF-16 or UTF-32"},
    {"unknownEncoding", [] { return document("", "<?xml version=\"1.0\" encoding=\"X-NONE\"?>\n"); }, false,
     1, "X-NONE"},
    {"tooLarge",
     []
     {
         const std::string padding = "<!-- " + std::string(PropertiesXml::kMaxDocumentSize, '-') + " -->\n";
         return document(padding);
     },
     false, 0, "more than the 16777216 bytes"},
};

class HostileWorkspace : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(HostileWorkspace, IsRefusedWithAPositionOrReadAsItStands)
{
    const HostileCase& c = GetParam();
    const std::string xml = c.make();
    Properties target("before");
    target.setParam("kept", 1);
    // A full copy taken before the read, since a refused document must leave name, parameters and
    // children as they were.
    const Properties before = target;
    PropertiesXml::Error error;
    const bool read = PropertiesXml::fromString(xml, target, &error);
    // ASSERT, because the checks that follow fit only the expected outcome.
    ASSERT_EQ(read, c.accepted) << error.toString();
    if (!c.accepted)
    {
        EXPECT_EQ(target, before) << "a refused document changes nothing";
        EXPECT_EQ(error.line, c.line) << error.toString();
        if (c.line > 0)
        {
            EXPECT_GT(error.column, 0);
        }
        EXPECT_NE(error.message.find(c.messagePart), std::string::npos) << error.toString();
        // stopped is kept for a read ended by its caller, so a refusal must not set it.
        EXPECT_FALSE(error.stopped);
        return;
    }
    // The target was called "before", so the name too is taken from the document's block.
    EXPECT_EQ(target.name(), "root");
    if (c.check)
    {
        c.check(target);
    }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Documents, HostileWorkspace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileWorkspaceFile, ALargerFileIsRefusedBeforeItIsRead)
{
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("large.xml").toStdString();
    {
        // The scope closes the stream, so that the whole file is on disk before it is read.
        std::ofstream out(path, std::ios::binary);
        // The blanks alone reach the limit, and the surrounding tags take the file over it.
        out << document(std::string(PropertiesXml::kMaxDocumentSize, ' '));
    }
    Properties target;
    PropertiesXml::Error error;
    EXPECT_FALSE(PropertiesXml::readFile(path, target, &error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.message.find(path), std::string::npos) << error.message;
    // readFile says "larger than" where fromString says "more than", which tells the check on the
    // file from the one on the text in memory.
    EXPECT_NE(error.message.find("larger than the 16777216 bytes"), std::string::npos) << error.message;
}

TEST(HostileWorkspaceFile, TheStopRequestEndsTheRead)
{
    const std::string xml = document(params(20000, false));
    int polls = 0;
    Properties target("before");
    const Properties before = target;
    PropertiesXml::Error error;
    // The callback answers true on its third call, which ends the read; the count must then stay
    // at 3.
    EXPECT_FALSE(PropertiesXml::fromString(xml, target, &error, [&] { return ++polls == 3; }));
    EXPECT_TRUE(error.stopped);
    EXPECT_EQ(polls, 3) << "no poll after the one that said stop";
    EXPECT_EQ(target, before);
    EXPECT_NE(error.message.find("stopped"), std::string::npos);

    // Asked and never stopping, the same document reads whole.
    polls = 0;
    // polls counts up from 0, so the comparison stays false and the read is not stopped.
    ASSERT_TRUE(PropertiesXml::fromString(xml, target, &error, [&] { return ++polls < 0; }))
        << error.toString();
    EXPECT_GT(polls, 3) << "polled while reading";
    EXPECT_EQ(target.paramNames().size(), 20000u);
}

} // namespace
