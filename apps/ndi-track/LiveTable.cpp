/*
 * Builds the live table as plain text lines cut to a terminal's size, keeping no state between
 * calls. liveTableScreen() first settles the columns: liveTableLevel() measures the header row at
 * rising levels until one fits. The header and the tool rows then come from the same row() and
 * Layout, which keeps them aligned. Height is handled afterwards, by giving up blank lines, then
 * tool rows, then headings, and a last pass cuts lines that are still too wide.
 */
#include "LiveTable.h"

#include "PollSummary.h"

#include <ZentarikNDI/NDIPollStatisticsData.h>

#include <algorithm>
#include <cstdio>

namespace nditrack
{

namespace
{

// Must match the last step in layoutOf(); a step added there is not reached until this is raised
// too.
constexpr int kLastLevel = 8;

// What each level shows.
struct Layout
{
    bool rotation;
    bool toolId;
    bool navigation; // the tip and the space, when some tool has a tip or a reference
    bool shortStates;
    int nameWidth;
    bool oneDecimal;
    bool rms;
    bool quality;
};

// Levels add up: level 5 has the narrow NAME and also lacks everything levels 1 to 4 took away.
// `navigation` only permits the tip and space columns; from level 3 on they are gone regardless.
Layout layoutOf(int level, bool navigation)
{
    Layout l{true, true, navigation, false, 16, false, true, true};
    if (level >= 1)
        l.rotation = false;
    if (level >= 2)
        l.toolId = false;
    if (level >= 3)
        l.navigation = false;
    if (level >= 4)
        l.shortStates = true;
    if (level >= 5)
        l.nameWidth = 10;
    if (level >= 6)
        l.oneDecimal = true;
    if (level >= 7)
        l.rms = false;
    if (level >= 8)
        l.quality = false;
    return l;
}

// Whether the frame has navigation columns to show.
bool hasNavigation(const FrameRecord& r)
{
    // One tool with a tip, or with a space other than "camera", brings the columns in for the
    // whole table.
    return std::any_of(r.tools.begin(), r.tools.end(),
                       [](const ToolPose& t) { return t.tip || t.space != "camera"; });
}

std::string shortState(const std::string& state)
{
    // The short forms fit the 8 characters that the STATE column has from level 4 on; other states
    // are cut to that width.
    if (state == "partly-out-of-volume")
        return "part-out";
    if (state == "out-of-volume")
        return "out-vol";
    if (state == "reference-missing")
        return "ref-miss";
    return fitText(state, 8, '~');
}

std::string pad(const std::string& text, std::size_t width, bool left)
{
    // Text that is too long is returned whole, so a very large number shifts the rest of its row
    // instead of losing digits. Texts of free length go through fitText() before they get here.
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

std::string number(double value, const char* format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One row of cells, joined as the level's layout says: header row when `tool` is null.
std::string row(const Layout& l, const ToolPose* tool, bool stale)
{
    const bool pose = tool && tool->hasPose && !stale;
    const std::size_t coordinate = l.oneDecimal ? 8 : 9;
    const char* coordinateFormat = l.oneDecimal ? "%.1f" : "%.2f";
    std::string line;
    // The gap is written before a cell and only when something precedes it, so NAME starts at the
    // left edge once TOOL is dropped.
    auto cell = [&](const std::string& text, std::size_t width, bool left, const char* before)
    {
        if (!line.empty())
            line += before;
        line += pad(text, width, left);
    };
    if (l.toolId)
        cell(tool ? fitText(tool->id, 24, '~') : "TOOL", 24, true, " ");
    cell(tool ? fitText(tool->name, static_cast<std::size_t>(l.nameWidth), '~') : "NAME",
         static_cast<std::size_t>(l.nameWidth), true, " ");
    const std::size_t stateWidth = l.shortStates ? 8 : 36;
    std::string state = "STATE";
    if (tool)
    {
        // The state says why there is no pose where the device tells it: "missing: ir-interference".
        const std::string full = tool->reason.empty() ? tool->state : tool->state + ": " + tool->reason;
        // In the short form "missing" with reason "ir-interference" becomes
        // "missing:ir-interference", cut to "missing~"; the mark shows that there is more to tell.
        // The long form has room for "missing: ir-interference".
        state = stale                  ? "-"
                : !l.shortStates       ? fitText(full, 36, '~')
                : tool->reason.empty() ? shortState(tool->state)
                                       : fitText(shortState(tool->state) + ":" + tool->reason, 8, '~');
    }
    cell(state, stateWidth, true, " ");
    const char* axes[] = {"X mm", "Y mm", "Z mm"};
    for (int i = 0; i < 3; ++i)
        cell(tool ? (pose ? number(tool->position[static_cast<std::size_t>(i)], coordinateFormat) : "-")
                  : axes[i],
             coordinate, false, " ");
    if (l.rotation)
    {
        const char* names[] = {"QW", "QX", "QY", "QZ"};
        for (int i = 0; i < 4; ++i)
            cell(tool ? (pose ? number(tool->rotation[static_cast<std::size_t>(i)], "%.5f") : "-") : names[i],
                 8, false, i == 0 ? "  " : " ");
    }
    // Quality reads 0.000 for a stale frame, whereas the pose cells show "-".
    if (l.quality)
        cell(tool ? number(stale ? 0.0 : tool->quality, "%.3f") : "QUALITY", 7, false, "  ");
    if (l.rms)
        cell(tool ? (pose ? number(tool->rmsMm, "%.3f") : "-") : "RMS mm", 6, false, " ");
    if (l.navigation)
    {
        const char* names[] = {"TIP X mm", "TIP Y mm", "TIP Z mm"};
        const bool tip = tool && tool->tip && !stale;
        for (int i = 0; i < 3; ++i)
            cell(tool ? (tip ? number((*tool->tip)[static_cast<std::size_t>(i)], "%.2f") : "-") : names[i], 9,
                 false, i == 0 ? "  " : " ");
        // Not padded, being the last cell. The header measures only the 5 characters of "SPACE",
        // so a longer reference ID can pass the chosen width and is then cut by liveTableScreen().
        cell(tool ? tool->space : "SPACE", 0, true, "  ");
    }
    return line;
}

// Level 3 is reached only when navigation columns exist: without them its layout equals level 2,
// which would already have been too wide. Naming the tip and space here is therefore right.
const char* hiddenText(int level)
{
    switch (level)
    {
    case 0:
        return "";
    case 1:
        return "narrow terminal: rotation not shown";
    case 2:
        return "narrow terminal: rotation and tool ID not shown";
    case 3:
        return "narrow terminal: rotation, tool ID, tip and space not shown";
    default:
        return "narrow terminal: columns left out or narrowed (see --help)";
    }
}

} // namespace

std::string fitText(const std::string& text, std::size_t width, char mark)
{
    if (text.size() <= width)
        return text;
    if (width == 0)
        return {};
    // The mark takes the place of the last character kept: "abcdefghij" at width 8 gives
    // "abcdefg~".
    return text.substr(0, width - 1) + mark;
}

int liveTableLevel(int columns, bool navigation)
{
    if (columns <= 0)
        return 0;
    // The comparison is strict because the last column stays free. Without navigation the header
    // takes 161 characters at level 0, 124 at level 1 and 99 at level 2, so 100 columns give level
    // 2.
    for (int level = 0; level <= kLastLevel; ++level)
        if (row(layoutOf(level, navigation), nullptr, false).size() < static_cast<std::size_t>(columns))
            return level;
    // Nothing fits, so the narrowest layout is used and its lines are cut with ">".
    return kLastLevel;
}

std::vector<std::string> liveTableScreen(const LiveTableInput& input, TerminalSize size)
{
    const FrameRecord empty;
    const FrameRecord& last = input.last ? *input.last : empty;
    const bool navigation = hasNavigation(last);
    const int level = liveTableLevel(size.columns, navigation);
    const Layout layout = layoutOf(level, navigation);
    const bool stale = input.last && input.secondsSinceFrame > kStaleFrameSeconds;

    std::vector<std::string> top = {input.status};
    top.insert(top.end(), input.heading.begin(), input.heading.end());
    char line[256];
    std::snprintf(line, sizeof line, "frame %s   %.1f Hz   %lld frames received   %zu stray markers",
                  last.frame ? std::to_string(*last.frame).c_str() : "-", stale ? 0.0 : last.rateHz,
                  input.frames, last.strays.size());
    std::string frameLine = line;
    if (last.deviceTime && !stale)
        frameLine += "   device time " + deviceTimeText(*last.deviceTime) + " s";
    if (last.polls)
        frameLine += "   " + pollStatusText(*last.polls);
    if (stale)
    {
        std::snprintf(line, sizeof line, "   no frame for %.1f s", input.secondsSinceFrame);
        frameLine += line;
    }
    top.push_back(frameLine);

    std::vector<std::string> tools;
    for (const ToolPose& t : last.tools)
        tools.push_back(row(layout, &t, stale));
    // The placeholder counts as a tool row in the height sums below.
    if (last.tools.empty())
        tools.emplace_back("(no tools)");
    std::string footer = "Ctrl-C stops.";
    if (level > 0)
        footer += std::string("   ") + hiddenText(level);

    // Rows: all but the one the cursor waits on.
    const std::size_t budget =
        size.rows > 0 ? static_cast<std::size_t>(std::max(1, size.rows - 1)) : SIZE_MAX;
    const std::size_t fixed = top.size() + 2; // heading, the header row and the footer
    const bool blanks = fixed + 2 + tools.size() <= budget;
    // With 24 rows the budget is 23. One extra heading line makes `top` 3 and `fixed` 5, so up to
    // 16 tools keep both blank lines and 17 or 18 fit without them. For 19 tools one row goes to
    // the count: 17 are shown, then "+2 more".
    std::size_t shown = tools.size();
    if (!blanks && fixed + shown > budget)
        shown = budget > fixed + 1 ? budget - fixed - 1 : 0; // one row for "+N more"

    std::vector<std::string> screen = top;
    if (blanks)
        screen.emplace_back();
    screen.push_back(row(layout, nullptr, false));
    screen.insert(screen.end(), tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(shown));
    if (shown < tools.size())
        screen.push_back("+" + std::to_string(tools.size() - shown) + " more (a taller terminal shows them)");
    if (blanks)
        screen.emplace_back();
    screen.push_back(footer);
    // A terminal too short even for the heading: what fits, and the count of tools left out last.
    if (screen.size() > budget)
    {
        // Reached when the budget is no larger than `fixed`. The last line that survives is
        // overwritten by the count, so even a single-row budget tells that tools are left out.
        screen.resize(budget);
        screen.back() = "+" + std::to_string(tools.size()) + " tools not shown (terminal too short)";
    }
    // The last column stays empty: a terminal leaves the cursor on it after writing there, and the
    // line erase that follows each line would take the character (the mark) away again.
    if (size.columns > 0)
        for (std::string& s : screen)
            s = fitText(s, static_cast<std::size_t>(std::max(1, size.columns - 1)), '>');
    return screen;
}

} // namespace nditrack
