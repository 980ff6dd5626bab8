// The live table's screen for terminals of every size: what goes first when it is narrow, what a short
// one leaves out, and that nothing is cut without a mark.
#include "LiveTable.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace nditrack;

namespace
{
ToolPose tool(int i, const std::string& state = "ok")
{
    ToolPose t;
    t.id = "ndi-polaris-87003" + std::to_string(10 + i);
    t.name = "tool" + std::to_string(i + 1);
    t.state = state;
    t.hasPose = state == "ok" || state == "partly-out-of-volume";
    t.position = {-123.45 + i, 67.8, -1500.25};
    t.rotation = {1.0, 0.0, 0.0, 0.0};
    t.quality = t.hasPose ? 0.987 : 0.0;
    t.rmsMm = 0.13;
    return t;
}

FrameRecord frameOf(int tools)
{
    FrameRecord r;
    r.frame = 4711;
    r.rateHz = 60.0;
    const char* states[] = {"ok", "partly-out-of-volume", "out-of-volume", "missing", "off"};
    for (int i = 0; i < tools; ++i)
        r.tools.push_back(tool(i, states[i % 5]));
    r.strays = {{1, 2, 3}};
    return r;
}

std::vector<std::string> screenOf(const FrameRecord& r, TerminalSize size, double age = 0.0)
{
    LiveTableInput in;
    in.status = "NDITracking.PolarisVegaTrackingStream   simulated vega at 127.0.0.1:40123   tracking";
    in.heading = {"device: Polaris Vega, serial number P9-SIM0001"};
    in.last = &r;
    in.frames = 1234;
    in.secondsSinceFrame = age;
    return liveTableScreen(in, size);
}

std::string text(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

std::size_t rowWith(const std::vector<std::string>& lines, const std::string& part)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos)
            return i;
    return lines.size();
}
} // namespace

// Without a known size everything shows, in the columns the table always had.
TEST(LiveTable, AnUnknownSizeShowsEveryColumnAsBefore)
{
    const FrameRecord r = frameOf(2);
    const auto lines = screenOf(r, {});
    char header[256];
    std::snprintf(header, sizeof header, "%-24s %-16s %-36s %9s %9s %9s  %8s %8s %8s %8s  %7s %6s", "TOOL",
                  "NAME", "STATE", "X mm", "Y mm", "Z mm", "QW", "QX", "QY", "QZ", "QUALITY", "RMS mm");
    ASSERT_LT(rowWith(lines, "TOOL "), lines.size()) << text(lines);
    EXPECT_EQ(lines[rowWith(lines, "TOOL ")], header);
    char row[256];
    std::snprintf(row, sizeof row,
                  "%-24.24s %-16.16s %-36s %9.2f %9.2f %9.2f  %8.5f %8.5f %8.5f %8.5f  %7.3f %6.3f",
                  r.tools[0].id.c_str(), "tool1", "ok", r.tools[0].position[0], 67.8, -1500.25, 1.0, 0.0, 0.0,
                  0.0, 0.987, 0.13);
    EXPECT_EQ(lines[rowWith(lines, "TOOL ") + 1], row);
    EXPECT_EQ(lines.back(), "Ctrl-C stops.");
}

// Narrower and narrower: the columns go in the documented order, and no line is wider than the terminal.
TEST(LiveTable, ColumnsGoInTheDocumentedOrderAndNoLineIsWider)
{
    struct Case
    {
        int columns;
        std::vector<const char*> shown;
        std::vector<const char*> gone;
    };
    const Case cases[] = {
        {170, {"TOOL", "NAME", "STATE", "X mm", "QW", "QZ", "QUALITY", "RMS mm"}, {}},
        {130, {"TOOL", "NAME", "STATE", "Z mm", "QUALITY", "RMS mm"}, {"QW"}},
        {100, {"NAME", "STATE", "Z mm", "QUALITY", "RMS mm"}, {"QW", "TOOL"}},
        {80, {"NAME", "STATE", "X mm", "Y mm", "Z mm", "QUALITY", "RMS mm"}, {"QW", "TOOL"}},
        {60, {"NAME", "STATE", "Z mm", "QUALITY"}, {"QW", "TOOL", "RMS mm"}},
        {50, {"NAME", "STATE", "Z mm"}, {"QW", "TOOL", "RMS mm", "QUALITY"}},
        {30, {"NAME"}, {"QW", "TOOL", "QUALITY"}},
    };
    const FrameRecord r = frameOf(5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.columns);
        const auto lines = screenOf(r, {c.columns, 40});
        for (const std::string& l : lines)
            EXPECT_LT(l.size(), static_cast<std::size_t>(c.columns)) << l;
        const std::size_t header = rowWith(lines, "NAME");
        ASSERT_LT(header, lines.size()) << text(lines);
        for (const char* column : c.shown)
            EXPECT_NE(lines[header].find(column), std::string::npos) << column << "\n" << text(lines);
        for (const char* column : c.gone)
            EXPECT_EQ(lines[header].find(column), std::string::npos) << column << "\n" << text(lines);
        // Whatever is left out is said.
        if (!c.gone.empty())
        {
            EXPECT_NE(lines.back().find("narrow"), std::string::npos) << text(lines);
        }
    }
    // At 80 columns the states are short, and every tool's Z, quality and RMS are there.
    const auto lines = screenOf(r, {80, 24});
    EXPECT_NE(lines[rowWith(lines, "tool2")].find("part-out"), std::string::npos) << text(lines);
    EXPECT_NE(lines[rowWith(lines, "tool1")].find("-1500.2"), std::string::npos) << text(lines);
    EXPECT_NE(lines[rowWith(lines, "tool1")].find("0.987"), std::string::npos) << text(lines);
    EXPECT_NE(lines[rowWith(lines, "tool1")].find("0.130"), std::string::npos) << text(lines);
}

// Twelve tools: all of them in 24 rows; in 10 rows as many as fit and the count of the others; never
// more lines than the terminal has rows less the cursor's.
TEST(LiveTable, NeverTallerThanTheTerminalAndTheRestCounted)
{
    const FrameRecord r = frameOf(12);
    for (int rows : {24, 16, 10, 6, 3, 2, 1})
    {
        SCOPED_TRACE(rows);
        const auto lines = screenOf(r, {80, rows});
        EXPECT_LE(lines.size(), static_cast<std::size_t>(std::max(1, rows - 1))) << text(lines);
        int shown = 0;
        for (int i = 0; i < 12; ++i)
            shown += rowWith(lines, "tool" + std::to_string(i + 1) + " ") < lines.size() ? 1 : 0;
        if (shown == 12)
        {
            EXPECT_EQ(rowWith(lines, "more"), lines.size()) << text(lines);
            continue;
        }
        const std::size_t more = rowWith(lines, "+" + std::to_string(12 - shown) + " ");
        EXPECT_LT(more, lines.size()) << "the tools left out are counted\n" << text(lines);
    }
    EXPECT_EQ(screenOf(r, {80, 24}).size(), 19u) << "3 heading lines, blank, header, 12 tools, blank, footer";
}

// A long name or ID ends in "~" in its column, a long heading line in ">" at the terminal's edge.
TEST(LiveTable, CutTextsAreMarked)
{
    FrameRecord r = frameOf(1);
    r.tools[0].name = "a-very-long-tool-name-indeed";
    r.tools[0].id = "ndi-polaris-a-very-long-instrument-id";
    const auto wide = screenOf(r, {});
    const std::string& row = wide[rowWith(wide, "a-very")];
    EXPECT_EQ(row.substr(0, 25), "ndi-polaris-a-very-long~ ");
    EXPECT_NE(row.find("a-very-long-too~ "), std::string::npos) << row;

    const auto narrow = screenOf(r, {60, 24});
    EXPECT_NE(narrow[rowWith(narrow, "a-very")].find("a-very-lo~"), std::string::npos) << text(narrow);
    EXPECT_EQ(narrow[0].size(), 59u) << "the last column stays free";
    EXPECT_EQ(narrow[0].back(), '>') << narrow[0];
}

// No frame for longer than a second (stopped, closed, lost): no pose, no "ok", and a rate of 0.
TEST(LiveTable, AnOldFrameShowsNoPoseAndNoRate)
{
    const FrameRecord r = frameOf(3);
    const auto lines = screenOf(r, {}, 3.0);
    for (int i = 0; i < 3; ++i)
    {
        const std::string& row = lines[rowWith(lines, "tool" + std::to_string(i + 1))];
        EXPECT_EQ(row.find(" ok "), std::string::npos) << row;
        EXPECT_EQ(row.find("-1500"), std::string::npos) << row;
    }
    EXPECT_NE(text(lines).find(" 0.0 Hz "), std::string::npos) << text(lines);
    EXPECT_NE(text(lines).find("no frame for 3.0 s"), std::string::npos) << text(lines);
    const auto fresh = screenOf(r, {}, 0.2);
    EXPECT_NE(text(fresh).find(" 60.0 Hz "), std::string::npos) << text(fresh);
}
