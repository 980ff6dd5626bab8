/*
 * Checks how Log accepts, formats and delivers messages. Level, category rules and sink are
 * reached through static functions, so they outlive a single call; the tests use a scoped Capture
 * and explicit resets to undo their changes.
 */
#include <ZentarikCore/Log.h>

#include <gtest/gtest.h>

using namespace Zentarik;

namespace
{

// Counts how often it is streamed, which reveals whether ZLOG built the message at all.
struct Counted
{
    int* count;
};
std::ostream& operator<<(std::ostream& os, const Counted& c)
{
    ++*c.count;
    return os << "counted";
}

TEST(LogTest, GlobalLevelAndCategoryFilterDecideAcceptance)
{
    Log::Capture capture(3);
    EXPECT_FALSE(Log::isAccepted(2, "A"));
    EXPECT_TRUE(Log::isAccepted(3, "A"));
    // A's own threshold now rejects level 3, while B still follows the global 3.
    Log::setCategoryLevel("A", 4);
    EXPECT_FALSE(Log::isAccepted(3, "A"));
    EXPECT_TRUE(Log::isAccepted(3, "B"));
    Log::setCategoryFilter([](int, const std::string& category) { return category != "B"; });
    EXPECT_FALSE(Log::isAccepted(4, "B"));
    EXPECT_TRUE(Log::isAccepted(4, "A"));
    // Also drops the level set for A above, so A accepts 3 again.
    Log::resetCategoryFilter();
    EXPECT_TRUE(Log::isAccepted(3, "A"));
    EXPECT_TRUE(Log::isAccepted(3, "B"));
}

TEST(LogTest, MacroBuildsMessageOnlyWhenAccepted)
{
    Log::Capture capture(3);
    int count = 0;
    ZLOG(2, "Cat", "value " << Counted{&count});
    EXPECT_EQ(count, 0);
    EXPECT_EQ(capture.size(), 0u);
    ZLOG(3, "Cat", "value " << Counted{&count} << ' ' << 42);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(capture.count(3, "Cat", "value counted 42"), 1u);
    Log::setCategoryLevel("Cat", 4);
    // Rejection by category skips the formatting too, so the count stays at 1.
    ZLOG(3, "Cat", Counted{&count});
    EXPECT_EQ(count, 1);
    Log::resetCategoryFilter();
}

TEST(LogTest, DirectLogIsFilteredAndCaptureRestoresThePreviousSink)
{
    std::vector<std::string> outer;
    // The sink refers to the local vector, so the previous one must be put back before the test
    // returns.
    Log::Sink previous = Log::setSink(
        [&](int, const std::string&, const std::string& m, const std::string&, int) { outer.push_back(m); });
    {
        Log::Capture capture(2);
        Log::log(1, "X", "hidden");
        Log::log(2, "X", "shown");
        EXPECT_EQ(capture.count(2, "X", "shown"), 1u);
        EXPECT_EQ(capture.size(), 1u);
        EXPECT_TRUE(outer.empty());
    }
    Log::log(4, "X", "after");
    EXPECT_EQ(outer, std::vector<std::string>{"after"});
    Log::setSink(previous);
}

TEST(LogTest, LevelNames)
{
    EXPECT_EQ(Log::levelName(1), "detail");
    EXPECT_EQ(Log::levelName(2), "information");
    EXPECT_EQ(Log::levelName(3), "warning");
    EXPECT_EQ(Log::levelName(4), "error");
    // A level without a name is shown as its number.
    EXPECT_EQ(Log::levelName(7), "7");
}

} // namespace
