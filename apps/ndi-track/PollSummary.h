#pragma once
// The stream's poll accounting as the runner shows it: in the live status line, as the end-of-run
// summary and as the periodic JSON "stats" record.

#include <ZentarikNDI/NDIPollStatisticsData.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Zentarik
{
class TrackingStreamData;
}

namespace nditrack
{

// The accounting a snapshot carries; none from a stream that does not tell it.
std::optional<Zentarik::NDIPollStatistics> pollStatisticsOf(const Zentarik::TrackingStreamData& data);

// "3 gaps   1 failed polls   round trip 0.42 ms": the part of the live status line.
std::string pollStatusText(const Zentarik::NDIPollStatistics& polls);

// One line for standard error at the end of a run.
std::string pollSummaryText(const Zentarik::NDIPollStatistics& polls);

// The JSON "stats" record (one line, no newline) at host time timeMs.
std::string pollStatsRecord(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs);

} // namespace nditrack
