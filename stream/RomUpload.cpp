/*
 * Sends a tool definition to a port handle chunk by chunk, stopping at the first error the
 * connection reports. The file is checked and loaded whole before the first command, so an
 * unreadable one sends nothing.
 */
#include "stream/RomUpload.h"

#include "stream/RomImage.h"

#include <ndi/Connection.h>

#include <stdexcept>

namespace Zentarik
{

std::int32_t uploadRomFile(ndi::Connection* connection, std::int32_t portHandle, const std::string& path,
                           std::int32_t& partNumber, std::string* refusal)
{
    ndi::clearError(connection);
    if (const std::optional<std::string> problem = romFileProblem(path))
    {
        if (refusal)
        {
            *refusal = *problem;
        }
        return -1;
    }
    const std::optional<RomImage> image = loadRomImage(path);
    // The file is opened a second time here and can fail even after passing the check; refusal
    // then stays unset.
    if (!image)
    {
        return -1;
    }
    for (std::size_t address = 0; address < kRomImageSize; address += kRomChunkSize)
    {
        const std::string chunk = romChunkHex(*image, address);
        ndi::command(connection, "PVWR:%02X%04X%.128s", static_cast<unsigned>(portHandle),
                     static_cast<unsigned>(address), chunk.c_str());
        if (ndi::lastError(connection) != 0)
        {
            return -1;
        }
    }
    try
    {
        // The chunks are already written at this point, so a throw does not undo the upload.
        // Without a number, partNumber keeps its old value.
        if (const std::optional<std::int32_t> number = romPartNumber(*image))
        {
            partNumber = *number;
        }
    }
    catch (const std::out_of_range& error)
    {
        throw std::out_of_range(std::string(error.what()) + " (" + path + ")");
    }
    return 0;
}

} // namespace Zentarik
