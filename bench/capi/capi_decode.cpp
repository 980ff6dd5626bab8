// Decoding BX and TX polls (1, 4 and 12 tools, 20 stray markers) next to the CRC over the same bytes.
// 64 distinct replies per case are rotated so that nothing is decoded from a warm cache line alone.
// Counters: per-reply times and decode/CRC. BM_FullPathBx is what a poll costs in the client once the
// bytes are in: the framer (header CRC, body CRC), then the decoder. BM_CrcBx and BM_CrcBxByteTable
// compare the CRC with the plain one-byte-per-step table on the same replies. BM_FullPathBx2 is the
// same for the Vega's BX2 poll with the same tools and stray markers ("BX2 --6d=tools --3d=strays
// --1d=none": one frame item, an empty alert component, 4 poses, one group of 20 strays).

#include <ndi/Bx2Reply.h>
#include <ndi/Crc.h>
#include <ndi/Framing.h>
#include <ndi/Replies.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int kReplies = 64;
constexpr int kStrays = 20;
constexpr int kMarkersPerTool = 4;
// The option word tells the decoder which fields to expect. bxBody and txText write a fixed
// layout, so an option and its generator have to be changed together.
constexpr std::uint16_t kBxOption = 0x180F;
constexpr std::uint16_t kTxOption = 0x1005;

void put8(std::string& s, unsigned v)
{
    s.push_back(static_cast<char>(v & 0xFF));
}
// Low byte first: 0xA5C4 is stored as C4 A5. put32 builds on this, so the byte order does not
// depend on the host.
void put16(std::string& s, unsigned v)
{
    put8(s, v);
    put8(s, v >> 8);
}
void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// memcpy takes the bit pattern of the float without breaking the aliasing rules; put32 then fixes
// the byte order.
void putFloat(std::string& s, float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put32(s, bits);
}

// Body of a BX 0x180F reply (what the decoder sees once the framer has checked the CRCs).
std::string bxBody(int tools, int variant)
{
    // The length depends only on the number of tools: 104 bytes for each, plus 247 for the counts,
    // the strays and the closing status word. That makes 351 bytes for 1 tool and 1495 for 12.
    // variant changes values, not lengths.
    std::string b;
    put8(b, static_cast<unsigned>(tools));
    for (int t = 0; t < tools; ++t)
    {
        put8(b, static_cast<unsigned>(t + 1));
        put8(b, 0x01);
        const float q[4] = {0.5f, -0.5f, 0.5f, 0.5f};
        for (float v : q)
        {
            putFloat(b, v);
        }
        // The variant shifts the position so that the replies differ. Tool index 1 with variant 4
        // gives x = 10 + 1 = 11, y = -104.5 and z = -1499.75.
        putFloat(b, 10.0f * t + 0.25f * variant);
        putFloat(b, -100.5f - variant);
        putFloat(b, -1500.75f + t);
        putFloat(b, 0.125f);
        put32(b, 0x31);
        put32(b, 100000u + static_cast<std::uint32_t>(variant));
        put8(b, 0x00);
        for (int i = 0; i < 10; ++i)
        {
            put8(b, i >= 8 ? 0x33 : 0x00);
        }
        put8(b, 0x00); // no single stray active marker
        put8(b, kMarkersPerTool);
        put8(b, 0x00);
        // Three coordinates per marker, so 12 floats for 4 markers. The loop must agree with the
        // marker count written above, or the decoder would read the next tool from the wrong
        // offset.
        for (int m = 0; m < kMarkersPerTool * 3; ++m)
        {
            putFloat(b, static_cast<float>(m * 7 + variant) - 1500.0f);
        }
    }
    put8(b, kStrays);
    // One bit per stray marker, rounded up to whole bytes: (20 + 7) / 8 = 3.
    for (int i = 0; i < (kStrays + 7) / 8; ++i)
    {
        put8(b, 0x00);
    }
    for (int s = 0; s < kStrays * 3; ++s)
    {
        putFloat(b, static_cast<float>(s * 3 - variant) * 0.5f);
    }
    put16(b, 0x0000);
    return b;
}

void signedField(std::string& s, long v, int digits)
{
    char buffer[32];
    // The sign is written separately and labs keeps it from appearing twice: -5000 with 5 digits
    // becomes -05000. digits is a minimum width, so a value with more digits would lengthen the
    // field and shift everything behind it.
    std::snprintf(buffer, sizeof buffer, "%c%0*ld", v < 0 ? '-' : '+', digits, std::labs(v));
    s += buffer;
}

// Text of a TX 0x1005 reply with the same content (without CRC and CR).
std::string txText(int tools, int variant)
{
    char buffer[32];
    std::string s;
    std::snprintf(buffer, sizeof buffer, "%02X", tools);
    s += buffer;
    for (int t = 0; t < tools; ++t)
    {
        std::snprintf(buffer, sizeof buffer, "%02X", t + 1);
        s += buffer;
        for (long q : {5000L, -5000L, 5000L, 5000L})
        {
            signedField(s, q, 5);
        }
        // Positions are in hundredths and have no decimal point. Tool index 1 with variant 4 gives
        // 1000 + 100 = 1100, written +001100, which is the 11.0 of bxBody. The quaternion and
        // error fields are in ten-thousandths, so 0.5 becomes 5000 and 0.125 becomes 1250.
        signedField(s, 1000L * t + 25L * variant, 6);
        signedField(s, -10050L - 100L * variant, 6);
        signedField(s, -150075L + 100L * t, 6);
        signedField(s, 1250L, 5);
        std::snprintf(buffer, sizeof buffer, "%08X%08X", 0x31u, 100000u + static_cast<unsigned>(variant));
        s += buffer;
        s += "MISSING\n";
    }
    std::snprintf(buffer, sizeof buffer, "%02X", kStrays);
    s += buffer;
    // One hexadecimal digit covers four strays, so 20 strays take 5 digits.
    s += std::string((kStrays + 3) / 4, '0');
    for (int i = 0; i < kStrays * 3; ++i)
    {
        signedField(s, (i * 300L - variant * 50L), 6);
    }
    s += "0000";
    return s;
}

// Puts the binary envelope around a body: start word, body length, CRC of those four bytes, the
// body, and a CRC of the body alone. This adds 8 bytes; a body of 351 bytes has its length stored
// as 5F 01. BX and BX2 replies both use it.
std::string withFrame(const std::string& body)
{
    std::string r;
    put16(r, 0xA5C4);
    put16(r, static_cast<unsigned>(body.size()));
    put16(r, ndi::crc16(r.data(), 4));
    r += body;
    put16(r, ndi::crc16(body.data(), body.size()));
    return r;
}

// Body of the Vega's BX2 poll reply with the same poses and stray markers as bxBody.
std::string bx2Body(int tools, int variant)
{
    // The frame item is built first because the header put in front of it at the end contains its
    // size.
    std::string item;
    put8(item, 2); // passive frame
    put8(item, 0);
    put16(item, 0);
    put32(item, 100000u + static_cast<std::uint32_t>(variant));
    put32(item, 1767225600u);
    put32(item, 123456789u + static_cast<std::uint32_t>(variant));
    put16(item, 1);
    // Must equal the number of components appended below.
    put16(item, 3); // alerts, 6D, 3D
    put16(item, 0x0012);
    put32(item, 12);
    put16(item, 0);
    put32(item, 0);
    put16(item, 0x0002);
    // A component's size includes its own 12-byte header. Each pose takes 36 bytes (handle, status
    // and 8 floats), so 4 tools give 12 + 144 = 156. The empty alert component above is therefore
    // just 12.
    put32(item, 12 + static_cast<std::uint32_t>(tools) * 36);
    put16(item, 0);
    put32(item, static_cast<std::uint32_t>(tools));
    for (int t = 0; t < tools; ++t)
    {
        put16(item, static_cast<unsigned>(t + 1));
        put16(item, 0x0000);
        const float q[4] = {0.5f, -0.5f, 0.5f, 0.5f};
        for (float v : q)
        {
            putFloat(item, v);
        }
        putFloat(item, 10.0f * t + 0.25f * variant);
        putFloat(item, -100.5f - variant);
        putFloat(item, -1500.75f + t);
        putFloat(item, 0.125f);
    }
    put16(item, 0x0003);
    // Header, 4 bytes for the group's handle and marker count, then 16 bytes per stray: 12 + 4 +
    // 320 = 336.
    put32(item, 12 + 4 + kStrays * 16);
    put16(item, 0);
    put32(item, 1);
    put16(item, 0xFFFF);
    put16(item, kStrays);
    for (int m = 0; m < kStrays; ++m)
    {
        put8(item, 0);
        put8(item, 0);
        put16(item, static_cast<unsigned>(m));
        for (int k = 0; k < 3; ++k)
        {
            // m * 3 + k is the running coordinate index that bxBody calls s, so both replies carry
            // identical stray positions.
            putFloat(item, static_cast<float>((m * 3 + k) * 3 - variant) * 0.5f);
        }
    }
    std::string b;
    put16(b, 1);
    put16(b, 1);
    put16(b, 0x0001);
    // As with the components, the size counts the 12 header bytes starting at the type word: for 4
    // tools the item has 524 bytes and the field holds 536.
    put32(b, 12 + static_cast<std::uint32_t>(item.size()));
    put16(b, 0);
    put32(b, 1);
    return b + item;
}

// Two parallel lists of kReplies entries: wire[i] is decodeInput[i] with its CRC and framing
// added. The benchmarks index them modulo kReplies, so both must be filled completely.
struct Corpus
{
    std::vector<std::string> decodeInput; // what the decoder gets
    std::vector<std::string> wire;        // the whole reply, for the CRC
};

Corpus bxCorpus(int tools)
{
    Corpus c;
    static ndi::BxReply check;
    for (int v = 0; v < kReplies; ++v)
    {
        c.decodeInput.push_back(bxBody(tools, v));
        c.wire.push_back(withFrame(c.decodeInput.back()));
        const auto& b = c.decodeInput.back();
        // Each generated reply is decoded once before any timing. A refused reply or a wrong count
        // aborts the program, because otherwise the benchmark might time the decoder's early exit
        // and report it as decoding speed.
        if (!ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kBxOption, check) ||
            check.handleCount != tools || check.strayCount != kStrays)
        {
            std::fprintf(stderr, "generated BX reply does not decode\n");
            std::abort();
        }
    }
    return c;
}

Corpus bx2Corpus(int tools)
{
    Corpus c;
    static ndi::Bx2Reply check;
    for (int v = 0; v < kReplies; ++v)
    {
        c.decodeInput.push_back(bx2Body(tools, v));
        c.wire.push_back(withFrame(c.decodeInput.back()));
        const auto& b = c.decodeInput.back();
        // Same check as in bxCorpus. decodeBx2 takes no option word, so the layout is described by
        // the reply itself.
        if (!ndi::decodeBx2(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), check) ||
            check.toolCount != tools || check.markerCount != kStrays)
        {
            std::fprintf(stderr, "generated BX2 reply does not decode\n");
            std::abort();
        }
    }
    return c;
}

Corpus txCorpus(int tools)
{
    Corpus c;
    static ndi::TxReply check;
    for (int v = 0; v < kReplies; ++v)
    {
        c.decodeInput.push_back(txText(tools, v));
        char crc[8];
        // The CRC is sent as four hexadecimal digits and covers the text only, not the carriage
        // return. The decoder's input contains neither, so only wire has them.
        std::snprintf(crc, sizeof crc, "%04X\r",
                      ndi::crc16(c.decodeInput.back().data(), c.decodeInput.back().size()));
        c.wire.push_back(c.decodeInput.back() + crc);
        const auto& t = c.decodeInput.back();
        if (!ndi::decodeTx(t.data(), t.size(), kTxOption, check) || check.handleCount != tools ||
            check.strayCount != kStrays)
        {
            std::fprintf(stderr, "generated TX reply does not decode\n");
            std::abort();
        }
    }
    return c;
}

// Time of the CRC over the same replies, per reply, measured the same number of times.
double crcNanosPerReply(const Corpus& c, std::int64_t replies)
{
    std::uint16_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < replies; ++i)
    {
        const std::string& w = c.wire[static_cast<std::size_t>(i % kReplies)];
        // Folding each CRC into sink, which is handed to DoNotOptimize after the loop, keeps the
        // compiler from dropping the calls.
        sink = static_cast<std::uint16_t>(sink ^ ndi::crc16(w.data(), w.size()));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(replies);
}

void report(benchmark::State& state, const Corpus& c, double decodeNanos)
{
    // At least 100000 replies, so that a benchmark run with few iterations still gets a steady CRC
    // time to divide by.
    const std::int64_t replies = std::max<std::int64_t>(state.iterations(), 100000);
    const double crc = crcNanosPerReply(c, replies);
    // The first reply stands for all of them, since the replies of one corpus have equal length. A
    // decode/crc below 1 means that decoding costs less than the CRC over the same reply.
    state.counters["bytes"] = static_cast<double>(c.wire[0].size());
    state.counters["decode_ns"] = decodeNanos;
    state.counters["crc_ns"] = crc;
    state.counters["decode/crc"] = decodeNanos / crc;
}

void BM_DecodeBx(benchmark::State& state)
{
    const Corpus c = bxCorpus(static_cast<int>(state.range(0)));
    static ndi::BxReply out;
    std::size_t i = 0;
    // The function keeps its own clock because report() needs the time per reply as a number. It
    // starts after the corpus is built, and the mean includes the small cost of the loop itself.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        const std::string& b = c.decodeInput[i++ % kReplies];
        benchmark::DoNotOptimize(
            ndi::decodeBx(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kBxOption, out));
        // Makes the compiler treat the writes to out as visible, so it cannot leave out the
        // storing of decoded fields.
        benchmark::ClobberMemory();
    }
    const double decode =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, c, decode);
}

void BM_DecodeTx(benchmark::State& state)
{
    const Corpus c = txCorpus(static_cast<int>(state.range(0)));
    static ndi::TxReply out;
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        const std::string& t = c.decodeInput[i++ % kReplies];
        // Gets the text without CRC and carriage return; the CRC cost is measured separately in
        // report().
        benchmark::DoNotOptimize(ndi::decodeTx(t.data(), t.size(), kTxOption, out));
        benchmark::ClobberMemory();
    }
    const double decode =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, c, decode);
}

void BM_CrcBx(benchmark::State& state)
{
    const Corpus c = bxCorpus(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state)
    {
        const std::string& w = c.wire[i++ % kReplies];
        benchmark::DoNotOptimize(ndi::crc16(w.data(), w.size()));
    }
    // Multiplying by the size of one reply is exact because all 64 have the same length: 359 bytes
    // for 1 tool, envelope included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.wire[0].size()));
}

void BM_CrcTx(benchmark::State& state)
{
    const Corpus c = txCorpus(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state)
    {
        const std::string& w = c.wire[i++ % kReplies];
        benchmark::DoNotOptimize(ndi::crc16(w.data(), w.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.wire[0].size()));
}
void BM_CrcBxByteTable(benchmark::State& state)
{
    const Corpus c = bxCorpus(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state)
    {
        const std::string& w = c.wire[i++ % kReplies];
        // Starts from 0 and covers the same bytes as BM_CrcBx, so the two results differ only in
        // how the CRC is computed.
        benchmark::DoNotOptimize(
            ndi::detail::crc16UpdateBytewise(0, reinterpret_cast<const unsigned char*>(w.data()), w.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.wire[0].size()));
}

void BM_FullPathBx(benchmark::State& state)
{
    const Corpus c = bxCorpus(static_cast<int>(state.range(0)));
    // The largest reply here, with 12 tools, has 1495 + 8 = 1503 bytes and stays below the 2048
    // given to the framer. More tools would need a look at this number: 17 give 2023 bytes, 18
    // already 2127.
    ndi::Framer framer(2048);
    static ndi::BxReply out;
    std::size_t i = 0;
    for (auto _ : state)
    {
        const std::string& w = c.wire[i++ % kReplies];
        // Every iteration starts from a reset framer and feeds one whole reply, so a single next()
        // must return Complete.
        framer.reset(ndi::ReplyMode::Binary);
        framer.feed(w.data(), w.size());
        ndi::Frame frame;
        ndi::CommError error = ndi::CommError::None;
        // The order matters: decodeBx runs only after next() has reported a complete frame, since
        // frame is not filled in by this function.
        if (framer.next(frame, error) != ndi::FrameResult::Complete ||
            !ndi::decodeBx(frame.data, frame.size, kBxOption, out))
        {
            // SkipWithError does not leave the loop by itself, hence the break. The run is then
            // reported as an error instead of a time.
            state.SkipWithError("reply refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(c.wire[0].size());
}

// Works like BM_FullPathBx, but the replies are shorter: 836 bytes on the wire for 12 tools
// against 1503, partly because bx2Body writes no marker positions for the tools. Compare times per
// poll, not per byte.
void BM_FullPathBx2(benchmark::State& state)
{
    const Corpus c = bx2Corpus(static_cast<int>(state.range(0)));
    ndi::Framer framer(2048);
    static ndi::Bx2Reply out;
    std::size_t i = 0;
    for (auto _ : state)
    {
        const std::string& w = c.wire[i++ % kReplies];
        framer.reset(ndi::ReplyMode::Binary);
        framer.feed(w.data(), w.size());
        ndi::Frame frame;
        ndi::CommError error = ndi::CommError::None;
        if (framer.next(frame, error) != ndi::FrameResult::Complete ||
            !ndi::decodeBx2(frame.data, frame.size, out))
        {
            state.SkipWithError("reply refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(c.wire[0].size());
}
} // namespace

// Arg becomes state.range(0), the number of tools. Each benchmark builds its own corpus from it,
// outside the timed loop.
BENCHMARK(BM_FullPathBx)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_FullPathBx2)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_CrcBxByteTable)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_DecodeBx)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_CrcBx)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_DecodeTx)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_CrcTx)->Arg(1)->Arg(4)->Arg(12);
