#pragma once
// An OpenIGTLink receiver for tests, written against the OpenIGTLink library as a navigation program
// would be: it reads each message's header, then its body, and checks the body's CRC.

#include <igtlClientSocket.h>
#include <igtlMath.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace igtltest
{

using Matrix = std::array<std::array<float, 4>, 4>;

struct Message
{
    std::string type;
    std::string device;
    std::uint32_t seconds = 0; // header time stamp
    std::uint32_t nanoseconds = 0;
    bool crcOk = false;
    Matrix matrix{};                                   // TRANSFORM
    int statusCode = 0;                                // STATUS
    std::string errorName;                             // STATUS
    std::string statusText;                            // STATUS
    std::vector<std::pair<std::string, Matrix>> tools; // TDATA
    std::vector<std::array<float, 3>> points;          // POINT
    int replyStatus = -1;                              // RTS_TDATA

    std::int64_t timeMs() const { return std::int64_t{seconds} * 1000 + (nanoseconds + 500000) / 1000000; }
};

class Client
{
public:
    // Connects to 127.0.0.1:port; false if nothing listens there.
    bool connect(int port);
    void close();
    // The next message; none when nothing complete arrived before the time-out or the server closed.
    std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next message of one type, skipping others; none as receive().
    std::optional<Message> receiveType(const std::string& type,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Requests: GET_TRANS (device name empty: all), GET_TDATA, GET_STATUS, STT_TDATA, STP_TDATA.
    bool sendQuery(const std::string& type, const std::string& device = "");
    bool startTrackingData(int resolutionMs);
    bool stopTrackingData();
    // Raw bytes, for what no proper client sends.
    bool sendRaw(const std::vector<std::uint8_t>& bytes);

private:
    igtl::ClientSocket::Pointer m_socket;
};

// Rotation of a matrix as a unit quaternion qw, qx, qy, qz with qw >= 0 (through the library).
std::array<double, 4> quaternionOf(const Matrix& m);

} // namespace igtltest
