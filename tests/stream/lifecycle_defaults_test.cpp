// What a new stream of each system type holds before it ever talks to a device.
#include "support/StreamTestSupport.h"

#include <gtest/gtest.h>

using namespace Zentarik;

namespace
{

// Checks a default-constructed stream, then one built with a name, which may change the name but
// not the uuid. `serial` is not derived from `Type`: the caller must pass the value that fits,
// since it alone picks which connection defaults are expected.
template <SystemType Type> void expectDefaults(const char* defaultName, bool serial)
{
    using StreamType = PolarisAuroraTrackingStream<Type>;
    StreamType stream;
    EXPECT_EQ(stream.name(), defaultName);
    EXPECT_EQ(stream.uuid(), "PolarisAuroraTrackingStream");
    EXPECT_EQ(stream.hardwareIPPort(), 8765);
    EXPECT_EQ(stream.measurementRate(), 5);
    EXPECT_EQ(stream.maxRange(), 0);
    EXPECT_FALSE(stream.isInitialized());
    EXPECT_EQ(stream.currentState(), Stream::State::Closed);
    EXPECT_TRUE(stream.maxRangeOptions().empty());
    EXPECT_EQ(stream.numInstruments(false), 0);
    // The list object must exist even while it holds no instruments. ASSERT returns from this
    // helper at once, so on a null list neither the connection defaults nor the named stream are
    // checked.
    ASSERT_NE(stream.instrumentList(), nullptr);
    if (serial)
    {
        EXPECT_EQ(stream.connectionType(), StreamType::ConnectionType::Serial);
        EXPECT_EQ(stream.hardwareDevice(), "auto");
        EXPECT_EQ(stream.measurementRateOptions(),
                  (std::vector<std::string>{"9600", "14400", "19200", "38400", "57600", "115200", "921600",
                                            "1228739"}));
    }
    else
    {
        EXPECT_EQ(stream.connectionType(), StreamType::ConnectionType::TcpIp);
        EXPECT_EQ(stream.hardwareDevice(), kDefaultPolarisVegaAddress);
        EXPECT_TRUE(StreamType::isIpAddress(stream.hardwareDevice()));
        EXPECT_TRUE(stream.measurementRateOptions().empty());
    }

    StreamType named("Camera in theatre 2");
    EXPECT_EQ(named.name(), "Camera in theatre 2");
    EXPECT_EQ(named.uuid(), "PolarisAuroraTrackingStream");
}

} // namespace

TEST(LifecycleDefaults, EachSystemTypeStartsWithItsDefaults)
{
    // The two Polaris types share one default name and differ in their connection, so the name
    // alone does not tell them apart; Aurora has its own name but the serial defaults.
    expectDefaults<SystemType::PolarisSerial>("NDI Polaris Tracking Stream", true);
    expectDefaults<SystemType::PolarisVega>("NDI Polaris Tracking Stream", false);
    expectDefaults<SystemType::Aurora>("NDI Aurora Tracking Stream", true);
}
