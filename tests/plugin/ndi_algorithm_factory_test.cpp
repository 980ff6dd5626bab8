// Registration rules of the NDI algorithm factory that the loaded module gives no handle on.

#include "../support/NoOpStream.h"

#include <plugin/NDIAlgorithmFactory.h>
#include <stream/PolarisAuroraTrackingStream.h>

#include <ZentarikCore/Log.h>
#include <ZentarikStream/TrackingStream.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Zentarik;

namespace
{

// Registers one more algorithm after the three of the constructor.
class ExtendedFactory : public NDIAlgorithmFactory
{
public:
    // Opens the base class's registration to the test. The id is the factory's prefix and the
    // name, so "Extra" becomes "NDITracking.Extra"; the result is false when that id is taken.
    bool add(const std::string& name, const std::string& category)
    {
        return registerStreamAlgorithm<AuroraTrackingStream>(name, category);
    }
};

// A stream whose construction can be made to fail; counts the live ones.
class FlakyStream : public zndi::test::NoOpStream<TrackingStream>
{
public:
    // Static because the algorithm constructs the stream itself and the test has no object to set
    // beforehand. It outlives a test, so whoever sets it must clear it again.
    static inline bool failConstruction = false;
    static inline int alive = 0;
    static const char* defaultName() { return "flaky"; }

    explicit FlakyStream(const std::string& name) : NoOpStream(name)
    {
        if (failConstruction)
            throw std::runtime_error("out of worker threads");
        // Counted after the throw: a constructor that throws gets no destructor call, so counting
        // earlier would leave the number one too high for good.
        ++alive;
    }
    ~FlakyStream() override
    {
        // Closed here, while the object is still a FlakyStream; in a base destructor, virtual
        // calls would no longer reach this class.
        close();
        --alive;
    }
};

} // namespace

TEST(NDIAlgorithmFactory, DuplicateIdIsRefusedWithAWarningAndTheFirstStays)
{
    // The capture stands before the factory, so a warning from the three registrations in its
    // constructor would show in the size check below.
    Log::Capture log(1);
    ExtendedFactory factory;
    EXPECT_EQ(log.size(), 0U);

    // An Aurora stream is offered under the Vega id with another category, so a replaced creator
    // or descriptor would show in the checks below.
    EXPECT_FALSE(factory.add("PolarisVegaTrackingStream", "IO;Elsewhere;Duplicate"));
    EXPECT_EQ(log.count(Log::Warning, "AlgorithmFactory",
                        "Algorithm already registered: NDITracking.PolarisVegaTrackingStream"),
              1U);
    const auto descriptors = factory.algorithmDescriptors();
    ASSERT_EQ(descriptors.size(), 3U);
    EXPECT_EQ(descriptors[0]->category, "IO;NDI Tracking;Polaris Vega/Lyra");
    auto first = factory.instantiateAlgorithm("NDITracking.PolarisVegaTrackingStream", {});
    ASSERT_NE(first, nullptr);
    // The concrete template type proves that the first creator is still in use; an equal id or
    // name alone would not.
    EXPECT_NE(dynamic_cast<CreateStreamIoAlgorithm<PolarisVegaTrackingStream>*>(first.get()), nullptr);
    EXPECT_EQ(first->factoryInfo().name, "Polaris Vega/Lyra");

    // A new id is added and named after its category's last component.
    EXPECT_TRUE(factory.add("Extra", "IO;NDI Tracking;Extra Name"));
    auto extra = factory.instantiateAlgorithm("NDITracking.Extra", {});
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->factoryInfo().name, "Extra Name");
    EXPECT_EQ(log.count(Log::Warning, "AlgorithmFactory", "Algorithm already registered: NDITracking.Extra"),
              0U);
}

TEST(NDIAlgorithmFactory, OpenFlagReadsOpenThenAutoOpenThenConnect)
{
    struct Case
    {
        std::vector<std::pair<const char*, bool>> params;
        bool open;
        bool start;
    };
    // The first key present decides, even when it is false: "open" false with "connect" true stays
    // closed, and "start" false with "autoStart" true does not start.
    const Case cases[] = {
        {{}, false, false},
        {{{"open", false}, {"connect", true}}, false, false},
        {{{"connect", true}}, true, false},
        {{{"autoOpen", true}, {"connect", false}}, true, false},
        {{{"start", true}}, false, true},
        {{{"start", false}, {"autoStart", true}}, false, false},
        {{{"autoStart", true}}, false, true},
    };
    for (const Case& c : cases)
    {
        // A new algorithm for each case, since flags survive later configurations and would leak
        // from one row into the next.
        CreateStreamIoAlgorithm<AuroraTrackingStream> algorithm;
        Properties p;
        for (const auto& [key, value] : c.params)
            p.setParam(key, value);
        algorithm.configure(&p);
        EXPECT_EQ(algorithm.openFlag(), c.open);
        EXPECT_EQ(algorithm.startFlag(), c.start);
        // Absent keys keep the flags.
        Properties unrelated;
        unrelated.setParam("hardwareDevice", "auto");
        algorithm.configure(&unrelated);
        EXPECT_EQ(algorithm.openFlag(), c.open);
        EXPECT_EQ(algorithm.startFlag(), c.start);
    }
}

// Uses a stream type whose constructor throws on demand: the second compute must report the
// failure and must not fall back on the stream of the first.
TEST(CreateStreamIoAlgorithm, ExceptionInComputeLeavesNoStreamHeld)
{
    Log::Capture log(1);
    FlakyStream::failConstruction = false;
    {
        CreateStreamIoAlgorithm<FlakyStream> algorithm;
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), 0);
        ASSERT_NE(algorithm.stream(), nullptr);
        EXPECT_EQ(FlakyStream::alive, 1);

        FlakyStream::failConstruction = true;
        algorithm.compute();
        // Cleared straight after the failing compute, before the checks, so the static flag cannot
        // spoil another test.
        FlakyStream::failConstruction = false;
        EXPECT_EQ(algorithm.status(), 1);
        EXPECT_EQ(algorithm.stream(), nullptr);
        EXPECT_EQ(FlakyStream::alive, 0); // the previous stream was not the host's: destroyed
        EXPECT_EQ(log.count(Log::Error, "CreateStreamIoAlgorithm",
                            "Could not instantiate a new Stream: out of worker threads"),
                  1U);
    }
    // After the algorithm's scope: the count would be -1 if the old stream had been destroyed
    // twice.
    EXPECT_EQ(FlakyStream::alive, 0);
}
