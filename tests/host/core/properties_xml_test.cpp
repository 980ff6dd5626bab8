/*
 * Checks that a Properties tree survives being written as XML and read back, in memory and through
 * files, and that failures are reported without side effects. sampleTree supplies a tree with the
 * values that are hardest to carry, and the round-trip tests compare the result with it as a
 * whole. The other tests feed the reader malformed, truncated or unsuitable input and the writer
 * values that XML cannot hold. They follow one pattern: keep a copy of the target, let the call
 * fail, then compare the target with the copy and inspect the Error.
 */
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

using namespace Zentarik;

namespace
{

// A tree with every feature the format must carry.
Properties sampleTree()
{
    Properties root("Workspace");
    root.setAttributes({{"version", "3"}});
    root.setParam("flag", false);
    root.setParam("count", -7);
    root.setParam("ratio", 1.0 / 3.0);
    // Below about 2.2e-308 doubles are subnormal and carry fewer significant bits, a range that
    // number conversions easily flush to zero or reject.
    root.setParam("denormal", 2.5e-310);
    root.setParam("infinite", -std::numeric_limits<double>::infinity());
    // Holds every character with a meaning in markup, an entity that must not be decoded once too
    // often, and the sequence that would end a CDATA section.
    root.setParam("markup", std::string("<a href=\"x\">&amp; 'q' ]]> </a>"));
    // An empty text must come back as a parameter with an empty value, not as a missing one.
    root.setParam("empty", std::string());
    root.setParam("spaces", std::string("  leading and trailing  "));
    // XML parsers turn both \r\n and a lone \r into \n, so these survive only if the writer
    // escapes the carriage return.
    root.setParam("lines", std::string("one\ntwo\r\nthree\rfour\tend"));
    root.setParam("unicode", std::string("Grüße \xE2\x82\xAC \xF0\x9F\x98\x80 日本"));
    root.setParam("attributed", 5);
    root.setParamType("attributed", 8);
    // A raw newline in an attribute value is normalised to a blank on reading, so it has to be
    // written as a character reference.
    root.setParamAttributes("attributed", {{"values", "a, b, c"}, {"label", "<Label & \"quoted\">\nnext"}});
    Properties* algorithms = root.addSubProperties("Algorithms");
    Properties* stream = algorithms->addSubProperties("NDITracking.PolarisVicraTrackingStream");
    stream->setParam("hardwareDevice", std::string("auto"));
    stream->setParamAttributes("hardwareDevice", "tooltip: Auto-detect COM port upon open");
    Properties* targets = stream->addSubProperties("TrackingTargets");
    targets->setAttributes({{"hidden", "true"}});
    targets->addSubProperties("tool a.rom")->setParam("Path", std::string("/tmp/a b/ä.rom"));
    // A block may have an empty name, which is not the same as the missing name that MalformedTest
    // expects to be refused.
    targets->addSubProperties("");
    targets->addSubProperties("tool a.rom")->setParam("Port", 3); // same name twice, order kept
    algorithms->addSubProperties("Other");
    return root;
}

TEST(PropertiesXmlTest, RoundTripIsExact)
{
    const Properties tree = sampleTree();
    std::string xml;
    PropertiesXml::Error error;
    ASSERT_TRUE(PropertiesXml::toString(tree, xml, &error)) << error.toString();
    // The target starts with a name and a parameter of its own, to show that reading replaces the
    // content instead of merging into it.
    Properties back("will be replaced");
    back.setParam("stale", 1);
    ASSERT_TRUE(PropertiesXml::fromString(xml, back, &error)) << error.toString() << "\n" << xml;
    EXPECT_EQ(back, tree) << xml;

    std::string text;
    // Repeats a few values that the comparison already covers, so that a failure names the value
    // instead of only printing the document.
    ASSERT_TRUE(back.param("lines", text));
    EXPECT_EQ(text, "one\ntwo\r\nthree\rfour\tend");
    ASSERT_TRUE(back.param("markup", text));
    EXPECT_EQ(text, "<a href=\"x\">&amp; 'q' ]]> </a>");
    double ratio = 0;
    ASSERT_TRUE(back.param("ratio", ratio));
    EXPECT_EQ(ratio, 1.0 / 3.0);
    EXPECT_FALSE(back.hasParam("stale"));

    // Writing the read tree again gives the same bytes.
    std::string again;
    // Equal bytes also mean that the order of parameters, attributes and blocks is stable from one
    // save to the next.
    ASSERT_TRUE(PropertiesXml::toString(back, again, &error));
    EXPECT_EQ(again, xml);
}

TEST(PropertiesXmlTest, FileRoundTrip)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = QDir(dir.path()).filePath("workspace.xml").toStdString();
    PropertiesXml::Error error;
    ASSERT_TRUE(PropertiesXml::writeFile(sampleTree(), path, &error)) << error.toString();
    Properties back;
    ASSERT_TRUE(PropertiesXml::readFile(path, back, &error)) << error.toString();
    // sampleTree builds a new tree on each call, so this compares with a tree that took no part in
    // the writing.
    EXPECT_EQ(back, sampleTree());

    Properties untouched("keep");
    EXPECT_FALSE(PropertiesXml::readFile(path + ".missing", untouched, &error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.message.find("workspace.xml.missing"), std::string::npos);
    EXPECT_EQ(untouched, Properties("keep"));
}

// A FIFO without a writer would hold a plain open (and the first Ctrl-C) for good: refused at once, as
// a device is.
TEST(PropertiesXmlTest, AFifoOrADeviceIsRefusedWithoutWaiting)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string fifo = QDir(dir.path()).filePath("workspace.xml").toStdString();
    // The FIFO is given no writer, so an open that waits for one would leave the test hanging
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never reaches an end, so trying to read it whole would not finish.
    for (const std::string& path : {fifo, std::string("/dev/zero")})
    {
        Properties untouched("keep");
        PropertiesXml::Error error;
        EXPECT_FALSE(PropertiesXml::readFile(path, untouched, &error));
        EXPECT_EQ(error.message, "cannot open " + path + ": it is not a regular file");
        EXPECT_EQ(untouched, Properties("keep"));
    }
}

TEST(PropertiesXmlTest, WriterRefusesWhatXmlCannotCarry)
{
    PropertiesXml::Error error;
    std::string xml;
    Properties control;
    // The escape ends at z, which is not a hexadecimal digit. XML 1.0 has no way to write U+0007,
    // not even as a character reference.
    control.setParam("bell", std::string("a\x07z"));
    EXPECT_FALSE(PropertiesXml::toString(control, xml, &error));
    EXPECT_NE(error.message.find("U+7"), std::string::npos) << error.message;

    Properties badUtf8;
    // Neither 0xFF nor 0xFE can occur in UTF-8.
    badUtf8.setParam("bytes", std::string("\xFF\xFE"));
    EXPECT_FALSE(PropertiesXml::toString(badUtf8, xml, &error));
    EXPECT_NE(error.message.find("UTF-8"), std::string::npos) << error.message;

    Properties reserved;
    reserved.setParam("p", 1);
    // "type" is the attribute in which a param element carries its kind, so a user attribute of
    // that name would collide with it.
    reserved.setParamAttributes("p", {{"type", "x"}});
    EXPECT_FALSE(PropertiesXml::toString(reserved, xml, &error));

    Properties badName;
    // A blank cannot be part of an XML name.
    badName.setAttributes({{"two words", "x"}});
    EXPECT_FALSE(PropertiesXml::toString(badName, xml, &error));

    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("refused.xml").toStdString();
    EXPECT_FALSE(PropertiesXml::writeFile(control, path, &error));
    // A tree that cannot be written must not leave an empty or partial file behind.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
}

// One broken document, with the line the error must be on and a part of its message. An empty
// messagePart matches everything, so such a case checks the position only.
struct MalformedCase
{
    const char* name;
    const char* xml;
    long long line; // expected error position
    const char* messagePart;
};

void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedTest : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedTest, FailsWithPositionAndLeavesTargetUntouched)
{
    // The target is a full tree and not an empty one, so a reader that cleared it before failing
    // would be noticed.
    Properties target = sampleTree();
    const Properties before = target;
    PropertiesXml::Error error;
    EXPECT_FALSE(PropertiesXml::fromString(GetParam().xml, target, &error));
    EXPECT_EQ(target, before);
    EXPECT_EQ(error.line, GetParam().line) << error.toString();
    EXPECT_GT(error.column, 0);
    EXPECT_NE(error.message.find(GetParam().messagePart), std::string::npos) << error.toString();
    EXPECT_NE(error.toString().find("line " + std::to_string(GetParam().line) + ", column "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedTest,
    ::testing::Values(
        MalformedCase{
            "truncated",
            "<?xml version=\"1.0\"?>\n<propertyfile>\n  <property name=\"r\">\n    <param name=\"a\" "
            "type=\"int\">1</param>\n    <param name=\"b\" type=\"int\">2",
            5, "remature"},
        MalformedCase{
            "mismatchedTag",
            "<propertyfile>\n<property name=\"r\">\n<param name=\"a\" type=\"int\">1</pram>\n</property>\n"
            "</propertyfile>",
            3, ""},
        MalformedCase{"badValue",
                      "<propertyfile>\n<property name=\"r\">\n  <param name=\"n\" "
                      "type=\"int\">abc</param>\n</property>\n"
                      "</propertyfile>",
                      3, "value 'abc' of parameter 'n' is not a valid int"},
        MalformedCase{
            "unknownType",
            "<propertyfile>\n<property name=\"r\">\n<param name=\"n\" type=\"vec3\">1</param>\n</property>\n"
            "</propertyfile>",
            3, "unknown type 'vec3'"},
        MalformedCase{
            "missingName",
            "<propertyfile>\n<property name=\"r\">\n<property>\n</property>\n</property>\n</propertyfile>", 3,
            "without a name"},
        MalformedCase{"wrongRoot", "<workspace/>", 1, "expected <propertyfile>"},
        MalformedCase{"unknownElement",
                      "<propertyfile>\n<property name=\"r\">\n<value/>\n</property>\n</propertyfile>", 3,
                      "unexpected element <value>"},
        MalformedCase{"duplicateParam",
                      "<propertyfile><property name=\"r\"><param name=\"a\" type=\"int\">1</param>\n<param "
                      "name=\"a\" type=\"int\">2</param></property></propertyfile>",
                      2, "appears twice"},
        MalformedCase{"empty", "", 1, "remature"},
        MalformedCase{"noBlock", "<propertyfile>\n</propertyfile>", 2, "no <property> block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertiesXmlTest, TruncatedFileOnDiskIsRejectedWholly)
{
    std::string xml;
    ASSERT_TRUE(PropertiesXml::toString(sampleTree(), xml));
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("cut.xml").toStdString();
    {
        // The stream is closed at the end of this scope, before readFile opens the path.
        std::ofstream out(path, std::ios::binary);
        // Two thirds of the document leave its start well formed, so the reader has already taken
        // in blocks and parameters when the text breaks off.
        out << xml.substr(0, xml.size() * 2 / 3);
    }
    Properties target("old");
    target.setParam("kept", 1);
    const Properties before = target;
    PropertiesXml::Error error;
    EXPECT_FALSE(PropertiesXml::readFile(path, target, &error));
    // The exact line depends on the layout of the written text, so the test only asks for one
    // after the first.
    EXPECT_GT(error.line, 1);
    EXPECT_GT(error.column, 0);
    EXPECT_EQ(target, before);
}

} // namespace
