/*
 * Turns a numeric result code into a short English text for logs or messages. Two constant tables
 * pair codes with texts, one for the errors raised on the host side of the link and one for those
 * the device reports. The lookup scans the host table first, then the device table, and falls back
 * to one of two generic texts when neither has the code. Both enums are cast to plain int, so
 * callers can pass either kind, or 0 for success, through the same call.
 */
#include <ndi/Errors.h>

namespace ndi
{
namespace
{
// One row of a lookup table. It is a plain aggregate, so the tables below can be constexpr and
// need no set-up at run time, which means a lookup also works during the start-up of other static
// objects.
struct CodeText
{
    // Holds a DeviceError or a CommError value cast to int, or 0. Both enums share this one number
    // space, so a value used in both tables would get the host text, as that table is searched
    // first.
    int code;
    // Points to a string literal, which lives as long as the program. That is why the lookup can
    // hand the pointer out without a copy.
    const char* text;
};

// Our own wording of the device's codes.
constexpr CodeText kDeviceTexts[] = {
    {static_cast<int>(DeviceError::InvalidCommand), "Invalid command"},
    {static_cast<int>(DeviceError::CommandTooLong), "Command too long"},
    {static_cast<int>(DeviceError::CommandTooShort), "Command too short"},
    {static_cast<int>(DeviceError::InvalidCommandCrc), "Invalid CRC in the command"},
    {static_cast<int>(DeviceError::CommandTimeout), "Time-out while executing the command"},
    {static_cast<int>(DeviceError::CommParametersNotApplied),
     "New communication parameters could not be applied"},
    {static_cast<int>(DeviceError::WrongParameterCount), "Wrong number of command parameters"},
    {static_cast<int>(DeviceError::InvalidPortHandle), "Invalid port handle"},
    {static_cast<int>(DeviceError::InvalidPriority), "Invalid tracking priority"},
    {static_cast<int>(DeviceError::InvalidLed), "Invalid LED"},
    {static_cast<int>(DeviceError::InvalidLedState), "Invalid LED state"},
    {static_cast<int>(DeviceError::InvalidInCurrentMode), "Command not valid in the current mode"},
    {static_cast<int>(DeviceError::NoToolOnHandle), "No tool assigned to the port handle"},
    {static_cast<int>(DeviceError::HandleNotInitialised), "Port handle not initialised"},
    {static_cast<int>(DeviceError::HandleNotEnabled), "Port handle not enabled"},
    {static_cast<int>(DeviceError::SystemNotInitialised), "System not initialised"},
    {static_cast<int>(DeviceError::CannotStopTracking), "Tracking could not be stopped"},
    {static_cast<int>(DeviceError::CannotStartTracking), "Tracking could not be started"},
    {static_cast<int>(DeviceError::CannotInitialiseTool), "Tool in the port could not be initialised"},
    {static_cast<int>(DeviceError::InvalidCharacterisation), "Invalid characterisation parameters"},
    {static_cast<int>(DeviceError::CannotInitialiseSystem), "System could not be initialised"},
    {static_cast<int>(DeviceError::CannotStartDiagnostics), "Diagnostic mode could not be started"},
    {static_cast<int>(DeviceError::CannotStopDiagnostics), "Diagnostic mode could not be stopped"},
    {static_cast<int>(DeviceError::CannotDetermineInterference),
     "Environmental interference could not be determined"},
    {static_cast<int>(DeviceError::CannotReadFirmwareVersion), "Firmware version could not be read"},
    {static_cast<int>(DeviceError::InternalError), "Internal system error"},
    {static_cast<int>(DeviceError::CannotInitialiseIrDiagnostics),
     "Infrared diagnostics could not be initialised"},
    {static_cast<int>(DeviceError::CannotSetFiringSignature), "Marker firing signature could not be set"},
    {static_cast<int>(DeviceError::CannotSearchSrom), "SROM IDs could not be searched"},
    {static_cast<int>(DeviceError::CannotReadSrom), "SROM could not be read"},
    {static_cast<int>(DeviceError::CannotWriteSrom), "SROM could not be written"},
    {static_cast<int>(DeviceError::CannotSelectSrom), "SROM could not be selected"},
    {static_cast<int>(DeviceError::CannotTestToolCurrent), "Tool current test could not be done"},
    {static_cast<int>(DeviceError::NoCameraParameters),
     "No camera parameters for an enabled tool's wavelength in the selected volume"},
    {static_cast<int>(DeviceError::ParameterOutOfRange), "Command parameter out of range"},
    {static_cast<int>(DeviceError::CannotSelectByVolume), "Parameters cannot be selected by volume"},
    {static_cast<int>(DeviceError::CannotDetermineFeatures), "Supported features could not be determined"},
    {static_cast<int>(DeviceError::TooManyTools), "Too many tools enabled, or tool type not supported"},
    {static_cast<int>(DeviceError::FirmwareCorrupt), "Main processor firmware corrupt"},
    {static_cast<int>(DeviceError::NoMemory), "No memory available"},
    {static_cast<int>(DeviceError::HandleNotAllocated), "Port handle not allocated"},
    {static_cast<int>(DeviceError::HandleUnoccupied), "Port handle has become unoccupied"},
    {static_cast<int>(DeviceError::AllHandlesAllocated), "All port handles are allocated"},
    {static_cast<int>(DeviceError::IncompatibleFirmware), "Incompatible firmware versions"},
    {static_cast<int>(DeviceError::InvalidPortDescription), "Invalid port description"},
    {static_cast<int>(DeviceError::PortAlreadyHasHandle), "Port already has a handle"},
    {static_cast<int>(DeviceError::InvalidForDevice), "Operation not valid for the device behind the handle"},
    {static_cast<int>(DeviceError::FeatureNotAvailable), "Feature not available"},
    {static_cast<int>(DeviceError::NoSuchUserParameter), "User parameter does not exist"},
    {static_cast<int>(DeviceError::WrongValueType), "Wrong value type for the user parameter"},
    {static_cast<int>(DeviceError::ValueOutOfRange), "User parameter value out of range"},
    {static_cast<int>(DeviceError::IndexOutOfRange), "User parameter index out of range"},
    {static_cast<int>(DeviceError::WrongParameterSize), "Wrong user parameter size"},
    {static_cast<int>(DeviceError::PermissionDenied), "Permission denied"},
    {static_cast<int>(DeviceError::FileNotFound), "File not found"},
    {static_cast<int>(DeviceError::FileWriteError), "File write error"},
    {static_cast<int>(DeviceError::FileReadError), "File read error"},
    {static_cast<int>(DeviceError::ToolDefinitionError), "Tool definition file error"},
    {static_cast<int>(DeviceError::ToolNotSupported), "Tool characteristics not supported"},
    {static_cast<int>(DeviceError::DeviceNotPresent), "Device not present"},
    {static_cast<int>(DeviceError::TooMuchInfrared), "Too much environmental infrared"},
    {static_cast<int>(DeviceError::FlashEraseFailed), "Flash memory could not be erased"},
    {static_cast<int>(DeviceError::FlashWriteFailed), "Flash memory could not be written"},
    {static_cast<int>(DeviceError::FlashReadFailed), "Flash memory could not be read"},
};

// Texts for failures noticed on the host side, plus 0 for success. The 0 row matters: without it a
// successful result would miss both tables and come out as one of the fallback texts. A new
// CommError value needs a row here, since no compile-time check ties the enum to the table.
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
    {static_cast<int>(CommError::Interrupted), "Wait interrupted"},
    {static_cast<int>(CommError::NoReplyPending), "No reply is awaited"},
};
} // namespace

// Returns the text for a code and never null, since each path ends in a string literal. The caller
// must not free or change the result. For example, 0 matches the first host row and gives "No
// error", while DeviceError::InvalidLed passes through the host table without a match and gives
// "Invalid LED" from the device table.
const char* errorText(int code)
{
    // A linear scan is enough for tables this small, and it lets the rows stand in any order. If a
    // code appears twice, the first row wins.
    for (const auto& entry : kOurTexts)
    {
        if (entry.code == code)
        {
            return entry.text;
        }
    }
    // Reached only when no host row matched.
    for (const auto& entry : kDeviceTexts)
    {
        if (entry.code == code)
        {
            return entry.text;
        }
    }
    // The code has no row in either table. A DeviceError value added without a row ends up here
    // too, so it is still reported as a device error but loses its specific wording.
    if (isDeviceError(code))
    {
        return "Reserved device error";
    }
    // Last resort for numbers that isDeviceError rejects and no row covers, such as a new
    // CommError value whose row was forgotten. The number itself is not in the text, so a caller
    // who needs it must print it separately.
    return "Unknown error";
}

} // namespace ndi
