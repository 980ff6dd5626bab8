// ndi-track: the host application as a person uses it. Loads the NDI plugin module through the host's
// loader, creates a stream algorithm by id, configures it from the command line or a workspace file,
// computes it (opening and starting the stream) and prints the poses it publishes.

#include "Options.h"
#include "PoseOutput.h"
#include "SimulatedTracker.h"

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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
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
    std::cerr << "ndi-track: " << message << std::endl;
    throw Failure{code};
}

void note(const std::string& message)
{
    std::cerr << "ndi-track: " << message << std::endl;
}

std::optional<SimulatedSystem> familyOf(const std::string& id)
{
    if (id == kVegaId)
        return SimulatedSystem::Vega;
    if (id == kVicraId)
        return SimulatedSystem::Vicra;
    if (id == kAuroraId)
        return SimulatedSystem::Aurora;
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

std::string findPlugin(const Options& o)
{
    if (o.plugin)
    {
        if (!fs::exists(*o.plugin))
            fail("plugin module not found: " + *o.plugin);
        return *o.plugin;
    }
    std::vector<fs::path> candidates;
    if (const fs::path dir = executableDir(); !dir.empty())
        candidates.push_back(dir.parent_path() / "lib" / kPluginFile);
#ifdef NDI_TRACK_PLUGIN_PATH
    candidates.emplace_back(NDI_TRACK_PLUGIN_PATH);
#endif
    for (const fs::path& c : candidates)
        if (fs::exists(c))
            return c.string();
    fail("cannot find the plugin module " + std::string(kPluginFile) +
         " (looked beside ndi-track in ../lib); "
         "build it or name it with --plugin FILE");
}

fs::path sampleRomDir()
{
    if (const fs::path dir = executableDir(); !dir.empty())
    {
        const fs::path beside = dir.parent_path() / "share" / "ndi-track" / "roms";
        if (fs::is_directory(beside))
            return beside;
    }
#ifdef NDI_TRACK_ROM_DIR
    if (fs::is_directory(NDI_TRACK_ROM_DIR))
        return NDI_TRACK_ROM_DIR;
#endif
    return {};
}

// The client's serial port table lives in the module; it exports a setter for hosts.
void setModuleSerialPorts(const std::string& pluginPath, const std::vector<std::string>& names)
{
    void* handle = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        fail("the plugin module is not loaded: " + pluginPath);
    using Setter = void (*)(const char* const*, int);
    auto setter = reinterpret_cast<Setter>(dlsym(handle, "zentarikNdiSetSerialPortNames"));
    if (setter == nullptr)
    {
        dlclose(handle);
        fail("the plugin module cannot set serial port names (no zentarikNdiSetSerialPortNames)");
    }
    std::vector<const char*> pointers;
    for (const std::string& n : names)
        pointers.push_back(n.c_str());
    setter(pointers.data(), static_cast<int>(pointers.size()));
    dlclose(handle);
}

// Whether a serial device name is in the port table the stream will check it against: the given one, or
// the client's default Linux table.
bool inPortTable(const std::string& device, const std::optional<std::vector<std::string>>& table)
{
    if (table)
        return std::find(table->begin(), table->end(), device) != table->end();
    for (const auto& [prefix, count] :
         {std::pair<const char*, int>{"/dev/ttyUSB", 10}, {"/dev/ttyACM", 4}, {"/dev/ttyS", 6}})
        for (int i = 0; i < count; ++i)
            if (device == prefix + std::to_string(i))
                return true;
    return false;
}

std::string paramText(const Properties& p, const std::string& key)
{
    std::string text;
    if (p.param(key, text))
        return text;
    int number = 0;
    if (p.param(key, number))
        return std::to_string(number);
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
    Printer(PoseWriter& writer, std::optional<double> duration, std::optional<long long> frames)
        : m_writer(writer), m_duration(duration), m_frameLimit(frames),
          m_start(std::chrono::steady_clock::now()), m_lastFrame(m_start)
    {
    }

    // Prints what arrived; false once the run should end.
    bool step(FrameQueue& queue, std::chrono::milliseconds wait, const std::string& status)
    {
        for (const auto& data : queue.take(wait))
        {
            FrameRecord record = recordOf(*data);
            record.rateHz = m_rate.add(record.timeMs);
            m_writer.frame(record);
            m_lastFrame = std::chrono::steady_clock::now();
            m_warned = false;
            if (m_frameLimit && ++m_count >= *m_frameLimit)
                return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastRender >= std::chrono::milliseconds(100))
        {
            m_writer.render(status);
            m_lastRender = now;
        }
        if (!m_warned && now - m_lastFrame > kQuietWarning)
        {
            note("no frames received for " + std::to_string(kQuietWarning.count()) + " s");
            m_warned = true;
        }
        if (g_stop)
            return false;
        return !(m_duration && std::chrono::duration<double>(now - m_start).count() >= *m_duration);
    }

private:
    PoseWriter& m_writer;
    std::optional<double> m_duration;
    std::optional<long long> m_frameLimit;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastFrame;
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
        fail("workspace file not found: " + path);
    PropertiesXml::Error error;
    if (!PropertiesXml::readFile(path, ws.tree, &error))
        fail("cannot read workspace " + path + ": " + error.toString());
    for (const std::string& change : WorkspaceConversionRegistry::instance().convert(ws.tree, path))
        note("converted workspace " + path + ": " + change);

    const Properties* algorithms = ws.tree.subProperties("Algorithms");
    if (algorithms == nullptr)
        fail("workspace " + path + " has no \"Algorithms\" block");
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
        fail("workspace " + path + " has no entry " + *wantedId + " in its \"Algorithms\" block");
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
        block = algorithms->addSubProperties(id);
    *block = fresh;
    PropertiesXml::Error error;
    if (!PropertiesXml::writeFile(tree, path, &error))
        fail("cannot write workspace " + path + ": " + error.toString());
    note("configuration written to " + path);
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
    PluginLoader loader;
    std::unique_ptr<Algorithm> algorithm;
    std::shared_ptr<Data> streamOwner;
    std::unique_ptr<AlgorithmController> panel;
    std::unique_ptr<FrameQueue> queue;

    ~Session()
    {
        queue.reset();
        panel.reset();
        if (auto* stream = dynamic_cast<Stream*>(streamOwner.get()))
        {
            // The device gets TSTOP, then (serial) the closing COMM.
            if (stream->isStateOneOf({Stream::State::Running, Stream::State::Paused}))
                stream->stop();
            stream->close();
        }
        streamOwner.reset();
        algorithm.reset();
        loader.unloadAll();
    }
};

int run(const Options& o, int argc, char** argv)
{
    const bool stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    Log::g_globalLevel = o.logLevel.value_or(Log::Warning);

    // Output first: a path that cannot be written is found before anything opens.
    std::ofstream file;
    if (o.output)
    {
        file.open(*o.output, std::ios::out | std::ios::trunc);
        if (!file)
            fail("cannot write " + *o.output);
    }
    std::ostream& out = o.output ? static_cast<std::ostream&>(file) : std::cout;
    const OutputFormat format =
        o.format.value_or(!o.output && stdoutIsTerminal ? OutputFormat::Table : OutputFormat::Csv);
    std::optional<double> duration = o.duration;
    if (!duration && !stdoutIsTerminal && !o.gui)
        duration = kDefaultUnattendedSeconds;
    if (o.gui && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        fail("--gui needs a display (DISPLAY is not set)");
    if (o.simulate && o.device)
        fail("--simulate and --device exclude each other: a named device is a real one", 2);

    Session session;
    const std::string pluginPath = findPlugin(o);
    const PluginLoader::LoadResult loaded = session.loader.load(pluginPath);
    if (!loaded.ok)
        fail(loaded.error);
    FactoryRegistry& registry = FactoryRegistry::instance();

    if (o.list)
    {
        for (const AlgorithmFactory* factory : registry.algorithmFactories())
            for (const AlgorithmFactory::Descriptor* d : factory->algorithmDescriptors())
                std::cout << d->id << std::string(d->id.size() < 42 ? 42 - d->id.size() : 1, ' ')
                          << d->category << '\n';
        return 0;
    }

    std::optional<Workspace> workspace;
    if (o.workspace)
        workspace = loadWorkspace(*o.workspace, o.algorithm);

    std::string id = o.algorithm  ? *o.algorithm
                     : workspace  ? workspace->blockName
                     : o.simulate ? idOf(*o.simulate)
                                  : kVegaId;
    if (registry.algorithmDescriptor(id) == nullptr)
        fail("unknown algorithm id '" + id + "' (ndi-track --list shows the ids)", 2);
    const std::optional<SimulatedSystem> family = familyOf(id);

    Properties config(id);
    if (workspace)
    {
        if (const Properties* block =
                workspace->tree.subProperties("Algorithms")->subProperties(workspace->blockName))
            config.copyFrom(*block);
    }
    if (o.device)
        config.setParam("hardwareDevice", *o.device);
    if (o.ipPort)
        config.setParam("hardwarePort", *o.ipPort);
    if (o.rate)
        config.setParam("measurementRate", *o.rate);
    if (o.range)
        config.setParam("maxRange", *o.range);
    if (o.textMode)
        config.setParam("binaryQueryMode", false);
    for (const RomOption& rom : o.roms)
    {
        if (!fs::is_regular_file(rom.path))
            fail("tool definition file not found: " + rom.path);
        addTool(config, rom.path, rom.port);
    }

    // No device named anywhere: the built-in simulator of the algorithm's family.
    std::optional<SimulatedSystem> simulate = o.simulate;
    if (!simulate && paramText(config, "hardwareDevice").empty())
        simulate = family;
    if (simulate && family && *simulate != *family)
        fail(std::string("--simulate ") + simulatedSystemName(*simulate) + " does not fit " + id +
                 " (it needs --simulate " + simulatedSystemName(*family) + ")",
             2);
    if (simulate && !family)
        fail("no simulator for " + id, 2);

    std::vector<std::string> ports;
    if (o.serialPorts)
        ports = *o.serialPorts;
    std::string where;
    if (simulate)
    {
        std::string error;
        session.simulator = SimulatedTracker::start(*simulate, error);
        if (!session.simulator)
            fail(error);
        const SimulatedTracker& sim = *session.simulator;
        config.setParam("hardwareDevice", sim.device());
        if (sim.isSerial())
            ports.insert(ports.begin(), sim.device()); // the stream accepts only names from the table
        else
            config.setParam("hardwarePort", sim.tcpPort());
        if (*simulate != SimulatedSystem::Aurora && !hasTools(config))
        {
            const fs::path dir = sampleRomDir();
            for (const char* sample : {"tool_8700339.rom", "tool_8700340.rom"})
                if (!dir.empty() && fs::is_regular_file(dir / sample))
                    addTool(config, (dir / sample).string(), std::nullopt);
            if (!hasTools(config))
                note("no sample tool definitions found; the simulated camera shows the dummy tool only");
        }
        where = sim.describe();
    }
    else
    {
        where = paramText(config, "hardwareDevice");
        if (family == SimulatedSystem::Vega)
            where += ":" + (config.hasParam("hardwarePort") ? paramText(config, "hardwarePort") : "8765");
    }
    if (!ports.empty())
        setModuleSerialPorts(pluginPath, ports);

    config.setParam("open", true);
    config.setParam("start", true);

    session.algorithm = registry.createAlgorithm(id);
    if (!session.algorithm)
        fail("the plugin could not create " + id);
    session.algorithm->configure(&config);
    note(id + " on " + where + ": opening...");
    session.algorithm->compute();
    if (session.algorithm->status() != Algorithm::Success)
    {
        if (o.saveWorkspace)
            saveWorkspace(*o.saveWorkspace, workspace ? &*workspace : nullptr, id, *session.algorithm);
        const std::string device = paramText(config, "hardwareDevice");
        if (!simulate && family != SimulatedSystem::Vega && device.find("auto") == std::string::npos &&
            !inPortTable(device, o.serialPorts))
            fail("could not open and start the stream on " + where +
                 ": a serial device must be in the port table "
                 "(add --serial-ports " +
                 device + ")");
        fail("could not open and start the stream on " + where +
             " (is the device connected and switched on? --log-level 2 shows more)");
    }

    const DataList output = session.algorithm->takeOutput();
    if (output.empty())
        fail("the algorithm gave no stream");
    session.streamOwner = output.at(0);
    auto* stream = dynamic_cast<TrackingStream*>(session.streamOwner.get());
    if (stream == nullptr)
        fail("the algorithm's output is not a tracking stream");
    session.queue = std::make_unique<FrameQueue>();
    FrameQueue* queue = session.queue.get();
    stream->signalNewData.connect(queue, [queue](std::shared_ptr<const TrackingStreamData> data)
                                  { queue->push(std::move(data)); });
    if (format != OutputFormat::Table || o.output)
    {
        char seconds[48] = "";
        if (duration)
            std::snprintf(seconds, sizeof seconds, o.frames ? " (at most %g s)" : " for %g s", *duration);
        note("streaming" + (o.frames ? " " + std::to_string(*o.frames) + " frames" : std::string()) +
             (o.output ? " to " + *o.output : std::string()) +
             (duration ? std::string(seconds) : std::string(", Ctrl-C stops")));
    }

    std::unique_ptr<PoseWriter> writer = PoseWriter::create(format, out);
    Printer printer(*writer, duration, o.frames);
    auto status = [&] { return id + "   " + where + "   " + Stream::stateName(stream->currentState()); };

    if (o.gui)
    {
        int qtArgc = 1;
        char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
        QApplication app(qtArgc, qtArgv);
        session.panel = registry.createController(session.algorithm.get());
        if (!session.panel)
            fail("the plugin has no control panel for " + id);
        session.panel->init();
        {
            QWidget window;
            window.setWindowTitle(QString::fromStdString("ndi-track - " + id));
            auto* layout = new QVBoxLayout(&window);
            layout->addWidget(session.panel.get());
            window.resize(720, 640);
            window.show();
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout,
                             [&]
                             {
                                 if (!printer.step(*queue, std::chrono::milliseconds(0), status()))
                                     app.quit();
                             });
            timer.start(20);
            QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
            app.exec();
            // The panel goes before its window (which would delete it as a child) and its algorithm.
            session.panel.reset();
        }
    }
    else
    {
        while (printer.step(*queue, std::chrono::milliseconds(50), status()))
        {
        }
    }
    writer->finish();
    session.queue.reset();

    if (o.saveWorkspace)
        saveWorkspace(*o.saveWorkspace, workspace ? &*workspace : nullptr, id, *session.algorithm);
    note(g_stop ? "stopped; closing the stream" : "done; closing the stream");
    return 0;
}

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
    installSignalHandlers();
    try
    {
        return run(options, argc, argv);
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
