// Configuration of streams that talk to the simulator: a workspace file written from one stream
// restores another, and what reading a block does while instruments exist or the stream is open.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// Takes the stream's settings as a block of their own. Later changes to the stream do not reach
// it, so the tests can keep one as a "before" and compare.
template <typename S> Properties configurationOf(const S& stream)
{
    Properties p("stream");
    stream.configuration(&p);
    return p;
}

// A workspace file of this test alone (tests run in parallel).
std::string workspacePath()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates parallel test processes, and the test name separates tests within
    // one process. The name is available only while a test runs, so this must not be called from
    // static initialisation.
    return ::testing::TempDir() + "ndi-workspace-" + std::to_string(::getpid()) + "-" + info->name() + ".xml";
}

// The instrument of the stream that is not the main one.
template <typename S> std::string otherThanMain(const S& stream)
{
    // Returns the first instrument whose id differs from the main one, or an empty string when
    // there is none; the caller has to check for that before using the id.
    for (const auto& t : stream.instruments())
        if (t.id.ID() != stream.mainInstrumentId())
            return t.id.ID();
    return {};
}

// Carries a stream's settings through a file into a second stream, then opens that one on the same
// simulator. Equal blocks alone would not prove that the settings work, so the second half checks
// the commands and the state that the device sees.
template <SystemType Type> void workspaceRoundTrip()
{
    using StreamType = PolarisAuroraTrackingStream<Type>;
    // True for Polaris serial and for Aurora. Only these have a measurement rate, so the rate and
    // baud checks below depend on it.
    constexpr bool serial = Type != SystemType::PolarisVega;
    StreamRig<Type> rig;
    StreamType& original = *rig.stream;
    if (Type == SystemType::Aurora)
    {
        original.registerTool(romTool("spare.rom", "tool_8700449.rom", 7)); // no sensor on port 7
    }
    else
    {
        original.registerTool(romTool("a.rom", "tool_8700339.rom", 0));
        original.registerTool(romTool("b.rom", "tool_8700340.rom", 5));
    }
    // One open reads the volumes; settings change while closed.
    ASSERT_TRUE(original.open()) << rig.log.dump();
    ASSERT_TRUE(original.close());
    ASSERT_EQ(original.maxRangeOptions().size(), 2u);
    // Index 1 is the second of the two volumes asserted above. The device counts from 1, so the
    // simulator must later report volume 2. These setters have to run while the stream is closed,
    // because an open one refuses range and rate.
    original.setMaxRange(1);
    original.setMeasurementRate(4);
    original.setBinaryQueryMode(false);
    ASSERT_TRUE(original.open()) << rig.log.dump();
    ASSERT_EQ(original.numInstruments(false), 2);
    const std::string chosen = otherThanMain(original);
    ASSERT_FALSE(chosen.empty());
    // The choice needs the open stream, as the instruments to choose from come with the tool
    // set-up. Picking the one that is not main makes a restored choice differ from the default
    // one.
    original.setMainInstrumentById(chosen);

    // Taken before closing, while the chosen instrument is still the main one, since that is the
    // id the block stores.
    const Properties saved = configurationOf(original);
    ASSERT_TRUE(original.close());
    const std::string path = workspacePath();
    PropertiesXml::Error error;
    ASSERT_TRUE(PropertiesXml::writeFile(saved, path, &error)) << error.toString();
    Properties loaded;
    ASSERT_TRUE(PropertiesXml::readFile(path, loaded, &error)) << error.toString();
    std::remove(path.c_str());
    EXPECT_EQ(loaded, saved);

    StreamType restored;
    // The original is closed by now, so the device is free for a second stream. It starts from
    // defaults and gets its address and tools from the loaded block alone.
    restored.configure(&loaded);
    EXPECT_EQ(restored.hardwareDevice(), original.hardwareDevice());
    EXPECT_EQ(restored.hardwareIPPort(), original.hardwareIPPort());
    // Rate 4 set above has no effect on Vega, which stays at its default of 5.
    EXPECT_EQ(restored.measurementRate(), serial ? 4 : 5);
    EXPECT_EQ(restored.maxRange(), 1);
    const Properties again = configurationOf(restored);
    bool binary = true;
    ASSERT_TRUE(again.param("binaryQueryMode", binary));
    EXPECT_FALSE(binary);
    ASSERT_NE(again.subProperties("TrackingTargets"), nullptr);
    // The blocks are compared by content, not by address, so the pointer is checked for null
    // first.
    EXPECT_EQ(*again.subProperties("TrackingTargets"), *saved.subProperties("TrackingTargets"))
        << "names, paths and ports of the registered tools";

    // The restored stream opens the same device with the same choices.
    rig.sim().clearCommandLog();
    // The command log was emptied just before this, so the commands checked below are those of the
    // restored stream and not of the first two opens.
    ASSERT_TRUE(restored.open()) << rig.log.dump();
    EXPECT_EQ(restored.mainInstrumentId(), chosen)
        << "the main-instrument choice is applied by the tool set-up";
    EXPECT_EQ(rig.sim().selectedVolume(), 2);
    if (serial)
    {
        // Rate 4 is the fifth entry in the list of rates, 57600 baud, and is the first digit of
        // the COMM parameters.
        EXPECT_GE(indexOf(rig.commands(), "COMM:40001"), 0) << joinLines(rig.commands());
        EXPECT_EQ(rig.sim().baud(), 57600u);
    }
    SnapshotRecorder snapshots(restored);
    ASSERT_TRUE(restored.start());
    // The query command is sent by the polling, so the log can be checked for it only after a
    // first snapshot has arrived. indexOf and indexOfPrefix give -1 for a command that was not
    // sent.
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout));
    ASSERT_TRUE(restored.stop());
    EXPECT_GE(indexOfPrefix(rig.commands(), "TX:1005"), 0) << "text mode restored";
    EXPECT_EQ(indexOfPrefix(rig.commands(), "BX:"), -1);
    ASSERT_TRUE(restored.close());
}

} // namespace

TEST(ConfigWorkspace, PolarisSerialRoundTrip)
{
    workspaceRoundTrip<SystemType::PolarisSerial>();
}
TEST(ConfigWorkspace, PolarisVegaRoundTrip)
{
    workspaceRoundTrip<SystemType::PolarisVega>();
}
TEST(ConfigWorkspace, AuroraRoundTrip)
{
    workspaceRoundTrip<SystemType::Aurora>();
}

namespace
{

// An open Vega stream with tools A (main, created first) and B.
struct OpenVega
{
    // Registers the tools but leaves the stream closed; each test opens it and asserts the result.
    // The order matters, because the tool set-up makes the first tool the main instrument.
    OpenVega()
    {
        rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
        rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
    }
    // Runs the tool set-up once more, which is when a pending selection is applied. If closing
    // fails, open is not tried.
    bool reopen() { return rig.stream->close() && rig.stream->open(); }
    // Passes a block with this single key. Absent keys change nothing, so the other settings of
    // the stream stay as they are.
    void select(const std::string& id)
    {
        Properties p;
        p.setParam("selectedInstrument", id);
        rig.stream->configure(&p);
    }

    StreamRig<SystemType::PolarisVega> rig;
    // The ids end in the number found in the ROM file names registered above, so both have to be
    // changed together.
    const std::string a = "ndi-polaris-8700339";
    const std::string b = "ndi-polaris-8700340";
};

} // namespace

TEST(ConfigDevice, TrackingTargetsAreIgnoredWhileTheStreamIsOpen)
{
    OpenVega v;
    ASSERT_TRUE(v.rig.stream->open()) << v.rig.log.dump();
    const Properties before = configurationOf(*v.rig.stream);
    Properties p;
    p.addSubProperties("TrackingTargets")
        ->addSubProperties("other.rom")
        ->setParam("Path", std::string("/x.rom"));
    v.rig.stream->configure(&p);
    EXPECT_EQ(*configurationOf(*v.rig.stream).subProperties("TrackingTargets"),
              *before.subProperties("TrackingTargets"));

    // Closed again, the same block replaces them.
    ASSERT_TRUE(v.rig.stream->close());
    // The very same block is used again, so the different outcome can come only from the stream
    // being closed. One entry afterwards shows that the two earlier tools were replaced and not
    // added to.
    v.rig.stream->configure(&p);
    const Properties after = configurationOf(*v.rig.stream);
    ASSERT_EQ(after.subProperties("TrackingTargets")->numSubProperties(), 1u);
    EXPECT_NE(after.subProperties("TrackingTargets")->subProperties("other.rom"), nullptr);
}

TEST(ConfigDevice, ASelectedInstrumentInTheListBecomesMainAtOnce)
{
    OpenVega v;
    ASSERT_TRUE(v.rig.stream->open()) << v.rig.log.dump();
    ASSERT_EQ(v.rig.stream->mainInstrumentId(), v.a);
    v.select(v.b);
    EXPECT_EQ(v.rig.stream->mainInstrumentId(), v.b);
    std::string saved;
    ASSERT_TRUE(configurationOf(*v.rig.stream).param("selectedInstrument", saved));
    EXPECT_EQ(saved, v.b);

    // Applied, so no longer pending: the next set-up keeps its own choice (the first tool).
    ASSERT_TRUE(v.reopen()) << v.rig.log.dump();
    // Had the selection of B still been pending, this set-up would have applied it and B would be
    // main.
    EXPECT_EQ(v.rig.stream->mainInstrumentId(), v.a);
}

TEST(ConfigDevice, ASelectionThatChangesNothingStaysPendingForTheNextSetUp)
{
    OpenVega v;
    ASSERT_TRUE(v.rig.stream->open()) << v.rig.log.dump();
    v.rig.stream->setMainInstrumentById(v.b);
    v.select(v.b); // already main: no change, so it is kept for later
    // Moves the main instrument away again, so that B after reopening can come only from the kept
    // selection. Without it the set-up would choose A, the first tool.
    v.rig.stream->setMainInstrumentById(v.a);
    ASSERT_TRUE(v.reopen()) << v.rig.log.dump();
    EXPECT_EQ(v.rig.stream->mainInstrumentId(), v.b);
}

TEST(ConfigDevice, AnUnknownSelectionIsReportedAndTriedAgainAtTheNextSetUp)
{
    OpenVega v;
    ASSERT_TRUE(v.rig.stream->open()) << v.rig.log.dump();
    v.select("ndi-polaris-1");
    const std::string message = "setMainById: Instrument with ID ndi-polaris-1 not found";
    EXPECT_EQ(v.rig.log.count(Log::Error, "ThreadSafeInstruments", message), 1u) << v.rig.log.dump();
    EXPECT_EQ(v.rig.stream->mainInstrumentId(), v.a);
    ASSERT_TRUE(v.reopen()) << v.rig.log.dump();
    // The second report comes from the new set-up: a selection that could not be applied is kept
    // and tried again, while the default main instrument stays in place both times.
    EXPECT_EQ(v.rig.log.count(Log::Error, "ThreadSafeInstruments", message), 2u) << v.rig.log.dump();
    EXPECT_EQ(v.rig.stream->mainInstrumentId(), v.a);
}

TEST(ConfigDevice, RatesAndRangesAreRefusedWhileOpenAndTheRestGoesOn)
{
    StreamRig<SystemType::PolarisSerial> rig;
    ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
    // Two settings that an open stream refuses are put beside one that it accepts, to show that a
    // refusal does not stop the rest of the block from being read.
    Properties p;
    p.setParam("maxRange", 1);
    p.setParam("measurementRate", 3);
    p.setParam("binaryQueryMode", false);
    rig.stream->configure(&p);
    EXPECT_EQ(
        rig.log.count(Log::Error, "NDI",
                      "Max Range cannot be set when connection is established. Close connection first."),
        1u);
    EXPECT_EQ(rig.log.count(
                  Log::Error, "NDI",
                  "Measurement rate cannot be set when connection is established. Close connection first."),
              1u);
    // Range 0 and rate 5 are the defaults, so neither refused value was stored for later.
    EXPECT_EQ(rig.stream->maxRange(), 0);
    EXPECT_EQ(rig.stream->measurementRate(), 5);
    bool binary = true;
    ASSERT_TRUE(configurationOf(*rig.stream).param("binaryQueryMode", binary));
    EXPECT_FALSE(binary) << "the query mode is taken at once; it applies from the next poll";
}
