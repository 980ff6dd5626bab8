/*
 * Turns tool poses into poses relative to a reference tool, adds tip positions, and reads and
 * writes the calibration files that hold tips. apply() rewrites a record in place, frame by frame,
 * with nothing carried over; unknownTools() lists configured keys that match no tool.
 * parseTipOption() and readCalibrationFile() deliver tips in the form the settings use, and
 * writeCalibrationFile() runs the reader over an existing file before replacing it.
 */
#include "Navigation.h"

#include <ndinav/RigidPose.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace nditrack
{

namespace
{

bool matches(const ToolPose& tool, const std::string& key)
{
    return tool.id == key || tool.name == key;
}

ndinav::RigidPose rigidOf(const ToolPose& tool)
{
    return ndinav::RigidPose{tool.rotation, tool.position};
}

} // namespace

NavigationStage::NavigationStage(NavigationSettings settings) : m_settings(std::move(settings)) {}

const std::array<double, 3>* NavigationStage::tipOf(const ToolPose& tool) const
{
    // The id first: a name may be shared, an id is not.
    if (auto it = m_settings.tips.find(tool.id); it != m_settings.tips.end())
        return &it->second;
    if (auto it = m_settings.tips.find(tool.name); it != m_settings.tips.end())
        return &it->second;
    return nullptr;
}

void NavigationStage::apply(FrameRecord& record) const
{
    // Points into record.tools, which stays valid because the loop below changes elements but
    // never the list's size. If several tools share the name, the first one is taken.
    const ToolPose* reference = nullptr;
    if (m_settings.reference)
    {
        for (const ToolPose& tool : record.tools)
            if (matches(tool, *m_settings.reference))
            {
                reference = &tool;
                break;
            }
    }
    // Only a reference seen in this very frame: never a pose of an earlier one.
    const bool referenceOk = reference != nullptr && reference->state == "ok" && reference->hasPose;
    // Copied before the loop, so each tool is related to the same pose.
    const ndinav::RigidPose referencePose = referenceOk ? rigidOf(*reference) : ndinav::RigidPose{};
    const std::string referenceId = reference != nullptr ? reference->id : std::string();

    for (ToolPose& tool : record.tools)
    {
        const std::array<double, 3>* tip = tipOf(tool);
        // The reference tool itself keeps its pose and space. A reference that is not in the list
        // at all leaves the other tools as they came; one that is listed without an ok pose marks
        // them as missing it.
        if (m_settings.reference && reference != nullptr && &tool != reference)
        {
            tool.space = referenceId;
            if (!referenceOk)
            {
                // The pose is wiped as well as flagged, since `space` already names the reference
                // and the old numbers belong to another space.
                tool.state = kReferenceMissing;
                tool.hasPose = false;
                tool.position = {};
                tool.rotation = {};
                tool.quality = 0.0;
                tool.rmsMm = 0.0;
                tool.tip.reset();
                continue;
            }
            if (tool.hasPose)
            {
                const ndinav::RigidPose relative = ndinav::relativePose(referencePose, rigidOf(tool));
                tool.position = relative.translation;
                tool.rotation = relative.rotation;
            }
        }
        // Uses the pose as it stands after the change above, so the tip is in the same space as
        // the tool's position. Without a tip setting or a pose, a value already in the record is
        // cleared.
        if (tip != nullptr && tool.hasPose)
            tool.tip = ndinav::transformPoint(rigidOf(tool), *tip);
        else
            tool.tip.reset();
    }
}

std::vector<std::string> NavigationStage::unknownTools(const FrameRecord& record) const
{
    std::vector<std::string> unknown;
    // An empty list says nothing about which tools exist, so no key is called unknown on its
    // account.
    if (record.tools.empty())
        return unknown;
    const auto known = [&](const std::string& key)
    {
        for (const ToolPose& tool : record.tools)
            if (matches(tool, key))
                return true;
        return false;
    };
    if (m_settings.reference && !known(*m_settings.reference))
        unknown.push_back(*m_settings.reference);
    for (const auto& [key, tip] : m_settings.tips)
        if (!known(key))
            unknown.push_back(key);
    return unknown;
}

bool parseTipOption(const std::string& text, std::string& tool, std::array<double, 3>& tip)
{
    // The last "=" splits the text, so a tool name may contain one: "a=b=1,2,3" gives tool "a=b".
    const std::size_t eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    char tail = 0;
    // The extra %c catches trailing text: "1,2,3x" converts 4 items and "1,2" only 2, and both are
    // refused. `tip` may be partly written by then, while `tool` is set only on success.
    if (std::sscanf(text.c_str() + eq + 1, "%lf,%lf,%lf%c", &tip[0], &tip[1], &tip[2], &tail) != 3)
        return false;
    // Needed because %lf also accepts "nan" and "inf".
    for (double v : tip)
        if (!std::isfinite(v))
            return false;
    tool = text.substr(0, eq);
    return true;
}

bool readCalibrationFile(const std::string& path, std::map<std::string, std::array<double, 3>>& tips,
                         std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        error = "cannot read " + path;
        return false;
    }
    // The last argument turns exceptions off; bad JSON comes back as a discarded value.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("tools") || !doc["tools"].is_array())
    {
        error =
            path + " is no calibration file (a JSON object with a \"tools\" list, as ndi-track pivot writes)";
        return false;
    }
    for (const nlohmann::json& entry : doc["tools"])
    {
        if (!entry.is_object() || !entry.contains("tool") || !entry["tool"].is_string() ||
            !entry.contains("tip") || !entry["tip"].is_array() || entry["tip"].size() != 3)
        {
            error = path + ": each entry of \"tools\" needs \"tool\" (an id) and \"tip\" ([x, y, z] in mm)";
            return false;
        }
        std::array<double, 3> tip{};
        for (std::size_t i = 0; i < 3; ++i)
        {
            if (!entry["tip"][i].is_number())
            {
                error = path + ": the tip of " + entry["tool"].get<std::string>() + " is not three numbers";
                return false;
            }
            tip[i] = entry["tip"][i].get<double>();
        }
        // A later entry for the same tool replaces an earlier one, and also a tip the caller
        // already had in the map. Entries read before a faulty one stay in `tips` although the
        // call fails.
        tips[entry["tool"].get<std::string>()] = tip;
    }
    return true;
}

namespace
{

double rounded(double value, double step)
{
    // With step 1e-4, 12.34567 becomes 123457 and then 12.3457. Dividing by 10000 gives the double
    // nearest that decimal, where multiplying by 0.0001 can leave stray digits in the JSON.
    return std::round(value / step) / (1.0 / step);
}

nlohmann::json vectorJson(const std::array<double, 3>& v)
{
    return nlohmann::json::array({rounded(v[0], 1e-4), rounded(v[1], 1e-4), rounded(v[2], 1e-4)});
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

bool writeCalibrationFile(const std::string& path, const CalibrationEntry& entry, std::string& error)
{
    nlohmann::json doc = {{"tools", nlohmann::json::array()}};
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
    {
        // The tips are thrown away; the read only proves that the file is a calibration file, so
        // that some other file is not replaced.
        std::map<std::string, std::array<double, 3>> ignored;
        if (!readCalibrationFile(path, ignored, error))
        {
            error += "; not overwritten";
            return false;
        }
        // Parsed again as JSON because the map holds tips alone, and the other fields of the
        // entries must be kept.
        std::ifstream in(path);
        doc = nlohmann::json::parse(in, nullptr, false);
    }
    // The other tools' entries are copied unchanged and this tool's new one goes last. The lookup
    // of "tool" relies on the check made by the reader.
    nlohmann::json tools = nlohmann::json::array();
    for (const nlohmann::json& old : doc["tools"])
        if (old["tool"] != entry.tool)
            tools.push_back(old);
    const ndinav::PivotResult& r = entry.result;
    tools.push_back({{"tool", entry.tool},
                     {"name", entry.name},
                     {"tip", vectorJson(r.tip)},
                     {"pivot", vectorJson(r.pivot)},
                     {"space", entry.space},
                     {"rms_mm", rounded(r.rmsMm, 1e-4)},
                     {"rotation_range_deg", rounded(r.rotationRangeDeg, 1e-2)},
                     {"poses_used", r.posesUsed},
                     {"poses_rejected", r.posesRejected},
                     {"calibrated", utcNow()}});
    doc["tools"] = tools;

    // Written beside the target and renamed over it, so a failed write leaves the old file whole.
    // The inner block closes the stream before the rename.
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::trunc);
        out << doc.dump(2) << '\n';
        // Brings buffered write errors, such as a full disk, into the stream state before it is
        // tested.
        out.flush();
        if (!out)
        {
            error = "cannot write " + fresh;
            std::filesystem::remove(fresh, ec);
            return false;
        }
    }
    std::filesystem::rename(fresh, path, ec);
    if (ec)
    {
        // The message is built before remove(), which overwrites `ec`.
        error = "cannot write " + path + ": " + ec.message();
        std::filesystem::remove(fresh, ec);
        return false;
    }
    return true;
}

} // namespace nditrack
