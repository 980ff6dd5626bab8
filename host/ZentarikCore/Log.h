#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Zentarik
{
namespace Log
{

// Message levels; a message passes when its level is at or above g_globalLevel.
enum Level : int
{
    Detail = 1,
    Information = 2,
    Warning = 3,
    Error = 4,
};

// Lowest level that is logged; default 2 (information).
extern std::atomic<int> g_globalLevel;

// Per-category filter: returns whether a message of this level and category is let through.
// Runs after the global level check; none installed means every category passes.
using CategoryFilter = std::function<bool(int level, const std::string& category)>;
void setCategoryFilter(CategoryFilter filter);

// Convenience filter: messages of `category` need at least `minimumLevel` (0 removes the rule).
void setCategoryLevel(const std::string& category, int minimumLevel);
// Drops the filter and every category level.
void resetCategoryFilter();

// True when a message of this level and category would be logged (global level and filter).
bool isAccepted(int level, std::string_view category);

// Where accepted messages go. `file` is "" and `line` -1 when unknown.
using Sink = std::function<void(int level, const std::string& category, const std::string& message,
                                const std::string& file, int line)>;
// Replaces the sink (an empty one restores the default) and returns the previous one.
Sink setSink(Sink sink);
// The default sink: one line on stderr with local time, level name and category.
void stderrSink(int level, const std::string& category, const std::string& message, const std::string& file,
                int line);

// Logs the message if isAccepted(level, category); thread-safe; never throws.
void log(int level, const std::string& category, const std::string& message, const std::string& file = "",
         int line = -1);

// "detail", "information", "warning", "error" or the number.
std::string levelName(int level);

// Test helper: while alive, accepted messages are recorded here instead of going to the previous sink.
// Optionally lowers/raises the global level for its lifetime. Not nestable across threads.
class Capture
{
public:
    struct Entry
    {
        int level;
        std::string category;
        std::string message;
    };

    // globalLevel 0 keeps the current global level.
    explicit Capture(int globalLevel = 0);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // Number of recorded messages equal to (level, category, message).
    size_t count(int level, const std::string& category, const std::string& message) const;
    // Number of recorded messages whose text contains `part` (any level and category).
    size_t countContaining(const std::string& part) const;
    size_t size() const;
    void clear();

private:
    struct Store
    {
        std::mutex mutex;
        std::vector<Entry> entries;
    };
    // Shared with the sink, which a logging thread may still hold briefly after this is gone.
    std::shared_ptr<Store> m_store;
    Sink m_previous;
    int m_previousLevel;
};

} // namespace Log
} // namespace Zentarik

// Builds the message by stream insertion only if it will be logged:
//   ZLOG(Zentarik::Log::Error, "ThreadSafeInstruments", "Index " << i << " exceeds size of instruments");
#define ZLOG(level, category, streamExpression)                                                              \
    do                                                                                                       \
    {                                                                                                        \
        if (::Zentarik::Log::isAccepted((level), (category)))                                                \
        {                                                                                                    \
            std::ostringstream zlogStream_;                                                                  \
            zlogStream_ << streamExpression;                                                                 \
            ::Zentarik::Log::log((level), (category), zlogStream_.str(), "", -1);                            \
        }                                                                                                    \
    } while (false)
