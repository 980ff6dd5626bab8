#pragma once

#include <ZentarikCore/Configurable.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikStream/Data.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

namespace Zentarik
{

class AlgorithmController;

// A data source with a lifecycle and a worker thread.
//
// States and transitions (each one announced on signalStateChanged, on the thread doing it):
//
//   Closed(0)  --open()/openAsync()-->  Opening(1)  --openImpl() true-->  Open(2)
//                                       Opening(1)  --openImpl() false or throws-->  Closed(0)
//   Open(2)    --start(): startImpl() true-->  Running(3)     (then the worker thread starts;
//                                                              startImpl() false: stays Open, no signal)
//   Running(3) --pause(): pauseImpl() true-->  Paused(4)      (only if supportsPausing())
//   Paused(4)  --resume(): resumeImpl() true--> Running(3)
//   Running(3)/Paused(4) --stop()-->  Stopping(5)  (worker joined, then stopImpl())  -->  Open(2)
//   Open(2)    --close()/closeAsync()-->  Closing(9)  --closeImpl()-->  Closed(0)
//   Running(3)/Paused(4) --close()--> first the stop path above, then the close path.
//
// Refused (false, a warning under "Stream", no state change): open/openAsync unless Closed; start
// unless Open; stop unless started; pause unless Running; resume unless Paused; close while another
// close runs. close() of a Closed stream returns true at once. close() while an open (or another
// transition) is running waits for it to finish first; a refused close() also waits for the running
// close to finish before returning, so that the caller may destroy the stream afterwards.
// Lifecycle calls made from inside an *Impl or from the worker thread on the same stream are refused
// (they would wait for themselves).
//
// Destruction: a derived stream's destructor must call close() (its *Impl overrides are gone by the
// time ~Stream runs). ~Stream still waits for asynchronous operations and stops and joins a worker
// thread that was left running (logging a warning), so nothing runs on the destroyed object.
class Stream : public Data, public Configurable
{
public:
    enum class State : int
    {
        Closed = 0,
        Opening = 1,
        Open = 2,
        Running = 3, // started
        Paused = 4,  // started
        Stopping = 5,
        Closing = 9,
    };

    struct StateChange
    {
        State previous;
        State current;
    };

    // When the worker thread calls doWork() next.
    struct WorkContinuation
    {
        using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>; // 100 ns
        using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

        enum Mode : std::uint8_t
        {
            Immediately = 0, // call again at once; timePoint is ignored
            AtTimePoint = 1, // call again at timePoint (at once if it has passed)
        };

        TimePoint timePoint{};
        std::uint8_t mode = AtTimePoint;
    };

    enum class ThreadingMode
    {
        WorkerThread = 0, // doWork runs on a thread of its own
    };

    explicit Stream(const std::string& name = "");
    ~Stream() override;

    Kind kind() const override; // Stream

    // Lifecycle; see the transition table above. Each returns whether it succeeded.
    bool open();
    bool close();
    bool start();
    bool stop();
    bool pause();
    bool resume();
    // open()/close() run on a host thread; the state is already Opening, or Closing (Stopping for a
    // started stream) when these return.
    // A refused call gives a ready future holding false.
    std::shared_future<bool> openAsync();
    std::shared_future<bool> closeAsync();

    State currentState() const { return m_state.load(); }
    bool isStateOneOf(const std::vector<State>& states) const;
    // Number of the state (0, 1, 2, 3, 4, 5, 9) and its name.
    static const char* stateName(State state);

    virtual ThreadingMode threadingMode() const;                  // WorkerThread
    virtual bool supportsAsyncOperation() const;                  // true
    virtual bool supportsPausing() const;                         // false
    virtual void reset();                                         // does nothing
    virtual bool isRunning() const;                               // Running or Paused
    virtual std::string uuid() const;                             // "" (streams override it)
    virtual AlgorithmController* createDefaultStreamController(); // none (null)

    // Fired on every transition, on the thread doing it.
    Signal<StateChange> signalStateChanged;

protected:
    // Bring up the source; false keeps it closed. Runs on the caller's (or for openAsync a host) thread.
    virtual bool openImpl() = 0;
    virtual bool closeImpl() = 0;
    virtual bool startImpl() = 0;
    virtual bool stopImpl() = 0;
    virtual bool pauseImpl();                        // true
    virtual bool resumeImpl();                       // true
    virtual bool workerThreadRequiresOpenGl() const; // false
    // One step of work on the worker thread while started. Returning a continuation schedules the next
    // call; returning none ends the calls until the next start. Exceptions are caught, logged and end
    // the calls like none.
    virtual std::optional<WorkContinuation> doWork() = 0;
    virtual bool worksWhilePaused() const; // false: doWork is not called while Paused

private:
    enum class Op
    {
        Open,
        Close,
        Start,
        Stop,
        Pause,
        Resume,
    };

    // Claims the right to run one transition; false (with the refusal logged) if not allowed now.
    bool claim(Op op, bool& alreadyDone, bool async = false);
    void release();
    void setState(State state);
    // Runs one *Impl; what it throws is logged and counts as false.
    bool runImpl(Op op, bool (Stream::*impl)());
    bool runOpen();
    bool runClose();
    bool runStop();
    // Runs an operation on a host thread of its own, which releases the claim when done; throws
    // std::system_error if no thread can be started.
    std::shared_future<bool> runOnHostThread(bool (Stream::*run)());
    // Keeps an asynchronous operation for the destructor to wait for.
    void keepPending(const std::shared_future<bool>& future);
    void startWorker();
    void stopWorker();
    void workerLoop();
    bool calledFromInside(const char* operation) const;

    std::atomic<State> m_state{State::Closed};
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_busy = false;
    bool m_closeRunning = false;
    std::thread::id m_busyThread;

    std::mutex m_workerMutex;
    std::condition_variable m_workerWake;
    bool m_workerStop = false;
    bool m_paused = false;
    std::thread m_worker;
    std::atomic<std::thread::id> m_workerThreadId{};

    std::mutex m_asyncMutex;
    std::vector<std::shared_future<bool>> m_async;
};

} // namespace Zentarik
