// Construction, identity, accessors and the start / stop / close steps of the stream.
// Included only by PolarisAuroraTrackingStream.cpp.

namespace Zentarik
{

template <SystemType Type> const char* PolarisAuroraTrackingStream<Type>::defaultName()
{
    return Type == SystemType::Aurora ? "NDI Aurora Tracking Stream" : "NDI Polaris Tracking Stream";
}

template <SystemType Type>
PolarisAuroraTrackingStream<Type>::PolarisAuroraTrackingStream(const std::string& name)
    : NDITrackingStream(name), m_state(std::make_unique<ConnectionState>()),
      m_keeper(std::make_unique<DeviceKeeper>(nominalFramePeriod(Type)))
{
    if constexpr (kConnectionType == ConnectionType::Serial)
    {
        // Position = baud-rate digit of the COMM command.
        m_measurementRateValues = {9600, 14400, 19200, 38400, 57600, 115200, 921600, 1228739};
        m_state->hardwareDevice = "auto";
    }
    else
    {
        m_state->hardwareDevice = kDefaultPolarisVegaAddress;
    }
    auto list = std::make_unique<ThreadSafeInstruments<NDITrackingInstrumentInfo>>();
    m_instrumentList = list.get();
    setInstrumentList(std::move(list));
    m_keeper->onLinkChange([this] { signalDeviceLinkChanged.emitSignal(); });
}

template <SystemType Type> PolarisAuroraTrackingStream<Type>::~PolarisAuroraTrackingStream()
{
    // Our *Impl overrides are gone once ~Stream runs, so an open stream is closed here.
    try
    {
        close();
    }
    catch (...)
    {
    }
}

template <SystemType Type> std::string PolarisAuroraTrackingStream<Type>::hardwareDevice() const
{
    return m_state->hardwareDevice;
}

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::setHardwareDevice(const std::string& device)
{
    if (isInitialized() && device != m_state->hardwareDevice)
    {
        refuseSetting(std::string(kConnectionType == ConnectionType::Serial ? "COM port" : "IP address") +
                      " cannot be set when connection is established. Close connection first.");
        return;
    }
    m_state->hardwareDevice = device;
}

template <SystemType Type> int PolarisAuroraTrackingStream<Type>::hardwareIPPort() const
{
    return m_state->hardwarePort;
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::setHardwareIPPort(int port)
{
    if (isInitialized() && port != m_state->hardwarePort)
    {
        refuseSetting("Hardware port cannot be set when connection is established. Close connection first.");
        return;
    }
    m_state->hardwarePort = port;
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::setBinaryQueryMode(bool binary)
{
    m_state->binaryQueryMode = binary;
}

template <SystemType Type>
typename PolarisAuroraTrackingStream<Type>::ConnectionType
PolarisAuroraTrackingStream<Type>::connectionType() const
{
    return m_state->connectionType;
}

template <SystemType Type> std::string PolarisAuroraTrackingStream<Type>::uuid() const
{
    return "PolarisAuroraTrackingStream";
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::isInitialized() const
{
    return !isStateOneOf({State::Closed, State::Closing, State::Opening});
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::startImpl()
{
    std::lock_guard lock(m_state->deviceMutex);
    applyFrameRate(); // in Setup mode, before tracking
    ndi::command(m_state->connection, "TSTART:");
    // The frames the device counted while stopped are no gap.
    m_state->lastFrameNumber = 0;
    trackingDeadlines();
    return true;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::stopImpl()
{
    // A reconnect in progress ends first (its waits are interrupted); a lost device stays lost.
    m_keeper->stopReconnecting();
    std::lock_guard lock(m_state->deviceMutex);
    if constexpr (kConnectionType == ConnectionType::Serial)
        ndi::setReceiveTimeout(m_state->connection, static_cast<int>(closingTimeout().count()));
    ndi::command(m_state->connection, "TSTOP:");
    // Back in set-up mode: a later start waits as the open does (unless the device stopped answering:
    // then a close is quick).
    if (m_keeper->answering())
        ndi::setSetupDeadlines(m_state->connection, setupAllowance());
    return true;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::closeImpl()
{
    m_keeper->stopReconnecting();
    {
        std::lock_guard lock(m_state->deviceMutex);
        closeConnection(!m_keeper->isLost());
        m_keeper->connected(); // a closed stream has no outage
    }
    emitSignals(m_instrumentList->clear());
    return true;
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::closeConnection(bool resetLine)
{
    if (m_state->connection == nullptr)
        return;
    // Leave the device at the speed a serial port is opened with, so the next open finds it.
    if constexpr (kConnectionType == ConnectionType::Serial)
    {
        if (resetLine)
        {
            ndi::setSetupDeadlines(m_state->connection, std::chrono::milliseconds(0));
            ndi::setReceiveTimeout(m_state->connection, static_cast<int>(closingTimeout().count()));
            ndi::command(m_state->connection, "COMM:%d%03d%d", 0, 0, 0);
        }
    }
    ndi::close(m_state->connection);
    m_state->connection = nullptr;
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::connectionLost() const
{
    if (m_state->connection == nullptr)
        return true;
    switch (static_cast<ndi::CommError>(ndi::lastError(m_state->connection)))
    {
    case ndi::CommError::PeerClosed:
    case ndi::CommError::ReadFailed:
    case ndi::CommError::WriteFailed:
        return true;
    default:
        return false;
    }
}

} // namespace Zentarik
