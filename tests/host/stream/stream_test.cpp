/*
 * Drives Stream through its lifecycle and checks results, announced transitions, log entries and
 * thread behaviour. TestStream supplies the hooks, which count their calls in a Journal and can
 * fail, block at a Gate or call back into the stream. Transitions stores state changes as number
 * pairs: 0 closed, 1 opening, 2 open, 3 running, 4 paused, 5 stopping, 9 closing. Journals and
 * gates are declared before the stream that uses them, because its destructor closes it and still
 * runs hooks that touch them.
 */
#include <ZentarikCore/Log.h>
#include <ZentarikStream/Stream.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Zentarik;
using namespace std::chrono_literals;
using State = Stream::State;

namespace
{

// Generous guard against hangs; never a measure of speed.
constexpr auto kDeadline = 30s;

// Polls every millisecond and tests the predicate first, so a condition that already holds costs
// no sleep. The predicate runs without a lock while other threads work, so it may read only
// atomics or data that locks itself. False after the deadline lets the caller's assertion fail
// instead of hanging.
template <typename Pred> bool waitFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate an *Impl can be held at until the test opens it.
class Gate
{
public:
    // Reports the arrival, then blocks with no deadline, so a test that installs a gate must also
    // open it. The gate is never shut again: later passes go straight through.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_cv.notify_all();
        // Waiting releases the mutex, which lets waitArrived and open take it. The predicate also
        // covers a gate opened before anyone arrived.
        m_cv.wait(lock, [this] { return m_open; });
    }
    bool waitArrived()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kDeadline, [this] { return m_arrived; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_arrived = false;
    bool m_open = false;
};

// What happened to a stream; outlives it so destruction can be checked.
struct Journal
{
    // Atomic because hooks run on worker and async threads while the test thread reads the counts.
    std::atomic<int> opens{0}, closes{0}, starts{0}, stops{0}, works{0};
    std::atomic<int> lateWorks{0}; // doWork called before the time point it asked for
    std::atomic<bool> workAfterStop{false};
    // Not atomic: the async test reads it only after getting the open's future, which orders the
    // read after the write.
    std::thread::id openThread;
};

class TestStream : public Stream
{
public:
    explicit TestStream(Journal& journal) : Stream("test stream"), j(journal) {}
    // Closing has to happen here, while the overrides and the members they use still exist. Once
    // the base destructor runs, virtual calls no longer reach this class.
    ~TestStream() override { close(); }

    // These switches are plain fields, so a test sets each one before making the call whose hook
    // reads it. A null gate or an empty function means the hook does not stop there.
    bool openResult = true;
    bool throwOnOpen = false;
    Gate* openGate = nullptr;
    Gate* closeGate = nullptr;
    bool pausing = false;
    bool idleWorker = false;          // doWork returns none
    std::function<void()> insideOpen; // called from openImpl
    std::function<void()> insideWork; // called from doWork
    Stream::WorkContinuation::Duration period = std::chrono::milliseconds(1);

protected:
    bool openImpl() override
    {
        ++j.opens;
        j.openThread = std::this_thread::get_id();
        if (openGate)
            openGate->pass();
        if (insideOpen)
            insideOpen();
        if (throwOnOpen)
            throw std::runtime_error("device missing");
        return openResult;
    }
    bool closeImpl() override
    {
        ++j.closes;
        if (closeGate)
            closeGate->pass();
        return true;
    }
    bool startImpl() override
    {
        ++j.starts;
        m_stopped = false;
        // A time point left from the previous run could still lie ahead after a quick restart, and
        // the first doWork of the new run would then be counted as late.
        m_next.reset();
        return true;
    }
    bool stopImpl() override
    {
        ++j.stops;
        m_stopped = true;
        return true;
    }
    bool supportsPausing() const override { return pausing; }
    std::optional<WorkContinuation> doWork() override
    {
        // Cast to the unit of the continuation, so that now and m_next are compared on the same
        // grid. Rounding down does no harm: once the real time has reached m_next, the rounded
        // time has too.
        const auto now =
            std::chrono::time_point_cast<WorkContinuation::Duration>(std::chrono::system_clock::now());
        // stopImpl sets the flag, so a call seen here means that the worker outlived the stop.
        if (m_stopped)
            j.workAfterStop = true;
        if (m_next && now < *m_next)
            ++j.lateWorks;
        ++j.works;
        if (insideWork)
            insideWork();
        if (idleWorker)
            return std::nullopt;
        // Remembered as well as returned, so that the next call can check that it was not made
        // early. With the default period that is 1 ms after this call began.
        m_next = now + period;
        return WorkContinuation{*m_next, WorkContinuation::AtTimePoint};
    }

private:
    Journal& j;
    std::atomic<bool> m_stopped{false};
    std::optional<WorkContinuation::TimePoint> m_next;
};

// Records every transition announced on signalStateChanged (from any thread).
struct Transitions : SignalReceiver
{
    explicit Transitions(Stream& s)
    {
        // The slot may run on another thread than the test's, hence the lock that take shares.
        s.signalStateChanged.connect(this,
                                     [this](Stream::StateChange c)
                                     {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         seen.emplace_back(static_cast<int>(c.previous),
                                                           static_cast<int>(c.current));
                                     });
    }
    // Disconnects while the mutex and the vector still exist; both are destroyed before the base
    // class gets its turn.
    ~Transitions() override { disconnectAll(); }
    std::vector<std::pair<int, int>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Empties the record, so each take returns only the transitions since the one before.
        return std::exchange(seen, {});
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
};

using Pairs = std::vector<std::pair<int, int>>;

TEST(StreamTest, FullLifecycleAnnouncesEveryTransition)
{
    Journal j;
    TestStream s(j);
    Transitions t(s);
    EXPECT_EQ(s.currentState(), State::Closed);

    ASSERT_TRUE(s.open());
    EXPECT_EQ(t.take(), (Pairs{{0, 1}, {1, 2}}));
    EXPECT_TRUE(s.isStateOneOf({State::Open}));
    EXPECT_FALSE(s.isRunning());

    ASSERT_TRUE(s.start());
    EXPECT_EQ(t.take(), (Pairs{{2, 3}}));
    EXPECT_TRUE(s.isRunning());
    ASSERT_TRUE(waitFor([&] { return j.works >= 10; }));

    ASSERT_TRUE(s.stop());
    EXPECT_EQ(t.take(), (Pairs{{3, 5}, {5, 2}}));
    const int worksAtStop = j.works;
    // Twenty periods of the worker: one still alive would almost surely add to the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(j.works, worksAtStop); // the worker is joined before stop returns
    EXPECT_FALSE(j.workAfterStop);   // and it was joined before stopImpl ran

    ASSERT_TRUE(s.start()); // a second run on the same open stream
    ASSERT_TRUE(waitFor([&] { return j.works >= worksAtStop + 5; }));
    ASSERT_TRUE(s.close()); // stops first, then closes
    // One close call accounts for four of these: 3 to 5 to 2 is the stop, 2 to 9 to 0 the close
    // itself. The first pair is the restart.
    EXPECT_EQ(t.take(), (Pairs{{2, 3}, {3, 5}, {5, 2}, {2, 9}, {9, 0}}));
    EXPECT_EQ(j.opens, 1);
    EXPECT_EQ(j.starts, 2);
    EXPECT_EQ(j.stops, 2);
    EXPECT_EQ(j.closes, 1);
    EXPECT_EQ(j.lateWorks, 0); // never called before the time point it returned
    EXPECT_TRUE(s.close());    // closing a closed stream is a no-op success
    EXPECT_EQ(j.closes, 1);
    EXPECT_TRUE(t.take().empty());
}

TEST(StreamTest, FailedOrThrowingOpenReturnsToClosed)
{
    Log::Capture log(1);
    Journal j;
    TestStream s(j);
    Transitions t(s);
    s.openResult = false;
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.currentState(), State::Closed);
    // A failed open still announces Opening, then goes straight back to Closed without passing
    // Open.
    EXPECT_EQ(t.take(), (Pairs{{0, 1}, {1, 0}}));
    s.openResult = true;
    s.throwOnOpen = true;
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.currentState(), State::Closed);
    // The exception must not leave open; its text ends up in the log entry instead.
    EXPECT_EQ(log.count(4, "Stream", "open of stream 'test stream' failed: device missing"), 1u);
    s.throwOnOpen = false;
    // Neither failure may leave the stream unusable.
    EXPECT_TRUE(s.open());
}

struct RefusalCase
{
    const char* name;
    int reachState; // 0 closed, 2 open, 3 running
    std::function<bool(Stream&)> call;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(RefusalTest, WrongStateIsRefusedWithAWarningAndNoChange)
{
    Journal j;
    TestStream s(j);
    // The comparisons build on each other: 3 opens and then starts, 2 only opens, 0 leaves the
    // stream closed.
    if (GetParam().reachState >= 2)
    {
        ASSERT_TRUE(s.open());
    }
    if (GetParam().reachState >= 3)
    {
        ASSERT_TRUE(s.start());
    }
    const State before = s.currentState();
    // Recorders come after the setup, so the transitions and log entries of open and start are not
    // mistaken for effects of the refused call.
    Transitions t(s);
    Log::Capture log(1);
    EXPECT_FALSE(GetParam().call(s));
    EXPECT_EQ(s.currentState(), before);
    EXPECT_TRUE(t.take().empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.entries()[0].level, 3);
    EXPECT_EQ(log.entries()[0].category, "Stream");
    EXPECT_NE(log.entries()[0].message.find("refused"), std::string::npos) << log.entries()[0].message;
}

// Each call must return false in the state given. openAsync reports its refusal through the
// future, so get turns it into the same bool, and pauseUnsupported relies on pausing being false
// by default. The last argument names the tests; GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusalTest,
    ::testing::Values(RefusalCase{"startWhileClosed", 0, [](Stream& s) { return s.start(); }},
                      RefusalCase{"stopWhileClosed", 0, [](Stream& s) { return s.stop(); }},
                      RefusalCase{"stopWhileOpen", 2, [](Stream& s) { return s.stop(); }},
                      RefusalCase{"openWhileOpen", 2, [](Stream& s) { return s.open(); }},
                      RefusalCase{"openAsyncWhileOpen", 2, [](Stream& s) { return s.openAsync().get(); }},
                      RefusalCase{"startWhileRunning", 3, [](Stream& s) { return s.start(); }},
                      RefusalCase{"openWhileRunning", 3, [](Stream& s) { return s.open(); }},
                      RefusalCase{"pauseUnsupported", 3, [](Stream& s) { return s.pause(); }},
                      RefusalCase{"resumeWhileRunning", 3, [](Stream& s) { return s.resume(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTest, AsyncOpenRunsOnAnotherThreadAndRefusesASecondOpen)
{
    Journal j;
    Gate gate;
    TestStream s(j);
    s.openGate = &gate;
    Transitions t(s);
    auto future = s.openAsync();
    EXPECT_EQ(s.currentState(), State::Opening); // already, before the host thread got going
    // From here openImpl is known to be held at the gate, so the calls below really meet an open
    // in progress.
    ASSERT_TRUE(gate.waitArrived());
    {
        Log::Capture log(1);
        EXPECT_FALSE(s.open());
        // The future of a refused call must be ready by itself: the gate is still shut, so waiting
        // for the first open would hang here.
        EXPECT_FALSE(s.openAsync().get());
        EXPECT_EQ(log.countContaining("open refused: stream 'test stream' is opening (1)"), 2u);
    }
    gate.open();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(s.currentState(), State::Open);
    EXPECT_NE(j.openThread, std::this_thread::get_id());
    EXPECT_EQ(j.opens, 1);
    // The two refused opens left no trace among the transitions.
    EXPECT_EQ(t.take(), (Pairs{{0, 1}, {1, 2}}));

    auto closing = s.closeAsync();
    ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(s.currentState(), State::Closed);
    EXPECT_EQ(t.take(), (Pairs{{2, 9}, {9, 0}}));
}

TEST(StreamTest, CloseWhileAnotherCloseRunsIsRefusedButWaitsForIt)
{
    Journal j;
    Gate gate;
    TestStream s(j);
    ASSERT_TRUE(s.open());
    // Set only after the open, and read by closeImpl alone.
    s.closeGate = &gate;
    auto first = s.closeAsync();
    EXPECT_EQ(s.currentState(), State::Closing);
    ASSERT_TRUE(gate.waitArrived());
    Log::Capture log(1);
    // Runs on a thread of its own because it blocks until the gate opens, which this thread does
    // further down.
    auto second = std::async(std::launch::async, [&] { return s.close(); });
    // The second close is refused at once and then waits for the first one.
    ASSERT_TRUE(waitFor([&] { return log.countContaining("close refused") == 1; }));
    // Still waiting although its refusal is already logged: the first close is held at the gate.
    EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);
    gate.open();
    // The result stays false even though the stream is closed by now, since another call did the
    // closing.
    EXPECT_FALSE(second.get());
    EXPECT_EQ(s.currentState(), State::Closed); // it returned only after the first close ended
    EXPECT_TRUE(first.get());
    EXPECT_EQ(j.closes, 1);
}

TEST(StreamTest, CloseDuringAsyncOpenWaitsAndThenCloses)
{
    Journal j;
    Gate gate;
    TestStream s(j);
    s.openGate = &gate;
    Transitions t(s);
    auto opening = s.openAsync();
    // The gate needs another thread to open it, as this one is about to block in close.
    std::thread releaser(
        [&]
        {
            gate.waitArrived();
            gate.open();
        });
    // Straight after openAsync, from the same thread: waits for the open, then closes.
    EXPECT_TRUE(s.close());
    releaser.join();
    EXPECT_TRUE(opening.get());
    EXPECT_EQ(s.currentState(), State::Closed);
    // The open runs to its end before the close begins; it is not cut short from 1 to 9.
    EXPECT_EQ(t.take(), (Pairs{{0, 1}, {1, 2}, {2, 9}, {9, 0}}));
    EXPECT_EQ(j.closes, 1);
}

TEST(StreamTest, LifecycleCallsFromInsideAreRefusedInsteadOfDeadlocking)
{
    Journal j;
    TestStream s(j);
    Log::Capture log(1);
    // Starts as true so that the check below also fails if the inner call never happens.
    std::atomic<bool> innerClose{true};
    s.insideOpen = [&] { innerClose = s.close(); };
    ASSERT_TRUE(s.open());
    EXPECT_FALSE(innerClose);
    EXPECT_EQ(log.countContaining("from inside its own transition"), 1u);

    std::atomic<int> innerStops{0};
    std::atomic<bool> innerStopResult{true};
    s.insideWork = [&]
    {
        // Only the first doWork tries to stop. Later calls just count, so reaching 2 shows that
        // the worker carried on after the refusal.
        if (innerStops++ == 0)
            innerStopResult = s.stop();
    };
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(waitFor([&] { return innerStops >= 2; }));
    EXPECT_FALSE(innerStopResult);
    EXPECT_EQ(log.countContaining("from its worker thread"), 1u);
    EXPECT_TRUE(s.stop());
}

TEST(StreamTest, PausedStreamDoesNotWork)
{
    Journal j;
    TestStream s(j);
    s.pausing = true;
    Transitions t(s);
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(waitFor([&] { return j.works >= 3; }));
    ASSERT_TRUE(s.pause());
    // A paused stream still counts as running; only its work is suspended.
    EXPECT_TRUE(s.isRunning());
    const int atPause = j.works;
    std::this_thread::sleep_for(30ms);
    EXPECT_LE(j.works, atPause + 1); // at most the call already under way
    ASSERT_TRUE(s.resume());
    ASSERT_TRUE(waitFor([&] { return j.works >= atPause + 5; }));
    ASSERT_TRUE(s.stop()); // from running
    // Resume leads from 4 back to 3, so the stop that follows starts from running and takes the
    // usual way over 5.
    EXPECT_EQ(t.take(), (Pairs{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 3}, {3, 5}, {5, 2}}));
}

TEST(StreamTest, DestroyingAStartedStreamClosesItFirst)
{
    Journal j;
    {
        TestStream s(j);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(waitFor([&] { return j.works >= 3; }));
    }
    EXPECT_EQ(j.stops, 1);
    EXPECT_EQ(j.closes, 1);
    EXPECT_FALSE(j.workAfterStop);
}

TEST(StreamTest, DestroyingDuringAsyncCloseWaitsForIt)
{
    Journal j;
    Gate gate;
    // Future and thread live outside the block because both are used after the stream is gone.
    std::shared_future<bool> closing;
    std::thread opener;
    {
        TestStream s(j);
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.start());
        s.closeGate = &gate;
        closing = s.closeAsync();
        // The stream was started, so the close has to stop it first; arrival at the gate means
        // that part is over and closeImpl is running.
        ASSERT_TRUE(gate.waitArrived());
        // The destructor will block this thread, so another one opens the gate. The short sleep
        // gives the destructor time to meet a close that is still running.
        opener = std::thread(
            [&]
            {
                std::this_thread::sleep_for(20ms);
                gate.open();
            });
    } // ~TestStream's close() waits for the running close
    opener.join();
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(j.closes, 1);
}

// A derived stream that forgets to close: the base still stops its (idle) worker thread.
class ForgetfulStream : public Stream
{
public:
    ForgetfulStream() : Stream("forgetful") {}

protected:
    bool openImpl() override { return true; }
    bool closeImpl() override { return true; }
    bool startImpl() override { return true; }
    bool stopImpl() override { return true; }
    std::optional<WorkContinuation> doWork() override
    {
        // Lets the test see that the worker has entered doWork before the stream is destroyed.
        ++calls;
        return std::nullopt; // no more work: the worker waits for stop
    }

public:
    std::atomic<int> calls{0};
};

TEST(StreamTest, BaseDestructorStopsAWorkerLeftRunning)
{
    // Declared outside the block so that it is still capturing when the stream's destructor logs.
    Log::Capture log(1);
    {
        ForgetfulStream s;
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(waitFor([&] { return s.calls >= 1; }));
    }
    EXPECT_EQ(log.countContaining("destroyed while started"), 1u);
}

} // namespace
