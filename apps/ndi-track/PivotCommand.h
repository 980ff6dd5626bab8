#pragma once
// `ndi-track pivot`: collects the ok poses of one tool pivoted about its tip, with a live progress
// line, then solves the pivot calibration, prints it and writes it to the calibration file.

#include "Options.h"
#include "Runner.h"

#include <functional>

namespace nditrack
{

// Runs the calibration with the stream the options name; the exit code (0 accepted, 1 refused or failed,
// 2 a tool the stream does not have). `progress` is called with the progress line (without line end).
int runPivot(const Options& options, Runner& core, const std::function<bool()>& stopRequested);

} // namespace nditrack
