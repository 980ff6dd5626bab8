// Measurement rate, maximum range and the device's operating volumes.
// Included only by PolarisAuroraTrackingStream.cpp.

namespace Zentarik
{

template <SystemType Type>
std::vector<std::string> PolarisAuroraTrackingStream<Type>::measurementRateOptions() const
{
    std::vector<std::string> options;
    options.reserve(m_measurementRateValues.size());
    for (const std::int32_t value : m_measurementRateValues)
        options.push_back(std::to_string(value));
    return options;
}

template <SystemType Type> int PolarisAuroraTrackingStream<Type>::measurementRate() const
{
    return m_state->measurementRate.load();
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::setMeasurementRate(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_measurementRateValues.size())
        return;
    if (isInitialized())
    {
        refuseSetting(
            "Measurement rate cannot be set when connection is established. Close connection first.");
        return;
    }
    m_state->measurementRate.store(index);
}

template <SystemType Type> std::vector<std::string> PolarisAuroraTrackingStream<Type>::maxRangeOptions() const
{
    std::lock_guard lock(m_state->deviceMutex);
    std::vector<std::string> options;
    options.reserve(m_state->operatingVolumes.size());
    for (const OperatingVolume& volume : m_state->operatingVolumes)
        options.push_back(volume.name);
    return options;
}

template <SystemType Type> int PolarisAuroraTrackingStream<Type>::maxRange() const
{
    return m_state->maxRange.load();
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::setMaxRange(int index)
{
    if (index < 0)
        return;
    if (isInitialized())
    {
        refuseSetting("Max Range cannot be set when connection is established. Close connection first.");
        return;
    }
    // Not compared with the volumes: they are only known after an open; the device refuses a bad VSEL.
    m_state->maxRange.store(index);
}

template <SystemType Type> bool PolarisAuroraTrackingStream<Type>::queryOperatingVolumes()
{
    ConnectionState& s = *m_state;
    // 03: the characterised measurement volumes.
    const char* reply = ndi::command(s.connection, "SFLIST:%02X", 0x03);
    OperatingVolumeReply parsed = parseOperatingVolumes(reply != nullptr ? reply : "");
    switch (parsed.status)
    {
    case OperatingVolumeReply::Status::Invalid:
        // The volumes of an earlier open stay selectable.
        NDI_LOG(Log::Error, "NDI", "PolarisAuroraTrackingStream: query of operating volumes failed");
        return true;
    case OperatingVolumeReply::Status::RecordTruncated:
        s.operatingVolumes.clear();
        NDI_LOG(Log::Error, "NDI",
                "PolarisAuroraTrackingStream: query of operating volume " << parsed.failedRecord
                                                                          << " failed");
        return true;
    case OperatingVolumeReply::Status::Parsed:
        break;
    }
    s.operatingVolumes = std::move(parsed.volumes);
    if (s.operatingVolumes.empty())
        return true;
    // The device numbers its volumes from 1. A configured index of INT_MAX wraps instead of
    // overflowing; the device refuses that number like any other beyond its volumes.
    const int volumeNumber = static_cast<int>(static_cast<std::uint32_t>(s.maxRange.load()) + 1u);
    const char* selected = ndi::command(s.connection, "VSEL:%d", volumeNumber);
    // Tracking in another volume than the one asked for would go unnoticed: the open fails instead.
    if (selected != nullptr && std::string_view(selected).substr(0, 5) == "ERROR")
    {
        NDI_LOG(Log::Error, "NDI",
                "Operating volume " << s.maxRange.load() << " could not be selected: the device answered "
                                    << selected << " (" << ndi::errorText(ndi::lastError(s.connection))
                                    << "); it has " << s.operatingVolumes.size() << " volume"
                                    << (s.operatingVolumes.size() == 1 ? "" : "s") << " (indexes 0 to "
                                    << s.operatingVolumes.size() - 1 << ")");
        return false;
    }
    return true;
}

} // namespace Zentarik
