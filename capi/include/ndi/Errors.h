#pragma once
// Error codes reported by the client. Device codes are the two hex digits of an "ERRORxx"
// reply, passed on as sent (0x01 to 0xFF). The client's own communication errors start at
// 0x0100 so that the two ranges never meet.

namespace ndi
{

// Our communication errors. One text each, see errorText().
enum class CommError : int
{
    None = 0,
    BadCrc = 0x0100,            // "Bad CRC on reply": reply CRC (text) or header/body CRC (binary) wrong
    OpenFailed = 0x0101,        // "Cannot open the connection": port or socket could not be opened
    BadCommParameters = 0x0102, // "Host cannot apply the communication parameters": COMM accepted, host side failed
    Timeout = 0x0103,           // "Time-out waiting for the reply": no byte within the receive time-out
    WriteFailed = 0x0104,       // "Write to the device failed"
    ReadFailed = 0x0105,        // "Read from the device failed": I/O error on the line or socket
    ResetFailed = 0x0106,       // "Device did not answer the reset": no valid RESET after the break
    ProbeFailed = 0x0107,       // "No NDI system answered the probe"
    Framing = 0x0108,           // "Malformed reply": short, garbled, or neither binary nor an error where binary was expected
    PeerClosed = 0x0109,        // "Connection closed by the device"
    ReplyTooLong = 0x010A,      // "Reply too long": larger than the reply buffer allows
    BadCommand = 0x010B,        // "Command could not be formatted": empty, too long, or formatting failed
    BadReplyContent = 0x010C,   // "Reply content could not be decoded": CRC right, fields inconsistent
    NoConnection = 0x010D,      // "No connection": a call on a null connection
};

// Text for a device code (0x01..0xFF) or one of ours; "Unknown error" for anything else. Never null.
const char* errorText(int code);

// True for the codes that the device sends (1..0xFF), false for ours and for 0.
constexpr bool isDeviceError(int code)
{
    return code > 0 && code < 0x0100;
}

} // namespace ndi
