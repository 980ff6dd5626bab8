// Hand-made bad input: truncation at every position, corrupted bytes, lengths and counts that do not
// fit the reply, garbage around replies, non-hex digits. Nothing may be decoded from it, nothing read
// out of bounds (each input lives in an exactly sized heap block, for the address sanitizer), and at
// the connection every failure is one callback that leaves the last good data in place.

#include "Session.h"
#include "Vectors.h"

#include <ndi/Command.h>
#include <ndi/Crc.h>
#include <ndi/Framing.h>
#include <ndi/Replies.h>

#include <gtest/gtest.h>

#include <memory>

using namespace capitest;

namespace
{
// The command goes with the text because it selects the decoder and carries the option bits that
// the decoder needs.
struct TextCase
{
    std::string command;
    std::string text; // without CRC and CR
};

// Takes the cases whose command starts with `prefix`. The last five characters of each reply, four
// CRC digits and the CR, are cut off: "OKAYA896\r" becomes "OKAY".
std::vector<TextCase> textCases(const char* file, const char* prefix)
{
    std::vector<TextCase> out;
    for (const json& c : cases(file))
    {
        const std::string command = c["command"];
        if (command.rfind(prefix, 0) == 0)
        {
            const std::string reply = replyBytes(c);
            out.push_back({command, reply.substr(0, reply.size() - 5)});
        }
    }
    return out;
}

// Pairs each body with the option bits it was asked with, read as hex from the command after
// "BX:".
std::vector<std::pair<std::uint16_t, std::string>> bxBodies()
{
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const json& c : cases("bx_replies.json"))
    {
        const std::string reply = replyBytes(c);
        const std::string command = c["command"];
        // Six bytes stand before the body (start, length and header CRC, two each) and two after
        // it (body CRC). A reply of 20 bytes has a body of 12, starting at index 6.
        out.emplace_back(static_cast<std::uint16_t>(std::stoi(command.substr(3), nullptr, 16)),
                         reply.substr(6, reply.size() - 8));
    }
    return out;
}

// `at` is the index of the four hex digits. std::stoi throws if there is no digit there.
std::uint16_t optionOf(const std::string& command, std::size_t at)
{
    return static_cast<std::uint16_t>(std::stoi(command.substr(at, 4), nullptr, 16));
}

// An exactly sized copy, so that any read past the end is caught.
std::unique_ptr<char[]> exact(const std::string& s, std::size_t n)
{
    // `n` must not exceed the length of `s`. An empty input still gets a block of one byte, so the
    // pointer can be passed on as usual.
    auto p = std::make_unique<char[]>(n == 0 ? 1 : n);
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), p.get());
    return p;
}

// Selects the decoder by the start of the command. What is not TX, PHSR or PHRQ is decoded as
// PHINF, so a new kind of case needs a branch of its own here.
bool decodeText(const TextCase& c, const char* text, std::size_t n)
{
    if (c.command.rfind("TX", 0) == 0)
    {
        // One reply object serves all calls, so a refusal has to come from the text given now and
        // not from a fresh, empty object.
        static ndi::TxReply tx;
        return ndi::decodeTx(text, n, optionOf(c.command, 3), tx);
    }
    if (c.command.rfind("PHSR", 0) == 0)
    {
        ndi::PhsrReply r;
        return ndi::decodePhsr(text, n, r);
    }
    if (c.command.rfind("PHRQ", 0) == 0)
    {
        ndi::PhrqReply r;
        return ndi::decodePhrq(text, n, r);
    }
    ndi::PhinfReply r;
    // The option follows "PHINF:" and the two digits of the handle, hence index 8. After "TX:" it
    // is at index 3.
    return ndi::decodePhinf(text, n, optionOf(c.command, 8), r);
}

// TX replies come from their own file and the three other kinds from the shared one, whose
// remaining commands have no decoder here and are left out.
std::vector<TextCase> allTextCases()
{
    std::vector<TextCase> all = textCases("tx_replies.json", "TX");
    for (const char* prefix : {"PHSR", "PHRQ", "PHINF"})
    {
        for (TextCase& c : textCases("text_replies.json", prefix))
        {
            all.push_back(std::move(c));
        }
    }
    return all;
}

// Gives a changed text a matching CRC, so that it passes the framing and is refused, if at all, by
// the decoder. The buffer holds four hex digits and the terminator. "OKAY" becomes "OKAYA896\r".
std::string withTextCrc(const std::string& text)
{
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04X", ndi::crc16(text.data(), text.size()));
    return text + crc + "\r";
}

// Builds a binary reply with both CRCs right: start, length, header CRC, body, body CRC. Damage
// put into the body beforehand thus reaches the decoder. The frame is eight bytes longer than its
// body.
std::string withBinaryFrame(const std::string& body)
{
    std::string out = "\xC4\xA5";
    // The low byte goes first: a body of 300 bytes (0x012C) has the length bytes 2C 01. The CRCs
    // below use the same order.
    out += static_cast<char>(body.size() & 0xFF);
    out += static_cast<char>(body.size() >> 8);
    // Taken while `out` holds just the start and the length, the four bytes this CRC covers. The
    // body has a CRC of its own.
    const std::uint16_t h = ndi::crc16(out.data(), 4);
    out += static_cast<char>(h & 0xFF);
    out += static_cast<char>(h >> 8);
    out += body;
    const std::uint16_t b = ndi::crc16(body.data(), body.size());
    out += static_cast<char>(b & 0xFF);
    out += static_cast<char>(b >> 8);
    return out;
}
} // namespace

TEST(MalformedDecoders, EveryTruncatedBxBodyIsRefused)
{
    static ndi::BxReply reply;
    for (const auto& [option, body] : bxBodies())
    {
        // The whole body has to decode first. Otherwise the refusals below could have another
        // cause than the missing bytes.
        ASSERT_TRUE(ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(exact(body, body.size()).get()),
                                  body.size(), option, reply));
        for (std::size_t n = 0; n < body.size(); ++n)
        {
            // Each length gets a fresh block, so a decoder that trusts the counts in the body
            // instead of `n` reads past the end of it.
            const auto copy = exact(body, n);
            EXPECT_FALSE(ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(copy.get()), n, option, reply))
                << n;
        }
        // A body longer than its options describe is refused as well.
        const std::string longer = body + '\0';
        EXPECT_FALSE(ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(exact(longer, longer.size()).get()),
                                   longer.size(), option, reply));
    }
}

TEST(MalformedDecoders, HandleAndStrayCountsBeyondTheBodyAreRefused)
{
    static ndi::BxReply reply;
    for (const auto& [option, body] : bxBodies())
    {
        // The first byte is the handle count. One more than is present is the smallest lie, 0xFF
        // the largest, and the body keeps its length in both.
        for (const std::uint8_t count : {std::uint8_t(body[0] + 1), std::uint8_t(0xFF)})
        {
            std::string bad = body;
            bad[0] = static_cast<char>(count);
            EXPECT_FALSE(ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(exact(bad, bad.size()).get()),
                                       bad.size(), option, reply));
        }
    }
    // 0x1000 with no handles: the stray count is the second byte.
    std::string strays = "\x00\xFF\x00\x00";
    EXPECT_FALSE(
        ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(strays.data()), strays.size(), 0x1000, reply));
    // Handle status other than 1, 2, 4, and handle 0.
    for (const std::string& bad :
         {std::string("\x01\x01\x03\x00\x00", 5), std::string("\x01\x00\x04\x00\x00", 5)})
    {
        // Both bodies announce one handle: handle 1 with status 3, then handle 0 with status 4.
        // Each has just one bad field.
        EXPECT_FALSE(
            ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size(), 0x0001, reply));
    }
}

TEST(MalformedDecoders, EveryTruncatedTextReplyIsRefused)
{
    for (const TextCase& c : allTextCases())
    {
        SCOPED_TRACE(c.command + " " + c.text);
        // The undamaged text has to decode, so that the length is the only thing wrong in the loop
        // below.
        ASSERT_TRUE(decodeText(c, exact(c.text, c.text.size()).get(), c.text.size()));
        for (std::size_t n = 0; n < c.text.size(); ++n)
        {
            EXPECT_FALSE(decodeText(c, exact(c.text, n).get(), n)) << n;
        }
    }
}

TEST(MalformedDecoders, NonHexOrNonDigitCharactersAreRefused)
{
    for (const TextCase& c : allTextCases())
    {
        if (c.command.rfind("PHINF", 0) == 0)
        {
            continue; // free text fields; its hex field is checked below
        }
        SCOPED_TRACE(c.command + " " + c.text);
        for (std::size_t i = 0; i < c.text.size(); ++i)
        {
            std::string bad = c.text;
            // 'g' is the first letter after the hex digits, so it is wrong in hex and in decimal
            // fields alike. Each round spoils one position of a fresh copy.
            bad[i] = 'g';
            EXPECT_FALSE(decodeText(c, exact(bad, bad.size()).get(), bad.size())) << i;
        }
    }
    // PHINF 0x0001: the port status (characters 31 and 32) is hex.
    ndi::PhinfReply r;
    // The text has its full 33 characters, and only the X at index 31 is wrong, so the refusal
    // cannot come from the length.
    const std::string basic = "02010000NDI         003A1B2C3D4X1";
    EXPECT_FALSE(ndi::decodePhinf(basic.data(), basic.size(), 0x0001, r));
    // Control characters are not text.
    std::string control = "02010000NDI         003A1B2C3D431";
    // The status is "31" here, so the zero byte is the only fault. The length is passed along with
    // the pointer, so the text does not end at that byte.
    control[3] = '\0';
    EXPECT_FALSE(ndi::decodePhinf(control.data(), control.size(), 0x0001, r));
}

// ---------------------------------------------------------------- framing

namespace
{
struct Framed
{
    ndi::FrameResult result;
    ndi::Frame frame;
    ndi::CommError error = ndi::CommError::None;
};

// Feeds the first `split` bytes, asks for a frame, and feeds the rest only if more is needed. A
// failure in the first part is therefore returned as it is. The caller has to reset the framer
// first.
Framed frameOf(ndi::Framer& f, const std::string& bytes, std::size_t split)
{
    Framed out{ndi::FrameResult::NeedMore, {}};
    f.feed(bytes.data(), split);
    out.result = f.next(out.frame, out.error);
    if (out.result == ndi::FrameResult::NeedMore && split < bytes.size())
    {
        f.feed(bytes.data() + split, bytes.size() - split);
        out.result = f.next(out.frame, out.error);
    }
    return out;
}
} // namespace

TEST(MalformedFraming, BytesStillMissingFollowFromAGoodBinaryHeaderOnly)
{
    const std::string bx = replyBytes(cases("bx_replies.json")[0]);
    std::string badHeader = bx;
    // One bit of the header CRC is flipped. The length bytes are still the right ones, but nothing
    // confirms them any more.
    badHeader[4] = static_cast<char>(badHeader[4] ^ 0x01);
    struct Case
    {
        ndi::ReplyMode mode;
        std::string bytes;
        std::size_t fed;
        std::size_t missing;
    };
    // `fed` bytes of the reply are given and `missing` is what the framer should still ask for.
    // After the six header bytes that is the body and its CRC, bx.size() - 6. Zero stands both for
    // a complete reply and for an unknown length.
    const Case table[] = {
        {ndi::ReplyMode::Binary, bx, 5, 0},              // header not whole yet
        {ndi::ReplyMode::Binary, bx, 6, bx.size() - 6},  // the length known
        {ndi::ReplyMode::Binary, bx, bx.size() - 1, 1},  // one byte to go
        {ndi::ReplyMode::Binary, bx, bx.size(), 0},      // complete
        {ndi::ReplyMode::Binary, badHeader, 6, 0},       // a corrupt length is not trusted
        {ndi::ReplyMode::Binary, "ERROR0C4E42\r", 6, 0}, // a text reply has no length
        {ndi::ReplyMode::Text, bx, 6, 0},
    };
    ndi::Framer f(ndi::kMaxReplySize);
    for (const Case& c : table)
    {
        f.reset(c.mode);
        f.feed(c.bytes.data(), c.fed);
        // next() is not called before this, so missing() has to work it out from the fed bytes
        // alone.
        EXPECT_EQ(f.missing(), c.missing) << c.fed << " of " << c.bytes.size();
    }
    // Bytes beyond a complete frame are known, so that the next command drains them.
    f.reset(ndi::ReplyMode::Binary);
    const std::string two = bx + "OKAYA896\r";
    f.feed(two.data(), two.size());
    ndi::Frame frame;
    ndi::CommError e = ndi::CommError::None;
    ASSERT_EQ(f.next(frame, e), ndi::FrameResult::Complete);
    // The text reply behind the frame has nine bytes: "OKAY", four CRC digits and the CR.
    EXPECT_EQ(f.leftover(), 9u);
    // The reset drops those nine bytes. If it did not, they would stand before the next reply and
    // be counted again below.
    f.reset(ndi::ReplyMode::Binary);
    f.feed(bx.data(), bx.size());
    ASSERT_EQ(f.next(frame, e), ndi::FrameResult::Complete);
    EXPECT_EQ(f.leftover(), 0u);
}

TEST(MalformedFraming, ReplySplitAnywhereIsReassembled)
{
    std::vector<std::pair<ndi::ReplyMode, std::string>> replies;
    for (const json& c : cases("bx_replies.json"))
    {
        replies.emplace_back(ndi::ReplyMode::Binary, replyBytes(c));
    }
    for (const json& c : cases("tx_replies.json"))
    {
        replies.emplace_back(ndi::ReplyMode::Text, replyBytes(c));
    }
    // A device error is text even where a binary reply is expected, so binary mode has to put this
    // one together as well.
    replies.emplace_back(ndi::ReplyMode::Binary, "ERROR0C4E42\r");
    ndi::Framer f(ndi::kMaxReplySize);
    for (const auto& [mode, bytes] : replies)
    {
        // Both ends are included: at 0 the first call to next() sees no bytes at all, at
        // bytes.size() it sees the whole reply.
        for (std::size_t split = 0; split <= bytes.size(); ++split)
        {
            f.reset(mode);
            const Framed r = frameOf(f, bytes, split);
            ASSERT_EQ(r.result, ndi::FrameResult::Complete) << split;
            // The first byte tells the kinds apart, not the mode: the ERROR reply is read in
            // binary mode and still comes out as text.
            EXPECT_EQ(r.frame.binary, bytes[0] == '\xC4');
        }
        // One byte at a time: incomplete until the very last byte.
        f.reset(mode);
        ndi::Frame frame;
        ndi::CommError e;
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            f.feed(&bytes[i], 1);
            // next() is asked after each byte, so calls that end in NeedMore must not lose what
            // has been collected.
            ASSERT_EQ(f.next(frame, e),
                      i + 1 == bytes.size() ? ndi::FrameResult::Complete : ndi::FrameResult::NeedMore)
                << i;
        }
    }
}

TEST(MalformedFraming, AnyCorruptedByteIsNeverAccepted)
{
    std::vector<std::pair<ndi::ReplyMode, std::string>> replies;
    for (const json& c : cases("bx_replies.json"))
    {
        replies.emplace_back(ndi::ReplyMode::Binary, replyBytes(c));
    }
    for (const json& c : cases("text_replies.json"))
    {
        replies.emplace_back(ndi::ReplyMode::Text, replyBytes(c));
    }
    ndi::Framer f(ndi::kMaxReplySize);
    for (const auto& [mode, bytes] : replies)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            // The three masks change the lowest bit, the highest and one in between. None is 0x20,
            // the bit that separates lower case from upper case in ASCII.
            for (const char flip : {'\x01', '\x80', '\x10'})
            {
                std::string bad = bytes;
                bad[i] = static_cast<char>(bad[i] ^ flip);
                f.reset(mode);
                const Framed r = frameOf(f, bad, bad.size());
                // A corrupted CR or length leaves the reply incomplete; anything else fails at once. (No
                // case flips: a lower-case CRC digit is accepted.)
                EXPECT_NE(r.result, ndi::FrameResult::Complete) << i;
            }
        }
    }
}

TEST(MalformedFraming, WhatCannotBeBinaryFailsAtOnce)
{
    ndi::Framer f(ndi::kMaxReplySize);
    // Each start rules out a binary reply: a wrong first byte, a wrong second byte, a word that
    // leaves "ERROR" at its fourth letter, and two text replies other than ERROR. Waiting for more
    // bytes would only turn a clear failure into a time-out.
    for (const std::string& start :
         {std::string("O"), std::string("OKAYA896\r"), std::string("\xC4\x00", 2), std::string("ERRX"),
          std::string("WARNING01C3CC\r"), std::string("RESETBE6F\r")})
    {
        f.reset(ndi::ReplyMode::Binary);
        ndi::Frame frame;
        ndi::CommError e = ndi::CommError::None;
        f.feed(start.data(), start.size());
        EXPECT_EQ(f.next(frame, e), ndi::FrameResult::Failed) << start;
        EXPECT_EQ(e, ndi::CommError::Framing);
    }
    // An ERROR with a bad CRC is a bad CRC, not a device error.
    f.reset(ndi::ReplyMode::Binary);
    ndi::Frame frame;
    ndi::CommError e = ndi::CommError::None;
    // The right CRC digits are 4E42, so only the last digit is wrong. The code 0C must not be
    // reported, because a reply with a bad CRC proves nothing about the device.
    f.feed("ERROR0C4E43\r", 12);
    EXPECT_EQ(f.next(frame, e), ndi::FrameResult::Failed);
    EXPECT_EQ(e, ndi::CommError::BadCrc);
    // Too short to hold a CRC.
    f.reset(ndi::ReplyMode::Text);
    // Two characters stand before the CR and a CRC takes four, so there is nothing to compare and
    // the result is Framing, not BadCrc.
    f.feed("OK\r", 3);
    EXPECT_EQ(f.next(frame, e), ndi::FrameResult::Failed);
    EXPECT_EQ(e, ndi::CommError::Framing);
}

TEST(MalformedFraming, LengthLargerThanTheReplyWaitsAndTwoRepliesStayApart)
{
    std::string body = "\x00\x00\x00";
    std::string reply = withBinaryFrame(body);
    reply[2] = 40; // longer than what follows; header CRC made right again
    const std::uint16_t h = ndi::crc16(reply.data(), 4);
    reply[4] = static_cast<char>(h & 0xFF);
    reply[5] = static_cast<char>(h >> 8);
    ndi::Framer f(ndi::kMaxReplySize);
    f.reset(ndi::ReplyMode::Binary);
    ndi::Frame frame;
    ndi::CommError e;
    f.feed(reply.data(), reply.size());
    // The header is consistent, so a length of 40 has to be believed and the framer waits. At the
    // connection such a reply ends in a time-out.
    EXPECT_EQ(f.next(frame, e), ndi::FrameResult::NeedMore);

    // Two text replies in one read: both come out, in order.
    f.reset(ndi::ReplyMode::Text);
    const std::string two = "OKAYA896\r0A30D4\r";
    f.feed(two.data(), two.size());
    // Both replies were fed at once. next() hands out one at a time and keeps the rest, and the
    // third call finds nothing left.
    ASSERT_EQ(f.next(frame, e), ndi::FrameResult::Complete);
    EXPECT_EQ(frame.text(), "OKAY");
    ASSERT_EQ(f.next(frame, e), ndi::FrameResult::Complete);
    EXPECT_EQ(frame.text(), "0A");
    EXPECT_EQ(f.next(frame, e), ndi::FrameResult::NeedMore);
}

// ---------------------------------------------------------------- at the connection

namespace
{
const std::string kGoodBxCommand = "BX:0001";

// Finds the case by its name, so its place in the file does not matter. The result is empty if
// there is no such case.
std::string goodBx()
{
    for (const json& c : cases("bx_replies.json"))
    {
        if (c["name"] == "bx_0001_one_valid")
        {
            return replyBytes(c);
        }
    }
    return {};
}

// One good poll, then the bad reply: one callback with `error`, the good data still there.
void expectFailureKeepsData(const std::string& badReply, int error, const std::string& trace)
{
    SCOPED_TRACE(trace);
    Session s(ndi::TransportKind::Tcp);
    ndi::setReceiveTimeout(s.connection, 200);
    // The script holds two exchanges of the same command, CRC included: the first gets the good
    // reply, the second the bad one.
    s.script->expect("BX:0001C26D\r").reply(goodBx());
    s.script->expect("BX:0001C26D\r").reply(badReply);
    s.send(kGoodBxCommand);
    ASSERT_EQ(ndi::lastError(s.connection), 0);
    float before[8];
    // The transform has to be valid before the bad reply. Otherwise the comparison below would
    // compare nothing of worth.
    ASSERT_EQ(ndi::bxTransform(s.connection, 1, before), ndi::kTransformValid);
    s.send(kGoodBxCommand);
    EXPECT_EQ(ndi::lastError(s.connection), error);
    // The count covers both polls, so it also shows that the good one made no callback.
    ASSERT_EQ(s.calls.count(), 1);
    EXPECT_EQ(s.calls.last(), error);
    float after[8];
    ASSERT_EQ(ndi::bxTransform(s.connection, 1, after), ndi::kTransformValid);
    EXPECT_EQ(std::vector<float>(before, before + 8), std::vector<float>(after, after + 8));
    EXPECT_EQ(ndi::bxFrame(s.connection, 1), 1u);
}
} // namespace

TEST(MalformedAtConnection, EveryFailureIsOneCallbackAndKeepsTheLastGoodData)
{
    const std::string good = goodBx();
    std::string body = good.substr(6, good.size() - 8);
    std::string overflow = body;
    overflow[0] = 5; // five handles announced, one present; CRCs right
    expectFailureKeepsData(withBinaryFrame(overflow), code(ndi::CommError::BadReplyContent), "handle count");
    // The cuts fall after the first byte, within the header, right after the header and one byte
    // before the end. What has arrived is a valid start each time, so only the time-out can end
    // the wait.
    for (std::size_t n : {std::size_t(1), std::size_t(5), std::size_t(6), good.size() - 1})
    {
        expectFailureKeepsData(good.substr(0, n), code(ndi::CommError::Timeout),
                               "truncated " + std::to_string(n));
    }
    std::string badCrc = good;
    // Index 10 is behind the six header bytes, so the header and its length hold and the fault is
    // found by the CRC of the body.
    badCrc[10] ^= 0x01;
    expectFailureKeepsData(badCrc, code(ndi::CommError::BadCrc), "body byte");
    // The good reply behind the garbage must not be searched for: the first byte already rules out
    // a binary reply.
    expectFailureKeepsData("garbage" + good, code(ndi::CommError::Framing), "garbage before");
    // The CRC is right here, so the connection reports the device's own code, the hex digits after
    // "ERROR".
    expectFailureKeepsData("ERROR0C4E42\r", 0x0C, "device error");
}

TEST(MalformedAtConnection, DecodedTextWithBadFieldsIsReportedOnce)
{
    Session s;
    // The count 02 is followed by two entries of five digits: handle 0A with status 031 and handle
    // 0B with status 011.
    s.script->expect("PHSR:0020FF\r").reply(withTextCrc("020A0310B011"));
    s.script->expect("PHSR:0020FF\r").reply(withTextCrc("030A031")); // 3 entries announced, 1 present
    // Count and length fit this time. Only the last digit of the status is not hex.
    s.script->expect("PHSR:0020FF\r").reply(withTextCrc("010A03G"));
    s.send("PHSR:00");
    ASSERT_EQ(ndi::phsrCount(s.connection), 2);
    for (int i = 0; i < 2; ++i)
    {
        s.send("PHSR:00");
        EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::BadReplyContent));
        // One callback for each bad reply, none for the good one: 1 after the first round, 2 after
        // the second.
        EXPECT_EQ(s.calls.count(), i + 1);
        EXPECT_EQ(ndi::phsrCount(s.connection), 2);
        // Handle 0B comes from the first reply. The bad replies name only 0A, so a partly applied
        // decode would show in the count or here.
        EXPECT_EQ(ndi::phsrHandle(s.connection, 1), 0x0B);
    }
}

TEST(MalformedAtConnection, GarbageAfterAReplyDoesNotReachTheNextCommand)
{
    Session s(ndi::TransportKind::Tcp);
    // The garbage comes together with the reply and ends in a CR, so if it were kept it could be
    // taken for the whole answer to the next command.
    s.script->expect("INIT:E3A5\r").reply("OKAYA896\r" + std::string("\x01garbage\r"));
    s.script->expect("PHRQ:*********1****A4C1\r").reply("0A30D4\r");
    EXPECT_EQ(s.send("INIT:"), "OKAY");
    EXPECT_EQ(s.send("PHRQ:*********1****"), "0A");
    EXPECT_EQ(ndi::phrqHandle(s.connection), 0x0A);
    // The surplus bytes are dropped without a report: both commands got their answers, so there is
    // no failure to call back about.
    EXPECT_EQ(s.calls.count(), 0);
}

TEST(MalformedAtConnection, LateReplyIsDiscardedBeforeTheNextCommand)
{
    Session s(ndi::TransportKind::Tcp);
    ndi::setReceiveTimeout(s.connection, 100);
    // The answer to the first command comes after its time-out, before the second command.
    s.script->expect("PHRQ:*********1****A4C1\r").reply("0B30D5\r", std::chrono::milliseconds(300));
    // Both exchanges use the same command, so only the handle tells the answers apart: 0B is the
    // late one, 0A the one that belongs to the second command.
    s.script->expect("PHRQ:*********1****A4C1\r").silence(std::chrono::milliseconds(10)).reply("0A30D4\r");
    s.send("PHRQ:*********1****");
    EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::Timeout));
    // Let the late reply arrive (virtual time), then send the next command.
    char scratch[1];
    // A read of zero bytes takes nothing out. It only lets the virtual clock run past the 300 ms
    // of the late reply, so that it is waiting at the transport when the next command is sent.
    ndi::transportOf(s.connection)->read(scratch, 0, ndi::Clock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(s.send("PHRQ:*********1****"), "0A");
    EXPECT_EQ(ndi::phrqHandle(s.connection), 0x0A);
}

TEST(MalformedAtConnection, CommandsThatCannotBeFormattedAreReported)
{
    Session s;
    // Ten characters over the limit, before a CRC or CR is added.
    const std::string tooLong(ndi::kMaxCommandSize + 10, 'A');
    EXPECT_EQ(s.send(tooLong), "");
    EXPECT_EQ(ndi::lastError(s.connection), code(ndi::CommError::BadCommand));
    EXPECT_EQ(s.send(""), "");
    EXPECT_EQ(s.calls.count(), 2);
    // Both commands were refused before anything was sent, so the device never sees a part of one.
    EXPECT_TRUE(s.script->writes().empty());
    // No connection at all: nothing to report to, and nothing crashes.
    EXPECT_STREQ(ndi::command(nullptr, "INIT:"), "");
    EXPECT_EQ(ndi::lastError(nullptr), code(ndi::CommError::NoConnection));
    float t[8];
    // Without a connection the transform counts as disabled, and the caller needs no null check of
    // its own before asking.
    EXPECT_EQ(ndi::bxTransform(nullptr, 1, t), ndi::kTransformDisabled);
}
