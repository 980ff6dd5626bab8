/*
 * Collects the poses of one tool while it is tilted about its resting tip, then solves for the tip
 * offset. runPivot() pulls frames from the runner until time is up, a stop is asked for or the
 * link is given up, and feeds the usable poses of the wanted tool to a collector. The collected
 * poses go through the solver once, after the loop. Progress and errors go to standard error and
 * the result to standard output, so the result can be redirected alone.
 */
#include "PivotCommand.h"

#include <ndinav/PivotCalibration.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace nditrack
{

namespace
{

std::string triple(const std::array<double, 3>& v)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.3f, %.3f, %.3f", v[0], v[1], v[2]);
    return text;
}

// Lists the tools as "id (name)", separated by commas, so that a mistyped --tool can be corrected
// from the message. A frame without tools gives "none".
std::string toolList(const FrameRecord& record)
{
    std::string list;
    for (const ToolPose& t : record.tools)
        list += (list.empty() ? "" : ", ") + t.id + " (" + t.name + ")";
    return list.empty() ? "none" : list;
}

// The progress line: poses collected, rotation range, current RMS, time left.
std::string progressText(const ndinav::PivotCollector& collector, double secondsLeft)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "pivot: %zu poses, rotation range %.1f degrees, RMS %.2f mm, %.0f s left", collector.size(),
                  collector.rotationRangeDeg(), collector.currentRmsMm(), secondsLeft);
    return text;
}

} // namespace

// Needs o.pivotTool to be set, as it is dereferenced unchecked. However the loop ends, by time,
// stop or link, the poses collected so far are still solved; only an unknown tool returns early.
int runPivot(const Options& o, Runner& core, const std::function<bool()>& stopRequested)
{
    const std::string wanted = *o.pivotTool;
    ndinav::PivotCollector collector;
    // Asked of standard error, where the progress goes: redirecting the result leaves the live
    // line working.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    std::string id;
    std::string name;
    std::string space = "camera";
    bool checked = false;

    // The steady clock keeps the collecting time right when the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    const double seconds = o.pivotSeconds;
    std::cerr << "ndi-track: pivot " << wanted << " about its tip for " << seconds
              << " s: rest the tip in a divot and tilt the tool in every direction" << std::endl;
    while (!stopRequested())
    {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds)
            break;
        std::vector<FrameRecord> frames = core.take(std::chrono::milliseconds(50));
        LinkNews news;
        if (!core.followLink(news))
            break;
        for (FrameRecord& record : frames)
        {
            // The tool is looked up once, in the first frame that lists tools; an empty frame
            // proves nothing and leaves the check for later. After that, a frame without the tool
            // is just passed over.
            if (!checked && !record.tools.empty())
            {
                checked = true;
                bool found = false;
                for (const ToolPose& t : record.tools)
                    found = found || t.id == wanted || t.name == wanted;
                if (!found)
                {
                    std::cerr << (terminal ? "\n" : "") << "ndi-track: pivot: no tool " << wanted
                              << " in the stream (tools: " << toolList(record) << ")" << std::endl;
                    return 2;
                }
            }
            // Already in the reference's coordinates with --reference (the runner core's stage).
            for (const ToolPose& t : record.tools)
            {
                if (t.id != wanted && t.name != wanted)
                    continue;
                // Noted before the pose is judged: an empty id after the loop means the tool was
                // never listed, not that its poses were unusable.
                id = t.id;
                name = t.name;
                space = t.space;
                // Only poses the device trusts: a tool partly out of the volume fits worse.
                if (t.state == "ok" && t.hasPose)
                    collector.add(ndinav::RigidPose{t.rotation, t.position});
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgress >= std::chrono::milliseconds(terminal ? 250 : 1000))
        {
            lastProgress = now;
            // Handling the frames can carry the clock past the end, so the time left is held at 0
            // and never shown as negative.
            const double left = std::max(0.0, seconds - std::chrono::duration<double>(now - start).count());
            // On a terminal the line is redrawn in place: \r goes back to its start and \033[K
            // erases it, so a shorter text leaves no remains. In a log, each report is a line of
            // its own, once a second at most.
            if (terminal)
                std::cerr << "\r\033[K" << progressText(collector, left) << std::flush;
            else
                std::cerr << progressText(collector, left) << std::endl;
        }
    }
    if (terminal)
        std::cerr << "\r\033[K" << progressText(collector, 0.0) << std::endl;
    else
        std::cerr << progressText(collector, 0.0) << std::endl;
    if (id.empty())
    {
        std::cerr << "ndi-track: pivot: no frame with " << wanted << " arrived" << std::endl;
        return 1;
    }

    const ndinav::PivotResult r = ndinav::calibratePivot(collector.poses());
    const std::string spaceText = space == "camera" ? "camera coordinates" : space + " coordinates";
    std::cout << "pivot calibration of " << id << " (" << name << ")\n";
    std::printf("  poses:           %zu used, %zu dropped as outliers (residual over %.0f x the median)\n",
                r.posesUsed, r.posesRejected, ndinav::kOutlierFactor);
    std::fflush(stdout);
    // The figures are left out only when the refusal is TooFewPoses and fewer than 2 poses were
    // used. Any other refused result still prints them, so the user sees how far off it was.
    if (r.refusal != ndinav::PivotRefusal::TooFewPoses || r.posesUsed >= 2)
    {
        char line[200];
        std::snprintf(line, sizeof line, "  rotation range:  %.1f degrees\n  RMS residual:    %.3f mm\n",
                      r.rotationRangeDeg, r.rmsMm);
        std::cout << line << "  tip offset:      " << triple(r.tip) << " mm (tool coordinates)\n"
                  << "  pivot point:     " << triple(r.pivot) << " mm (" << spaceText << ")\n";
    }
    // The figures go out before the refusal or the file message is written to standard error.
    std::cout.flush();
    // A refused result returns before the output step, so a calibration file from an earlier run
    // is not touched.
    if (!r.accepted())
    {
        std::cerr << "ndi-track: pivot calibration refused: " << r.reason << std::endl;
        return 1;
    }
    if (o.pivotOutput)
    {
        CalibrationEntry entry;
        entry.tool = id;
        entry.name = name;
        entry.space = space;
        entry.result = r;
        std::string error;
        if (!writeCalibrationFile(*o.pivotOutput, entry, error))
        {
            std::cerr << "ndi-track: " << error << std::endl;
            return 1;
        }
        std::cerr << "ndi-track: wrote the tip of " << id << " to " << *o.pivotOutput << std::endl;
    }
    return 0;
}

} // namespace nditrack
