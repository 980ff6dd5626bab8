// The BX2 reply decoder against every vector of bx2_replies.json: framing and both CRCs, the
// extended header, stream packets, every frame item, tool, marker and alert; the ERROR reply;
// the GET / APIREV texts around them. Each case is also sent through a connection.

#include "Session.h"
#include "Vectors.h"

#include <ndi/Bx2Reply.h>
#include <ndi/Crc.h>
#include <ndi/Framing.h>
#include <ndi/Parameters.h>

#include <gtest/gtest.h>

#include <set>

using namespace capitest;

namespace
{
// The pointer looks straight into the string's buffer, so it holds only while the string lives and
// is not changed. Callers pass named strings, never a temporary kept past the statement.
const std::uint8_t* bytesOf(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Vectors write statuses, types and CRCs as hex strings, with or without a 0x prefix, since stoul
// in base 16 takes both. A JSON number here throws instead of being read as decimal.
unsigned hexValue(const json& v)
{
    return static_cast<unsigned>(std::stoul(v.get<std::string>(), nullptr, 16));
}

// The decoded components of one level (frame -1: top) against the vector's list, in wire order.
void expectComponents(const ndi::Bx2Reply& r, int frame, const json& want)
{
    // The reply keeps the components of all levels in one flat array, and the frame field says
    // which level each belongs to. Filtering in array order keeps the wire order, so entry i here
    // must match entry i of the vector.
    std::vector<const ndi::Bx2ComponentInfo*> got;
    for (int i = 0; i < r.componentCount; ++i)
    {
        if (r.components[i].frame == frame)
        {
            got.push_back(&r.components[i]);
        }
    }
    // The counts must agree before the loop indexes want by got's size. ASSERT only leaves this
    // helper: the caller goes on with its own checks, so one bad level does not hide the others.
    ASSERT_EQ(got.size(), want.size()) << "frame " << frame;
    for (std::size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i]->type, hexValue(want[i]["type"]));
        EXPECT_EQ(got[i]->size, want[i]["size"].get<unsigned>());
        EXPECT_EQ(got[i]->items, want[i]["items"].get<unsigned>());
    }
}

// Every field of a decoded reply against a vector's reply_structure (short or extended form).
void expectDecoded(const ndi::Bx2Reply& r, const json& s)
{
    EXPECT_EQ(r.version, s["gbf_version"].get<unsigned>());
    expectComponents(r, -1, s["top_components"]);
    const json& frames = s["frames"];
    // This stops before the loop indexes the JSON array, as a const json must not be indexed past
    // its end. Inside the loop each frame item owns a slice of the reply's flat arrays, given by a
    // first index and a count: with firstTool 2 and toolCount 3, its tools are r.tools[2] to
    // r.tools[4].
    ASSERT_EQ(r.frameCount, static_cast<int>(frames.size()));
    for (int f = 0; f < r.frameCount; ++f)
    {
        SCOPED_TRACE("frame item " + std::to_string(f));
        const json& want = frames[static_cast<std::size_t>(f)];
        const ndi::Bx2FrameItem& got = r.frames[f];
        EXPECT_EQ(got.type, want["frame_type"].get<unsigned>());
        EXPECT_EQ(got.sequenceIndex, want["sequence_index"].get<unsigned>());
        EXPECT_EQ(got.status, hexValue(want["frame_status"]));
        EXPECT_EQ(got.number, want["frame_number"].get<std::uint32_t>());
        EXPECT_EQ(got.seconds, want["timestamp_s"].get<std::uint32_t>());
        EXPECT_EQ(got.nanoseconds, want["timestamp_ns"].get<std::uint32_t>());
        EXPECT_EQ(got.version, want["gbf_version"].get<unsigned>());
        expectComponents(r, f, want["components"]);

        const json& alerts = want["alerts"];
        ASSERT_EQ(got.alertCount, static_cast<int>(alerts.size()));
        for (int i = 0; i < got.alertCount; ++i)
        {
            const ndi::Bx2AlertItem& a = r.alerts[got.firstAlert + i];
            const json& w = alerts[static_cast<std::size_t>(i)];
            EXPECT_EQ(a.type, w["type"].get<unsigned>());
            EXPECT_EQ(a.code, w["code"].get<unsigned>());
            EXPECT_EQ(a.frame, f);
            // A null text has to stop here, because building a std::string from a null pointer on
            // the next line is undefined.
            ASSERT_NE(ndi::bx2AlertText(a.type, a.code), nullptr);
            EXPECT_EQ(std::string(ndi::bx2AlertText(a.type, a.code)), w["meaning"].get<std::string>());
            EXPECT_EQ(std::string(ndi::bx2AlertTypeName(a.type)), w["type_name"].get<std::string>());
        }

        const json& tools = want["tools"];
        ASSERT_EQ(got.toolCount, static_cast<int>(tools.size()));
        for (int i = 0; i < got.toolCount; ++i)
        {
            const ndi::Bx2Tool& t = r.tools[got.firstTool + i];
            const json& w = tools[static_cast<std::size_t>(i)];
            SCOPED_TRACE("handle " + std::to_string(t.handle));
            EXPECT_EQ(t.handle, w["handle"].get<unsigned>());
            EXPECT_EQ(t.status, hexValue(w["status"]));
            EXPECT_EQ(t.code(), w["code"].get<unsigned>());
            EXPECT_EQ(t.face(), w["face"].get<int>());
            EXPECT_EQ(t.hasPose, !w["missing"].get<bool>());
            EXPECT_EQ(t.frame, f);
            // The transform holds eight floats: the quaternion in 0 to 3, the translation in 4 to
            // 6 and the error in 7. A missing tool must have all eight at zero, so that no pose
            // from an earlier decode can show through.
            if (t.hasPose)
            {
                // Nine significant digits: the exact single-precision values.
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(t.transform[k], w["q"][static_cast<std::size_t>(k)].get<float>()) << k;
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(t.transform[4 + k], w["t"][static_cast<std::size_t>(k)].get<float>()) << k;
                EXPECT_EQ(t.transform[7], w["error"].get<float>());
            }
            else
            {
                EXPECT_FALSE(w.contains("q"));
                for (float v : t.transform)
                    EXPECT_EQ(v, 0.0F);
            }
        }

        // Only some vectors have a markers key. Without it the default empty array demands a
        // groupCount of 0, so groups that appear unasked also fail.
        const json groups = want.value("markers", json::array());
        ASSERT_EQ(got.groupCount, static_cast<int>(groups.size()));
        for (int g = 0; g < got.groupCount; ++g)
        {
            // Markers are two steps away: the frame item slices r.groups, and each group slices
            // r.markers by first and count. A group's first counts from the start of r.markers,
            // not from the start of the frame's own markers.
            const ndi::Bx2MarkerGroup& group = r.groups[got.firstGroup + g];
            const json& w = groups[static_cast<std::size_t>(g)];
            EXPECT_EQ(group.handle, w["handle"].get<unsigned>());
            EXPECT_EQ(group.stray(), w["stray"].get<bool>());
            ASSERT_EQ(group.count, static_cast<int>(w["markers"].size()));
            for (int m = 0; m < group.count; ++m)
            {
                const ndi::Bx2Marker& marker = r.markers[group.first + m];
                const json& wm = w["markers"][static_cast<std::size_t>(m)];
                EXPECT_EQ(marker.index, wm["index"].get<unsigned>());
                EXPECT_EQ(marker.status, hexValue(wm["status"]));
                // A marker without xyz in the vector is still listed with its index and status;
                // only hasPosition is false, and its position is then not compared.
                EXPECT_EQ(marker.hasPosition, wm.contains("xyz"));
                if (marker.hasPosition)
                {
                    EXPECT_EQ(marker.position.x, wm["xyz"][0].get<float>());
                    EXPECT_EQ(marker.position.y, wm["xyz"][1].get<float>());
                    EXPECT_EQ(marker.position.z, wm["xyz"][2].get<float>());
                }
            }
        }

        // Components a pose driver skips by size: exactly those the vector names.
        std::vector<unsigned> skipped;
        // A skipped component stays in the component list with decoded false, so it was already
        // counted by expectComponents above. The types are compared in wire order, and a frame
        // without a skipped key must have none.
        for (int i = 0; i < r.componentCount; ++i)
        {
            if (r.components[i].frame == f && !r.components[i].decoded)
                skipped.push_back(r.components[i].type);
        }
        std::vector<unsigned> wantSkipped;
        for (const json& k : want.value("skipped", json::array()))
            wantSkipped.push_back(hexValue(k["type"]));
        EXPECT_EQ(skipped, wantSkipped);
    }
}

// A binary reply (short or extended) against its structure: framing, both CRCs, body, decode.
void expectBinary(const std::string& bytes, const json& s)
{
    ndi::BinaryReply reply;
    const ndi::BinaryCheck check = ndi::checkBinaryReply(bytesOf(bytes), bytes.size(), 1 << 20, reply);
    if (s["form"] == "short")
    {
        // A short reply is two start bytes, two length bytes, the header CRC in bytes 4 and 5, the
        // body from byte 6 and then the data CRC, low byte first. The header CRC covers the first
        // four bytes. With a body of 7 bytes the data CRC is in bytes 13 and 14, and the reply is
        // 15 long. The equality is compared with the flag, so a vector marked bad must really
        // mismatch.
        EXPECT_EQ(ndi::crc16(bytesOf(bytes), 4) == hexValue(s["header_crc"]), s["header_crc_ok"].get<bool>());
        const std::size_t n = s["body_length"].get<std::size_t>();
        const std::uint16_t sentDataCrc = static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(bytes[6 + n]) | (static_cast<std::uint8_t>(bytes[7 + n]) << 8));
        EXPECT_EQ(sentDataCrc, hexValue(s["data_crc"]));
        // The header is judged first, as the body length it carries decides where the data CRC is
        // found. With either CRC bad there is no decoded content to compare, so the helper ends at
        // the expected failure.
        if (!s["header_crc_ok"].get<bool>())
        {
            EXPECT_EQ(check, ndi::BinaryCheck::BadHeaderCrc);
            return;
        }
        if (!s["data_crc_ok"].get<bool>())
        {
            EXPECT_EQ(check, ndi::BinaryCheck::BadDataCrc);
            return;
        }
    }
    ASSERT_EQ(check, ndi::BinaryCheck::Complete);
    EXPECT_EQ(reply.extended, s["form"] == "extended");
    EXPECT_EQ(reply.bodySize, s["body_length"].get<std::size_t>());
    EXPECT_EQ(reply.total, bytes.size());
    // Any shorter prefix asks for more, never fails or completes.
    for (std::size_t n = 0; n < bytes.size(); ++n)
    {
        ndi::BinaryReply partial;
        ASSERT_EQ(ndi::checkBinaryReply(bytesOf(bytes), n, 1 << 20, partial), ndi::BinaryCheck::NeedMore)
            << n;
    }
    auto decoded = std::make_unique<ndi::Bx2Reply>();
    ASSERT_TRUE(ndi::decodeBx2(reply.body, reply.bodySize, *decoded));
    expectDecoded(*decoded, s);
}

// A text reply against its structure: CRC, text, and what it says.
void expectText(const std::string& bytes, const json& s)
{
    ndi::Frame frame;
    ASSERT_EQ(ndi::checkTextReply(bytesOf(bytes), bytes.size(), frame), ndi::CommError::None);
    EXPECT_EQ(frame.text(), s["text"].get<std::string>());
    EXPECT_EQ(ndi::crc16(frame.data, frame.size), hexValue(s["crc"]));
    // The keys present in the structure choose the checks: an error code, an API revision, or a
    // named parameter whose value may in turn be an alerts mask. A plain text reply gets only the
    // CRC and text checks above.
    if (s.contains("error_code"))
    {
        EXPECT_EQ(frame.deviceError, s["error_code"].get<int>());
    }
    if (s.contains("api_family"))
    {
        ndi::ApiRevision rev;
        ASSERT_TRUE(ndi::parseApiRevision(frame.text(), rev));
        EXPECT_EQ(std::string(1, rev.family), s["api_family"].get<std::string>());
        EXPECT_EQ(rev.major, s["api_major"].get<int>());
        EXPECT_EQ(rev.minor, s["api_minor"].get<int>());
        EXPECT_TRUE(ndi::supportsBx2(rev));
    }
    if (s.contains("name"))
    {
        const auto value = ndi::parameterValue(frame.text(), s["name"].get<std::string>());
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, s["value"].get<std::string>());
        if (s.contains("alerts_mask"))
        {
            const auto mask = ndi::parameterNumber(*value);
            ASSERT_TRUE(mask.has_value());
            EXPECT_EQ(*mask, hexValue(s["alerts_mask"]));
            // There is room for one alert per bit of a 32-bit mask, so the list cannot be cut
            // short by its capacity.
            ndi::Bx2AlertItem items[32];
            const int n = ndi::alertsOfMask(*mask, items, 32);
            const json want = s.value("alerts", json::array());
            ASSERT_EQ(n, static_cast<int>(want.size()));
            for (int i = 0; i < n; ++i)
            {
                // The vector lists each alert as one string, its meaning followed by the type name
                // and code in parentheses, so the same form is built here from the three parts.
                const std::string text = std::string(ndi::bx2AlertText(items[i].type, items[i].code)) + " (" +
                                         ndi::bx2AlertTypeName(items[i].type) + " " +
                                         std::to_string(items[i].code) + ")";
                EXPECT_EQ(text, want[static_cast<std::size_t>(i)].get<std::string>());
            }
        }
    }
}
} // namespace

TEST(Bx2Vectors, EveryCaseDecodesToItsStructure)
{
    int checked = 0;
    std::set<std::string> forms;
    for (const json& c : cases("bx2_replies.json"))
    {
        const std::string name = c["name"];
        SCOPED_TRACE(name);
        const std::string bytes = replyBytes(c);
        // The length check catches a vector whose hex was cut or mistyped, before the decoder gets
        // blamed for it.
        ASSERT_EQ(bytes.size(), c["reply_bytes"].get<std::size_t>());
        const json& s = c["reply_structure"];
        const std::string form = s["form"];
        forms.insert(form);
        if (form == "short" || form == "extended")
        {
            expectBinary(bytes, s);
        }
        else if (form == "text")
        {
            expectText(bytes, s);
        }
        else
        {
            ASSERT_EQ(form, "stream");
            ndi::StreamPacket packet;
            ASSERT_EQ(ndi::checkStreamPacket(bytesOf(bytes), bytes.size(), packet),
                      ndi::StreamPacketCheck::Ok);
            EXPECT_EQ(packet.id, s["stream_id"].get<std::string>());
            EXPECT_EQ(packet.id.size(), s["stream_id_length"].get<std::size_t>());
            EXPECT_EQ(packet.headerCrc, hexValue(s["header_crc"]));
            EXPECT_EQ(packet.innerOffset, s["inner_offset"].get<std::size_t>());
            // A flipped header CRC bit is refused.
            std::string flipped = bytes;
            // The byte just before the inner reply is the end of the header CRC. Flipping it
            // leaves the stream id and the inner reply as they were, so the CRC comparison is the
            // one thing that can refuse the packet.
            flipped[packet.innerOffset - 1] ^= 0x01;
            ndi::StreamPacket bad;
            EXPECT_EQ(ndi::checkStreamPacket(bytesOf(flipped), flipped.size(), bad),
                      ndi::StreamPacketCheck::BadHeaderCrc);
            // What follows the stream header is a complete reply with its own framing and CRCs, so
            // it goes through the same helpers as a reply that came alone.
            const std::string inner = bytes.substr(packet.innerOffset);
            if (s["inner"]["form"] == "text")
                expectText(inner, s["inner"]);
            else
                expectBinary(inner, s["inner"]);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 26); // the file's shape: a changed file must not leave the loop checking nothing
    EXPECT_EQ(forms, (std::set<std::string>{"short", "extended", "text", "stream"}));
}

// Each reply through a connection as the answer to its command: the same data from the getters,
// the device's error for ERROR0C, and a CRC failure that says which CRC it was.
TEST(Bx2Vectors, ThroughAConnection)
{
    int binary = 0;
    for (const json& c : cases("bx2_replies.json"))
    {
        const std::string name = c["name"];
        const json& s = c["reply_structure"];
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test. Cases for other commands are left to the test above.
        if (name.rfind("bx2_", 0) != 0)
        {
            continue;
        }
        SCOPED_TRACE(name);
        // Each case gets a new session, so the callback count, the last error and the last decoded
        // reply cannot come from the case before. The expected bytes and the reply are queued
        // before send, because send runs the whole exchange.
        Session session(ndi::TransportKind::Tcp);
        session.script->expect(c["command_bytes"]);
        session.script->reply(replyBytes(c));
        session.send(c["command"]);
        if (s["form"] == "text")
        {
            EXPECT_EQ(ndi::lastError(session.connection), s["error_code"].get<int>());
            EXPECT_EQ(session.calls.count(), 1);
            continue;
        }
        ++binary;
        // The CRC flags are not read unless they are present, as a const json must not be indexed
        // by a missing key. When the header flag is true, the failure can only be in the data CRC,
        // which is how the expected check is picked below.
        if (s.contains("header_crc_ok") && (!s["header_crc_ok"] || !s["data_crc_ok"]))
        {
            EXPECT_EQ(ndi::lastError(session.connection), static_cast<int>(ndi::CommError::BadCrc));
            EXPECT_EQ(ndi::lastFailedCheck(session.connection),
                      s["header_crc_ok"] ? ndi::BinaryCheck::BadDataCrc : ndi::BinaryCheck::BadHeaderCrc);
            EXPECT_EQ(session.calls.count(), 1);
            // In a new session a frame count of 0 means that the damaged reply was dropped whole,
            // not partly decoded.
            EXPECT_EQ(ndi::lastBx2(session.connection)->frameCount, 0); // nothing taken from it
            continue;
        }
        EXPECT_EQ(ndi::lastError(session.connection), 0);
        EXPECT_EQ(session.calls.count(), 0);
        expectDecoded(*ndi::lastBx2(session.connection), s);
        EXPECT_EQ(session.script->mismatch(), "");
    }
    // Replies with a bad CRC are counted too, as the counter goes up before that branch. The fixed
    // number keeps the prefix test from silently skipping everything.
    EXPECT_EQ(binary, 14);
}

// The getters' view: the tool of a handle from the item that holds it, both items of a reply read.
TEST(Bx2Decoder, EveryFrameItemIsRead)
{
    // The case is copied, because the array the loop runs over is gone when the loop ends. If no
    // case has this name, the value stays null and replyBytes throws, which fails the test.
    json twoItems;
    for (const json& c : cases("bx2_replies.json"))
        if (c["name"] == "bx2_two_frame_items")
            twoItems = c;
    const std::string bytes = replyBytes(twoItems);
    auto r = std::make_unique<ndi::Bx2Reply>();
    // The decoder takes the bare body: 6 bytes of start, length and header CRC are skipped in
    // front, and 8 is those 6 plus the 2 bytes of data CRC at the end.
    ASSERT_TRUE(ndi::decodeBx2(bytesOf(bytes) + 6, bytes.size() - 8, *r));
    const ndi::Bx2Tool* five = r->find(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(r->frames[five->frame].number, 1007u);
    EXPECT_EQ(r->frames[five->frame].nanoseconds, 128456789u);
    ASSERT_NE(r->find(1), nullptr);
    EXPECT_EQ(r->frames[r->find(1)->frame].number, 1006u);
    EXPECT_EQ(r->find(2), nullptr);
    EXPECT_EQ(r->alertFrame(), &r->frames[1]);
}

// Damaged bodies are refused: every cut, a component size below its header or past the container,
// a 6D count beyond the bytes, trailing bytes, a 3D size that fits neither marker layout.
TEST(Bx2Decoder, RefusesWhatDoesNotAddUp)
{
    json oneTool, missingMarker;
    for (const json& c : cases("bx2_replies.json"))
    {
        if (c["name"] == "bx2_one_tool")
            oneTool = c;
        if (c["name"] == "bx2_3d_missing_marker")
            missingMarker = c;
    }
    const std::string reply = replyBytes(oneTool);
    const std::string body = reply.substr(6, reply.size() - 8);
    auto r = std::make_unique<ndi::Bx2Reply>();
    ASSERT_TRUE(ndi::decodeBx2(bytesOf(body), body.size(), *r));
    // The full length is left out, since it has just been decoded with success. All other lengths,
    // 0 included, must fail.
    for (std::size_t n = 0; n < body.size(); ++n)
    {
        EXPECT_FALSE(ndi::decodeBx2(bytesOf(body), n, *r)) << "cut at " << n;
    }
    struct Damage
    {
        const char* what;
        std::size_t at; // byte of the body
        std::uint8_t value;
    };
    // Offsets in the body: top component size at 6, frame item at 16, nested count at 34, nested
    // components at 36 and 48, the 6D size at 50 and its item count at 56.
    const Damage damages[] = {
        {"top component size below 12", 6, 11},
        {"top component size past the body", 6, 0x5D},
        {"alert component size past the frame", 38, 0x60},
        {"6D count beyond the bytes", 56, 2},
        {"6D size one short", 50, 0x2F},
        {"nested component count one more", 34, 3},
    };
    // Each entry changes one byte of a fresh copy, so a refusal has a single cause. The body is 96
    // bytes: the top component runs from 4 with size 0x5C, so 0x5D ends one byte past it. The 6D
    // component runs from 48 with size 0x30, a 12-byte header and one 36-byte tool, so a count of
    // 2 would need 84 bytes.
    for (const Damage& d : damages)
    {
        std::string bad = body;
        bad[d.at] = static_cast<char>(d.value);
        EXPECT_FALSE(ndi::decodeBx2(bytesOf(bad), bad.size(), *r)) << d.what;
    }
    // All sizes inside still agree, but one byte is left over after the last component, and that
    // alone must refuse the body.
    const std::string trailing = body + std::string(1, '\0');
    EXPECT_FALSE(ndi::decodeBx2(bytesOf(trailing), trailing.size(), *r));

    // The 3D component of the missing-marker case grown by 4 bytes fits neither layout.
    const std::string m = replyBytes(missingMarker);
    std::string grown = m.substr(6, m.size() - 8) + std::string(4, '\0');
    // Adds to a 32-bit size field in place. The fields lie at offsets such as 6 and 98, which are
    // not multiples of 4, so memcpy is used instead of a cast pointer.
    const auto bump = [&](std::size_t at, int by)
    {
        std::uint32_t v = 0;
        std::memcpy(&v, grown.data() + at, 4);
        v += static_cast<std::uint32_t>(by);
        std::memcpy(grown.data() + at, &v, 4);
    };
    // The undamaged body must decode first, otherwise the refusal at the end would prove nothing.
    // It also shows that the same struct can be used again after failed decodes.
    ASSERT_TRUE(ndi::decodeBx2(bytesOf(m) + 6, m.size() - 8, *r));
    // Nested components begin at 36; past the 12 bytes of the alert component and the 48 of the 6D
    // one, the 3D component starts at 96, and its size follows the 2-byte type, at 98.
    const std::size_t threeD = static_cast<std::size_t>(36 + 12 + 48 + 2); // its size field
    // The outer and the 3D size both grow by the 4 appended bytes, so the nesting still adds up.
    // Without this the body would be refused for its trailing bytes and the marker layout would
    // not be tested.
    bump(6, 4);
    bump(threeD, 4);
    EXPECT_FALSE(ndi::decodeBx2(bytesOf(grown), grown.size(), *r));
}

TEST(Bx2Decoder, ReasonsAlertsAndMask)
{
    char buffer[16];
    const std::pair<int, const char*> words[] = {{13, "too-few-markers"},
                                                 {14, "ir-interference"},
                                                 {17, "bad-fit"},
                                                 {9, "out-of-volume"},
                                                 {3, "partly-out-of-volume"},
                                                 {31, "tool-missing"},
                                                 {32, "not-enabled"},
                                                 {33, "unplugged"},
                                                 {200, "code-200"},
                                                 {5, "code-5"}};
    // A code with no word of its own comes back as "code-" and its number. The code is one byte,
    // so the longest is "code-255", which fits the 16 bytes of buffer with its terminator.
    for (const auto& [code, word] : words)
        EXPECT_EQ(ndi::bx2ReasonWord(static_cast<std::uint8_t>(code), buffer), word);
    EXPECT_EQ(ndi::bx2AlertText(1, 5), nullptr); // unused code
    EXPECT_EQ(ndi::bx2AlertText(7, 1), nullptr); // unknown type
    EXPECT_EQ(ndi::bx2AlertTypeName(3), nullptr);
    // Bit 18 (PoE source too weak) has no BX2 condition; bit 21 is the bump.
    ndi::Bx2AlertItem items[4];
    // Three bits are set but two alerts come back, in order of rising bit: bit 4 (0x10) gives
    // fault 5, bit 18 gives nothing and bit 21 gives alert 2.
    ASSERT_EQ(ndi::alertsOfMask((1u << 18) | (1u << 21) | 0x10u, items, 4), 2);
    EXPECT_EQ(items[0].type, ndi::kBx2Fault);
    EXPECT_EQ(items[0].code, 5);
    EXPECT_EQ(items[1].type, ndi::kBx2Alert);
    EXPECT_EQ(items[1].code, 2);
    // The two characters after ERROR are read as hex, so 0C is 12. When they are not hex digits
    // the result is 0, meaning no device error was found.
    EXPECT_EQ(ndi::bx2BodyError(reinterpret_cast<const std::uint8_t*>("ERROR0C"), 7), 0x0C);
    EXPECT_EQ(ndi::bx2BodyError(reinterpret_cast<const std::uint8_t*>("ERRORZZ"), 7), 0);
}

// A BX2 error inside a binary frame is the device's error, as a text one is.
TEST(Bx2Decoder, ErrorInABinaryFrame)
{
    const std::string body = "ERROR0C";
    std::string reply = "\xC4\xA5";
    // The length goes in low byte first; 7 fits in one byte, so the high byte is 0. The header CRC
    // can be taken only now, as it covers these first four bytes.
    reply += static_cast<char>(body.size());
    reply += '\0';
    const std::uint16_t h = ndi::crc16(reply.data(), 4);
    reply += static_cast<char>(h & 0xFF);
    reply += static_cast<char>(h >> 8);
    reply += body;
    const std::uint16_t d = ndi::crc16(body.data(), body.size());
    reply += static_cast<char>(d & 0xFF);
    reply += static_cast<char>(d >> 8);
    Session session(ndi::TransportKind::Tcp);
    // The expected bytes end in a CR that the sent text lacks: the connection adds it.
    session.script->expect("BX2 --6d=tools --1d=none\r");
    session.script->reply(reply);
    EXPECT_EQ(session.send("BX2 --6d=tools --1d=none"), "ERROR0C");
    EXPECT_EQ(ndi::lastError(session.connection), 0x0C);
    EXPECT_EQ(session.calls.count(), 1);
}

TEST(Parameters, GetGetInfoAndApiRevision)
{
    const std::string get = "Param.Tracking.Frame Frequency=60\nParam.Tracking.Track Frequency=2";
    EXPECT_EQ(ndi::parameterValue(get, ndi::kFrameFrequencyParameter).value_or("?"), "60");
    EXPECT_EQ(ndi::parameterValue(get, ndi::kTrackFrequencyParameter).value_or("?"), "2");
    // A name must match as a whole; the beginning of a longer name does not count.
    EXPECT_FALSE(ndi::parameterValue(get, "Param.Tracking").has_value());
    EXPECT_EQ(ndi::parameterNumber("0x20").value_or(0), 0x20u);
    // 2097152 is 1 << 21, the bump bit of the alerts mask, written in decimal. 4294967296 is 2 to
    // the 32nd, the first value that no longer fits and so is refused rather than wrapped to 0.
    EXPECT_EQ(ndi::parameterNumber("2097152").value_or(0), 2097152u);
    EXPECT_FALSE(ndi::parameterNumber("4294967296").has_value());
    EXPECT_FALSE(ndi::parameterNumber("12a").has_value());
    EXPECT_FALSE(ndi::parameterNumber("").has_value());

    ndi::ParameterInfo info;
    // The fields are split at semicolons, and the empty one before the description must keep its
    // place, or the description would be read from the wrong field. An answer that stops after
    // three fields is refused below.
    const std::string getinfo = "Param.Tracking.Frame Frequency=60;1;7;60;400;;Frame rate in Hz";
    ASSERT_TRUE(ndi::parameterInfo(getinfo, ndi::kFrameFrequencyParameter, info));
    EXPECT_EQ(info.value, "60");
    EXPECT_EQ(info.type, 1);
    EXPECT_TRUE(info.writable());
    EXPECT_EQ(info.minimum, "60");
    EXPECT_EQ(info.maximum, "400");
    EXPECT_EQ(info.description, "Frame rate in Hz");
    EXPECT_FALSE(
        ndi::parameterInfo("Param.Tracking.Frame Frequency=60;1;7", ndi::kFrameFrequencyParameter, info));

    ndi::ApiRevision rev;
    // Both the family letter and the major number count: D.003.001 fails on the letter alone and
    // G.002.005 on the major. G.010.000 must pass although its minor is lower than that of
    // G.003.001.
    const std::pair<const char*, bool> revisions[] = {
        {"G.003.001", true}, {"G.002.005", false}, {"D.003.001", false}, {"G.010.000", true}};
    for (const auto& [text, bx2] : revisions)
    {
        ASSERT_TRUE(ndi::parseApiRevision(text, rev)) << text;
        EXPECT_EQ(ndi::supportsBx2(rev), bx2) << text;
    }
    EXPECT_FALSE(ndi::parseApiRevision("G003", rev));
    EXPECT_FALSE(ndi::parseApiRevision("g.003.001", rev));
}
