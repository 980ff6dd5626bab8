// How discovered Aurora tools are named: the tool-type table, unique names within a run, the
// part-number text and the physical port of a port location.

#include "stream/AuroraToolIdentity.h"

#include <gtest/gtest.h>

#include <string>

using namespace Zentarik;

// Rows are tried in order and compare the start of the tool information. The specific "021" and
// "02" rows with a part-number condition must come before the plain "02" one, or Stylus and Wire
// would never be reached.
TEST(AuroraToolType, Table)
{
    struct Case
    {
        std::string info;
        std::string partNumber;
        const char* type;
    };
    // The first entries cover text too short to hold a two-character type, which must give
    // "Unknown" and not read past the end.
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

// The first tool of a type keeps the bare name and the n-th gets n - 1, so the third stylus is
// "Stylus 2". The counts belong to the object, so a new run needs a new counter.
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
    // The explicit length keeps the NUL and what follows in the string. The space after it also
    // stops the compiler from reading the next digits as part of the octal escape.
    EXPECT_EQ(trimmedPartNumber(std::string("87\0 0340", 8)), "87");
    EXPECT_EQ(trimmedPartNumber("A B"), "A B");
    EXPECT_EQ(fieldText(std::string("abc\0def", 7)), "abc");
}

// Positions count from 0. In "3A8D2C0F101200" characters 10 and 11 are "12", the port, and 12 and
// 13 are "00", the channel. A field that is cut short or holds a non-digit gives 0 without
// affecting the other one, so "AB12" means port 0, channel 12.
TEST(PortLocation, PortInCharactersTenAndElevenChannelInTwelveAndThirteen)
{
    struct Case
    {
        const char* location;
        int port;
        int channel;
    };
    const Case cases[] = {
        {"3A8D2C0F100200", 2, 0},  {"3A8D2C0F101200", 12, 0}, {"3A8D2C0F10 300", 0, 0},
        {"3A8D2C0F10AB00", 0, 0},  {"00000000000000", 0, 0},  {"3A8D2C0F1003", 3, 0},
        {"3A8D2C0F10", 0, 0},      {"3A8D2C0F100101", 1, 1},  {"3A8D2C0F100112", 1, 12},
        {"3A8D2C0F1001 1", 1, 0},  {"3A8D2C0F1001A1", 1, 0},  {"3A8D2C0F10011", 1, 0},
        {"3A8D2C0F10AB12", 0, 12},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(physicalPortOf(c.location), c.port) << c.location;
        EXPECT_EQ(channelOf(c.location), c.channel) << c.location;
    }
}

// A suffix appears only for channels above 0. With an empty part number the dash before it stays,
// which explains the double dash in "ndi-aurora-2--ch1".
TEST(DiscoveredInstrumentId, ChannelZeroKeepsThePortAndPartNumberForm)
{
    struct Case
    {
        int port;
        int channel;
        const char* partNumber;
        const char* id;
    };
    const Case cases[] = {
        {1, 0, "610066", "ndi-aurora-1-610066"},
        {1, 1, "610066", "ndi-aurora-1-610066-ch1"},
        {12, 3, "610029", "ndi-aurora-12-610029-ch3"},
        {0, 0, "", "ndi-aurora-0-"},
        {2, 1, "", "ndi-aurora-2--ch1"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(discoveredInstrumentId("ndi-aurora-", c.port, c.channel, c.partNumber), c.id);
    }
}

TEST(InstrumentIdClaims, RepeatedIdsGetAnOccurrenceNumber)
{
    // Claimed in this order within one run: formed ID, ID given.
    const std::pair<const char*, const char*> run[] = {
        {"ndi-aurora-0-", "ndi-aurora-0-"},
        {"ndi-aurora-1-610066", "ndi-aurora-1-610066"},
        {"ndi-aurora-0-", "ndi-aurora-0--dup2"},
        {"ndi-aurora-0-", "ndi-aurora-0--dup3"},
        // An ID that happens to look like a numbered one is skipped over too.
        {"ndi-aurora-1-610066-dup2", "ndi-aurora-1-610066-dup2"},
        {"ndi-aurora-1-610066", "ndi-aurora-1-610066-dup3"},
    };
    InstrumentIdClaims ids;
    for (const auto& [formed, given] : run)
    {
        // The last entry shows the search for a free number: "-dup2" was already claimed as an ID
        // of its own, so the repeated "ndi-aurora-1-610066" moves on to "-dup3".
        EXPECT_EQ(ids.claim(formed), given) << formed;
    }
    InstrumentIdClaims nextRun;
    EXPECT_EQ(nextRun.claim("ndi-aurora-0-"), "ndi-aurora-0-");
}
