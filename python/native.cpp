// zentarik_ndi._native: the runner core (Runner.h) for Python. A pump thread of its own takes the
// frames and follows the device link exactly as ndi-track's loop does; Python takes them from a queue
// with the GIL released, so no Python code ever holds up the tracking.

#include "Options.h"
#include "PoseOutput.h"
#include "Runner.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace nditrack;

namespace
{

// Waits in slices this long, so that Ctrl-C is seen while a wait lasts.
constexpr std::chrono::milliseconds kSignalCheck{50};
// Frames kept for a consumer that falls behind; older ones are dropped and counted.
constexpr std::size_t kQueueLimit = 100000;

// Python's KeyboardInterrupt (or whatever a signal handler raised), once the GIL is held again.
void checkSignals()
{
    // Taken here because open calls this with the GIL released; where the caller already holds it,
    // as next does, the acquire simply nests.
    py::gil_scoped_acquire gil;
    // Python runs signal handlers on its main thread only, so on another thread this finds nothing
    // and the wait goes on.
    if (PyErr_CheckSignals() != 0)
    {
        throw py::error_already_set();
    }
}

// Where this extension lies: the installed layout is PREFIX/lib/python3/dist-packages/zentarik_ndi/.
fs::path extensionDir()
{
    // The address of this very function leads the loader to the shared object it lies in, wherever
    // Python found it. A failed lookup gives an empty path, and environmentFor then adds no
    // candidates.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&extensionDir), &info) == 0 || info.dli_fname == nullptr)
    {
        return {};
    }
    return fs::path(info.dli_fname).parent_path();
}

// The runner works on the opening thread and then on the pump, neither of which holds the GIL, so
// the callbacks given here must not touch Python.
RunnerEnvironment environmentFor(std::function<void(const std::string&)> note, std::function<bool()> stop)
{
    RunnerEnvironment env;
    env.note = std::move(note);
    env.stopRequested = std::move(stop);
    if (const fs::path dir = extensionDir(); !dir.empty())
    {
        // Four steps up lead from the package to the prefix:
        // /usr/lib/python3/dist-packages/zentarik_ndi gives /usr, and the plugin is then looked
        // for as /usr/lib/ndi-track/libZentarikNDIPlugin.so.
        const fs::path prefix = dir.parent_path().parent_path().parent_path().parent_path();
        env.pluginCandidates.push_back((prefix / "lib" / "ndi-track" / "libZentarikNDIPlugin.so").string());
        env.sampleRomDirs.push_back((prefix / "share" / "ndi-track" / "roms").string());
    }
    env.pluginCandidatesText = "looked in lib/ndi-track of the prefix zentarik_ndi is installed in";
    return env;
}

// A change of the device link, in the order of the frames around it.
struct LinkEvent
{
    bool connected = false;
    double hostTime = 0.0;     // seconds since the Unix epoch
    std::string cause;         // of a loss
    // Taken from the count of frames the pump has queued, later dropped ones included, not from
    // the count handed to Python.
    long long afterFrames = 0; // frames delivered before it
};

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Errors carry the runner's message; the Python side turns them into its exception types.
struct TrackerError : std::runtime_error
{
    TrackerError(const std::string& message, int code) : std::runtime_error(message), exitCode(code) {}
    // Reaches Python as exit_code: 2 for opening a tracker that is already open, 1 for a run that
    // ended with a reason, and the code of the RunnerError for a failed open.
    int exitCode;
};

// Runs one Runner for Python. open builds it and starts the pump; the pump moves frames and link
// changes into queues under m_mutex; next, drain and the take methods empty those queues; close
// joins the pump before the runner goes. After close the tracker can be opened again, with the
// same options and with its counts carried on. Where both mutexes are needed, m_runnerMutex is
// taken first.
class NativeTracker
{
public:
    explicit NativeTracker(Options options) : m_options(std::move(options)) {}
    // Closing joins the pump; a std::thread destroyed while still joinable would end the process.
    ~NativeTracker() { close(); }
    NativeTracker(const NativeTracker&) = delete;
    NativeTracker& operator=(const NativeTracker&) = delete;

    // Loads, configures and opens on a thread of its own while this one watches for Ctrl-C, which
    // ends the open's device waits at once.
    void open()
    {
        // The runner stays in place until teardown, also after the pump has ended by itself, so a
        // run that failed must be closed before it can be opened again. This also ensures that
        // m_pump has been joined before a new thread is assigned to it, which would otherwise end
        // the process.
        if (m_runner)
        {
            throw TrackerError("already open", 2);
        }
        // An earlier close left m_stop and m_ended set; with them the new pump would stop at once
        // and next would report the end.
        m_stop = false;
        m_ended = false;
        m_failure.clear();
        m_runner = std::make_unique<Runner>(m_options,
                                            environmentFor([this](const std::string& line) { note(line); },
                                                           [this] { return m_stop.load(); }));
        // Written by the opener before it sets done and read here only after the join, so it needs
        // no lock.
        std::optional<RunnerError> error;
        std::atomic<bool> done{false};
        {
            py::gil_scoped_release release;
            std::thread opener(
                [&]
                {
                    // An exception leaving a thread's function ends the process, so the runner's
                    // errors are carried over to the calling thread; other standard exceptions get
                    // exit code 1.
                    try
                    {
                        m_runner->checkArguments();
                        m_runner->checkWorkspaceTarget();
                        m_runner->load();
                        m_runner->open();
                    }
                    catch (const RunnerError& e)
                    {
                        error = e;
                    }
                    catch (const std::exception& e)
                    {
                        error = RunnerError(e.what(), 1);
                    }
                    done = true;
                });
            bool interrupted = false;
            while (!done)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!interrupted)
                {
                    try
                    {
                        checkSignals();
                    }
                    catch (py::error_already_set&)
                    {
                        // Raised again once the open has ended.
                        interrupted = true;
                        // The runner's stop callback reads this flag. The loop still waits for
                        // done, since the opener uses the runner until then.
                        m_stop = true;
                    }
                }
            }
            opener.join();
            if (interrupted)
            {
                // Needed even when the open succeeded in the same moment: the interrupt wins, and
                // the runner is closed before Python sees it.
                teardown();
                py::gil_scoped_acquire gil;
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            }
        }
        if (error)
        {
            teardown();
            throw TrackerError(error->what(), error->exitCode());
        }
        m_pump = std::thread([this] { pump(); });
    }

    // The next frame, waiting up to `timeout` seconds (None: for ever); None at the time-out, once the
    // tracker is closed, or (with `wakeOnLink`) when a link event comes first; raises once the run has
    // ended for a reason (the device stayed away).
    std::optional<FrameRecord> next(std::optional<double> timeout, bool wakeOnLink)
    {
        // steady_clock does not follow changes of the system time. Without a time-out the deadline
        // is the clock's greatest value, so the slice below ends first.
        const auto deadline = timeout ? std::chrono::steady_clock::now() +
                                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(*timeout))
                                      : std::chrono::steady_clock::time_point::max();
        while (true)
        {
            {
                // Declared before the lock and so destroyed after it: m_mutex is free again before
                // this thread waits for the GIL, on a return and on a throw alike.
                py::gil_scoped_release release;
                std::unique_lock lock(m_mutex);
                // A time-out of 0.12 s is waited for in slices of about 50, 50 and 20 ms, with a
                // signal check between them. With a time-out of zero the condition is still tested
                // once, so a frame already queued is returned.
                const auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + kSignalCheck);
                m_ready.wait_until(
                    lock, sliceEnd,
                    [&] { return !m_frames.empty() || m_ended || (wakeOnLink && !m_events.empty()); });
                // Frames come before link events and before the end, so what was queued ahead of a
                // failure is still handed out before the failure is raised.
                if (!m_frames.empty())
                {
                    FrameRecord record = std::move(m_frames.front());
                    m_frames.pop_front();
                    ++m_delivered;
                    return record;
                }
                if (wakeOnLink && !m_events.empty())
                {
                    // The event stays queued: until takeLinkEvents is called, a further call with
                    // wakeOnLink returns at once again when no frame is there.
                    return std::nullopt;
                }
                if (m_ended)
                {
                    // The reason stays set until the tracker is opened again, so further calls
                    // raise the same error; an empty reason means an end that is no failure.
                    if (!m_failure.empty())
                    {
                        throw TrackerError(m_failure, 1);
                    }
                    return std::nullopt;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return std::nullopt;
            }
            checkSignals();
        }
    }

    // Every frame queued now, without waiting.
    std::vector<FrameRecord> drain()
    {
        // The GIL is kept while waiting here. That cannot deadlock, because a thread that holds
        // m_mutex does not wait for the GIL.
        std::lock_guard lock(m_mutex);
        std::vector<FrameRecord> out(std::make_move_iterator(m_frames.begin()),
                                     std::make_move_iterator(m_frames.end()));
        m_delivered += static_cast<long long>(out.size());
        m_frames.clear();
        return out;
    }

    // Each event is handed out once. Events survive close, so a loss that ended the run can still
    // be read afterwards.
    std::vector<LinkEvent> takeLinkEvents()
    {
        std::lock_guard lock(m_mutex);
        std::vector<LinkEvent> out(m_events.begin(), m_events.end());
        m_events.clear();
        return out;
    }

    std::vector<std::string> takeNotes()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out(m_notes.begin(), m_notes.end());
        m_notes.clear();
        return out;
    }

    py::dict link() const
    {
        py::dict d;
        std::optional<Zentarik::NDIDeviceLink> link;
        std::string status;
        {
            // teardown keeps m_runnerMutex for as long as the stream takes to close; waiting for
            // it without the GIL lets other Python threads run.
            py::gil_scoped_release release;
            std::lock_guard lock(m_runnerMutex);
            // The runner exists already while the opener still works on it; a joinable pump shows
            // that the open is over.
            if (m_runner && m_pump.joinable())
            {
                link = m_runner->link();
                status = m_runner->status();
            }
        }
        const Zentarik::NDIDeviceLink l = link.value_or(Zentarik::NDIDeviceLink{});
        d["state"] = l.state == Zentarik::NDIDeviceLinkState::Reconnecting  ? "lost"
                     : l.state == Zentarik::NDIDeviceLinkState::Reconnected ? "reconnected"
                                                                            : "connected";
        // A reconnected link counts as connected; only Reconnecting is reported as lost.
        d["connected"] = l.state != Zentarik::NDIDeviceLinkState::Reconnecting;
        d["attempt"] = l.attempt;
        d["seconds_lost"] = l.secondsLost;
        d["outages"] = l.outages;
        d["cause"] = std::string(l.cause);
        d["status"] = status;
        return d;
    }

    py::object identity() const
    {
        std::optional<Zentarik::NDIDeviceIdentity> id;
        {
            std::lock_guard lock(m_runnerMutex);
            if (m_runner)
            {
                id = m_runner->identity();
            }
        }
        if (!id)
        {
            return py::none();
        }
        py::dict d;
        d["model"] = std::string(id->model);
        d["serial_number"] = std::string(id->serialNumber);
        d["firmware"] = std::string(id->firmware);
        d["api_revision"] = std::string(id->apiRevision);
        d["text"] = Zentarik::deviceIdentityText(*id);
        return d;
    }

    // Until the tracker is closed, received equals delivered plus dropped plus queued. With 100005
    // frames and no reader that is 5 dropped and 100000 queued. Closing empties the queue without
    // counting its frames.
    py::dict counts() const
    {
        std::lock_guard lock(m_mutex);
        py::dict d;
        d["received"] = m_received;
        d["delivered"] = m_delivered;
        d["dropped"] = m_dropped;
        d["queued"] = m_frames.size();
        return d;
    }

    std::string algorithm() const
    {
        std::lock_guard lock(m_runnerMutex);
        return m_runner ? m_runner->algorithmId() : std::string();
    }

    std::string where() const
    {
        std::lock_guard lock(m_runnerMutex);
        return m_runner ? m_runner->where() : std::string();
    }

    bool isOpen() const { return m_runner != nullptr; }

    // Stops the pump, then stops and closes the stream and unloads the module; no thread of ours is
    // left. Once only; later calls do nothing.
    void close()
    {
        // Must come before the join, as the pump leaves its loop only on this flag or at the end
        // of a run. A second call finds no pump to join and no runner to tear down.
        m_stop = true;
        if (m_pump.joinable())
        {
            m_pump.join();
        }
        teardown();
    }

private:
    // Also used by open for a failed or interrupted start, where no pump exists yet. A pump must
    // have been joined by now, since it uses the runner without taking m_runnerMutex.
    void teardown()
    {
        std::lock_guard lock(m_runnerMutex);
        if (!m_runner)
        {
            return;
        }
        m_runner->stopQueueing();
        // A standard exception from close becomes a note, so it does not escape the destructor and
        // the runner is still destroyed.
        try
        {
            m_runner->close();
        }
        catch (const std::exception& e)
        {
            note(e.what());
        }
        m_runner.reset();
        // Taken only now: note locks m_mutex too, and a std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard state(m_mutex);
        // What a closed tracker has not handed out is gone with it.
        m_frames.clear();
        m_ended = true;
        m_ready.notify_all();
    }

    // Runs on whichever thread the runner reports from, so no caller of the runner may hold
    // m_mutex.
    void note(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        m_notes.push_back(line);
    }

    // ndi-track's loop: frames, then the link's news in the order the runner tells them.
    void pump()
    {
        while (!m_stop)
        {
            // The runner is called without m_mutex throughout the round, so readers are not held
            // up and its notes can be queued.
            std::vector<FrameRecord> taken = m_runner->take(kSignalCheck);
            LinkNews news;
            bool goesOn = true;
            std::string reason;
            try
            {
                goesOn = m_runner->followLink(news) && m_runner->replayGoesOn();
                m_runner->checkCapture();
                reason = m_runner->gaveUp();
            }
            catch (const RunnerError& e)
            {
                goesOn = false;
                reason = e.what();
            }
            {
                std::lock_guard lock(m_mutex);
                const double now = wallSeconds();
                // A return is placed before this round's frames and a loss without a return after
                // them. With 100 frames received and 5 taken now, a return is stamped 100 and a
                // loss 105. When both fall into one round, the loss goes in first, then the
                // return, both stamped 100.
                if (news.back)
                {
                    if (news.lost)
                    {
                        m_events.push_back({false, now, news.cause, m_received});
                    }
                    m_events.push_back({true, now, {}, m_received});
                }
                for (FrameRecord& record : taken)
                {
                    // A slow reader does not hold up the tracking: at the limit the oldest frame
                    // gives way to the newest.
                    if (m_frames.size() >= kQueueLimit)
                    {
                        m_frames.pop_front();
                        ++m_dropped;
                    }
                    m_frames.push_back(std::move(record));
                    ++m_received;
                }
                if (news.lost && !news.back)
                {
                    m_events.push_back({false, now, news.cause, m_received});
                }
                if (!goesOn)
                {
                    // Both are set under one lock, so next cannot see the end without its reason.
                    m_failure = reason;
                    m_ended = true;
                }
            }
            m_ready.notify_all();
            if (!goesOn)
            {
                return;
            }
        }
    }

    Options m_options;
    mutable std::mutex m_runnerMutex; // the runner's calls from Python beside the pump's
    std::unique_ptr<Runner> m_runner;
    std::thread m_pump;
    // Atomic, because the pump and the runner's stop callback read it without a lock.
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex; // what follows
    std::condition_variable m_ready;
    std::deque<FrameRecord> m_frames;
    std::deque<LinkEvent> m_events;
    std::deque<std::string> m_notes;
    long long m_received = 0;
    long long m_delivered = 0;
    long long m_dropped = 0;
    bool m_ended = false;
    std::string m_failure;
};

// Copies the values into a new array that Python owns, so it stays valid after the tool or frame
// is gone.
py::array_t<double> vector(const double* values, py::ssize_t n)
{
    py::array_t<double> a(n);
    std::copy(values, values + n, a.mutable_data());
    return a;
}

// Tool to camera (or reference) as a 4x4 matrix, from the unit quaternion and the position.
py::array_t<double> matrixOf(const ToolPose& t)
{
    py::array_t<double> m({4, 4});
    auto r = m.mutable_unchecked<2>();
    // The quaternion is stored as w, x, y, z and must have unit length. For a quarter turn about
    // z, w and z are both 0.7071: the first row becomes 0, -1, 0 and the second 1, 0, 0.
    const double w = t.rotation[0], x = t.rotation[1], y = t.rotation[2], z = t.rotation[3];
    const double rows[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                               {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                               {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            // Without a pose the upper three rows are NaN, so a missing tool cannot pass for one
            // at the origin; the last row stays 0, 0, 0, 1.
            r(i, j) = t.hasPose ? rows[i][j] : std::nan("");
        }
        r(i, 3) = t.hasPose ? t.position[static_cast<std::size_t>(i)] : std::nan("");
    }
    r(3, 0) = r(3, 1) = r(3, 2) = 0.0;
    r(3, 3) = 1.0;
    return m;
}

// Turns the Python keywords into Options. Text, integer and number settings given as None count as
// not given.
Options optionsFrom(const py::kwargs& kw)
{
    Options o;
    auto text = [&](const char* key) -> std::optional<std::string>
    {
        if (!kw.contains(key) || kw[key].is_none())
        {
            return std::nullopt;
        }
        // Converted through str, so a path object works as well as a string.
        return py::str(kw[key]).cast<std::string>();
    };
    auto integer = [&](const char* key) -> std::optional<int>
    {
        if (!kw.contains(key) || kw[key].is_none())
        {
            return std::nullopt;
        }
        return kw[key].cast<int>();
    };
    auto number = [&](const char* key) -> std::optional<double>
    {
        if (!kw.contains(key) || kw[key].is_none())
        {
            return std::nullopt;
        }
        return kw[key].cast<double>();
    };
    for (const auto& item : kw)
    {
        // A keyword read below must also stand in this list. A misspelled one, such as
        // reconect_timeout, raises a TypeError instead of being silently ignored.
        static const char* known[] = {"simulate",  "algorithm", "device",
                                      "ip_port",   "rate",      "range",
                                      "text_mode", "poll",      "serial_ports",
                                      "roms",      "workspace", "save_workspace",
                                      "plugin",    "log_level", "reconnect_timeout",
                                      "capture",   "replay",    "replay_as_fast_as_asked",
                                      "names"};
        const std::string key = py::str(item.first);
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
            std::end(known))
        {
            throw py::type_error("unknown setting: " + key);
        }
    }
    if (const auto s = text("simulate"))
    {
        if (*s == "vicra")
            o.simulate = SimulatedSystem::Vicra;
        else if (*s == "vega")
            o.simulate = SimulatedSystem::Vega;
        else if (*s == "aurora")
            o.simulate = SimulatedSystem::Aurora;
        else
            throw py::value_error("bad value for simulate: '" + *s + "' (vicra, vega or aurora)");
    }
    o.algorithm = text("algorithm");
    o.device = text("device");
    o.ipPort = integer("ip_port");
    o.rate = integer("rate");
    o.range = integer("range");
    o.textMode = kw.contains("text_mode") && kw["text_mode"].cast<bool>();
    o.poll = text("poll");
    if (kw.contains("serial_ports") && !kw["serial_ports"].is_none())
    {
        o.serialPorts = kw["serial_ports"].cast<std::vector<std::string>>();
    }
    if (kw.contains("roms") && !kw["roms"].is_none())
    {
        for (const py::handle rom : kw["roms"])
        {
            // A tuple such as ("probe.rom", 3) sets both members; anything else is turned into
            // text and leaves the second one unset.
            if (py::isinstance<py::tuple>(rom))
            {
                const auto pair = rom.cast<std::pair<std::string, int>>();
                o.roms.push_back({pair.first, pair.second});
            }
            else
            {
                o.roms.push_back({py::str(rom).cast<std::string>(), std::nullopt});
            }
        }
    }
    if (kw.contains("names") && !kw["names"].is_none())
    {
        // {"TOOL": "NAME"}, as --name TOOL=NAME
        for (const auto& [tool, name] : kw["names"].cast<std::map<std::string, std::string>>())
        {
            o.names.push_back({tool, name});
        }
    }
    o.workspace = text("workspace");
    o.saveWorkspace = text("save_workspace");
    o.plugin = text("plugin");
    o.logLevel = integer("log_level");
    o.reconnectTimeout = number("reconnect_timeout");
    o.capture = text("capture");
    o.replay = text("replay");
    o.replayAsFastAsAsked =
        kw.contains("replay_as_fast_as_asked") && kw["replay_as_fast_as_asked"].cast<bool>();
    return o;
}

} // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "The ZentarikNDI runner core: the plugin's streams, frames and device link";

    // Static, so that the translator, a lambda without captures, can reach it.
    static py::exception<TrackerError> trackerError(m, "TrackerError", PyExc_RuntimeError);
    py::register_exception_translator(
        [](std::exception_ptr p)
        {
            try
            {
                // An exception of another type leaves through the rethrow, and pybind11 passes it
                // on to the next translator.
                if (p)
                {
                    std::rethrow_exception(p);
                }
            }
            catch (const TrackerError& e)
            {
                py::object error = py::reinterpret_borrow<py::object>(trackerError.ptr())(e.what());
                error.attr("exit_code") = e.exitCode;
                PyErr_SetObject(trackerError.ptr(), error.ptr());
            }
        });

    py::class_<ToolPose>(m, "Tool")
        .def_readonly("id", &ToolPose::id)
        .def_readonly("name", &ToolPose::name)
        .def_readonly("state", &ToolPose::state)
        .def_readonly("has_pose", &ToolPose::hasPose)
        .def_property_readonly(
            "position",
            [](const ToolPose& t)
            {
                // Without a pose the values are NaN, as in the matrix; rotation does the same and
                // keeps the order w, x, y, z.
                const double nan = std::nan("");
                const std::array<double, 3> p = t.hasPose ? t.position : std::array{nan, nan, nan};
                return vector(p.data(), 3);
            })
        .def_property_readonly(
            "rotation",
            [](const ToolPose& t)
            {
                const double nan = std::nan("");
                const std::array<double, 4> q = t.hasPose ? t.rotation : std::array{nan, nan, nan, nan};
                return vector(q.data(), 4);
            })
        .def_property_readonly("matrix", &matrixOf)
        .def_readonly("quality", &ToolPose::quality)
        .def_property_readonly("rms", [](const ToolPose& t) { return t.hasPose ? t.rmsMm : std::nan(""); })
        .def_readonly("space", &ToolPose::space)
        .def_readonly("reason", &ToolPose::reason)
        .def_property_readonly("tip",
                               [](const ToolPose& t) -> py::object
                               {
                                   if (!t.tip)
                                   {
                                       return py::none();
                                   }
                                   return vector(t.tip->data(), 3);
                               })
        .def("__repr__",
             [](const ToolPose& t) { return "<Tool " + t.id + " " + t.name + " " + t.state + ">"; });

    py::class_<FrameRecord>(m, "Frame")
        .def_readonly("frame_number", &FrameRecord::frame)
        .def_property_readonly("host_time",
                               [](const FrameRecord& f) { return static_cast<double>(f.timeMs) / 1000.0; })
        .def_readonly("time_ms", &FrameRecord::timeMs)
        .def_readonly("rate_hz", &FrameRecord::rateHz)
        .def_property_readonly("device_time",
                               [](const FrameRecord& f) -> py::object
                               {
                                   if (!f.deviceTime)
                                   {
                                       return py::none();
                                   }
                                   // At 1.7 billion seconds a double resolves only about 0.24
                                   // microseconds; device_time_ns keeps the single nanoseconds.
                                   return py::float_(f.deviceTime->seconds +
                                                     f.deviceTime->nanoseconds * 1e-9);
                               })
        .def_property_readonly("device_time_ns",
                               [](const FrameRecord& f) -> py::object
                               {
                                   if (!f.deviceTime)
                                   {
                                       return py::none();
                                   }
                                   // Widened before the multiplication, so the product is formed
                                   // in 64 bits: 5 s and 250 ns give 5000000250.
                                   return py::int_(static_cast<long long>(f.deviceTime->seconds) *
                                                       1000000000LL +
                                                   f.deviceTime->nanoseconds);
                               })
        .def_property_readonly("alerts",
                               [](const FrameRecord& f) -> py::object
                               {
                                   // None says that the frame carries no alert list; an empty list
                                   // says that it carries one without entries.
                                   if (!f.alerts)
                                   {
                                       return py::none();
                                   }
                                   py::list out;
                                   for (const Zentarik::NDISystemAlert& a : *f.alerts)
                                   {
                                       py::dict d;
                                       d["type"] = Zentarik::systemAlertTypeName(a.type);
                                       d["code"] = a.code;
                                       d["text"] = std::string(a.text);
                                       out.append(d);
                                   }
                                   return out;
                               })
        .def_readonly("tools", &FrameRecord::tools)
        .def_property_readonly(
            "strays",
            [](const FrameRecord& f)
            {
                // With no strays the array has the shape (0, 3), so code that picks columns works
                // without a special case.
                py::array_t<double> a({static_cast<py::ssize_t>(f.strays.size()), py::ssize_t{3}});
                auto r = a.mutable_unchecked<2>();
                for (std::size_t i = 0; i < f.strays.size(); ++i)
                {
                    for (std::size_t j = 0; j < 3; ++j)
                    {
                        r(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = f.strays[i][j];
                    }
                }
                return a;
            })
        .def_property_readonly("polls",
                               [](const FrameRecord& f) -> py::object
                               {
                                   if (!f.polls)
                                   {
                                       return py::none();
                                   }
                                   py::dict d;
                                   d["polls_sent"] = f.polls->pollsSent;
                                   d["polls_failed"] = f.polls->pollsFailed;
                                   d["replies_without_new_frame"] = f.polls->repliesWithoutNewFrame;
                                   d["frames_published"] = f.polls->framesPublished;
                                   d["frames_skipped"] = f.polls->framesSkipped;
                                   d["frames_repeated"] = f.polls->framesRepeated;
                                   d["last_round_trip_ms"] = f.polls->lastRoundTripUs / 1000.0;
                                   return d;
                               })
        .def("__repr__",
             [](const FrameRecord& f)
             {
                 return "<Frame " + (f.frame ? std::to_string(*f.frame) : std::string("-")) + ", " +
                        std::to_string(f.tools.size()) + " tools>";
             });

    py::class_<LinkEvent>(m, "LinkEvent")
        .def_readonly("connected", &LinkEvent::connected)
        .def_readonly("host_time", &LinkEvent::hostTime)
        .def_readonly("cause", &LinkEvent::cause)
        .def_readonly("after_frames", &LinkEvent::afterFrames)
        .def("__repr__",
             [](const LinkEvent& e) {
                 return e.connected ? std::string("<LinkEvent reconnected>")
                                    : "<LinkEvent lost: " + e.cause + ">";
             });

    // Making a tracker only checks and stores the settings; the runner is built in open.
    py::class_<NativeTracker>(m, "NativeTracker")
        .def(py::init([](const py::kwargs& kw) { return std::make_unique<NativeTracker>(optionsFrom(kw)); }))
        .def("open", &NativeTracker::open)
        .def("next", &NativeTracker::next, py::arg("timeout") = py::none(), py::arg("wake_on_link") = false)
        .def("drain", &NativeTracker::drain)
        .def("take_link_events", &NativeTracker::takeLinkEvents)
        .def("take_notes", &NativeTracker::takeNotes)
        .def_property_readonly("link", &NativeTracker::link)
        .def_property_readonly("identity", &NativeTracker::identity)
        .def_property_readonly("counts", &NativeTracker::counts)
        .def_property_readonly("algorithm", &NativeTracker::algorithm)
        .def_property_readonly("where", &NativeTracker::where)
        .def_property_readonly("is_open", &NativeTracker::isOpen)
        // The pump never calls Python: closing waits for it without the GIL.
        .def("close", &NativeTracker::close, py::call_guard<py::gil_scoped_release>());

    m.def("process_cpu_seconds", &processCpuSeconds,
          "CPU time of this process so far (all threads), seconds");
}
