#pragma once
// A sequence metafile (.seq.mha) read back by ITK's MetaIO, a reader we did not write: the header as
// MetaIO takes it and the per-frame fields parsed the way 3D Slicer's reader does (16 numbers
// row-major per transform, a "...TransformStatus" field per transform).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zndi::test
{

struct SequenceFrame
{
    std::optional<std::uint32_t> frameNumber;
    std::optional<std::string> timestamp;           // as written, e.g. "12.345"
    std::optional<std::string> unfilteredTimestamp; // as written
    std::optional<std::string> deviceTime;          // the device's time stamp, as written
    // In file order: field name ("StylusToTrackerTransform"), row-major 4x4.
    std::vector<std::pair<std::string, std::array<double, 16>>> transforms;
    std::map<std::string, std::string> statuses; // field name without "Status" -> "OK"/"INVALID"
};

struct SequenceReadBack
{
    bool read = false; // MetaImage::Read succeeded
    std::string problem;
    int nDims = 0;
    std::vector<int> dimSize;
    int quantity = -1;
    std::vector<std::pair<std::string, std::string>> otherFields; // fields that are not per frame
    std::vector<SequenceFrame> frames;                            // by frame index, no gaps
    std::size_t longestLine = 0;                                  // of the file as text, line end included
};

SequenceReadBack readSequence(const std::string& path);

} // namespace zndi::test
