#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/DataComponent.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Zentarik
{

// What the tracking loop did since the stream was made: every poll of the device and what became of
// it. A poll is counted once: failed, or answered without a new frame, or published. A query whose
// reply is late is waited for (not sent again) and counted when its reply comes.
struct NDIPollStatistics
{
    std::uint64_t pollsSent = 0;              // tracking queries (BX or TX) sent
    std::uint64_t pollsFailed = 0;            // no usable reply: time-out, bad CRC, error reply, lost line
    std::uint64_t repliesWithoutNewFrame = 0; // good replies holding the frame already published
    std::uint64_t framesPublished = 0;        // snapshots emitted by the loop
    std::uint64_t framesSkipped = 0;          // device frame numbers never seen (gaps between published ones)
    std::uint64_t framesRepeated = 0;         // published frames numbered at or below the one before
    std::uint32_t lastRoundTripUs = 0;        // last reply, query written to reply decoded, microseconds
                                              // (over every wait of a reply that came late)
    std::uint64_t framesLate = 0;             // published frames whose reply came later than lateBoundUs
    std::uint32_t lateBoundUs = 0; // a reply later than this after its query is late: 3 frame periods
                                   // (at least 150 ms) plus the reply's wire time on a serial line
};

// The poll statistics as they stood when a snapshot was published. Everything is inline so that a
// host can read it with this header alone, without linking the module.
class ZENTARIK_NDI_EXPORT NDIPollStatisticsData : public DataComponent
{
public:
    explicit NDIPollStatisticsData(const NDIPollStatistics& values = {}) : statistics(values) {}

    std::string id() const override { return "NDIPollStatisticsData"; }
    std::unique_ptr<DataComponent> clone() const override
    {
        return std::make_unique<NDIPollStatisticsData>(*this);
    }

    NDIPollStatistics statistics;
};

} // namespace Zentarik
