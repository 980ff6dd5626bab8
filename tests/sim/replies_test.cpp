// The simulator's reply encoders, given the field values of each recorded device reply, must
// produce exactly the recorded bytes.

#include <ndisim/Replies.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>

using nlohmann::json;
using namespace ndisim;

namespace
{

json loadVectors(const std::string& file)
{
    std::ifstream in(std::string(ZNDI_TEST_DATA_DIR) + "/protocol-vectors/" + file);
    // This expectation is not fatal. If the file cannot be opened, json::parse still runs on the
    // failed stream and throws, so the test ends there with the file name already reported.
    EXPECT_TRUE(in.good()) << file;
    return json::parse(in);
}

// Reads two digits at a time, so "0A1f" gives the bytes 0x0A and 0x1F. The condition i + 1 < size
// drops a last unpaired digit and gives an empty result for empty text. Separators are not
// skipped, so the text must be plain hex digits.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The option word is stored in the vectors as hex text: "1005" becomes 0x1005. A structure without
// the key makes at() throw, which fails the test.
std::uint16_t optionOf(const json& structure)
{
    return static_cast<std::uint16_t>(std::stoul(structure.at("option").get<std::string>(), nullptr, 16));
}

Vec3 vec(const json& a)
{
    return Vec3{a.at(0).get<double>(), a.at(1).get<double>(), a.at(2).get<double>()};
}

// Binary out-of-volume bytes: marker k is bit k%8 of byte (bytes-1-k/8).
std::vector<Marker> markersFromBinary(const json& positions, const std::string& oovHex)
{
    // The last byte holds markers 0 to 7. With ten markers and "0201", marker 0 reads bit 0 of
    // 0x01 and marker 9 reads bit 1 of 0x02, so both are out of volume. The text must hold at
    // least one byte for each started group of eight markers, or the index would fall below zero.
    const Bytes oov = fromHex(oovHex);
    std::vector<Marker> out;
    for (std::size_t k = 0; k < positions.size(); ++k)
    {
        Marker m{vec(positions[k]), false};
        // No recorded bits means that no marker is flagged; the positions are still taken over.
        if (!oov.empty())
        {
            m.outOfVolume = (oov[oov.size() - 1 - k / 8] >> (k % 8)) & 1u;
        }
        out.push_back(m);
    }
    return out;
}

// Text out-of-volume digits: marker k is bit k%4 of digit (digits-1-k/4).
std::vector<Marker> markersFromText(const json& positions, const std::string& oovDigits)
{
    std::vector<Marker> out;
    for (std::size_t k = 0; k < positions.size(); ++k)
    {
        Marker m{vec(positions[k]), false};
        if (!oovDigits.empty())
        {
            // One hex digit covers four markers, the last digit the first four. For five markers
            // and "12", marker 1 reads bit 1 of '2' and marker 4 reads bit 0 of '1', so these two
            // are out of volume. As in the binary form, there must be a digit for each started
            // group of four.
            const unsigned digit = std::stoul(oovDigits.substr(oovDigits.size() - 1 - k / 4, 1), nullptr, 16);
            m.outOfVolume = (digit >> (k % 4)) & 1u;
        }
        out.push_back(m);
    }
    return out;
}

// Any status other than 1 and 2 ends up as Disabled, so an unexpected number is not reported here
// but can only show up as a difference in the encoded bytes.
HandleState stateOfBxStatus(int status)
{
    return status == 1 ? HandleState::Valid : status == 2 ? HandleState::Missing : HandleState::Disabled;
}

// Turns a recorded BX structure into the simulator's input. Handles, handle numbers, statuses and
// the system status are required and throw when absent. Everything else is optional and leaves a
// default, because which fields a case records depends on its option bits and handle states.
FrameReply bxFrameFrom(const json& s)
{
    FrameReply f;
    for (const json& h : s.at("handles"))
    {
        HandleRecord r;
        r.handle = h.at("handle").get<std::uint8_t>();
        r.state = stateOfBxStatus(h.at("status").get<int>());
        if (h.contains("transform"))
        {
            // The eight numbers are copied in recorded order into the same array that txFrameFrom
            // fills as four of q, three of t and then err.
            for (std::size_t i = 0; i < 8; ++i)
            {
                r.transform[i] = h["transform"][i].get<double>();
            }
        }
        r.portStatus = h.value("port_status", 0u);
        r.frame = h.value("frame", 0u);
        // json::value returns the type of its default argument, so the typed zero yields a byte
        // without a further cast, where 0u above yields an unsigned int.
        r.toolInfo = h.value("tool_info", std::uint8_t{0});
        if (h.contains("marker_info"))
        {
            const Bytes info = fromHex(h["marker_info"].get<std::string>());
            // The copy runs for as many bytes as the hex text holds, so a recorded marker_info
            // must not be longer than markerInfo. A shorter one leaves the remaining bytes as they
            // were.
            std::copy(info.begin(), info.end(), r.markerInfo.begin());
        }
        // The binary form records the stray status on its own, so it is kept even when no position
        // follows. The text form has no such field and txFrameFrom derives it instead.
        r.singleStrayStatus = h.value("single_stray_status", std::uint8_t{0});
        if (h.contains("single_stray"))
        {
            r.singleStray = vec(h["single_stray"]);
        }
        if (h.contains("markers"))
        {
            r.markers = markersFromBinary(h["markers"], h.value("markers_oov", std::string()));
        }
        f.handles.push_back(r);
    }
    if (s.contains("strays"))
    {
        f.strays = markersFromBinary(s["strays"]["pos"], s["strays"].value("oov", std::string()));
    }
    f.systemStatus = s.at("system_status").get<std::uint16_t>();
    return f;
}

// Builds the same FrameReply as bxFrameFrom, but from the text vectors, which name the handle
// state in words, split the transform into q, t and err, and give out-of-volume flags as digits
// instead of bytes.
FrameReply txFrameFrom(const json& s)
{
    FrameReply f;
    for (const json& h : s.at("handles"))
    {
        HandleRecord r;
        r.handle = h.at("handle").get<std::uint8_t>();
        const std::string kind = h.at("kind");
        // Any other word falls through to Unoccupied, so a misspelt kind in the vectors would be
        // encoded as an unoccupied handle.
        r.state = kind == "valid"      ? HandleState::Valid
                  : kind == "missing"  ? HandleState::Missing
                  : kind == "disabled" ? HandleState::Disabled
                                       : HandleState::Unoccupied;
        if (h.contains("q"))
        {
            for (std::size_t i = 0; i < 4; ++i)
            {
                r.transform[i] = h["q"][i].get<double>();
            }
            for (std::size_t i = 0; i < 3; ++i)
            {
                // The translation follows the four values of q: t[0] goes to index 4 and t[2] to
                // index 6, which leaves index 7 for the error.
                r.transform[4 + i] = h["t"][i].get<double>();
            }
            r.transform[7] = h["err"].get<double>();
        }
        r.portStatus = h.value("port_status", 0u);
        r.frame = h.value("frame", 0u);
        // The key can be present with a null value. Then the record keeps its default status and
        // position; passing the null on to vec would throw.
        if (h.contains("single_stray") && !h["single_stray"].is_null())
        {
            r.singleStrayStatus = 1;
            r.singleStray = vec(h["single_stray"]);
        }
        f.handles.push_back(r);
    }
    if (s.contains("strays"))
    {
        f.strays = markersFromText(s["strays"]["pos"], s["strays"].value("oov", std::string()));
    }
    f.systemStatus = s.at("system_status").get<std::uint16_t>();
    return f;
}

} // namespace

TEST(ReplyEncoders, BxVectorsAreReproducedByteForByte)
{
    const json vectors = loadVectors("bx_replies.json");
    int checked = 0;
    for (const json& c : vectors.at("cases"))
    {
        // Every recorded BX reply is a well-formed device reply, the library quirk cases included:
        // their bytes are what a device sends, only the old library misread them.
        const json& s = c.at("reply_structure");
        const Bytes expected = fromHex(c.at("reply_hex"));
        // encodeBxBody builds the body that the option bits ask for and binaryReply turns it into
        // a whole reply, so comparing with the complete recorded bytes covers both steps.
        const Bytes actual = binaryReply(encodeBxBody(bxFrameFrom(s), optionOf(s)));
        EXPECT_EQ(actual, expected) << c.at("name");
        ++checked;
    }
    // The fixed count makes the test fail if cases disappear from the file; with an empty list the
    // loop alone would pass. It has to be raised when a vector is added.
    EXPECT_EQ(checked, 9);
}

TEST(ReplyEncoders, TxVectorsInTheFormsTheDeviceSendsAreReproduced)
{
    const json vectors = loadVectors("tx_replies.json");
    // Forms the simulator never sends: DISABLED followed by status data, UNOCCUPIED followed by
    // LF, and an LF before the system status.
    const std::set<std::string> otherForms = {"tx_1005_disabled", "tx_quirk_unoccupied_lf_then_valid",
                                              "tx_1001_lf_before_system_status"};
    int checked = 0;
    for (const json& c : vectors.at("cases"))
    {
        // Skipped cases are not counted below. If one of them is renamed in the vectors, it is
        // compared like the others and the count changes as well, so the set and the file must
        // stay in step.
        if (otherForms.count(c.at("name")))
        {
            continue;
        }
        const json& s = c.at("reply_structure");
        EXPECT_EQ(textReply(encodeTxText(txFrameFrom(s), optionOf(s))), c.at("reply_text").get<std::string>())
            << c.at("name");
        ++checked;
    }
    EXPECT_EQ(checked, 6);
}

TEST(ReplyEncoders, TxDisabledHandleIsDisabledThenLineFeed)
{
    FrameReply f;
    HandleRecord disabled;
    disabled.handle = 4;
    disabled.state = HandleState::Disabled;
    f.handles.push_back(disabled);
    // This is the bare text, without CRC and carriage return: one handle "01", handle "04", the
    // word and its line feed. The six zeros are the stray count "00" requested by 0x0004 and the
    // system status "0000". No transform is written although 0x0001 is set.
    EXPECT_EQ(encodeTxText(f, 0x1005), "0104DISABLED\n000000");
}

TEST(ReplyEncoders, PortHandleRepliesMatchTheVectors)
{
    const json vectors = loadVectors("text_replies.json");
    int checked = 0;
    for (const json& c : vectors.at("cases"))
    {
        const std::string name = c.at("name");
        const std::string expected = c.at("reply_text");
        const json& lib = c.at("ndicapi");
        std::string body;
        // The encoder is chosen by which parsed result the vector carries. These keys are tested
        // before the name and the OKAY result, so the plain acknowledgements are reached only when
        // nothing more specific matches.
        if (lib.contains("phsr"))
        {
            std::vector<PhsrEntry> entries;
            for (const json& e : lib["phsr"]["entries"])
            {
                entries.push_back(
                    PhsrEntry{e.at("handle").get<std::uint8_t>(), e.at("status").get<std::uint16_t>()});
            }
            body = encodePhsr(entries);
        }
        else if (lib.contains("phrq"))
        {
            body = encodePhrq(lib["phrq"]["handle"].get<std::uint8_t>());
        }
        else if (lib.contains("phinf"))
        {
            const json& p = lib["phinf"];
            PortInfo info;
            // The recorded flag has the opposite sense: 0 means that the port is occupied.
            info.occupied = p.at("unoccupied_flag").get<int>() == 0;
            if (p.contains("tool_info"))
            {
                const std::string t = p["tool_info"];
                // The 31 characters are cut by position: type 0 to 7, manufacturer 8 to 19,
                // revision 20 to 22 and serial number 23 to 30. The port status is read in the
                // same branch, so a vector with tool_info must also have port_status.
                info.toolType = t.substr(0, 8);
                info.manufacturerId = t.substr(8, 12);
                info.toolRevision = t.substr(20, 3);
                info.serialNumber = t.substr(23, 8);
                info.portStatus = p.at("port_status").get<std::uint8_t>();
            }
            info.partNumber = p.value("part_number", std::string());
            info.portLocation = p.value("port_location", std::string());
            body = encodePhinf(
                info, static_cast<std::uint16_t>(std::stoul(p.at("mode").get<std::string>(), nullptr, 16)));
        }
        else if (name.rfind("sflist", 0) == 0)
        {
            // Record: shape, 10 signed 7-character parameters in hundredths of mm, 2 trailing characters.
            std::vector<Volume> volumes;
            for (const json& r : c.at("reply_structure").at("records"))
            {
                const std::string rec = r;
                Volume v;
                v.shape = rec[0];
                for (std::size_t k = 0; k < 10; ++k)
                {
                    // Parameter k starts at character 1 + 7k: the first takes 1 to 7, the tenth 64
                    // to 70, and the tail begins at 71. The text "-009500" becomes -95.0 mm.
                    v.parameters[k] = std::stod(rec.substr(1 + 7 * k, 7)) / 100.0;
                }
                v.tail = rec.substr(71, 2);
                volumes.push_back(v);
            }
            body = encodeSflist(volumes);
        }
        else if (lib.at("returned") == "OKAY")
        {
            // okayReply already returns the complete reply with its CRC, so this branch compares
            // directly and leaves the loop early; passing it through textReply below would frame
            // it twice. The warning branch does the same.
            EXPECT_EQ(okayReply(), expected) << name;
            ++checked;
            continue;
        }
        else if (name == "tstart_warning")
        {
            EXPECT_EQ(warningReply(0x01), expected) << name;
            ++checked;
            continue;
        }
        else
        {
            // The failure is recorded without ending the test, so the remaining vectors are still
            // compared. The case is not counted, so the total at the end is off too.
            ADD_FAILURE() << "unhandled vector " << name;
            continue;
        }
        EXPECT_EQ(textReply(body), expected) << name;
        ++checked;
    }
    EXPECT_EQ(checked, 17);
}

TEST(ReplyEncoders, ErrorAndPlainRepliesCarryTheRecordedCrcs)
{
    const json errors = loadVectors("errors_and_quirks.json");
    for (const std::string name : {"error_0D", "error_2D", "error_reply_to_BX"})
    {
        for (const json& c : errors.at("cases"))
        {
            if (c.at("name") == name)
            {
                const std::string text = c.at("reply_text");
                // The code follows the five letters of ERROR: for "ERROR0D" and its CRC,
                // characters 5 and 6 give 0x0D. Encoding that code again must return the whole
                // text, CRC included.
                const auto code = static_cast<std::uint8_t>(std::stoul(text.substr(5, 2), nullptr, 16));
                EXPECT_EQ(errorReply(code), text) << name;
            }
        }
    }
    const json framing = loadVectors("crc_and_framing.json");
    int checked = 0;
    for (const json& c : framing.at("cases"))
    {
        if (!c.contains("items"))
        {
            continue;
        }
        for (const json& item : c["items"])
        {
            const std::string text = item.at("reply_text");
            // A text reply ends in four CRC digits and a carriage return, so cutting five
            // characters leaves the body: "OKAYA896\r" becomes "OKAY". Framing the body must
            // restore the full text, while crcDigits must give the four digits alone.
            EXPECT_EQ(textReply(text.substr(0, text.size() - 5)), text);
            EXPECT_EQ(crcDigits(text.substr(0, text.size() - 5)), item.at("crc").get<std::string>());
            ++checked;
        }
    }
    // This counts items, not cases, since one case can hold several.
    EXPECT_EQ(checked, 7);
    EXPECT_EQ(okayReply(), "OKAYA896\r");
    EXPECT_EQ(resetReply(), "RESETBE6F\r");
}

TEST(ReplyEncoders, TextFieldsClampAndPad)
{
    FrameReply f;
    HandleRecord r;
    r.handle = 1;
    // In the expected text 1.0 becomes +10000 with four decimals, 123456.0 is held at +999999 and
    // its negative at -999999 in hundredths of a millimetre, 0.004 is too small to show and gives
    // +000000, and the error 12.5 is held at +99999.
    r.transform = {1.0, 0.0, 0.0, 0.0, 123456.0, -123456.0, 0.004, 12.5};
    r.portStatus = 0x31;
    r.frame = 7;
    f.handles.push_back(r);
    // Positions beyond +-9999.99 mm and errors beyond 9.9999 are clamped to the field width.
    EXPECT_EQ(encodeTxText(f, 0x0001),
              "0101+10000+00000+00000+00000+999999-999999+000000+999990000003100000007\n0000");
    PortInfo info;
    info.toolType = "0123456789"; // cut to 8
    info.partNumber = "ABC";      // padded to 20
    info.portLocation = "12345";  // padded with zeros to 14
    // The unset manufacturer comes out as 12 spaces, while the unset revision and serial number
    // come out as 3 and 8 zeros, which form the run of 11. The "00" on its own line is the port
    // status.
    EXPECT_EQ(encodePhinf(info, 0x0025), "01234567            00000000000"
                                         "00"
                                         "ABC                 "
                                         "12345000000000");
}

TEST(ReplyEncoders, TxOptionBlocksFollowInBitOrder)
{
    FrameReply f;
    HandleRecord r;
    r.handle = 2;
    r.transform = {1.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0, 0.1};
    r.portStatus = 0x31;
    r.frame = 0x10;
    // Marker 0 is the last of the 20 digits and marker 1 the one before it, so values 3 and 4
    // appear as "43" at the end.
    setMarkerInfo(r.markerInfo, 0, 3);
    setMarkerInfo(r.markerInfo, 1, 4);
    // Only marker 1 is out of volume, which sets bit 1 and gives the digit 2 after the count "02".
    // Its position is written all the same. The single stray below has count "01" and digit 1.
    r.markers = {Marker{Vec3{1.0, 2.0, 3.0}, false}, Marker{Vec3{-1.0, -2.0, -3.0}, true}};
    f.handles.push_back(r);
    f.strays = {Marker{Vec3{5.0, 6.0, 7.0}, true}};
    f.systemStatus = 0x40;
    // transform + status + frame | 20 marker-information digits | single stray | markers | LF | strays |
    // system status
    EXPECT_EQ(encodeTxText(f, 0x180F), "0102"
                                       "+10000+00000+00000+00000+000100+000200+000300+01000"
                                       "0000003100000010"
                                       "00000000000000000043"
                                       "MISSING"
                                       "022+000100+000200+000300-000100-000200-000300\n"
                                       "011+000500+000600+000700"
                                       "0040");
}
