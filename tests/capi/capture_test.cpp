// Capture files: the reader's refusals, table-driven; a session capture of a real loopback
// connection from its open to its close; and the sink's behaviour when the disk fails or stalls.

#include "Peers.h"

#include <ndi/Capture.h>
#include <ndi/Connection.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

using namespace capitest;

namespace
{

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart, so two calls with the same stem end in "-0" and "-1". Only the name is made: the
// caller creates the file and removes it.
std::string tempPath(const char* stem)
{
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() /
            (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
        .string();
}

// One row of the refusal table: `text` is the content of a whole capture file, passed to the
// parser from memory.
struct BadCapture
{
    const char* name;
    std::string text;
    const char* error; // part of the message
};

// gtest finds this overload by the argument's type and uses it to show the parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadCapture& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kHead = "# ndi capture 1\n";

class CaptureReader : public ::testing::TestWithParam<BadCapture>
{
};

} // namespace

// Looks for the expected text as a part of the message, so the rest of the wording may change. The
// line number is part of what is searched for, so a right reason on the wrong line fails too.
TEST_P(CaptureReader, RefusesWithTheLineAndTheReason)
{
    std::vector<ndi::CaptureRecord> records;
    std::string error;
    EXPECT_FALSE(ndi::parseCapture(GetParam().text, records, &error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureReader,
    ::testing::Values(
        BadCapture{"empty", "", "empty"},
        BadCapture{"wrongMagic", "# ndi capture 2\n0.1 O tcp\n", "line 1: not an"},
        BadCapture{"foreign", "time_ms,frame,tool\n", "line 1: not an ndi capture"},
        BadCapture{"noTag", kHead + "0.100000\n", "line 2: expected <seconds> <tag>"},
        BadCapture{"truncatedTime", kHead + "0.1", "line 2: expected <seconds> <tag>"},
        BadCapture{"longTag", kHead + "0.1 WR 41\n", "line 2: expected <seconds> <tag>"},
        BadCapture{"unknownTag", kHead + "0.1 Q\n", "line 2: unknown tag"},
        BadCapture{"writeWithoutBytes", kHead + "0.1 O tcp\n0.2 W\n", "line 3: expected an even number"},
        BadCapture{"truncatedHex", kHead + "0.1 R 4F4\n", "line 2: expected an even number"},
        BadCapture{"notHex", kHead + "0.1 R 4G\n", "line 2: not a hex digit"},
        BadCapture{"truncatedLine", kHead + "0.1 L 9600,8,N\n", "line 2: expected baud"},
        BadCapture{"openWithoutKind", kHead + "0.1 O\n", "line 2: expected serial or tcp"},
        BadCapture{"openOfOtherKind", kHead + "0.1 O usb\n", "line 2: expected serial or tcp"},
        BadCapture{"negativeTime", kHead + "-0.5 W 41\n", "line 2: time out of range"},
        BadCapture{"hugeTime", kHead + "1e300 W 41\n", "line 2: time out of range"},
        BadCapture{"notANumber", kHead + "nan W 41\n", "line 2"},
        BadCapture{"trailingText", kHead + "0.1 W 41 42\n", "line 2: unexpected text"},
        BadCapture{"hugePayload", kHead + "0.1 R " + std::string(2 * ndi::kMaxReplySize + 2, 'A') + "\n",
                   "line 2: payload longer than any command or reply"},
        BadCapture{"endlessLine", kHead + std::string(ndi::kMaxCaptureLine + 10, '7') + "\n",
                   "line 2: longer than"},
        BadCapture{"publishedWithoutTime", kHead + "0.1 P\n", "line 2: expected the frame's host time"},
        BadCapture{"publishedNegative", kHead + "0.1 P -5\n", "line 2: expected the frame's host time"},
        BadCapture{"publishedNotANumber", kHead + "0.1 P 12x\n", "line 2: expected the frame's host time"},
        BadCapture{"closeWithPayload", kHead + "0.1 X 41\n", "line 2: unexpected text after the tag"}),
    [](const ::testing::TestParamInfo<BadCapture>& info) { return info.param.name; });

TEST(CaptureReader, ReadsEveryKindOfRecord)
{
    std::vector<ndi::CaptureRecord> records;
    std::string error;
    // The input also carries what the reader has to tolerate: a note line between records, one
    // line ended by CR LF, and hex digits in both cases ("4f4b41590D").
    ASSERT_TRUE(ndi::parseCapture(kHead + "0.000001 O serial\n# a note\n0.1 F\n0.2 W 494E49543A0D\r\n0.3 T\n"
                                          "0.4 B\n0.5 R 4f4b41590D\n0.6 L 115200,8,N,1,1\n0.7 C\n0.8 X\n"
                                          "0.9 P 1797603701142\n",
                                  records, &error))
        << error;
    // Eleven lines follow the magic line, but the note makes no record, so the indices below run
    // from 0 for `O` to 9 for `P`.
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[9].tag, 'P');
    // The value does not fit in 32 bits, so a narrower type anywhere on the way would show here.
    EXPECT_EQ(records[9].hostMs, 1797603701142);
    EXPECT_EQ(records[0].tag, 'O');
    EXPECT_EQ(records[0].kind, ndi::TransportKind::Serial);
    // 49 4E 49 54 3A 0D are the characters of "INIT:" and a CR. The CR LF that ended the line in
    // the file has left nothing in the payload.
    EXPECT_EQ(records[2].bytes, "INIT:\r");
    EXPECT_EQ(records[5].bytes, "OKAY\r");
    EXPECT_EQ(records[6].line.baud, 115200);
    // The last of the five fields after `L` is the handshake, 1 in the input.
    EXPECT_TRUE(records[6].line.handshake);
    EXPECT_EQ(records[8].tag, 'X');
    EXPECT_DOUBLE_EQ(records[8].seconds, 0.8);
}

TEST(CaptureTimeStamp, IsTheSecondsWithSixDecimals)
{
    // The rows cover the padding of the fraction (10 gives "000010"), the carry into whole seconds
    // at 1000000, and the largest 64-bit value, which a detour through double could not keep to
    // the last digit.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {10, "0.000010"},
        {123456, "0.123456"},
        {999999, "0.999999"},
        {1000000, "1.000000"},
        {1000001, "1.000001"},
        {20100300, "20.100300"},
        {86400123456ull, "86400.123456"},
        {18446744073709551615ull, "18446744073709.551615"},
    };
    for (const auto& [us, text] : cases)
    {
        char out[40] = {};
        // The return value points just past the last character written, and the string is built
        // from that range, so no terminator is needed. The longest row takes 21 of the 40
        // characters.
        char* end = ndi::writeCaptureSeconds(out, us);
        EXPECT_EQ(std::string(out, end), text) << us << " us";
    }
}

// Every transport the client opens while a session capture is set lands in it, from open to close.
TEST(SessionCapture, RecordsAConnectionFromItsOpenToItsClose)
{
    // The peer answers one command and then reads again. The client sends nothing more, so the
    // connection stays up until the client closes it and the end of the capture comes from the
    // client's side.
    LoopbackPeer peer(
        [](int fd)
        {
            readCommand(fd);
            writeBytes(fd, "OKAYA896\r");
            readCommand(fd);
        });
    const std::string path = tempPath("ndi-session");
    std::string error;
    std::shared_ptr<ndi::CaptureSink> sink = ndi::CaptureSink::create(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    ndi::setSessionCapture(sink);
    ndi::Connection* c = ndi::openTcp("127.0.0.1", peer.port());
    // The session capture is taken away right after the open, yet the command and the close below
    // are still recorded: the open transport goes on using the sink it was opened with.
    ndi::setSessionCapture(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ndi::command(c, "INIT:"), "OKAY");
    ndi::close(c);
    // An empty string means that nothing failed. The sink has to be closed before the file is read
    // back, so that all records are in it.
    EXPECT_EQ(sink->close(), "");

    std::vector<ndi::CaptureRecord> records;
    ASSERT_TRUE(ndi::readCapture(path, records, &error)) << error;
    std::string tags;
    for (const auto& r : records)
    {
        tags += r.tag;
    }
    EXPECT_EQ(tags, "OFWRX");
    // "<seconds with 6 decimals> O tcp" right after the magic line.
    std::ifstream file(path);
    std::string magic, open;
    std::getline(file, magic);
    std::getline(file, open);
    EXPECT_EQ(magic, ndi::kCaptureMagic);
    // The time stamp has six decimals, so the rest of the line starts at dot + 7. In "0.000123 O
    // tcp" the dot is at 1 and the rest, from 8, is " O tcp".
    const std::size_t dot = open.find('.');
    ASSERT_NE(dot, std::string::npos) << open;
    EXPECT_EQ(open.substr(dot + 7), " O tcp") << open;
    EXPECT_EQ(open.substr(0, dot).find_first_not_of("0123456789"), std::string::npos) << open;
    EXPECT_EQ(open.substr(dot + 1, 6).find_first_not_of("0123456789"), std::string::npos) << open;
    EXPECT_EQ(records[0].kind, ndi::TransportKind::Tcp);
    // The capture holds the bytes as sent, with the CRC and the CR that command() added to
    // "INIT:".
    EXPECT_EQ(records[2].bytes, "INIT:E3A5\r");
    EXPECT_EQ(records[3].bytes, "OKAYA896\r");
    for (std::size_t i = 1; i < records.size(); ++i)
    {
        EXPECT_GE(records[i].seconds, records[i - 1].seconds);
    }
    // Each line's time stamp is the text of the seconds it reads as, to the microsecond.
    file.clear();
    file.seekg(0);
    std::getline(file, magic);
    // With the magic line skipped, line n of the file belongs to records[n]. This holds as long as
    // the sink writes no note lines, and the final count checks it.
    std::size_t n = 0;
    for (std::string line; std::getline(file, line); ++n)
    {
        ASSERT_LT(n, records.size());
        char expected[40] = {};
        // The product can fall just below the whole number of microseconds. Rounding gives that
        // number back, while a plain cast would give one less.
        char* end = ndi::writeCaptureSeconds(
            expected, static_cast<std::uint64_t>(std::llround(records[n].seconds * 1e6)));
        EXPECT_EQ(line.substr(0, line.find(' ')), std::string(expected, end)) << line;
    }
    EXPECT_EQ(n, records.size());
    std::filesystem::remove(path);
}

TEST(SessionCapture, AFileThatCannotBeCreatedIsToldAtOnce)
{
    std::string error;
    EXPECT_EQ(ndi::CaptureSink::create("/nonexistent-folder/session.ndicap", &error), nullptr);
    EXPECT_NE(error.find("cannot write /nonexistent-folder/session.ndicap"), std::string::npos) << error;
}

// /dev/full takes the open and refuses every write: the failure is kept, once, and told by close.
TEST(SessionCapture, AWriteFailureIsKeptAndToldByClose)
{
    std::shared_ptr<ndi::CaptureSink> sink = ndi::CaptureSink::create("/dev/full");
    // The open succeeds, so create() has nothing to report. The failure can show only when
    // something is written.
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->failure(), "");
    sink->record('W', "INIT:E3A5\r", 10);
    const std::string failure = sink->close();
    EXPECT_NE(failure.find("/dev/full"), std::string::npos) << failure;
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    EXPECT_EQ(sink->failure(), failure);
    sink->record('R', "OKAYA896\r", 9); // after close: ignored, the first failure stays
    EXPECT_EQ(sink->failure(), failure);
}

// A writer stuck on a file nobody drains (a FIFO without reads) never holds up record(): what does not
// fit is dropped, counted and noted in the file.
TEST(SessionCapture, AStalledDiskDropsRecordsInsteadOfWaiting)
{
    const std::string fifo = tempPath("ndi-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO opened for reading without blocking opens at once, even with no writer. With this end
    // open, the sink's own open of the FIFO finds a reader and need not wait for one.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::shared_ptr<ndi::CaptureSink> sink = ndi::CaptureSink::create(fifo);
    ASSERT_NE(sink, nullptr);
    const std::string reply(ndi::kMaxReplySize, 'x');
    // The payloads together exceed one and a half buffers. With a buffer of 1000 and replies of
    // 100 this gives 3000 / 200 + 1 = 16 records, or 1600 bytes. Nobody reads meanwhile, so a
    // record() that waited would hang the loop.
    const std::size_t records = 3 * ndi::CaptureSink::kBufferSize / (2 * reply.size()) + 1;
    for (std::size_t i = 0; i < records; ++i)
    {
        sink->record('R', reply.data(), reply.size());
    }
    const std::string failure = sink->failure();
    EXPECT_NE(failure.find("records dropped"), std::string::npos) << failure;

    // Drain the FIFO so that the writer can finish.
    std::string text;
    std::thread drain(
        [&]
        {
            ::fcntl(reader, F_SETFL, 0);
            char buffer[65536];
            ssize_t n;
            // With O_NONBLOCK cleared, read() waits for data instead of failing on an empty FIFO,
            // which would end the loop too early. It returns 0 once the writer has closed its end.
            while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
            {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        });
    // close() needs the drain running beside it, because the writer cannot finish while the FIFO
    // is full. It tells the same failure that was already known before the drain.
    EXPECT_EQ(sink->close(), failure);
    drain.join();
    ::close(reader);
    std::filesystem::remove(fifo);
    EXPECT_NE(text.find(" records dropped here: the disk could not keep up\n"), std::string::npos);
    std::size_t written = 0;
    // Counts the record lines by their tag. The payload is written as hex digits, so " R " cannot
    // occur inside it, and `++at` moves past the match just counted.
    for (std::size_t at = 0; (at = text.find(" R ", at)) != std::string::npos; ++at)
    {
        ++written;
    }
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, records);
}

// The file reader reads the same records as the text parser, and never waits for what is not a file:
// a device or folder is refused before a byte is read, a line that never ends fails at the longest
// record, a FIFO is read until its writer closes it, and a stop ends a wait for a writer at once.
TEST(CaptureFile, ReadsRecordByRecordAndRefusesWhatIsNoCaptureFile)
{
    // The last record has no line end and must still be read.
    const std::string text = kHead + "0.000001 O tcp\n0.1 W 494E49543A0D\n0.2 R 4F4B41590D\n0.3 X";
    std::vector<ndi::CaptureRecord> parsed, read;
    std::string error;
    ASSERT_TRUE(ndi::parseCapture(text, parsed, &error)) << error;
    const std::string path = tempPath("ndi-read");
    {
        // The stream is a temporary, closed at the end of the statement, so the text is in the
        // file before it is read.
        std::ofstream(path) << text;
    }
    ASSERT_TRUE(ndi::readCapture(path, read, &error)) << error;
    ASSERT_EQ(read.size(), parsed.size());
    for (std::size_t i = 0; i < read.size(); ++i)
    {
        EXPECT_EQ(read[i].tag, parsed[i].tag);
        EXPECT_EQ(read[i].bytes, parsed[i].bytes);
        EXPECT_EQ(read[i].seconds, parsed[i].seconds);
    }

    struct Refused
    {
        std::string path;
        const char* error;
    };
    const std::string endless = tempPath("ndi-endless");
    {
        std::ofstream out(endless);
        out << kHead << std::string(std::size_t(4) << 20, '0'); // 4 MiB, no line end
    }
    for (const Refused& r : {Refused{"/dev/zero", "/dev/zero: it is a device, not a capture file"},
                             Refused{"/tmp", "/tmp: it is a folder, not a capture file"},
                             Refused{"/nonexistent/x.ndicap", "/nonexistent/x.ndicap: No such file"},
                             Refused{endless, "line 2: longer than any record"}})
    {
        // A record is put in before each attempt, so that the check below proves that a failed
        // read empties the vector. Otherwise it would already be empty from the round before.
        read.push_back({});
        EXPECT_FALSE(ndi::readCapture(r.path, read, &error)) << r.path;
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
        EXPECT_TRUE(read.empty()) << r.path;
    }
    std::filesystem::remove(endless);
    std::filesystem::remove(path);
}

TEST(CaptureFile, AFifoIsReadToItsEndAndAStopEndsTheWaitForItsWriter)
{
    const std::string fifo = tempPath("ndi-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer that comes late and writes in pieces.
    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            // The first piece ends within the payload of `W`. The rest supplies "0D", so the
            // payload is "410D", or "A\r". A reader that took the pause for the end of the file
            // would find "A" and miss the last record.
            const std::string text = kHead + "0.1 O tcp\n0.2 W 41";
            const std::string rest = "0D\n0.3 X\n";
            [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n = ::write(fd, rest.data(), rest.size());
            ::close(fd);
        });
    std::vector<ndi::CaptureRecord> records;
    std::string error;
    EXPECT_TRUE(ndi::readCapture(fifo, records, &error)) << error;
    writer.join();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[1].bytes, "A\r");

    // No writer ever: the read waits until it is stopped.
    std::atomic<bool> stop{false};
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop = true;
        });
    // The callback is asked while the read waits. No writer comes this time, so it is the only
    // thing that can end the wait.
    EXPECT_FALSE(ndi::readCapture(fifo, records, &error, [&] { return stop.load(); }));
    stopper.join();
    EXPECT_EQ(error, "stopped while reading " + fifo);
    std::filesystem::remove(fifo);
}
