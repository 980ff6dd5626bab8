#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace Zentarik
{

// Readable type of a wired Aurora tool, from the start of its tool information (the "name" at that
// point) and, for Stylus and Wire, its part number: "Reference", "Stylus", "Wire", "Probe", "Switch",
// "Microscope", "Calibration Device", "Strober", "C-Arm", "Catheter" or "Unknown". Case-sensitive.
std::string auroraToolType(std::string_view toolInformation, std::string_view partNumber);

// Gives the tools of one discovery run distinct names: the first tool of a type is named after the
// type, the k-th (k >= 2) after the type, a space and k-1 ("Stylus", "Stylus 1", "Stylus 2").
class ToolNameCounter
{
public:
    std::string uniqueName(const std::string& type);

private:
    std::map<std::string, int> m_counts;
};

// A fixed-width reply field as text: everything before its first NUL character.
std::string_view fieldText(std::string_view field);

// A PHINF part-number field as used in IDs: text before the first NUL, trimmed at both ends of
// space, tab, form feed, vertical tab, carriage return and line feed.
std::string trimmedPartNumber(std::string_view field);

// Physical port number of a 14-character port location: its characters 10 and 11 read as a
// two-digit decimal number, or 0 when they are not both digits (or the text is shorter).
int physicalPortOf(std::string_view portLocation);

// Channel of a 14-character port location (the two sensors of a dual 5-DOF tool or a splitter share
// one physical port): its characters 12 and 13 read the same way, 0 when they are not both digits.
int channelOf(std::string_view portLocation);

// Instrument ID of a discovered wired tool: prefix, physical port, "-", part number, which is the ID
// saved workspaces name; a channel other than 0 adds "-ch" and the channel ("ndi-aurora-1-610066-ch1").
std::string discoveredInstrumentId(std::string_view prefix, int physicalPort, int channel,
                                   std::string_view partNumber);

// Keeps the instrument IDs of one discovery run distinct, so that no tool is dropped as a duplicate:
// an ID already given gets "-dup" and its occurrence number ("-dup2", "-dup3", ...).
class InstrumentIdClaims
{
public:
    // The ID to list the tool under: `id` itself when it is new in this run.
    std::string claim(const std::string& id);

private:
    std::set<std::string> m_taken;
};

// Tool information of a tool that reports none: eight zeros, twelve spaces, eleven zeros.
inline constexpr std::string_view kNoToolInformation = "00000000            00000000000";

} // namespace Zentarik
