// The simulator's BX2 side: its encoder rebuilds every BX2 vector byte for byte (the guide's worked
// example among them) from the decoded fields alone; the engine answers BX2 with its own clock's
// time stamps, its alerts and reasons, APIREV, GET, GETINFO and SET of the parameters a client reads.

#include <ndisim/Bx2Replies.h>
#include <ndisim/Device.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

using namespace ndisim;
using nlohmann::json;

namespace
{

// Returns a copy of the "cases" array, so the parsed document can go away. A file that cannot be
// opened or parsed, or one without "cases", throws and fails the test instead of yielding an empty
// list.
json bx2Cases()
{
    std::ifstream in(std::string(ZNDI_TEST_DATA_DIR) + "/protocol-vectors/bx2_replies.json");
    return json::parse(in).at("cases");
}

// Two upper-case digits a byte, high nibble first: 0xC4 becomes "C4". The vectors' reply_hex is
// compared as a string, so case and order both matter.
std::string hexOf(const Bytes& bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes)
    {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// The vectors hold types and status words as hexadecimal strings. std::stoul throws when the text
// does not start with a hexadecimal number, which fails the test at once.
unsigned hexValue(const json& v)
{
    return static_cast<unsigned>(std::stoul(v.get<std::string>(), nullptr, 16));
}

// Looks in the frame's component list, not at its decoded entries, so a component that is present
// but empty can be told from one that is absent.
bool hasComponent(const json& frame, unsigned type)
{
    for (const json& c : frame.at("components"))
        if (hexValue(c.at("type")) == type)
            return true;
    return false;
}

// The frame items of a vector, from its decoded fields only.
std::vector<Bx2FrameItem> itemsOf(const json& structure)
{
    std::vector<Bx2FrameItem> items;
    for (const json& f : structure.at("frames"))
    {
        Bx2FrameItem item;
        item.type = f.at("frame_type").get<std::uint8_t>();
        item.sequenceIndex = f.at("sequence_index").get<std::uint8_t>();
        // Here and for the tool status the hexadecimal value is narrowed to the 16 bits of the
        // field.
        item.status = static_cast<std::uint16_t>(hexValue(f.at("frame_status")));
        item.number = f.at("frame_number").get<std::uint32_t>();
        item.seconds = f.at("timestamp_s").get<std::uint32_t>();
        item.nanoseconds = f.at("timestamp_ns").get<std::uint32_t>();
        item.withAlerts = hasComponent(f, bx2::Alerts);
        for (const json& a : f.at("alerts"))
            item.alerts.push_back(
                Bx2Condition{a.at("type").get<std::uint8_t>(), a.at("code").get<std::uint16_t>()});
        item.withButtons = hasComponent(f, bx2::Buttons);
        // These button states are written here, not read from the vector. A new vector with a
        // Buttons component but other states would not be rebuilt.
        if (item.withButtons)
            item.buttons.push_back(Bx2ButtonGroup{1, {1, 0}}); // the vector's two buttons, first closed
        item.with6d = hasComponent(f, bx2::SixD);
        for (const json& t : f.at("tools"))
        {
            Bx2Tool tool;
            tool.handle = t.at("handle").get<std::uint16_t>();
            tool.status = static_cast<std::uint16_t>(hexValue(t.at("status")));
            // A tool without "q" keeps the default transform. Where "q" is present, "t" and
            // "error" must be too: operator[] on a const json does not check for a missing key,
            // while at() throws.
            if (t.contains("q"))
                tool.transform = {t["q"][0].get<double>(), t["q"][1].get<double>(), t["q"][2].get<double>(),
                                  t["q"][3].get<double>(), t["t"][0].get<double>(), t["t"][1].get<double>(),
                                  t["t"][2].get<double>(), t["error"].get<double>()};
            item.tools.push_back(tool);
        }
        item.with3d = hasComponent(f, bx2::ThreeD);
        // "markers" may be absent and then counts as empty, unlike "alerts" and "tools", which
        // each frame must have.
        for (const json& g : f.value("markers", json::array()))
        {
            Bx2MarkerGroup group;
            group.handle = g.at("handle").get<std::uint16_t>();
            for (const json& m : g.at("markers"))
            {
                Bx2Marker marker;
                marker.status = static_cast<std::uint8_t>(hexValue(m.at("status")));
                marker.index = m.at("index").get<std::uint16_t>();
                // A marker without coordinates keeps the default position; only its status and
                // index come from the vector.
                if (m.contains("xyz"))
                    marker.position = {m["xyz"][0].get<double>(), m["xyz"][1].get<double>(),
                                       m["xyz"][2].get<double>()};
                group.markers.push_back(marker);
            }
            item.markers.push_back(group);
        }
        items.push_back(item);
    }
    return items;
}

// The frame number is an argument, so a test moves the device through time just by the numbers it
// passes. Only the bytes are returned; a test that needs newFrameRate calls process itself.
std::string send(Device& d, const std::string& command, std::uint32_t frame)
{
    return d.process(command, frame).bytes;
}

// For the colon form of a command: "INIT:" becomes "INIT:E3A5". The commands written with a space,
// such as "GET " and "BX2 ", are sent without a CRC in these tests.
std::string withCrc(const std::string& command)
{
    return command + crcDigits(command);
}

// A Vega initialised with one passive tool on handle 01, tracking.
Device trackingVega(DeviceConfig config = {})
{
    // The caller's other settings are kept, but the system is Vega whatever was passed. The checks
    // below are EXPECT because ASSERT cannot be used in a function that returns a value.
    config.system = SystemKind::Vega;
    Device d(config);
    EXPECT_EQ(send(d, withCrc("INIT:"), 1), okayReply());
    EXPECT_EQ(send(d, withCrc("PHRQ:*********1****"), 1), textReply("01"));
    std::string rom(1024, '\0');
    rom.replace(0, 3, "NDI");
    rom.replace(592, 7, "8700339");
    // 16 chunks of 64 bytes at addresses 0000, 0040 and so on up to 03C0, each sent as 128
    // hexadecimal digits after the handle and the address.
    for (std::size_t a = 0; a < 1024; a += 64)
    {
        std::string hex;
        for (std::size_t i = 0; i < 64; ++i)
            hex += hex2(static_cast<unsigned char>(rom[a + i]));
        EXPECT_EQ(send(d, withCrc("PVWR:01" + hexN(static_cast<std::uint32_t>(a), 4) + hex), 1), okayReply());
    }
    EXPECT_EQ(send(d, withCrc("PINIT:01"), 1), okayReply());
    EXPECT_EQ(send(d, withCrc("PENA:01D"), 1), okayReply());
    EXPECT_EQ(send(d, withCrc("TSTART:"), 1), okayReply());
    return d;
}

// Low byte first. The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would
// otherwise be sign-extended and spoil the high bits. The caller must make sure that both bytes
// exist.
std::uint16_t u16At(const std::string& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                      (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
// The four bytes are copied as they stand, so the result is in the host's byte order and matches
// u16At on a little-endian host. The copy also avoids an unaligned read.
std::uint32_t u32At(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The fields of a one-item reply of this engine, read at fixed offsets: the item follows the 6-byte
// header, the 4-byte container head and the 12-byte frame component header.
struct OneItem
{
    std::uint32_t items, number, seconds, nanoseconds;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> alerts;
    std::uint16_t toolStatus = 0;
};
OneItem readOneItem(const std::string& reply)
{
    // The count is at byte 18, inside the frame component header. Without an item nothing follows
    // to be read, so the other fields stay zero.
    OneItem o{};
    o.items = u32At(reply, 6 + 4 + 8);
    if (o.items == 0)
        return o;
    // The item starts at byte 22, so its number is at 26, its seconds at 30, its nanoseconds at
    // 34, and the first nested component at 42.
    const std::size_t item = 6 + 4 + 12;
    o.number = u32At(reply, item + 4);
    o.seconds = u32At(reply, item + 8);
    o.nanoseconds = u32At(reply, item + 12);
    std::size_t at = item + 16 + 4; // the nested container's components; alerts first
    EXPECT_EQ(u16At(reply, at), bx2::Alerts);
    const std::uint32_t alertSize = u32At(reply, at + 2);
    // The size includes the 12-byte component header: 12 means no alerts and 16 means one. Each
    // entry takes four bytes, the type in the first and the code in the last two.
    for (std::size_t a = at + 12; a < at + alertSize; a += 4)
        o.alerts.emplace_back(static_cast<std::uint8_t>(reply[a]), u16At(reply, a + 2));
    // Stepping by the size finds the 6D component after any number of alerts: at byte 54 with
    // none, at 58 with one.
    at += alertSize;
    EXPECT_EQ(u16At(reply, at), bx2::SixD);
    // The status follows the 2-byte handle of the first tool entry. The command must therefore ask
    // for 6D data, and only the first tool is looked at.
    o.toolStatus = u16At(reply, at + 12 + 2);
    return o;
}

} // namespace

// Every short-form and extended-form vector from its fields alone; the text replies beside them.
TEST(Bx2Encoder, RebuildsEveryVectorByteForByte)
{
    // Counts the cases really compared, so that vectors falling into the skip below cannot leave
    // the test passing with nothing checked.
    int rebuilt = 0;
    bool guideExample = false;
    for (const json& c : bx2Cases())
    {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        const json& s = c.at("reply_structure");
        const std::string form = s.at("form");
        if (form == "text")
        {
            const std::string expected = c.at("reply_text");
            const std::string text = s.at("text");
            // error_code is read only for a text that starts with "ERROR"; the other text cases
            // need not have it.
            EXPECT_EQ(text.rfind("ERROR", 0) == 0
                          ? errorReply(static_cast<std::uint8_t>(s.at("error_code").get<int>()))
                          : textReply(text),
                      expected);
            ++rebuilt;
            continue;
        }
        if (form == "stream" || !s.contains("frames"))
        {
            continue; // packets of a stream the simulator does not push; bad-CRC copies of bx2_one_tool
        }
        const Bytes body = encodeBx2Body(itemsOf(s));
        if (form == "extended")
        {
            // The extended form is the start bytes, a 4-byte length with the low byte first, then
            // the body, with no CRC expected. Only the lowest length byte is filled in, so this
            // holds for bodies of up to 255 bytes.
            EXPECT_EQ("C8A5" + hexOf(Bytes{static_cast<std::uint8_t>(body.size()), 0, 0, 0}) + hexOf(body),
                      c.at("reply_hex").get<std::string>());
        }
        else
        {
            EXPECT_EQ(hexOf(binaryReply(body)), c.at("reply_hex").get<std::string>());
        }
        guideExample = guideExample || name == "bx2_guide_example";
        ++rebuilt;
    }
    EXPECT_TRUE(guideExample);
    // A vector added to or removed from the data file has to change this sum.
    EXPECT_EQ(rebuilt, 12 + 9); // 11 good short-form cases + the extended one; 9 text replies
}

TEST(Bx2Engine, FramesOnceWithTheDeviceClockAlertsAndReasons)
{
    DeviceConfig config;
    // The frames asked for below are picked around these periods: 130 lies before both, 155 in the
    // alert, 161 after it, and 205 in the missing-tool period.
    config.periods.push_back(ConditionPeriod{0, ToolCondition::Missing, 200, 210, 14});
    config.alertPeriods.push_back(AlertPeriod{Bx2Condition{bx2::Alert, 2}, 150, 160});
    Device d = trackingVega(config);
    // Frame 100 is tied to this time, and other frames are counted from it at 60 Hz. The LL
    // suffixes keep the product in 64 bits, where it fits.
    d.setClock(1767225600LL * 1000000000LL, 100, 60.0);
    const std::string command = "BX2 --6d=tools --1d=none";

    const OneItem first = readOneItem(send(d, command, 130));
    ASSERT_EQ(first.items, 1u);
    EXPECT_EQ(first.number, 130u);
    // 30 frames at 60 Hz after the base: 0.5 s.
    EXPECT_EQ(first.seconds, 1767225600u);
    EXPECT_EQ(first.nanoseconds, 500000000u);
    EXPECT_TRUE(first.alerts.empty());
    EXPECT_EQ(first.toolStatus, 0x0000);
    // The same frame again: no frame item.
    EXPECT_EQ(readOneItem(send(d, command, 130)).items, 0u);
    // Frame 131: 1/60 s later, rounded to the nanosecond.
    EXPECT_EQ(readOneItem(send(d, command, 131)).nanoseconds, 516666667u);

    const OneItem bumped = readOneItem(send(d, command, 155));
    ASSERT_EQ(bumped.alerts.size(), 1u);
    EXPECT_EQ(bumped.alerts[0], (std::pair<std::uint8_t, std::uint16_t>{bx2::Alert, 2}));
    // 2097152 is bit 21, which stands for Alert code 2. Below, Fault code 5 is bit 4 (16) and
    // Alert code 9 is bit 30 (0x40000000), so an alert's bit is not its code plus a fixed offset.
    EXPECT_EQ(send(d, "GET Info.Status.Alerts", 156), textReply("Info.Status.Alerts=2097152"));
    EXPECT_EQ(send(d, "GET Info.Status.New Alerts", 156), textReply("Info.Status.New Alerts=2097152"));
    EXPECT_EQ(send(d, "GET Info.Status.New Alerts", 156),
              textReply("Info.Status.New Alerts=0")); // read: cleared
    EXPECT_TRUE(readOneItem(send(d, command, 161)).alerts.empty());
    EXPECT_EQ(send(d, "GET Info.Status.Alerts", 161), textReply("Info.Status.Alerts=0"));

    // Raised and cleared at run time, and through the simulated-alerts parameter.
    d.raiseCondition(Bx2Condition{bx2::Fault, 5});
    EXPECT_EQ(readOneItem(send(d, command, 170)).alerts.size(), 1u);
    EXPECT_EQ(send(d, "GET Info.Status.Alerts", 170), textReply("Info.Status.Alerts=16"));
    // Cleared before the simulated alert is set, so that frame 172 has exactly one alert to
    // report.
    d.clearCondition(Bx2Condition{bx2::Fault, 5});
    EXPECT_EQ(send(d, "SET Param.Simulated Alerts=0x40000000", 171), okayReply());
    const OneItem cold = readOneItem(send(d, command, 172));
    ASSERT_EQ(cold.alerts.size(), 1u);
    EXPECT_EQ(cold.alerts[0], (std::pair<std::uint8_t, std::uint16_t>{bx2::Alert, 9}));

    // A missing tool with the configured reason: no pose, bit 8 and code 14.
    EXPECT_EQ(readOneItem(send(d, command, 205)).toolStatus, 0x010E);
}

TEST(Bx2Engine, ApiRevisionModeAndOptions)
{
    Device vega = trackingVega();
    EXPECT_EQ(send(vega, "APIREV ", 1), textReply("G.003.001"));
    EXPECT_EQ(send(vega, "GET Features.Firmware.API Revision", 1),
              textReply("Features.Firmware.API Revision=G.003.001"));
    // One unknown option refuses the whole command, even beside a valid one.
    EXPECT_EQ(send(vega, "BX2 --6d=tools --bogus", 2), errorReply(error::ParameterOutOfRange));
    // Only the two start bytes of a binary reply are compared; the contents are covered by the
    // other tests.
    EXPECT_EQ(send(vega, "BX2 --6d=tools --3d=all --1d=none", 3).substr(0, 2), "\xC4\xA5");
    EXPECT_EQ(send(vega, withCrc("TSTOP:"), 4), okayReply());
    EXPECT_EQ(send(vega, "BX2 --6d=tools --1d=none", 5), errorReply(error::WrongMode)); // Tracking mode only

    DeviceConfig old;
    // With this older revision BX2 is an invalid command even while tracking, so the error differs
    // from the WrongMode above.
    old.apiRevision = "G.002.005";
    Device older = trackingVega(old);
    EXPECT_EQ(send(older, "APIREV ", 1), textReply("G.002.005"));
    EXPECT_EQ(send(older, "BX2 --6d=tools --1d=none", 2), errorReply(error::InvalidCommand));
    EXPECT_EQ(send(older, withCrc("BX:0801"), 2).substr(0, 2), "\xC4\xA5"); // BX as always
}

TEST(Bx2Engine, FrameFrequencyParameter)
{
    Device d = trackingVega();
    EXPECT_EQ(send(d, "GET Param.Tracking.Frame Frequency", 1),
              textReply("Param.Tracking.Frame Frequency=60"));
    EXPECT_EQ(send(d, "GETINFO Param.Tracking.Frame Frequency", 1),
              textReply("Param.Tracking.Frame Frequency=60;1;7;60;250;;Frame frequency (Hz)"));
    // A wildcard answers with all matching parameters in a single reply, one per line.
    EXPECT_EQ(send(d, "GET Param.Tracking.*", 1),
              textReply("Param.Tracking.Frame Frequency=60\nParam.Tracking.Track Frequency=2"));
    // An unknown name has its own error, distinct from a bad value or a forbidden change.
    EXPECT_EQ(send(d, "GET Param.Nothing", 1), errorReply(error::NoSuchUserParameter));
    // Setup mode only.
    EXPECT_EQ(send(d, "SET Param.Tracking.Frame Frequency=120", 1), errorReply(error::WrongMode));
    // trackingVega leaves the device tracking, so it must stop before the value checks below can
    // be reached.
    EXPECT_EQ(send(d, withCrc("TSTOP:"), 1), okayReply());
    // 400 is above the 250 in the GETINFO reply, and "abc" is no number: each gets its own error.
    EXPECT_EQ(send(d, "SET Param.Tracking.Frame Frequency=400", 1), errorReply(error::ValueOutOfRange));
    EXPECT_EQ(send(d, "SET Param.Tracking.Frame Frequency=abc", 1), errorReply(error::WrongValueType));
    EXPECT_EQ(send(d, "SET Features.Firmware.API Revision=G.004.000", 1),
              errorReply(error::PermissionDenied));
    // Calls process directly because send drops newFrameRate, through which the device reports the
    // rate it now wants.
    const DeviceReply accepted = d.process("SET Param.Tracking.Frame Frequency=120", 1);
    EXPECT_EQ(accepted.bytes, okayReply());
    ASSERT_TRUE(accepted.newFrameRate.has_value());
    EXPECT_EQ(*accepted.newFrameRate, 120.0);
    EXPECT_EQ(send(d, "GET Param.Tracking.Frame Frequency", 2),
              textReply("Param.Tracking.Frame Frequency=120"));
    // Until INIT: the configured frequency again.
    const DeviceReply init = d.process(withCrc("INIT:"), 3);
    // ASSERT, not EXPECT: the next line dereferences the optional, which must not be empty.
    ASSERT_TRUE(init.newFrameRate.has_value());
    EXPECT_EQ(*init.newFrameRate, 60.0);
    EXPECT_EQ(send(d, "GET Param.Tracking.Frame Frequency", 4),
              textReply("Param.Tracking.Frame Frequency=60"));

    // This device is initialised but not tracking, so the refusal comes from the system kind and
    // not from the mode.
    DeviceConfig spectraConfig;
    spectraConfig.system = SystemKind::Spectra;
    Device spectra(spectraConfig);
    EXPECT_EQ(send(spectra, withCrc("INIT:"), 1), okayReply());
    EXPECT_EQ(send(spectra, "SET Param.Tracking.Frame Frequency=120", 1),
              errorReply(error::PermissionDenied));
}
