// Against a real NDI system, only when one is named:
//   NDI_CAPI_TEST_SERIAL=/dev/ttyUSB0       a serial port with a Polaris or Aurora behind it
//   NDI_CAPI_TEST_TCP=<address>[:port]      a Polaris Vega / Lyra (port 8765 by default)
// Skipped otherwise.

#include <ndi/Connection.h>
#include <ndi/SerialPorts.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
void initAndList(ndi::Connection* c)
{
    ASSERT_NE(c, nullptr);
    ndi::command(c, "INIT:");
    ASSERT_EQ(ndi::lastError(c), 0) << ndi::errorText(ndi::lastError(c));
    ndi::command(c, "PHSR:%02X", 0);
    EXPECT_EQ(ndi::lastError(c), 0) << ndi::errorText(ndi::lastError(c));
    EXPECT_GE(ndi::phsrCount(c), 0);
}
} // namespace

TEST(Hardware, SerialProbeOpenAndInit)
{
    const char* port = std::getenv("NDI_CAPI_TEST_SERIAL");
    if (!port || !*port)
    {
        GTEST_SKIP() << "NDI_CAPI_TEST_SERIAL not set";
    }
    ASSERT_EQ(ndi::probeSerialPort(port), 0);
    ndi::Connection* c = ndi::openSerial(port);
    initAndList(c);
    ndi::command(c, "COMM:%d%03d%d", 5, 0, 1);
    EXPECT_EQ(ndi::lastError(c), 0);
    ndi::command(c, "COMM:%d%03d%d", 0, 0, 0);
    EXPECT_EQ(ndi::lastError(c), 0);
    ndi::close(c);
}

TEST(Hardware, TcpOpenAndInit)
{
    const char* address = std::getenv("NDI_CAPI_TEST_TCP");
    if (!address || !*address)
    {
        GTEST_SKIP() << "NDI_CAPI_TEST_TCP not set";
    }
    std::string host = address;
    int port = ndi::kDefaultTcpPort;
    if (const auto colon = host.rfind(':'); colon != std::string::npos)
    {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    ndi::Connection* c = ndi::openTcp(host.c_str(), port);
    initAndList(c);
    ndi::close(c);
}
