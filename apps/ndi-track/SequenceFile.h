#pragma once
// --record FILE.seq.mha: the frames as a sequence metafile, the tracking-only layout that 3D Slicer
// (through the SlicerIGSIO extension) loads as linear-transform sequences and PLUS tools read. Per
// frame: a timestamp, the device frame number and, per tool, its transform (4x4, mm, row-major) and its
// status (OK or INVALID); for a tool with a tip also the tip's ("<Name>TipTo<Space>Transform": the
// tool's rotation at the tip's position). Poses relative to a reference tool are named after it
// ("<Name>To<RefName>Transform"), the others "<Name>ToTrackerTransform".
//
// The file is written as the frames come and is a whole file after every frame: each frame goes over
// the closing "ElementDataFile = LOCAL" line in one write that ends with that line again, and the frame
// count in the header (DimSize, padded to a fixed width) is rewritten in place after it. A run that
// dies leaves a file that opens, holding every frame up to the last one written whole. Memory stays
// the same whatever the length: one frame's text and the tool names.

#include "PoseOutput.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nditrack
{

class SequenceFile
{
public:
    // Longest tool name kept in a field name (longer ones are cut): every header line stays well
    // inside the 998 characters Slicer's reader takes.
    static constexpr std::size_t kMaxNameLength = 200;

    SequenceFile() = default;
    ~SequenceFile();
    SequenceFile(const SequenceFile&) = delete;
    SequenceFile& operator=(const SequenceFile&) = delete;

    // Opens or creates the file without touching what it holds: it is emptied when the first frame is
    // written, so that a run that ends before any frame leaves an existing file as it was. False with
    // the reason in `error`.
    bool open(const std::string& path, std::string& error);
    // Appends one frame. False once a write failed (error() tells why; later frames are not written).
    bool add(const FrameRecord& record);
    // Closes the file; a file this run created and never wrote a frame to is removed. False when a
    // write or the close failed.
    bool close();

    const std::string& path() const { return m_path; }
    // errno of the first failed write, 0 while all went well.
    int error() const { return m_error; }
    std::uint64_t frames() const { return m_frames; }
    // Frames less than 2 ms after the one before: 3D Slicer takes frames whose times print the same
    // with 3 decimals, or 1 ms apart, as one and keeps the later.
    std::uint64_t closeFrames() const { return m_closeFrames; }

    // The transform field of a tool: "<Name>ToTrackerTransform" in camera space, else
    // "<Name>To<RefName>Transform"; the name made of letters, digits and underscores only.
    static std::string transformName(const std::string& name, const std::string& referenceName);
    // A name as it goes into field names: letters, digits and underscores, at most kMaxNameLength.
    static std::string cleanName(const std::string& name);

private:
    struct Tool
    {
        std::string id;
        bool tip = false;  // the tool's tip
        std::string field; // "<Name>To<Space>Transform", "<Name>TipTo<Space>Transform"
    };

    bool writeAt(std::uint64_t offset, const std::string& bytes);
    const Tool& toolOf(const ToolPose& pose, bool tip, const FrameRecord& record);
    void appendFrame(const FrameRecord& record);

    std::string m_path;
    int m_fd = -1;
    bool m_created = false;
    int m_error = 0;
    std::uint64_t m_frames = 0;
    std::uint64_t m_closeFrames = 0;
    std::int64_t m_firstMs = 0;
    std::int64_t m_lastMs = 0;
    std::uint64_t m_end = 0;       // offset of the closing line
    std::uint64_t m_dimSizeAt = 0; // offset of the DimSize line's value
    std::vector<Tool> m_tools;     // in the order first seen
    std::string m_text;            // the frame being written, reused
    std::string m_count;           // the DimSize value, reused
};

// The sequence file beside the printed output: every frame the runner writes is also recorded.
class SequenceWriter : public PoseWriter
{
public:
    using Reporter = std::function<void(const std::string&)>;

    SequenceWriter(std::unique_ptr<PoseWriter> printed, std::unique_ptr<SequenceFile> file, Reporter report);
    void frame(const FrameRecord& record) override;
    void render(const std::string& status) override;
    void stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs) override;
    void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause) override;
    // Finishes the printed output, closes the file and says what it holds.
    void finish() override;
    // A write failed (said once, when it happened): the recording is incomplete.
    bool failed() const { return m_failed; }

private:
    std::unique_ptr<PoseWriter> m_printed;
    std::unique_ptr<SequenceFile> m_file;
    Reporter m_report;
    bool m_failed = false;
    bool m_finished = false;
};

} // namespace nditrack
