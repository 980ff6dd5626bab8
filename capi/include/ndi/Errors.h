#pragma once
// Error codes reported by the client. Device codes are the two hex digits of an "ERRORxx"
// reply, passed on as sent (0x01 to 0xFF). The client's own communication errors start at
// 0x0100 so that the two ranges never meet.

namespace ndi
{

// The device's error codes (the two hex digits of "ERRORxx"); codes not listed are reserved.
enum class DeviceError : int
{
    InvalidCommand = 0x01,                // Invalid command
    CommandTooLong = 0x02,                // Command too long
    CommandTooShort = 0x03,               // Command too short
    InvalidCommandCrc = 0x04,             // Invalid CRC in the command
    CommandTimeout = 0x05,                // Time-out while executing the command
    CommParametersNotApplied = 0x06,      // New communication parameters could not be applied
    WrongParameterCount = 0x07,           // Wrong number of command parameters
    InvalidPortHandle = 0x08,             // Invalid port handle
    InvalidPriority = 0x09,               // Invalid tracking priority
    InvalidLed = 0x0A,                    // Invalid LED
    InvalidLedState = 0x0B,               // Invalid LED state
    InvalidInCurrentMode = 0x0C,          // Command not valid in the current mode
    NoToolOnHandle = 0x0D,                // No tool assigned to the port handle
    HandleNotInitialised = 0x0E,          // Port handle not initialised
    HandleNotEnabled = 0x0F,              // Port handle not enabled
    SystemNotInitialised = 0x10,          // System not initialised
    CannotStopTracking = 0x11,            // Tracking could not be stopped
    CannotStartTracking = 0x12,           // Tracking could not be started
    CannotInitialiseTool = 0x13,          // Tool in the port could not be initialised
    InvalidCharacterisation = 0x14,       // Invalid characterisation parameters
    CannotInitialiseSystem = 0x15,        // System could not be initialised
    CannotStartDiagnostics = 0x16,        // Diagnostic mode could not be started
    CannotStopDiagnostics = 0x17,         // Diagnostic mode could not be stopped
    CannotDetermineInterference = 0x18,   // Environmental interference could not be determined
    CannotReadFirmwareVersion = 0x19,     // Firmware version could not be read
    InternalError = 0x1A,                 // Internal system error
    CannotInitialiseIrDiagnostics = 0x1B, // Infrared diagnostics could not be initialised
    CannotSetFiringSignature = 0x1C,      // Marker firing signature could not be set
    CannotSearchSrom = 0x1D,              // SROM IDs could not be searched
    CannotReadSrom = 0x1E,                // SROM could not be read
    CannotWriteSrom = 0x1F,               // SROM could not be written
    CannotSelectSrom = 0x20,              // SROM could not be selected
    CannotTestToolCurrent = 0x21,         // Tool current test could not be done
    NoCameraParameters = 0x22, // No camera parameters for an enabled tool's wavelength in the selected volume
    ParameterOutOfRange = 0x23,     // Command parameter out of range
    CannotSelectByVolume = 0x24,    // Parameters cannot be selected by volume
    CannotDetermineFeatures = 0x25, // Supported features could not be determined
    TooManyTools = 0x28,            // Too many tools enabled, or tool type not supported
    FirmwareCorrupt = 0x29,         // Main processor firmware corrupt
    NoMemory = 0x2A,                // No memory available
    HandleNotAllocated = 0x2B,      // Port handle not allocated
    HandleUnoccupied = 0x2C,        // Port handle has become unoccupied
    AllHandlesAllocated = 0x2D,     // All port handles are allocated
    IncompatibleFirmware = 0x2E,    // Incompatible firmware versions
    InvalidPortDescription = 0x2F,  // Invalid port description
    PortAlreadyHasHandle = 0x30,    // Port already has a handle
    InvalidForDevice = 0x32,        // Operation not valid for the device behind the handle
    FeatureNotAvailable = 0x33,     // Feature not available
    NoSuchUserParameter = 0x34,     // User parameter does not exist
    WrongValueType = 0x35,          // Wrong value type for the user parameter
    ValueOutOfRange = 0x36,         // User parameter value out of range
    IndexOutOfRange = 0x37,         // User parameter index out of range
    WrongParameterSize = 0x38,      // Wrong user parameter size
    PermissionDenied = 0x39,        // Permission denied
    FileNotFound = 0x3B,            // File not found
    FileWriteError = 0x3C,          // File write error
    FileReadError = 0x3D,           // File read error
    ToolDefinitionError = 0x40,     // Tool definition file error
    ToolNotSupported = 0x41,        // Tool characteristics not supported
    DeviceNotPresent = 0x42,        // Device not present
    TooMuchInfrared = 0xF1,         // Too much environmental infrared
    FlashEraseFailed = 0xF4,        // Flash memory could not be erased
    FlashWriteFailed = 0xF5,        // Flash memory could not be written
    FlashReadFailed = 0xF6,         // Flash memory could not be read
};

// Our communication errors. One text each, see errorText().
enum class CommError : int
{
    None = 0,
    BadCrc = 0x0100,     // "Bad CRC on reply": reply CRC (text) or header/body CRC (binary) wrong
    OpenFailed = 0x0101, // "Cannot open the connection": port or socket could not be opened
    BadCommParameters =
        0x0102,           // "Host cannot apply the communication parameters": COMM accepted, host side failed
    Timeout = 0x0103,     // "Time-out waiting for the reply": no byte within the receive time-out
    WriteFailed = 0x0104, // "Write to the device failed"
    ReadFailed = 0x0105,  // "Read from the device failed": I/O error on the line or socket
    ResetFailed = 0x0106, // "Device did not answer the reset": no valid RESET after the break
    ProbeFailed = 0x0107, // "No NDI system answered the probe"
    Framing =
        0x0108, // "Malformed reply": short, garbled, or neither binary nor an error where binary was expected
    PeerClosed = 0x0109,      // "Connection closed by the device"
    ReplyTooLong = 0x010A,    // "Reply too long": larger than the reply buffer allows
    BadCommand = 0x010B,      // "Command could not be formatted": empty, too long, or formatting failed
    BadReplyContent = 0x010C, // "Reply content could not be decoded": CRC right, fields inconsistent
    NoConnection = 0x010D,    // "No connection": a call on a null connection
    Interrupted = 0x010E,     // "Wait interrupted": the connection's wake-up descriptor was signalled
    NoReplyPending = 0x010F,  // "No reply is awaited": awaitReply() without a timed-out command
};

// Text for a device code (0x01..0xFF) or one of ours; "Unknown error" for anything else. Never null.
const char* errorText(int code);

// True for the failures after which the connection is of no more use: the peer closed it, or the
// line or socket failed (a serial adapter unplugged, a reset connection, a failed write). Time-outs,
// bad CRCs, garbage and the device's error replies are transient.
constexpr bool isConnectionLoss(int code)
{
    return code == static_cast<int>(CommError::PeerClosed) ||
           code == static_cast<int>(CommError::ReadFailed) ||
           code == static_cast<int>(CommError::WriteFailed);
}

// True for the codes that the device sends (1..0xFF), false for ours and for 0.
constexpr bool isDeviceError(int code)
{
    return code > 0 && code < 0x0100;
}

} // namespace ndi
