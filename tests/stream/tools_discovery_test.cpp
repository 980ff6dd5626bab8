// Discovery of wired Aurora tools, end to end: the stream over our client over a pseudo-terminal to the
// simulator with sensors plugged into chosen ports.

#include "stream/PolarisAuroraTrackingStream.h"
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <ndisim/Simulator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Zentarik;

namespace
{

// Source name that the log checks below pass to count(). The ThreadSafeInstruments message further
// down comes from another source and spells its own out.
constexpr const char* kNdi = "NDI";

// The path is built without looking at the disk, so a test can also name a file that does not
// exist to provoke a failed upload.
std::string romPath(const std::string& name)
{
    return std::string(ZNDI_TEST_DATA_DIR) + "/roms/" + name;
}

// Sets just port, tool type and part number. The remaining fields keep the simulator's defaults,
// and tests that need another channel or device number change the returned copy.
ndisim::AuroraSensor sensor(int port, const std::string& toolType, const std::string& partNumber)
{
    ndisim::AuroraSensor s;
    s.port = port;
    s.toolType = toolType;
    s.partNumber = partNumber;
    return s;
}

// The port here is the physical port a sensor is plugged into, not the position of its handle in
// the device's list. The two differ as soon as sensors do not start at port 1.
NDITrackingInstrumentInfo registered(const std::string& name, const std::string& path, int port)
{
    NDITrackingInstrumentInfo info;
    info.name = name;
    info.path = path;
    info.port = port;
    return info;
}

// Writes a handle the way the commands carry it: two upper-case hex digits with a leading zero, so
// 10 becomes "0A". Upper case matters because the results are compared with the sent text
// character by character.
std::string hex2(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// An Aurora simulator with the given sensors on a pseudo-terminal, and a stream pointed at it.
struct AuroraRig : test::StreamRig<SystemType::Aurora>
{
    // The order of the vector matters: a sensor's position in it is the sensorIndex that
    // handleOf() and unplugSensor() take, counted from 0.
    explicit AuroraRig(std::vector<ndisim::AuroraSensor> sensors) : StreamRig(configWith(std::move(sensors)))
    {
    }
    // The callbacks that tests install refer to the rig itself. This destructor runs before the
    // base class takes the stream and simulator down, so a command sent during that teardown can
    // no longer call into a rig that is partly gone.
    ~AuroraRig() { sim().setCommandObserver(nullptr); }

    // Static because it runs in the constructor's initialiser list, before the base class that
    // receives the result exists.
    static ndisim::SimulatorConfig configWith(std::vector<ndisim::AuroraSensor> sensors)
    {
        ndisim::SimulatorConfig config = test::simulatorConfig(SystemType::Aurora);
        config.device.sensors = std::move(sensors);
        return config;
    }

    // The handle the device gave the sensor of that configuration index.
    int handleOf(int sensorIndex)
    {
        // Handles are looked up on the device at the time of the call, so this gives an answer
        // only after the device has allocated them. A sensor pulled out later is still found as
        // long as its handle stays allocated.
        for (const ndisim::HandleInfo& h : sim().handles())
        {
            if (h.wired && h.sensorIndex == sensorIndex)
            {
                return h.handle;
            }
        }
        // FAIL() cannot be used in a function that returns a value, so the failure is recorded and
        // the test carries on with -1, which matches no real handle.
        ADD_FAILURE() << "sensor " << sensorIndex << " has no handle";
        return -1;
    }

    // The commands the device received from the first PHSR on (the tool set-up), CRC removed.
    std::vector<std::string> setUpCommands() const
    {
        const std::vector<std::string> all = test::receivedCommands(tracker.sim());
        // Kept signed because a negative index means that no PHSR was received. An unsigned type
        // would turn that into a huge offset.
        const std::ptrdiff_t first = test::indexOfPrefix(all, "PHSR");
        // Without a PHSR the result is empty instead of an iterator before begin(). Otherwise
        // everything after the first PHSR is included, even commands sent when the line is closed
        // again.
        return first < 0 ? std::vector<std::string>{}
                         : std::vector<std::string>(all.begin() + first, all.end());
    }

    // Compares whole lines, so the handle and any option must be part of the text: "PENA:0A" does
    // not count a "PENA:0AD".
    std::size_t countOf(const std::string& line) const
    {
        const auto lines = setUpCommands();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Runs `action` once, when the stream has sent the command `name` and it has been answered.
    void onceAfter(const std::string& name, std::function<void()> action)
    {
        // The flag lives on the heap because std::function may copy the callback. A bool captured
        // by value would be read-only in this lambda, and each copy would have its own.
        auto done = std::make_shared<bool>(false);
        sim().setCommandObserver(
            [=](const ndisim::LoggedCommand& command)
            {
                // Commands from in-memory clients are ignored, so the action cannot be set off by
                // another client that a test opens beside the stream.
                if (!*done && command.name == name && command.endpoint != ndisim::EndpointKind::Memory)
                {
                    *done = true;
                    // The flag is already set at this point, so a command that the action itself
                    // causes cannot start it a second time.
                    action();
                }
            });
    }

    std::map<std::string, TrackingInstrument> instrumentsById() const
    {
        std::map<std::string, TrackingInstrument> byId;
        for (const TrackingInstrument& instrument : stream->instruments())
        {
            // emplace() keeps the first entry when an ID repeats, so two instruments with one ID
            // make the map smaller than the list. The size checks in the tests therefore also
            // prove that the IDs are distinct.
            byId.emplace(instrument.id.ID(), instrument);
        }
        return byId;
    }
};

} // namespace

// Two numberings meet in this test. "Tool in port" counts handles from 0 in list order, while
// "Physical port" is the socket of the sensor, so sensor index 1 is port 1 in the first kind of
// message and port 2 in the second.
TEST(AuroraDiscovery, OccupiedHandlesAreListedAndFreeOnesSkippedButCounted)
{
    AuroraRig rig({sensor(1, "02010000", "8700340"), sensor(2, "01000000", "8700339"),
                   sensor(3, "01000000", "8700449")});
    // The second sensor is pulled out after INIT: its handle stays allocated, without a tool.
    rig.onceAfter("VSEL", [&] { rig.sim().unplugSensor(1); });
    ASSERT_TRUE(rig.stream->open());

    EXPECT_EQ(rig.log.count(1, kNdi, "Querying connected NDI tools..."), 1u);
    // The count covers allocated handles, so the one whose sensor was pulled out is still among
    // the three.
    EXPECT_EQ(rig.log.count(1, kNdi, "Found 3 ports."), 1u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Tool in port 0!"), 1u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Tool in port 1!"), 0u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Tool in port 2!"), 1u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 1!"), 1u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 2!"), 0u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 3!"), 1u);
    // The wording, including "initialized", has to match the logged text exactly, since count() is
    // given the whole message.
    for (const char* line : {"Trying to initialized tool in port 2...", "Enabling tool in port 2...",
                             "Obtaining tool meta data, port 2..."})
    {
        EXPECT_EQ(rig.log.count(1, kNdi, line), 1u) << line;
    }
    for (const char* line : {"Trying to initialized tool in port 1...", "Enabling tool in port 1...",
                             "Obtaining tool meta data, port 1..."})
    {
        EXPECT_EQ(rig.log.count(1, kNdi, line), 0u) << line;
    }

    // Works although the sensor is unplugged, because its handle is still allocated and keeps its
    // sensor index.
    const std::string free = hex2(rig.handleOf(1));
    for (const std::string& line : rig.setUpCommands())
    {
        // The colon anchors the search at the start of a command's argument, so the same two
        // digits further along in a line do not count as this handle.
        EXPECT_EQ(line.find(":" + free), std::string::npos) << "nothing is sent for a free handle: " << line;
    }
    const std::string first = hex2(rig.handleOf(0));
    const std::string third = hex2(rig.handleOf(2));
    // Fixes the order as well as the content: one handle goes through query, PINIT, PENA and
    // second query before the next one starts. As the whole list is compared, it also shows that
    // no PVWR is sent when no tool is registered.
    EXPECT_EQ(
        rig.setUpCommands(),
        (std::vector<std::string>{"PHSR:00", "PHINF:" + first + "0020", "PINIT:" + first,
                                  "PENA:" + first + "D", "PHINF:" + first + "0025", "PHINF:" + third + "0020",
                                  "PINIT:" + third, "PENA:" + third + "D", "PHINF:" + third + "0025"}));

    const auto byId = rig.instrumentsById();
    // A fatal check, because at() further down would throw on a missing ID and hide the real
    // cause.
    ASSERT_EQ(byId.size(), 2u);
    ASSERT_EQ(byId.count("ndi-aurora-1-8700340"), 1u);
    ASSERT_EQ(byId.count("ndi-aurora-3-8700449"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-1-8700340").id.name(), "Probe");
    EXPECT_EQ(byId.at("ndi-aurora-1-8700340").id.modelNumber(), "8700340");
    EXPECT_EQ(byId.at("ndi-aurora-3-8700449").id.name(), "Reference");
    EXPECT_TRUE(byId.at("ndi-aurora-3-8700449").active);
    // Checks the state in the device itself, not just the commands sent. The handleOf() calls
    // above have already reported a failure if either sensor had no handle, so these loops do have
    // something to check.
    for (int sensorIndex : {0, 2})
    {
        for (const ndisim::HandleInfo& h : rig.sim().handles())
        {
            if (h.sensorIndex == sensorIndex)
            {
                EXPECT_TRUE(h.enabled);
                EXPECT_EQ(h.priority, 'D');
            }
        }
    }
}

// Each handle starts in a different state: the first untouched, the second initialised, the third
// initialised and enabled. The stream must send PINIT and PENA, PENA alone, and neither.
TEST(AuroraDiscovery, StatusBitsOfTheHandleListDecidePinitAndPena)
{
    AuroraRig rig({sensor(1, "02010000", "P1"), sensor(2, "02010000", "P2"), sensor(3, "02010000", "P3")});
    // Before the set-up, another client initialises the second handle and enables the third.
    rig.onceAfter("VSEL",
                  [&]
                  {
                      // This has to happen before the stream's PHSR, because the status bits it
                      // acts on are read from that reply. VSEL is answered earlier, which makes it
                      // a usable hook.
                      ndisim::InMemoryEndpoint& other = rig.sim().openInMemory();
                      for (const std::string& command :
                           {"PINIT " + hex2(rig.handleOf(1)), "PINIT " + hex2(rig.handleOf(2)),
                            "PENA " + hex2(rig.handleOf(2)) + "D"})
                      {
                          // The space after the command name selects the form without a CRC, so a
                          // carriage return is enough to finish it. It also keeps these lines
                          // apart from the stream's own, which use a colon and are what countOf()
                          // looks for.
                          other.write(command + "\r");
                          // Just the first four characters are compared because a CRC follows the
                          // reply text.
                          EXPECT_EQ(other.readReply().substr(0, 4), "OKAY") << command;
                      }
                  });
    ASSERT_TRUE(rig.stream->open());

    const std::string a = hex2(rig.handleOf(0)), b = hex2(rig.handleOf(1)), c = hex2(rig.handleOf(2));
    EXPECT_EQ(rig.countOf("PINIT:" + a), 1u);
    EXPECT_EQ(rig.countOf("PENA:" + a + "D"), 1u);
    EXPECT_EQ(rig.countOf("PINIT:" + b), 0u);
    EXPECT_EQ(rig.countOf("PENA:" + b + "D"), 1u);
    EXPECT_EQ(rig.countOf("PINIT:" + c), 0u);
    EXPECT_EQ(rig.countOf("PENA:" + c + "D"), 0u);
    // Both messages are logged for every handle, even where the command is left out. The log alone
    // therefore cannot show whether PINIT or PENA was sent, which is why the commands are counted
    // above.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(rig.log.count(1, kNdi, "Trying to initialized tool in port " + std::to_string(i) + "..."),
                  1u);
        EXPECT_EQ(rig.log.count(1, kNdi, "Enabling tool in port " + std::to_string(i) + "..."), 1u);
    }
    EXPECT_EQ(rig.stream->instruments().size(), 3u);
    EXPECT_EQ(rig.log.countContaining("NDI Tracking System Error"), 0u);
}

// Runs the table through a real discovery, so the expected names include the numbers given to
// repeated types. The pure mapping is tested separately in the identity tests.
TEST(AuroraDiscovery, ToolTypeTable)
{
    struct Row
    {
        const char* toolType; // first 8 characters of the tool information
        const char* partNumber;
        const char* name;
    };
    // The order of the rows is part of the expectation. The third row is the first "Wire" and
    // keeps the bare name, so the fourth becomes "Wire 1"; inserting or moving a row can change
    // the numbers of later rows with the same type.
    const std::vector<Row> rows = {
        {"01000000", "8700449", "Reference"},  {"02100000", "610003AAA", "Stylus"},
        {"02100000", "610036C3", "Wire"}, // "021" without 3AAA is not a stylus
        {"02200000", "610036C3", "Wire 1"},    {"02200000", "610003AAA", "Probe"}, // 3AAA needs "021"
        {"02000000", "8700340", "Probe 1"},    {"03000000", "8700341", "Switch"},
        {"05000000", "8700342", "Microscope"}, {"07000000", "8700343", "Calibration Device"},
        {"08000000", "8700344", "Strober"},    {"0A000000", "8700345", "C-Arm"},
        {"0B000000", "8700346", "Catheter"},   {"0a000000", "8700347", "Unknown"}, // case-sensitive
        {"0C000000", "8700348", "Unknown 1"},  {"10000000", "36C3", "Unknown 2"},
    };
    std::vector<ndisim::AuroraSensor> sensors;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        // Ports run from 1 upwards, one per row, which keeps the IDs distinct even where part
        // numbers repeat, such as 610036C3 in rows three and four.
        sensors.push_back(sensor(static_cast<int>(i) + 1, rows[i].toolType, rows[i].partNumber));
    }
    AuroraRig rig(sensors);
    ASSERT_TRUE(rig.stream->open());

    const auto byId = rig.instrumentsById();
    EXPECT_EQ(byId.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        // Rebuilds the ID from the row: index 2 sits on port 3 and gives "ndi-aurora-3-610036C3".
        const std::string id = "ndi-aurora-" + std::to_string(i + 1) + "-" + rows[i].partNumber;
        SCOPED_TRACE(std::string(rows[i].toolType) + " / " + rows[i].partNumber);
        ASSERT_EQ(byId.count(id), 1u) << id;
        EXPECT_EQ(byId.at(id).id.name(), rows[i].name);
        EXPECT_EQ(byId.at(id).id.modelNumber(), rows[i].partNumber);
    }
}

// Each type has its own count. The probe on port 3 does not use up a stylus number, so the stylus
// on port 4 is "Stylus 2".
TEST(AuroraDiscovery, NamesAreUniqueWithinARunAndRestartAtTheNextOpen)
{
    AuroraRig rig({sensor(1, "02100000", "610003AAA"), sensor(2, "02100000", "610003AAA"),
                   sensor(3, "02000000", "8700340"), sensor(4, "02100000", "610003AAA")});
    const std::map<std::string, std::string> expected = {{"ndi-aurora-1-610003AAA", "Stylus"},
                                                         {"ndi-aurora-2-610003AAA", "Stylus 1"},
                                                         {"ndi-aurora-3-8700340", "Probe"},
                                                         {"ndi-aurora-4-610003AAA", "Stylus 2"}};
    // The second pass would find "Stylus 3" on port 1 if the counts survived a close. Instruments
    // must be gone after each close for the same reason: the next open builds the list afresh.
    for (int open = 0; open < 2; ++open)
    {
        SCOPED_TRACE("open " + std::to_string(open + 1));
        ASSERT_TRUE(rig.stream->open());
        std::map<std::string, std::string> names;
        for (const auto& [id, instrument] : rig.instrumentsById())
        {
            names[id] = instrument.id.name();
        }
        EXPECT_EQ(names, expected);
        ASSERT_TRUE(rig.stream->close());
        EXPECT_TRUE(rig.stream->instruments().empty());
    }
}

// The sensors sit on ports 2, 4 and 5 as handles 0, 1 and 2, so matching by list position instead
// of physical port would pick the wrong tools.
TEST(AuroraDiscovery, RegisteredToolsAreMatchedByPhysicalPort)
{
    AuroraRig rig({sensor(2, "02010000", "8700340"), sensor(4, "02010000", "8700340"),
                   sensor(5, "02010000", "8700341")});
    const std::string pointer = romPath("tool_8700339.rom");
    const std::string missing = romPath("no_such_tool.rom");
    rig.stream->registerTool(registered("My Pointer", pointer, 2));
    // No sensor is on port 7, so this registration must neither upload anything nor create an
    // instrument.
    rig.stream->registerTool(registered("Nowhere", romPath("tool_8700340.rom"), 7));
    // Competes with "My Pointer" for the same port. The earlier registration wins, so the order of
    // these calls matters.
    rig.stream->registerTool(registered("Second on 2", romPath("tool_8700449.rom"), 2));
    rig.stream->registerTool(registered("Broken", missing, 5));
    ASSERT_TRUE(rig.stream->open());

    // Port 2: the first registration for it uploads its file and keeps its name; the device now
    // reports the file's part number.
    const int onTwo = rig.handleOf(0);
    std::vector<std::uint8_t> bytes;
    {
        std::ifstream in(pointer, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The device image is 1024 bytes. A shorter file is compared as if padded with zeros; a test
    // file must not be longer, because copy() does not check the size of the array.
    std::array<std::uint8_t, 1024> image{};
    std::copy(bytes.begin(), bytes.end(), image.begin());
    for (const ndisim::HandleInfo& h : rig.sim().handles())
    {
        if (h.handle == onTwo)
        {
            EXPECT_EQ(h.rom, image);
        }
    }
    const auto lines = rig.setUpCommands();
    const auto writes = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return line.rfind("PVWR:", 0) == 0; });
    // A full image is 1024 bytes, sent in blocks of 64, hence 16 writes. This total and the count
    // for one handle below agree, so no write went elsewhere.
    EXPECT_EQ(writes, 16) << "only the tool on port 2 gets a file";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line)
                            { return line.rfind("PVWR:" + hex2(onTwo), 0) == 0; }),
              16);
    EXPECT_EQ(rig.log.count(2, kNdi, "ROM file for My Pointer uploaded from " + pointer), 1u);
    EXPECT_EQ(rig.log.count(4, kNdi, "ROM file for Broken could not be uploaded from " + missing), 1u);
    EXPECT_EQ(rig.log.countContaining("Nowhere"), 1u) << "only its registration line";
    EXPECT_EQ(rig.log.countContaining("Second on 2"), 1u) << "only its registration line";

    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.size(), 3u);
    // The sensor was configured with 8700340, but the ID carries 8700339 from the uploaded file.
    // The part number must therefore be read after the upload.
    ASSERT_EQ(byId.count("ndi-aurora-2-8700339"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-2-8700339").id.name(), "My Pointer");
    ASSERT_EQ(byId.count("ndi-aurora-4-8700340"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-4-8700340").id.name(), "Probe") << "a kept name takes no type number";
    ASSERT_EQ(byId.count("ndi-aurora-5-8700341"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-5-8700341").id.name(), "Broken") << "a failed upload still lists the tool";
    EXPECT_TRUE(byId.at("ndi-aurora-5-8700341").active);
}

// The sensor on port 2 is deliberately first, so that handle order and port order differ. Handle
// index 1 is channel 0 of port 1, and index 2 is its channel 1.
TEST(AuroraDiscovery, BothChannelsOfADualSensorAreListedAndTheFileGoesToChannelZero)
{
    auto channelOf = [](int port, int channel, const std::string& partNumber)
    {
        ndisim::AuroraSensor s = sensor(port, "02010000", partNumber);
        s.channel = channel;
        return s;
    };
    AuroraRig rig({channelOf(2, 0, "610029"), channelOf(1, 0, "610066"), channelOf(1, 1, "610066")});
    rig.stream->registerTool(registered("Needle", romPath("tool_8700339.rom"), 1));
    Properties selected;
    // The selection names the part number from the file, not the sensor's 610066. It can match
    // only if the instrument's ID is formed after the upload.
    selected.setParam("selectedInstrument", std::string("ndi-aurora-1-8700339"));
    rig.stream->configure(&selected);
    ASSERT_TRUE(rig.stream->open());

    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.size(), 3u);
    // Channel 0 of port 1 took the file (and so the file's part number) and keeps its name.
    ASSERT_EQ(byId.count("ndi-aurora-1-8700339"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-1-8700339").id.name(), "Needle");
    ASSERT_EQ(byId.count("ndi-aurora-1-610066-ch1"), 1u);
    // The tool on port 2 comes first and takes "Probe". "Needle" uses no number, so channel 1 is
    // the second probe to be named and becomes "Probe 1".
    EXPECT_EQ(byId.at("ndi-aurora-1-610066-ch1").id.name(), "Probe 1");
    EXPECT_EQ(byId.at("ndi-aurora-1-610066-ch1").id.modelNumber(), "610066");
    EXPECT_TRUE(byId.at("ndi-aurora-1-610066-ch1").active);
    ASSERT_EQ(byId.count("ndi-aurora-2-610029"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-2-610029").id.name(), "Probe");
    const auto lines = rig.setUpCommands();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line)
                            { return line.rfind("PVWR:" + hex2(rig.handleOf(1)), 0) == 0; }),
              16);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("PVWR:", 0) == 0; }),
              16)
        << "channel 1 gets no file";
    // The tool on port 2 is first in the list, so getting this one shows that the selection made
    // before open() was applied.
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-aurora-1-8700339");
    // "already" is part of the duplicate-ID warning. The "-ch1" suffix keeps the two channels
    // apart, so no warning may appear.
    EXPECT_EQ(rig.log.countContaining("already"), 0u) << rig.log.dump();
}

TEST(AuroraDiscovery, HandlesThatStillFormOneIdAreAllListedWithOneWarningEach)
{
    // Three sensors report the same port, channel and part number.
    AuroraRig rig(
        {sensor(3, "02010000", "610066"), sensor(3, "02010000", "610066"), sensor(3, "02010000", "610066")});
    ASSERT_TRUE(rig.stream->open());
    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.size(), 3u);
    EXPECT_EQ(byId.count("ndi-aurora-3-610066"), 1u);
    EXPECT_EQ(byId.count("ndi-aurora-3-610066-dup2"), 1u);
    EXPECT_EQ(byId.count("ndi-aurora-3-610066-dup3"), 1u);
    // The warning names the position in the handle list, 1 here and 2 in the next one, while the 3
    // inside the ID is the physical port.
    EXPECT_EQ(rig.log.count(Log::Warning, kNdi,
                            "Instrument ID ndi-aurora-3-610066 is already taken; the tool in port 1 is "
                            "tracked as ndi-aurora-3-610066-dup2"),
              1u);
    EXPECT_EQ(rig.log.count(Log::Warning, kNdi,
                            "Instrument ID ndi-aurora-3-610066 is already taken; the tool in port 2 is "
                            "tracked as ndi-aurora-3-610066-dup3"),
              1u);
    EXPECT_EQ(rig.log.countContaining("already"), 2u) << "no second report from the list: " << rig.log.dump();
}

// The first two characters of the device number take the place of the missing tool type:
// "0B5A0C11" gives "Catheter" and "3A8D2C0F" matches no type. The third sensor, again "0B",
// becomes "Catheter 1".
TEST(AuroraDiscovery, ToolWithoutToolInformationIsTypedByItsDeviceNumber)
{
    // Tool information "00000000" + 12 spaces + "00000000000": no information at all.
    auto blank = [](int port, const std::string& deviceNumber)
    {
        ndisim::AuroraSensor s = sensor(port, "00000000", "8700340");
        s.manufacturerId = "            ";
        s.toolRevision = "000";
        s.serialNumber = "00000000";
        s.deviceNumber = deviceNumber;
        return s;
    };
    AuroraRig rig({blank(1, "0B5A0C11"), blank(2, "3A8D2C0F"), blank(3, "0B000000")});
    ASSERT_TRUE(rig.stream->open());
    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.size(), 3u);
    EXPECT_EQ(byId.at("ndi-aurora-1-8700340").id.name(), "Catheter");
    EXPECT_EQ(byId.at("ndi-aurora-2-8700340").id.name(), "Unknown");
    EXPECT_EQ(byId.at("ndi-aurora-3-8700340").id.name(), "Catheter 1");
}

// An empty part number is not an error: the tool is still listed and typed, and its ID simply
// stops after the port's dash.
TEST(AuroraDiscovery, MissingPartNumberGivesAnIdEndingInADash)
{
    AuroraRig rig({sensor(3, "02010000", ""), sensor(6, "01000000", "  8700449")});
    ASSERT_TRUE(rig.stream->open());
    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.count("ndi-aurora-3-"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-3-").id.modelNumber(), "");
    EXPECT_EQ(byId.at("ndi-aurora-3-").id.name(), "Probe");
    ASSERT_EQ(byId.count("ndi-aurora-6-8700449"), 1u) << "the part number is trimmed";
}

// The handle list still says occupied, so the tool is processed, but the later query finds nothing
// there. Port and part number then fall back to 0 and empty, giving "ndi-aurora-0-", and the open
// still succeeds.
TEST(AuroraDiscovery, HandleThatTurnsUnoccupiedGetsPortZeroAndTypeUnknown)
{
    AuroraRig rig({sensor(4, "02100000", "610003AAA"), sensor(5, "01000000", "8700449")});
    // Pulled out right after the handle list was read.
    rig.onceAfter("PHSR", [&] { rig.sim().unplugSensor(0); });
    ASSERT_TRUE(rig.stream->open());

    EXPECT_EQ(rig.log.count(1, kNdi, "Tool in port 0!"), 1u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 4!"), 0u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 0!"), 0u);
    EXPECT_EQ(rig.log.count(1, kNdi, "Physical port is 5!"), 1u);
    const auto byId = rig.instrumentsById();
    ASSERT_EQ(byId.size(), 2u);
    ASSERT_EQ(byId.count("ndi-aurora-0-"), 1u);
    EXPECT_EQ(byId.at("ndi-aurora-0-").id.name(), "Unknown");
    EXPECT_EQ(byId.at("ndi-aurora-5-8700449").id.name(), "Reference");
}

// A configured selection is used by one open only. The second open has none left and falls back to
// the first instrument in the list.
TEST(AuroraDiscovery, PendingMainInstrumentIsAppliedAndCleared)
{
    AuroraRig rig({sensor(1, "02010000", "8700340"), sensor(2, "01000000", "8700449")});
    Properties selected;
    selected.setParam("selectedInstrument", std::string("ndi-aurora-2-8700449"));
    rig.stream->configure(&selected);
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-aurora-2-8700449");
    ASSERT_TRUE(rig.stream->close());
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-aurora-1-8700340");
    ASSERT_TRUE(rig.stream->close());

    // Discovery passes even an empty choice on, which names no instrument.
    Properties empty;
    empty.setParam("selectedInstrument", std::string());
    rig.stream->configure(&empty);
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.log.count(4, "ThreadSafeInstruments", "setMainById: Instrument with ID  not found"), 1u);
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-aurora-1-8700340");
    ASSERT_TRUE(rig.stream->close());
    ASSERT_TRUE(rig.stream->open());
    // The count covers the whole test, so it also shows that the valid selection at the start was
    // applied without a complaint.
    EXPECT_EQ(rig.log.countContaining("setMainById"), 1u) << "the empty choice was cleared too";
}

// The tool on port 1 is handled before the failure on port 2. The instrument list must still end
// up empty, so a failed open leaves no partial result behind.
TEST(AuroraDiscovery, RegisteredFileWithAPartNumberTooLargeFailsTheOpen)
{
    AuroraRig rig({sensor(1, "02010000", "8700340"), sensor(2, "01000000", "8700449")});
    rig.stream->registerTool(registered("Huge", romPath("part_too_large.rom"), 2));
    EXPECT_FALSE(rig.stream->open());

    EXPECT_EQ(rig.log.countContaining("Error during initalization of the NDI tracking system: "), 1u);
    // The message must carry the offending digits. 99999999999 does not fit a 32-bit integer,
    // whose largest value is 2147483647.
    EXPECT_EQ(rig.log.countContaining("99999999999"), 1u);
    EXPECT_TRUE(rig.stream->instruments().empty());
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
    const auto lines = rig.setUpCommands();
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "COMM:00000") << "the line was reset and closed";
}

// An empty handle list is a valid reply, so the search itself completes and logs its count. The
// open then fails because a tracker without instruments has nothing to deliver.
TEST(AuroraDiscovery, NoSensorsFailsTheOpen)
{
    AuroraRig rig({});
    EXPECT_FALSE(rig.stream->open());
    EXPECT_EQ(rig.log.count(1, kNdi, "Found 0 ports."), 1u);
    EXPECT_EQ(rig.log.count(4, kNdi, "No tracking instruments available!"), 1u);
}
