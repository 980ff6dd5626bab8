// The protocol engine on its own: command parsing, state, port handles, tools, errors, motion.

#include <ndisim/Device.h>

#include <ndi/Crc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

using namespace ndisim;

namespace
{

// Adds the CRC to a colon-form command, as a client does.
DeviceConfig configFor(SystemKind kind)
{
    // Everything except system keeps its DeviceConfig default, and a caller may still change the
    // returned copy, as the identity test does with the model, serial number and API revision.
    DeviceConfig config;
    config.system = kind;
    return config;
}

// The digits are computed over the whole command, name and colon included, so INIT: becomes
// INIT:E3A5. No carriage return is added, because Device::process takes a line whose terminator
// has already been removed.
std::string withCrc(const std::string& command)
{
    return command + crcDigits(command);
}

// Returns just the reply bytes, so a test that needs newBaud has to call process itself. The
// default frame of 100 matters when the configuration holds condition periods: setup done through
// this helper runs at that frame.
std::string send(Device& d, const std::string& command, std::uint32_t frame = 100)
{
    return d.process(withCrc(command), frame).bytes;
}

// A tool definition image: the "NDI" start of the format, the part number at offset 592.
std::string romWithPartNumber(const std::string& partNumber)
{
    // Both replacements overwrite as many characters as they insert, so the image stays exactly
    // 1024 bytes long, which upload relies on when it indexes up to rom[1023].
    std::string rom(1024, '\0');
    rom.replace(0, 3, "NDI");
    rom.replace(592, partNumber.size(), partNumber);
    return rom;
}

// Sends the image as 16 PVWR commands at addresses 0000, 0040, 0080 and so on up to 03C0. The
// handle must already be allocated. A failed ASSERT_EQ returns from this function alone, so the
// calling test carries on with the failure recorded.
void upload(Device& d, const std::string& handle, const std::string& rom)
{
    for (std::size_t a = 0; a < 1024; a += 64)
    {
        // Each chunk of 64 bytes becomes 128 hex digits, the data length PVWR expects; 126 digits
        // are refused with WrongParameterCount in the error table below.
        std::string hex;
        for (std::size_t i = 0; i < 64; ++i)
        {
            // Without the cast, a byte of 0x80 or above would be negative wherever char is signed,
            // and would be widened to a wrong value.
            hex += hex2(static_cast<unsigned char>(rom[a + i]));
        }
        ASSERT_EQ(send(d, "PVWR:" + handle + hexN(static_cast<std::uint32_t>(a), 4) + hex), okayReply());
    }
}

// A Polaris device initialised with one passive tool on handle 01, tracking.
Device trackingPolaris(DeviceConfig config = {})
{
    // The order is fixed by the protocol: PINIT on a handle without a tool gives NoToolAssigned,
    // and PENA on a handle that has not been initialised gives NotInitialisedHandle. The checks
    // are EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void, and this one returns the device.
    Device d(config);
    EXPECT_EQ(send(d, "INIT:"), okayReply());
    EXPECT_EQ(send(d, "PHRQ:*********1****"), textReply("01"));
    upload(d, "01", romWithPartNumber("8700339"));
    EXPECT_EQ(send(d, "PINIT:01"), okayReply());
    EXPECT_EQ(send(d, "PENA:01D"), okayReply());
    EXPECT_EQ(send(d, "TSTART:"), okayReply());
    return d;
}

// Copies the bytes instead of casting the pointer, since fields in a BX reply start at odd offsets
// such as 9, where a direct float access could be misaligned. The value is read in the host's byte
// order and the offset is not checked, so callers assert the reply size first.
float floatAt(const std::string& bytes, std::size_t offset)
{
    float f = 0;
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}

// Same rules as floatAt: host byte order, any alignment, and the caller makes sure that offset + 4
// lies within the reply.
std::uint32_t u32At(const std::string& bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// The tip is given in the tool's own coordinates and the pivot in the tracker's. Whatever rotation
// the tool has at a frame, applying the reported pose to the tip must land on the pivot, so the
// test needs no knowledge of how the rotation is chosen.
TEST(DeviceMotion, APivotingToolIsReportedWithItsTipAtThePivot)
{
    DeviceConfig config;
    PivotMotion pivot;
    pivot.tool = 0;
    pivot.tip = Vec3{0.0, 0.0, -160.0};
    pivot.at = Vec3{10.0, 0.0, -1500.0};
    config.pivots.push_back(pivot);
    Device d = trackingPolaris(config);
    for (std::uint32_t frame : {0u, 50u, 333u})
    {
        const FrameReply reply = d.frameReply(frame, 0x0001);
        // Has to be fatal, because the next line indexes handles[0].
        ASSERT_EQ(reply.handles.size(), 1u);
        const auto& t = reply.handles[0].transform;
        // The transform array holds the quaternion in 0 to 3, the translation in 4 to 6 and the
        // error in 7, the same order as the eight floats of a BX reply.
        const Pose reported{Quaternion{t[0], t[1], t[2], t[3]}, Vec3{t[4], t[5], t[6]}, t[7]};
        const Vec3 tip = transformPoint(reported, pivot.tip);
        EXPECT_NEAR(tip.x, pivot.at.x, 1e-9) << "frame " << frame;
        EXPECT_NEAR(tip.y, pivot.at.y, 1e-9) << "frame " << frame;
        EXPECT_NEAR(tip.z, pivot.at.z, 1e-9) << "frame " << frame;
        // Not the tool's ordinary trajectory.
        EXPECT_NE(t[4], toolPose(config.seed, 0, Workspace::Optical, frame).translation.x);
    }
}

} // namespace

TEST(CommandParser, RecordedClientCommandsParseWithValidCrc)
{
    std::ifstream in(std::string(ZNDI_TEST_DATA_DIR) + "/protocol-vectors/crc_and_framing.json");
    const auto vectors = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& c : vectors.at("cases"))
    {
        // Some recorded cases hold no command at all. They are skipped here, and the count after
        // the loop makes sure that enough real ones were left.
        if (!c.contains("command_bytes"))
        {
            continue;
        }
        std::string bytes = c.at("command_bytes");
        ASSERT_EQ(bytes.back(), '\r');
        // The recording keeps the carriage return, while parseCommand expects the line without it;
        // left in place, it would be taken as part of the command.
        bytes.pop_back();
        const ParsedCommand p = parseCommand(bytes);
        EXPECT_EQ(p.status, ParseStatus::Ok) << bytes;
        const std::string command = c.at("command");
        EXPECT_EQ(p.name, command.substr(0, p.name.size())) << bytes;
        const std::string form = c.at("crc_form");
        EXPECT_EQ(p.form, form == "colon"   ? CommandForm::Colon
                          : form == "space" ? CommandForm::Space
                                            : CommandForm::Bare);
        if (form == "colon")
        {
            // The recorded command has no CRC, so this also proves that the parser strips the four
            // digits from the parameters.
            EXPECT_EQ(p.name + ":" + p.parameters, command);
            // One wrong CRC digit is caught.
            std::string bad = bytes;
            // The replacement always differs from the original digit: a 0 becomes 1 and anything
            // else becomes 0, so INIT:E3A5 turns into INIT:E3A0. The result is still four valid
            // hex digits, which leaves the CRC comparison as the reason for refusal.
            bad.back() = bad.back() == '0' ? '1' : '0';
            EXPECT_EQ(parseCommand(bad).status, ParseStatus::BadCrc) << bad;
        }
        ++checked;
    }
    // Keeps the test from passing with nothing compared if the data file loses its cases or the
    // key is renamed.
    EXPECT_GE(checked, 25);
}

TEST(CommandParser, FormsAndMalformedLines)
{
    struct Case
    {
        const char* line;
        ParseStatus status;
        const char* name;
        const char* parameters;
    };
    // The separator decides the form. A colon demands four hex digits at the end, so both a
    // missing CRC and the Z in E3AZ give BadCrc, with the name still reported. A space or a bare
    // name carries no CRC. An empty name, a lower-case name or another separator such as a
    // semicolon makes the line Invalid.
    const Case cases[] = {
        {"INIT:e3a5", ParseStatus::Ok, "INIT", ""}, // lower-case CRC digits
        {"BX 180F", ParseStatus::Ok, "BX", "180F"},      {"TSTART", ParseStatus::Ok, "TSTART", ""},
        {"INIT:", ParseStatus::BadCrc, "INIT", ""}, // no room for a CRC
        {"INIT:E3AZ", ParseStatus::BadCrc, "INIT", ""},  {"", ParseStatus::Invalid, "", ""},
        {":E3A5", ParseStatus::Invalid, "", ""},         {"init:E3A5", ParseStatus::Invalid, "", ""},
        {"INIT;E3A5", ParseStatus::Invalid, "INIT", ""},
    };
    for (const Case& c : cases)
    {
        const ParsedCommand p = parseCommand(c.line);
        EXPECT_EQ(p.status, c.status) << c.line;
        // A line refused for its CRC has still been split into name and parameters, so those are
        // compared for BadCrc as well as for Ok.
        if (c.status != ParseStatus::Invalid)
        {
            EXPECT_EQ(p.name, c.name) << c.line;
            EXPECT_EQ(p.parameters, c.parameters) << c.line;
        }
    }
}

// The framer keeps an unfinished line between calls to feed. The first chunk has no carriage
// return and yields nothing; the second completes INIT:E3A5 and leaves BX 18 waiting; the third
// adds 0F and the terminator, which completes BX 180F.
TEST(CommandFramer, SplitsLinesAcrossChunksAndCutsOverlongOnes)
{
    CommandFramer f;
    const std::string a = "INIT:E3";
    const std::string b = "A5\rBX 18";
    EXPECT_TRUE(f.feed(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()).empty());
    auto lines = f.feed(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "INIT:E3A5");
    EXPECT_FALSE(lines[0].tooLong);
    const std::string c = "0F\r";
    lines = f.feed(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "BX 180F");

    // The overlong line is not dropped: once its carriage return arrives it comes out as one
    // entry, cut to kMaxLine characters and flagged tooLong, so the receiver can still answer it.
    const std::string huge(CommandFramer::kMaxLine + 100, 'A');
    f.feed(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size());
    lines = f.feed(reinterpret_cast<const std::uint8_t*>("\r"), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].tooLong);
    EXPECT_EQ(lines[0].text.size(), CommandFramer::kMaxLine);
}

TEST(Device, ErrorRepliesForWrongInput)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> setup; // colon commands, CRC added
        std::string line;               // sent as is
        std::uint8_t code;
    };
    // Some rows also fix the order of checks. PENA:01X gets InvalidPriority although handle 01 is
    // not initialised either, so the priority is judged before the handle's state. COMM gets
    // parameter errors without an INIT, so it is accepted before initialisation. The PVWR address
    // 0010 is 16, which is not a multiple of the 64-byte chunk, and 126 digits are one byte short.
    const std::vector<Case> cases = {
        {"bad CRC", {}, "INIT:E3A4", error::InvalidCrc},
        {"unknown command", {"INIT:"}, withCrc("FOO:"), error::InvalidCommand},
        {"no name", {}, "\x01\x02", error::InvalidCommand},
        {"before INIT", {}, withCrc("PHSR:00"), error::SystemNotInitialised},
        {"BX before TSTART", {"INIT:"}, withCrc("BX:180F"), error::WrongMode},
        {"TX before TSTART", {"INIT:"}, "TX 1005", error::WrongMode},
        {"TSTOP when not tracking", {"INIT:"}, withCrc("TSTOP:"), error::WrongMode},
        {"TSTART twice", {"INIT:", "TSTART:"}, withCrc("TSTART:"), error::WrongMode},
        {"PHRQ while tracking", {"INIT:", "TSTART:"}, withCrc("PHRQ:*********1****"), error::WrongMode},
        {"PINIT of an unallocated handle", {"INIT:"}, withCrc("PINIT:05"), error::InvalidPortHandle},
        {"PVWR into an unallocated handle",
         {"INIT:"},
         withCrc("PVWR:050000" + std::string(128, '0')),
         error::InvalidPortHandle},
        {"PVWR short data",
         {"INIT:", "PHRQ:*********1****"},
         withCrc("PVWR:010000" + std::string(126, '0')),
         error::WrongParameterCount},
        {"PVWR odd address",
         {"INIT:", "PHRQ:*********1****"},
         withCrc("PVWR:010010" + std::string(128, '0')),
         error::ParameterOutOfRange},
        {"PVWR bad hex",
         {"INIT:", "PHRQ:*********1****"},
         withCrc("PVWR:010000" + std::string(128, 'G')),
         error::ParameterOutOfRange},
        {"PINIT without a tool",
         {"INIT:", "PHRQ:*********1****"},
         withCrc("PINIT:01"),
         error::NoToolAssigned},
        {"PENA not initialised",
         {"INIT:", "PHRQ:*********1****"},
         withCrc("PENA:01D"),
         error::NotInitialisedHandle},
        {"PENA bad priority", {"INIT:", "PHRQ:*********1****"}, withCrc("PENA:01X"), error::InvalidPriority},
        {"PHF unallocated", {"INIT:"}, withCrc("PHF:01"), error::InvalidPortHandle},
        {"PHINF unallocated", {"INIT:"}, withCrc("PHINF:0A0025"), error::InvalidPortHandle},
        {"PHINF handle not hex", {"INIT:"}, withCrc("PHINF:ZZ0025"), error::InvalidPortHandle},
        {"VSEL out of range", {"INIT:"}, withCrc("VSEL:3"), error::ParameterOutOfRange},
        {"VSEL zero", {"INIT:"}, withCrc("VSEL:0"), error::ParameterOutOfRange},
        {"SFLIST other option", {"INIT:"}, withCrc("SFLIST:07"), error::ParameterOutOfRange},
        {"COMM bad speed code", {}, withCrc("COMM:90000"), error::ParameterOutOfRange},
        {"COMM short", {}, withCrc("COMM:5"), error::WrongParameterCount},
        {"BX bad option", {"INIT:", "TSTART:"}, withCrc("BX:XYZW"), error::ParameterOutOfRange},
    };
    for (const Case& c : cases)
    {
        // A new device for each row keeps handles and the tracking mode of one case from reaching
        // the next.
        Device d(DeviceConfig{});
        for (const std::string& s : c.setup)
        {
            // Setup replies are not checked here, so a setup command that fails shows up as an
            // unexpected code in the comparison below.
            d.process(withCrc(s), 1);
        }
        EXPECT_EQ(d.process(c.line, 1).bytes, errorReply(c.code)) << c.what;
    }
}

// PHSR replies are a two-digit handle count followed by, for each handle, two digits of handle and
// three of status. 020100002000 therefore reads as two handles, 01 and 02, both with status 000.
// The status of handle 02 then grows from 001 with a tool loaded to 011 after PINIT and 031 after
// PENA.
TEST(Device, PassiveToolLifecycleAndPortStatus)
{
    Device d(DeviceConfig{});
    EXPECT_EQ(send(d, "INIT:"), okayReply());
    EXPECT_EQ(send(d, "PHSR:01"), textReply("00"));
    EXPECT_EQ(send(d, "PHRQ:*********1****"), textReply("01"));
    EXPECT_EQ(send(d, "PHRQ:*********1****"), textReply("02"));
    EXPECT_EQ(send(d, "PHSR:00"), textReply("020100002000"));
    EXPECT_EQ(send(d, "PHINF:010001"), textReply("UNOCCUPIED"));
    upload(d, "02", romWithPartNumber("8700339"));
    // Handle 01 is allocated too but has no tool, so option 02 leaves it out. After PINIT the tool
    // is found under option 03, and after PENA under option 04.
    EXPECT_EQ(send(d, "PHSR:02"), textReply("0102001"));
    EXPECT_EQ(send(d, "PINIT:02"), okayReply());
    EXPECT_EQ(send(d, "PHSR:03"), textReply("0102011"));
    EXPECT_EQ(send(d, "PENA:02D"), okayReply());
    EXPECT_EQ(send(d, "PHSR:04"), textReply("0102031"));
    // Part number from ROM offset 592, padded to 20.
    const std::string phinf = send(d, "PHINF:020004");
    EXPECT_EQ(phinf, textReply("8700339             "));
    EXPECT_EQ(send(d, "PHF:01"), okayReply());
    // Freeing 01 does not renumber the rest: the tool stays on handle 02.
    EXPECT_EQ(send(d, "PHSR:00"), textReply("0102031"));
    ASSERT_EQ(d.handles().size(), 1u);
    // The tool index picks the trajectory and does not follow from the handle number: the first
    // tool uploaded has index 0 although it sits on handle 02.
    EXPECT_EQ(d.handles()[0].toolIndex, 0);
}

// What a device checks of a tool definition itself: the start of its format, at the first chunk.
TEST(Device, AnImageThatIsNoToolDefinitionIsRefusedAtItsFirstChunk)
{
    Device d(DeviceConfig{});
    EXPECT_EQ(send(d, "INIT:"), okayReply());
    EXPECT_EQ(send(d, "PHRQ:*********1****"), textReply("01"));
    // Length, address and hex digits are all valid here, so the missing NDI at the start of the
    // data is what causes the refusal.
    EXPECT_EQ(send(d, "PVWR:010000" + std::string(128, '0')), errorReply(error::ToolDefinitionFileError));
    EXPECT_EQ(send(d, "PVWR:010000" + std::string(128, 'F')), errorReply(error::ToolDefinitionFileError));
    ASSERT_EQ(d.handles().size(), 1u);
    // A refused chunk leaves the handle allocated but unwritten, so the client can upload again
    // without a new PHRQ.
    EXPECT_FALSE(d.handles()[0].romWritten);
    // Later chunks are data of any kind; only the start of an image is judged.
    EXPECT_EQ(send(d, "PVWR:010040" + std::string(128, '0')), okayReply());
    // 4E4449 is NDI in ASCII; with 122 zeros it makes up the required 128 digits. The earlier
    // refusals do not block the handle.
    EXPECT_EQ(send(d, "PVWR:010000" + std::string("4E4449") + std::string(122, '0')), okayReply());
}

// Since toolPose depends on its arguments alone, the test can compute the expected pose without
// asking the device, given the same seed, tool index, workspace and frame.
TEST(Device, TracksUploadedToolAlongThePublicTrajectory)
{
    DeviceConfig config;
    config.seed = 77;
    Device d = trackingPolaris(config);
    for (std::uint32_t frame : {1u, 500u, 123456u})
    {
        const std::string bx = d.process("BX 0001", frame).bytes;
        // The minimum for one visible tool is 53 bytes: a 6-byte header, the handle count, handle
        // and status, eight floats (32), port status and frame number (8), the system status (2)
        // and the body CRC (2). This guards the fixed offsets used below.
        ASSERT_GE(bx.size(), 8u + 1 + 2 + 32 + 8 + 2);
        EXPECT_EQ(static_cast<unsigned char>(bx[6]), 1u); // one handle
        EXPECT_EQ(static_cast<unsigned char>(bx[7]), 1u); // handle 01
        EXPECT_EQ(static_cast<unsigned char>(bx[8]), 1u); // valid
        const Pose expected = toolPose(77, 0, Workspace::Optical, frame);
        const double values[8] = {expected.rotation.q0,   expected.rotation.qx,   expected.rotation.qy,
                                  expected.rotation.qz,   expected.translation.x, expected.translation.y,
                                  expected.translation.z, expected.error};
        for (int i = 0; i < 8; ++i)
        {
            // An exact comparison is right because the reply carries the double narrowed to float
            // and nothing else. The floats start at 9, so the last one ends at 40 and the port
            // status follows at 41.
            EXPECT_EQ(floatAt(bx, 9 + 4 * static_cast<std::size_t>(i)), static_cast<float>(values[i])) << i;
        }
        EXPECT_EQ(u32At(bx, 41), 0x31u);
        EXPECT_EQ(u32At(bx, 45), frame);
    }
}

TEST(Device, ConditionPeriodsShowInHandleAndPortStatus)
{
    DeviceConfig config;
    // Setup runs at frame 100, outside these periods, so the tool is initialised and enabled
    // normally before the conditions are sampled.
    config.periods = {{0, ToolCondition::Missing, 10, 19},
                      {0, ToolCondition::PartlyOutOfVolume, 20, 29},
                      {0, ToolCondition::Disabled, 30, 39}};
    Device d = trackingPolaris(config);
    // Returns the handle status and the port status. The position of the latter depends on the
    // former: a valid tool (1) has 32 bytes of transform first, which puts it at 41; a missing one
    // (2) has none, so it comes at 9; a disabled one (4) carries no port status, and 0 stands in
    // for it.
    auto status = [&](std::uint32_t frame, const char* options)
    {
        const std::string bx = d.process(std::string("BX ") + options, frame).bytes;
        return std::pair<int, std::uint32_t>(static_cast<unsigned char>(bx[8]),
                                             bx[8] == 4 ? 0u : u32At(bx, bx[8] == 1 ? 41 : 9));
    };
    EXPECT_EQ(status(5, "0001"), (std::pair<int, std::uint32_t>(1, 0x31)));
    EXPECT_EQ(status(15, "0001"), (std::pair<int, std::uint32_t>(2, 0x31)));
    // Partly out of volume: reported only when asked for data not normally reported.
    EXPECT_EQ(status(25, "0001"), (std::pair<int, std::uint32_t>(2, 0xB1)));
    // Option 0x0800 turns the same frame from missing into valid. The port status is 0xB1 either
    // way, that is 0x31 plus the 0x80 bit, so the client can tell why the tool was held back.
    EXPECT_EQ(status(25, "0801"), (std::pair<int, std::uint32_t>(1, 0xB1)));
    EXPECT_EQ(status(35, "0801"), (std::pair<int, std::uint32_t>(4, 0)));
    EXPECT_EQ(status(40, "0001"), (std::pair<int, std::uint32_t>(1, 0x31)));
    const std::string tx = d.process("TX 0001", 35).bytes;
    // Reads as one handle, 01, its DISABLED text without any transform, and then the system status
    // 0000.
    EXPECT_EQ(tx, textReply("0101DISABLED\n0000"));
}

TEST(Device, DummyToolIsNeverSeenAndStraysFollowTheirFunction)
{
    Device d(DeviceConfig{});
    send(d, "INIT:");
    send(d, "PHRQ:*********1****");
    // The part number in the uploaded image is what makes this a dummy; the handle goes through
    // the same PINIT and PENA as a real tool.
    upload(d, "01", romWithPartNumber(std::string(kDummyPartNumber)));
    send(d, "PINIT:01");
    send(d, "PENA:01D");
    send(d, "TSTART:");
    // 0x1001 asks for transforms (0x0001) and stray markers (0x1000). Without 0x0800, strays
    // outside the volume must be left out, which the loop below repeats for the expected reply.
    const std::string tx = d.process("TX 1001", 42).bytes;
    FrameReply expected;
    HandleRecord dummy;
    dummy.handle = 1;
    dummy.state = HandleState::Missing;
    dummy.portStatus = 0x31;
    dummy.frame = 42;
    expected.handles.push_back(dummy);
    for (const Marker& m : strayMarkers(1, 4, 42))
    {
        if (!m.outOfVolume) // out-of-volume strays only with 0x0800
        {
            expected.strays.push_back(m);
        }
    }
    // Pins the number of strays, so that the text comparison cannot succeed with an empty marker
    // list on both sides.
    EXPECT_EQ(expected.strays.size(), 3u);
    EXPECT_EQ(tx, textReply(encodeTxText(expected, 0x1001)));
}

TEST(Device, AuroraSensorsGetHandlesAndPortLocations)
{
    DeviceConfig config;
    config.system = SystemKind::Aurora;
    AuroraSensor a;
    a.port = 3;
    a.partNumber = "610029";
    a.toolType = "0B010000";
    AuroraSensor b;
    b.port = 4;
    b.channel = 1;
    b.partNumber = "610066";
    b.presentAtStart = false;
    config.sensors = {a, b};
    Device d(config);
    EXPECT_EQ(send(d, "INIT:"), okayReply());
    // A wired sensor needs no PHRQ: the one present at start already has handle 0A after INIT,
    // with status 001. The second is absent until it is plugged in.
    EXPECT_EQ(send(d, "PHSR:00"), textReply("010A001"));
    const std::string location = send(d, "PHINF:0A0020");
    // The last four of these characters are the port and the channel, 03 and 00. For the second
    // sensor the same place reads 0401, port 4 and channel 1.
    EXPECT_EQ(location.substr(0, 14), "3A8D2C0F100300");
    const std::string info = send(d, "PHINF:0A0025");
    EXPECT_EQ(info.substr(0, 8), "0B010000");
    // Option 0025 combines 0001, 0004 and 0020. The 0001 block fills the first 33 characters, so
    // the 20-character part number begins at 33.
    EXPECT_EQ(info.substr(33, 20), "610029              ");
    EXPECT_EQ(send(d, "PHRQ:*********1****"), errorReply(error::InvalidPortDescription));

    // The argument is the position in config.sensors, not the port number or the handle. The
    // sensor plugged in while the device runs gets the next handle, 0B.
    EXPECT_TRUE(d.plugInSensor(1));
    EXPECT_EQ(send(d, "PHSR:02"), textReply("020A0010B001"));
    EXPECT_EQ(send(d, "PHINF:0B0020").substr(10, 4), "0401");
    for (const char* h : {"0A", "0B"})
    {
        EXPECT_EQ(send(d, std::string("PINIT:") + h), okayReply());
        EXPECT_EQ(send(d, std::string("PENA:") + h + "D"), okayReply());
    }
    EXPECT_EQ(send(d, "TSTART:"), okayReply());
    const std::string bx = d.process("BX 0801", 9).bytes;
    ASSERT_GE(bx.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(bx[6]), 2u);
    // The plug-in is announced once in the system status (last 2 body bytes).
    const std::size_t statusAt = bx.size() - 4;
    // The last four bytes are the system status and the CRC, two bytes each, with the low byte of
    // the status first. Reporting the flag clears it, so the BX for frame 10 shows 0 at the same
    // place.
    EXPECT_EQ(static_cast<unsigned char>(bx[statusAt]), systemstatus::PortOccupied);
    const std::string again = d.process("BX 0801", 10).bytes;
    EXPECT_EQ(static_cast<unsigned char>(again[again.size() - 4]), 0u);
    // Sensor 1 moves along trajectory 1.
    EXPECT_EQ(floatAt(bx, 6 + 1 + 2 + 40 + 2 + 16),
              static_cast<float>(toolPose(1, 1, Workspace::Electromagnetic, 9).translation.x));
    d.unplugSensor(0);
    // An unplugged sensor keeps its handle while tracking, so the count stays 02 and 0A is
    // reported as UNOCCUPIED.
    EXPECT_EQ(d.process("TX 0001", 11).bytes.substr(0, 14), "020AUNOCCUPIED");
}

TEST(Device, CommSwitchesSpeedOnlyOnSerialSystemsAndBreakResets)
{
    Device serial(configFor(SystemKind::Spectra));
    // The new speed is handed back beside the OKAY reply. The first digit selects it: 5 is 115200,
    // 7 is 1228739 and A is 230400.
    const DeviceReply r = serial.process(withCrc("COMM:50001"), 1);
    EXPECT_EQ(r.bytes, okayReply());
    ASSERT_TRUE(r.newBaud.has_value());
    EXPECT_EQ(*r.newBaud, 115200u);
    EXPECT_EQ(*serial.process(withCrc("COMM:70001"), 1).newBaud, 1228739u);
    EXPECT_EQ(*serial.process(withCrc("COMM:A0000"), 1).newBaud, 230400u);
    // Moves the device away from both 9600 baud and the reset mode, so that the checks after the
    // break show a real change.
    serial.setBaud(230400);
    send(serial, "INIT:");
    EXPECT_EQ(serial.serialBreak().bytes, resetReply());
    EXPECT_EQ(serial.baud(), 9600u);
    EXPECT_EQ(serial.mode(), DeviceMode::Reset);

    Device vega(configFor(SystemKind::Vega));
    const DeviceReply v = vega.process(withCrc("COMM:50001"), 1);
    EXPECT_EQ(v.bytes, okayReply());
    // Vega accepts the command for the client's sake, but the empty newBaud tells the caller that
    // there is no line speed to change.
    EXPECT_FALSE(v.newBaud.has_value());
}

TEST(Device, ProbeRepliesPerFamily)
{
    // The probe's INIT, GETINFO and VER: Vega and Spectra answer GETINFO; Vicra and Aurora
    // answer it with ERROR01 so that the client falls back to VER.
    std::ifstream in(std::string(ZNDI_TEST_DATA_DIR) + "/protocol-vectors/serial_pty.json");
    const auto vectors = nlohmann::json::parse(in);
    std::string recordedGetInfo;
    for (const auto& c : vectors.at("cases"))
    {
        if (c.at("name") == "probe_init_ok")
        {
            // The recorded replies follow the order of the probe's commands, so index 1 is the
            // answer to GETINFO, after the one to INIT.
            recordedGetInfo = c.at("device_sent").at(1);
        }
    }
    Device vega(configFor(SystemKind::Vega));
    // The CRC 0492 is written out instead of computed with crcDigits, which ties the check to the
    // recorded exchange and not to the helper.
    EXPECT_EQ(vega.process("GETINFO:Features.Firmware.Version0492", 1).bytes, recordedGetInfo);
    Device vicra(configFor(SystemKind::Vicra));
    EXPECT_EQ(vicra.process("GETINFO:Features.Firmware.Version0492", 1).bytes,
              errorReply(error::InvalidCommand));
    const std::string ver = vicra.process("VER:065EE", 1).bytes;
    EXPECT_GE(ver.size(), 7u);
    // Cuts off the four CRC digits and the carriage return, then lets textReply add them again.
    // The result matches only if the reply carried a correct CRC for its own text.
    EXPECT_EQ(ver, textReply(ver.substr(0, ver.size() - 5)));
    EXPECT_EQ(vicra.process("BEEP:2" + crcDigits("BEEP:2"), 1).bytes, textReply("1"));
}

TEST(Device, IdentityRepliesCarryTheConfiguredModelSerialAndApiRevision)
{
    struct Case
    {
        SystemKind system;
        std::string model, serial, api; // configured ("" keeps the default)
        std::string wantModel, wantSerial, wantApi;
    };
    // The first two rows fix the defaults, which differ by family: API revision G.003.001 for
    // Vega, G.001.004 for Vicra and Aurora. The others show that each configured value replaces
    // its default independently.
    const Case cases[] = {
        {SystemKind::Vega, "", "", "", "Polaris Vega", "SIM00001", "G.003.001"},
        {SystemKind::Vicra, "", "", "", "Polaris Vicra", "SIM00001", "G.001.004"},
        {SystemKind::Aurora, "", "P9-00123", "", "Aurora", "P9-00123", "G.001.004"},
        {SystemKind::Spectra, "Polaris Spectra Hybrid", "ABC", "G.001.003", "Polaris Spectra Hybrid", "ABC",
         "G.001.003"},
    };
    for (const Case& c : cases)
    {
        DeviceConfig config = configFor(c.system);
        if (!c.model.empty())
            config.model = c.model;
        if (!c.serial.empty())
            config.serialNumber = c.serial;
        if (!c.api.empty())
            config.apiRevision = c.api;
        Device d(config);
        EXPECT_EQ(send(d, "VER:0"), textReply(c.wantModel + " Control Firmware\nNDI S/N: " + c.wantSerial +
                                              "\nFreeze Tag: SIM.001.003\nReply option 0"))
            << c.wantModel;
        EXPECT_EQ(send(d, "APIREV:"), textReply(c.wantApi)) << c.wantModel;
        EXPECT_EQ(send(d, "APIREV:1"), errorReply(error::WrongParameterCount));
        // The remaining families answer GETINFO with an error, as the probe test shows, so they
        // are asked through VER and APIREV alone.
        if (c.system == SystemKind::Vega || c.system == SystemKind::Spectra)
        {
            EXPECT_EQ(send(d, "GETINFO:Features.Hardware.Serial Number"),
                      textReply("Features.Hardware.Serial Number=" + c.wantSerial));
            EXPECT_EQ(send(d, "GETINFO:Features.Firmware.API Revision"),
                      textReply("Features.Firmware.API Revision=" + c.wantApi));
        }
    }
}

TEST(Device, SurvivesArbitraryBytesAndKeepsServing)
{
    Device d(configFor(SystemKind::Aurora));
    // A fixed start value gives the same bytes on each run, so a failure can be repeated. The
    // first line has 12345 % 160 = 25 characters.
    std::uint64_t x = 12345;
    for (int i = 0; i < 3000; ++i)
    {
        std::string line;
        const int length = static_cast<int>(x % 160);
        for (int k = 0; k < length; ++k)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Bias towards command-like text so that deep paths are reached too.
            static const char alphabet[] = "PHSRINFTXBVEL0123456789ABCDEF: *";
            // The low bit chooses between the alphabet and a raw byte taken from higher bits,
            // which may be a control character or above 0x7F. Subtracting 1 from sizeof keeps the
            // string's terminating zero out of the choice.
            line += (x & 1) ? alphabet[(x >> 8) % (sizeof alphabet - 1)] : static_cast<char>(x >> 16);
        }
        const std::string reply = d.process(line, static_cast<std::uint32_t>(i)).bytes;
        // Even a line that cannot be parsed must get some reply, since a client would otherwise
        // wait for one.
        ASSERT_FALSE(reply.empty());
    }
    EXPECT_EQ(send(d, "INIT:"), okayReply());
}

TEST(Motion, PureSmoothAndSeeded)
{
    for (Workspace w : {Workspace::Optical, Workspace::Electromagnetic})
    {
        for (unsigned tool = 0; tool < 3; ++tool)
        {
            // The step of 37 samples 55 frames, from 0 to 1998, for each tool and workspace; each
            // sample is compared with the frame right after it.
            for (std::uint32_t f = 0; f < 2000; f += 37)
            {
                const Pose a = toolPose(5, tool, w, f);
                const Pose b = toolPose(5, tool, w, f);
                // Two calls with equal arguments must agree exactly, which rules out hidden state;
                // the tests that compute expected poses themselves depend on this.
                EXPECT_EQ(a.translation.x, b.translation.x);
                const Quaternion& q = a.rotation;
                EXPECT_NEAR(q.q0 * q.q0 + q.qx * q.qx + q.qy * q.qy + q.qz * q.qz, 1.0, 1e-12);
                const Pose next = toolPose(5, tool, w, f + 1);
                const double step =
                    std::hypot(next.translation.x - a.translation.x, next.translation.y - a.translation.y,
                               next.translation.z - a.translation.z);
                EXPECT_LT(step, 5.0); // mm per frame: smooth
                EXPECT_GT(a.error, 0.0);
            }
        }
    }
    // Changing the seed or the tool index alone must change the path; otherwise two tools on one
    // device would move as one.
    EXPECT_NE(toolPose(5, 0, Workspace::Optical, 10).translation.x,
              toolPose(6, 0, Workspace::Optical, 10).translation.x);
    EXPECT_NE(toolPose(5, 0, Workspace::Optical, 10).translation.x,
              toolPose(5, 1, Workspace::Optical, 10).translation.x);
    const Pose p = toolPose(5, 2, Workspace::Optical, 99);
    const auto markers = toolMarkers(p, 2);
    const auto pattern = markerPattern(2);
    ASSERT_EQ(markers.size(), pattern.size());
    // Distances between markers do not change under a rigid motion.
    const double d0 =
        std::hypot(pattern[1].x - pattern[0].x, pattern[1].y - pattern[0].y, pattern[1].z - pattern[0].z);
    const double d1 =
        std::hypot(markers[1].x - markers[0].x, markers[1].y - markers[0].y, markers[1].z - markers[0].z);
    // Marker 0 alone would only prove the translation. The distance to marker 1 shows that the
    // pattern was rotated and moved without being scaled or distorted.
    EXPECT_NEAR(d0, d1, 1e-9);
    EXPECT_NEAR(markers[0].x, p.translation.x, 1e-9); // pattern origin sits at the tool origin
}
