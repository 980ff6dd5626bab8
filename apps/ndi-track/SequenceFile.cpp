/*
 * Records tracking frames as the text header of a MetaImage sequence that has no pixels, and
 * passes the same records on to another pose writer. The first frame empties the file and lays
 * down the header. From then on each frame is written over the closing line and brings a new one
 * along, after which the count in the header is rewritten in place, so the file is complete
 * between two frames. An open must succeed before frames can be added, and the first write error
 * sticks: it stops all later frames and is what the close returns. The writer at the end feeds the
 * printed output first and reports a recording failure once.
 */
#include "SequenceFile.h"

#include "ToolNames.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nditrack
{

namespace
{

// The frame count is rewritten in place: its line keeps this width.
constexpr int kDimSizeWidth = 40;
// Has to be the last header line of a MetaImage, so it ends the file after each added frame and is
// overwritten by the next one.
constexpr const char* kClosing = "ElementDataFile = LOCAL\n";

// Stops short of DimSize, because add() appends that line itself to learn the offset of its value.
std::string header()
{
    std::string h = "ObjectType = Image\n"
                    "NDims = 3\n"
                    "AnatomicalOrientation = RAI\n"
                    "BinaryData = True\n"
                    "BinaryDataByteOrderMSB = False\n"
                    "CompressedData = False\n";
    return h;
}

std::string headerTail()
{
    return "ElementSpacing = 1 1 1\n"
           "Offset = 0 0 0\n"
           "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
           "ElementType = MET_UCHAR\n"
           "Kinds = domain domain list\n";
}

// "0 0 N" padded with spaces to a fixed width (readers trim them).
void setDimSizeValue(std::string& value, std::uint64_t frames)
{
    char text[32];
    std::snprintf(text, sizeof text, "0 0 %llu", static_cast<unsigned long long>(frames));
    value.assign(text);
    // Frame count 12 gives "0 0 12" and 34 spaces. Even a 20-digit count needs only 24 characters,
    // so the resize pads and never cuts.
    value.resize(kDimSizeWidth, ' ');
}

// Shortest text that reads back as the same double.
void appendNumber(std::string& out, double value)
{
    char buffer[32];
    // Unlike printf, to_chars ignores the locale, so the decimal sign stays a point. The longest
    // shortest-form double has 24 characters and fits the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The sign is written apart from the digits because -500 / 1000 is 0 and would lose it: -500 gives
// "-0.500", 1234 gives "1.234".
void appendSeconds(std::string& out, std::int64_t ms)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%lld.%03lld", ms < 0 ? "-" : "",
                  static_cast<long long>((ms < 0 ? -ms : ms) / 1000),
                  static_cast<long long>((ms < 0 ? -ms : ms) % 1000));
    out += buffer;
}

// Row-major 4x4 of the pose: rotation of the unit quaternion, translation the position.
std::array<double, 16> matrixOf(const ToolPose& t)
{
    // The quaternion is stored with w first. A quarter turn about z (w = z = 0.7071) gives the
    // first row 0 -1 0.
    const double w = t.rotation[0], x = t.rotation[1], y = t.rotation[2], z = t.rotation[3];
    const std::array<double, 3>& p = t.position;
    return {1 - 2 * (y * y + z * z),
            2 * (x * y - w * z),
            2 * (x * z + w * y),
            p[0],
            2 * (x * y + w * z),
            1 - 2 * (x * x + z * z),
            2 * (y * z - w * x),
            p[1],
            2 * (x * z - w * y),
            2 * (y * z + w * x),
            1 - 2 * (x * x + y * y),
            p[2],
            0,
            0,
            0,
            1};
}

constexpr std::array<double, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

} // namespace

// The result of the close is dropped here; a caller that wants it calls close() first, and this
// second call then does nothing more.
SequenceFile::~SequenceFile()
{
    close();
}

// Only the tool's name is cleaned; the reference name is passed on as given. No number is added
// for names that read the same, as toolOf does.
std::string SequenceFile::transformName(const std::string& name, const std::string& referenceName)
{
    return sequencePoseName(cleanName(name), referenceName);
}

// Works on bytes: after the cut to kMaxNameLength, each byte that is no ASCII letter or digit
// becomes an underscore. "Probe 1-b" gives "Probe_1_b", and a two-byte UTF-8 letter gives two
// underscores.
std::string SequenceFile::cleanName(const std::string& name)
{
    std::string clean;
    for (char c : name.substr(0, kMaxNameLength))
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        clean += plain ? c : '_';
    }
    if (clean.empty())
    {
        clean = "Tool";
    }
    return clean;
}

bool SequenceFile::open(const std::string& path, std::string& error)
{
    struct stat before
    {
    };
    const bool existed = ::stat(path.c_str(), &before) == 0;
    // The file is written at offsets and cut to length, which a pipe or a device does not support.
    if (existed && !S_ISREG(before.st_mode))
    {
        error = "not a regular file";
        return false;
    }
    // Without O_TRUNC, what the file held stays until the first frame arrives. O_NONBLOCK keeps
    // the call from waiting should a FIFO have taken the path since the stat.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (m_fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    m_path = path;
    // Remembered for close(), which may delete only a file that this open made.
    m_created = !existed;
    return true;
}

// Writes nothing while an earlier error stands. A short write goes on where it stopped: if 60 of
// 100 bytes got out, the next round writes 40 at offset + 60.
bool SequenceFile::writeAt(std::uint64_t offset, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && m_error == 0)
    {
        const ssize_t n =
            ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // A write of zero bytes sets no errno, so EIO stands in for it; otherwise the loop
            // would end without an error being kept.
            m_error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return m_error == 0;
}

// A tool's pose and its tip are separate entries, told apart by id and the tip flag. The field
// name is settled when the entry is first met; a later change of name or reference does not alter
// it.
const SequenceFile::Tool& SequenceFile::toolOf(const ToolPose& pose, bool tip, const FrameRecord& r)
{
    for (const Tool& t : m_tools)
    {
        if (t.id == pose.id && t.tip == tip)
        {
            return t;
        }
    }
    // In a reference tool's space: the reference by its name.
    std::string referenceName;
    if (pose.space != "camera")
    {
        // The space holds the reference tool's id, which stays as the name if this record does not
        // carry that tool.
        referenceName = pose.space;
        for (const ToolPose& other : r.tools)
        {
            if (other.id == pose.space)
            {
                referenceName = other.name;
            }
        }
        referenceName = cleanName(referenceName);
    }
    // Two tools whose names read the same get a number.
    const auto fieldOf = [&](const std::string& name)
    {
        return tip ? sequenceTipName(cleanName(name), referenceName)
                   : sequencePoseName(cleanName(name), referenceName);
    };
    std::string field = fieldOf(pose.name);
    for (int n = 2;; ++n)
    {
        bool taken = false;
        for (const Tool& t : m_tools)
        {
            taken = taken || t.field == field;
        }
        if (!taken)
        {
            break;
        }
        field = fieldOf(pose.name + "_" + std::to_string(n));
    }
    m_tools.push_back({pose.id, tip, field});
    return m_tools.back();
}

// Only builds m_text; add() must have set m_firstMs before. The frame index counts from 0 and is
// padded to at least four digits: "Seq_Frame0000_", later "Seq_Frame10000_".
void SequenceFile::appendFrame(const FrameRecord& r)
{
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "Seq_Frame%04llu_", static_cast<unsigned long long>(m_frames));
    m_text.clear();
    if (r.frame)
    {
        char number[32];
        std::snprintf(number, sizeof number, "FrameNumber = %u\n", static_cast<unsigned>(*r.frame));
        m_text += prefix;
        m_text += number;
    }
    m_text += prefix;
    m_text += "Timestamp = ";
    // With a first frame at 1000250 ms, one at 1000270 ms gets Timestamp 0.020 and
    // UnfilteredTimestamp 1000.270.
    appendSeconds(m_text, r.timeMs - m_firstMs);
    m_text += "\n";
    m_text += prefix;
    m_text += "UnfilteredTimestamp = ";
    appendSeconds(m_text, r.timeMs);
    m_text += "\n";
    if (r.deviceTime)
    {
        // The device's own time stamp (seconds since 1970 UTC, nanoseconds), as the CSV's device_time_s.
        char text[48];
        // The nanoseconds need all nine digits: 5 s and 42 ns is "5.000000042".
        std::snprintf(text, sizeof text, "DeviceTime = %u.%09u\n",
                      static_cast<unsigned>(r.deviceTime->seconds),
                      static_cast<unsigned>(r.deviceTime->nanoseconds));
        m_text += prefix;
        m_text += text;
    }

    const auto line = [&](const std::string& field, const std::array<double, 16>& m, bool ok)
    {
        m_text += prefix;
        m_text += field;
        m_text += " =";
        for (double v : m)
        {
            m_text += ' ';
            appendNumber(m_text, v);
        }
        m_text += "\n";
        m_text += prefix;
        m_text += field;
        m_text += ok ? "Status = OK\n" : "Status = INVALID\n";
    };
    for (const ToolPose& t : r.tools)
    {
        // Called for its entry in m_tools, not its result: tools new in this record must be listed
        // before the loop below writes the lines.
        toolOf(t, false, r);
        if (t.tip)
        {
            toolOf(t, true, r);
        }
    }
    // Every transform met so far, in every frame and in the order first met: playback then shows each
    // frame whichever sequence Slicer takes as master. One this frame does not give is INVALID.
    for (const Tool& tool : m_tools)
    {
        const ToolPose* found = nullptr;
        for (const ToolPose& t : r.tools)
        {
            if (t.id == tool.id)
            {
                found = &t;
                break;
            }
        }
        // Without a pose, what Slicer writes itself: identity, INVALID. A tip: the tool's rotation
        // at the tip's position.
        const bool hasPose = found && found->hasPose && (!tool.tip || found->tip);
        std::array<double, 16> m = hasPose ? matrixOf(*found) : kIdentity;
        if (hasPose && tool.tip)
        {
            // Elements 3, 7 and 11 are the translation column of the row-major matrix.
            m[3] = (*found->tip)[0];
            m[7] = (*found->tip)[1];
            m[11] = (*found->tip)[2];
        }
        // A pose whose state is not "ok" keeps its real matrix but is marked INVALID.
        line(tool.field, m, hasPose && found->state == "ok");
    }
}

bool SequenceFile::add(const FrameRecord& r)
{
    if (m_fd < 0 || m_error != 0)
    {
        return false;
    }
    if (m_frames == 0)
    {
        m_firstMs = r.timeMs;
        m_lastMs = r.timeMs;
    }
    else if (r.timeMs - m_lastMs < 2)
    {
        // Times 100, 101, 103 count one such frame, the second. A time that repeats or goes back
        // counts too.
        ++m_closeFrames;
    }
    m_lastMs = r.timeMs;
    appendFrame(r);
    m_text += kClosing;
    if (m_frames == 0)
    {
        // Old content goes only now, when there is a frame to replace it.
        if (::ftruncate(m_fd, 0) != 0)
        {
            m_error = errno;
            return false;
        }
        std::string start = header();
        start += "DimSize = ";
        // Offset of the value just behind "DimSize = ", where each later count is written.
        m_dimSizeAt = start.size();
        setDimSizeValue(m_count, 0);
        start += m_count + "\n" + headerTail();
        m_end = start.size();
        if (!writeAt(0, start))
        {
            return false;
        }
    }
    // The frame and the closing line in one write, then the count.
    if (!writeAt(m_end, m_text))
    {
        // What got out of the frame goes again: the closing line where it was, nothing after it.
        const int failure = m_error;
        // writeAt does nothing while an error is set, so it is cleared for the repair and put back
        // below. The original cause is then what error() tells, and add() takes no more frames.
        m_error = 0;
        if (writeAt(m_end, kClosing))
        {
            [[maybe_unused]] const int cut =
                ::ftruncate(m_fd, static_cast<off_t>(m_end + std::strlen(kClosing)));
        }
        m_error = failure;
        return false;
    }
    // Leaves m_end at the start of the closing line: from 500, a 300-byte frame plus the 24-byte
    // closing line moves it to 800, where the next frame begins.
    m_end += m_text.size() - std::strlen(kClosing);
    ++m_frames;
    setDimSizeValue(m_count, m_frames);
    // The count follows the frame, so a stop between the two writes leaves a header that counts
    // one frame too few, not one that is absent.
    return writeAt(m_dimSizeAt, m_count);
}

// Can be called again: with the descriptor gone it only repeats the result. An earlier write error
// takes precedence over one from closing.
bool SequenceFile::close()
{
    if (m_fd < 0)
    {
        return m_error == 0;
    }
    if (::close(m_fd) != 0 && m_error == 0)
    {
        m_error = errno;
    }
    m_fd = -1;
    // A file that existed before the open is never deleted, even when no frame came.
    if (m_frames == 0 && m_created)
    {
        ::unlink(m_path.c_str());
    }
    return m_error == 0;
}

SequenceWriter::SequenceWriter(std::unique_ptr<PoseWriter> printed, std::unique_ptr<SequenceFile> file,
                               Reporter report)
    : m_printed(std::move(printed)), m_file(std::move(file)), m_report(std::move(report))
{
}

void SequenceWriter::frame(const FrameRecord& record)
{
    // Comes first, so the printed output gets the record whether or not the recording still works.
    m_printed->frame(record);
    if (!m_failed && !m_file->add(record))
    {
        m_failed = true;
        m_report("record: writing " + m_file->path() + " failed: " + std::strerror(m_file->error()) +
                 " (the recording ends with frame " + std::to_string(m_file->frames()) + ")");
    }
}

// The sequence holds frames only, so this and the next two calls go to the printed writer alone.
void SequenceWriter::render(const std::string& status)
{
    m_printed->render(status);
}

void SequenceWriter::stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs)
{
    m_printed->stats(polls, timeMs);
}

void SequenceWriter::deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause)
{
    m_printed->deviceConnection(connected, timeMs, cause);
}

void SequenceWriter::finish()
{
    if (m_finished)
    {
        return;
    }
    m_finished = true;
    m_printed->finish();
    const bool closed = m_file->close();
    // After a failed frame the close returns false as well; that was reported already, so only the
    // summary of what was recorded follows.
    if (!closed && !m_failed)
    {
        m_failed = true;
        m_report("record: closing " + m_file->path() + " failed: " + std::strerror(m_file->error()));
        return;
    }
    if (m_file->frames() == 0)
    {
        m_report("record: no frame to record; " + m_file->path() + " not written");
        return;
    }
    std::string note = "recorded " + std::to_string(m_file->frames()) + " frames in " + m_file->path();
    if (m_file->closeFrames() > 0)
    {
        note += " (" + std::to_string(m_file->closeFrames()) +
                " of them less than 2 ms after the one before: 3D Slicer shows only the later of such "
                "frames)";
    }
    m_report(note);
}

} // namespace nditrack
