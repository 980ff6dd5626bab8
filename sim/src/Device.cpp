/*
 * Simulates a tracking device that answers text commands. process parses a line, dispatch looks
 * its name up in a table, checks the mode and the port handle the command needs, and runs the
 * handler, which works on the Device's own state. The usual course is INIT, then a handle that is
 * occupied, initialised by PINIT and enabled by PENA, then TSTART, after which BX, TX and BX2
 * report the enabled handles. Poses, conditions and times are worked out from the frame number and
 * the configuration, while handles, alerts and the clock base are kept between commands.
 */
#include "ndisim/Device.h"

#include <ndi/WireCodes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace ndisim
{

namespace
{

// The part number takes ROM bytes 592 to 611. That is inside the 64-byte chunk PVWR writes at
// address 576 (0240 in hex), so one write sets the whole of it.
constexpr std::size_t kPartNumberOffset = 592;
constexpr std::size_t kPartNumberLength = 20;
constexpr std::uint8_t kFirstPassiveHandle = 0x01;
constexpr std::uint8_t kFirstWiredHandle = 0x0A;
constexpr unsigned kVisibleMarkerInfo = 3; // used
constexpr unsigned kOutsideMarkerInfo = 4; // used but out of volume

// Parses exactly text.size() hex digits; nullopt on any other character or an empty text.
std::optional<std::uint32_t> parseHex(std::string_view text)
{
    // More than 8 digits would not fit in 32 bits and would lose the leading ones. Callers that
    // need a fixed width check the length themselves, since "1" and "0001" give the same value
    // here.
    if (text.empty() || text.size() > 8)
    {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : text)
    {
        const int d = ndi::hexDigit(c);
        if (d < 0)
        {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

// The two empty fields mean no change of line speed and no change of frame rate. COMM fills the
// first; INIT and SET can fill the second.
DeviceReply text(std::string_view body)
{
    return DeviceReply{textReply(body), std::nullopt, std::nullopt};
}

DeviceReply err(std::uint8_t code)
{
    return DeviceReply{errorReply(code), std::nullopt, std::nullopt};
}

DeviceReply okay()
{
    return DeviceReply{okayReply(), std::nullopt, std::nullopt};
}

std::string twoDigits(int v)
{
    char buf[8];
    // The clamp keeps the result at two characters, which the fixed-width port location depends
    // on: 7 gives "07" and 120 gives "99".
    std::snprintf(buf, sizeof buf, "%02d", std::clamp(v, 0, 99));
    return buf;
}

} // namespace

const char* systemName(SystemKind kind)
{
    switch (kind)
    {
    case SystemKind::Vicra:
        return "vicra";
    case SystemKind::Spectra:
        return "spectra";
    case SystemKind::Vega:
        return "vega";
    case SystemKind::Aurora:
        return "aurora";
    }
    return "vega";
}

std::optional<SystemKind> parseSystemKind(std::string_view name)
{
    // Compares with the names systemName gives, so the two directions cannot drift apart. The
    // match is exact, so "Vega" with a capital is not found. A new kind has to be added to this
    // list as well as to the switch.
    for (SystemKind k : {SystemKind::Vicra, SystemKind::Spectra, SystemKind::Vega, SystemKind::Aurora})
    {
        if (name == systemName(k))
        {
            return k;
        }
    }
    return std::nullopt;
}

std::string modelOf(const DeviceConfig& config)
{
    if (!config.model.empty())
    {
        return config.model;
    }
    switch (config.system)
    {
    case SystemKind::Vicra:
        return "Polaris Vicra";
    case SystemKind::Spectra:
        return "Polaris Spectra";
    case SystemKind::Vega:
        return "Polaris Vega";
    case SystemKind::Aurora:
        return "Aurora";
    }
    return "Polaris Vega";
}

std::string apiRevisionOf(const DeviceConfig& config)
{
    if (!config.apiRevision.empty())
    {
        return config.apiRevision;
    }
    // The default also decides whether BX2 exists: supportsBx2 accepts G.003.001 and refuses
    // G.001.004.
    return config.system == SystemKind::Vega ? "G.003.001" : "G.001.004";
}

double defaultFrameRate(SystemKind kind)
{
    switch (kind)
    {
    case SystemKind::Vicra:
        return 20.0;
    case SystemKind::Aurora:
        return 40.0;
    case SystemKind::Spectra:
    case SystemKind::Vega:
        return 60.0;
    }
    return 60.0;
}

bool isSerialSystem(SystemKind kind)
{
    return kind != SystemKind::Vega;
}

Workspace workspaceOf(SystemKind kind)
{
    return kind == SystemKind::Aurora ? Workspace::Electromagnetic : Workspace::Optical;
}

std::vector<Volume> defaultVolumes()
{
    Volume cube;
    cube.shape = '9';
    cube.parameters = {0, 0, -50, 250, 250, 250, 0, 0, 0, 0};
    Volume dome;
    dome.shape = 'A';
    dome.parameters = {0, 0, -50, 660, 300, 300, 0, 0, 0, 0};
    return {cube, dome};
}

std::vector<AuroraSensor> defaultAuroraSensors()
{
    AuroraSensor first;
    first.port = 1;
    first.partNumber = "610029";
    AuroraSensor second;
    second.port = 2;
    second.partNumber = "610066";
    return {first, second};
}

// A tool with a configured pivot motion follows that motion; others get the general one. If
// several pivots name the same tool, the first in the configuration wins. The result depends on
// seed, tool, workspace and frame rather than on earlier calls.
Pose Device::poseOf(unsigned toolIndex, std::uint32_t frame) const
{
    const Workspace workspace = workspaceOf(m_config.system);
    for (const PivotMotion& pivot : m_config.pivots)
    {
        if (pivot.tool == toolIndex)
        {
            return reportedPivotPose(pivot, m_config.seed, workspace, frame);
        }
    }
    return toolPose(m_config.seed, toolIndex, workspace, frame);
}

std::string HandleInfo::partNumber() const
{
    std::string out;
    for (std::size_t i = 0; i < kPartNumberLength; ++i)
    {
        const auto c = static_cast<char>(rom[kPartNumberOffset + i]);
        // A shorter number ends at its first zero byte; one that fills the 20 bytes needs no
        // terminator.
        if (c == '\0')
        {
            break;
        }
        out += c;
    }
    return out;
}

// Replaces the zero and empty settings by the defaults of the system kind, so that later code can
// use m_config directly. Volumes, frame rate and handle limit are settled here, and
// m_sensorPlugged gets one flag per sensor.
Device::Device(DeviceConfig config) : m_config(std::move(config))
{
    m_volumes = m_config.volumes.empty() ? defaultVolumes() : m_config.volumes;
    if (m_config.frameRateHz <= 0.0)
    {
        m_config.frameRateHz = defaultFrameRate(m_config.system);
    }
    // Taken after the default has been filled in. m_config.frameRateHz stays as the rate INIT
    // returns to, while m_clockRate follows SET.
    m_clockRate = m_config.frameRateHz;
    m_apiRevision = apiRevisionOf(m_config);
    if (m_config.maxPassiveHandles == 0)
    {
        switch (m_config.system)
        {
        case SystemKind::Vicra:
            m_config.maxPassiveHandles = 6;
            break;
        case SystemKind::Spectra:
            m_config.maxPassiveHandles = 15;
            break;
        case SystemKind::Vega:
            m_config.maxPassiveHandles = 25;
            break;
        case SystemKind::Aurora:
            // Aurora keeps a limit of 0; PHRQ refuses passive tools there before it looks at the
            // limit.
            break;
        }
    }
    if (m_config.system != SystemKind::Aurora)
    {
        // Wired sensors belong to Aurora. Emptying the list makes allocateSensorHandles hand out
        // nothing and plugInSensor return false on the other systems.
        m_config.sensors.clear();
    }
    m_sensorPlugged.resize(m_config.sensors.size());
    for (std::size_t i = 0; i < m_config.sensors.size(); ++i)
    {
        m_sensorPlugged[i] = m_config.sensors[i].presentAtStart;
    }
}

DeviceReply Device::tooLong() const
{
    return err(error::CommandTooLong);
}

// Puts the device back to the state before INIT, with the line at 9600 baud. Which sensors are
// plugged in and which conditions were raised stays as it is, so the next INIT gives handles to
// the same sensors. Until then, commands with a gate other than None are refused.
DeviceReply Device::serialBreak()
{
    m_mode = DeviceMode::Reset;
    m_baud = 9600;
    m_selectedVolume = 0;
    m_handles.clear();
    m_nextPassiveTool = 0;
    m_pendingSystemStatus = 0;
    return DeviceReply{resetReply(), std::nullopt, std::nullopt};
}

// Parse errors are answered before the name is looked up, so an unknown command with a wrong CRC
// reports the CRC.
DeviceReply Device::process(std::string_view line, std::uint32_t frame)
{
    const ParsedCommand command = parseCommand(line);
    switch (command.status)
    {
    case ParseStatus::Invalid:
        return err(error::InvalidCommand);
    case ParseStatus::BadCrc:
        return err(error::InvalidCrc);
    case ParseStatus::Ok:
        break;
    }
    return dispatch(command, frame);
}

// The pointer refers into m_handles and is good until a handle is added, removed or sorted.
HandleInfo* Device::findHandle(std::uint8_t handle)
{
    for (HandleInfo& h : m_handles)
    {
        if (h.handle == handle)
        {
            return &h;
        }
    }
    return nullptr;
}

// Gives out the lowest free number from the start of its range: with 01 and 02 taken and 01 then
// freed, the next passive tool gets 01 again. Wired handles start at 0A. It returns the number,
// not a pointer, because the sort below moves the entries; callers look the handle up again.
std::uint8_t Device::allocateHandle(bool wired)
{
    std::uint8_t candidate = wired ? kFirstWiredHandle : kFirstPassiveHandle;
    while (findHandle(candidate) != nullptr && candidate < 0xFF)
    {
        ++candidate;
    }
    HandleInfo info;
    info.handle = candidate;
    info.wired = wired;
    m_handles.push_back(info);
    // Replies walk m_handles in order, so sorting here keeps PHSR and the frame replies in rising
    // handle order.
    std::sort(m_handles.begin(), m_handles.end(),
              [](const HandleInfo& a, const HandleInfo& b) { return a.handle < b.handle; });
    return candidate;
}

// Called by INIT once m_handles is empty. Sensors that are not plugged in get no handle until
// plugInSensor runs.
void Device::allocateSensorHandles()
{
    for (std::size_t i = 0; i < m_config.sensors.size(); ++i)
    {
        if (!m_sensorPlugged[i])
        {
            continue;
        }
        const std::uint8_t h = allocateHandle(true);
        HandleInfo* info = findHandle(h);
        info->sensorIndex = static_cast<int>(i);
        // A sensor's tool index is its position in the configuration, so periods and pivots
        // address it by the same number whichever handle it got.
        info->toolIndex = static_cast<int>(i);
        info->occupied = true;
    }
}

void Device::freeHandle(std::uint8_t handle)
{
    m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                   [handle](const HandleInfo& h) { return h.handle == handle; }),
                    m_handles.end());
}

// Returns false just for an unknown index; plugging in a sensor that is already there changes
// nothing and still succeeds. After INIT the sensor gets its former handle back if that was not
// freed, or else a new one, and the next frame reply carries PortOccupied.
bool Device::plugInSensor(std::size_t index)
{
    if (index >= m_config.sensors.size())
    {
        return false;
    }
    if (m_sensorPlugged[index])
    {
        return true;
    }
    m_sensorPlugged[index] = true;
    if (m_mode == DeviceMode::Reset)
    {
        return true; // handles are assigned at INIT
    }
    for (HandleInfo& h : m_handles)
    {
        if (h.sensorIndex == static_cast<int>(index))
        {
            // The same sensor back: it must be initialised and enabled again.
            h.occupied = true;
            h.initialised = false;
            h.enabled = false;
            m_pendingSystemStatus |= systemstatus::PortOccupied;
            return true;
        }
    }
    const std::uint8_t handle = allocateHandle(true);
    HandleInfo* info = findHandle(handle);
    info->sensorIndex = static_cast<int>(index);
    info->toolIndex = static_cast<int>(index);
    info->occupied = true;
    m_pendingSystemStatus |= systemstatus::PortOccupied;
    return true;
}

// The handle itself stays, with its initialised and enabled flags, so frame replies can report it
// as unoccupied and PHSR 01 can list it. It goes away with PHF, INIT or a serial break.
bool Device::unplugSensor(std::size_t index)
{
    if (index >= m_config.sensors.size())
    {
        return false;
    }
    m_sensorPlugged[index] = false;
    for (HandleInfo& h : m_handles)
    {
        // Testing occupied as well keeps a second unplug from raising the status again.
        if (h.sensorIndex == static_cast<int>(index) && h.occupied)
        {
            h.occupied = false;
            m_pendingSystemStatus |= systemstatus::PortUnoccupied;
        }
    }
    return true;
}

std::uint32_t Device::portStatusOf(const HandleInfo& info) const
{
    std::uint32_t status = 0;
    if (info.occupied)
    {
        status |= port::Occupied;
    }
    if (info.initialised)
    {
        status |= port::Initialised;
    }
    if (info.enabled)
    {
        status |= port::Enabled;
    }
    return status;
}

// Gathers what PHINF reports. A wired handle takes its data from the configured sensor, a passive
// one from fixed text and the ROM that PVWR wrote.
PortInfo Device::portInfo(const HandleInfo& info)
{
    PortInfo p;
    p.occupied = info.occupied;
    p.portStatus = static_cast<std::uint8_t>(portStatusOf(info) & 0xFF);
    if (info.wired && info.sensorIndex >= 0)
    {
        const AuroraSensor& s = m_config.sensors[static_cast<std::size_t>(info.sensorIndex)];
        p.toolType = s.toolType;
        p.manufacturerId = s.manufacturerId;
        p.toolRevision = s.toolRevision;
        // Without a configured serial number, one is made from port and channel so that sensors
        // differ: port 2, channel 1 gives 0x5E500000 + 33, that is 5E500021.
        p.serialNumber = s.serialNumber.empty()
                             ? hexN(0x5E500000u + static_cast<std::uint32_t>(s.port * 16 + s.channel), 8)
                             : s.serialNumber;
        // A tool definition written with PVWR overrides the sensor's configured part number.
        p.partNumber = info.romWritten ? info.partNumber() : s.partNumber;
        // Padding and cutting make the location 14 characters long: device number "12345" becomes
        // "12345000", then come "10", the port and the channel.
        p.portLocation =
            (s.deviceNumber + "00000000").substr(0, 8) + "10" + twoDigits(s.port) + twoDigits(s.channel);
    }
    else
    {
        p.toolType = "01000000";
        p.manufacturerId = "NDI";
        p.toolRevision = "000";
        p.serialNumber = "00000000";
        p.partNumber = info.partNumber();
        // The same 14 characters for a passive tool, with the handle in the port's place: handle 3
        // gives "00000000010300".
        p.portLocation = "0000000001" + twoDigits(info.handle) + "00";
    }
    return p;
}

// Tells how a tool fares in a frame. The first configured period that covers the frame decides,
// with both end frames included: a period from 10 to 12 covers three frames. With no such period
// the tool is visible.
ToolCondition Device::conditionOf(const HandleInfo& info, std::uint32_t frame) const
{
    // A passive handle loaded with the dummy definition is reported missing whatever the periods
    // say.
    if (!info.wired && info.partNumber() == kDummyPartNumber)
    {
        return ToolCondition::Missing;
    }
    for (const ConditionPeriod& p : m_config.periods)
    {
        if (static_cast<int>(p.tool) == info.toolIndex && frame >= p.firstFrame && frame <= p.lastFrame)
        {
            return p.condition;
        }
    }
    return ToolCondition::Visible;
}

// Skips periods that are not Missing or give no reason, so it may settle on a later period than
// conditionOf did. Too few markers is the answer when no period names a reason.
std::uint8_t Device::missingReason(const HandleInfo& info, std::uint32_t frame) const
{
    for (const ConditionPeriod& p : m_config.periods)
    {
        if (static_cast<int>(p.tool) == info.toolIndex && frame >= p.firstFrame && frame <= p.lastFrame &&
            p.condition == ToolCondition::Missing && p.reason != 0)
        {
            return p.reason;
        }
    }
    return static_cast<std::uint8_t>(bx2::TooFewMarkers);
}

// Sets the point from which frame times are counted. A rate of zero or below keeps the old rate,
// so frameTimeNs does not come to divide by zero.
void Device::setClock(std::int64_t baseNs, std::uint32_t baseFrame, double rateHz)
{
    m_clockBaseNs = baseNs;
    m_clockBaseFrame = baseFrame;
    if (rateHz > 0.0)
    {
        m_clockRate = rateHz;
    }
}

std::int64_t Device::frameTimeNs(std::uint32_t frame) const
{
    // The difference is taken in 64 signed bits, so a frame before the base gives a negative count
    // instead of wrapping: base frame 100 and frame 98 at 20 Hz is -2 frames, or 100 ms before the
    // base time.
    const double frames = static_cast<double>(static_cast<std::int64_t>(frame) - m_clockBaseFrame);
    return m_clockBaseNs + static_cast<std::int64_t>(std::llround(frames * 1e9 / m_clockRate));
}

void Device::raiseCondition(const Bx2Condition& condition)
{
    // Keeps the list free of duplicates, so raising a condition twice still needs one clear.
    if (std::find(m_conditions.begin(), m_conditions.end(), condition) == m_conditions.end())
    {
        m_conditions.push_back(condition);
    }
}

void Device::clearCondition(const Bx2Condition& condition)
{
    m_conditions.erase(std::remove(m_conditions.begin(), m_conditions.end(), condition), m_conditions.end());
}

// Joins three sources without duplicates: conditions raised by hand, configured periods that cover
// the frame, and the bits of the simulated alert mask. A condition disappears when none of the
// three gives it any more.
std::vector<Bx2Condition> Device::conditionsAt(std::uint32_t frame) const
{
    std::vector<Bx2Condition> out = m_conditions;
    const auto add = [&out](const Bx2Condition& c)
    {
        if (std::find(out.begin(), out.end(), c) == out.end())
        {
            out.push_back(c);
        }
    };
    for (const AlertPeriod& p : m_config.alertPeriods)
    {
        if (frame >= p.firstFrame && frame <= p.lastFrame)
        {
            add(p.condition);
        }
    }
    // The loop ends when the shift pushes the top bit out and leaves 0, after 32 rounds.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
    {
        for (std::uint8_t type : {bx2::Fault, bx2::Alert})
        {
            // Searches the mask table backwards by trying codes up to 17, the highest it holds.
            // For simulated bit 0x200000, type Alert with code 2 matches and is added; a bit the
            // table lacks adds nothing.
            for (std::uint16_t code = 1; code <= 17 && (m_simulatedAlerts & bit) != 0; ++code)
            {
                if (alertMaskBit(Bx2Condition{type, code}) == bit)
                {
                    add(Bx2Condition{type, code});
                }
            }
        }
    }
    return out;
}

bool Device::supportsBx2() const
{
    // Family G, major revision 3 or later: "G.003.001".
    if (m_apiRevision.size() < 5 || m_apiRevision[0] != 'G' || m_apiRevision[1] != '.')
    {
        return false;
    }
    // atoi stops at the second dot: "G.003.001" gives 3 and passes, "G.001.004" gives 1 and does
    // not.
    return std::atoi(m_apiRevision.c_str() + 2) >= 3;
}

// Collects the state of the enabled handles for one frame, then the stray markers. Handles leave
// early as unoccupied, disabled or missing; those that reach the end carry a transform and, for
// passive tools, markers. The function also hands over the pending system status, so calling it is
// not free of effects.
FrameReply Device::frameReply(std::uint32_t frame, std::uint16_t options)
{
    FrameReply reply;
    const bool reportAll = (options & option::NotNormallyReported) != 0;
    for (const HandleInfo& info : m_handles)
    {
        if (!info.enabled)
        {
            continue;
        }
        HandleRecord r;
        r.handle = info.handle;
        r.frame = frame;
        r.portStatus = portStatusOf(info);
        if (!info.occupied)
        {
            r.state = HandleState::Unoccupied;
            reply.handles.push_back(r);
            continue;
        }
        const ToolCondition condition = conditionOf(info, frame);
        if (condition == ToolCondition::Disabled)
        {
            r.state = HandleState::Disabled;
            reply.handles.push_back(r);
            continue;
        }
        // Tools out of volume count as seen only when the caller set NotNormallyReported.
        // Otherwise they go out as missing, yet their port status still carries the out-of-volume
        // bit set here.
        bool seen = condition != ToolCondition::Missing;
        if (condition == ToolCondition::PartlyOutOfVolume)
        {
            r.portStatus |= port::PartlyOutOfVolume;
            seen = reportAll;
        }
        else if (condition == ToolCondition::OutOfVolume)
        {
            r.portStatus |= port::OutOfVolume;
            seen = reportAll;
        }
        if (!seen)
        {
            r.state = HandleState::Missing;
            r.toolInfo = 0x02; // not enough markers
            reply.handles.push_back(r);
            continue;
        }
        // A negative index means no tool was assigned; turned into unsigned it would become a huge
        // number, so tool 0 is used.
        const unsigned toolIndex = static_cast<unsigned>(std::max(info.toolIndex, 0));
        const Pose pose = poseOf(toolIndex, frame);
        r.state = HandleState::Valid;
        r.transform = {pose.rotation.q0,   pose.rotation.qx,   pose.rotation.qy,   pose.rotation.qz,
                       pose.translation.x, pose.translation.y, pose.translation.z, pose.error};
        // Wired sensors have no markers to list, just the transform.
        if (!info.wired)
        {
            const std::vector<Vec3> markers = toolMarkers(pose, toolIndex);
            for (std::size_t k = 0; k < markers.size(); ++k)
            {
                // A tool partly out of volume is shown with its first marker outside and the
                // others inside.
                const bool outside = condition == ToolCondition::OutOfVolume ||
                                     (condition == ToolCondition::PartlyOutOfVolume && k == 0);
                r.markers.push_back(Marker{markers[k], outside});
                setMarkerInfo(r.markerInfo, static_cast<unsigned>(k),
                              static_cast<std::uint8_t>(outside ? kOutsideMarkerInfo : kVisibleMarkerInfo));
            }
        }
        reply.handles.push_back(r);
    }
    // Strays are an optical matter, so the electromagnetic system skips them. Those outside the
    // volume need the same option as tools outside it.
    if (m_config.system != SystemKind::Aurora)
    {
        for (const Marker& m : strayMarkers(m_config.seed, m_config.strayMarkers, frame))
        {
            if (!m.outOfVolume || reportAll)
            {
                reply.strays.push_back(m);
            }
        }
    }
    reply.systemStatus = m_pendingSystemStatus;
    // Port changes are told once: the reply that takes them clears them, and the next starts from
    // 0.
    m_pendingSystemStatus = 0;
    return reply;
}

namespace
{

// What a command may need before its handler runs, checked in this order.
enum class Gate
{
    None,              // answered in any mode
    Initialised,       // after INIT
    Handle,            // after INIT, with a port handle (two hex digits) first
    HandleNotTracking, // the same, and refused while tracking
};

} // namespace

// One command's parameters as its handler sees them.
struct Device::Request
{
    // A view into the parsed command, which process keeps alive while the handler runs. Handlers
    // must not store it.
    std::string_view parameters;
    std::uint32_t frame = 0;
    HandleInfo* info = nullptr; // Gate::Handle...: the addressed handle, if it exists
    std::string_view rest;      // Gate::Handle...: the parameters after the handle
};

// The command handlers, one per command: nested in Device, so they reach its state.
struct Device::Commands
{
    using Handler = DeviceReply (*)(Device& d, const Request& r);
    struct Entry
    {
        std::string_view name;
        Gate gate;
        Handler handler;
    };

    // Accepted in any mode, tracking included. It drops the handles, passive ones too, and deals
    // the plugged-in sensors new ones from 0A upwards. Tool numbering, pending status and volume
    // selection start over as well, but raised conditions and alerts remain.
    static DeviceReply init(Device& d, const Request& r)
    {
        d.m_mode = DeviceMode::Initialised;
        d.m_handles.clear();
        d.m_nextPassiveTool = 0;
        d.m_pendingSystemStatus = 0;
        d.m_selectedVolume = 0;
        d.m_lastBx2Frame = 0;
        d.allocateSensorHandles();
        DeviceReply reply = okay();
        // A frame frequency SET lasts until INIT: the configured one again.
        if (d.m_clockRate != d.m_config.frameRateHz)
        {
            reply.newFrameRate = d.m_config.frameRateHz;
            // Passing the current frame's time as the new base keeps the clock continuous. It is
            // worked out at the old rate, since arguments are evaluated before setClock changes
            // anything.
            d.setClock(d.frameTimeNs(r.frame), r.frame, d.m_config.frameRateHz);
        }
        return reply;
    }

    // Expects five characters: a speed code and four format digits. The format is checked for
    // range but has no further effect, and a network system checks the parameters just as strictly
    // before it answers.
    static DeviceReply comm(Device& d, const Request& r)
    {
        const std::string_view p = r.parameters;
        if (p.size() != 5)
        {
            return err(error::WrongParameterCount);
        }
        const auto baud = static_cast<std::uint32_t>(ndi::commBaudRate(p[0]));
        const bool formatOk = (p[1] == '0' || p[1] == '1') && (p[2] >= '0' && p[2] <= '2') &&
                              (p[3] == '0' || p[3] == '1') && (p[4] == '0' || p[4] == '1');
        if (baud == 0 || !formatOk)
        {
            return err(error::ParameterOutOfRange);
        }
        if (!isSerialSystem(d.m_config.system))
        {
            return okay(); // no serial line behind a network system
        }
        // Answered at the old speed; the caller switches after sending.
        return DeviceReply{okayReply(), baud, std::nullopt};
    }

    static DeviceReply getinfo(Device& d, const Request& r)
    {
        // The configuration can force GETINFO on or off; without such a setting, Vega and Spectra
        // answer it.
        const bool answers = d.m_config.answersGetInfo.value_or(d.m_config.system == SystemKind::Vega ||
                                                                d.m_config.system == SystemKind::Spectra);
        if (!answers)
        {
            return err(error::InvalidCommand);
        }
        const std::pair<std::string_view, std::string> known[] = {
            {"Features.Firmware.Version", "G.001.003"},
            {"Features.Firmware.API Revision", apiRevisionOf(d.m_config)},
            {"Features.Hardware.Model", modelOf(d.m_config)},
            {"Features.Hardware.Serial Number", d.m_config.serialNumber},
        };
        // These four names, asked for exactly, get plain "name=value" lines. Other names and
        // wildcards go on to the full list, where the value is followed by the info fields.
        for (const auto& [name, value] : known)
        {
            if (r.parameters == name)
            {
                return text(std::string(name) + "=" + value);
            }
        }
        std::string body;
        for (const Parameter& p : selected(d, r.parameters, r.frame))
        {
            body += (body.empty() ? "" : "\n") + p.name + "=" + p.value + ";" + p.info;
        }
        return body.empty() ? err(error::NoSuchUserParameter) : text(body);
    }

    static DeviceReply ver(Device& d, const Request& r)
    {
        return text(modelOf(d.m_config) + " Control Firmware\nNDI S/N: " + d.m_config.serialNumber +
                    "\nFreeze Tag: SIM.001.003\nReply option " +
                    (r.parameters.empty() ? std::string("0") : std::string(r.parameters)));
    }

    static DeviceReply apirev(Device& d, const Request& r)
    {
        if (!r.parameters.empty())
        {
            return err(error::WrongParameterCount);
        }
        return text(apiRevisionOf(d.m_config));
    }

    // Takes a single digit from 1 to 9. The length test turns away "03", which parseHex would
    // accept, and the upper bound turns away the letters A to F.
    static DeviceReply beep(Device& d, const Request& r)
    {
        const auto n = parseHex(r.parameters);
        if (!n || *n < 1 || *n > 9 || r.parameters.size() != 1)
        {
            return err(error::ParameterOutOfRange);
        }
        d.m_beeps += *n;
        return text("1");
    }

    // Alert mask of the current conditions; also notes the bits raised since the last look.
    static std::uint32_t alertMask(Device& d, std::uint32_t frame)
    {
        std::uint32_t mask = 0;
        for (const Bx2Condition& c : d.conditionsAt(frame))
        {
            mask |= alertMaskBit(c);
        }
        // Picks the bits that were off at the last look: after 0x1, a mask of 0x3 adds 0x2. A bit
        // that stays on is not added again, but one that went off and came back is.
        // m_lastAlertMask must be replaced after this line, not before.
        d.m_newAlerts |= mask & ~d.m_lastAlertMask;
        d.m_lastAlertMask = mask;
        return mask;
    }

    struct Parameter
    {
        std::string name;
        std::string value;
        std::string info; // GETINFO: type;attribute;min;max;enumeration;description
    };

    // Builds the whole parameter list afresh from the current state, for GET and GETINFO alike.
    static std::vector<Parameter> parameters(Device& d, std::uint32_t frame)
    {
        const auto number = [](double v)
        {
            std::ostringstream out;
            // Stream output drops needless decimals, so 60.0 reads "60".
            out << v;
            return out.str();
        };
        const bool settable = d.m_config.system == SystemKind::Vega;
        const std::string rate = number(d.m_clockRate);
        // The order of entries matters. A braced list is evaluated from first to last, so
        // alertMask has updated m_newAlerts by the time the "New Alerts" entry reads it.
        std::vector<Parameter> out = {
            {"Features.Firmware.API Revision", d.m_apiRevision, "3;1;0;0;;API revision"},
            {"Features.Firmware.Version", "G.001.003", "3;1;0;0;;Firmware version"},
            {"Features.Hardware.Model", modelOf(d.m_config), "3;1;0;0;;Model"},
            {"Features.Hardware.Serial Number", d.m_config.serialNumber, "3;1;0;0;;Serial number"},
            {"Info.Status.Alerts", std::to_string(alertMask(d, frame)), "1;9;0;0;;Current alerts"},
            {"Info.Status.New Alerts", std::to_string(d.m_newAlerts),
             "1;9;0;0;;Alerts raised since the last read"},
            {"Param.Tracking.Frame Frequency", rate,
             settable ? "1;7;" + number(d.m_config.minFrameRateHz) + ";" + number(d.m_config.maxFrameRateHz) +
                            ";;Frame frequency (Hz)"
                      : "1;1;0;0;;Frame frequency (Hz)"},
            {"Param.Tracking.Track Frequency", "2", "1;7;0;2;1/3,1/2,1/1;Track frequency"},
            {"Info.Status.Tracking.Measured Frame Frequency", rate, "2;9;0;0;;Measured frame frequency (Hz)"},
            {"Info.Connections.Streams", "0", "1;9;0;0;;Active streams"},
        };
        return out;
    }

    // The parameters a GET or GETINFO name selects: one by its exact name, or all under a prefix ending in
    // '*'.
    static std::vector<Parameter> selected(Device& d, std::string_view name, std::uint32_t frame)
    {
        std::vector<Parameter> out;
        const bool wildcard = !name.empty() && name.back() == '*';
        const std::string_view prefix = wildcard ? name.substr(0, name.size() - 1) : name;
        // The full list is built even for one name, so a lookup also brings the record of new
        // alerts up to date.
        for (Parameter& p : parameters(d, frame))
        {
            // rfind at position 0 tests the prefix without searching further. "Info.Status.*"
            // selects both alert entries and the measured frequency; a lone "*" leaves an empty
            // prefix and selects everything.
            if (wildcard ? p.name.rfind(prefix, 0) == 0 : p.name == name)
            {
                out.push_back(std::move(p));
            }
        }
        return out;
    }

    // Answers one "name=value" line per selected parameter. GET follows the same configuration
    // switch as GETINFO.
    static DeviceReply get(Device& d, const Request& r)
    {
        if (!d.m_config.answersGetInfo.value_or(d.m_config.system == SystemKind::Vega ||
                                                d.m_config.system == SystemKind::Spectra))
        {
            return err(error::InvalidCommand);
        }
        const std::vector<Parameter> found = selected(d, r.parameters, r.frame);
        if (found.empty())
        {
            return err(error::NoSuchUserParameter);
        }
        std::string body;
        for (const Parameter& p : found)
        {
            if (p.name == "Info.Status.New Alerts")
            {
                // The text to send was made before this loop, so the reply still shows the alerts
                // it clears. GETINFO shows them without clearing them.
                d.m_newAlerts = 0; // cleared by reading
            }
            body += (body.empty() ? "" : "\n") + p.name + "=" + p.value;
        }
        return text(body);
    }

    // Splits at the first '=' and handles three names. The value is parsed up front, but a bad one
    // is an error just for the names that need a number.
    static DeviceReply set(Device& d, const Request& r)
    {
        const std::size_t eq = r.parameters.find('=');
        if (eq == std::string_view::npos)
        {
            return err(error::WrongParameterCount);
        }
        const std::string_view name = r.parameters.substr(0, eq);
        const std::string_view value = r.parameters.substr(eq + 1);
        const auto decimal = [](std::string_view v) -> std::optional<std::uint32_t>
        {
            // "0x10" means 16. A bare "0x" is too short for this branch and fails the digit test
            // below.
            if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
            {
                return parseHex(v.substr(2));
            }
            // At most nine digits, 999999999, always fit in 32 bits, so stoul cannot throw for
            // range or lose digits.
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string_view::npos)
            {
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(std::stoul(std::string(v)));
        };
        const std::optional<std::uint32_t> n = decimal(value);
        if (name == "Param.Tracking.Frame Frequency")
        {
            if (d.m_config.system != SystemKind::Vega)
            {
                return err(error::PermissionDenied);
            }
            if (d.m_mode == DeviceMode::Tracking)
            {
                return err(error::WrongMode); // Setup mode only
            }
            if (!n)
            {
                return err(error::WrongValueType);
            }
            // The limits themselves are allowed. Since n is a whole number, "59.5" has already
            // been turned away as a wrong type.
            if (*n < d.m_config.minFrameRateHz || *n > d.m_config.maxFrameRateHz)
            {
                return err(error::ValueOutOfRange);
            }
            DeviceReply reply = okay();
            reply.newFrameRate = static_cast<double>(*n);
            // Starts the new rate at the current frame without a jump in time. If frame 60 falls
            // at 1 s and the rate drops from 60 to 30 Hz, frame 61 falls at about 1.0333 s.
            d.setClock(d.frameTimeNs(r.frame), r.frame, *reply.newFrameRate);
            return reply;
        }
        if (name == "Param.Simulated Alerts")
        {
            if (!n)
            {
                return err(error::WrongValueType);
            }
            d.m_simulatedAlerts = *n;
            return okay();
        }
        if (name == "Param.Bump Detector.Clear")
        {
            d.clearCondition(Bx2Condition{bx2::Alert, 2});
            // The bump may come from raiseCondition or from the simulated mask; if its bit
            // 0x200000 stayed here, conditionsAt would add it again at once.
            d.m_simulatedAlerts &= ~alertMaskBit(Bx2Condition{bx2::Alert, 2});
            return okay();
        }
        // A known name that cannot be set is denied, an unknown one is reported as such.
        return selected(d, name, r.frame).empty() ? err(error::NoSuchUserParameter)
                                                  : err(error::PermissionDenied);
    }

    // BX2 options: --6d=tools|none, --3d=none|tools|strays|all, --1d=buttons|none (others accepted, not
    // sent).
    struct Bx2Options
    {
        bool sixD = true;
        bool toolMarkers = false;
        bool strays = false;
        bool buttons = true;
    };

    // Reads the words from left to right, starting from the defaults above, and a later option
    // replaces an earlier one of its kind. "--6d=none --3d=all" leaves tool markers, strays and
    // buttons on. An unknown word makes the whole command fail.
    static std::optional<Bx2Options> parseBx2Options(std::string_view text)
    {
        Bx2Options o;
        while (!text.empty())
        {
            const std::size_t space = text.find(' ');
            // With no space left, find returns npos and substr takes the rest as the last word.
            const std::string_view word = text.substr(0, space);
            text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
            if (word.empty())
            {
                // Two spaces in a row produce an empty word, which is not an error.
                continue;
            }
            if (word == "--6d=tools" || word == "--6d=none")
            {
                o.sixD = word == "--6d=tools";
            }
            else if (word.rfind("--3d=", 0) == 0)
            {
                const std::string_view v = word.substr(5);
                if (v != "none" && v != "tools" && v != "strays" && v != "all")
                {
                    return std::nullopt;
                }
                o.toolMarkers = v == "tools" || v == "all";
                o.strays = v == "strays" || v == "all";
            }
            else if (word == "--1d=buttons" || word == "--1d=none")
            {
                o.buttons = word == "--1d=buttons";
            }
            else if (word.rfind("--2d=", 0) != 0 && word.rfind("--sensor=", 0) != 0)
            {
                return std::nullopt;
            }
        }
        return o;
    }

    // Checks API revision, then mode, then options, so the first of these that fails names the
    // error.
    static DeviceReply bx2Reply(Device& d, const Request& r)
    {
        if (!d.supportsBx2())
        {
            return err(error::InvalidCommand); // unknown below API revision G.003
        }
        if (d.m_mode != DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        const std::optional<Bx2Options> options = parseBx2Options(r.parameters);
        if (!options)
        {
            return err(error::ParameterOutOfRange);
        }
        std::vector<Bx2FrameItem> items;
        // A frame is reported once: a poll within the same frame gets a reply without frame items.
        if (r.frame > d.m_lastBx2Frame)
        {
            d.m_lastBx2Frame = r.frame;
            items.push_back(bx2Frame(d, r.frame, *options));
        }
        // With no frame item the body is still complete: 4 bytes of container head and an empty
        // 12-byte frame component, 16 bytes in all.
        const Bytes bytes = binaryReply(encodeBx2Body(items));
        return DeviceReply{std::string(bytes.begin(), bytes.end()), std::nullopt, std::nullopt};
    }

    // Describes one frame for BX2. It takes the handle records of frameReply, translates their
    // states into BX2 status codes and groups the markers by handle.
    static Bx2FrameItem bx2Frame(Device& d, std::uint32_t frame, const Bx2Options& o)
    {
        Bx2FrameItem item;
        item.number = frame;
        const std::int64_t ns = d.frameTimeNs(frame);
        // Splits the time into whole seconds and the rest: 1500000000 ns becomes 1 and 500000000.
        item.seconds = static_cast<std::uint32_t>(ns / 1000000000);
        item.nanoseconds = static_cast<std::uint32_t>(ns % 1000000000);
        item.alerts = d.conditionsAt(frame);
        // Called for its side effect: alerts that show up in this frame are noted as new even if
        // no GET looks at the mask meanwhile.
        alertMask(d, frame);
        item.withButtons = o.buttons;
        item.with6d = o.sixD;
        item.with3d = o.toolMarkers || o.strays;
        // Every state is reported: the reply of BX with everything asked for, told in BX2 codes.
        const FrameReply reply = d.frameReply(frame, option::Transform | option::ToolMarkers |
                                                         option::NotNormallyReported | option::PassiveStrays);
        for (const HandleRecord& h : reply.handles)
        {
            Bx2Tool t;
            t.handle = h.handle;
            t.transform = h.transform;
            const HandleInfo* info = d.findHandle(h.handle);
            // The record says Valid for tools out of volume too, as the options above ask for
            // them, so the condition is looked up again to tell the cases apart.
            const ToolCondition condition = info ? d.conditionOf(*info, frame) : ToolCondition::Visible;
            switch (h.state)
            {
            case HandleState::Valid:
                t.status = condition == ToolCondition::PartlyOutOfVolume ? bx2::PartlyOutOfVolume
                           : condition == ToolCondition::OutOfVolume     ? bx2::OutOfVolume
                                                                         : 0;
                break;
            case HandleState::Missing:
                // NoTransform makes putFrameItem leave out the transform; the reason is ORed into
                // the same field.
                t.status = static_cast<std::uint16_t>(
                    bx2::NoTransform | (info ? d.missingReason(*info, frame) : bx2::TooFewMarkers));
                break;
            case HandleState::Disabled:
                t.status = bx2::NoTransform | 32; // tracking not enabled for the tool
                break;
            case HandleState::Unoccupied:
                t.status = bx2::NoTransform | 33; // unplugged
                break;
            }
            item.tools.push_back(t);
            if (o.toolMarkers && h.state == HandleState::Valid && !h.markers.empty())
            {
                // Markers are numbered by their position in the tool, from 0, and the group
                // carries the tool's handle.
                Bx2MarkerGroup g;
                g.handle = h.handle;
                for (std::size_t k = 0; k < h.markers.size(); ++k)
                {
                    g.markers.push_back(
                        Bx2Marker{static_cast<std::uint8_t>(h.markers[k].outOfVolume ? 0x05 : 0x00),
                                  static_cast<std::uint16_t>(k), h.markers[k].position});
                }
                item.markers.push_back(std::move(g));
            }
        }
        if (o.strays)
        {
            Bx2MarkerGroup g;
            // Strays share one group under a handle of their own. It is added even when it holds
            // no marker, so the 3D component then shows a group with count 0.
            g.handle = bx2::StrayGroup;
            for (std::size_t k = 0; k < reply.strays.size(); ++k)
            {
                g.markers.push_back(
                    Bx2Marker{static_cast<std::uint8_t>(reply.strays[k].outOfVolume ? 0x04 : 0x00),
                              static_cast<std::uint16_t>(k), reply.strays[k].position});
            }
            item.markers.push_back(std::move(g));
        }
        if (!o.sixD)
        {
            // Dropped at the end because the loop above builds the marker groups along with the
            // tools.
            item.tools.clear();
        }
        return item;
    }

    // Serves both BX and TX: one frame, one option word, and only the encoding differs. The option
    // word must have exactly four hex digits; with no parameter just the transforms are asked for.
    static DeviceReply frameReply(Device& d, const Request& r, bool binary)
    {
        if (d.m_mode != DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        std::uint16_t options = option::Transform;
        if (!r.parameters.empty())
        {
            const auto v = parseHex(r.parameters);
            if (!v || r.parameters.size() != 4)
            {
                return err(error::ParameterOutOfRange);
            }
            options = static_cast<std::uint16_t>(*v);
        }
        const FrameReply reply = d.frameReply(r.frame, options);
        if (binary)
        {
            const Bytes bytes = binaryReply(encodeBxBody(reply, options));
            return DeviceReply{std::string(bytes.begin(), bytes.end()), std::nullopt, std::nullopt};
        }
        return text(encodeTxText(reply, options));
    }

    static DeviceReply bx(Device& d, const Request& r) { return frameReply(d, r, true); }
    static DeviceReply tx(Device& d, const Request& r) { return frameReply(d, r, false); }

    static DeviceReply tstart(Device& d, const Request&)
    {
        if (d.m_mode == DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        d.m_mode = DeviceMode::Tracking;
        // Lets the first BX2 after a restart report its frame even if that frame was already sent
        // before TSTOP.
        d.m_lastBx2Frame = 0;
        return okay();
    }

    static DeviceReply tstop(Device& d, const Request&)
    {
        if (d.m_mode != DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        // The handles keep their initialised and enabled flags, so TSTART can follow directly.
        d.m_mode = DeviceMode::Initialised;
        return okay();
    }

    // Decides whether a handle belongs in a PHSR list. The lists can overlap: an enabled sensor
    // that was unplugged shows up under 0, 1 and 4.
    static bool listedByPhsr(const HandleInfo& h, unsigned which)
    {
        switch (which)
        {
        case 0:
            return true;
        case 1:
            return h.wired && !h.occupied; // its sensor was unplugged
        case 2:
            return h.occupied && !h.initialised;
        case 3:
            return h.initialised && !h.enabled;
        case 4:
            return h.enabled;
        default:
            return false;
        }
    }

    static DeviceReply phsr(Device& d, const Request& r)
    {
        unsigned which = 0;
        if (!r.parameters.empty())
        {
            const auto v = parseHex(r.parameters);
            // Two hex digits from "00" to "04"; the limit keeps listedByPhsr away from its default
            // case.
            if (!v || r.parameters.size() != 2 || *v > 4)
            {
                return err(error::ParameterOutOfRange);
            }
            which = *v;
        }
        std::vector<PhsrEntry> entries;
        for (const HandleInfo& h : d.m_handles)
        {
            if (listedByPhsr(h, which))
            {
                entries.push_back(PhsrEntry{h.handle, static_cast<std::uint16_t>(d.portStatusOf(h))});
            }
        }
        return text(encodePhsr(entries));
    }

    static DeviceReply sflist(Device& d, const Request& r)
    {
        if (r.parameters != "03")
        {
            return err(error::ParameterOutOfRange);
        }
        return text(encodeSflist(d.m_volumes));
    }

    static DeviceReply vsel(Device& d, const Request& r)
    {
        const std::string_view p = r.parameters;
        if (d.m_mode == DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        // At most two digits, so stoi cannot overflow.
        if (p.empty() || p.size() > 2 ||
            !std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        {
            return err(error::ParameterOutOfRange);
        }
        const int n = std::stoi(std::string(p));
        // Volumes are numbered from 1; with the two default volumes, 1 and 2 are valid. A
        // selection of 0 stands for none and cannot be asked for.
        if (n < 1 || n > static_cast<int>(d.m_volumes.size()))
        {
            return err(error::ParameterOutOfRange);
        }
        d.m_selectedVolume = n;
        return okay();
    }

    // Reserves a handle for a passive tool. The tool itself arrives with PVWR, which marks the
    // handle occupied; PINIT insists on that.
    static DeviceReply phrq(Device& d, const Request& r)
    {
        const std::string_view p = r.parameters;
        if (d.m_mode == DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
        if (p.size() != 14)
        {
            return err(error::WrongParameterCount);
        }
        // Of the 14 characters only these two are looked at; '*' accepts any kind.
        const char systemType = p[8];
        const char toolType = p[9];
        const bool aurora = d.m_config.system == SystemKind::Aurora;
        if (aurora || (systemType != '*' && systemType != '0') || (toolType != '*' && toolType != '1'))
        {
            // Only passive (wireless) Polaris tools can be requested; wired ones get handles by themselves.
            return err(error::InvalidPortDescription);
        }
        // Counted anew on each request, so a handle released with PHF makes room at once. Wired
        // handles do not use up the limit.
        const auto passive = static_cast<unsigned>(std::count_if(
            d.m_handles.begin(), d.m_handles.end(), [](const HandleInfo& h) { return !h.wired; }));
        if (passive >= d.m_config.maxPassiveHandles)
        {
            return err(error::AllHandlesAllocated);
        }
        return text(encodePhrq(d.allocateHandle(false)));
    }

    static DeviceReply phinf(Device& d, const Request& r)
    {
        std::uint16_t options = 0x0001;
        if (!r.rest.empty())
        {
            const auto v = parseHex(r.rest);
            if (!v || r.rest.size() != 4)
            {
                return err(error::ParameterOutOfRange);
            }
            options = static_cast<std::uint16_t>(*v);
        }
        // Tested after the options, so a bad option word is reported first even if the handle is
        // unknown too.
        if (r.info == nullptr)
        {
            return err(error::InvalidPortHandle);
        }
        return text(encodePhinf(d.portInfo(*r.info), options));
    }

    // Writes one 64-byte chunk of a tool definition into the handle's ROM: 4 hex digits of
    // address, then 128 digits of data. Nothing is stored until the whole chunk has passed its
    // checks, so a refused write leaves the handle as it was.
    static DeviceReply pvwr(Device& d, const Request& r)
    {
        const std::string_view rest = r.rest;
        if (rest.size() != 4 + 128)
        {
            return err(error::WrongParameterCount);
        }
        if (r.info == nullptr)
        {
            return err(error::InvalidPortHandle);
        }
        const auto address = parseHex(rest.substr(0, 4));
        // Addresses go in steps of 64 up to 960 (03C0), so a chunk ends at byte 1024 at the latest
        // and covers no part of another.
        if (!address || *address % 64 != 0 || *address > 1024 - 64)
        {
            return err(error::ParameterOutOfRange);
        }
        std::array<std::uint8_t, 64> chunk{};
        for (std::size_t i = 0; i < 64; ++i)
        {
            // Byte i takes characters 4 + 2i and 5 + 2i; the last, i = 63, takes 130 and 131, the
            // end of the 132.
            const int hi = ndi::hexDigit(rest[4 + 2 * i]);
            const int lo = ndi::hexDigit(rest[5 + 2 * i]);
            if (hi < 0 || lo < 0)
            {
                return err(error::ParameterOutOfRange);
            }
            chunk[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        // A tool definition starts with "NDI" (as the built-in dummy tool's does); anything else is no
        // tool definition, and the device says so at its first chunk.
        if (*address == 0 && !(chunk[0] == 'N' && chunk[1] == 'D' && chunk[2] == 'I'))
        {
            return err(error::ToolDefinitionFileError);
        }
        HandleInfo& info = *r.info;
        std::copy(chunk.begin(), chunk.end(), info.rom.begin() + *address);
        info.romWritten = true;
        // For a wired handle, occupied follows the sensor's plug and must not be set by a write.
        if (!info.wired)
        {
            info.occupied = true;
            // The first write gives the tool its index; later chunks keep it, so a definition sent
            // in 16 chunks uses up one index, not 16.
            if (info.toolIndex < 0)
            {
                info.toolIndex = static_cast<int>(d.m_nextPassiveTool++);
            }
        }
        return okay();
    }

    static DeviceReply phf(Device& d, const Request& r)
    {
        if (r.info == nullptr || !r.rest.empty())
        {
            return err(error::InvalidPortHandle);
        }
        // The handle number is passed by value, which matters because the entry r.info points to
        // is erased. r.info must not be used after this call.
        d.freeHandle(r.info->handle);
        return okay();
    }

    static DeviceReply pinit(Device&, const Request& r)
    {
        if (r.info == nullptr || !r.rest.empty())
        {
            return err(error::InvalidPortHandle);
        }
        // Occupied, initialised and enabled build on each other: PINIT needs the first and PENA
        // the second. plugInSensor clears the last two when a sensor comes back.
        if (!r.info->occupied)
        {
            return err(error::NoToolAssigned);
        }
        r.info->initialised = true;
        return okay();
    }

    static DeviceReply pena(Device&, const Request& r)
    {
        if (r.rest.size() != 1)
        {
            return err(error::WrongParameterCount);
        }
        if (r.info == nullptr)
        {
            return err(error::InvalidPortHandle);
        }
        const char priority = r.rest[0];
        // The priority is checked before the handle's state, so a wrong letter on an uninitialised
        // handle is reported as a wrong priority. It is stored with the handle.
        if (priority != 'S' && priority != 'D' && priority != 'B')
        {
            return err(error::InvalidPriority);
        }
        if (!r.info->initialised)
        {
            return err(error::NotInitialisedHandle);
        }
        r.info->enabled = true;
        r.info->priority = priority;
        return okay();
    }

    static DeviceReply pdis(Device&, const Request& r)
    {
        if (r.info == nullptr || !r.rest.empty())
        {
            return err(error::InvalidPortHandle);
        }
        if (!r.info->enabled)
        {
            return err(error::NotEnabledHandle);
        }
        // The handle stays initialised, so PENA can enable it again without another PINIT.
        r.info->enabled = false;
        return okay();
    }

    // The name, the precondition and the handler of each command. dispatch enforces the gate, so a
    // handler with a gate other than None can count on INIT having run. Names are compared whole,
    // so BX and BX2 do not get in each other's way and the order has no meaning.
    static constexpr Entry kTable[] = {
        {"INIT", Gate::None, &init},
        {"COMM", Gate::None, &comm},
        {"GETINFO", Gate::None, &getinfo},
        {"VER", Gate::None, &ver},
        {"APIREV", Gate::None, &apirev},
        {"BEEP", Gate::None, &beep},
        {"GET", Gate::None, &get},
        {"SET", Gate::Initialised, &set},
        {"BX2", Gate::Initialised, &bx2Reply},
        {"BX", Gate::Initialised, &bx},
        {"TX", Gate::Initialised, &tx},
        {"TSTART", Gate::Initialised, &tstart},
        {"TSTOP", Gate::Initialised, &tstop},
        {"PHSR", Gate::Initialised, &phsr},
        {"SFLIST", Gate::Initialised, &sflist},
        {"VSEL", Gate::Initialised, &vsel},
        {"PHRQ", Gate::Initialised, &phrq},
        {"PHINF", Gate::Handle, &phinf},
        {"PVWR", Gate::HandleNotTracking, &pvwr},
        {"PHF", Gate::HandleNotTracking, &phf},
        {"PINIT", Gate::HandleNotTracking, &pinit},
        {"PENA", Gate::HandleNotTracking, &pena},
        {"PDIS", Gate::HandleNotTracking, &pdis},
    };

    static const Entry* find(std::string_view name)
    {
        for (const Entry& entry : kTable)
        {
            if (entry.name == name)
            {
                return &entry;
            }
        }
        return nullptr;
    }
};

// Checks in a fixed order that decides which error wins: unknown command, INIT missing, handle
// digits missing, tracking mode, and then whatever the handler tests.
DeviceReply Device::dispatch(const ParsedCommand& c, std::uint32_t frame)
{
    const Commands::Entry* command = Commands::find(c.name);
    if (command == nullptr)
    {
        return err(error::InvalidCommand);
    }
    Request request;
    request.parameters = c.parameters;
    request.frame = frame;
    if (command->gate != Gate::None && m_mode == DeviceMode::Reset)
    {
        return err(error::SystemNotInitialised);
    }
    if (command->gate == Gate::Handle || command->gate == Gate::HandleNotTracking)
    {
        const std::string_view p = c.parameters;
        if (p.size() < 2)
        {
            return err(error::InvalidPortHandle);
        }
        const auto handleValue = parseHex(p.substr(0, 2));
        // Bad hex digits and a handle that does not exist both end as nullptr. The handler has to
        // test for it, which lets PENA and PVWR complain about the parameter count first.
        request.info = handleValue ? findHandle(static_cast<std::uint8_t>(*handleValue)) : nullptr;
        request.rest = p.substr(2);
        // Comes before the handler sees the handle, so PINIT with an unknown handle while tracking
        // answers WrongMode.
        if (command->gate == Gate::HandleNotTracking && m_mode == DeviceMode::Tracking)
        {
            return err(error::WrongMode);
        }
    }
    return command->handler(*this, request);
}

} // namespace ndisim
