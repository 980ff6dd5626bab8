/*
 * Reads the poll counters out of a snapshot and words them for the status line, the end-of-run
 * summary and the JSON stats record. The three texts share the two small formatters, so a round
 * trip reads the same in each.
 */
#include "PollSummary.h"

#include <ZentarikStream/TrackingStreamData.h>

#include <cstdio>

namespace nditrack
{

namespace
{

// Microseconds as milliseconds with two decimals: 420 gives "0.42". Anything under 5 us shows as
// "0.00".
std::string milliseconds(std::uint32_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0);
    return text;
}

std::string count(std::uint64_t n)
{
    return std::to_string(n);
}

} // namespace

// Returns a copy of the counters, so the result stays usable after the snapshot is gone.
std::optional<Zentarik::NDIPollStatistics> pollStatisticsOf(const Zentarik::TrackingStreamData& data)
{
    if (const auto* c = data.component<Zentarik::NDIPollStatisticsData>())
        return c->statistics;
    return std::nullopt;
}

// The gaps are the frames the device skipped; late and repeated frames are left to the summary.
std::string pollStatusText(const Zentarik::NDIPollStatistics& p)
{
    return count(p.framesSkipped) + " gaps   " + count(p.pollsFailed) + " failed polls   round trip " +
           milliseconds(p.lastRoundTripUs) + " ms";
}

std::string pollSummaryText(const Zentarik::NDIPollStatistics& p)
{
    return "polls: " + count(p.pollsSent) + " sent, " + count(p.pollsFailed) + " failed, " +
           count(p.repliesWithoutNewFrame) + " without a new frame; frames: " + count(p.framesPublished) +
           " published, " + count(p.framesSkipped) + " skipped by the device, " + count(p.framesRepeated) +
           " repeated, " + count(p.framesLate) + " late; last round trip " + milliseconds(p.lastRoundTripUs) +
           " ms";
}

// Put together without escaping, as the values are all numbers. The key names are what readers of
// the stream look for, so renaming one breaks them. late_bound_ms is given beside frames_late to
// tell what limit the count refers to.
std::string pollStatsRecord(const Zentarik::NDIPollStatistics& p, std::int64_t timeMs)
{
    return "{\"stats\":{\"time_ms\":" + std::to_string(timeMs) + ",\"polls_sent\":" + count(p.pollsSent) +
           ",\"polls_failed\":" + count(p.pollsFailed) +
           ",\"replies_without_new_frame\":" + count(p.repliesWithoutNewFrame) +
           ",\"frames_published\":" + count(p.framesPublished) +
           ",\"frames_skipped\":" + count(p.framesSkipped) +
           ",\"frames_repeated\":" + count(p.framesRepeated) +
           ",\"last_round_trip_ms\":" + milliseconds(p.lastRoundTripUs) +
           ",\"frames_late\":" + count(p.framesLate) + ",\"late_bound_ms\":" + milliseconds(p.lateBoundUs) +
           "}}";
}

} // namespace nditrack
