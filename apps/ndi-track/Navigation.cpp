#include "Navigation.h"

#include <ndinav/RigidPose.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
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
    const ndinav::RigidPose referencePose = referenceOk ? rigidOf(*reference) : ndinav::RigidPose{};
    const std::string referenceId = reference != nullptr ? reference->id : std::string();

    for (ToolPose& tool : record.tools)
    {
        const std::array<double, 3>* tip = tipOf(tool);
        if (m_settings.reference && reference != nullptr && &tool != reference)
        {
            tool.space = referenceId;
            if (!referenceOk)
            {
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
        if (tip != nullptr && tool.hasPose)
            tool.tip = ndinav::transformPoint(rigidOf(tool), *tip);
        else
            tool.tip.reset();
    }
}

std::vector<std::string> NavigationStage::unknownTools(const FrameRecord& record) const
{
    std::vector<std::string> unknown;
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
    const std::size_t eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    char tail = 0;
    if (std::sscanf(text.c_str() + eq + 1, "%lf,%lf,%lf%c", &tip[0], &tip[1], &tip[2], &tail) != 3)
        return false;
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
        tips[entry["tool"].get<std::string>()] = tip;
    }
    return true;
}

} // namespace nditrack
