// Measurement-rate and range settings, and the operating volumes read from the simulator.
#include "support/StreamTestSupport.h"

#include <stream/OperatingVolume.h>

#include <gtest/gtest.h>

#include <limits>
#include <utility>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

const std::string kRateRefused =
    "Measurement rate cannot be set when connection is established. Close connection first.";
const std::string kRangeRefused =
    "Max Range cannot be set when connection is established. Close connection first.";
const std::string kVolumesFailed = "PolarisAuroraTrackingStream: query of operating volumes failed";

ndisim::Volume volume(char shape, std::array<double, 6> six)
{
    ndisim::Volume v;
    v.shape = shape;
    for (std::size_t k = 0; k < six.size(); ++k)
        v.parameters[k] = six[k];
    v.parameters[6] = 1234.5; // later parameters are not part of the name
    return v;
}

ndisim::SimulatorConfig withVolumes(SystemType type, std::vector<ndisim::Volume> volumes)
{
    ndisim::SimulatorConfig config = simulatorConfig(type);
    config.device.volumes = std::move(volumes);
    return config;
}

const std::string kCube = "9+000000+000000-005000+025000+025000+025000+000000+000000+000000+00000001";
const std::string kDome = "A+000000+000000-005000+066000+030000+030000+000000+000000+000000+00000001";

} // namespace

TEST(Volumes, OutOfRangeIndexesAreIgnoredWithoutAMessage)
{
    LogLines log;
    PolarisSerialTrackingStream serial;
    PolarisVegaTrackingStream vega;
    for (const int index : {8, -1, 100})
    {
        serial.setMeasurementRate(index);
        EXPECT_EQ(serial.measurementRate(), 5) << index;
    }
    for (const int index : {0, 3, 5, 7, -1})
    {
        vega.setMeasurementRate(index);
        EXPECT_EQ(vega.measurementRate(), 5) << index;
    }
    serial.setMaxRange(-1);
    EXPECT_EQ(serial.maxRange(), 0);
    EXPECT_EQ(log.size(), 0u) << log.dump();

    // Valid while closed; the range is not compared with volumes nobody has read yet.
    serial.setMeasurementRate(7);
    EXPECT_EQ(serial.measurementRate(), 7);
    serial.setMaxRange(9);
    EXPECT_EQ(serial.maxRange(), 9);
    EXPECT_EQ(log.size(), 0u) << log.dump();
}

TEST(Volumes, SettersAreRefusedWhileTheStreamIsInitialised)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    for (const bool started : {false, true})
    {
        SCOPED_TRACE(started ? "started" : "open");
        if (started)
        {
            ASSERT_TRUE(rig.stream->start());
        }
        rig.log.clear();
        rig.stream->setMeasurementRate(3);
        rig.stream->setMaxRange(1);
        EXPECT_EQ(rig.stream->measurementRate(), 5);
        EXPECT_EQ(rig.stream->maxRange(), 0);
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRateRefused), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRangeRefused), 1u) << rig.log.dump();
        // Out of range stays silent, also while open.
        rig.stream->setMeasurementRate(8);
        rig.stream->setMaxRange(-1);
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRateRefused), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.count(Log::Error, "NDI", kRangeRefused), 1u) << rig.log.dump();
    }
    ASSERT_TRUE(rig.stream->close());
    rig.stream->setMeasurementRate(3);
    rig.stream->setMaxRange(1);
    EXPECT_EQ(rig.stream->measurementRate(), 3);
    EXPECT_EQ(rig.stream->maxRange(), 1);
}

TEST(Volumes, TheDevicesVolumesBecomeTheRangeOptionsAndTheFirstIsSelected)
{
    StreamRig<SystemType::PolarisVega> rig(
        withVolumes(SystemType::PolarisVega, {volume('9', {0, 0, -50, 250, 250, 250}),
                                              volume('A', {0.5, -0.01, -1950, 660.25, 300, 9999.99})}));
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();

    const std::vector<std::string> names = {"Cube 0/0/-50/250/250/250",
                                            "Dome 0.5/-0.01/-1950/660.25/300/9999.99"};
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
    const auto commands = rig.commands();
    const auto sflist = indexOf(commands, "SFLIST:03");
    ASSERT_GE(sflist, 0) << joinLines(commands);
    EXPECT_EQ(indexOf(commands, "VSEL:1"), sflist + 1) << joinLines(commands);
    EXPECT_EQ(rig.sim().selectedVolume(), 1);

    // Still listed after the close, for the panel and the saved configuration.
    ASSERT_TRUE(rig.stream->close());
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
}

TEST(Volumes, TheSelectedRangeIsSentCountedFromOne)
{
    StreamRig<SystemType::Aurora> rig;
    rig.stream->setMaxRange(1);
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(linesWithPrefix(rig.commands(), "VSEL:"), std::vector<std::string>{"VSEL:2"});
    EXPECT_EQ(rig.sim().selectedVolume(), 2);
    EXPECT_EQ(rig.stream->maxRangeOptions().size(), 2u);
}

// The device's refusal fails the open: tracking in another volume than the one asked for would go unseen.
TEST(Volumes, ARangeBeyondTheVolumesIsStillSentAndItsRefusalFailsTheOpen)
{
    // The largest index a saved configuration can hold must not overflow on its way to the device.
    const std::pair<int, std::string> cases[] = {
        {5, "VSEL:6"},
        {std::numeric_limits<int>::max(), "VSEL:" + std::to_string(std::numeric_limits<int>::min())},
    };
    for (const auto& [range, command] : cases)
    {
        SCOPED_TRACE("range " + std::to_string(range));
        StreamRig<SystemType::PolarisVega> rig;
        rig.stream->setMaxRange(range);
        EXPECT_FALSE(rig.stream->open()) << rig.log.dump();
        EXPECT_FALSE(rig.stream->isInitialized());
        EXPECT_EQ(linesWithPrefix(rig.commands(), "VSEL:"), std::vector<std::string>{command});
        // ERROR23: parameter out of range.
        EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error: 35 "), 1u) << rig.log.dump();
        EXPECT_EQ(rig.log.countContaining("Operating volume " + std::to_string(range) +
                                          " could not be selected: the device answered ERROR23"),
                  1u)
            << rig.log.dump();
        EXPECT_EQ(rig.log.countContaining("it has 2 volumes (indexes 0 to 1)"), 1u) << rig.log.dump();
        EXPECT_EQ(rig.sim().selectedVolume(), 0);
    }
}

TEST(Volumes, AnErrorReplyKeepsTheVolumesOfTheLastOpenAndSelectsNone)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    const auto names = rig.stream->maxRangeOptions();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(rig.stream->close());

    ndisim::Faults faults;
    faults.errorFor = {{"SFLIST", 0x01}};
    rig.sim().setFaults(faults);
    rig.sim().clearCommandLog();
    rig.log.clear();
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    EXPECT_EQ(rig.log.count(Log::Error, "NDI", kVolumesFailed), 1u) << rig.log.dump();
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error: 1 "), 1u) << rig.log.dump();
    EXPECT_EQ(rig.stream->maxRangeOptions(), names);
    EXPECT_TRUE(linesWithPrefix(rig.commands(), "VSEL:").empty()) << joinLines(rig.commands());
}

TEST(Volumes, MalformedVolumeListsOverTheWire)
{
    StreamRig<SystemType::PolarisVega> rig;
    // Each open gets the volume text given, as the device's reply to SFLIST.
    const auto reopen = [&rig](const std::string& volumes)
    {
        ndisim::Faults faults;
        faults.replyFor = {{"SFLIST", volumes}};
        rig.sim().setFaults(faults);
        rig.sim().clearCommandLog();
        rig.log.clear();
        EXPECT_TRUE(rig.stream->open()) << rig.log.dump();
        EXPECT_TRUE(rig.stream->close());
        return rig.commands();
    };

    auto commands = reopen("2" + kCube + "\n" + kDome);
    EXPECT_EQ(rig.stream->maxRangeOptions(),
              (std::vector<std::string>{"Cube 0/0/-50/250/250/250", "Dome 0/0/-50/660/300/300"}));
    EXPECT_EQ(linesWithPrefix(commands, "VSEL:"), std::vector<std::string>{"VSEL:1"}) << joinLines(commands);

    // One character short of the second record: both volumes go, nothing is selected, the open goes on.
    commands = reopen("2" + kCube + "\n" + kDome.substr(0, kDome.size() - 1));
    EXPECT_EQ(
        rig.log.count(Log::Error, "NDI", "PolarisAuroraTrackingStream: query of operating volume 1 failed"),
        1u)
        << rig.log.dump();
    EXPECT_TRUE(rig.stream->maxRangeOptions().empty());
    EXPECT_TRUE(linesWithPrefix(commands, "VSEL:").empty()) << joinLines(commands);
    EXPECT_EQ(rig.log.count(Log::Detail, "NDI", "Full initialization complete!"), 1u) << rig.log.dump();

    // A garbled magnitude counts as 0 for its parameter only.
    std::string garbled = kCube;
    garbled.replace(23, 6, "02 5x0");
    commands = reopen("1" + garbled);
    EXPECT_EQ(rig.stream->maxRangeOptions(), std::vector<std::string>{"Cube 0/0/-50/0/250/250"});
    EXPECT_EQ(linesWithPrefix(commands, "VSEL:"), std::vector<std::string>{"VSEL:1"});

    // No volumes: the list empties and nothing is selected.
    commands = reopen("0");
    EXPECT_TRUE(rig.stream->maxRangeOptions().empty());
    EXPECT_TRUE(linesWithPrefix(commands, "VSEL:").empty()) << joinLines(commands);
    EXPECT_EQ(rig.log.countContaining("query of operating volume"), 0u) << rig.log.dump();
}

// The record layout, straight on reply texts: the cases a device (or a line) can garble.
TEST(Volumes, ReplyTextsDecodeToVolumesOrToTheFailureTheyShow)
{
    const std::string& cube = kCube;
    const std::string& dome = kDome;
    ASSERT_EQ(cube.size(), 73u);
    using Status = OperatingVolumeReply::Status;

    const auto two = parseOperatingVolumes("2" + cube + "\n" + dome);
    ASSERT_EQ(two.status, Status::Parsed);
    ASSERT_EQ(two.volumes.size(), 2u);
    EXPECT_EQ(two.volumes[0].name, "Cube 0/0/-50/250/250/250");
    EXPECT_TRUE(two.volumes[0].isCube);
    EXPECT_EQ(two.volumes[1].name, "Dome 0/0/-50/660/300/300");
    EXPECT_FALSE(two.volumes[1].isCube);
    EXPECT_EQ(two.volumes[1].parameters, (std::array<double, 6>{0, 0, -50, 660, 300, 300}));

    // A magnitude with a space or a letter counts as 0, for that parameter only; any sign but "+" is
    // negative.
    std::string garbled = cube;
    garbled.replace(16, 6, "01 000"); // parameter 2
    garbled.replace(23, 6, "02500x"); // parameter 3
    garbled[29] = '*';                // sign of parameter 4
    const auto one = parseOperatingVolumes("1" + garbled);
    ASSERT_EQ(one.status, Status::Parsed);
    EXPECT_EQ(one.volumes.at(0).name, "Cube 0/0/0/0/-250/250");

    const auto none = parseOperatingVolumes("0");
    EXPECT_EQ(none.status, Status::Parsed);
    EXPECT_TRUE(none.volumes.empty());

    // One character short of the second record: both volumes go.
    const auto cut = parseOperatingVolumes("2" + cube + "\n" + dome.substr(0, 72));
    EXPECT_EQ(cut.status, Status::RecordTruncated);
    EXPECT_EQ(cut.failedRecord, 1u);
    EXPECT_TRUE(cut.volumes.empty());

    for (const std::string& bad : std::vector<std::string>{"", "ERROR01", "A" + cube, ";", "/" + cube})
    {
        EXPECT_EQ(parseOperatingVolumes(bad).status, Status::Invalid) << bad;
    }
    // The count may go up to 10 (":" is '0' + 10); records must then follow.
    EXPECT_EQ(parseOperatingVolumes(":").status, Status::RecordTruncated);
}
