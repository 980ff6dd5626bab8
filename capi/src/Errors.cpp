#include <ndi/Errors.h>

namespace ndi
{
namespace
{
struct CodeText
{
    int code;
    const char* text;
};

// Our own wording of the device's codes.
constexpr CodeText kDeviceTexts[] = {
    {0x01, "Invalid command"},
    {0x02, "Command too long"},
    {0x03, "Command too short"},
    {0x04, "Invalid CRC in the command"},
    {0x05, "Time-out while executing the command"},
    {0x06, "New communication parameters could not be applied"},
    {0x07, "Wrong number of command parameters"},
    {0x08, "Invalid port handle"},
    {0x09, "Invalid tracking priority"},
    {0x0A, "Invalid LED"},
    {0x0B, "Invalid LED state"},
    {0x0C, "Command not valid in the current mode"},
    {0x0D, "No tool assigned to the port handle"},
    {0x0E, "Port handle not initialised"},
    {0x0F, "Port handle not enabled"},
    {0x10, "System not initialised"},
    {0x11, "Tracking could not be stopped"},
    {0x12, "Tracking could not be started"},
    {0x13, "Tool in the port could not be initialised"},
    {0x14, "Invalid characterisation parameters"},
    {0x15, "System could not be initialised"},
    {0x16, "Diagnostic mode could not be started"},
    {0x17, "Diagnostic mode could not be stopped"},
    {0x18, "Environmental interference could not be determined"},
    {0x19, "Firmware version could not be read"},
    {0x1A, "Internal system error"},
    {0x1B, "Infrared diagnostics could not be initialised"},
    {0x1C, "Marker firing signature could not be set"},
    {0x1D, "SROM IDs could not be searched"},
    {0x1E, "SROM could not be read"},
    {0x1F, "SROM could not be written"},
    {0x20, "SROM could not be selected"},
    {0x21, "Tool current test could not be done"},
    {0x22, "No camera parameters for an enabled tool's wavelength in the selected volume"},
    {0x23, "Command parameter out of range"},
    {0x24, "Parameters cannot be selected by volume"},
    {0x25, "Supported features could not be determined"},
    {0x28, "Too many tools enabled, or tool type not supported"},
    {0x29, "Main processor firmware corrupt"},
    {0x2A, "No memory available"},
    {0x2B, "Port handle not allocated"},
    {0x2C, "Port handle has become unoccupied"},
    {0x2D, "All port handles are allocated"},
    {0x2E, "Incompatible firmware versions"},
    {0x2F, "Invalid port description"},
    {0x30, "Port already has a handle"},
    {0x32, "Operation not valid for the device behind the handle"},
    {0x33, "Feature not available"},
    {0x34, "User parameter does not exist"},
    {0x35, "Wrong value type for the user parameter"},
    {0x36, "User parameter value out of range"},
    {0x37, "User parameter index out of range"},
    {0x38, "Wrong user parameter size"},
    {0x39, "Permission denied"},
    {0x3B, "File not found"},
    {0x3C, "File write error"},
    {0x3D, "File read error"},
    {0x40, "Tool definition file error"},
    {0x41, "Tool characteristics not supported"},
    {0x42, "Device not present"},
    {0xF1, "Too much environmental infrared"},
    {0xF4, "Flash memory could not be erased"},
    {0xF5, "Flash memory could not be written"},
    {0xF6, "Flash memory could not be read"},
};

constexpr CodeText kOurTexts[] = {
    {0, "No error"},
    {static_cast<int>(CommError::BadCrc), "Bad CRC on reply"},
    {static_cast<int>(CommError::OpenFailed), "Cannot open the connection"},
    {static_cast<int>(CommError::BadCommParameters), "Host cannot apply the communication parameters"},
    {static_cast<int>(CommError::Timeout), "Time-out waiting for the reply"},
    {static_cast<int>(CommError::WriteFailed), "Write to the device failed"},
    {static_cast<int>(CommError::ReadFailed), "Read from the device failed"},
    {static_cast<int>(CommError::ResetFailed), "Device did not answer the reset"},
    {static_cast<int>(CommError::ProbeFailed), "No NDI system answered the probe"},
    {static_cast<int>(CommError::Framing), "Malformed reply"},
    {static_cast<int>(CommError::PeerClosed), "Connection closed by the device"},
    {static_cast<int>(CommError::ReplyTooLong), "Reply too long"},
    {static_cast<int>(CommError::BadCommand), "Command could not be formatted"},
    {static_cast<int>(CommError::BadReplyContent), "Reply content could not be decoded"},
    {static_cast<int>(CommError::NoConnection), "No connection"},
};
} // namespace

const char* errorText(int code)
{
    for (const auto& entry : kOurTexts)
    {
        if (entry.code == code)
        {
            return entry.text;
        }
    }
    for (const auto& entry : kDeviceTexts)
    {
        if (entry.code == code)
        {
            return entry.text;
        }
    }
    if (isDeviceError(code))
    {
        return "Reserved device error";
    }
    return "Unknown error";
}

} // namespace ndi
