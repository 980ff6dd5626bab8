#pragma once
// The names a tool goes by outside the stream: its display name (`--name TOOL=NAME`, else the stream's own
// name), its OpenIGTLink device names (at most 20 bytes: the header's field) and its sequence-file
// transform names. Pure functions: the runner checks the names before the device opens, and the writers
// name what they send with the same functions.
//
// Device names: `<Name><suffix>` in camera space, `<Name>To<RefName>` in the reference tool's space; tips
// `<Name>Tip<suffix>` and `<Name>TipTo<RefName>`. A longer one is shortened in its name parts only (the
// suffix, "Tip" and "To" stay): first without the separators `_`, `-`, `.` and space, then cut at the end
// of the longest part, whole characters kept. Sequence-file names `<Name>To<Space>Transform` and
// `<Name>TipTo<Space>Transform` (Space: `Tracker` or the reference's name) are never shortened.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nditrack
{

// The bytes of an OpenIGTLink header's device name field.
inline constexpr std::size_t kDeviceNameBytes = 20;
// The device name of the tracker itself (its STATUS and TDATA): no tool may be sent under it.
inline constexpr const char* kTrackerDeviceName = "Tracker";

// One `--name TOOL=NAME`.
struct NameOption
{
    std::string tool;
    std::string name;
};

// Reads "TOOL=NAME" (the first '=' splits); nothing, with `error` saying why, when either side is empty or
// NAME holds a control character.
std::optional<NameOption> parseNameOption(const std::string& text, std::string& error);

// A tool as the user can name it on the command line.
struct ToolKey
{
    std::string id;   // instrument id, e.g. "ndi-polaris-8700339"; empty before the open
    std::string name; // the stream's own name: the tool file's stem, or a wired tool's type
    std::string file; // the tool definition file as given; empty for a wired tool
};

// Whether TOOL (of --name, --reference or --tip) names the tool: its id, its name, its file as given or
// that file's name.
bool namesTool(const std::string& tool, const ToolKey& key);

// The NAME of the last --name that names the tool, or its own name.
std::string displayNameOf(const ToolKey& key, const std::vector<NameOption>& options);

// How a message names the tool: its file as given, else its id, else its name.
std::string toolLabel(const ToolKey& key);

// `name` in at most `bytes` bytes: unchanged when it fits, else without separators, else cut at the end
// (never inside a UTF-8 character).
std::string shortenedName(const std::string& name, std::size_t bytes);

// The OpenIGTLink device name of a tool's pose: `<name><suffix>` without a reference name, else
// `<name>To<referenceName>`; shortened to 20 bytes as the header says.
std::string igtlPoseName(const std::string& name, const std::string& referenceName,
                         const std::string& suffix);
// The same for the tool's tip: `<name>Tip<suffix>`, `<name>TipTo<referenceName>`.
std::string igtlTipName(const std::string& name, const std::string& referenceName, const std::string& suffix);
// The unshortened form of either, for messages.
std::string igtlFullName(const std::string& name, bool tip, const std::string& referenceName,
                         const std::string& suffix);

// Sequence-file transform names: `<name>To<Space>Transform`, `<name>TipTo<Space>Transform`, Space
// `Tracker` without a reference name.
std::string sequencePoseName(const std::string& name, const std::string& referenceName);
std::string sequenceTipName(const std::string& name, const std::string& referenceName);

// What decides the names of a run besides the tools themselves.
struct NamingPlan
{
    std::vector<NameOption> names;        // --name, in order
    std::string suffix;                   // --igtl-name-suffix
    std::optional<std::string> reference; // TOOL of --reference
    std::vector<std::string> tips;        // TOOL of each --tip (and calibration file entry)
};

// One device name a tool is sent under.
struct DeviceNameUse
{
    std::string deviceName; // as sent (20 bytes at most)
    std::string fullName;   // before shortening
    std::string tool;       // toolLabel() of the tool
    bool tip = false;
};

// Every device name the tools are sent under: the reference tool and, without a reference, every tool in
// camera space; the others in the reference's space; a tip name for each tool with a tip.
std::vector<DeviceNameUse> igtlDeviceNames(const std::vector<ToolKey>& tools, const NamingPlan& plan);

// The first clash among the device names of the tools (two tools under one name, or a tool under the
// tracker's name), as one message naming both tools and the --name option that resolves it; nothing when
// every name is its own.
std::optional<std::string> deviceNameClash(const std::vector<ToolKey>& tools, const NamingPlan& plan);

// The first --name or --reference/--tip TOOL that names more than one of the tools, as a message; a TOOL
// that names none is left to the caller (before the open the instrument ids are not known yet).
std::optional<std::string> ambiguousToolOption(const std::vector<ToolKey>& tools, const NamingPlan& plan);

} // namespace nditrack
