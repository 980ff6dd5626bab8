// Lines of client events: one per kind a second at most, every event counted.

#include <EventLines.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nditrack;
using namespace std::chrono_literals;

TEST(EventLines, ChurnCostsALinePerKindASecondAndEveryEventIsCounted)
{
    std::vector<std::string> said;
    EventLines lines([&](const std::string& line) { said.push_back(line); });
    const auto t0 = EventLines::Clock::now();
    // 3.5 s of a connect and a disconnect every millisecond.
    for (int ms = 0; ms < 3500; ++ms)
    {
        const auto now = t0 + std::chrono::milliseconds(ms);
        lines.note("client connected", "client 127.0.0.1:" + std::to_string(ms) + " connected", now);
        lines.note("client disconnected", "client 127.0.0.1:" + std::to_string(ms) + " disconnected", now);
    }
    lines.tick(t0 + 3600ms); // too early for the last counts
    const std::size_t beforeFlush = said.size();
    lines.flush();
    EXPECT_EQ(said.size(), beforeFlush + 2);
    // The first of each kind whole, then a count a second per kind.
    ASSERT_GE(said.size(), 4U);
    EXPECT_EQ(said[0], "client 127.0.0.1:0 connected");
    EXPECT_EQ(said[1], "client 127.0.0.1:0 disconnected");
    EXPECT_LE(said.size(), 2U + 2U * 4U);
    std::size_t counted[2] = {1, 1};
    for (std::size_t i = 2; i < said.size(); ++i)
    {
        const bool connect = said[i].rfind("client connected ... repeated ", 0) == 0;
        const std::string prefix =
            connect ? "client connected ... repeated " : "client disconnected ... repeated ";
        ASSERT_EQ(said[i].rfind(prefix, 0), 0U) << said[i];
        counted[connect ? 0 : 1] += std::stoul(said[i].substr(prefix.size()));
    }
    EXPECT_EQ(counted[0], 3500U);
    EXPECT_EQ(counted[1], 3500U);
}

TEST(EventLines, AnEventAfterAQuietSecondIsSaidWhole)
{
    std::vector<std::string> said;
    EventLines lines([&](const std::string& line) { said.push_back(line); });
    const auto t0 = EventLines::Clock::now();
    lines.note("client connected", "A", t0);
    lines.note("client connected", "B", t0 + 100ms);
    lines.note("client disconnected", "C", t0 + 200ms); // another kind: said at once
    lines.tick(t0 + 500ms);                             // B's count waits for the second to pass
    lines.tick(t0 + 1000ms);
    lines.note("client connected", "D", t0 + 2500ms);
    lines.flush();
    EXPECT_EQ(said, (std::vector<std::string>{"A", "C", "client connected ... repeated 1 time", "D"}));
}
