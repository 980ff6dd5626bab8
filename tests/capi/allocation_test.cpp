// Steady-state polls allocate nothing: once the connection's buffers have grown, a BX or TX poll
// (format, encode, flush, write, read, frame, decode into the connection's structs) makes no heap
// allocation. Global operator new is replaced in this test binary to count them.

#include "Vectors.h"

#include "../support/AllocationCounter.h"

#include <ndi/Connection.h>
#include <ndi/Transport.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace capitest;

namespace
{
// Answers every write with the next of a fixed set of replies; allocates nothing itself.
class RotatingDevice final : public ndi::Transport
{
public:
    explicit RotatingDevice(std::vector<std::string> replies) : m_replies(std::move(replies)) {}
    ndi::TransportKind kind() const override { return ndi::TransportKind::Tcp; }
    ndi::IoStatus write(const void*, std::size_t) override
    {
        m_current = &m_replies[m_next++ % m_replies.size()];
        m_offset = 0;
        return ndi::IoStatus::Ok;
    }
    ndi::ReadResult read(void* buffer, std::size_t capacity, ndi::Clock::time_point) override
    {
        if (!m_current || m_offset == m_current->size())
        {
            return {0, ndi::IoStatus::TimedOut};
        }
        // Odd-sized pieces, so that replies also arrive split.
        const std::size_t n = std::min({capacity, m_current->size() - m_offset, std::size_t(37)});
        std::memcpy(buffer, m_current->data() + m_offset, n);
        m_offset += n;
        return {n, ndi::IoStatus::Ok};
    }
    void flushInput() override {}
    bool sendBreak() override { return false; }
    bool setLine(const ndi::LineSettings&) override { return false; }

private:
    std::vector<std::string> m_replies;
    const std::string* m_current = nullptr;
    std::size_t m_offset = 0;
    std::size_t m_next = 0;
};

std::vector<std::string> repliesOf(const char* file, const std::string& command)
{
    std::vector<std::string> out;
    for (const json& c : cases(file))
    {
        if (c["command"] == command)
        {
            out.push_back(replyBytes(c));
        }
    }
    return out;
}

int g_callbacks = 0;
void countCallback(int, const char*, void*)
{
    ++g_callbacks;
}

long allocationsDuring(int polls, ndi::Connection* c, const char* format, int option)
{
    zndi::test::startCountingAllocations();
    for (int i = 0; i < polls; ++i)
    {
        ndi::command(c, format, option);
    }
    return static_cast<long>(zndi::test::stopCountingAllocations());
}
} // namespace

TEST(SteadyState, BxPollsAllocateNothing)
{
    std::vector<std::string> replies = repliesOf("bx_replies.json", "BX:180F");
    ASSERT_FALSE(replies.empty());
    replies.push_back("ERROR0C4E42\r"); // a failing poll on the way must not allocate either
    ndi::Connection* c = ndi::openTransport(std::make_unique<RotatingDevice>(replies));
    ndi::setErrorCallback(c, &countCallback, nullptr);
    allocationsDuring(20, c, "BX:%04X", 0x180F); // buffers grow here
    g_callbacks = 0;
    EXPECT_EQ(allocationsDuring(1000, c, "BX:%04X", 0x180F), 0);
    EXPECT_GT(g_callbacks, 0);          // the error replies were seen
    EXPECT_EQ(ndi::bxStrayCount(c), 4); // and good replies decoded
    ndi::close(c);
}

TEST(SteadyState, TxPollsAllocateNothing)
{
    std::vector<std::string> replies = repliesOf("tx_replies.json", "TX:1005");
    ASSERT_FALSE(replies.empty());
    ndi::Connection* c = ndi::openTransport(std::make_unique<RotatingDevice>(replies));
    allocationsDuring(20, c, "TX:%04X", 0x1005);
    EXPECT_EQ(allocationsDuring(1000, c, "TX:%04X", 0x1005), 0);
    EXPECT_EQ(ndi::lastError(c), 0);
    EXPECT_GT(ndi::txStrayCount(c), 0);
    ndi::close(c);
}

TEST(SteadyState, TheCounterSeesAllocations)
{
    // The counting operator new is the one in use (otherwise the tests above prove nothing).
    zndi::test::startCountingAllocations();
    auto* p = new std::string(100, 'x');
    const std::size_t allocations = zndi::test::stopCountingAllocations();
    delete p;
    EXPECT_GE(allocations, 1u);
}
