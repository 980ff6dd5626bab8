// Tool set-up at open: passive tools from registered ROM files (Polaris) and discovery of wired
// tools (Aurora). Included by PolarisAuroraTrackingStream.cpp only.

#include "stream/AuroraToolIdentity.h"
#include "stream/RomImage.h"
#include "stream/RomUpload.h"

#include <instruments/ThreadSafeInstruments.h>

#include <ZentarikCore/Log.h>
#include <ZentarikStream/TrackingInstrument.h>

#include <ndi/Connection.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Zentarik
{

namespace ToolSetup
{

// Part number of the built-in dummy tool; user tools without a readable one carry it too.
inline constexpr std::int32_t kReservedPartNumber = 999999999;
inline constexpr const char* kDummyToolPath = ":/tools/dummy_tool.rom";

// PHSR reply options and handle status bits.
inline constexpr int kAllHandles = 0x00;
inline constexpr int kHandlesToFree = 0x01;
inline constexpr int kStatusOccupied = 0x001;
inline constexpr int kStatusInitialised = 0x010;
inline constexpr int kStatusEnabled = 0x020;
// PHINF reply options: port location; tool information + part number + port location.
inline constexpr unsigned kPhinfPortLocation = 0x0020;
inline constexpr unsigned kPhinfIdentity = 0x0025;
// Characters of the port location that name the hardware device.
inline constexpr std::size_t kDeviceNumberLength = 8;

template <SystemType Type> constexpr const char* instrumentIdPrefix()
{
    return Type == SystemType::Aurora ? "ndi-aurora-" : "ndi-polaris-";
}

// Asks for a passive handle. Empty when the device refused: the client then still holds the handle
// of an earlier request, which belongs to another tool.
// The failed upload of a registered file, with the reason when the file itself was refused.
inline void logFailedUpload(const NDITrackingInstrumentInfo& tool, const std::string& refusal)
{
    NDI_LOG(Log::Error, "NDI", "ROM file for " << tool.name << " could not be uploaded from " << tool.path);
    if (!refusal.empty())
    {
        NDI_LOG(Log::Error, "NDI", "Tool definition file " << tool.path << " refused: " << refusal);
    }
}

// The bytes after the first 1024 of a tool definition file are not uploaded: said before its upload.
inline void noteLongRomFile(const NDITrackingInstrumentInfo& tool, int level)
{
    const std::uintmax_t size = romFileSize(tool.path);
    if (size > kRomImageSize)
    {
        NDI_LOG(level, "NDI",
                "Tool definition file " << tool.path << " holds " << size << " bytes: only its first "
                                        << kRomImageSize << " are uploaded");
    }
}

// Why the device did not take a command, for a refused tool: "the device answered ERROR40 (...)".
inline std::string deviceReason(const ndi::Connection* connection)
{
    const int code = ndi::lastError(connection);
    if (!ndi::isDeviceError(code))
        return ndi::errorText(code);
    char text[32];
    std::snprintf(text, sizeof text, "ERROR%02X", static_cast<unsigned>(code));
    return "the device answered " + std::string(text) + " (" + ndi::errorText(code) + ")";
}

inline std::optional<std::int32_t> requestPassiveHandle(ndi::Connection* connection)
{
    ndi::clearError(connection);
    // Any device, any system, a wireless tool, any port and dummy-tool field.
    ndi::command(connection, "PHRQ:*********1****");
    if (ndi::lastError(connection) != 0)
    {
        return std::nullopt;
    }
    return ndi::phrqHandle(connection);
}

} // namespace ToolSetup

template <SystemType Type>
void PolarisAuroraTrackingStream<Type>::registerTool(const NDITrackingInstrumentInfo& tool)
{
    {
        std::lock_guard<std::mutex> lock(m_state->deviceMutex);
        m_registeredTools.push_back(tool);
    }
    ZLOG(Log::Information, "NDI",
         "Instrument " << tool.name
                       << " registered to instrument list. Instrument will be loaded when opening stream.");
}

template <SystemType Type>
bool PolarisAuroraTrackingStream<Type>::unregisterTool(const std::string& name, const std::string& path)
{
    if (!isStateOneOf({State::Closed}))
    {
        refuseSetting("Instrument " + name +
                      " cannot be removed when connection is established. Close "
                      "connection first.");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->deviceMutex);
        const auto found = std::find_if(m_registeredTools.begin(), m_registeredTools.end(),
                                        [&](const NDITrackingInstrumentInfo& t)
                                        { return t.name == name && t.path == path; });
        if (found == m_registeredTools.end())
            return false;
        m_registeredTools.erase(found);
    }
    ZLOG(Log::Information, "NDI", "Instrument " << name << " removed from instrument list.");
    return true;
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::initializeOpticalTools()
{
    using namespace ToolSetup;
    ndi::Connection* connection = m_state->connection;
    InstrumentModifications flags = m_instrumentList->clear();
    try
    {
        // Handles left over from an earlier session would hold on to tools the device still knows.
        ndi::command(connection, "PHSR:%02X", kHandlesToFree);
        std::vector<int> stale;
        for (int i = 0; i < ndi::phsrCount(connection); ++i)
        {
            stale.push_back(ndi::phsrHandle(connection, i));
        }
        for (const int handle : stale)
        {
            ndi::command(connection, "PHF:%02X", static_cast<unsigned>(handle));
        }

        for (NDITrackingInstrumentInfo& tool : m_registeredTools)
        {
            if (!setupAnswered())
                break; // the device stopped answering: the open ends
            const std::optional<std::int32_t> handle = requestPassiveHandle(connection);
            if (!handle)
            {
                tool.portHandle = -1;
                NDI_LOG(Log::Error, "NDI", "No port handle could be requested for " << tool.name);
                refuseTool(tool, "no port handle: " + deviceReason(connection));
                continue;
            }
            tool.portHandle = *handle;

            std::int32_t partNumber = kReservedPartNumber;
            std::string refusal;
            noteLongRomFile(tool, openLevel(Log::Warning));
            if (uploadRomFile(connection, tool.portHandle, tool.path, partNumber, &refusal) != 0)
            {
                logFailedUpload(tool, refusal);
                refuseTool(tool, refusal.empty() ? deviceReason(connection) : refusal);
                continue;
            }
            if (partNumber == kReservedPartNumber)
            {
                NDI_LOG(Log::Warning, "NDI",
                        "The part number 999999999 is reserved for internal purposes. "
                        "Consider using another part number.");
            }
            flags |= m_instrumentList->create(
                TrackerID(instrumentIdPrefix<Type>() + std::to_string(partNumber), "", tool.name),
                std::make_unique<NDITrackingInstrumentInfo>(tool), true);
            ndi::command(connection, "PINIT:%02X", static_cast<unsigned>(tool.portHandle));
            ndi::command(connection, "PENA:%02X%c", static_cast<unsigned>(tool.portHandle), 'D');
        }

        if (m_instrumentList->size() > 0)
        {
            if (m_pendingMainInstrumentId && !m_pendingMainInstrumentId->empty())
            {
                flags |= m_instrumentList->setMainById(*m_pendingMainInstrumentId);
            }
        }
        else if (setupAnswered())
        {
            // Without any tool enabled the device reports no stray markers; the dummy tool is never
            // tracked but makes it report them.
            bool defined = false;
            const std::optional<std::int32_t> handle = requestPassiveHandle(connection);
            m_state->dummyToolPortHandle = handle.value_or(-1);
            if (handle)
            {
                std::int32_t partNumber = 0;
                if (uploadRomFile(connection, *handle, kDummyToolPath, partNumber) == 0 &&
                    partNumber == kReservedPartNumber)
                {
                    ndi::command(connection, "PINIT:%02X", static_cast<unsigned>(*handle));
                    ndi::command(connection, "PENA:%02X%c", static_cast<unsigned>(*handle), 'D');
                    defined = true;
                }
            }
            if (!defined)
            {
                NDI_LOG(Log::Error, "NDI", "Querying raw fiducials not possible");
            }
        }
    }
    catch (...)
    {
        // The list was changed already: tell the receivers before the open reports the failure. A
        // pending main instrument stays for the next open.
        emitSignals(flags);
        throw;
    }
    m_pendingMainInstrumentId.reset();
    emitSignals(flags);
}

template <SystemType Type> void PolarisAuroraTrackingStream<Type>::queryTools()
{
    using namespace ToolSetup;
    ndi::Connection* connection = m_state->connection;
    NDI_LOG(Log::Detail, "NDI", "Querying connected NDI tools...");
    InstrumentModifications flags = m_instrumentList->clear();
    ToolNameCounter names;
    InstrumentIdClaims ids;
    try
    {
        ndi::command(connection, "PHSR:%02X", kAllHandles);
        struct Entry
        {
            int handle;
            int status;
        };
        std::vector<Entry> entries;
        for (int i = 0; i < ndi::phsrCount(connection); ++i)
        {
            entries.push_back({ndi::phsrHandle(connection, i), ndi::phsrStatus(connection, i)});
        }
        NDI_LOG(Log::Detail, "NDI", "Found " << entries.size() << " ports.");

        for (std::size_t i = 0; i < entries.size() && setupAnswered(); ++i)
        {
            const Entry entry = entries[i];
            if ((entry.status & kStatusOccupied) == 0)
            {
                continue;
            }
            NDI_LOG(Log::Detail, "NDI", "Tool in port " << i << "!");

            char location[15] = {};
            ndi::command(connection, "PHINF:%02X%04X", static_cast<unsigned>(entry.handle),
                         kPhinfPortLocation);
            int physicalPort = 0;
            int channel = 0;
            NDITrackingInstrumentInfo* registered = nullptr;
            if (ndi::phinfPortLocation(connection, location) != ndi::kPhinfUnoccupied)
            {
                physicalPort = physicalPortOf(location);
                channel = channelOf(location);
                NDI_LOG(Log::Detail, "NDI", "Physical port is " << physicalPort << "!");
                // A tool definition file is registered for a physical port: it belongs to channel 0.
                for (NDITrackingInstrumentInfo& tool : m_registeredTools)
                {
                    if (channel == 0 && tool.port == physicalPort)
                    {
                        registered = &tool;
                        break;
                    }
                }
            }

            NDITrackingInstrumentInfo fresh;
            if (registered)
            {
                registered->portHandle = entry.handle;
                std::int32_t unusedPartNumber = 0;
                std::string refusal;
                noteLongRomFile(*registered, openLevel(Log::Warning));
                if (uploadRomFile(connection, entry.handle, registered->path, unusedPartNumber, &refusal) !=
                    0)
                {
                    ToolSetup::logFailedUpload(*registered, refusal);
                    refuseTool(*registered, refusal.empty() ? deviceReason(connection) : refusal);
                }
                else
                {
                    NDI_LOG(Log::Information, "NDI",
                            "ROM file for " << registered->name << " uploaded from " << registered->path);
                }
            }
            else
            {
                fresh.port = physicalPort;
                fresh.portHandle = entry.handle;
            }
            NDITrackingInstrumentInfo& tool = registered ? *registered : fresh;

            NDI_LOG(Log::Detail, "NDI", "Trying to initialized tool in port " << i << "...");
            if ((entry.status & kStatusInitialised) == 0)
            {
                ndi::command(connection, "PINIT:%02X", static_cast<unsigned>(tool.portHandle));
            }
            NDI_LOG(Log::Detail, "NDI", "Enabling tool in port " << i << "...");
            if ((entry.status & kStatusEnabled) == 0)
            {
                ndi::command(connection, "PENA:%02X%c", static_cast<unsigned>(tool.portHandle), 'D');
            }

            NDI_LOG(Log::Detail, "NDI", "Obtaining tool meta data, port " << i << "...");
            ndi::command(connection, "PHINF:%02X%04X", static_cast<unsigned>(tool.portHandle),
                         kPhinfIdentity);
            char partField[21] = {};
            const bool partKnown = ndi::phinfPartNumber(connection, partField) != ndi::kPhinfUnoccupied;
            const std::string partNumber = partKnown ? trimmedPartNumber(partField) : std::string();

            if (tool.name.empty())
            {
                char info[32] = {};
                if (ndi::phinfToolInfo(connection, info) != ndi::kPhinfUnoccupied)
                {
                    tool.name = std::string(fieldText(info));
                }
                char identityLocation[15] = {};
                if (tool.name == kNoToolInformation &&
                    ndi::phinfPortLocation(connection, identityLocation) == ndi::kPhinfOk)
                {
                    tool.name = std::string(fieldText(identityLocation).substr(0, kDeviceNumberLength));
                }
                tool.name = names.uniqueName(auroraToolType(tool.name, partNumber));
            }

            const std::string formed =
                discoveredInstrumentId(instrumentIdPrefix<Type>(), physicalPort, channel, partNumber);
            const std::string id = ids.claim(formed);
            if (id != formed)
            {
                NDI_LOG(Log::Warning, "NDI",
                        "Instrument ID " << formed << " is already taken; the tool in port " << i
                                         << " is tracked as " << id);
            }
            flags |= m_instrumentList->create(TrackerID(id, partNumber, tool.name),
                                              std::make_unique<NDITrackingInstrumentInfo>(tool), true);
        }

        if (m_pendingMainInstrumentId)
        {
            flags |= m_instrumentList->setMainById(*m_pendingMainInstrumentId);
        }
    }
    catch (...)
    {
        emitSignals(flags);
        throw;
    }
    m_pendingMainInstrumentId.reset();
    emitSignals(flags);
}

} // namespace Zentarik
