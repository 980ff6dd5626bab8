// Passive tools of the Polaris streams, end to end: the stream over our client over loopback TCP (and a
// pseudo-terminal for the serial stream) to the simulator, which learns each uploaded image.

#include "stream/PolarisAuroraTrackingStream.h"
#include "support/StreamTestSupport.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <ndi/Replies.h>
#include <ndisim/Simulator.h>

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace Zentarik;
using namespace std::chrono_literals;

namespace
{

// Category the stream's own messages are counted under. Messages of the instrument list come under
// "ThreadSafeInstruments", so those checks spell that category out.
constexpr const char* kNdi = "NDI";
// Tail of the registration message; the tests put "Instrument " and the tool's name in front, so
// the leading blank belongs to the text.
const std::string kRegistered =
    " registered to instrument list. Instrument will be loaded when opening stream.";
// Expected at level 3 once per registered tool that ends up with the reserved number, also when
// its part-number field could not be read. The dummy tool carries the same number but must not
// cause this message.
const std::string kReserved =
    "The part number 999999999 is reserved for internal purposes. Consider using another part number.";

std::string romPath(const std::string& name)
{
    return std::string(ZNDI_TEST_DATA_DIR) + "/roms/" + name;
}

using Image = std::array<std::uint8_t, 1024>;

// What the device must have learnt from a file: its first 1024 bytes, zero-padded.
Image expectedImage(const std::vector<std::uint8_t>& bytes)
{
    // The braces zero the whole array, which supplies the padding: a 600 byte file leaves 424 zero
    // bytes behind it, an empty one leaves the image all zero.
    Image image{};
    // The smaller of both sizes bounds the copy, so a 1025 byte file loses its last byte instead
    // of writing past the image.
    std::copy_n(bytes.begin(), std::min(bytes.size(), image.size()), image.begin());
    return image;
}

// A file that cannot be opened gives an empty vector and no failure here; a wrong path shows up
// later, as a mismatch in the caller's comparison.
std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> resourceBytes(const char* path)
{
    QFile file(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function that returns one. After a failure the caller goes on with whatever could be read.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const QByteArray data = file.readAll();
    return {data.begin(), data.end()};
}

// Writes two upper-case digits per byte, high nibble first, the form in which PVWR carries its
// data: the bytes 0x0A 0xFF become "0AFF".
std::string hexOf(const std::uint8_t* bytes, std::size_t size)
{
    std::string hex;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (std::size_t i = 0; i < size; ++i)
    {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        hex += digits;
    }
    return hex;
}

// No test here passes a port, so the tools are registered with -1.
NDITrackingInstrumentInfo tool(const std::string& name, const std::string& path, int port = -1)
{
    NDITrackingInstrumentInfo info;
    info.name = name;
    info.path = path;
    info.port = port;
    return info;
}

using VegaRig = test::StreamRig<SystemType::PolarisVega>;

// Changes nothing but the handle limit of the usual Vega simulator, so that a test can run out of
// handles: with a count of 2 the third tool's request is refused.
ndisim::SimulatorConfig vegaWithPassiveHandles(unsigned count)
{
    ndisim::SimulatorConfig config = test::simulatorConfig(SystemType::PolarisVega);
    config.device.maxPassiveHandles = count;
    return config;
}

// Formats a handle the way the commands carry it, with a leading zero: 10 becomes "0A".
// Comparisons and prefix searches depend on this width.
std::string hex2(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Keeps the simulator's order, which the tests rely on: handles[i] is taken to belong to the i-th
// tool that was given a handle. A tool whose upload failed still occupies its entry, so later
// tools do not move up.
std::vector<ndisim::HandleInfo> passiveHandles(const ndisim::Simulator& sim)
{
    std::vector<ndisim::HandleInfo> result;
    for (const ndisim::HandleInfo& h : sim.handles())
    {
        if (!h.wired)
        {
            result.push_back(h);
        }
    }
    return result;
}

// Keeps the order of the list, so comparing the result with a fixed vector checks the order of the
// instruments as well as their presence.
std::vector<std::string> idsOf(const std::vector<TrackingInstrument>& instruments)
{
    std::vector<std::string> ids;
    for (const TrackingInstrument& instrument : instruments)
    {
        ids.push_back(instrument.id.ID());
    }
    return ids;
}

// Expects the 16 PVWR commands of one upload to a handle, in address order, carrying the image.
void expectUpload(const std::vector<std::string>& commands, int handle, const Image& image)
{
    // Handle digits in the prefix separate this upload from those of other tools. A repeated or
    // missing chunk changes the count checked next.
    const std::vector<std::string> writes = test::linesWithPrefix(commands, "PVWR:" + hex2(handle));
    // Keeps writes[chunk] below within bounds. ASSERT leaves this helper only; the calling test
    // carries on after the failure.
    ASSERT_EQ(writes.size(), 16u);
    for (std::size_t chunk = 0; chunk < 16; ++chunk)
    {
        char address[8];
        // Addresses count bytes in four hex digits: chunk 1 is at 0040, chunk 2 at 0080 and the
        // last one, 15 * 64 = 960, at 03C0.
        std::snprintf(address, sizeof address, "%04zX", chunk * 64);
        // A complete line has 139 characters: 5 for the command name and colon, 2 for the handle,
        // 4 for the address and 128 for 64 bytes in hex.
        EXPECT_EQ(writes[chunk], "PVWR:" + hex2(handle) + address + hexOf(image.data() + chunk * 64, 64));
    }
}

// Asks the device directly (an in-memory endpoint beside the stream's connection) which handles a
// text frame reports, and how.
std::map<int, ndi::TxKind> handlesSeenByDevice(ndisim::Simulator& sim)
{
    ndisim::InMemoryEndpoint& probe = sim.openInMemory();
    // The option 0001 asked for here must be the one handed to decodeTx below, since the decoder
    // is told by it how to read the reply.
    probe.write("TX 0001\r");
    std::string reply = probe.readReply(5s);
    std::map<int, ndi::TxKind> seen;
    // Without this check the subtraction below would wrap round for a reply under five characters,
    // because sizes are unsigned, and resize would ask for an enormous string.
    if (reply.size() < 5)
    {
        ADD_FAILURE() << "no TX reply";
        return seen;
    }
    // Four CRC digits and the carriage return make five characters; the decoder gets the bare
    // reply.
    reply.resize(reply.size() - 5); // CRC and CR
    auto tx = std::make_unique<ndi::TxReply>();
    EXPECT_TRUE(ndi::decodeTx(reply.data(), reply.size(), 0x0001, *tx)) << reply;
    for (int i = 0; i < tx->handleCount; ++i)
    {
        seen[tx->handles[i].handle] = tx->handles[i].kind;
    }
    return seen;
}

} // namespace

TEST(PassiveTools, RegisteredToolsAreUploadedEnabledListedAndSeenByTheDevice)
{
    VegaRig rig;
    const std::vector<std::string> files = {"tool_8700339.rom", "tool_8700340.rom", "tool_8700449.rom"};
    rig.stream->registerTool(tool("Pointer", romPath(files[0])));
    rig.stream->registerTool(tool("Reference", romPath(files[1])));
    rig.stream->registerTool(tool("Drill", romPath(files[2])));
    for (const char* name : {"Pointer", "Reference", "Drill"})
    {
        EXPECT_EQ(rig.log.count(2, kNdi, "Instrument " + std::string(name) + kRegistered), 1u) << name;
    }
    // Checked before open(), while the log can hold nothing but what registration itself caused.
    EXPECT_TRUE(rig.sim().commandLog().empty()) << "registration never talks to the device";

    ASSERT_TRUE(rig.stream->open());

    const std::vector<std::string> commands = test::receivedCommands(rig.sim());
    // PHSR:01 marks where tool set-up begins. The comparison further down takes the lines directly
    // behind it, so a stray command between two tools, or a different order of steps, fails the
    // test.
    const auto setUp = std::find(commands.begin(), commands.end(), "PHSR:01");
    ASSERT_NE(setUp, commands.end());
    const std::vector<ndisim::HandleInfo> handles = passiveHandles(rig.sim());
    ASSERT_EQ(handles.size(), 3u);

    // Per tool: request, 16 chunks, initialise, enable - one tool after the other.
    std::vector<std::string> expected;
    // Each round adds 1 request, 16 writes, 1 PINIT and 1 PENA, that is 19 lines per tool and 57
    // for the three.
    for (std::size_t t = 0; t < 3; ++t)
    {
        // The number comes from the simulator instead of being fixed here, so the test does not
        // depend on how the device numbers its handles.
        const int h = handles[t].handle;
        expected.push_back("PHRQ:*********1****");
        const Image image = expectedImage(fileBytes(romPath(files[t])));
        for (std::size_t chunk = 0; chunk < 16; ++chunk)
        {
            char address[8];
            std::snprintf(address, sizeof address, "%04zX", chunk * 64);
            expected.push_back("PVWR:" + hex2(h) + address + hexOf(image.data() + chunk * 64, 64));
        }
        expected.push_back("PINIT:" + hex2(h));
        expected.push_back("PENA:" + hex2(h) + "D");

        // The lines sent and the image the device assembled from them are checked separately: the
        // first shows the protocol, the second its effect.
        EXPECT_EQ(handles[t].rom, image) << files[t];
        EXPECT_TRUE(handles[t].initialised);
        EXPECT_TRUE(handles[t].enabled);
        // The letter at the end of the PENA line comes back as the priority of the handle.
        EXPECT_EQ(handles[t].priority, 'D');
    }
    EXPECT_EQ(std::vector<std::string>(setUp + 1, setUp + 1 + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    // Counts over the whole log, not just the range compared above; a dummy tool set up later
    // would show as a fourth request.
    EXPECT_TRUE(test::linesWithPrefix(commands, "PHRQ").size() == 3u)
        << "no dummy tool when tools are listed";

    const std::vector<TrackingInstrument> instruments = rig.stream->instruments();
    ASSERT_EQ(instruments.size(), 3u);
    // Keyed by ID, so the loop below holds whatever order the list has.
    const std::map<std::string, std::string> names = {{"ndi-polaris-8700339", "Pointer"},
                                                      {"ndi-polaris-8700340", "Reference"},
                                                      {"ndi-polaris-8700449", "Drill"}};
    for (const TrackingInstrument& instrument : instruments)
    {
        // Must stop the test on an unknown ID, because names.at() in the next line would throw for
        // it.
        ASSERT_EQ(names.count(instrument.id.ID()), 1u) << instrument.id.ID();
        EXPECT_EQ(instrument.id.name(), names.at(instrument.id.ID()));
        EXPECT_EQ(instrument.id.modelNumber(), "");
        EXPECT_TRUE(instrument.active);
    }
    // No selection was configured, so this is the stream's own choice among the three tools.
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-polaris-8700339");
    EXPECT_EQ(rig.log.countContaining("reserved for internal purposes"), 0u);
    EXPECT_EQ(rig.log.count(3, kNdi, "No tracking instruments initialized!"), 0u);

    // Tracking is started before the device is asked, so the TX reply describes handles in the
    // state in which the stream uses them.
    ASSERT_TRUE(rig.stream->start());
    const std::map<int, ndi::TxKind> seen = handlesSeenByDevice(rig.sim());
    for (const ndisim::HandleInfo& h : handles)
    {
        // Guards seen.at() below, which throws for a handle the reply did not contain.
        ASSERT_EQ(seen.count(h.handle), 1u) << "handle " << int(h.handle) << " not reported";
        EXPECT_EQ(seen.at(h.handle), ndi::TxKind::Valid);
    }
}

// A tool definition holds 1024 bytes: a shorter file is padded with zeros, one of exactly 1024 goes as
// it is, a longer one goes as its first 1024 (said once), an empty one is refused before anything is
// sent for it.
TEST(PassiveTools, ShortFilesArePaddedLongOnesCutAndEmptyOnesRefused)
{
    // The clock value in the name keeps this folder apart from those left by or belonging to other
    // runs.
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("zndi-tools-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        const std::string path = (dir / name).string();
        // The stream is a temporary: it is destroyed, and thereby flushed and closed, at the end
        // of this statement, so the file is complete before open() reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    std::vector<std::uint8_t> shortBytes = fileBytes(romPath("tool_8700339.rom"));
    // Cuts the 752 byte sample inside its contents, which leaves zeros from byte 600 on in the
    // expected image.
    shortBytes.resize(600);
    std::vector<std::uint8_t> fullBytes = fileBytes(romPath("tool_8700340.rom"));
    // Fills up to exactly the limit with 0xA5 instead of zero, so bytes taken from the file can be
    // told from padding.
    fullBytes.resize(1024, 0xA5);
    std::vector<std::uint8_t> longBytes = fileBytes(romPath("tool_8700449.rom"));
    // One byte over the limit, the smallest size that has to be cut.
    longBytes.resize(1025, 0xA5);
    const std::string shortPath = write("short.rom", shortBytes);
    const std::string fullPath = write("full.rom", fullBytes);
    const std::string longPath = write("long.rom", longBytes);
    const std::string emptyPath = write("empty.rom", {});

    VegaRig rig;
    // The order of registration decides the indices below: Short is handles[0], Long 1, Empty 2
    // and Full 3. Full comes after Empty to show that a refused file does not end the set-up.
    rig.stream->registerTool(tool("Short", shortPath));
    rig.stream->registerTool(tool("Long", longPath));
    rig.stream->registerTool(tool("Empty", emptyPath));
    rig.stream->registerTool(tool("Full", fullPath));
    ASSERT_TRUE(rig.stream->open());
    // Removed before the checks, which need the vectors in memory and the path strings but not the
    // files.
    std::filesystem::remove_all(dir);

    const auto handles = passiveHandles(rig.sim());
    // Four and not three: the empty file is refused after its tool has been given a handle, so
    // that handle exists without an image.
    ASSERT_EQ(handles.size(), 4u);
    const auto commands = test::receivedCommands(rig.sim());
    std::vector<std::uint8_t> cutBytes = longBytes;
    cutBytes.resize(1024);
    expectUpload(commands, handles[0].handle, expectedImage(shortBytes));
    expectUpload(commands, handles[1].handle, expectedImage(cutBytes));
    expectUpload(commands, handles[3].handle, expectedImage(fullBytes));
    EXPECT_EQ(handles[0].rom, expectedImage(shortBytes));
    EXPECT_EQ(handles[1].rom, expectedImage(cutBytes));
    EXPECT_EQ(handles[3].rom, expectedImage(fullBytes));
    EXPECT_FALSE(handles[2].romWritten);
    // Three uploads of 16 chunks; a single write for the empty file would make it 49.
    EXPECT_EQ(test::linesWithPrefix(commands, "PVWR").size(), 48u);
    EXPECT_EQ(
        idsOf(rig.stream->instruments()),
        (std::vector<std::string>{"ndi-polaris-8700339", "ndi-polaris-8700340", "ndi-polaris-8700449"}));

    EXPECT_EQ(rig.log.count(3, kNdi,
                            "Tool definition file " + longPath +
                                " holds 1025 bytes: only its first 1024 are uploaded"),
              1u)
        << rig.log.dump();
    // Cutting a file is a level 3 message and must not be followed by the level 4 one for a failed
    // upload.
    EXPECT_EQ(rig.log.countContaining("ROM file for Long could not be uploaded"), 0u) << rig.log.dump();
    EXPECT_EQ(rig.log.count(4, kNdi, "ROM file for Empty could not be uploaded from " + emptyPath), 1u);
    EXPECT_EQ(rig.log.count(4, kNdi, "Tool definition file " + emptyPath + " refused: the file is empty"),
              1u);
    EXPECT_EQ(rig.log.countContaining(" refused: "), 1u) << "no reason for the files that went";
}

// The size is fine, the content is not a tool definition: the device refuses it (error 0x40) at the
// first chunk, the tool is skipped and the other one set up.
TEST(PassiveTools, AFileThatIsNoToolDefinitionIsRefusedByTheDevice)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("zndi-random-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".rom");
    // As long as the sample tools, so the size cannot be the reason for the refusal.
    std::vector<std::uint8_t> bytes(752);
    // A fixed pattern instead of random numbers, so that each run sends the same bytes: 0x11,
    // 0x94, 0x17 and so on.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + 17) & 0xFF);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    VegaRig rig;
    rig.stream->registerTool(tool("Random", path.string()));
    rig.stream->registerTool(tool("B", romPath("tool_8700340.rom")));
    ASSERT_TRUE(rig.stream->open());
    std::filesystem::remove(path);

    EXPECT_EQ(rig.log.count(4, kNdi, "ROM file for Random could not be uploaded from " + path.string()), 1u)
        << rig.log.dump();
    // " refused: " appears in the messages of the file check. With none of them logged, the failed
    // upload above must come from the device's answer.
    EXPECT_EQ(rig.log.countContaining(" refused: "), 0u) << "the file itself passed the size checks";
    EXPECT_EQ(idsOf(rig.stream->instruments()), (std::vector<std::string>{"ndi-polaris-8700340"}));
    const auto commands = test::receivedCommands(rig.sim());
    EXPECT_EQ(test::linesWithPrefix(commands, "PVWR").size(), 1u + 16u) << "one refused chunk, then B's";
}

TEST(PassiveTools, RejectedChunkStopsTheUploadOfThatToolOnly)
{
    VegaRig rig;
    rig.stream->registerTool(tool("A", romPath("tool_8700339.rom")));
    rig.stream->registerTool(tool("B", romPath("tool_8700340.rom")));
    rig.stream->registerTool(tool("C", romPath("tool_8700449.rom")));
    // The device rejects the third chunk of the second tool (chunk 16 + 3 overall).
    std::atomic<int> writes{0};
    rig.sim().setCommandObserver(
        [&](const ndisim::LoggedCommand& command)
        {
            if (command.name != "PVWR")
            {
                return;
            }
            const int n = ++writes;
            // The current faults are copied, changed and written back, so other settings in them
            // survive.
            ndisim::Faults faults = rig.sim().faults();
            // A change made in the observer is expected to act from the next command on. Tool A
            // uses writes 1 to 16; setting the error while write 18 is seen hits write 19, B's
            // third chunk, and removing it while 19 is seen lets write 20, C's first, through.
            if (n == 18)
            {
                faults.errorFor["PVWR"] = 0x40;
            }
            else if (n == 19)
            {
                faults.errorFor.erase("PVWR");
            }
            rig.sim().setFaults(faults);
        });

    ASSERT_TRUE(rig.stream->open());
    // The observer refers to local variables by reference, and the counter is destroyed before the
    // rig. Detaching it here keeps commands sent while the rig shuts down from reaching a dead
    // counter.
    rig.sim().setCommandObserver(nullptr);

    const auto handles = passiveHandles(rig.sim());
    ASSERT_EQ(handles.size(), 3u);
    const auto commands = test::receivedCommands(rig.sim());
    const std::string b = hex2(handles[1].handle);
    const auto bWrites = test::linesWithPrefix(commands, "PVWR:" + b);
    // Two accepted chunks and the rejected one, which is logged too; a fourth would mean that the
    // stream went on or tried again.
    ASSERT_EQ(bWrites.size(), 3u);
    // Eleven characters cover the command, the handle and the address: 5 + 2 + 4. The data behind
    // them does not matter here.
    EXPECT_EQ(bWrites[0].substr(0, 11), "PVWR:" + b + "0000");
    EXPECT_EQ(bWrites[1].substr(0, 11), "PVWR:" + b + "0040");
    EXPECT_EQ(bWrites[2].substr(0, 11), "PVWR:" + b + "0080");
    EXPECT_TRUE(test::linesWithPrefix(commands, "PINIT:" + b).empty());
    EXPECT_TRUE(test::linesWithPrefix(commands, "PENA:" + b).empty());
    EXPECT_FALSE(handles[1].enabled);
    EXPECT_EQ(
        rig.log.count(4, kNdi, "ROM file for B could not be uploaded from " + romPath("tool_8700340.rom")),
        1u);

    expectUpload(commands, handles[2].handle, expectedImage(fileBytes(romPath("tool_8700449.rom"))));
    EXPECT_TRUE(handles[0].enabled);
    EXPECT_TRUE(handles[2].enabled);
    EXPECT_EQ(idsOf(rig.stream->instruments()),
              (std::vector<std::string>{"ndi-polaris-8700339", "ndi-polaris-8700449"}));
    // One request per tool: the failed upload neither asks for a second handle nor brings in the
    // dummy tool, as two tools were set up.
    EXPECT_EQ(test::linesWithPrefix(commands, "PHRQ").size(), 3u);
}

TEST(PassiveTools, WithoutRegisteredToolsTheDummyToolIsDefinedButNotListed)
{
    VegaRig rig;
    ASSERT_TRUE(rig.stream->open());

    const auto handles = passiveHandles(rig.sim());
    ASSERT_EQ(handles.size(), 1u);
    // Read from the resources built into the program, not from the test data folder.
    const Image dummy = expectedImage(resourceBytes(":/tools/dummy_tool.rom"));
    const auto commands = test::receivedCommands(rig.sim());
    expectUpload(commands, handles[0].handle, dummy);
    EXPECT_EQ(handles[0].rom, dummy);
    EXPECT_EQ(handles[0].partNumber(), "999999999");
    EXPECT_TRUE(handles[0].enabled);
    EXPECT_EQ(handles[0].priority, 'D');
    EXPECT_EQ(test::linesWithPrefix(commands, "PHRQ").size(), 1u);

    // The dummy tool is enabled on the device yet stays out of the list, which is why the message
    // about missing instruments is still expected next.
    EXPECT_TRUE(rig.stream->instruments().empty());
    EXPECT_EQ(rig.log.count(3, kNdi, "No tracking instruments initialized!"), 1u);
    EXPECT_EQ(rig.log.countContaining("Querying raw fiducials not possible"), 0u);
    EXPECT_EQ(rig.log.countContaining("reserved for internal purposes"), 0u);
}

TEST(PassiveTools, UnreadableFilesAreFailedUploadsAndTheDummyToolIsDefinedInstead)
{
    VegaRig rig;
    const std::string missing = romPath("no_such_tool.rom");
    const std::string directory = romPath("");
    rig.stream->registerTool(tool("Missing", missing));
    rig.stream->registerTool(tool("Folder", directory));
    ASSERT_TRUE(rig.stream->open());

    // A failed file leaves two level 4 messages: this one names the tool, the one about the tool
    // definition file gives the reason.
    EXPECT_EQ(rig.log.count(4, kNdi, "ROM file for Missing could not be uploaded from " + missing), 1u);
    EXPECT_EQ(rig.log.count(4, kNdi, "ROM file for Folder could not be uploaded from " + directory), 1u);
    EXPECT_EQ(rig.log.count(4, kNdi, "Tool definition file " + missing + " refused: the file cannot be read"),
              1u);
    EXPECT_EQ(
        rig.log.count(4, kNdi, "Tool definition file " + directory + " refused: it is a folder, not a file"),
        1u);
    EXPECT_EQ(rig.log.countContaining("reserved for internal purposes"), 0u);
    EXPECT_TRUE(rig.stream->instruments().empty());

    const auto handles = passiveHandles(rig.sim());
    // The two failed tools keep the handles requested for them, and the dummy tool gets a third
    // one.
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_FALSE(handles[0].romWritten);
    EXPECT_FALSE(handles[1].romWritten);
    const auto commands = test::receivedCommands(rig.sim());
    EXPECT_EQ(test::linesWithPrefix(commands, "PVWR").size(), 16u) << "only the dummy tool is written";
    EXPECT_EQ(handles[2].partNumber(), "999999999");
    EXPECT_TRUE(handles[2].enabled);
    EXPECT_EQ(test::linesWithPrefix(commands, "PINIT").size(), 1u);
}

TEST(PassiveTools, RefusedHandleRequestSkipsTheToolWithoutReusingAnEarlierHandle)
{
    VegaRig rig(vegaWithPassiveHandles(2)); // the device has two passive handles
    rig.stream->registerTool(tool("A", romPath("tool_8700339.rom")));
    rig.stream->registerTool(tool("B", romPath("tool_8700340.rom")));
    rig.stream->registerTool(tool("C", romPath("tool_8700449.rom")));
    ASSERT_TRUE(rig.stream->open());

    EXPECT_EQ(rig.log.count(4, kNdi, "No port handle could be requested for C"), 1u);
    const auto handles = passiveHandles(rig.sim());
    ASSERT_EQ(handles.size(), 2u);
    const auto commands = test::receivedCommands(rig.sim());
    // Two uploads of 16 chunks. Had C gone on with the handle left over from B, there would be 48.
    EXPECT_EQ(test::linesWithPrefix(commands, "PVWR").size(), 32u)
        << "C's file must not overwrite B's handle";
    // Compares contents as well, since a write to the wrong handle would show in B's image.
    EXPECT_EQ(handles[1].rom, expectedImage(fileBytes(romPath("tool_8700340.rom"))));
    EXPECT_EQ(test::linesWithPrefix(commands, "PINIT").size(), 2u);
    EXPECT_EQ(idsOf(rig.stream->instruments()),
              (std::vector<std::string>{"ndi-polaris-8700339", "ndi-polaris-8700340"}));
}

TEST(PassiveTools, DummyToolThatGetsNoHandleIsReported)
{
    VegaRig rig;
    ndisim::Faults allAllocated;
    // Applies to every PHRQ from here on, so it has to be set before open(), where the handle for
    // the dummy tool is requested.
    allAllocated.errorFor["PHRQ"] = 0x2D;
    rig.sim().setFaults(allAllocated);
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.log.count(4, kNdi, "Querying raw fiducials not possible"), 1u);
    const auto commands = test::receivedCommands(rig.sim());
    // Without a handle there is nothing to address, so neither a write nor an initialisation may
    // go out.
    EXPECT_TRUE(test::linesWithPrefix(commands, "PVWR").empty());
    EXPECT_TRUE(test::linesWithPrefix(commands, "PINIT").empty());
    EXPECT_EQ(rig.log.count(3, kNdi, "No tracking instruments initialized!"), 1u);
}

TEST(PassiveTools, ToolsWithoutAReadablePartNumberShareTheReservedIdAndAreStillEnabled)
{
    VegaRig rig;
    rig.stream->registerTool(tool("Blank", romPath("no_part_number.rom")));
    rig.stream->registerTool(tool("Letters", romPath("part_letters.rom")));
    rig.stream->registerTool(tool("Reserved", romPath("reserved_999999999.rom")));
    rig.stream->registerTool(tool("Pointer", romPath("tool_8700339.rom")));
    rig.stream->registerTool(tool("Pointer again", romPath("tool_8700339.rom")));
    ASSERT_TRUE(rig.stream->open());

    // Blank, Letters and Reserved cause one message each, whether the number was unreadable or
    // really the reserved one.
    EXPECT_EQ(rig.log.count(3, kNdi, kReserved), 3u);
    // Three tools want the same ID: the first creates the entry and the other two are turned away.
    EXPECT_EQ(rig.log.count(4, "ThreadSafeInstruments",
                            "create: Instrument with ID ndi-polaris-999999999 already exists"),
              2u);
    EXPECT_EQ(rig.log.count(4, "ThreadSafeInstruments",
                            "create: Instrument with ID ndi-polaris-8700339 already exists"),
              1u);
    const auto instruments = rig.stream->instruments();
    // Five tools leave two entries, and not in the order of registration: Blank was registered
    // first but its ID comes second.
    ASSERT_EQ(idsOf(instruments), (std::vector<std::string>{"ndi-polaris-8700339", "ndi-polaris-999999999"}));
    // The tool registered first keeps the shared ID; "Pointer again" does not replace the name.
    EXPECT_EQ(instruments[0].id.name(), "Pointer");
    EXPECT_EQ(instruments[1].id.name(), "Blank");

    const auto handles = passiveHandles(rig.sim());
    ASSERT_EQ(handles.size(), 5u);
    // Being turned away from the list concerns the list alone; the device still has all five tools
    // enabled.
    for (const auto& h : handles)
    {
        EXPECT_TRUE(h.enabled) << "handle " << int(h.handle);
    }
}

TEST(PassiveTools, PendingMainInstrumentIsAppliedAtOpenAndThenCleared)
{
    VegaRig rig;
    rig.stream->registerTool(tool("A", romPath("tool_8700339.rom")));
    rig.stream->registerTool(tool("B", romPath("tool_8700340.rom")));

    Properties selected;
    selected.setParam("selectedInstrument", std::string("ndi-polaris-8700340"));
    // The ID names an instrument that does not exist yet, so the stream has to keep it until
    // open() has created the list.
    rig.stream->configure(&selected);
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-polaris-8700340");
    ASSERT_TRUE(rig.stream->close());

    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-polaris-8700339") << "the choice was used up";
    ASSERT_TRUE(rig.stream->close());

    // An ID that names no tool is tried once; an empty one is not applied at all.
    Properties unknown;
    unknown.setParam("selectedInstrument", std::string("ndi-polaris-1"));
    rig.stream->configure(&unknown);
    ASSERT_TRUE(rig.stream->open());
    EXPECT_EQ(
        rig.log.count(4, "ThreadSafeInstruments", "setMainById: Instrument with ID ndi-polaris-1 not found"),
        1u);
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-polaris-8700339");
    ASSERT_TRUE(rig.stream->close());
    ASSERT_TRUE(rig.stream->open());
    // The log runs on through the whole test, so a total of 1 means that this second open added no
    // further attempt.
    EXPECT_EQ(rig.log.countContaining("setMainById"), 1u);
    ASSERT_TRUE(rig.stream->close());

    Properties empty;
    empty.setParam("selectedInstrument", std::string());
    rig.stream->configure(&empty);
    ASSERT_TRUE(rig.stream->open());
    // Still the one line from the unknown ID above.
    EXPECT_EQ(rig.log.countContaining("setMainById"), 1u);
    EXPECT_EQ(rig.stream->mainInstrumentId(), "ndi-polaris-8700339");
}

TEST(PassiveTools, RegisteringWhileOpenChangesNothingUntilTheNextOpen)
{
    VegaRig rig;
    rig.stream->registerTool(tool("A", romPath("tool_8700339.rom")));
    ASSERT_TRUE(rig.stream->open());
    // Taken after open(), so that an equal size later proves that registering B sent nothing.
    const std::size_t commandsBefore = rig.sim().commandLog().size();

    rig.stream->registerTool(tool("B", romPath("tool_8700340.rom")));
    EXPECT_EQ(rig.log.count(2, kNdi, "Instrument B" + kRegistered), 1u);
    EXPECT_EQ(rig.sim().commandLog().size(), commandsBefore);
    EXPECT_EQ(idsOf(rig.stream->instruments()), std::vector<std::string>{"ndi-polaris-8700339"});

    ASSERT_TRUE(rig.stream->close());
    ASSERT_TRUE(rig.stream->open());
    // A is set up again along with B: the registered tools outlive close().
    EXPECT_EQ(idsOf(rig.stream->instruments()),
              (std::vector<std::string>{"ndi-polaris-8700339", "ndi-polaris-8700340"}));
}

TEST(PassiveTools, PartNumberTooLargeForAnIntFailsTheOpenAndClosesTheLine)
{
    test::StreamRig<SystemType::PolarisSerial> rig;
    rig.stream->registerTool(tool("A", romPath("tool_8700339.rom")));
    rig.stream->registerTool(tool("Huge", romPath("part_too_large.rom")));
    EXPECT_FALSE(rig.stream->open());

    const auto entries = rig.log.entries();
    // Starts-with test: rfind with position 0 can match at the beginning only. The text behind the
    // prefix varies with the error and is examined separately.
    const auto failure = std::find_if(
        entries.begin(), entries.end(),
        [](const Log::Capture::Entry& e)
        {
            return e.level == 4 && e.category == "NDI" &&
                   e.message.rfind("Error during initalization of the NDI tracking system: ", 0) == 0;
        });
    ASSERT_NE(failure, entries.end()) << rig.log.dump();
    // The message has to carry the offending digits, so that the bad file can be found from the
    // log.
    EXPECT_NE(failure->message.find("99999999999"), std::string::npos) << failure->message;
    EXPECT_EQ(rig.log.countContaining("Full initialization complete!"), 0u);

    // The whole image went out before the field was read; then the line was reset and closed.
    const auto commands = rig.commands();
    // 16 chunks for A and 16 for Huge.
    EXPECT_EQ(test::linesWithPrefix(commands, "PVWR").size(), 32u);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "COMM:00000");
    EXPECT_EQ(rig.stream->currentState(), Stream::State::Closed);
    // A had been set up before Huge failed, yet it must not stay listed after an open that did not
    // succeed.
    EXPECT_TRUE(rig.stream->instruments().empty());
}
