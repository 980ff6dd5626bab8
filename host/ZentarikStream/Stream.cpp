/*
 * Takes a data source through its lifecycle and drives its worker thread. Each lifecycle call
 * first passes claim(), which checks the state under m_mutex and admits one transition at a time;
 * then the derived class's *Impl runs, the state is set, and release() wakes a waiting close. The
 * async variants claim on the caller's thread but do the work on a host thread. A second lock,
 * m_workerMutex, guards the stop and pause flags that workerLoop() checks between calls of
 * doWork().
 */
#include <ZentarikCore/Log.h>
#include <ZentarikStream/Stream.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace Zentarik
{

namespace
{

const char* const kCategory = "Stream";

// Indexed by the value of Op, so the names must keep the order of its enumerators: Op::Stop is 3
// and gives "stop".
const char* opName(int op)
{
    static const char* const names[] = {"open", "close", "start", "stop", "pause", "resume"};
    return names[op];
}

// Gives async calls that have nothing to run a future whose result is already there.
std::shared_future<bool> ready(bool value)
{
    std::promise<bool> promise;
    promise.set_value(value);
    return promise.get_future().share();
}

} // namespace

Stream::Stream(const std::string& name) : Data(name) {}

Stream::~Stream()
{
    std::vector<std::shared_future<bool>> pending;
    {
        // The list is swapped out under the lock so that the waiting below happens without holding
        // it.
        std::lock_guard<std::mutex> lock(m_asyncMutex);
        pending.swap(m_async);
    }
    for (auto& f : pending)
        f.wait();
    if (m_worker.joinable())
    {
        ZLOG(Log::Warning, kCategory,
             "Stream '" << name() << "' destroyed while started; its destructor should have closed it");
        // Destroying a std::thread that is still joinable terminates the program, so the worker
        // has to be joined before the members go.
        stopWorker();
    }
}

Data::Kind Stream::kind() const
{
    return Kind::Stream;
}

const char* Stream::stateName(State state)
{
    switch (state)
    {
    case State::Closed:
        return "closed";
    case State::Opening:
        return "opening";
    case State::Open:
        return "open";
    case State::Running:
        return "running";
    case State::Paused:
        return "paused";
    case State::Stopping:
        return "stopping";
    case State::Closing:
        return "closing";
    }
    return "unknown";
}

bool Stream::isStateOneOf(const std::vector<State>& states) const
{
    return std::find(states.begin(), states.end(), currentState()) != states.end();
}

Stream::ThreadingMode Stream::threadingMode() const
{
    return ThreadingMode::WorkerThread;
}

bool Stream::supportsAsyncOperation() const
{
    return true;
}

bool Stream::supportsPausing() const
{
    return false;
}

void Stream::reset() {}

bool Stream::isRunning() const
{
    return isStateOneOf({State::Running, State::Paused});
}

std::string Stream::uuid() const
{
    return std::string();
}

AlgorithmController* Stream::createDefaultStreamController()
{
    return nullptr;
}

bool Stream::pauseImpl()
{
    return true;
}

bool Stream::resumeImpl()
{
    return true;
}

bool Stream::workerThreadRequiresOpenGl() const
{
    return false;
}

bool Stream::worksWhilePaused() const
{
    return false;
}

void Stream::setState(State state)
{
    // The exchange yields the old state in one step. Setting the current state again emits
    // nothing, so runClose() after closeAsync() does not announce Stopping or Closing twice.
    const State previous = m_state.exchange(state);
    if (previous != state)
        signalStateChanged.emitSignal(StateChange{previous, state});
}

// On true the caller owns the transition and must call release(), except when alreadyDone is set:
// then nothing was claimed and release() must not be called. The state is checked and m_busy set
// under one lock, so two callers cannot both pass.
bool Stream::claim(Op op, bool& alreadyDone, bool async)
{
    alreadyDone = false;
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    auto refuse = [&](const char* why)
    {
        const State s = m_state.load();
        ZLOG(Log::Warning, kCategory,
             opName(static_cast<int>(op)) << " refused: stream '" << name() << "' is " << stateName(s) << " ("
                                          << static_cast<int>(s) << ")" << why);
        return false;
    };
    if (m_busy && m_busyThread == self)
        return refuse(", and this call comes from inside its own transition");
    // Both operations join the worker, which would then be waiting for its own end.
    if ((op == Op::Stop || op == Op::Close) && self == m_workerThreadId.load())
        return refuse(", and this call comes from its worker thread");

    switch (op)
    {
    case Op::Open:
        if (m_busy || m_state != State::Closed)
            return refuse("");
        break;
    case Op::Close:
        // Loops because several closers may wait for the same transition. When it ends, the first
        // to get the lock claims the close; the next finds m_closeRunning set and takes the
        // refusal branch instead of closing again.
        for (;;)
        {
            if (m_closeRunning)
            {
                refuse(", another close is running");
                // Wait for it anyway: the caller may destroy the stream next.
                m_idle.wait(lock, [&] { return !m_busy; });
                return false;
            }
            if (!m_busy)
                break;
            m_idle.wait(lock, [&] { return !m_busy || m_closeRunning; });
        }
        if (m_state == State::Closed)
        {
            alreadyDone = true;
            return true;
        }
        break;
    case Op::Start:
        if (m_busy || m_state != State::Open)
            return refuse("");
        break;
    case Op::Stop:
        if (m_busy || (m_state != State::Running && m_state != State::Paused))
            return refuse("");
        break;
    case Op::Pause:
        if (!supportsPausing())
            return refuse(", and it does not support pausing");
        if (m_busy || m_state != State::Running)
            return refuse("");
        break;
    case Op::Resume:
        if (m_busy || m_state != State::Paused)
            return refuse("");
        break;
    }
    // Stays set until release(), which is what makes the other operations refuse in the meantime.
    m_busy = true;
    // An asynchronous transition belongs to its host thread, which records itself when it starts;
    // until then the caller must stay free to call in (and wait).
    m_busyThread = async ? std::thread::id() : self;
    m_closeRunning = op == Op::Close;
    return true;
}

void Stream::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
        m_closeRunning = false;
        m_busyThread = std::thread::id();
    }
    // All waiters are woken since several close calls may be blocked in claim(); each checks its
    // own condition again.
    m_idle.notify_all();
}

// Turning exceptions into false lets the callers always reach their final setState() and
// release(), so a throwing *Impl cannot leave the stream claimed.
bool Stream::runImpl(Op op, bool (Stream::*impl)())
{
    try
    {
        return (this->*impl)();
    }
    catch (const std::exception& e)
    {
        ZLOG(Log::Error, kCategory,
             opName(static_cast<int>(op)) << " of stream '" << name() << "' failed: " << e.what());
    }
    catch (...)
    {
        ZLOG(Log::Error, kCategory, opName(static_cast<int>(op)) << " of stream '" << name() << "' failed");
    }
    return false;
}

bool Stream::runOpen()
{
    const bool ok = runImpl(Op::Open, &Stream::openImpl);
    setState(ok ? State::Open : State::Closed);
    return ok;
}

// The worker is joined before stopImpl() runs, so stopImpl() can tear down what doWork() uses. The
// stream ends up Open even if stopImpl() fails; only the return value tells.
bool Stream::runStop()
{
    setState(State::Stopping);
    stopWorker();
    const bool ok = runImpl(Op::Stop, &Stream::stopImpl);
    setState(State::Open);
    return ok;
}

bool Stream::runClose()
{
    // Stopping is included because closeAsync() has already set it for a started stream before
    // this runs on the host thread.
    if (isStateOneOf({State::Running, State::Paused, State::Stopping}))
        runStop();
    setState(State::Closing);
    const bool ok = runImpl(Op::Close, &Stream::closeImpl);
    // Closed is reached even when closeImpl() fails, so the stream can be opened again.
    setState(State::Closed);
    return ok;
}

bool Stream::open()
{
    bool done = false;
    if (!claim(Op::Open, done))
        return false;
    setState(State::Opening);
    const bool ok = runOpen();
    release();
    return ok;
}

bool Stream::close()
{
    bool done = false;
    if (!claim(Op::Close, done))
        return false;
    // No release() here: claim() took nothing for a stream that was already closed.
    if (done)
        return true;
    const bool ok = runClose();
    release();
    return ok;
}

bool Stream::start()
{
    bool done = false;
    if (!claim(Op::Start, done))
        return false;
    const bool ok = runImpl(Op::Start, &Stream::startImpl);
    if (ok)
    {
        // Set before the worker exists, so Running is announced before the first doWork().
        setState(State::Running);
        startWorker();
    }
    release();
    return ok;
}

bool Stream::stop()
{
    bool done = false;
    if (!claim(Op::Stop, done))
        return false;
    const bool ok = runStop();
    release();
    return ok;
}

bool Stream::pause()
{
    bool done = false;
    if (!claim(Op::Pause, done))
        return false;
    const bool ok = pauseImpl();
    if (ok)
    {
        {
            // Takes effect between two steps: a doWork() already in progress runs to its end and
            // may outlast this call.
            std::lock_guard<std::mutex> lock(m_workerMutex);
            m_paused = true;
        }
        setState(State::Paused);
    }
    release();
    return ok;
}

bool Stream::resume()
{
    bool done = false;
    if (!claim(Op::Resume, done))
        return false;
    const bool ok = resumeImpl();
    if (ok)
    {
        {
            std::lock_guard<std::mutex> lock(m_workerMutex);
            m_paused = false;
        }
        // The flag is cleared before the wake-up, as the worker tests it again on waking and would
        // otherwise go back to sleep.
        m_workerWake.notify_all();
        setState(State::Running);
    }
    release();
    return ok;
}

std::shared_future<bool> Stream::openAsync()
{
    bool done = false;
    if (!claim(Op::Open, done, true))
        return ready(false);
    // Set on the caller's thread, so the stream already reads as Opening when the future is
    // returned.
    setState(State::Opening);
    std::shared_future<bool> future;
    try
    {
        future = runOnHostThread(&Stream::runOpen);
    }
    catch (const std::system_error& e)
    {
        ZLOG(Log::Error, kCategory, "open of stream '" << name() << "' failed: no thread: " << e.what());
        // Undoes the Opening set above; without this and the release() the stream could not be
        // opened again.
        setState(State::Closed);
        release();
        return ready(false);
    }
    keepPending(future);
    return future;
}

std::shared_future<bool> Stream::closeAsync()
{
    bool done = false;
    if (!claim(Op::Close, done, true))
        return ready(false);
    if (done)
        return ready(true);
    setState(isStateOneOf({State::Running, State::Paused}) ? State::Stopping : State::Closing);
    std::shared_future<bool> future;
    try
    {
        future = runOnHostThread(&Stream::runClose);
    }
    catch (const std::system_error& e)
    {
        ZLOG(Log::Warning, kCategory,
             "closing stream '" << name() << "' on this thread: no thread: " << e.what());
        // Unlike a failed open, a close is still carried out, blocking the caller, so that the
        // source does not stay open for want of a thread.
        const bool ok = runClose();
        release();
        return ready(ok);
    }
    keepPending(future);
    return future;
}

std::shared_future<bool> Stream::runOnHostThread(bool (Stream::*run)())
{
    return std::async(std::launch::async,
                      [this, run]
                      {
                          {
                              std::lock_guard<std::mutex> lock(m_mutex);
                              // From here on, lifecycle calls made by the *Impl on this thread are
                              // recognised as coming from inside and refused rather than waiting
                              // for themselves.
                              m_busyThread = std::this_thread::get_id();
                          }
                          const bool ok = (this->*run)();
                          release();
                          return ok;
                      })
        .share();
}

// The last future of a std::async task blocks in its destructor until the task ends. Keeping a
// copy here lets callers drop theirs without waiting; finished ones are purged on each call so the
// list does not grow without bound.
void Stream::keepPending(const std::shared_future<bool>& future)
{
    std::lock_guard<std::mutex> lock(m_asyncMutex);
    std::erase_if(m_async, [](const auto& f)
                  { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    m_async.push_back(future);
}

void Stream::startWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        m_workerStop = false;
        m_paused = false;
    }
    // Any earlier worker must have been joined by now, since assigning to a joinable std::thread
    // terminates the program.
    m_worker = std::thread([this] { workerLoop(); });
}

void Stream::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        // Set under the mutex so that the change cannot fall between the worker's check of the
        // flag and its going to sleep, which would lose the wake-up.
        m_workerStop = true;
    }
    m_workerWake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

// Holds m_workerMutex except during doWork() and while asleep. Each round checks stop first, then
// pause, then does one step and waits as its continuation asks.
void Stream::workerLoop()
{
    m_workerThreadId = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_workerMutex);
    while (!m_workerStop)
    {
        if (m_paused && !worksWhilePaused())
        {
            m_workerWake.wait(lock, [this] { return m_workerStop || !m_paused; });
            continue;
        }
        // Released so that pause(), resume() and stopWorker() can set their flags while a long
        // step is running.
        lock.unlock();
        std::optional<WorkContinuation> next;
        try
        {
            next = doWork();
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Error, kCategory, "work of stream '" << name() << "' failed: " << e.what());
        }
        catch (...)
        {
            ZLOG(Log::Error, kCategory, "work of stream '" << name() << "' failed");
        }
        lock.lock();
        // Also reached after an exception, which leaves next empty. The thread stays parked until
        // stopWorker(), and a resume does not restart the work.
        if (!next)
        {
            // No further work until the next start.
            m_workerWake.wait(lock, [this] { return m_workerStop; });
            break;
        }
        // Only a stop cuts this wait short; a pause during it is noticed when the time comes.
        // Immediately skips the wait altogether.
        if (next->mode == WorkContinuation::AtTimePoint)
            m_workerWake.wait_until(lock, next->timePoint, [this] { return m_workerStop; });
    }
    m_workerThreadId = std::thread::id();
}

} // namespace Zentarik
