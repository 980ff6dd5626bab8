// Saving and restoring the stream's settings, registered tools and main-instrument choice through
// the host's Properties blocks, at both levels of the stream. Included only by
// PolarisAuroraTrackingStream.cpp.

#include <ZentarikCore/Properties.h>

#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{

namespace config_detail
{

inline constexpr const char* kCategory = "NDI";
// Parameter type of a choice among the options of its "values" attribute.
inline constexpr int kChoiceParamType = 8;
inline constexpr const char* kAutoDetectTooltip = "tooltip: Auto-detect COM port upon open";

// The options with ", " between them; none gives the empty text.
inline std::string joinOptions(const std::vector<std::string>& options)
{
    std::string text;
    for (const std::string& option : options)
    {
        text += option;
        text += ", ";
    }
    if (!text.empty())
        text.resize(text.size() - 2);
    return text;
}

inline void setChoice(Properties& p, const std::string& key, int value,
                      const std::vector<std::string>& options)
{
    p.setParam(key, value);
    p.setParamType(key, kChoiceParamType);
    p.setParamAttributes(key, Properties::Attributes{{"values", joinOptions(options)}});
}

// Why a COM port text was refused, with the ports the system knows.
inline std::string unknownPortText(const std::string& device)
{
    std::string known;
    for (int i = 0; i < ndi::kSerialPortCount; ++i)
    {
        const std::string name = ndi::serialPortName(i);
        if (name.empty())
            continue;
        known += known.empty() ? name : ", " + name;
    }
    return "COM port \"" + device + "\" refused: not one of this system's serial ports (" +
           (known.empty() ? std::string("none") : known) +
           "). The field is emptied: the next open searches the ports.";
}

} // namespace config_detail

void NDITrackingStream::configuration(Properties* p) const
{
    TrackingStream::configuration(p);
    if (p == nullptr)
        return;
    const std::vector<std::string> options = maxRangeOptions();
    if (!options.empty())
        config_detail::setChoice(*p, "maxRange", maxRange(), options);
}

void NDITrackingStream::configure(const Properties* p)
{
    using namespace config_detail;
    TrackingStream::configure(p);
    if (p == nullptr)
        return;
    clearSettingRefusal();
    int range = 0;
    if (p->param("maxRange", range) && range != maxRange())
        setMaxRange(range);
    if (p->hasParam("startAfterInit"))
        ZLOG(Log::Warning, kCategory, "Parameter 'startAfterInit' was removed as it was not used anymore");
    if (p->hasParam("blockingInit"))
        ZLOG(Log::Warning, kCategory, "Parameter 'blockingInit' was removed as it was not used anymore");
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::configuration(Properties* p) const
{
    using namespace config_detail;
    NDITrackingStream::configuration(p);
    if (p == nullptr)
        return;
    ConnectionState& s = *m_state;

    std::string device;
    std::int32_t tcpPort = 0;
    bool binary = true;
    std::vector<NDITrackingInstrumentInfo> tools;
    {
        // An open on another thread may be writing these (auto-detection, handles of the tools).
        std::lock_guard lock(s.deviceMutex);
        device = s.hardwareDevice;
        tcpPort = s.hardwarePort;
        binary = s.binaryQueryMode;
        tools = m_registeredTools;
    }

    // Saving also cleans the stream: a device text its connection type rejects is emptied in the
    // stream too, so the next open starts from an empty text.
    bool rejected = false;
    p->setParam("hardwareDevice", device);
    if (s.connectionType == ConnectionType::Serial)
    {
        p->setParamAttributes("hardwareDevice", Properties::Attributes{{"label", "COM port"}});
        if (device.empty() || device.find("auto") != std::string::npos)
            p->setParamAttributes("hardwareDevice", kAutoDetectTooltip);
        else if (!isKnownSerialPort(device))
        {
            rejected = true;
            refuseSetting(unknownPortText(device), false);
        }
        if (rejected)
            p->setParam("hardwareDevice", "");
        setChoice(*p, "measurementRate", measurementRate(), measurementRateOptions());
    }
    else
    {
        p->setParam("hardwarePort", tcpPort);
        p->setParamAttributes("hardwareDevice", Properties::Attributes{{"label", "IP address"}});
        if (!isIpAddress(device))
        {
            rejected = true;
            p->setParam("hardwareDevice", "");
        }
    }
    if (rejected)
    {
        std::lock_guard lock(s.deviceMutex);
        // Only if nobody replaced it meanwhile.
        if (s.hardwareDevice == device)
            s.hardwareDevice.clear();
    }

    p->setParam("binaryQueryMode", binary);

    Properties* targets = p->addSubProperties("TrackingTargets");
    targets->setAttributes(Properties::Attributes{{"hidden", "true"}});
    for (const NDITrackingInstrumentInfo& tool : tools)
    {
        Properties* target = targets->addSubProperties(tool.name);
        target->setParam("Path", tool.path);
        target->setParam("Port", tool.port);
        if (tool.tip)
        {
            target->setParam("TipX", (*tool.tip)[0]);
            target->setParam("TipY", (*tool.tip)[1]);
            target->setParam("TipZ", (*tool.tip)[2]);
        }
    }

    p->setParam("selectedInstrument", m_instrumentList->mainId());
    p->setParamAttributes("selectedInstrument", Properties::Attributes{{"hidden", "true"}});
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::configure(const Properties* p)
{
    NDITrackingStream::configure(p);
    if (p == nullptr)
        return;
    ConnectionState& s = *m_state;

    int rate = 0;
    if (p->param("measurementRate", rate) && rate != measurementRate())
        setMeasurementRate(rate);

    // Read without checks for every connection type; they take effect at the next open (the query
    // mode at the next poll). A value of the wrong kind is reported by param and changes nothing.
    std::string device;
    bool hasDevice = p->param("hardwareDevice", device);
    std::int32_t tcpPort = 0;
    bool hasTcpPort = p->param("hardwarePort", tcpPort);
    bool binary = true;
    const bool hasBinary = p->param("binaryQueryMode", binary);
    // How the loop times its polls: "locked" to the device's frame clock (the default), "fixed"
    // every 5 ms, or "immediate" after each reply (a replay). A run-time choice: read here, never saved.
    std::string schedule;
    std::optional<PollSchedule::Mode> pollMode;
    if (p->param("pollSchedule", schedule))
    {
        if (schedule == "locked")
            pollMode = PollSchedule::Mode::Locked;
        else if (schedule == "fixed")
            pollMode = PollSchedule::Mode::Fixed;
        else if (schedule == "immediate")
            pollMode = PollSchedule::Mode::Immediate;
        else
            ZLOG(Log::Warning, config_detail::kCategory,
                 "Parameter 'pollSchedule' must be 'locked', 'fixed' or 'immediate', not '" << schedule
                                                                                            << "'");
    }
    // The Vega's poll: "auto" (BX2 where the device has it) or "bx". A run-time choice, never saved.
    std::string command;
    std::optional<PollCommand> pollCommand;
    if (p->param("pollCommand", command))
    {
        if (command == "auto")
            pollCommand = PollCommand::Auto;
        else if (command == "bx")
            pollCommand = PollCommand::Bx;
        else
            ZLOG(Log::Warning, config_detail::kCategory,
                 "Parameter 'pollCommand' must be 'auto' or 'bx', not '" << command << "'");
    }
    // The Vega's frame frequency in Hz, set before tracking starts (0: as the device has it). Never saved.
    double frameRate = 0.0;
    const bool hasFrameRate = p->param("frameRate", frameRate);
    // The connection a reconnect goes back to stays what was opened: changes wait for a close.
    if (isInitialized())
    {
        std::string current;
        std::int32_t currentPort = 0;
        {
            std::lock_guard lock(s.deviceMutex);
            current = s.hardwareDevice;
            currentPort = s.hardwarePort;
        }
        if (hasDevice && device != current)
        {
            refuseSetting(std::string(kConnectionType == ConnectionType::Serial ? "COM port" : "IP address") +
                          " cannot be set when connection is established. Close connection first.");
            hasDevice = false;
        }
        if (hasTcpPort && tcpPort != currentPort)
        {
            refuseSetting(
                "Hardware port cannot be set when connection is established. Close connection first.");
            hasTcpPort = false;
        }
    }
    if (hasDevice || hasTcpPort || hasBinary || pollMode || pollCommand || hasFrameRate)
    {
        // The worker reads the query mode under this lock at every poll.
        std::lock_guard lock(s.deviceMutex);
        if (hasDevice)
            s.hardwareDevice = device;
        if (hasTcpPort)
            s.hardwarePort = tcpPort;
        if (hasBinary)
            s.binaryQueryMode = binary;
        if (pollMode)
            s.pollSchedule.setMode(*pollMode);
        if (pollCommand)
            s.pollCommand = *pollCommand;
        if (hasFrameRate)
            s.frameRateHz = frameRate;
    }

    // Registered tools are replaced only while no open can be walking them.
    const Properties* targets = p->subProperties("TrackingTargets");
    if (targets != nullptr && isStateOneOf({State::Closed, State::Closing}))
    {
        std::vector<NDITrackingInstrumentInfo> tools;
        for (const Properties* target : targets->subProperties())
        {
            NDITrackingInstrumentInfo tool;
            tool.name = target->name();
            int port = 0;
            tool.port = target->param("Port", port) ? port : 0;
            if (!target->param("Path", tool.path))
                continue;
            // A tip only with all three coordinates: a partial one is no tip.
            std::array<double, 3> tip{};
            if (target->param("TipX", tip[0]) && target->param("TipY", tip[1]) &&
                target->param("TipZ", tip[2]))
                tool.tip = tip;
            tools.push_back(std::move(tool));
        }
        std::lock_guard lock(s.deviceMutex);
        m_registeredTools = std::move(tools);
    }

    std::string selected;
    if (p->param("selectedInstrument", selected))
    {
        std::lock_guard lock(s.deviceMutex);
        m_pendingMainInstrumentId = selected;
        // Applied now if there are instruments; otherwise by the next tool set-up.
        if (m_instrumentList->size() > 0 &&
            m_instrumentList->setMainById(selected).testFlag(InstrumentModification::MainInstrumentChanged))
            m_pendingMainInstrumentId.reset();
    }
}

} // namespace Zentarik
