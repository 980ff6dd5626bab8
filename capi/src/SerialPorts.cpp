#include <ndi/Command.h>
#include <ndi/Errors.h>
#include <ndi/Framing.h>
#include <ndi/SerialPorts.h>

#include <ndi/Capture.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace ndi
{
namespace
{
std::mutex g_namesMutex;
std::array<std::string, kSerialPortCount> g_names = []
{
    std::array<std::string, kSerialPortCount> names;
    const auto defaults = defaultSerialPortNames();
    for (int i = 0; i < kSerialPortCount; ++i)
    {
        names[i] = defaults[i];
    }
    return names;
}();

constexpr std::string_view kInit = "INIT:";
constexpr std::string_view kGetInfo = "GETINFO:Features.Firmware.Version";
constexpr std::string_view kVer = "VER:0";
constexpr std::size_t kMinVerReply = 7;  // bytes on the wire, CRC and CR included
constexpr std::size_t kReplyTrailer = 5; // four CRC digits and the CR
constexpr std::size_t kMaxProbeReply = 512;

// Reads the next text reply within one overall deadline. False on time-out, error or a reply that
// fails its check.
bool readReply(Transport& t, Framer& framer, Frame& frame, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::array<char, 64> chunk{};
    for (;;)
    {
        CommError error = CommError::None;
        const FrameResult r = framer.next(frame, error);
        if (r != FrameResult::NeedMore)
        {
            return r == FrameResult::Complete;
        }
        const ReadResult got = t.read(chunk.data(), chunk.size(), deadline);
        if (got.status == IoStatus::Break)
        {
            continue;
        }
        if (got.status != IoStatus::Ok)
        {
            return false;
        }
        framer.feed(chunk.data(), got.size);
    }
}

// Whether the next reply is exactly `expected` (its CRC checked by the framer).
bool expectReply(Transport& t, Framer& framer, std::string_view expected, std::chrono::milliseconds timeout)
{
    Frame frame;
    return readReply(t, framer, frame, timeout) && frame.text() == expected;
}

// Waits for `expected`, passing over replies that are `late` (a RESET after a break that came after
// a slow answer). False on time-out or any other reply.
bool awaitReplyAfter(Transport& t, Framer& framer, std::string_view expected, std::string_view late,
                     std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        Frame frame;
        if (left.count() <= 0 || !readReply(t, framer, frame, left))
        {
            return false;
        }
        if (frame.text() != late)
        {
            return frame.text() == expected;
        }
    }
}

// Reads what has come in by now without waiting: true when it holds an OKAY (the late answer of a slow
// device). Anything else is dropped (junk of a device at another speed). Unlike a flush, nothing that
// arrives from now on is lost.
bool okayCameMeanwhile(Transport& t, Framer& framer)
{
    std::array<char, 64> chunk{};
    bool okay = false;
    // A line that never stops sending junk is read for a bounded while only.
    for (int reads = 0; reads < 64;)
    {
        Frame frame;
        CommError error = CommError::None;
        const FrameResult r = framer.next(frame, error);
        if (r == FrameResult::Complete)
        {
            okay = okay || frame.text() == "OKAY";
            continue;
        }
        if (r == FrameResult::Failed)
        {
            framer.reset(ReplyMode::Text);
            continue;
        }
        ++reads;
        const ReadResult got = t.read(chunk.data(), chunk.size(), Clock::now());
        if (got.status == IoStatus::Break)
        {
            continue;
        }
        if (got.status != IoStatus::Ok || got.size == 0)
        {
            break;
        }
        framer.feed(chunk.data(), got.size);
    }
    framer.reset(ReplyMode::Text);
    return okay;
}

bool send(Transport& t, std::string_view command)
{
    std::array<char, kMaxCommandSize + 8> wire{};
    const std::size_t size = encodeCommand(command, wire.data(), wire.size());
    return size > 0 && t.write(wire.data(), size) == IoStatus::Ok;
}

// Drops unread input, and what the framer holds of it.
void flush(Transport& t, Framer& framer)
{
    t.flushInput();
    framer.reset(ReplyMode::Text);
}
} // namespace

std::vector<std::string> defaultSerialPortNames()
{
    std::vector<std::string> names;
#ifdef _WIN32
    for (int i = 1; i <= kSerialPortCount; ++i)
    {
        names.push_back((i < 10 ? "COM" : "\\\\.\\COM") + std::to_string(i));
    }
#else
    // USB serial adapters first: NDI systems appear through them, and a silent on-board port costs a
    // time-out.
    for (int i = 0; i < 10; ++i)
    {
        names.push_back("/dev/ttyUSB" + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i)
    {
        names.push_back("/dev/ttyACM" + std::to_string(i));
    }
    for (int i = 0; i < 6; ++i)
    {
        names.push_back("/dev/ttyS" + std::to_string(i));
    }
#endif
    return names;
}

std::string serialPortName(int index)
{
    if (index < 0 || index >= kSerialPortCount)
    {
        return {};
    }
    std::lock_guard lock(g_namesMutex);
    return g_names[index];
}

void setSerialPortNames(const std::vector<std::string>& names)
{
    std::lock_guard lock(g_namesMutex);
    for (int i = 0; i < kSerialPortCount; ++i)
    {
        g_names[i] = i < static_cast<int>(names.size()) ? names[i] : std::string();
    }
}

void resetSerialPortNames()
{
    setSerialPortNames(defaultSerialPortNames());
}

int probeTransport(Transport& t)
{
    const auto fail = static_cast<int>(CommError::ProbeFailed);
    Framer framer(kMaxProbeReply);
    t.setLine(LineSettings{});
    flush(t, framer);
    if (!send(t, kInit))
    {
        return static_cast<int>(CommError::WriteFailed);
    }
    std::this_thread::sleep_for(kProbeReplyWait);
    if (!expectReply(t, framer, "OKAY", kProbeFirstTimeout) && !okayCameMeanwhile(t, framer))
    {
        // The device may sit at another speed: a break brings it back to 9600 with a RESET. Or it was
        // only slow: the OKAY of the first INIT comes now, and a RESET may still follow it.
        t.sendBreak();
        Frame first;
        if (!readReply(t, framer, first, kProbeResetTimeout) ||
            (first.text() != "RESET" && first.text() != "OKAY"))
        {
            return fail;
        }
        std::this_thread::sleep_for(kProbeSettle);
        if (!send(t, kInit) || !awaitReplyAfter(t, framer, "OKAY", "RESET", kProbeResetTimeout))
        {
            return fail;
        }
    }
    std::this_thread::sleep_for(kProbeSettle);
    flush(t, framer);
    Frame reply;
    if (!send(t, kGetInfo) || !readReply(t, framer, reply, kProbeResetTimeout))
    {
        return fail;
    }
    if (reply.text().rfind("Features", 0) == 0)
    {
        return 0;
    }
    if (reply.deviceError == 0)
    {
        return fail;
    }
    // Older firmware has no GETINFO: any version text will do.
    flush(t, framer);
    if (!send(t, kVer) || !readReply(t, framer, reply, kProbeResetTimeout) ||
        reply.size + kReplyTrailer < kMinVerReply)
    {
        return fail;
    }
    return 0;
}

int probeSerialPort(const char* portName, int wakeFd)
{
    if (!portName)
    {
        return static_cast<int>(CommError::OpenFailed);
    }
    std::unique_ptr<Transport> t = recordedIfCapturing(openSerialTransport(portName));
    if (!t)
    {
        return static_cast<int>(CommError::OpenFailed);
    }
    t->setWakeDescriptor(wakeFd);
    return probeTransport(*t); // closed when t goes
}

} // namespace ndi
