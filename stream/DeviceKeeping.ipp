// Keeping the device: what a poll's failure means, the loss of a device, and the reconnect attempts
// that repeat the open sequence. The decisions (loss, back-off, state) are DeviceKeeper's; this is the
// stream's side. Included only by PolarisAuroraTrackingStream.cpp.

#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <cstring>
#include <map>

namespace Zentarik
{

namespace keep_detail
{
inline constexpr const char* kCategory = "NDI";
// The largest reply a tracking system sends (the reply buffer of NDI's own client).
inline constexpr std::int64_t kLargestReplyBytes = 2048;
// 10 bits per byte on the line: 8 data bits, a start and a stop bit.
inline constexpr std::int64_t kBitsPerByte = 10;
// What a set-up command (after INIT, until TSTART) may take the device beyond its reply's wire time: a
// busy or slow system answers within it, and a reply later still is waited for once more before the
// command is sent again (ndi::setSetupDeadlines).
inline constexpr int kSetupProcessingAllowanceMs = 1000;

} // namespace keep_detail

template <SystemType Type> NDIDeviceLink PolarisAuroraTrackingStream<Type>::deviceLink() const
{
    return m_keeper->link();
}

template <SystemType Type> NDIDeviceIdentity PolarisAuroraTrackingStream<Type>::deviceIdentity() const
{
    std::lock_guard lock(m_identityMutex);
    return m_identity;
}

template <SystemType Type> std::vector<NDIRefusedTool> PolarisAuroraTrackingStream<Type>::refusedTools() const
{
    std::lock_guard lock(m_identityMutex);
    return m_refusedTools;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::refuseTool(const NDITrackingInstrumentInfo& tool,
                                                   const std::string& reason)
{
    // A reconnect sets up the same files again: what the first open found stands.
    if (m_reattaching)
        return;
    NDIRefusedTool refused;
    const std::size_t n = std::min(tool.path.size(), sizeof refused.path - 1);
    std::copy_n(tool.path.data(), n, refused.path);
    refused.port = tool.port;
    const std::size_t r = std::min(reason.size(), sizeof refused.reason - 1);
    std::copy_n(reason.data(), r, refused.reason);
    std::lock_guard lock(m_identityMutex);
    m_refusedTools.push_back(refused);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::readDeviceIdentity()
{
    using namespace keep_detail;
    ndi::Connection* connection = m_state->connection;
    m_quietDeviceErrors = true;
    const std::string version = ndi::command(connection, "VER:%d", 0);
    const std::string apiRevision = setupAnswered() ? ndi::command(connection, "APIREV:") : std::string();
    m_quietDeviceErrors = false;
    if (!setupAnswered())
        return false;
    const NDIDeviceIdentity read = identityFromReplies(version, apiRevision);
    NDIDeviceIdentity expected;
    {
        std::lock_guard lock(m_identityMutex);
        expected = m_identity;
    }
    if (m_reattaching && expected.serialNumber[0] != '\0' &&
        std::string_view(read.serialNumber) != std::string_view(expected.serialNumber))
    {
        if (!m_otherDeviceSaid)
        {
            m_otherDeviceSaid = true;
            ZLOG(Log::Warning, kCategory,
                 "Another NDI tracking system answers at "
                     << m_state->hardwareDevice << ": serial number "
                     << (read.serialNumber[0] ? read.serialNumber : "unknown") << " instead of "
                     << expected.serialNumber << "; still looking for " << expected.serialNumber);
        }
        return false;
    }
    m_otherDeviceSaid = false;
    {
        std::lock_guard lock(m_identityMutex);
        m_identity = read;
    }
    NDI_LOG(Log::Detail, kCategory, "Device: " << deviceIdentityText(read));
    return true;
}

template <SystemType Type>
std::optional<std::string> PolarisAuroraTrackingStream<Type>::lastOpenFailure() const
{
    return m_openProblems.lastFailure();
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::setReconnectBackoffCap(std::chrono::milliseconds cap)
{
    m_keeper->setBackoffCap(cap);
}

template <SystemType Type> int PolarisAuroraTrackingStream<Type>::openLevel(int level) const
{
    return m_reattaching ? Log::Detail : level;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::reportDeviceError(int code, const char* text)
{
    // Our own wake-up (a stop, a close, a shutdown) is no error of the device.
    if (code == static_cast<int>(ndi::CommError::Interrupted))
        return;
    // A set-up command unanswered after its deadline, a second wait and a second try: the open stops at
    // the next step and says which one.
    if (m_inSetup && code == static_cast<int>(ndi::CommError::Timeout) && m_unanswered.empty())
    {
        const char* command = ndi::lastCommand(m_state->connection);
        m_unanswered = command;
        m_unansweredWait =
            3 * ndi::replyWait(m_state->connection, std::string_view(command, std::strcspn(command, ": ")));
        return;
    }
    std::string line = "NDI Tracking System Error: " + std::to_string(code) + " " + text;
    if (m_reattaching || (m_quietDeviceErrors && ndi::isDeviceError(code)))
    {
        ZLOG(Log::Detail, keep_detail::kCategory, line);
        return;
    }
    // An open that fails on it names it, even when the log only counts it as a repeat.
    OpenProblems::hear(Log::Error, line);
    m_errorLines.log(Log::Error, line);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::setupAnswered() const
{
    return m_unanswered.empty();
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::reportUnansweredSetup()
{
    using namespace keep_detail;
    if (m_unanswered.empty())
        return false;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(m_unansweredWait).count());
    NDI_LOG(openLevel(Log::Error), kCategory,
            "The NDI tracking system did not answer \"" << m_unanswered << "\" within " << seconds
                                                        << " s (sent twice): is it busy or switched off?");
    return true;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::initAnswered()
{
    using namespace keep_detail;
    const int code = ndi::lastError(m_state->connection);
    // An error reply comes from a live device; the open goes on.
    if (code == 0 || ndi::isDeviceError(code))
        return true;
    if (code == static_cast<int>(ndi::CommError::Interrupted))
    {
        NDI_LOG(openLevel(Log::Warning), kCategory, "Opening the NDI tracking system was interrupted");
        return false;
    }
    NDI_LOG(openLevel(Log::Error), kCategory,
            "The NDI tracking system did not answer \"INIT:\" (" << ndi::errorText(code)
                                                                 << "): is it connected and switched on?");
    return false;
}

template <SystemType Type> std::chrono::milliseconds PolarisAuroraTrackingStream<Type>::pollTimeout() const
{
    using namespace keep_detail;
    const int rate = m_state->measurementRate.load();
    const std::int64_t baud = rate >= 0 && rate < static_cast<int>(m_measurementRateValues.size())
                                  ? m_measurementRateValues[static_cast<std::size_t>(rate)]
                                  : 9600;
    const std::int64_t wireMs = (kLargestReplyBytes * kBitsPerByte * 1000 + baud - 1) / baud;
    return std::chrono::milliseconds(wireMs) + nominalFramePeriod(Type);
}

template <SystemType Type> std::chrono::milliseconds PolarisAuroraTrackingStream<Type>::setupAllowance()
{
    return std::chrono::milliseconds(keep_detail::kSetupProcessingAllowanceMs);
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::trackingDeadlines()
{
    ndi::Connection* connection = m_state->connection;
    // The frame clock is learnt afresh for each run.
    m_state->pollSchedule.reset();
    ndi::setSetupDeadlines(connection, std::chrono::milliseconds(0));
    // A tracking poll on a serial line waits for its reply's wire time and a frame, not 5 s; over TCP
    // the time-out set after INIT holds.
    if constexpr (kConnectionType == ConnectionType::Serial)
        ndi::setReceiveTimeout(connection, static_cast<int>(pollTimeout().count()));
}

template <SystemType Type> std::chrono::milliseconds PolarisAuroraTrackingStream<Type>::closingTimeout() const
{
    return m_keeper->answering() ? pollTimeout() : nominalFramePeriod(Type);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::notePoll(int errorCode)
{
    using namespace keep_detail;
    const std::optional<std::string> cause = m_keeper->polled(errorCode);
    m_errorLines.flush();
    if (!cause)
        return false;
    m_keeper->lost(*cause);
    ZLOG(Log::Warning, kCategory,
         "Lost the connection to the NDI tracking system: " << *cause << "; reconnecting");
    // Nothing more is sent on a connection that is gone (no closing COMM).
    closeConnection(false);
    return true;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::publishAllMissing(const NDIPollStatistics& polls)
{
    const std::int64_t frameTime = loop_detail::frameTimeNow();
    auto states = std::make_unique<NDIToolStatesData>();
    // Missing, not disabled: they stay active and come back by themselves.
    m_instrumentList->modifyAll(
        [&](const std::string& id, TrackingInstrument& t, NDITrackingInstrumentInfo&)
        {
            NDIToolStatus& status = states->tools.emplace_back();
            status.id = id;
            if (!t.active)
            {
                status.state =
                    m_state->deviceDisabled.count(id) != 0 ? NDIToolState::Disabled : NDIToolState::Off;
                t.quality = 0.0;
                return;
            }
            status.state = NDIToolState::Missing;
            t.matrix = identityMatrix4();
            t.quality = 0.0;
            t.timestamp = frameTime;
        });
    std::unique_ptr<TrackingStreamData> data = createTrackingStreamData();
    data->addComponent(std::make_unique<TrackingInstrumentFiducialsData>());
    data->addComponent(std::move(states));
    // The counts up to the loss: a run that ends while the device is away still has them.
    data->addComponent(std::make_unique<NDIPollStatisticsData>(polls));
    signalNewData.emitSignal(std::shared_ptr<const TrackingStreamData>(std::move(data)));
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::reconnectAttempt()
{
    using namespace keep_detail;
    std::lock_guard lock(m_state->deviceMutex);
    if (m_keeper->wake().raised())
        return false;
    closeConnection(false);
    // Back to what was opened, not to what may have been typed since.
    m_state->hardwareDevice = m_state->openedDevice;
    m_state->hardwarePort = m_state->openedPort;

    // The set-up lists the tools afresh; what consumers knew is put back over it below.
    const std::vector<KeptInstrument> before = keptInstruments();
    const std::string mainBefore = m_instrumentList->mainId();

    bool ok = false;
    m_reattaching = true;
    try
    {
        if constexpr (kConnectionType == ConnectionType::TcpIp)
            ok = openTcp();
        else
            ok = openSerial();
        if (ok)
        {
            applyFrameRate(); // INIT gave the device its own frame frequency back
            ndi::command(m_state->connection, "TSTART:");
            trackingDeadlines();
            ok = !connectionLost();
        }
    }
    catch (const std::exception& e)
    {
        ZLOG(Log::Detail, kCategory, "Reconnect attempt failed: " << e.what());
        ok = false;
    }
    m_reattaching = false;
    if (!ok)
        closeConnection(false);

    restoreInstruments(before, mainBefore);
    return ok;
}

template <SystemType Type>
std::vector<typename PolarisAuroraTrackingStream<Type>::KeptInstrument>
PolarisAuroraTrackingStream<Type>::keptInstruments()
{
    std::vector<KeptInstrument> kept;
    m_instrumentList->modifyAll(
        [&](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo& info) {
            kept.push_back({t.id, info});
        });
    return kept;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::restoreInstruments(const std::vector<KeptInstrument>& kept,
                                                           const std::string& mainId)
{
    std::map<std::string, KeptInstrument> now;
    for (KeptInstrument& k : keptInstruments())
        now.emplace(k.id.ID(), std::move(k));
    InstrumentModifications flags;
    for (const KeptInstrument& k : kept)
    {
        const auto found = now.find(k.id.ID());
        NDITrackingInstrumentInfo info = k.info;
        if (found != now.end())
        {
            if (found->second.id.name() == k.id.name())
                continue;
            // Found again under another name (a sensor of the same type went): the name consumers know.
            info = found->second.info;
            flags |= m_instrumentList->remove(k.id.ID());
        }
        else
        {
            info.portHandle = -1;
        }
        TrackerID id = k.id;
        flags |=
            m_instrumentList->create(std::move(id), std::make_unique<NDITrackingInstrumentInfo>(info), true);
    }
    if (!mainId.empty() && m_instrumentList->mainId() != mainId)
        flags |= m_instrumentList->setMainById(mainId);
    emitSignals(flags);
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::rediscoverTools()
{
    using namespace keep_detail;
    ZLOG(Log::Information, kCategory, "A sensor was plugged in or out; querying the tools again");
    const std::vector<KeptInstrument> before = keptInstruments();
    const std::string mainBefore = m_instrumentList->mainId();
    // Port handles are initialised and enabled in set-up mode.
    ndi::command(m_state->connection, "TSTOP:");
    ndi::setSetupDeadlines(m_state->connection, setupAllowance());
    try
    {
        queryTools();
    }
    catch (const std::exception& e)
    {
        ZLOG(Log::Error, kCategory, "Error while querying the tools again: " << e.what());
    }
    ndi::command(m_state->connection, "TSTART:");
    trackingDeadlines();
    restoreInstruments(before, mainBefore);
}

} // namespace Zentarik
