#pragma once
// The navigation stage: between a snapshot's record and every writer, so that all outputs agree.
// Adds each tool's tip and, with a reference tool, replaces the other tools' camera poses by their
// poses in the reference's coordinates, from the same frame only.

#include "PoseOutput.h"

#include <ndinav/PivotCalibration.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nditrack
{

// The tip offsets (tool coordinates, mm) by instrument id or name, and the reference tool's id or name.
struct NavigationSettings
{
    std::map<std::string, std::array<double, 3>> tips;
    std::optional<std::string> reference;
    bool any() const { return !tips.empty() || reference.has_value(); }
};

// A tool's row whose relative pose is absent because the reference is not ok in that frame.
inline constexpr const char* kReferenceMissing = "reference-missing";

class NavigationStage
{
public:
    explicit NavigationStage(NavigationSettings settings);

    // Adds the tips and the reference-relative poses to the frame's tools.
    void apply(FrameRecord& record) const;

    // The settings' tool names that match no tool of the frame (empty when all do, or the frame has
    // no tools to judge by).
    std::vector<std::string> unknownTools(const FrameRecord& record) const;

    const NavigationSettings& settings() const { return m_settings; }

private:
    const std::array<double, 3>* tipOf(const ToolPose& tool) const;

    NavigationSettings m_settings;
};

// "TOOL=X,Y,Z" as --tip takes it; false when it is not of that form.
bool parseTipOption(const std::string& text, std::string& tool, std::array<double, 3>& tip);

// The tips of a calibration file (the pivot command's JSON), by instrument id; false with the reason.
bool readCalibrationFile(const std::string& path, std::map<std::string, std::array<double, 3>>& tips,
                         std::string& error);

// One tool's calibration as the pivot command writes it.
struct CalibrationEntry
{
    std::string tool; // instrument id
    std::string name;
    std::string space; // of the pivot point: "camera" or the reference's id
    ndinav::PivotResult result;
};

// Writes the entry into the calibration file at `path`, replacing the tool's earlier entry and keeping
// the other tools'; the file is replaced whole (written beside it, then renamed). False with the
// reason, also for an existing file that is no calibration file (left as it is).
bool writeCalibrationFile(const std::string& path, const CalibrationEntry& entry, std::string& error);

} // namespace nditrack
