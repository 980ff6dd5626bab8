// ndi-track: the host application as a person uses it. Loads the NDI plugin module through the host's
// loader, creates a stream algorithm by id, configures it from the command line or a workspace file,
// computes it (opening and starting the stream) and prints the poses it publishes.

#include "DeviceCheck.h"
#include "DeviceLinkWatch.h"
#include "LiveScreen.h"
#include "ModuleCapture.h"
#include "Options.h"
#include "OutputFile.h"
#include "PollSummary.h"
#include "PoseOutput.h"
#include "ReplayDevice.h"
#include "SimulatedTracker.h"
#ifdef NDI_TRACK_WITH_IGTL
#include "IgtlWriter.h"
#endif

#include <ZentarikNDI/SerialPortTable.h>

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>
#include <ZentarikCore/Signal.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/Controller.h>
#include <ZentarikLib/FactoryRegistry.h>
#include <ZentarikLib/PluginLoader.h>
#include <ZentarikLib/WorkspaceConversionRegistry.h>
#include <ZentarikStream/Data.h>
#include <ZentarikStream/TrackingStream.h>
#include <ZentarikStream/TrackingStreamData.h>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace Zentarik;
namespace fs = std::filesystem;

namespace nditrack
{
namespace
{

constexpr const char* kVegaId = "NDITracking.PolarisVegaTrackingStream";
constexpr const char* kVicraId = "NDITracking.PolarisVicraTrackingStream";
constexpr const char* kAuroraId = "NDITracking.AuroraTrackingStream";
constexpr const char* kPluginFile = "libZentarikNDIPlugin.so";
// Without a terminal the run ends by itself.
constexpr double kDefaultUnattendedSeconds = 5.0;
constexpr std::chrono::seconds kQuietWarning{5};
// A lost device that is not back after this long ends the run (exit code 1): longer than a cable re-plug,
// a network blip or a camera's power-cycle and boot.
constexpr double kDefaultReconnectTimeout = 120.0;

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

void installSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    // The first Ctrl-C stops and closes the stream; a second one (say, during a long port search)
    // ends the process at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Runs the arguments' failure: one line on standard error and the exit code.
struct Failure
{
    int code;
};

[[noreturn]] void fail(const std::string& message, int code = 1)
{
    tell(message);
    throw Failure{code};
}

std::optional<SimulatedSystem> familyOf(const std::string& id)
{
    if (id == kVegaId)
    {
        return SimulatedSystem::Vega;
    }
    if (id == kVicraId)
    {
        return SimulatedSystem::Vicra;
    }
    if (id == kAuroraId)
    {
        return SimulatedSystem::Aurora;
    }
    return std::nullopt;
}

const char* idOf(SimulatedSystem system)
{
    switch (system)
    {
    case SimulatedSystem::Vega:
        return kVegaId;
    case SimulatedSystem::Vicra:
        return kVicraId;
    case SimulatedSystem::Aurora:
        return kAuroraId;
    }
    return kVegaId;
}

fs::path executableDir()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// The module the runner would load: --plugin, else the first that exists of ../lib/ndi-track and ../lib
// beside the runner (installed, built) and the build tree's own.
std::optional<std::string> locatePlugin(const Options& o)
{
    if (o.plugin)
    {
        return fs::exists(*o.plugin) ? std::optional<std::string>(*o.plugin) : std::nullopt;
    }
    std::vector<fs::path> candidates;
    if (const fs::path dir = executableDir(); !dir.empty())
    {
        candidates.push_back(dir.parent_path() / "lib" / "ndi-track" / kPluginFile);
        candidates.push_back(dir.parent_path() / "lib" / kPluginFile);
    }
#ifdef NDI_TRACK_PLUGIN_PATH
    candidates.emplace_back(NDI_TRACK_PLUGIN_PATH);
#endif
    for (const fs::path& c : candidates)
    {
        if (fs::exists(c))
        {
            return c.string();
        }
    }
    return std::nullopt;
}

std::string findPlugin(const Options& o)
{
    if (const std::optional<std::string> found = locatePlugin(o))
    {
        return *found;
    }
    if (o.plugin)
    {
        fail("plugin module not found: " + *o.plugin);
    }
    fail("cannot find the plugin module " + std::string(kPluginFile) +
         " (looked beside ndi-track in ../lib/ndi-track and ../lib); "
         "build it or name it with --plugin FILE");
}

std::string pluginModuleFound(const Options& o)
{
    return locatePlugin(o).value_or("not found");
}

fs::path sampleRomDir()
{
    if (const fs::path dir = executableDir(); !dir.empty())
    {
        const fs::path beside = dir.parent_path() / "share" / "ndi-track" / "roms";
        if (fs::is_directory(beside))
        {
            return beside;
        }
    }
#ifdef NDI_TRACK_ROM_DIR
    if (fs::is_directory(NDI_TRACK_ROM_DIR))
    {
        return NDI_TRACK_ROM_DIR;
    }
#endif
    return {};
}

// The client's serial port table lives in the module; it exports a getter and a setter for hosts.
template <class Function> Function moduleFunction(void* handle, const char* symbol)
{
    Function function = reinterpret_cast<Function>(dlsym(handle, symbol));
    if (function == nullptr)
    {
        dlclose(handle);
        fail(std::string("the plugin module has no serial port table (no ") + symbol + ")");
    }
    return function;
}

void* moduleHandle(const std::string& pluginPath)
{
    void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        fail("the plugin module is not loaded: " + pluginPath);
    }
    return handle;
}

void setModuleSerialPorts(const std::string& pluginPath, const std::vector<std::string>& names)
{
    void* handle = moduleHandle(pluginPath);
    const auto setter = moduleFunction<SetSerialPortNamesFunction>(handle, kSetSerialPortNamesSymbol);
    std::vector<const char*> pointers;
    for (const std::string& n : names)
    {
        pointers.push_back(n.c_str());
    }
    setter(pointers.data(), static_cast<int>(pointers.size()));
    dlclose(handle);
}

// The port table the stream checks serial devices against, as the module holds it.
std::vector<std::string> moduleSerialPorts(const std::string& pluginPath)
{
    void* handle = moduleHandle(pluginPath);
    const auto getter = moduleFunction<SerialPortNameFunction>(handle, kSerialPortNameSymbol);
    std::vector<std::string> names;
    for (int index = 0;; ++index)
    {
        const int length = getter(index, nullptr, 0);
        if (length < 0)
        {
            break;
        }
        std::string name(static_cast<std::size_t>(length), '\0');
        getter(index, name.data(), length + 1);
        names.push_back(std::move(name));
    }
    dlclose(handle);
    return names;
}

std::string paramText(const Properties& p, const std::string& key)
{
    std::string text;
    if (p.param(key, text))
    {
        return text;
    }
    int number = 0;
    if (p.param(key, number))
    {
        return std::to_string(number);
    }
    return {};
}

// Snapshots arrive on the stream's worker thread; the main thread prints them.
class FrameQueue : public SignalReceiver
{
public:
    ~FrameQueue() override { disconnectAll(); }

    void push(std::shared_ptr<const TrackingStreamData> data)
    {
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(std::move(data));
        }
        m_ready.notify_one();
    }

    std::deque<std::shared_ptr<const TrackingStreamData>> take(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, wait, [&] { return !m_frames.empty(); });
        std::deque<std::shared_ptr<const TrackingStreamData>> out;
        out.swap(m_frames);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::shared_ptr<const TrackingStreamData>> m_frames;
};

// Prints frames and decides when the run is over.
class Printer
{
public:
    // `followLink` follows the device link and tells what changed (false: the run is over); it runs
    // between taking the frames and writing them, so that its news and the frames keep their order.
    Printer(PoseWriter& writer, const OutputFile& output, std::optional<double> duration,
            std::optional<long long> frames, std::optional<double> statsSeconds,
            std::function<bool(LinkNews&)> followLink)
        : m_writer(writer), m_output(output), m_duration(duration), m_frameLimit(frames),
          m_statsSeconds(statsSeconds), m_followLink(std::move(followLink)),
          m_start(std::chrono::steady_clock::now()), m_lastFrame(m_start), m_lastStats(m_start)
    {
    }

    // The poll accounting of the last frame that carried it.
    const std::optional<NDIPollStatistics>& polls() const { return m_polls; }

    // Prints what arrived; false once the run should end.
    bool step(FrameQueue& queue, std::chrono::milliseconds wait, const std::string& status)
    {
        // A failed write ends the run at once: what follows could not be written either.
        if (m_output.error() != 0)
        {
            return false;
        }
        const auto taken = queue.take(wait);
        LinkNews news;
        const bool linkGoesOn = m_followLink(news);
        // A return is told before the frames that follow it, a loss after the frames that came before it
        // (a stream publishes no pose between the two).
        if (news.back)
        {
            if (news.lost)
            {
                tellLink(false, news.cause);
            }
            tellLink(true, {});
        }
        const bool framesGoOn = linkGoesOn && write(taken);
        if (news.lost && !news.back)
        {
            tellLink(false, news.cause);
        }
        if (!framesGoOn)
        {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_statsSeconds && m_polls &&
            std::chrono::duration<double>(now - m_lastStats).count() >= *m_statsSeconds)
        {
            const auto hostMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            m_writer.stats(*m_polls, hostMs);
            m_lastStats = now;
        }
        if (now - m_lastRender >= std::chrono::milliseconds(100))
        {
            m_writer.render(status);
            m_lastRender = now;
        }
        if (!m_warned && now - m_lastFrame > kQuietWarning)
        {
            tell("no frames received for " + std::to_string(kQuietWarning.count()) + " s");
            m_warned = true;
        }
        if (g_stop)
        {
            return false;
        }
        return !(m_duration && std::chrono::duration<double>(now - m_start).count() >= *m_duration);
    }

private:
    // False once the run should end.
    bool write(const std::deque<std::shared_ptr<const TrackingStreamData>>& frames)
    {
        for (const auto& data : frames)
        {
            FrameRecord record = recordOf(*data);
            record.rateHz = m_rate.add(record.timeMs);
            if (record.polls)
            {
                m_polls = record.polls;
            }
            m_writer.frame(record);
            if (m_output.error() != 0)
            {
                return false;
            }
            m_lastFrame = std::chrono::steady_clock::now();
            m_warned = false;
            if (m_frameLimit && ++m_count >= *m_frameLimit)
            {
                return false;
            }
        }
        return true;
    }

    void tellLink(bool connected, const std::string& cause)
    {
        const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        m_writer.deviceConnection(connected, nowMs, cause);
    }

    PoseWriter& m_writer;
    const OutputFile& m_output;
    std::optional<double> m_duration;
    std::optional<long long> m_frameLimit;
    std::optional<double> m_statsSeconds;
    std::function<bool(LinkNews&)> m_followLink;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastFrame;
    std::chrono::steady_clock::time_point m_lastStats;
    std::optional<NDIPollStatistics> m_polls;
    std::chrono::steady_clock::time_point m_lastRender{};
    RateMeter m_rate;
    long long m_count = 0;
    bool m_warned = false;
};

struct Workspace
{
    std::string path;
    Properties tree;
    std::string blockName; // the algorithm block used (after conversion); empty: none
};

Workspace loadWorkspace(const std::string& path, const std::optional<std::string>& wantedId)
{
    Workspace ws;
    ws.path = path;
    if (!fs::exists(path))
    {
        fail("workspace file not found: " + path);
    }
    PropertiesXml::Error error;
    // Ctrl-C ends even the read of a large file.
    if (!PropertiesXml::readFile(path, ws.tree, &error, [] { return g_stop != 0; }))
    {
        if (error.stopped)
        {
            tell("stopped while reading workspace " + path);
            throw Failure{0};
        }
        fail("cannot read workspace " + path + ": " + error.toString());
    }
    for (const std::string& change : WorkspaceConversionRegistry::instance().convert(ws.tree, path))
    {
        tell("converted workspace " + path + ": " + change);
    }

    const Properties* algorithms = ws.tree.subProperties("Algorithms");
    if (algorithms == nullptr)
    {
        fail("workspace " + path + " has no \"Algorithms\" block");
    }
    std::string names;
    for (const Properties* block : algorithms->subProperties())
    {
        if (wantedId ? block->name() == *wantedId
                     : FactoryRegistry::instance().algorithmDescriptor(block->name()) != nullptr)
        {
            ws.blockName = block->name();
            return ws;
        }
        names += (names.empty() ? "" : ", ") + block->name();
    }
    if (wantedId)
    {
        fail("workspace " + path + " has no entry " + *wantedId + " in its \"Algorithms\" block");
    }
    fail("workspace " + path + " names no algorithm of the plugin (its \"Algorithms\" block has: " +
         (names.empty() ? std::string("nothing") : names) + ")");
}

void saveWorkspace(const std::string& path, const Workspace* loaded, const std::string& id,
                   const Algorithm& algorithm)
{
    Properties tree = loaded ? loaded->tree : Properties();
    Properties* algorithms = tree.subProperties("Algorithms", true);
    Properties fresh(id);
    algorithm.configuration(&fresh);
    Properties* block =
        algorithms->subProperties(loaded && !loaded->blockName.empty() ? loaded->blockName : id);
    if (block == nullptr)
    {
        block = algorithms->addSubProperties(id);
    }
    *block = fresh;
    PropertiesXml::Error error;
    if (!PropertiesXml::writeFile(tree, path, &error))
    {
        fail("cannot write workspace " + path + ": " + error.toString());
    }
    tell("configuration written to " + path);
}

void addTool(Properties& config, const std::string& path, std::optional<int> port)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    Properties* targets = config.subProperties("TrackingTargets", true);
    Properties* tool = targets->addSubProperties(fs::path(path).stem().string());
    tool->setParam("Path", ec ? path : absolute.string());
    tool->setParam("Port", port.value_or(0));
}

bool hasTools(const Properties& config)
{
    const Properties* targets = config.subProperties("TrackingTargets");
    return targets != nullptr && targets->numSubProperties() > 0;
}

// Everything made from the plugin, torn down in the order the module needs: panel, stream, algorithm,
// then the module itself, then the simulator the stream talked to.
struct Session
{
    std::unique_ptr<SimulatedTracker> simulator;
    std::unique_ptr<ReplayDevice> replay;
    PluginLoader loader;
    std::unique_ptr<Algorithm> algorithm;
    std::shared_ptr<Data> streamOwner;
    std::unique_ptr<AlgorithmController> panel;
    std::unique_ptr<FrameQueue> queue;
    std::unique_ptr<ModuleCapture> capture; // ends once the stream is closed

    ~Session()
    {
        closeStream();
        capture.reset();
        loader.unloadAll();
    }

    void closeStream()
    {
        queue.reset();
        panel.reset();
        if (auto* stream = dynamic_cast<Stream*>(streamOwner.get()))
        {
            // The device gets TSTOP, then (serial) the closing COMM.
            if (stream->isStateOneOf({Stream::State::Running, Stream::State::Paused}))
            {
                stream->stop();
            }
            stream->close();
        }
        streamOwner.reset();
        algorithm.reset();
    }
};

// One run of the runner, step by step: each step a member function, called in order by `run`.
class Run
{
public:
    Run(const Options& options, int argc, char** argv)
        : m_o(options), m_argc(argc), m_argv(argv), m_stdoutIsTerminal(isatty(STDOUT_FILENO) == 1)
    {
    }

    int run()
    {
        Log::g_globalLevel = m_o.logLevel.value_or(Log::Warning);
        openOutput();
        checkArguments();
        checkWorkspaceTarget();
        serveIgtl();
        loadPlugin();
        if (m_o.list)
        {
            listAlgorithms();
            return 0;
        }
        chooseAlgorithm();
        configure();
        if (m_o.replay)
        {
            startReplay();
        }
        else
        {
            chooseSimulation();
        }
        if (m_simulate)
        {
            startSimulator();
        }
        else if (!m_o.replay)
        {
            checkDevice();
            describeDevice();
        }
        if (!m_ports.empty())
        {
            setModuleSerialPorts(m_pluginPath, m_ports);
        }
        startCapture();
        openStream();
        connectStream();
        startStream();
        m_openWatch.reset();
        nameFoundPort();
        announce();
        track();
        finish();
        if (m_session.replay)
        {
            m_session.replay->hostCloses();
        }
        // The stream's close belongs in the capture; only then is it complete.
        m_session.closeStream();
        if (m_session.capture && !m_session.capture->stop())
        {
            return 1;
        }
        if (!m_gaveUp.empty())
        {
            std::cerr << "ndi-track: " << m_gaveUp << std::endl;
            return 1;
        }
        return 0;
    }

private:
    // Output first: a path that cannot be written is found before anything opens.
    void openOutput()
    {
        if (m_o.output)
        {
            std::string why;
            if (!m_poses.open(*m_o.output, why))
            {
                fail("cannot write " + *m_o.output + ": " + why);
            }
        }
        m_format =
            m_o.format.value_or(!m_o.output && m_stdoutIsTerminal ? OutputFormat::Table : OutputFormat::Csv);
        // Without a terminal a run ends by itself: after the frames or seconds asked for, else after 5 s.
        m_duration = m_o.duration;
        if (!m_duration && !m_o.frames && !m_stdoutIsTerminal && !m_o.gui)
        {
            m_duration = kDefaultUnattendedSeconds;
        }
    }

    // A workspace that cannot be saved at the end is found before anything opens (a full disk only
    // shows when it is written).
    void checkWorkspaceTarget() const
    {
        if (!m_o.saveWorkspace)
        {
            return;
        }
        const std::string& path = *m_o.saveWorkspace;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : path.substr(0, slash);
        struct stat info
        {
        };
        if (::stat(folder.c_str(), &info) != 0)
        {
            fail("cannot write workspace " + path + ": " + std::strerror(errno));
        }
        if (!S_ISDIR(info.st_mode))
        {
            fail("cannot write workspace " + path + ": " + folder + " is not a folder");
        }
        const bool exists = ::access(path.c_str(), F_OK) == 0;
        if (exists ? ::access(path.c_str(), W_OK) != 0 : ::access(folder.c_str(), W_OK | X_OK) != 0)
        {
            fail("cannot write workspace " + path + ": " + std::strerror(errno));
        }
    }

    void checkArguments() const
    {
        if (m_o.gui && qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        {
            fail("--gui needs a display (DISPLAY is not set)");
        }
        if (m_o.simulate && m_o.device)
        {
            fail("--simulate and --device exclude each other: a named device is a real one", 2);
        }
        if (m_o.replay && (m_o.device || m_o.simulate))
        {
            fail("--replay plays the device itself: it excludes --device and --simulate", 2);
        }
        if (m_o.statsSeconds && m_format != OutputFormat::Json)
        {
            fail("--stats writes JSON records: use it with --format json", 2);
        }
    }

    // Before the stream opens: a port that is taken is found first.
    void serveIgtl()
    {
#ifdef NDI_TRACK_WITH_IGTL
        std::string error;
        m_igtl = startIgtlServer(m_o, error);
        if (m_o.igtlPort && !m_igtl)
        {
            fail("cannot serve OpenIGTLink: " + error);
        }
#else
        if (m_o.igtlPort)
        {
            fail("--igtl-port: this ndi-track was built without OpenIGTLink (libopenigtlink-dev)", 2);
        }
#endif
    }

    void loadPlugin()
    {
        m_pluginPath = findPlugin(m_o);
        const PluginLoader::LoadResult loaded = m_session.loader.load(m_pluginPath);
        if (!loaded.ok)
        {
            fail(loaded.error);
        }
        m_link.emplace(m_pluginPath);
    }

    void listAlgorithms() const
    {
        for (const AlgorithmFactory* factory : registry().algorithmFactories())
        {
            for (const AlgorithmFactory::Descriptor* d : factory->algorithmDescriptors())
            {
                std::cout << d->id << std::string(d->id.size() < 42 ? 42 - d->id.size() : 1, ' ')
                          << d->category << '\n';
            }
        }
    }

    void chooseAlgorithm()
    {
        if (m_o.workspace)
        {
            m_workspace = loadWorkspace(*m_o.workspace, m_o.algorithm);
        }
        m_id = m_o.algorithm  ? *m_o.algorithm
               : m_workspace  ? m_workspace->blockName
               : m_o.simulate ? idOf(*m_o.simulate)
                              : kVegaId;
        if (registry().algorithmDescriptor(m_id) == nullptr)
        {
            fail("unknown algorithm id '" + m_id + "' (ndi-track --list shows the ids)", 2);
        }
        m_family = familyOf(m_id);
    }

    // The workspace's block, then the command line's settings over it.
    void configure()
    {
        m_config = Properties(m_id);
        if (m_workspace)
        {
            if (const Properties* block =
                    m_workspace->tree.subProperties("Algorithms")->subProperties(m_workspace->blockName))
            {
                m_config.copyFrom(*block);
            }
        }
        if (m_o.device)
        {
            m_config.setParam("hardwareDevice", *m_o.device);
        }
        if (m_o.ipPort)
        {
            m_config.setParam("hardwarePort", *m_o.ipPort);
        }
        if (m_o.rate)
        {
            m_config.setParam("measurementRate", *m_o.rate);
        }
        if (m_o.range)
        {
            m_config.setParam("maxRange", *m_o.range);
        }
        if (m_o.textMode)
        {
            m_config.setParam("binaryQueryMode", false);
        }
        if (m_o.poll)
        {
            m_config.setParam("pollSchedule", *m_o.poll);
        }
        for (const RomOption& rom : m_o.roms)
        {
            if (!fs::is_regular_file(rom.path))
            {
                fail("tool definition file not found: " + rom.path);
            }
            addTool(m_config, rom.path, rom.port);
        }
        if (m_o.serialPorts)
        {
            m_ports = *m_o.serialPorts;
        }
    }

    // No device named anywhere: the built-in simulator of the algorithm's family.
    void chooseSimulation()
    {
        m_simulate = m_o.simulate;
        if (!m_simulate && paramText(m_config, "hardwareDevice").empty())
        {
            m_simulate = m_family;
        }
        if (m_simulate && m_family && *m_simulate != *m_family)
        {
            fail(std::string("--simulate ") + simulatedSystemName(*m_simulate) + " does not fit " + m_id +
                     " (it needs --simulate " + simulatedSystemName(*m_family) + ")",
                 2);
        }
        if (m_simulate && !m_family)
        {
            fail("no simulator for " + m_id, 2);
        }
    }

    void startSimulator()
    {
        std::string error;
        m_session.simulator = SimulatedTracker::start(*m_simulate, error);
        if (!m_session.simulator)
        {
            fail(error);
        }
        const SimulatedTracker& sim = *m_session.simulator;
        m_config.setParam("hardwareDevice", sim.device());
        if (sim.isSerial())
        {
            m_ports.insert(m_ports.begin(), sim.device()); // the stream accepts only names from the table
        }
        else
        {
            m_config.setParam("hardwarePort", sim.tcpPort());
        }
        if (*m_simulate != SimulatedSystem::Aurora && !hasTools(m_config))
        {
            addSampleTools();
        }
        m_where = sim.describe();
    }

    // The capture plays the device; the stream is aimed at its endpoint. A simulated Polaris session
    // had the sample tools: a replay without tools of its own gets them too.
    void startReplay()
    {
        std::string error;
        m_session.replay = ReplayDevice::start(*m_o.replay, m_o.replayAsFastAsAsked, error);
        if (!m_session.replay)
        {
            fail(error);
        }
        const ReplayDevice& replay = *m_session.replay;
        if (replay.isSerial() == (m_family == SimulatedSystem::Vega))
        {
            fail(std::string("the capture holds a ") + (replay.isSerial() ? "serial" : "TCP") +
                     " session, which " + m_id +
                     " cannot replay; name the algorithm that recorded it with --algorithm",
                 2);
        }
        m_config.setParam("hardwareDevice", replay.device());
        if (replay.isSerial())
        {
            m_ports.insert(m_ports.begin(), replay.device());
        }
        else
        {
            m_config.setParam("hardwarePort", replay.tcpPort());
        }
        if (m_family != SimulatedSystem::Aurora && !hasTools(m_config))
        {
            addSampleTools();
        }
        if (!m_o.duration)
        {
            m_duration.reset(); // the capture says when tracking is over
        }
        m_where = replay.describe();
    }

    // Replay ends the run when the recorded tracking is over, or when the plugin strays from it.
    bool replayGoesOn() const
    {
        return !m_session.replay || (!m_session.replay->trackingOver() && !m_session.replay->divergence());
    }

    void addSampleTools()
    {
        const fs::path dir = sampleRomDir();
        for (const char* sample : {"tool_8700339.rom", "tool_8700340.rom"})
        {
            if (!dir.empty() && fs::is_regular_file(dir / sample))
            {
                addTool(m_config, (dir / sample).string(), std::nullopt);
            }
        }
        if (!hasTools(m_config))
        {
            tell("no sample tool definitions found; the simulated camera shows the dummy tool only");
        }
    }

    // What can be known of a real device before opening it is checked here, each problem one line that
    // says what to do; the stream's own checks and messages follow at the open.
    void checkDevice()
    {
        const bool serial = m_family != SimulatedSystem::Vega;
        const DeviceCheck check = nditrack::checkDevice(
            paramText(m_config, "hardwareDevice"), serial ? DeviceLink::Serial : DeviceLink::Network,
            m_o.ipPort, serial ? portTable() : std::vector<std::string>());
        if (!check.ok)
        {
            fail(check.message, check.exitCode);
        }
        m_config.setParam("hardwareDevice", check.device);
        if (check.port)
        {
            m_config.setParam("hardwarePort", *check.port);
        }
        if (!check.note.empty())
        {
            tell(check.note);
        }
    }

    // The port table the stream will check a serial device against: the one given, or the module's.
    std::vector<std::string> portTable() const
    {
        return m_ports.empty() ? moduleSerialPorts(m_pluginPath) : m_ports;
    }

    void describeDevice()
    {
        m_where = paramText(m_config, "hardwareDevice");
        if (m_family == SimulatedSystem::Vega)
        {
            m_where +=
                ":" + (m_config.hasParam("hardwarePort") ? paramText(m_config, "hardwarePort") : "8765");
        }
    }

    // Creates the algorithm and computes it, which opens and starts the stream.
    // The capture file is created before the stream opens, so that a path that cannot be written ends
    // the run before the device sees a byte.
    void startCapture()
    {
        if (!m_o.capture)
        {
            return;
        }
        std::string error;
        m_session.capture = ModuleCapture::start(m_pluginPath, *m_o.capture, &tell, error);
        if (!m_session.capture)
        {
            fail(error);
        }
    }

    void checkCapture()
    {
        if (m_session.capture)
        {
            m_session.capture->check();
        }
    }

    void openStream()
    {
        // Opened here, started once its snapshots are taken (startStream): a frame published before
        // that would reach no one.
        m_config.setParam("open", true);
        m_config.setParam("start", false);
        m_session.algorithm = registry().createAlgorithm(m_id);
        if (!m_session.algorithm)
        {
            fail("the plugin could not create " + m_id);
        }
        m_session.algorithm->configure(&m_config);
        tell(m_id + " on " + m_where + ": opening...");
        // Ctrl-C while the device is silent must not wait out the open's time-outs. The watch ends once
        // the stream's snapshots are taken (connectStream), not here: its thread's end would delay that.
        m_openWatch.emplace(*m_link, [] { return g_stop != 0; });
        m_session.algorithm->compute();
        if (m_session.algorithm->status() != Algorithm::Success)
        {
            failedToOpen();
        }
    }

    void startStream()
    {
        if (!m_stream->start())
        {
            failedToOpen();
        }
    }

    [[noreturn]] void failedToOpen()
    {
        m_openWatch.reset();
        if (g_stop)
        {
            tell("stopped while opening");
            throw Failure{0};
        }
        failToOpen();
    }

    [[noreturn]] void failToOpen()
    {
        saveWorkspaceIfAsked();
        failIfReplayDiverged();
        fail("could not open and start the stream on " + m_where +
             " (is the device connected and switched on? --log-level 2 shows more)");
    }

    // Takes the stream from the algorithm and queues its snapshots for the main thread.
    void connectStream()
    {
        const DataList output = m_session.algorithm->takeOutput();
        if (output.empty())
        {
            fail("the algorithm gave no stream");
        }
        m_session.streamOwner = output.at(0);
        m_stream = dynamic_cast<TrackingStream*>(m_session.streamOwner.get());
        if (m_stream == nullptr)
        {
            fail("the algorithm's output is not a tracking stream");
        }
        m_session.queue = std::make_unique<FrameQueue>();
        FrameQueue* queue = m_session.queue.get();
        m_stream->signalNewData.connect(queue, [queue](std::shared_ptr<const TrackingStreamData> data)
                                        { queue->push(std::move(data)); });
    }

    // A port search ("auto") tells which port answered.
    void nameFoundPort()
    {
        if (m_simulate || paramText(m_config, "hardwareDevice") != "auto")
        {
            return;
        }
        Properties current;
        m_stream->configuration(&current);
        const std::string found = paramText(current, "hardwareDevice");
        if (!found.empty() && found != "auto")
        {
            tell("auto: found the device on " + found);
            m_where = found;
        }
    }

    void announce() const
    {
        if (m_format == OutputFormat::Table && !m_o.output)
        {
            return;
        }
        char seconds[48] = "";
        if (m_duration)
        {
            std::snprintf(seconds, sizeof seconds, m_o.frames ? " (at most %g s)" : " for %g s", *m_duration);
        }
        tell("streaming" + (m_o.frames ? " " + std::to_string(*m_o.frames) + " frames" : std::string()) +
             (m_o.output ? " to " + *m_o.output : std::string()) +
             (m_duration ? std::string(seconds) : std::string(", Ctrl-C stops")));
    }

    std::string status() const
    {
        // The same words as the control panel's.
        return m_id + "   " + m_where + "   " +
               streamStateText(m_stream->currentState(), m_link->linkOf(m_stream).value_or(NDIDeviceLink{}));
    }

    // Notes the device link's changes; false once the device stayed away too long (see --reconnect-timeout).
    bool followLink(LinkNews& news)
    {
        return m_link->follow(m_stream, m_o.reconnectTimeout.value_or(kDefaultReconnectTimeout), m_gaveUp,
                              news);
    }

    void track()
    {
        std::shared_ptr<LiveScreen> screen;
        if (m_format == OutputFormat::Table)
        {
            screen = std::make_shared<LiveScreen>(m_poses.stream(),
                                                  !m_o.output && sameTerminal(STDOUT_FILENO, STDERR_FILENO));
            m_showing.emplace(screen);
        }
        m_writer = PoseWriter::create(m_format, m_poses.stream(), screen);
#ifdef NDI_TRACK_WITH_IGTL
        if (m_igtl)
        {
            m_writer = std::make_unique<IgtlWriter>(std::move(m_writer), std::move(m_igtl));
        }
#endif
        Printer printer(*m_writer, m_poses, m_duration, m_o.frames, m_o.statsSeconds,
                        [this](LinkNews& news) { return followLink(news); });
        if (m_o.gui)
        {
            trackWithPanel(printer);
        }
        else
        {
            // Asked before the step, so that the step still writes the frames of the replay's last reply.
            bool goesOn = true;
            while (goesOn)
            {
                goesOn = replayGoesOn();
                if (!printer.step(*m_session.queue, std::chrono::milliseconds(50), status()))
                {
                    break;
                }
                checkCapture();
            }
        }
        m_polls = printer.polls();
    }

    void trackWithPanel(Printer& printer)
    {
        int qtArgc = 1;
        char* qtArgv[] = {m_argc > 0 ? m_argv[0] : nullptr, nullptr};
        QApplication app(qtArgc, qtArgv);
        m_session.panel = registry().createController(m_session.algorithm.get());
        if (!m_session.panel)
        {
            fail("the plugin has no control panel for " + m_id);
        }
        m_session.panel->init();
        {
            QWidget window;
            window.setWindowTitle(QString::fromStdString("ndi-track - " + m_id));
            auto* layout = new QVBoxLayout(&window);
            layout->addWidget(m_session.panel.get());
            window.resize(720, 640);
            window.show();
            QTimer timer;
            QObject::connect(
                &timer, &QTimer::timeout,
                [&]
                {
                    const bool goesOn = replayGoesOn();
                    if (!printer.step(*m_session.queue, std::chrono::milliseconds(0), status()) || !goesOn)
                    {
                        app.quit();
                    }
                    checkCapture();
                });
            timer.start(20);
            QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
            app.exec();
            // The panel goes before its window (which would delete it as a child) and its algorithm.
            m_session.panel.reset();
        }
    }

    void finish()
    {
        if (m_poses.error() == 0)
        {
            m_writer->finish();
        }
        m_showing.reset();
        m_session.queue.reset();
        const bool written = m_poses.close();
        saveWorkspaceIfAsked();
        if (!written)
        {
            // Whoever read the poses has stopped reading (`ndi-track | head`): nothing to report.
            if (m_poses.readerGone())
            {
                return;
            }
            fail("cannot write the poses to " + (m_o.output ? *m_o.output : std::string("standard output")) +
                 ": " + std::strerror(m_poses.error()));
        }
        if (m_polls)
        {
            tell(pollSummaryText(*m_polls));
        }
        failIfReplayDiverged();
        if (m_gaveUp.empty())
        {
            tell(g_stop ? "stopped; closing the stream" : "done; closing the stream");
        }
    }

    void failIfReplayDiverged() const
    {
        if (m_session.replay)
        {
            if (const std::optional<std::string> divergence = m_session.replay->divergence())
            {
                fail("replay stopped: " + *divergence);
            }
        }
    }

    void saveWorkspaceIfAsked() const
    {
        if (m_o.saveWorkspace)
        {
            saveWorkspace(*m_o.saveWorkspace, m_workspace ? &*m_workspace : nullptr, m_id,
                          *m_session.algorithm);
        }
    }

    static FactoryRegistry& registry()
    {
        return FactoryRegistry::instance();
    }

    const Options& m_o;
    int m_argc;
    char** m_argv;
    const bool m_stdoutIsTerminal;

    OutputFile m_poses;
    OutputFormat m_format = OutputFormat::Csv;
    std::optional<double> m_duration;
    std::string m_pluginPath;
    std::optional<Workspace> m_workspace;
    std::string m_id;
    std::optional<SimulatedSystem> m_family;
    Properties m_config;
    std::optional<SimulatedSystem> m_simulate;
    std::vector<std::string> m_ports;
    std::string m_where;
    TrackingStream* m_stream = nullptr;
    std::unique_ptr<PoseWriter> m_writer;
    std::optional<ShowingScreen> m_showing;   // while the live table shows
    std::optional<NDIPollStatistics> m_polls; // of the last frame received
    std::optional<DeviceLinkWatch> m_link;    // once the module is loaded
    std::string m_gaveUp;                     // why the run gave the device up; empty: it did not
#ifdef NDI_TRACK_WITH_IGTL
    std::unique_ptr<IgtlServer> m_igtl;
#endif
    // Last: torn down first, in the order the module needs.
    Session m_session;
    // While the stream opens; after the session, so that its thread ends before the module goes.
    std::optional<InterruptOnStop> m_openWatch;
};

} // namespace
} // namespace nditrack

int main(int argc, char** argv)
{
    using namespace nditrack;
    Options options;
    std::string error;
    if (!parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error))
    {
        std::cerr << "ndi-track: " << error << "\n(ndi-track --help explains the options)" << std::endl;
        return 2;
    }
    if (options.help)
    {
        std::cout << helpText();
        return 0;
    }
    if (options.version)
    {
        std::cout << "ndi-track " << ZNDI_VERSION << "\nplugin module: " << pluginModuleFound(options)
                  << '\n';
        return 0;
    }
    installSignalHandlers();
    try
    {
        return Run(options, argc, argv).run();
    }
    catch (const Failure& f)
    {
        return f.code;
    }
    catch (const std::exception& e)
    {
        std::cerr << "ndi-track: " << e.what() << std::endl;
        return 1;
    }
}
