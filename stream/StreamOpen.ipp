// Opening the device: address checks, serial port search, connection, line rate, INIT and the
// hand-over to the volume query and the tool set-up. Included only by PolarisAuroraTrackingStream.cpp.

namespace Zentarik
{

namespace open_detail
{
inline constexpr const char* kCategory = "NDI";
// Receive time-outs on TCP: INIT may take long, every exchange after it (polls included) may not.
inline constexpr int kInitReceiveTimeoutMs = 5000;
inline constexpr int kReceiveTimeoutMs = 100;
} // namespace open_detail

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::isIpAddress(const std::string& text)
{
    return containsIpAddress(text);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::isKnownSerialPort(const std::string& text)
{
    if (text.empty())
        return false; // a shortened port table has empty names; "" is never a port
    for (int i = 0; i < ndi::kSerialPortCount; ++i)
    {
        if (text == ndi::serialPortName(i))
            return true;
    }
    return false;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::errorCallback(int code, const char* text, void* userData)
{
    const char* errorText = text != nullptr ? text : "";
    if (userData != nullptr)
        static_cast<PolarisAuroraTrackingStream*>(userData)->reportDeviceError(code, errorText);
    else
        NDI_LOG(Log::Error, open_detail::kCategory,
                "NDI Error occurred outside of PolarisAuroraTrackingStream: " << code << " " << errorText);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::probeHardwareDevices()
{
    for (int i = 0; i < ndi::kSerialPortCount; ++i)
    {
        const std::string name = ndi::serialPortName(i);
        if (m_keeper->wake().raised())
            break;
        if (name.empty())
            continue;
        if (ndi::probeSerialPort(name.c_str(), m_keeper->wake().descriptor()) == 0)
        {
            m_state->hardwareDevice = name;
            return true;
        }
    }
    return false;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::openImpl()
{
    using namespace open_detail;
    bool opened = false;
    // An earlier stop or shutdown left the wake-up raised; this open waits normally.
    m_keeper->stopReconnecting();
    m_keeper->wake().clear();
    {
        std::lock_guard deviceLock(m_state->deviceMutex);
        m_lateSaid = false;
        m_onTimeSaid = false;
    }
    {
        // A fresh open may meet another device: it is the one expected from now on.
        std::lock_guard identityLock(m_identityMutex);
        m_identity = NDIDeviceIdentity{};
        m_refusedTools.clear();
    }
    OpenProblems::Listening listening(m_openProblems);
    try
    {
        std::lock_guard lock(m_state->deviceMutex);
        try
        {
            if constexpr (kConnectionType == ConnectionType::TcpIp)
                opened = openTcp();
            else
                opened = openSerial();
        }
        catch (const std::exception& e)
        {
            NDI_LOG(Log::Error, kCategory,
                    "Error during initalization of the NDI tracking system: " << e.what());
            opened = false;
        }
        if (opened)
        {
            m_keeper->connected();
            // Counts, frame numbers and the device's disabled tools belong to one open: a close and
            // a new open (the device ran on meanwhile) is no gap in the frames.
            ConnectionState& s = *m_state;
            s.polls = NDIPollStatistics{};
            s.lastFrameNumber = 0;
            s.deviceDisabled.clear();
            s.openedDevice = s.hardwareDevice;
            s.openedPort = s.hardwarePort;
        }
        if (!opened && m_state->connection != nullptr)
        {
            // A failed open holds no connection: the next open starts from a closed line.
            closeConnection(!connectionLost());
        }
    }
    catch (const std::exception& e)
    {
        // The device mutex itself could not be taken.
        NDI_LOG(Log::Error, kCategory, "Error during initalization of the NDI tracking system: " << e.what());
        listening.done(false);
        return false;
    }
    if (!opened)
    {
        // Tools listed before the failure belong to a connection that is gone.
        try
        {
            emitSignals(m_instrumentList->clear());
        }
        catch (const std::exception& e)
        {
            NDI_LOG(Log::Error, kCategory,
                    "Error during initalization of the NDI tracking system: " << e.what());
        }
    }
    listening.done(opened);
    return opened;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::openTcp()
{
    using namespace open_detail;
    ConnectionState& s = *m_state;
    if (isIpAddress(s.hardwareDevice))
    {
        NDI_LOG(Log::Information, kCategory,
                "Connecting to " << s.hardwareDevice << ":" << s.hardwarePort << " via IP...");
        s.connection = ndi::openTcp(s.hardwareDevice.c_str(), s.hardwarePort, m_keeper->wake().descriptor());
    }
    else
    {
        if (!s.hardwareDevice.empty() && s.hardwareDevice.find("auto") == std::string::npos &&
            !isKnownSerialPort(s.hardwareDevice))
        {
            NDI_LOG(Log::Error, kCategory, "Invalid Ip address or COM port!");
            NDI_LOG(Log::Error, kCategory, "Connection could not be established!");
            return false;
        }
        NDI_LOG(Log::Error, kCategory,
                "Serial is only supported for PolarisSerial and Aurora. Polaris Vega Aurora use TCP/IP "
                "communication. Please specify the device TCP address and port in the GUI");
        return false;
    }
    if (s.connection == nullptr)
    {
        NDI_LOG(openLevel(Log::Error), kCategory, "Connection could not be established!");
        // The cause, where the system said one.
        if (const std::string cause = ndi::lastOpenError(); !cause.empty() && cause != "interrupted")
            NDI_LOG(openLevel(Log::Error), kCategory, "Cause: " << cause);
        return false;
    }
    NDI_LOG(Log::Information, kCategory,
            "Connection established at " << s.hardwareDevice << ". Using "
                                         << (s.binaryQueryMode ? "binary" : "text") << " mode.");
    ndi::setErrorCallback(s.connection, &PolarisAuroraTrackingStream::errorCallback, this);
    ndi::setWireObserver(s.connection, &logWire, nullptr);
    ndi::setReceiveTimeout(s.connection, kInitReceiveTimeoutMs);

    NDI_LOG(Log::Detail, kCategory, "Initializing device...");
    ndi::command(s.connection, "INIT:");
    if (!initAnswered())
        return false;
    NDI_LOG(Log::Detail, kCategory, "Device initialized.");
    // Polls will wait this long; every set-up command before them waits its own deadline.
    ndi::setReceiveTimeout(s.connection, kReceiveTimeoutMs);
    ndi::setSetupDeadlines(s.connection, setupAllowance());
    const SetupSpan setup(*this);
    if (!readDeviceIdentity())
        return reportUnansweredSetup(), false;

    if (!queryOperatingVolumes())
        return false;
    if (setupAnswered())
        initializeOpticalTools();
    if (reportUnansweredSetup())
        return false;
    if (connectionLost())
    {
        NDI_LOG(openLevel(Log::Error), kCategory,
                "Connection to the NDI tracking system was lost during initialization!");
        return false;
    }
    NDI_LOG(Log::Detail, kCategory, "Full initialization complete!");
    if (m_instrumentList->size() == 0)
        NDI_LOG(openLevel(Log::Warning), kCategory, "No tracking instruments initialized!");
    return true;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::openSerial()
{
    using namespace open_detail;
    ConnectionState& s = *m_state;
    if (isIpAddress(s.hardwareDevice))
    {
        NDI_LOG(Log::Error, kCategory,
                "TCP/IP connection is only supported for PolarisVega. Polaris Serial and Polaris Aurora use "
                "serial connection. Please specify the serial port in the GUI");
        return false;
    }
    if (!s.hardwareDevice.empty() && s.hardwareDevice.find("auto") == std::string::npos)
    {
        if (!isKnownSerialPort(s.hardwareDevice))
        {
            NDI_LOG(Log::Error, kCategory, "Invalid Ip address or COM port!");
            NDI_LOG(Log::Error, kCategory, "Connection could not be established!");
            return false;
        }
        if (ndi::probeSerialPort(s.hardwareDevice.c_str(), m_keeper->wake().descriptor()) != 0)
        {
            if (m_keeper->wake().raised())
                NDI_LOG(openLevel(Log::Warning), kCategory,
                        "Opening the NDI tracking system was interrupted");
            else
                NDI_LOG(openLevel(Log::Error), kCategory, "Failed to probe device!");
            return false;
        }
    }
    else
    {
        NDI_LOG(Log::Detail, kCategory, "Searching for tracking devices...");
        if (!probeHardwareDevices())
        {
            if (m_keeper->wake().raised())
                NDI_LOG(openLevel(Log::Warning), kCategory,
                        "Opening the NDI tracking system was interrupted");
            else
                NDI_LOG(Log::Error, kCategory, "No NDI tracking system found!");
            return false;
        }
    }

    NDI_LOG(Log::Information, kCategory, "Connecting to " << s.hardwareDevice << " as serial device...");
    s.connection = ndi::openSerial(s.hardwareDevice.c_str());
    if (s.connection == nullptr)
    {
        NDI_LOG(openLevel(Log::Error), kCategory, "Connection could not be established!");
        // The cause, where the system said one.
        if (const std::string cause = ndi::lastOpenError(); !cause.empty() && cause != "interrupted")
            NDI_LOG(openLevel(Log::Error), kCategory, "Cause: " << cause);
        return false;
    }
    NDI_LOG(Log::Information, kCategory,
            "Connection established at " << s.hardwareDevice << ". Using "
                                         << (s.binaryQueryMode ? "binary" : "text") << " mode.");
    ndi::setErrorCallback(s.connection, &PolarisAuroraTrackingStream::errorCallback, this);
    ndi::setWireObserver(s.connection, &logWire, nullptr);

    const int rate = s.measurementRate.load();
    NDI_LOG(Log::Detail, kCategory, "Setting measurement rate to " << rate << "...");
    // Baud-rate digit, then 8 data bits, no parity, 1 stop bit, and hardware handshaking on.
    ndi::command(s.connection, "COMM:%d%03d%d", rate, 0, 1);

    NDI_LOG(Log::Detail, kCategory, "Initializing device...");
    ndi::command(s.connection, "INIT:");
    if (!initAnswered())
        return false;
    NDI_LOG(Log::Detail, kCategory, "Device initialized.");
    ndi::setSetupDeadlines(s.connection, setupAllowance());
    const SetupSpan setup(*this);
    if (!readDeviceIdentity())
        return reportUnansweredSetup(), false;

    if (!queryOperatingVolumes())
        return false;
    if (setupAnswered())
    {
        if constexpr (Type == SystemType::Aurora)
            queryTools();
        else
            initializeOpticalTools();
    }
    if (reportUnansweredSetup())
        return false;
    if (connectionLost())
    {
        NDI_LOG(openLevel(Log::Error), kCategory,
                "Connection to the NDI tracking system was lost during initialization!");
        return false;
    }
    NDI_LOG(Log::Detail, kCategory, "Full initialization complete!");
    if (m_instrumentList->size() == 0)
    {
        if constexpr (Type == SystemType::Aurora)
        {
            NDI_LOG(openLevel(Log::Error), kCategory, "No tracking instruments available!");
            NDI_LOG(openLevel(Log::Error), kCategory,
                    "No sensor is plugged into the Aurora: plug a sensor in and open again");
            return false;
        }
        else
        {
            NDI_LOG(openLevel(Log::Warning), kCategory, "No tracking instruments initialized!");
        }
    }
    return true;
}

} // namespace Zentarik
