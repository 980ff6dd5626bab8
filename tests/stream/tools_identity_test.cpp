// How discovered Aurora tools are named: the tool-type table, unique names within a run, the
// part-number text and the physical port of a port location.

#include "stream/AuroraToolIdentity.h"

#include <gtest/gtest.h>

#include <string>

using namespace Zentarik;

TEST(AuroraToolType, Table)
{
    struct Case
    {
        std::string info;
        std::string partNumber;
        const char* type;
    };
    const Case cases[] = {
        {"", "", "Unknown"},
        {"0", "", "Unknown"},
        {"01", "", "Reference"},
        {"01000000NDI         0010000000", "", "Reference"},
        {"021", "610003AAA", "Stylus"},
        {"0210", "3AAA", "Stylus"},
        {"021", "610003aaa", "Probe"}, // case-sensitive
        {"022", "610003AAA", "Probe"}, // Stylus needs "021"
        {"021", "610036C3", "Wire"},   // "021" without 3AAA falls through to Wire
        {"02", "36C3", "Wire"},
        {"0210", "3AAA36C3", "Stylus"}, // the first row that applies wins
        {"02", "", "Probe"},
        {"0299", "8700340", "Probe"},
        {"03", "", "Switch"},
        {"05", "", "Microscope"},
        {"07", "", "Calibration Device"},
        {"08", "", "Strober"},
        {"0A", "", "C-Arm"},
        {"0B", "", "Catheter"},
        {"0a", "", "Unknown"}, // lower-case a
        {"0b", "", "Unknown"},
        {"04", "", "Unknown"},
        {"0C", "", "Unknown"},
        {"10", "36C3", "Unknown"},
        {"3A8D2C0F", "", "Unknown"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("info '" + c.info + "', part number '" + c.partNumber + "'");
        EXPECT_EQ(auroraToolType(c.info, c.partNumber), c.type);
    }
}

TEST(ToolNameCounter, NamesRepeatTypesWithAnOccurrenceNumber)
{
    ToolNameCounter names;
    EXPECT_EQ(names.uniqueName("Stylus"), "Stylus");
    EXPECT_EQ(names.uniqueName("Stylus"), "Stylus 1");
    EXPECT_EQ(names.uniqueName("Probe"), "Probe");
    EXPECT_EQ(names.uniqueName("Stylus"), "Stylus 2");
    EXPECT_EQ(names.uniqueName("Probe"), "Probe 1");
    ToolNameCounter nextRun;
    EXPECT_EQ(nextRun.uniqueName("Stylus"), "Stylus");
}

TEST(PartNumberText, TrimmedAndCutAtNul)
{
    EXPECT_EQ(trimmedPartNumber("8700340             "), "8700340");
    EXPECT_EQ(trimmedPartNumber("  \t610003AAA \r\n\f\v"), "610003AAA");
    EXPECT_EQ(trimmedPartNumber("                    "), "");
    EXPECT_EQ(trimmedPartNumber(std::string("87\0 0340", 8)), "87");
    EXPECT_EQ(trimmedPartNumber("A B"), "A B");
    EXPECT_EQ(fieldText(std::string("abc\0def", 7)), "abc");
}

TEST(PhysicalPort, CharactersTenAndEleven)
{
    EXPECT_EQ(physicalPortOf("3A8D2C0F100200"), 2);
    EXPECT_EQ(physicalPortOf("3A8D2C0F101200"), 12);
    EXPECT_EQ(physicalPortOf("3A8D2C0F10 300"), 0);
    EXPECT_EQ(physicalPortOf("3A8D2C0F10AB00"), 0);
    EXPECT_EQ(physicalPortOf("00000000000000"), 0);
    EXPECT_EQ(physicalPortOf("3A8D2C0F1003"), 3);
    EXPECT_EQ(physicalPortOf("3A8D2C0F10"), 0);
}
