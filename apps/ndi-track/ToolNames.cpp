/*
 * Turns the tools and the naming options into the names that are sent or recorded, and finds
 * options and names that collide. For device names, resolve() settles each tool's display name and
 * whether it is the reference or has a tip, poseParts() lays the name out as parts, and fitted()
 * shortens those parts while joined() gives the full form. igtlDeviceNames() does this for a whole
 * plan and deviceNameClash() compares the results. Nothing here keeps state, so equal arguments
 * give equal names wherever they are asked for.
 */
#include "ToolNames.h"

#include <algorithm>
#include <filesystem>

namespace nditrack
{

namespace
{

bool isSeparator(char c)
{
    return c == '_' || c == '-' || c == '.' || c == ' ';
}

// Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut must not fall right before one.
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `bytes` bytes, or fewer so as not to split a UTF-8 character.
std::string headOf(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    // text[end] is the first byte left out. While it continues a character, the cut moves back to
    // where that character starts: "abé" (4 bytes) cut to 3 goes from 3 to 2 and leaves "ab".
    while (end > 0 && isContinuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::string withoutSeparators(const std::string& text)
{
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !isSeparator(c); });
    return out;
}

// A device name of name parts (shortened when needed) and fixed parts, joined in order.
struct Part
{
    std::string text;
    bool shortenable;
};

std::string joined(const std::vector<Part>& parts)
{
    std::string out;
    for (const Part& p : parts)
        out += p.text;
    return out;
}

// Example: "Left_Femur-Array" + "To" + "Pelvis_Ref" is 28 bytes. Without separators it is 14 + 2 +
// 9 = 25; the first name then loses five characters and "LeftFemurToPelvisRef" fills the 20 bytes
// exactly.
std::string fitted(std::vector<Part> parts)
{
    if (joined(parts).size() <= kDeviceNameBytes)
        return joined(parts);
    // Separators leave every name part at once, even if dropping those of one part would be
    // enough.
    for (Part& p : parts)
        if (p.shortenable)
            p.text = withoutSeparators(p.text);
    std::size_t fixed = 0;
    std::size_t names = 0;
    for (const Part& p : parts)
    {
        if (p.shortenable)
            ++names;
        else
            fixed += p.text.size();
    }
    // The longest name part loses its last character until the whole fits; fixed parts that leave no
    // byte for each name mean the whole is cut.
    while (fixed + names <= kDeviceNameBytes && joined(parts).size() > kDeviceNameBytes)
    {
        // Never null after the search: without a shortenable part the total equals `fixed`, and
        // the loop condition cannot hold.
        Part* longest = nullptr;
        // On a tie the earlier part is kept, so the tool's own name gives way before the
        // reference's.
        for (Part& p : parts)
            if (p.shortenable && (longest == nullptr || p.text.size() > longest->text.size()))
                longest = &p;
        if (longest->text.size() <= 1)
            break;
        // This can remove more than one byte, as headOf() drops a multi-byte last character whole.
        longest->text = headOf(longest->text, longest->text.size() - 1);
    }
    // Still too long only when the fixed parts leave no byte per name, as with a 20-byte suffix
    // (20 + 1 > 20). The cut then takes from the end of the suffix.
    if (joined(parts).size() > kDeviceNameBytes)
        return headOf(joined(parts), kDeviceNameBytes);
    return joined(parts);
}

// An empty reference name means camera space: one name part and one fixed part that joins "Tip"
// and the suffix. With a reference name the suffix is not used, and both names can be shortened.
std::vector<Part> poseParts(const std::string& name, bool tip, const std::string& referenceName,
                            const std::string& suffix)
{
    std::vector<Part> parts{{name, true}};
    if (referenceName.empty())
    {
        parts.push_back({std::string(tip ? "Tip" : "") + suffix, false});
    }
    else
    {
        parts.push_back({tip ? "TipTo" : "To", false});
        parts.push_back({referenceName, true});
    }
    return parts;
}

// The bytes left to the tool's own name in its longest device name (the fix a message suggests).
std::size_t nameBudget(const DeviceNameUse& use, const std::string& name)
{
    // `rest` is what surrounds the tool's own name: "LeftFemurArrayToPelvis" has 22 - 14 = 8 such
    // bytes, which leaves 12. The inner min keeps the unsigned subtraction from wrapping; the one
    // below keeps the result at 1 or more.
    const std::size_t rest = use.fullName.size() - std::min(use.fullName.size(), name.size());
    return kDeviceNameBytes - std::min(kDeviceNameBytes - 1, rest);
}

struct Resolved
{
    // Points into the vector given to resolve(), so it is valid only while that vector lives
    // unchanged.
    const ToolKey* key;
    std::string name;
    bool reference = false;
    bool tip = false;
};

std::vector<Resolved> resolve(const std::vector<ToolKey>& tools, const NamingPlan& plan, std::string& refName)
{
    std::vector<Resolved> out;
    refName.clear();
    for (const ToolKey& key : tools)
    {
        Resolved r{&key, displayNameOf(key, plan.names)};
        r.reference = plan.reference && namesTool(*plan.reference, key);
        r.tip = std::any_of(plan.tips.begin(), plan.tips.end(),
                            [&](const std::string& t) { return namesTool(t, key); });
        // When TOOL names several tools, each is marked as the reference but the first one gives
        // refName. ambiguousToolOption() reports that case.
        if (r.reference && refName.empty())
            refName = r.name;
        out.push_back(std::move(r));
    }
    // A reference not among the tools (yet): the name it was given.
    if (plan.reference && refName.empty())
        refName = *plan.reference;
    return out;
}

} // namespace

std::optional<NameOption> parseNameOption(const std::string& text, std::string& error)
{
    // Later '=' characters belong to the name: "a=b=c" gives tool "a" and name "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
    {
        error = "--name " + text + ": TOOL=NAME, TOOL being an instrument id or a tool definition file";
        return std::nullopt;
    }
    NameOption option{text.substr(0, equals), text.substr(equals + 1)};
    // Without the cast, bytes of non-ASCII characters would be negative where char is signed and
    // would pass for control characters.
    if (std::any_of(option.name.begin(), option.name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    {
        error = "--name " + text + ": the name holds a control character";
        return std::nullopt;
    }
    return option;
}

bool namesTool(const std::string& tool, const ToolKey& key)
{
    // A tool's id can still be empty, and an empty TOOL would match it.
    if (tool.empty())
        return false;
    if (tool == key.id || tool == key.name)
        return true;
    if (key.file.empty())
        return false;
    return tool == key.file || tool == std::filesystem::path(key.file).filename().string();
}

std::string displayNameOf(const ToolKey& key, const std::vector<NameOption>& options)
{
    // Searched from the back, so a later option overrides an earlier one for the same tool.
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (namesTool(it->tool, key))
            return it->name;
    return key.name.empty() ? key.id : key.name;
}

// More than message text: deviceNameClash() compares these labels to tell whether two names belong
// to the same tool.
std::string toolLabel(const ToolKey& key)
{
    if (!key.file.empty())
        return key.file;
    return key.id.empty() ? key.name : key.id;
}

// "Left_Femur-Array" in 10 bytes becomes "LeftFemurA"; in 16 it stays whole, separators included.
std::string shortenedName(const std::string& name, std::size_t bytes)
{
    if (name.size() <= bytes)
        return name;
    return headOf(withoutSeparators(name), bytes);
}

std::string igtlPoseName(const std::string& name, const std::string& referenceName, const std::string& suffix)
{
    return fitted(poseParts(name, false, referenceName, suffix));
}

std::string igtlTipName(const std::string& name, const std::string& referenceName, const std::string& suffix)
{
    return fitted(poseParts(name, true, referenceName, suffix));
}

// Built from the same parts as the sent name, so a difference between the two shows that the name
// was shortened.
std::string igtlFullName(const std::string& name, bool tip, const std::string& referenceName,
                         const std::string& suffix)
{
    return joined(poseParts(name, tip, referenceName, suffix));
}

std::string sequencePoseName(const std::string& name, const std::string& referenceName)
{
    return name + "To" + (referenceName.empty() ? std::string("Tracker") : referenceName) + "Transform";
}

std::string sequenceTipName(const std::string& name, const std::string& referenceName)
{
    return name + "TipTo" + (referenceName.empty() ? std::string("Tracker") : referenceName) + "Transform";
}

std::vector<DeviceNameUse> igtlDeviceNames(const std::vector<ToolKey>& tools, const NamingPlan& plan)
{
    std::string refName;
    std::vector<DeviceNameUse> uses;
    // The range expression is evaluated once before the first pass, so refName is already set when
    // the body reads it.
    for (const Resolved& r : resolve(tools, plan, refName))
    {
        // The reference's own pose stays in camera space; so does every pose without a reference.
        const std::string space = r.reference ? std::string() : refName;
        const std::string label = toolLabel(*r.key);
        uses.push_back({igtlPoseName(r.name, space, plan.suffix),
                        igtlFullName(r.name, false, space, plan.suffix), label, false});
        if (r.tip)
            uses.push_back({igtlTipName(r.name, space, plan.suffix),
                            igtlFullName(r.name, true, space, plan.suffix), label, true});
    }
    return uses;
}

std::optional<std::string> deviceNameClash(const std::vector<ToolKey>& tools, const NamingPlan& plan)
{
    const std::vector<DeviceNameUse> uses = igtlDeviceNames(tools, plan);
    std::string refName;
    // Resolved a second time because `uses` carries only labels, while the byte budget in the
    // message needs the display name.
    const std::vector<Resolved> resolved = resolve(tools, plan, refName);
    const auto nameOf = [&](const std::string& label)
    {
        for (const Resolved& r : resolved)
            if (toolLabel(*r.key) == label)
                return r.name;
        return label;
    };
    for (std::size_t i = 0; i < uses.size(); ++i)
    {
        const DeviceNameUse& a = uses[i];
        // Reached, for example, by a tool named "Tracker" in camera space with an empty suffix.
        if (a.deviceName == kTrackerDeviceName)
            return "tool " + a.tool + " would be sent over OpenIGTLink as '" + a.deviceName +
                   "', the tracker's own device name; give it another name with --name, e.g. --name " +
                   a.tool + "=NAME";
        for (std::size_t j = i + 1; j < uses.size(); ++j)
        {
            const DeviceNameUse& b = uses[j];
            // Names under one label are not compared with each other. Across tools a pose can meet
            // a tip: with no suffix, the tip of "A" and the pose of a tool named "ATip" are both
            // "ATip".
            if (a.deviceName != b.deviceName || a.tool == b.tool)
                continue;
            // The byte limit is mentioned only if at least one of the two names was shortened;
            // tools that share a short display name clash without it.
            const bool cut = a.fullName != a.deviceName || b.fullName != b.deviceName;
            return "tools " + a.tool + " and " + b.tool + " would both be sent over OpenIGTLink as '" +
                   a.deviceName + "'" +
                   (cut ? " (device names hold " + std::to_string(kDeviceNameBytes) + " bytes)" : "") +
                   "; give one of them another name with --name, e.g. --name " + b.tool + "=NAME (at most " +
                   std::to_string(nameBudget(b, nameOf(b.tool))) + " bytes to keep the name whole)";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ambiguousToolOption(const std::vector<ToolKey>& tools, const NamingPlan& plan)
{
    // Gives a message once TOOL matches two or more tools, quoting the first two in tool order. No
    // match counts as no ambiguity.
    const auto check = [&](const std::string& option, const std::string& tool) -> std::optional<std::string>
    {
        std::vector<std::string> named;
        for (const ToolKey& key : tools)
            if (namesTool(tool, key))
                named.push_back(toolLabel(key));
        if (named.size() < 2)
            return std::nullopt;
        return option + " " + tool + ": names both " + named[0] + " and " + named[1] +
               "; name the tool by its file as given or by its instrument id";
    };
    for (const NameOption& n : plan.names)
        if (auto m = check("--name", n.tool))
            return m;
    if (plan.reference)
        if (auto m = check("--reference", *plan.reference))
            return m;
    for (const std::string& t : plan.tips)
        if (auto m = check("--tip", t))
            return m;
    return std::nullopt;
}

} // namespace nditrack
