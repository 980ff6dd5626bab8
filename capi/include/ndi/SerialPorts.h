#pragma once
// Serial port names by index and the probe that tells whether an NDI system answers on a port.

#include <ndi/Transport.h>
#include <ndi/WireCodes.h> // commBaudRate

#include <chrono>
#include <string>
#include <vector>

namespace ndi
{

inline constexpr int kSerialPortCount = 20;

// Name of port index 0..19 from the current table; "" for other indexes (never fails).
// Default table, Windows: COM1..COM9, \\.\COM10..\\.\COM20; Linux: /dev/ttyUSB0-9, /dev/ttyACM0-3,
// /dev/ttyS0-5.
std::string serialPortName(int index);
// Replaces the table: names[i] becomes index i; indexes beyond names.size() (up to 19) give "".
// Extra names are ignored. Thread-safe.
void setSerialPortNames(const std::vector<std::string>& names);
// Restores the platform's default table.
void resetSerialPortNames();
// The platform's default table (20 names).
std::vector<std::string> defaultSerialPortNames();

// Waits of the probe.
inline constexpr std::chrono::milliseconds kProbeReplyWait{100};     // after INIT, before reading OKAY
inline constexpr std::chrono::milliseconds kProbeFirstTimeout{100};  // read time-out of the first INIT
inline constexpr std::chrono::milliseconds kProbeResetTimeout{7000}; // after the break, and for the rest
inline constexpr std::chrono::milliseconds kProbeSettle{100};        // after RESET and before GETINFO

// Probes a port: opens it at 9600 8N1, sends INIT; if no OKAY: flush, break, expect RESET, INIT
// again; then GETINFO:Features.Firmware.Version (a reply starting "Features" wins; an ERROR reply
// falls back to VER:0, answered with at least 7 characters). Closes the port before returning.
// Returns 0 when an NDI system answered, else a CommError value (OpenFailed, ProbeFailed, ...).
// Calls no error callback. wakeFd (-1: none) ends every wait at once when readable (ProbeFailed).
int probeSerialPort(const char* portName, int wakeFd = -1);
// The same sequence over a given transport (which stays open).
int probeTransport(Transport& transport);

} // namespace ndi
