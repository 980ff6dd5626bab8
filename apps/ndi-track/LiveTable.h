#pragma once
// The live table's screen: what fits a terminal of a given size, never more. Columns are given up in a
// fixed order when the terminal is too narrow, the tools beyond its height are counted in a "+N more"
// line, and every text that had to be cut says so.
//
// Order in which columns go (each step only when the one before was not enough):
//   1. the rotation (QW QX QY QZ);  2. the tool ID (TOOL; NAME stays);  3. the tip and the space
//   (shown only when a tool has a tip or a reference);  4. states abbreviated (part-out, out-vol,
//   ref-miss);  5. NAME narrowed to 10;  6. positions with one decimal;  7. RMS mm;  8. QUALITY.
// A name or ID longer than its column ends in "~"; a line still wider than the terminal ends in ">".

#include "LiveScreen.h"
#include "PoseOutput.h"

#include <string>
#include <vector>

namespace nditrack
{

// How far the table had to give up columns (0: all shown; 8: only NAME, STATE and X/Y/Z), with or
// without the navigation columns.
int liveTableLevel(int columns, bool navigation);

struct LiveTableInput
{
    std::string status;                // the heading's first line (stream, address, state)
    std::vector<std::string> heading;  // further heading lines (device identity, ...), may be cut
    const FrameRecord* last = nullptr; // the newest frame, or none yet
    long long frames = 0;              // frames received
    double secondsSinceFrame = 0.0;    // since the newest frame arrived
};

// A frame older than this shows no poses (stopped, closed or lost): the table says so instead.
inline constexpr double kStaleFrameSeconds = 1.0;

// The screen's lines for a terminal of `size`: at most size.rows - 1 of them (the cursor's row stays free),
// none wider than size.columns - 1 (the last column stays free).
std::vector<std::string> liveTableScreen(const LiveTableInput& input, TerminalSize size);

// A text of at most `width` characters: cut ones end in `mark`.
std::string fitText(const std::string& text, std::size_t width, char mark);

} // namespace nditrack
