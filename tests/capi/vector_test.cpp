// The client against every protocol vector: command bytes, reply CRCs, BX/TX/text decoding through
// the connection, device errors and communication failures, the serial exchanges and the matrix.

#include "Session.h"
#include "Vectors.h"

#include <ndi/Command.h>
#include <ndi/Crc.h>
#include <ndi/Framing.h>
#include <ndi/Matrix.h>
#include <ndi/SerialPorts.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace capitest;
using ndi::TransportKind;

namespace
{
// The files searched by the encoding test below. A new vector file has to be added here or its
// commands are not checked there.
const char* const kVectorFiles[] = {
    "bx_replies.json", "crc_and_framing.json", "errors_and_quirks.json", "matrix_conversion.json",
    "serial_pty.json", "text_replies.json",    "tx_replies.json"};

// Builds the string from the returned length and not from a terminator, so an empty command, which
// encodes to length 0, gives an empty string.
std::string encode(const std::string& text)
{
    char out[ndi::kMaxCommandSize + 8];
    const std::size_t n = ndi::encodeCommand(text, out, sizeof out);
    return std::string(out, n);
}

// Walks the whole tree, because commands sit at different depths: some directly in a case, others
// inside its list of exchanges. An object needs both keys to be taken, and one that was taken is
// still searched for more.
void collectCommands(const json& node, std::vector<std::pair<std::string, std::string>>& out)
{
    if (node.is_object())
    {
        if (node.contains("command") && node.contains("command_bytes"))
        {
            out.emplace_back(node["command"].get<std::string>(), node["command_bytes"].get<std::string>());
        }
        for (const auto& item : node.items())
        {
            collectCommands(item.value(), out);
        }
    }
    else if (node.is_array())
    {
        for (const auto& item : node)
        {
            collectCommands(item, out);
        }
    }
}
} // namespace

TEST(Crc, CheckValueAndSelfCheck)
{
    // 0xBB3D is the published check value of CRC-16/ARC for the digits 1 to 9, so this ties the
    // function to a known standard and not only to itself.
    EXPECT_EQ(ndi::crc16("123456789", 9), 0xBB3D);
    // A null pointer is allowed when the length is 0; the result is the start value of the CRC.
    EXPECT_EQ(ndi::crc16(nullptr, 0), 0);
    // A block followed by its own CRC, low byte first, gives 0.
    std::uint8_t block[] = {'A', 'B', 'C', 0, 0};
    const std::uint16_t crc = ndi::crc16(block, 3);
    block[3] = static_cast<std::uint8_t>(crc & 0xFF);
    block[4] = static_cast<std::uint8_t>(crc >> 8);
    EXPECT_EQ(ndi::crc16(block, 5), 0);
}

// The CRC folds in eight bytes at a time; it must give what the bit-by-bit rule gives for every
// length, alignment and split of the input.
TEST(Crc, EqualsTheBitwiseRuleForEveryLengthAlignmentAndSplit)
{
    // The reference: start at 0, lowest bit first, with 0xA001 folded in whenever a 1 is shifted
    // out. The single byte 0x01 goes from 0x0001 to 0xA001, then 0xF001, and after eight steps
    // ends at 0xC0C1.
    const auto bitwise = [](const std::uint8_t* p, std::size_t n)
    {
        std::uint16_t crc = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            crc ^= p[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<std::uint16_t>((crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1);
        }
        return crc;
    };
    std::vector<std::uint8_t> bytes(300);
    // A fixed seed gives the same bytes in every run, so a failure can be repeated. The byte is
    // taken from bit 16 up, because the low bits of such a generator repeat after very few steps.
    std::uint32_t state = 12345;
    for (std::uint8_t& b : bytes)
    {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    // Eight offsets cover every position a block can start at within an eight-byte word.
    for (std::size_t offset = 0; offset < 8; ++offset)
    {
        // The limit applies to offset plus length, so lengths reach 140 at offset 0 and 133 at
        // offset 7. That spans many whole words with every possible remainder, and also blocks
        // shorter than one word.
        for (std::size_t n = 0; n + offset <= 140; ++n)
        {
            const std::uint8_t* p = bytes.data() + offset;
            const std::uint16_t expected = bitwise(p, n);
            ASSERT_EQ(ndi::crc16(p, n), expected) << "offset " << offset << " length " << n;
            ASSERT_EQ(ndi::detail::crc16UpdateBytewise(0, p, n), expected);
            // With n = 100 the parts are 33 and 67 bytes. The second part then mostly starts at
            // another alignment and carries on from the CRC of the first, which must give the same
            // result as one call over all 100.
            const std::size_t split = n / 3;
            ASSERT_EQ(ndi::crc16Update(ndi::crc16(p, split), p + split, n - split), expected)
                << "offset " << offset << " length " << n << " split " << split;
        }
    }
    EXPECT_EQ(ndi::crc16(bytes.data(), bytes.size()), bitwise(bytes.data(), bytes.size()));
}

TEST(CommandVectors, EveryCommandInEveryFileEncodesToItsBytes)
{
    std::vector<std::pair<std::string, std::string>> commands;
    for (const char* file : kVectorFiles)
    {
        collectCommands(loadVectors(file), commands);
    }
    // Guards against a walk that finds nothing: with an empty list the loop below would pass
    // without a single check.
    ASSERT_GE(commands.size(), 60u);
    for (const auto& [text, bytes] : commands)
    {
        EXPECT_EQ(encode(text), bytes) << text;
    }
}

TEST(CommandVectors, CrcOnlyForTheColonForm)
{
    int withCrc = 0;
    int withoutCrc = 0;
    for (const json& c : cases("crc_and_framing.json"))
    {
        // This file mixes two kinds of cases. Those without a command hold lists of replies and
        // belong to ReplyCrcVectors below.
        if (!c.contains("command"))
        {
            continue;
        }
        const std::string text = c["command"];
        const std::string bytes = encode(text);
        // A null CRC in the vector marks the form without a colon, which goes out as the plain
        // text and a carriage return.
        if (c["crc"].is_null())
        {
            EXPECT_EQ(bytes, text + "\r");
            ++withoutCrc;
        }
        else
        {
            // The four hex digits follow the text directly: "INIT:" is five characters long, so in
            // "INIT:E3A5\r" they are found at position 5.
            EXPECT_EQ(bytes.substr(text.size(), 4), c["crc"].get<std::string>()) << text;
            ++withCrc;
        }
    }
    // The file's shape: a changed file must not leave the loop checking nothing.
    EXPECT_EQ(withCrc, 21);
    EXPECT_EQ(withoutCrc, 4);
    // An empty command encodes to nothing at all, not to a lone carriage return.
    EXPECT_EQ(encode(""), "");
    EXPECT_TRUE(ndi::isBinaryCommand("BX:180F"));
    EXPECT_TRUE(ndi::isBinaryCommand("BX2:0001"));
    // Beginning with BX is not enough to count as binary: the name in front of the colon has to be
    // one that is known.
    EXPECT_FALSE(ndi::isBinaryCommand("BXX:0001"));
    EXPECT_FALSE(ndi::isBinaryCommand("TX:1005"));
}

TEST(ReplyCrcVectors, AcceptedWithTheirMeaning)
{
    int checked = 0;
    for (const json& c : cases("crc_and_framing.json"))
    {
        if (!c.contains("items"))
        {
            continue;
        }
        for (const json& item : c["items"])
        {
            ++checked;
            const std::string reply = item["reply_text"];
            ndi::Frame frame;
            // A device's ERROR reply passes as well, because its CRC is right. The function result
            // speaks only of the framing; the device's code is handed over in frame.deviceError.
            EXPECT_EQ(
                ndi::checkTextReply(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), frame),
                ndi::CommError::None)
                << reply;
            EXPECT_EQ(frame.deviceError, item["ndicapi_error"].get<int>()) << reply;
            // Five characters are cut from the end, four CRC digits and the carriage return:
            // "OKAYA896\r" leaves "OKAY".
            EXPECT_EQ(std::string(frame.text()), reply.substr(0, reply.size() - 5));
        }
    }
    EXPECT_EQ(checked, 7);
}

// ---------------------------------------------------------------- BX

class BxVectors : public ::testing::TestWithParam<int>
{
};

// Runs one vector through a scripted connection, then compares both the decoded structure and the
// getters with the vector. Checks that later lines build on are ASSERTs, so a wrong count ends the
// test before an index is used.
TEST_P(BxVectors, DecodeToWhatTheDeviceMeant)
{
    const json c = cases("bx_replies.json")[GetParam()];
    SCOPED_TRACE(c["name"].get<std::string>());
    Session s;
    s.script->expect(c["command_bytes"]).reply(replyBytes(c));
    // A binary reply has no text to return, so the result is empty even on success. Whether it
    // worked is told by lastError() in the next check.
    EXPECT_EQ(s.send(c["command"]), "");
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    ASSERT_EQ(s.calls.count(), 0);
    EXPECT_EQ(s.script->mismatch(), "");

    const json& rs = c["reply_structure"];
    const ndi::BxReply* r = ndi::lastBx(s.connection);
    // The vector keeps the option as hex text, hence base 16: "180F" becomes 0x180F.
    EXPECT_EQ(r->option, std::stoi(rs["option"].get<std::string>(), nullptr, 16));
    ASSERT_EQ(r->handleCount, static_cast<int>(rs["handles"].size()));
    for (int i = 0; i < r->handleCount; ++i)
    {
        const json& j = rs["handles"][i];
        const ndi::BxHandle& h = r->handles[i];
        const int handle = j["handle"];
        EXPECT_EQ(h.handle, handle);
        EXPECT_EQ(h.status, j["status"].get<int>());
        float t[8] = {};
        const int rc = ndi::bxTransform(s.connection, handle, t);
        // The vector lists a transform only for a handle that has one. For the others the return
        // code must tell a missing tool from a disabled handle.
        if (j.contains("transform"))
        {
            ASSERT_EQ(rc, ndi::kTransformValid);
            for (int k = 0; k < 8; ++k)
            {
                EXPECT_EQ(t[k], j["transform"][k].get<float>()) << k;
            }
        }
        else
        {
            EXPECT_EQ(rc,
                      h.status == ndi::kBxHandleMissing ? ndi::kTransformMissing : ndi::kTransformDisabled);
        }
        // The default of 0 is a check too: where the vector has no frame number or port status,
        // the getter must give 0 and nothing left over.
        EXPECT_EQ(ndi::bxFrame(s.connection, handle), j.value("frame", 0u));
        EXPECT_EQ(ndi::bxPortStatus(s.connection, handle), j.value("port_status", 0u));
        if (j.contains("tool_info"))
        {
            EXPECT_EQ(h.toolInfo, j["tool_info"].get<int>());
            EXPECT_EQ(toHex(h.markerInfo, sizeof h.markerInfo), j["marker_info"].get<std::string>());
        }
        if (j.contains("single_stray_status"))
        {
            float p[3] = {};
            EXPECT_EQ(ndi::bxSingleStray(s.connection, handle, p), j["single_stray_status"].get<int>());
            // A status can come without a position. The status is checked either way, while the
            // flag must be set only when the vector has coordinates as well.
            EXPECT_EQ(h.hasSingleStray, j.contains("single_stray"));
            if (j.contains("single_stray"))
            {
                for (int k = 0; k < 3; ++k)
                {
                    EXPECT_EQ(p[k], j["single_stray"][k].get<float>());
                }
            }
        }
        if (j.contains("markers"))
        {
            ASSERT_EQ(ndi::bxToolMarkerCount(s.connection, handle), static_cast<int>(j["markers"].size()));
            for (std::size_t m = 0; m < j["markers"].size(); ++m)
            {
                float p[3] = {};
                ASSERT_TRUE(ndi::bxToolMarker(s.connection, handle, static_cast<int>(m), p));
                for (int k = 0; k < 3; ++k)
                {
                    EXPECT_EQ(p[k], j["markers"][m][k].get<float>());
                }
            }
            float p[3];
            // Valid marker indexes run from 0 to count - 1, so asking for index == count must be
            // refused.
            EXPECT_FALSE(ndi::bxToolMarker(s.connection, handle, static_cast<int>(j["markers"].size()), p));
            // One bit for each marker, rounded up to whole bytes: 8 markers take 1 byte and 9 take
            // 2. With no markers the length is 0, which matches the empty default.
            EXPECT_EQ(toHex(h.markerOov, (h.markerCount + 7) / 8), j.value("markers_oov", std::string()));
        }
    }
    const int strays = rs.contains("strays") ? static_cast<int>(rs["strays"]["pos"].size()) : 0;
    // An ASSERT, because this count is the limit of the loop below. When the vector has no stray
    // block it must be 0.
    ASSERT_EQ(ndi::bxStrayCount(s.connection), strays);
    for (int i = 0; i < strays; ++i)
    {
        float p[3] = {};
        ASSERT_TRUE(ndi::bxStray(s.connection, i, p));
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(p[k], rs["strays"]["pos"][i][k].get<float>());
        }
    }
    float p[3];
    EXPECT_FALSE(ndi::bxStray(s.connection, strays, p));
    if (strays > 0)
    {
        // Packed like the bits of the tool markers: (strays + 7) / 8 bytes, so 4 strays are
        // compared as a single byte.
        EXPECT_EQ(toHex(r->strayOov, (strays + 7) / 8), rs["strays"]["oov"].get<std::string>());
    }
    EXPECT_EQ(ndi::bxSystemStatus(s.connection), rs["system_status"].get<unsigned>());
    // A handle that is not in the reply.
    EXPECT_EQ(ndi::bxTransform(s.connection, 0x77, p), ndi::kTransformDisabled);
    // An unknown handle reads as frame 0, the same value as a known handle for which the vector
    // has no frame, so the frame alone does not tell the two apart.
    EXPECT_EQ(ndi::bxFrame(s.connection, 0x77), 0u);
}

// Makes one test for each case in the file, so a new vector is picked up without a change here.
// The parameter is only an index; the trace in the test gives the case its name when something
// fails.
INSTANTIATE_TEST_SUITE_P(AllCases, BxVectors,
                         ::testing::Range(0, static_cast<int>(cases("bx_replies.json").size())));

// ---------------------------------------------------------------- TX

class TxVectors : public ::testing::TestWithParam<int>
{
};

TEST_P(TxVectors, DecodeToWhatTheDeviceMeant)
{
    const json c = cases("tx_replies.json")[GetParam()];
    SCOPED_TRACE(c["name"].get<std::string>());
    Session s;
    const std::string reply = replyBytes(c);
    s.script->expect(c["command_bytes"]).reply(reply);
    // Unlike BX, a TX reply is text and is handed back to the caller without its CRC and carriage
    // return, besides being decoded.
    EXPECT_EQ(s.send(c["command"]), reply.substr(0, reply.size() - 5));
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    ASSERT_EQ(s.calls.count(), 0);

    const json& rs = c["reply_structure"];
    const ndi::TxReply* r = ndi::lastTx(s.connection);
    ASSERT_EQ(r->handleCount, static_cast<int>(rs["handles"].size()));
    for (int i = 0; i < r->handleCount; ++i)
    {
        const json& j = rs["handles"][i];
        const int handle = j["handle"];
        EXPECT_EQ(r->handles[i].handle, handle);
        const std::string kind = j["kind"];
        double t[8] = {};
        const int rc = ndi::txTransform(s.connection, handle, t);
        if (kind == "valid")
        {
            ASSERT_EQ(rc, ndi::kTransformValid);
            for (int k = 0; k < 4; ++k)
            {
                // The values are read from decimal text, so the comparison allows the few units of
                // rounding that EXPECT_DOUBLE_EQ accepts. The BX test compares exactly.
                EXPECT_DOUBLE_EQ(t[k], j["q"][k].get<double>());
            }
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_DOUBLE_EQ(t[4 + k], j["t"][k].get<double>());
            }
            EXPECT_DOUBLE_EQ(t[7], j["err"].get<double>());
            // The overload for float must agree with the one for double; one coordinate is enough
            // to show that the order of the fields is the same.
            float f[8] = {};
            EXPECT_EQ(ndi::txTransform(s.connection, handle, f), ndi::kTransformValid);
            EXPECT_FLOAT_EQ(f[6], static_cast<float>(j["t"][2].get<double>()));
        }
        else if (kind == "missing")
        {
            EXPECT_EQ(rc, ndi::kTransformMissing);
        }
        else
        {
            EXPECT_EQ(rc, ndi::kTransformDisabled);
            // The transform getter gives the same code for both of these, so the difference
            // between an unoccupied port and a disabled handle is visible only in the decoded
            // kind.
            EXPECT_EQ(r->handles[i].kind,
                      kind == "unoccupied" ? ndi::TxKind::Unoccupied : ndi::TxKind::Disabled);
        }
        EXPECT_EQ(ndi::txFrame(s.connection, handle), j.value("frame", 0u));
        EXPECT_EQ(ndi::txPortStatus(s.connection, handle), j.value("port_status", 0u));
        if (j.contains("single_stray"))
        {
            double p[3] = {};
            const int src = ndi::txSingleStray(s.connection, handle, p);
            // Null means the block is in the reply but holds no position. The exact code is left
            // open here; it only must not be reported as valid.
            if (j["single_stray"].is_null())
            {
                EXPECT_NE(src, ndi::kTransformValid);
            }
            else
            {
                ASSERT_EQ(src, ndi::kTransformValid);
                for (int k = 0; k < 3; ++k)
                {
                    EXPECT_DOUBLE_EQ(p[k], j["single_stray"][k].get<double>());
                }
            }
        }
    }
    const int strays = rs.contains("strays") ? static_cast<int>(rs["strays"]["pos"].size()) : 0;
    ASSERT_EQ(ndi::txStrayCount(s.connection), strays);
    for (int i = 0; i < strays; ++i)
    {
        double p[3] = {};
        ASSERT_TRUE(ndi::txStray(s.connection, i, p));
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_DOUBLE_EQ(p[k], rs["strays"]["pos"][i][k].get<double>());
        }
    }
    if (strays > 0)
    {
        // In TX the out-of-volume flags stay the hex characters of the reply, so they are compared
        // as text without being converted from bytes.
        EXPECT_EQ(std::string(r->strayOov), rs["strays"]["oov"].get<std::string>());
    }
    double p[3];
    EXPECT_FALSE(ndi::txStray(s.connection, strays, p));
    EXPECT_EQ(ndi::txSystemStatus(s.connection), rs["system_status"].get<unsigned>());
}

INSTANTIATE_TEST_SUITE_P(AllCases, TxVectors,
                         ::testing::Range(0, static_cast<int>(cases("tx_replies.json").size())));

TEST(TxBlocks, ToolInfoSingleStrayAndMarkersFollowInBitOrder)
{
    // No vector has these blocks: hand-made in the order the BX layout uses.
    const std::string valid = "01+05000-05000+05000+05000+001250-010025-150075+01250000000310001E240";
    // Two handles, one line each, then four digits of system status. After the transform, the line
    // of handle 1 has 20 characters of tool info, a single stray of three numbers, marker count
    // 02, one flag digit and two positions. The line of handle 2 has MISSING in place of the
    // transform and of the stray, and marker count 00 with nothing after it.
    const std::string text = "02" + valid + "00000000000000003333" + "+000150+000250-000350" + "02" + "0" +
                             "+001000+002000-150000" + "-001000+002000-150000" + "\n" +
                             "02MISSING000000310001E240" + "00000000000000000000" + "MISSING" + "00" + "\n" +
                             "0000";
    static ndi::TxReply r;
    // The four low bits of the option ask for the four blocks in this order: transform, tool info,
    // single stray, markers. The text has to be built to match, since the option tells the decoder
    // which blocks to expect.
    ASSERT_TRUE(ndi::decodeTx(text.data(), text.size(), 0x000F, r));
    ASSERT_EQ(r.handleCount, 2);
    EXPECT_EQ(std::string(r.handles[0].toolInfo), "00000000000000003333");
    EXPECT_TRUE(r.handles[0].hasSingleStray);
    // The numbers have no decimal point; the last two digits are hundredths, so "-000350" is
    // -3.50.
    EXPECT_DOUBLE_EQ(r.handles[0].singleStray.z, -3.5);
    ASSERT_EQ(r.handles[0].markerCount, 2);
    // The markers of all handles lie in one common array, and markerFirst says where those of a
    // handle begin. Its second marker is therefore at markerFirst + 1, and "-001000" reads as
    // -10.00.
    EXPECT_DOUBLE_EQ(r.toolMarkers[r.handles[0].markerFirst + 1].x, -10.0);
    EXPECT_EQ(r.handles[1].kind, ndi::TxKind::Missing);
    // The frame number is eight hex digits: 0001E240 is 123456. It is given for the missing tool
    // too.
    EXPECT_EQ(r.handles[1].frame, 123456u);
    EXPECT_EQ(r.handles[1].markerCount, 0);
    // Through the connection getters.
    Session s;
    char crc[8];
    // The hand-made text has no CRC yet, and the connection would refuse it without one. Four
    // digits, the carriage return and the terminator take 6 of the 8 bytes.
    std::snprintf(crc, sizeof crc, "%04X\r", ndi::crc16(text.data(), text.size()));
    // No vector supplies the command bytes for this option, so the script accepts whatever is
    // written.
    s.script->expectAnyWrite().reply(text + crc);
    s.send("TX:000F");
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    ASSERT_EQ(ndi::txToolMarkerCount(s.connection, 1), 2);
    double p[3];
    ASSERT_TRUE(ndi::txToolMarker(s.connection, 1, 0, p));
    EXPECT_DOUBLE_EQ(p[2], -1500.0);
    // Two markers have the indexes 0 and 1, so index 2 is already outside.
    EXPECT_FALSE(ndi::txToolMarker(s.connection, 1, 2, p));
    // A marker count beyond the line is refused.
    std::string bad = text;
    // Changes the marker count of handle 1 from 02 to 03 and leaves the flag digit as it is. The
    // line still holds two positions, so the third would run past its end, and the decoder must
    // refuse the whole reply.
    bad.replace(bad.find("020+001000"), 3, "030");
    EXPECT_FALSE(ndi::decodeTx(bad.data(), bad.size(), 0x000F, r));
}

// ---------------------------------------------------------------- text replies

class TextVectors : public ::testing::TestWithParam<int>
{
};

TEST_P(TextVectors, DecodeAndReturnTheText)
{
    const json c = cases("text_replies.json")[GetParam()];
    SCOPED_TRACE(c["name"].get<std::string>());
    const json& n = c["ndicapi"];
    Session s;
    s.script->expect(c["command_bytes"]).reply(replyBytes(c));
    // The text comes back for every reply of this kind, whether or not the connection also decodes
    // it into fields. The blocks below check the decoded fields where the vector lists them.
    EXPECT_EQ(s.send(c["command"]), n["returned"].get<std::string>());
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    ASSERT_EQ(s.calls.count(), 0);

    if (n.contains("phsr"))
    {
        const json& phsr = n["phsr"];
        ASSERT_EQ(ndi::phsrCount(s.connection), phsr["count"].get<int>());
        for (const json& e : phsr["entries"])
        {
            // The index is the position of the entry in the reply, not the handle number; the
            // handle is what this call returns.
            EXPECT_EQ(ndi::phsrHandle(s.connection, e["index"]), e["handle"].get<int>());
            EXPECT_EQ(ndi::phsrStatus(s.connection, e["index"]), e["status"].get<int>());
        }
        // No entry at index == count.
        EXPECT_EQ(ndi::phsrHandle(s.connection, phsr["count"]), 0);
        // Indexes outside the list, below as well as above, give 0 and not an error.
        EXPECT_EQ(ndi::phsrStatus(s.connection, -1), 0);
    }
    if (n.contains("phrq"))
    {
        EXPECT_EQ(ndi::phrqHandle(s.connection), n["phrq"]["handle"].get<int>());
    }
    if (n.contains("phinf"))
    {
        const json& phinf = n["phinf"];
        // Compares one PHINF field. A key that is not in the vector means the reply did not carry
        // the field, and then both the "absent" code and an empty string are required, so a getter
        // may not leave its buffer unset.
        const auto expectField = [&](const char* rcKey, const char* key, int rc, const std::string& value)
        {
            if (phinf.contains(rcKey))
            {
                // The vector marks an unoccupied port with the number 3, which is translated to
                // this library's constant; other numbers count as Ok.
                EXPECT_EQ(rc, phinf[rcKey].get<int>() == 3 ? ndi::kPhinfUnoccupied : ndi::kPhinfOk) << key;
                EXPECT_EQ(value, phinf[key].get<std::string>()) << key;
            }
            else
            {
                EXPECT_EQ(rc, ndi::kPhinfAbsent) << key;
                EXPECT_EQ(value, "") << key;
            }
        };
        // The sizes include the terminator, which leaves 31, 20 and 14 characters. The buffers are
        // turned into strings below, so each getter must terminate its text.
        char tool[32], part[21], location[15];
        // The codes are fetched in separate statements on purpose. Function arguments are
        // evaluated in no fixed order, so with the getter call inside expectField(...) the buffer
        // could be copied into a string before it was filled.
        const int toolRc = ndi::phinfToolInfo(s.connection, tool);
        const int partRc = ndi::phinfPartNumber(s.connection, part);
        const int locationRc = ndi::phinfPortLocation(s.connection, location);
        expectField("tool_info_rc", "tool_info", toolRc, tool);
        expectField("part_number_rc", "part_number", partRc, part);
        expectField("port_location_rc", "port_location", locationRc, location);
        if (phinf.contains("port_status"))
        {
            // Starts at a value that is no port status, so a getter that leaves it alone cannot
            // pass for one that read 0.
            int status = -1;
            ndi::phinfPortStatus(s.connection, &status);
            EXPECT_EQ(status, phinf["port_status"].get<int>());
        }
    }
    if (c.contains("reply_structure") && c["reply_structure"].contains("records"))
    {
        const std::string text = ndi::sflistText(s.connection);
        EXPECT_EQ(text, n["returned"].get<std::string>());
        const json& rs = c["reply_structure"];
        EXPECT_EQ(text.substr(0, 1), rs["count_char"].get<std::string>());
        for (std::size_t i = 0; i < rs["records"].size(); ++i)
        {
            const std::string record = rs["records"][i];
            // Behind the one count character the records follow at a fixed distance of 74: record
            // 0 starts at 1, record 1 at 75 and record 2 at 149.
            EXPECT_EQ(text.substr(1 + 74 * i, record.size()), record);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllCases, TextVectors,
                         ::testing::Range(0, static_cast<int>(cases("text_replies.json").size())));

// ---------------------------------------------------------------- errors and quirks

namespace
{
struct ErrorExpectation
{
    int error;    // our code after the command
    bool success; // decoded as a good reply
    // The cases in the table below leave this at TCP, which is why the test can demand that no
    // line settings were touched.
    TransportKind kind = TransportKind::Tcp;
};

// Our outcome for each single-exchange case: device codes as sent; our own codes for the rest.
const std::map<std::string, ErrorExpectation> kSingleExchange = {
    {"error_0D", {0x0D, false}},
    {"error_2D", {0x2D, false}},
    {"error_reply_to_BX", {0x0C, false}}, // the device's error, not a CRC failure
    {"bad_reply_crc", {code(ndi::CommError::BadCrc), false}},
    {"lowercase_reply_crc", {0x0D, false}},
    {"reply_in_chunks", {0, true}},
    {"bx_in_chunks", {0, true}},
    {"bx_bad_header_crc", {code(ndi::CommError::BadCrc), false}},
    {"bx_bad_body_crc", {code(ndi::CommError::BadCrc), false}},
    {"bx_trailing_bytes", {0, true}}, // the reply is complete; what follows is discarded
    {"text_trailing_bytes", {0, true}},
    {"timeout_no_reply", {code(ndi::CommError::Timeout), false}},
    {"comm_over_tcp", {0, true}}, // no serial reconfiguration over TCP
};
} // namespace

TEST(ErrorVectors, EveryCaseIsCovered)
{
    // Cases that take more than one exchange or a reset; they are handled by the tests further
    // down. Any other name must be in the table above, so a new vector without an expectation
    // fails here and is not silently passed over.
    const std::set<std::string> multi = {"bx_stale_after_failure", "peer_closed", "reset_over_tcp",
                                         "reset_over_tcp_no_answer"};
    for (const json& c : cases("errors_and_quirks.json"))
    {
        const std::string name = c["name"];
        EXPECT_TRUE(kSingleExchange.count(name) || multi.count(name)) << "no expectation for " << name;
    }
}

TEST(ErrorVectors, SingleExchangesGiveOneCallbackAndTheDeviceCode)
{
    std::size_t checked = 0;
    for (const json& c : cases("errors_and_quirks.json"))
    {
        const auto it = kSingleExchange.find(c["name"].get<std::string>());
        if (it == kSingleExchange.end())
        {
            continue;
        }
        ++checked;
        SCOPED_TRACE(it->first);
        const ErrorExpectation& want = it->second;
        Session s(want.kind);
        const std::string reply = replyBytes(c);
        // The reply is added separately because the time-out case has none: an expected command
        // without an answer is what lets the time-out run.
        s.script->expect(c["command_bytes"]);
        if (it->first.find("chunks") != std::string::npos)
        {
            // Three segments, the way the vector was delivered.
            const std::size_t third = (reply.size() + 2) / 3;
            // The segment size is rounded up so that at most three are needed: a reply of 10 bytes
            // goes out as 4, 4 and 2.
            s.script->reply(reply, std::chrono::milliseconds(0), third, std::chrono::milliseconds(20));
        }
        else if (!reply.empty())
        {
            s.script->reply(reply);
        }
        const std::string returned = s.send(c["command"]);
        EXPECT_EQ(ndi::lastError(s.connection), want.error);
        if (want.error == 0)
        {
            EXPECT_EQ(s.calls.count(), 0);
        }
        else
        {
            ASSERT_EQ(s.calls.count(), 1);
            // The callback must have been given the same code that lastError() reports, and the
            // text that errorText() has for it.
            EXPECT_EQ(s.calls.last(), want.error);
            EXPECT_EQ(s.calls.calls[0].second, ndi::errorText(want.error));
        }
        if (ndi::isDeviceError(want.error))
        {
            // When the device itself reports an error, its reply text is still returned, so the
            // caller can read the ERROR line as well as the code.
            EXPECT_EQ(returned.substr(0, 5), "ERROR");
        }
        if (want.success && c["ndicapi"].contains("bx") && !c["ndicapi"]["bx"]["handles"].empty())
        {
            EXPECT_EQ(ndi::bxFrame(s.connection, 1),
                      c["ndicapi"]["bx"]["handles"][0]["frame"].get<unsigned>());
        }
        if (want.success && c["ndicapi"].contains("phsr"))
        {
            EXPECT_EQ(ndi::phsrCount(s.connection), c["ndicapi"]["phsr"]["count"].get<int>());
        }
        EXPECT_TRUE(s.script->lines().empty()); // nothing reconfigured (TCP)
        EXPECT_EQ(s.script->mismatch(), "");
    }
    // The counterpart of EveryCaseIsCovered: an entry whose vector was renamed or removed lowers
    // the count and fails here.
    EXPECT_EQ(checked, kSingleExchange.size()) << "every expectation met its vector";
}

TEST(ErrorVectors, FailedPollKeepsTheLastGoodData)
{
    json c;
    for (const json& each : cases("errors_and_quirks.json"))
    {
        if (each["name"] == "bx_stale_after_failure")
        {
            c = each;
        }
    }
    // Still null if the loop did not find the case. Stopping here gives a clear failure before the
    // exchanges are looked up.
    ASSERT_FALSE(c.is_null());
    const json& good = c["exchanges"][0];
    const json& bad = c["exchanges"][1];
    Session s(TransportKind::Tcp);
    s.script->expect(good["ndicapi"]["sent"]).reply(replyBytes(good));
    s.script->expect(bad["ndicapi"]["sent"]).reply(replyBytes(bad));
    s.send(good["command"]);
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    s.send(bad["command"]);
    // The second poll is answered with a device error. The checks that follow read the BX data
    // again and must find the values of the first poll.
    EXPECT_EQ(ndi::lastError(s.connection), 0x0C);
    EXPECT_EQ(s.calls.count(), 1);
    const json& h = good["ndicapi"]["bx"]["handles"][0];
    float t[8];
    ASSERT_EQ(ndi::bxTransform(s.connection, h["handle"], t), ndi::kTransformValid);
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_EQ(t[k], h["transform"][k].get<float>());
    }
    EXPECT_EQ(ndi::bxFrame(s.connection, h["handle"]), h["frame"].get<unsigned>());
    // The next command clears the error.
    s.script->expect("INIT:E3A5\r").reply("OKAYA896\r");
    s.send("INIT:");
    EXPECT_EQ(ndi::lastError(s.connection), 0);
}

TEST(ErrorVectors, PeerClosedFailsEveryLaterCommandOnce)
{
    json c;
    for (const json& each : cases("errors_and_quirks.json"))
    {
        if (each["name"] == "peer_closed")
        {
            c = each;
        }
    }
    ASSERT_FALSE(c.is_null());
    Session s(TransportKind::Tcp);
    // Only the first command is scripted, and it is met by a closed connection. The later ones
    // need no script, since they must fail without an answer.
    s.script->expect(c["exchanges"][0]["ndicapi"]["sent"]).closePeer();
    int expectedCalls = 0;
    for (const json& e : c["exchanges"])
    {
        EXPECT_EQ(s.send(e["command"]), "");
        EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::PeerClosed));
        // Exactly one more callback for each command, so a dead connection is reported again every
        // time but never twice for the same command.
        EXPECT_EQ(s.calls.count(), ++expectedCalls);
    }
}

TEST(ErrorVectors, ResetOverTcpOnlyReads)
{
    int checked = 0;
    for (const json& c : cases("errors_and_quirks.json"))
    {
        const std::string name = c["name"];
        // rfind with position 0 tests for a prefix, so this takes both the answered and the
        // unanswered case.
        if (name.rfind("reset_over_tcp", 0) != 0)
        {
            continue;
        }
        ++checked;
        SCOPED_TRACE(name);
        Session s(TransportKind::Tcp);
        const bool answered = c.contains("device_sent");
        if (answered)
        {
            // The first text answers VER:0. After 300 ms of silence the second one arrives without
            // being asked for, and that is what reset() has to pick up.
            s.script->expect(c["exchanges"][0]["sent"])
                .reply(c["device_sent"][0])
                .silence(std::chrono::milliseconds(300));
            s.script->reply(c["device_sent"][1]);
            s.send("VER:0");
            ASSERT_EQ(ndi::lastError(s.connection), 0);
        }
        // Taken after VER:0 has been sent, so the comparison below covers the reset alone: it may
        // neither write bytes nor send a break.
        const std::size_t writesBefore = s.script->writes().size();
        const int rc = ndi::reset(s.connection);
        EXPECT_EQ(s.script->writes().size(), writesBefore);
        EXPECT_EQ(s.script->breaks(), 0);
        if (answered)
        {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(s.calls.count(), 0);
        }
        else
        {
            EXPECT_EQ(rc, code(ndi::CommError::ResetFailed));
            EXPECT_EQ(s.calls.count(), 1);
            // The code that reset() returns is also kept as the last error, just as for a failed
            // command.
            EXPECT_EQ(ndi::lastError(s.connection), rc);
        }
    }
    EXPECT_EQ(checked, 2) << "answered and unanswered";
}

// ---------------------------------------------------------------- serial exchanges (scripted)

namespace
{
json serialCase(const std::string& name)
{
    for (const json& c : cases("serial_pty.json"))
    {
        if (c["name"] == name)
        {
            return c;
        }
    }
    throw std::runtime_error("no serial case " + name);
}

// device_saw / device_sent as a script; an empty answer means silence, then a break answered by the next one.
void scriptProbe(ndi::ScriptedTransport& script, const json& c)
{
    // Counts the answers apart from the commands, since a silent step takes two entries. With
    // device_sent {"", R} the first command is followed by an expected break, and R becomes the
    // answer to that break.
    std::size_t j = 0;
    for (const json& saw : c["device_saw"])
    {
        script.expect(saw);
        if (c["device_sent"][j].get<std::string>().empty())
        {
            script.expectBreak();
            ++j;
        }
        script.reply(c["device_sent"][j++]);
    }
}
} // namespace

TEST(SerialVectors, ProbeFindsTheDeviceOnBothPaths)
{
    for (const char* name : {"probe_init_ok", "probe_break_reset_path"})
    {
        SCOPED_TRACE(name);
        const json c = serialCase(name);
        ndi::ScriptedTransport script;
        scriptProbe(script, c);
        EXPECT_EQ(ndi::probeTransport(script), c["probe"]["rc"].get<int>());
        EXPECT_EQ(script.mismatch(), "");
        EXPECT_TRUE(script.finished());
        ASSERT_FALSE(script.lines().empty());
        // The first settings applied must be the defaults, so the probe does not depend on how the
        // line was left before.
        EXPECT_EQ(script.lines().front(), ndi::LineSettings{});
    }
}

TEST(SerialVectors, ProbeFailsWithoutADevice)
{
    ndi::ScriptedTransport silent;
    // Neither the first write nor the break is answered, so both ways of finding a device are used
    // up before the probe gives up.
    silent.expectAnyWrite().expectBreak();
    EXPECT_EQ(ndi::probeTransport(silent), code(ndi::CommError::ProbeFailed));

    // Answers INIT but not GETINFO in any known way.
    ndi::ScriptedTransport odd;
    // INIT is answered properly, so this device gets past the first step and is turned down only
    // for its second reply.
    odd.expect("INIT:E3A5\r").reply("OKAYA896\r").expectAnyWrite().reply("HELLO1234\r");
    EXPECT_EQ(ndi::probeTransport(odd), code(ndi::CommError::ProbeFailed));

    // A VER reply shorter than 7 bytes is not an NDI system.
    ndi::ScriptedTransport shortVer;
    // The ERROR01 reply makes the probe ask in a second way. That answer, "AB\r", is only 3 bytes
    // long.
    shortVer.expect("INIT:E3A5\r")
        .reply("OKAYA896\r")
        .expectAnyWrite()
        .reply("ERROR016BC2\r")
        .expectAnyWrite()
        .reply("AB\r");
    EXPECT_EQ(ndi::probeTransport(shortVer), code(ndi::CommError::ProbeFailed));
}

// The probe reads through the framer: a reply counts only with its CRC right, and the shortest VER
// reply it takes is 7 bytes on the wire.
TEST(SerialVectors, ProbeRepliesAreFramedAndChecked)
{
    // One row for each way the probe can go after INIT. A good GETINFO reply is enough by itself,
    // and an ERROR reply leads on to VER, but a GETINFO reply with a wrong CRC ends the probe at
    // once. "AB61B0\r" is exactly 7 bytes and passes; "A30C0\r" has 6 and does not.
    struct Case
    {
        const char* name;
        const char* getInfoReply;
        const char* verReply; // nullptr: no VER expected
        int rc;
    };
    const int failed = code(ndi::CommError::ProbeFailed);
    const Case cases[] = {
        {"features", "Features.Firmware.Version=G.001.0037318\r", nullptr, 0},
        {"featuresWithBadCrc", "Features.Firmware.Version=G.001.0030000\r", nullptr, failed},
        {"verOfTwoCharacters", "ERROR016BC2\r", "AB61B0\r", 0},
        {"verOfOneCharacter", "ERROR016BC2\r", "A30C0\r", failed},
        {"verWithBadCrc", "ERROR016BC2\r", "AB61B1\r", failed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ndi::ScriptedTransport script;
        script.expect("INIT:E3A5\r")
            .reply("OKAYA896\r")
            .expect("GETINFO:Features.Firmware.Version0492\r")
            .reply(c.getInfoReply);
        if (c.verReply != nullptr)
        {
            // Scripted only where VER is expected. If the probe sent it in one of the other rows,
            // the mismatch check below would show it.
            script.expect("VER:065EE\r").reply(c.verReply);
        }
        EXPECT_EQ(ndi::probeTransport(script), c.rc);
        EXPECT_EQ(script.mismatch(), "");
    }
}

TEST(SerialVectors, EveryCommSpeedIsAppliedAfterTheReply)
{
    // The COMM baud codes: the device's table.
    const std::map<char, int> speeds = {{'0', 9600},   {'1', 14400},   {'2', 19200},
                                        {'3', 38400},  {'4', 57600},   {'5', 115200},
                                        {'6', 921600}, {'7', 1228739}, {'A', 230400}};
    const json c = serialCase("serial_comm");
    Session s;
    std::vector<ndi::LineSettings> expected;
    for (const json& e : c["exchanges"])
    {
        const std::string sent = e["sent"];
        s.script->expect(sent).reply("OKAYA896\r");
        // Cuts the CRC and the carriage return off the recorded bytes, so "COMM:50001C089\r"
        // becomes "COMM:50001"; the client has to add them again to meet the script.
        const std::string text = sent.substr(0, sent.size() - 5);
        EXPECT_EQ(s.send(text), e["returned"].get<std::string>());
        EXPECT_EQ(ndi::lastError(s.connection), 0) << text; // 14400 and 921600 too
        if (text.rfind("COMM:", 0) == 0)
        {
            ndi::LineSettings line;
            // In "COMM:50001" the character at position 5 is the baud code and the one at position
            // 9 the handshake. An unknown code makes at() throw, so it cannot pass unnoticed.
            line.baud = speeds.at(text[5]);
            line.handshake = text[9] == '1';
            expected.push_back(line);
        }
    }
    EXPECT_EQ(s.calls.count(), 0);
    // Compares the whole list: one setting for each COMM, in the order sent, and none for the
    // other commands in the session.
    EXPECT_EQ(s.script->lines(), expected);
    EXPECT_EQ(s.script->mismatch(), "");
}

TEST(SerialVectors, CommRefusedByTheHostIsReportedOnce)
{
    Session s;
    // The device accepts the speed and the host cannot set it. The command therefore still returns
    // the device's "OKAY", while the error code and the one callback report the failure on this
    // side.
    s.script->refuseBaud(921600).expect("COMM:60001C0CD\r").reply("OKAYA896\r");
    EXPECT_EQ(s.send("COMM:60001"), "OKAY");
    EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::BadCommParameters));
    EXPECT_EQ(s.calls.count(), 1);
}

TEST(SerialVectors, ResetSendsABreakAtNineSixHundred)
{
    const json ok = serialCase("serial_reset");
    {
        Session s;
        s.script->expect(ok["exchanges"][0]["sent"]).reply(ok["device_sent"][0]);
        // Scripts the break together with the RESET that answers it after 400 ms. It is set up
        // before INIT is sent, but is only reached by the reset.
        s.script->breakThenReset(std::chrono::milliseconds(400));
        s.send("INIT:");
        EXPECT_EQ(ndi::reset(s.connection), 0);
        EXPECT_EQ(s.calls.count(), 0);
        EXPECT_EQ(s.script->breaks(), 1);
        ASSERT_FALSE(s.script->lines().empty());
        // The last settings applied are the defaults, which shows that reset() takes the line back
        // to them.
        EXPECT_EQ(s.script->lines().back(), ndi::LineSettings{});
        EXPECT_EQ(s.script->mismatch(), "");
    }
    {
        Session s;
        // The break is expected but nothing follows it, so reset() has to give up by itself and
        // report the failure once.
        s.script->expectBreak();
        EXPECT_EQ(ndi::reset(s.connection), code(ndi::CommError::ResetFailed));
        EXPECT_EQ(s.calls.count(), 1);
    }
}

TEST(SerialVectors, SilentDeviceTimesOutAfterFiveSeconds)
{
    const json c = serialCase("serial_timeout");
    Session s;
    s.script->expect(c["exchanges"][0]["sent"]);
    EXPECT_EQ(s.send("TSTART:"), "");
    EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::Timeout));
    EXPECT_EQ(s.calls.count(), 1);
    // Virtual time: the long default time-out ran out, not a short one.
    EXPECT_GT(s.script->virtualElapsed(), ndi::kDefaultReceiveTimeout / 2);
}

// ---------------------------------------------------------------- matrix

TEST(MatrixVectors, AllThreeVariants)
{
    // Takes the matrix as a pointer of any type, so the same check serves the float and the double
    // results. JSON has no NaN; a string in the vector stands for one, and then the element must
    // be NaN as well.
    const auto expectMatrix = [](const auto* m, const json& want, double tolerance, const std::string& what)
    {
        for (int k = 0; k < 16; ++k)
        {
            if (want[k].is_string())
            {
                EXPECT_TRUE(std::isnan(m[k])) << what << " " << k;
            }
            else
            {
                EXPECT_NEAR(m[k], want[k].get<double>(), tolerance) << what << " " << k;
            }
        }
    };
    int checked = 0;
    for (const json& c : cases("matrix_conversion.json"))
    {
        ++checked;
        const std::string name = c["name"];
        double in[8];
        float inf[8];
        for (int k = 0; k < 8; ++k)
        {
            in[k] = c["input"][k].get<double>();
            inf[k] = static_cast<float>(in[k]);
        }
        double md[16], mfd[16];
        float mf[16];
        ndi::transformToMatrix(in, md);
        // The overload follows from the argument types: double to double, float to double and
        // float to float. The same float input is used for the last two, so they differ only in
        // the type of the result.
        ndi::transformToMatrix(inf, mfd);
        ndi::transformToMatrix(inf, mf);
        expectMatrix(md, c["matrix_d_from_double"], 1e-12, name + " d");
        // We multiply the float inputs in double precision; the vector rounded the products to float first.
        expectMatrix(mfd, c["matrix_d_from_float"], 1e-7, name + " fd");
        // Checked against the result from double input as well: starting from rounded inputs may
        // cost no more than this tolerance.
        expectMatrix(mfd, c["matrix_d_from_double"], 1e-7, name + " fd~d");
        expectMatrix(mf, c["matrix_f_from_float"], 1e-6, name + " f");
    }
    EXPECT_EQ(checked, 7);
}

TEST(ErrorTexts, OneDistinctTextPerCode)
{
    std::set<std::string> texts;
    int ours = 0;
    // Walks the library's own codes as consecutive numbers from the first to the last. A code
    // added in between is covered at once but changes the count below; one added after
    // NoConnection needs a new upper limit here.
    for (int c = static_cast<int>(ndi::CommError::BadCrc);
         c <= static_cast<int>(ndi::CommError::NoConnection); ++c)
    {
        const std::string text = ndi::errorText(c);
        EXPECT_NE(text, "Unknown error") << c;
        // insert() reports false when the text is already in the set, so two codes with the same
        // wording fail here.
        EXPECT_TRUE(texts.insert(text).second) << "duplicate text " << text;
        EXPECT_FALSE(ndi::isDeviceError(c));
        ++ours;
    }
    EXPECT_EQ(ours, 14);
    EXPECT_EQ(std::string(ndi::errorText(static_cast<int>(ndi::DeviceError::NoToolOnHandle))),
              "No tool assigned to the port handle");
    EXPECT_TRUE(ndi::isDeviceError(0x2D));
    // Three kinds of numbers without a proper meaning are kept apart: a reserved code of the
    // device, a number that belongs to nobody, and 0, which is no error at all.
    EXPECT_EQ(std::string(ndi::errorText(0x26)), "Reserved device error");
    EXPECT_EQ(std::string(ndi::errorText(0x1234)), "Unknown error");
    EXPECT_EQ(std::string(ndi::errorText(0)), "No error");
}
