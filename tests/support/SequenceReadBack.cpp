/*
 * Reads a sequence metafile into plain values for tests: once as text for its longest line, then
 * through MetaImage for the header and its additional fields. Fields with a frame prefix are
 * sorted into frames by index, and the others are kept as they are. The first field that does not
 * fit stops the reading with a problem text, while read stays true and the frames so far remain,
 * so callers need to check both.
 */
#include "SequenceReadBack.h"

#include <metaImage.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zndi::test
{

namespace
{

bool parseMatrix(const std::string& text, std::array<double, 16>& m)
{
    // strtod skips leading white space and leaves end at p when it finds no number, so fewer than
    // 16 values fail. After the sixteenth only spaces may follow; a seventeenth number fails too.
    const char* p = text.c_str();
    for (double& v : m)
    {
        char* end = nullptr;
        v = std::strtod(p, &end);
        if (end == p)
            return false;
        p = end;
    }
    while (*p == ' ')
        ++p;
    return *p == '\0';
}

} // namespace

SequenceReadBack readSequence(const std::string& path)
{
    SequenceReadBack out;
    {
        // Binary mode keeps a carriage return in the line's length; the 1 added below stands for
        // the line feed that getline removes.
        std::ifstream text(path, std::ios::binary);
        std::string line;
        while (std::getline(text, line))
            out.longestLine = std::max(out.longestLine, line.size() + 1);
    }
    MetaImage image;
    // The header only: a tracking-only file has no pixels.
    out.read = image.Read(path.c_str(), false);
    if (!out.read)
    {
        out.problem = "MetaImage::Read failed";
        return out;
    }
    out.nDims = image.NDims();
    for (int i = 0; i < out.nDims; ++i)
        out.dimSize.push_back(image.DimSize(i));
    out.quantity = static_cast<int>(image.Quantity());
    const int count = image.GetNumberOfAdditionalReadFields();
    for (int i = 0; i < count; ++i)
    {
        const std::string name = image.GetAdditionalReadFieldName(i);
        const std::string value = image.GetAdditionalReadFieldValue(i);
        if (name.rfind("Seq_Frame", 0) != 0)
        {
            out.otherFields.emplace_back(name, value);
            continue;
        }
        // 9 is the length of "Seq_Frame". In "Seq_Frame0003_StylusToTrackerTransform" the
        // underscore is found at 13, so the index text is "0003" and the field name starts at 14.
        const std::size_t underscore = name.find('_', 9);
        if (underscore == std::string::npos)
        {
            out.problem = "field without a frame index: " + name;
            return out;
        }
        const std::size_t index = std::strtoul(name.substr(9, underscore - 9).c_str(), nullptr, 10);
        // An index may name a known frame or the next one. With two frames read, 2 adds a frame
        // and 3 is a gap.
        if (index > out.frames.size())
        {
            out.problem = "frame index gap at " + name;
            return out;
        }
        if (index == out.frames.size())
            out.frames.emplace_back();
        SequenceFrame& f = out.frames[index];
        // The order of the tests below matters: "StylusToTrackerTransformStatus" also contains
        // "Transform", so the Status ending is tested first and the value is stored under
        // "StylusToTrackerTransform".
        const std::string field = name.substr(underscore + 1);
        if (field == "FrameNumber")
            f.frameNumber = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (field == "Timestamp")
            f.timestamp = value;
        else if (field == "UnfilteredTimestamp")
            f.unfilteredTimestamp = value;
        else if (field == "DeviceTime")
            f.deviceTime = value;
        else if (field.size() > 6 && field.compare(field.size() - 6, 6, "Status") == 0)
            f.statuses[field.substr(0, field.size() - 6)] = value;
        else if (field.find("Transform") != std::string::npos)
        {
            std::array<double, 16> m{};
            if (!parseMatrix(value, m))
            {
                out.problem = "not 16 numbers in " + name + ": " + value;
                return out;
            }
            f.transforms.emplace_back(field, m);
        }
        else
        {
            out.problem = "unknown frame field " + name;
            return out;
        }
    }
    return out;
}

} // namespace zndi::test
