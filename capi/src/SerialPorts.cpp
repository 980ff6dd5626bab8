#include <ndi/Crc.h>
#include <ndi/Errors.h>
#include <ndi/SerialPorts.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace ndi
{
namespace
{
std::mutex g_namesMutex;
std::array<std::string, kSerialPortCount> g_names = []
{
    std::array<std::string, kSerialPortCount> names;
    const auto defaults = defaultSerialPortNames();
    for (int i = 0; i < kSerialPortCount; ++i)
    {
        names[i] = defaults[i];
    }
    return names;
}();

constexpr std::string_view kInit = "INIT:E3A5\r";
constexpr std::string_view kOkay = "OKAYA896\r";
constexpr std::string_view kReset = "RESETBE6F\r";
constexpr std::string_view kGetInfo = "GETINFO:Features.Firmware.Version0492\r";
constexpr std::string_view kVer = "VER:065EE\r";
constexpr std::size_t kMinVerReply = 7;
constexpr std::size_t kMaxProbeReply = 512;

// Reads up to and including the first CR, within one overall deadline. False on time-out or error.
bool readLine(Transport& t, std::string& line, std::chrono::milliseconds timeout)
{
    line.clear();
    const Clock::time_point deadline = Clock::now() + timeout;
    char c = 0;
    while (line.size() < kMaxProbeReply)
    {
        const ReadResult r = t.read(&c, 1, deadline);
        if (r.status == IoStatus::Break)
        {
            continue;
        }
        if (r.status != IoStatus::Ok)
        {
            return false;
        }
        line.push_back(c);
        if (c == '\r')
        {
            return true;
        }
    }
    return false;
}

bool send(Transport& t, std::string_view bytes)
{
    return t.write(bytes.data(), bytes.size()) == IoStatus::Ok;
}
} // namespace

std::vector<std::string> defaultSerialPortNames()
{
    std::vector<std::string> names;
#ifdef _WIN32
    for (int i = 1; i <= kSerialPortCount; ++i)
    {
        names.push_back((i < 10 ? "COM" : "\\\\.\\COM") + std::to_string(i));
    }
#else
    // USB serial adapters first: NDI systems appear through them, and a silent on-board port costs a
    // time-out.
    for (int i = 0; i < 10; ++i)
    {
        names.push_back("/dev/ttyUSB" + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i)
    {
        names.push_back("/dev/ttyACM" + std::to_string(i));
    }
    for (int i = 0; i < 6; ++i)
    {
        names.push_back("/dev/ttyS" + std::to_string(i));
    }
#endif
    return names;
}

std::string serialPortName(int index)
{
    if (index < 0 || index >= kSerialPortCount)
    {
        return {};
    }
    std::lock_guard lock(g_namesMutex);
    return g_names[index];
}

void setSerialPortNames(const std::vector<std::string>& names)
{
    std::lock_guard lock(g_namesMutex);
    for (int i = 0; i < kSerialPortCount; ++i)
    {
        g_names[i] = i < static_cast<int>(names.size()) ? names[i] : std::string();
    }
}

void resetSerialPortNames()
{
    setSerialPortNames(defaultSerialPortNames());
}

int commBaudRate(char code)
{
    switch (code)
    {
    case '0':
        return 9600;
    case '1':
        return 14400;
    case '2':
        return 19200;
    case '3':
        return 38400;
    case '4':
        return 57600;
    case '5':
        return 115200;
    case '6':
        return 921600;
    case '7':
        return 1228739;
    case 'A':
        return 230400;
    default:
        return 0;
    }
}

int probeTransport(Transport& t)
{
    const auto fail = static_cast<int>(CommError::ProbeFailed);
    std::string line;
    t.setLine(LineSettings{});
    t.flushInput();
    if (!send(t, kInit))
    {
        return static_cast<int>(CommError::WriteFailed);
    }
    std::this_thread::sleep_for(kProbeReplyWait);
    if (!readLine(t, line, kProbeFirstTimeout) || line != kOkay)
    {
        // The device may sit at another speed: a break brings it back to 9600 with a RESET.
        t.flushInput();
        t.sendBreak();
        if (!readLine(t, line, kProbeResetTimeout) || line != kReset)
        {
            return fail;
        }
        std::this_thread::sleep_for(kProbeSettle);
        if (!send(t, kInit) || !readLine(t, line, kProbeResetTimeout) || line != kOkay)
        {
            return fail;
        }
    }
    std::this_thread::sleep_for(kProbeSettle);
    t.flushInput();
    if (!send(t, kGetInfo) || !readLine(t, line, kProbeResetTimeout))
    {
        return fail;
    }
    if (line.rfind("Features", 0) == 0)
    {
        return 0;
    }
    if (line.rfind("ERROR", 0) != 0)
    {
        return fail;
    }
    // Older firmware has no GETINFO: any version text will do.
    t.flushInput();
    if (!send(t, kVer) || !readLine(t, line, kProbeResetTimeout) || line.size() < kMinVerReply)
    {
        return fail;
    }
    return 0;
}

int probeSerialPort(const char* portName)
{
    if (!portName)
    {
        return static_cast<int>(CommError::OpenFailed);
    }
    std::unique_ptr<Transport> t = openSerialTransport(portName);
    if (!t)
    {
        return static_cast<int>(CommError::OpenFailed);
    }
    return probeTransport(*t); // closed when t goes
}

} // namespace ndi
