/*
 * Decides which messages are logged and passes them to one replaceable sink. A message must reach
 * the global level, then its category's minimum, then satisfy the installed filter. The rules and
 * the sink sit in one shared State behind a mutex, but filters and sinks are called through copied
 * pointers after the lock is released. Capture works by swapping the sink and puts the old one
 * back when it ends.
 */
#include <ZentarikCore/Log.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

namespace Zentarik
{
namespace Log
{

std::atomic<int> g_globalLevel{Information};

namespace
{

struct State
{
    std::mutex mutex;
    std::shared_ptr<const CategoryFilter> filter;
    std::map<std::string, int, std::less<>> categoryLevels;
    std::shared_ptr<const Sink> sink;
    // Set whenever a filter or a category level exists, so that the common case takes no lock.
    std::atomic<bool> filtering{false};
};

// Built on first use, so code that logs during static initialisation finds it ready.
State& state()
{
    static State s;
    return s;
}

} // namespace

void setCategoryFilter(CategoryFilter filter)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty function is stored as null, which is how isAccepted recognises that no filter is
    // installed.
    s.filter = filter ? std::make_shared<const CategoryFilter>(std::move(filter)) : nullptr;
    s.filtering = s.filter || !s.categoryLevels.empty();
}

void setCategoryLevel(const std::string& category, int minimumLevel)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (minimumLevel <= 0)
        s.categoryLevels.erase(category);
    else
        s.categoryLevels[category] = minimumLevel;
    s.filtering = s.filter || !s.categoryLevels.empty();
}

void resetCategoryFilter()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filter.reset();
    s.categoryLevels.clear();
    s.filtering = false;
}

bool isAccepted(int level, std::string_view category)
{
    if (level < g_globalLevel.load(std::memory_order_relaxed))
        return false;
    State& s = state();
    if (!s.filtering.load())
        return true;
    std::shared_ptr<const CategoryFilter> filter;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // With a minimum of 3, level 2 is refused here, while level 3 still has to pass the
        // filter.
        auto it = s.categoryLevels.find(category);
        if (it != s.categoryLevels.end() && level < it->second)
            return false;
        filter = s.filter;
    }
    // Called without the lock, so a filter may change the rules without deadlock; the local
    // pointer keeps it alive if another thread replaces it.
    return !filter || (*filter)(level, std::string(category));
}

Sink setSink(Sink sink)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty result stands for the default sink, so handing it back to setSink restores that
    // default.
    Sink previous = s.sink ? *s.sink : Sink();
    s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    return previous;
}

std::string levelName(int level)
{
    switch (level)
    {
    case Detail:
        return "detail";
    case Information:
        return "information";
    case Warning:
        return "warning";
    case Error:
        return "error";
    default:
        return std::to_string(level);
    }
}

void stderrSink(int level, const std::string& category, const std::string& message, const std::string& file,
                int line)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    // Pads the milliseconds to three digits: 7 becomes 007 and 45 becomes 045.
    std::string text = std::string(when) + "." + (ms < 100 ? (ms < 10 ? "00" : "0") : "") +
                       std::to_string(ms) + " [" + levelName(level) + "] " +
                       (category.empty() ? "" : category + ": ") + message;
    if (!file.empty())
        text += " (" + file + (line >= 0 ? ":" + std::to_string(line) : "") + ")";
    text += "\n";
    // One write per message so that lines of different threads do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void log(int level, const std::string& category, const std::string& message, const std::string& file,
         int line)
{
    // ZLOG has already asked this, but direct callers have not; a filter therefore runs twice for
    // a message ZLOG accepts.
    if (!isAccepted(level, category))
        return;
    State& s = state();
    std::shared_ptr<const Sink> sink;
    {
        // Only the pointer is copied under the lock, so a slow sink does not hold up other
        // threads, and sink calls can overlap.
        std::lock_guard<std::mutex> lock(s.mutex);
        sink = s.sink;
    }
    try
    {
        if (sink)
            (*sink)(level, category, message, file, line);
        else
            stderrSink(level, category, message, file, line);
    }
    catch (...)
    {
        // A failing sink must not take the caller down.
    }
}

// The level is read here, before the body may change it, so that the destructor can restore it.
Capture::Capture(int globalLevel) : m_store(std::make_shared<Store>()), m_previousLevel(g_globalLevel.load())
{
    if (globalLevel > 0)
        g_globalLevel = globalLevel;
    // The lambda owns a share of the store and does not touch the Capture itself, so a late call
    // still writes to live memory.
    m_previous = setSink(
        [store = m_store](int level, const std::string& category, const std::string& message,
                          const std::string&, int)
        {
            std::lock_guard<std::mutex> lock(store->mutex);
            store->entries.push_back({level, category, message});
        });
}

// Nested captures have to end in reverse order, or this would reinstall a sink or level that an
// ended one left behind.
Capture::~Capture()
{
    setSink(m_previous);
    g_globalLevel = m_previousLevel;
}

std::vector<Capture::Entry> Capture::entries() const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->entries;
}

size_t Capture::count(int level, const std::string& category, const std::string& message) const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    size_t n = 0;
    for (const auto& e : m_store->entries)
        if (e.level == level && e.category == category && e.message == message)
            ++n;
    return n;
}

size_t Capture::countContaining(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    size_t n = 0;
    for (const auto& e : m_store->entries)
        if (e.message.find(part) != std::string::npos)
            ++n;
    return n;
}

size_t Capture::size() const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->entries.size();
}

void Capture::clear()
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    m_store->entries.clear();
}

} // namespace Log
} // namespace Zentarik
