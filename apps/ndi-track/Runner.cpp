#include "Runner.h"

#include <ZentarikNDI/NDIOperatingVolumes.h>
#include <ZentarikNDI/NDIRefusedTools.h>

#include "DeviceCheck.h"
#include "ModuleCapture.h"
#include "ReplayDevice.h"
#include "Shortened.h"
#include "SimulatedTracker.h"

#include <ZentarikNDI/SerialPortTable.h>

#include <ZentarikCore/Log.h>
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

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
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
// A lost device that is not back after this long ends the run (exit code 1): longer than a cable re-plug,
// a network blip or a camera's power-cycle and boot.
constexpr double kDefaultReconnectTimeout = 120.0;

[[noreturn]] void fail(const std::string& message, int code = 1)
{
    throw RunnerError(message, code);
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

// The stream family a simulated system belongs to: a Spectra is served as a Vicra is.
SimulatedSystem familyOfSimulated(SimulatedSystem system)
{
    return system == SimulatedSystem::Spectra ? SimulatedSystem::Vicra : system;
}

const char* idOf(SimulatedSystem system)
{
    switch (system)
    {
    case SimulatedSystem::Vega:
        return kVegaId;
    case SimulatedSystem::Vicra:
    case SimulatedSystem::Spectra:
        return kVicraId;
    case SimulatedSystem::Aurora:
        return kAuroraId;
    }
    return kVegaId;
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

// Snapshots arrive on the stream's worker thread; the caller takes them on its own.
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

    // What was queued, oldest first; valid until the next take(). The two buffers trade places, so
    // that neither side allocates once they have grown to the longest batch.
    const std::vector<std::shared_ptr<const TrackingStreamData>>& take(std::chrono::milliseconds wait)
    {
        m_taken.clear();
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, wait, [&] { return !m_frames.empty(); });
        m_taken.swap(m_frames);
        return m_taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::shared_ptr<const TrackingStreamData>> m_frames;
    std::vector<std::shared_ptr<const TrackingStreamData>> m_taken; // the taking thread's only
};

// The block's name is the tool's name in the stream (its stem, or what --name gave it).
void addTool(Properties& config, const std::string& path, std::optional<int> port, const std::string& name)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    Properties* targets = config.subProperties("TrackingTargets", true);
    Properties* tool = targets->addSubProperties(name);
    tool->setParam("Path", ec ? path : absolute.string());
    tool->setParam("Port", port.value_or(0));
}

bool hasTools(const Properties& config)
{
    const Properties* targets = config.subProperties("TrackingTargets");
    return targets != nullptr && targets->numSubProperties() > 0;
}

// Empty for a regular file; otherwise what the path is instead, for the message "<what> file " + this.
// Never throws (a path too long for the system is said so).
std::string notARegularFile(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return shortened(path) + " cannot be read: " + ec.message();
    switch (status.type())
    {
    case fs::file_type::regular:
        return {};
    case fs::file_type::not_found:
        return "not found: " + shortened(path);
    case fs::file_type::directory:
        return shortened(path) + " is a folder, not a file";
    case fs::file_type::character:
        return shortened(path) + " is a character device, not a file";
    case fs::file_type::block:
        return shortened(path) + " is a block device, not a file";
    case fs::file_type::fifo:
        return shortened(path) + " is a FIFO (named pipe), not a file";
    case fs::file_type::socket:
        return shortened(path) + " is a socket, not a file";
    default:
        return shortened(path) + " is not a regular file";
    }
}

bool existsQuietly(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

// Everything made from the plugin, torn down in the order the module needs: panel, stream, algorithm,
// then the module itself, then the simulator the stream talked to.
struct Runner::Session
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

struct Runner::Workspace
{
    std::string path;
    Properties tree;
    std::string blockName; // the algorithm block used (after conversion); empty: none
};

std::optional<std::string> locatePlugin(const Options& o, const RunnerEnvironment& environment)
{
    if (o.plugin)
    {
        return existsQuietly(*o.plugin) ? std::optional<std::string>(*o.plugin) : std::nullopt;
    }
    std::vector<std::string> candidates = environment.pluginCandidates;
#ifdef NDI_TRACK_PLUGIN_PATH
    candidates.emplace_back(NDI_TRACK_PLUGIN_PATH);
#endif
    for (const std::string& c : candidates)
    {
        if (existsQuietly(c))
        {
            return c;
        }
    }
    return std::nullopt;
}

Runner::Runner(const Options& options, RunnerEnvironment environment)
    : m_o(options), m_env(std::move(environment)), m_session(std::make_unique<Session>())
{
    if (!m_env.note)
    {
        m_env.note = [](const std::string&) {};
    }
    Log::g_globalLevel = m_o.logLevel.value_or(Log::Warning);
}

Runner::~Runner()
{
    m_openWatch.reset();
    m_session.reset();
}

void Runner::fail(const std::string& message, int code) const
{
    nditrack::fail(message, code);
}

bool Runner::stopRequested() const
{
    return m_env.stopRequested && m_env.stopRequested();
}

void Runner::checkArguments() const
{
    if (m_o.simulate && m_o.device)
    {
        fail("--simulate and --device exclude each other: a named device is a real one", 2);
    }
    if (m_o.replay && (m_o.device || m_o.simulate))
    {
        fail("--replay plays the device itself: it excludes --device and --simulate", 2);
    }
}

void Runner::checkWorkspaceTarget() const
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

void Runner::load()
{
    const std::optional<std::string> found = locatePlugin(m_o, m_env);
    if (!found)
    {
        if (m_o.plugin)
        {
            fail("plugin module not found: " + shortened(*m_o.plugin));
        }
        fail("cannot find the plugin module " + std::string(kPluginFile) + " (" + m_env.pluginCandidatesText +
             "); build it or name it with --plugin FILE");
    }
    m_pluginPath = *found;
    const PluginLoader::LoadResult loaded = m_session->loader.load(m_pluginPath);
    if (!loaded.ok)
    {
        fail(loaded.error);
    }
    m_link.emplace(m_pluginPath, m_env.note);
}

std::vector<std::pair<std::string, std::string>> Runner::algorithms() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const AlgorithmFactory* factory : FactoryRegistry::instance().algorithmFactories())
    {
        for (const AlgorithmFactory::Descriptor* d : factory->algorithmDescriptors())
        {
            out.emplace_back(d->id, d->category);
        }
    }
    return out;
}

void Runner::open()
{
    if (m_o.replay)
    {
        readReplay();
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
    checkToolNames(false);
    startCapture();
    openStream();
    connectStream();
    if (m_openFailed)
    {
        return;
    }
    refuseMissingTools();
    checkToolNames(true);
    if (m_o.listVolumes)
    {
        // Only the volumes the open read are asked for: nothing is tracked.
        m_openWatch.reset();
        return;
    }
    startStream();
    m_openWatch.reset();
    nameFoundPort();
}

void Runner::loadWorkspace()
{
    const std::string& path = *m_o.workspace;
    m_workspace = std::make_unique<Workspace>();
    Workspace& ws = *m_workspace;
    ws.path = path;
    if (!existsQuietly(path))
    {
        fail("workspace file not found: " + shortened(path));
    }
    PropertiesXml::Error error;
    // Ctrl-C ends even the read of a large file.
    if (!PropertiesXml::readFile(path, ws.tree, &error, [this] { return stopRequested(); }))
    {
        if (error.stopped)
        {
            fail("stopped while reading workspace " + path, 0);
        }
        fail("cannot read workspace " + path + ": " + error.toString());
    }
    for (const std::string& change : WorkspaceConversionRegistry::instance().convert(ws.tree, path))
    {
        m_env.note("converted workspace " + path + ": " + change);
    }

    const Properties* algorithms = ws.tree.subProperties("Algorithms");
    if (algorithms == nullptr)
    {
        fail("workspace " + path + " has no \"Algorithms\" block");
    }
    const std::optional<std::string>& wantedId = m_o.algorithm;
    std::string names;
    for (const Properties* block : algorithms->subProperties())
    {
        if (wantedId ? block->name() == *wantedId
                     : FactoryRegistry::instance().algorithmDescriptor(block->name()) != nullptr)
        {
            ws.blockName = block->name();
            return;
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

void Runner::saveWorkspaceIfAsked() const
{
    if (!m_o.saveWorkspace || !m_session->algorithm)
    {
        return;
    }
    const std::string& path = *m_o.saveWorkspace;
    const Workspace* loaded = m_workspace.get();
    Properties tree = loaded ? loaded->tree : Properties();
    Properties* algorithms = tree.subProperties("Algorithms", true);
    Properties fresh(m_id);
    m_session->algorithm->configuration(&fresh);
    Properties* block =
        algorithms->subProperties(loaded && !loaded->blockName.empty() ? loaded->blockName : m_id);
    if (block == nullptr)
    {
        block = algorithms->addSubProperties(m_id);
    }
    *block = fresh;
    PropertiesXml::Error error;
    if (!PropertiesXml::writeFile(tree, path, &error))
    {
        fail("cannot write workspace " + path + ": " + error.toString());
    }
    m_env.note("configuration written to " + path);
}

void Runner::chooseAlgorithm()
{
    if (m_o.workspace)
    {
        loadWorkspace();
    }
    // A replay without -a plays the system the capture was made with.
    const std::optional<SimulatedSystem> recorded =
        m_session->replay ? m_session->replay->recordedSystem() : std::nullopt;
    m_id = m_o.algorithm  ? *m_o.algorithm
           : m_workspace  ? m_workspace->blockName
           : m_o.simulate ? idOf(*m_o.simulate)
           : recorded     ? idOf(*recorded)
                          : kVegaId;
    if (recorded && !m_o.algorithm && !m_workspace)
    {
        m_env.note("replaying " + *m_o.replay + " as " + m_id + ", the system it was recorded with");
    }
    if (FactoryRegistry::instance().algorithmDescriptor(m_id) == nullptr)
    {
        // The single algorithm of older workspaces is three now: say which.
        if (m_id == "NDITracking.PolarisAuroraTrackingStream")
        {
            fail("the algorithm id '" + m_id + "' is no longer used: use " + kVicraId +
                     " (Polaris Vicra/Spectra, serial), " + kVegaId + " (Polaris Vega/Lyra, TCP) or " +
                     kAuroraId + " (Aurora, serial); a workspace that names it is converted when loaded",
                 2);
        }
        fail("unknown algorithm id '" + m_id + "' (ndi-track --list shows the ids)", 2);
    }
    m_family = familyOf(m_id);
}

// --rate and --range against what the system family offers, before anything is opened: the plugin
// ignores a rate it has no option for and the device refuses a volume it does not have.
void Runner::checkRateAndRange() const
{
    if (!m_family)
    {
        return;
    }
    if (m_o.rate && *m_family == SimulatedSystem::Vega)
    {
        fail("bad value for --rate: '" + std::to_string(*m_o.rate) + "' (" + m_id +
                 " has no rate options: it is reached over TCP)",
             2);
    }
    if (m_o.rate && *m_o.rate > kLastRateIndex)
    {
        fail("bad value for --rate: '" + std::to_string(*m_o.rate) + "' (" + kRateIndexes + ")", 2);
    }
    if (m_o.range && *m_o.range > kLastRangeIndex)
    {
        fail("bad value for --range: '" + std::to_string(*m_o.range) + "' (" + kRangeIndexes + ")", 2);
    }
}

// The workspace's block, then the command line's settings over it.
void Runner::configure()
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
    checkRateAndRange();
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
    if (m_o.pollCommand)
    {
        m_config.setParam("pollCommand", *m_o.pollCommand);
    }
    if (m_o.frameRate)
    {
        m_config.setParam("frameRate", static_cast<double>(*m_o.frameRate));
    }
    for (const RomOption& rom : m_o.roms)
    {
        if (const std::string problem = notARegularFile(rom.path); !problem.empty())
        {
            fail("tool definition file " + problem);
        }
        registerTool(rom.path, rom.port);
    }
    if (m_o.serialPorts)
    {
        m_ports = *m_o.serialPorts;
    }
    setUpNavigation();
}

// Tips from the tools' saved blocks, then the calibration files, then --tip (each overriding the one
// before). A tip for a tool registered under that name is also written into its block, so that the
// stream keeps it and a saved workspace holds it.
void Runner::setUpNavigation()
{
    NavigationSettings settings;
    settings.reference = m_o.reference;
    Properties* targets = m_config.subProperties("TrackingTargets");
    if (targets != nullptr)
    {
        for (const Properties* target : targets->subProperties())
        {
            std::array<double, 3> tip{};
            if (target->param("TipX", tip[0]) && target->param("TipY", tip[1]) &&
                target->param("TipZ", tip[2]))
            {
                settings.tips[target->name()] = tip;
            }
        }
    }
    for (const std::string& file : m_o.calibrations)
    {
        std::string error;
        if (!readCalibrationFile(file, settings.tips, error))
        {
            fail("--calibration: " + error, 2);
        }
    }
    for (const auto& [tool, tip] : m_o.tips)
    {
        settings.tips[tool] = tip;
    }
    if (targets != nullptr)
    {
        for (Properties* target : targets->subProperties())
        {
            if (const auto it = settings.tips.find(target->name()); it != settings.tips.end())
            {
                target->setParam("TipX", it->second[0]);
                target->setParam("TipY", it->second[1]);
                target->setParam("TipZ", it->second[2]);
            }
        }
    }
    if (settings.any())
    {
        m_navigation.emplace(std::move(settings));
    }
}

// Once the stream has tools: a reference that is none of them ends the run; a --tip for none of them
// is told (a calibration file may well hold other tools).
void Runner::checkNavigationTools(const FrameRecord& record)
{
    if (m_navigationChecked || record.tools.empty())
    {
        return;
    }
    m_navigationChecked = true;
    std::string tools;
    for (const ToolPose& t : record.tools)
    {
        tools += (tools.empty() ? "" : ", ") + t.id + " (" + t.name + ")";
    }
    for (const std::string& unknown : m_navigation->unknownTools(record))
    {
        if (m_o.reference && unknown == *m_o.reference)
        {
            fail("--reference " + unknown + ": no such tool in the stream (tools: " + tools + ")", 2);
        }
        if (m_o.tips.count(unknown) != 0)
        {
            m_env.note("--tip " + unknown + ": no such tool in the stream (tools: " + tools + ")");
        }
    }
}

void Runner::registerTool(const std::string& path, std::optional<int> port)
{
    const ToolKey key{"", fs::path(path).stem().string(), path};
    addTool(m_config, path, port, displayNameOf(key, m_o.names));
    m_fileTools.push_back(key);
}

NamingPlan Runner::namingPlan(std::vector<NameOption> names) const
{
    NamingPlan plan;
    plan.names = std::move(names);
    plan.suffix = m_o.igtlNameSuffix.value_or("");
    plan.reference = m_o.reference;
    for (const auto& [tool, tip] : m_o.tips)
    {
        plan.tips.push_back(tool);
    }
    return plan;
}

void Runner::checkToolNames(bool opened)
{
    std::vector<ToolKey> keys;
    if (!opened)
    {
        keys = m_fileTools;
        // Tools of a workspace, by the name and file their blocks give.
        if (const Properties* targets = m_config.subProperties("TrackingTargets"))
        {
            for (const Properties* target : targets->subProperties())
            {
                std::string path;
                target->param("Path", path);
                const bool given = std::any_of(m_fileTools.begin(), m_fileTools.end(),
                                               [&](const ToolKey& k)
                                               {
                                                   std::error_code ec;
                                                   return fs::absolute(k.file, ec).string() == path;
                                               });
                if (!given)
                {
                    keys.push_back(ToolKey{"", target->name(), path});
                }
            }
        }
        const NamingPlan plan = namingPlan(m_o.names);
        if (const std::optional<std::string> twice = ambiguousToolOption(keys, plan))
        {
            fail(*twice, 2);
        }
        // An option that names no file may name an instrument id or a wired tool: known after the open.
        m_recordNames.clear();
        for (const NameOption& n : m_o.names)
        {
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const ToolKey& k) { return namesTool(n.tool, k); }))
            {
                m_recordNames.push_back(n);
            }
        }
        if (m_o.igtlPort && m_recordNames.empty())
        {
            // --tip and --reference name the tools as the navigation stage does: by the names they stream
            // under.
            std::vector<ToolKey> named;
            for (const ToolKey& k : keys)
            {
                named.push_back(ToolKey{k.id, displayNameOf(k, m_o.names), k.file});
            }
            if (const std::optional<std::string> clash = deviceNameClash(named, namingPlan({})))
            {
                fail(*clash, 2);
            }
        }
        return;
    }
    // The instruments by id and their stream names (a file's tool already has the name --name gave it).
    for (const TrackingInstrument& instrument : m_stream->instruments())
    {
        keys.push_back(ToolKey{instrument.id.ID(), instrument.id.name(), ""});
    }
    std::string all;
    for (const ToolKey& k : keys)
    {
        all += (all.empty() ? "" : ", ") + k.id;
    }
    for (const NameOption& n : m_recordNames)
    {
        if (std::none_of(keys.begin(), keys.end(), [&](const ToolKey& k) { return namesTool(n.tool, k); }))
        {
            fail("--name " + n.tool + "=" + n.name + ": no tool is " + n.tool +
                     " (give a tool definition file or an instrument id: " + (all.empty() ? "none" : all) +
                     ")",
                 2);
        }
    }
    if (const std::optional<std::string> twice = ambiguousToolOption(keys, namingPlan(m_recordNames)))
    {
        fail(*twice, 2);
    }
    if (m_o.igtlPort)
    {
        std::vector<ToolKey> named;
        for (const ToolKey& k : keys)
        {
            named.push_back(ToolKey{k.id, displayNameOf(k, m_recordNames), k.file});
        }
        if (const std::optional<std::string> clash = deviceNameClash(named, namingPlan({})))
        {
            fail(*clash, 2);
        }
    }
}

// No device named anywhere: the built-in simulator of the algorithm's family.
void Runner::chooseSimulation()
{
    m_simulate = m_o.simulate;
    if (!m_simulate && paramText(m_config, "hardwareDevice").empty())
    {
        m_simulate = m_family;
    }
    if (m_simulate && m_family && familyOfSimulated(*m_simulate) != *m_family)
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

void Runner::startSimulator()
{
    std::string error;
    m_session->simulator = SimulatedTracker::start(*m_simulate, error);
    if (!m_session->simulator)
    {
        fail(error);
    }
    const SimulatedTracker& sim = *m_session->simulator;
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
void Runner::readReplay()
{
    std::string error;
    m_session->replay =
        ReplayDevice::start(*m_o.replay, m_o.replayAsFastAsAsked, error, [this] { return stopRequested(); });
    if (!m_session->replay)
    {
        // Ctrl-C while a FIFO's writer keeps silent: stopped as asked.
        fail(error, error.rfind("stopped", 0) == 0 ? 0 : 1);
    }
}

void Runner::startReplay()
{
    const ReplayDevice& replay = *m_session->replay;
    // The replies are there already: the plugin polls again as soon as one is in, not on the device's
    // frame clock (which a replay at full speed does not keep).
    if (m_o.replayAsFastAsAsked)
    {
        m_config.setParam("pollSchedule", std::string("immediate"));
    }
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
    m_where = replay.describe();
}

// Replay ends the run when the recorded tracking is over, or when the plugin strays from it.
bool Runner::replayGoesOn() const
{
    if (!m_session->replay)
    {
        return true;
    }
    // A capture that holds the recorded run's frames ends with the last of them.
    const std::size_t recorded = m_session->replay->publishedTimes().size();
    if (recorded > 0 && m_taken >= recorded)
    {
        return false;
    }
    return !m_session->replay->trackingOver() && !m_session->replay->divergence();
}

void Runner::addSampleTools()
{
    std::vector<std::string> dirs = m_env.sampleRomDirs;
#ifdef NDI_TRACK_ROM_DIR
    dirs.emplace_back(NDI_TRACK_ROM_DIR);
#endif
    for (const std::string& dir : dirs)
    {
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
        {
            continue;
        }
        for (const char* sample : {"tool_8700339.rom", "tool_8700340.rom"})
        {
            if (fs::is_regular_file(fs::path(dir) / sample, ec))
            {
                registerTool((fs::path(dir) / sample).string(), std::nullopt);
            }
        }
        break;
    }
    if (!hasTools(m_config))
    {
        m_env.note("no sample tool definitions found; the simulated camera shows the dummy tool only");
    }
}

// What can be known of a real device before opening it is checked here, each problem one line that
// says what to do; the stream's own checks and messages follow at the open.
void Runner::checkDevice()
{
    const bool serial = m_family != SimulatedSystem::Vega;
    const DeviceCheck check = nditrack::checkDevice(
        paramText(m_config, "hardwareDevice"), serial ? DeviceLink::Serial : DeviceLink::Network, m_o.ipPort,
        serial ? portTable() : std::vector<std::string>());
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
        m_env.note(check.note);
    }
}

// The port table the stream will check a serial device against: the one given, or the module's.
std::vector<std::string> Runner::portTable() const
{
    return m_ports.empty() ? moduleSerialPorts(m_pluginPath) : m_ports;
}

void Runner::describeDevice()
{
    m_where = paramText(m_config, "hardwareDevice");
    if (m_family == SimulatedSystem::Vega)
    {
        m_where += ":" + (m_config.hasParam("hardwarePort") ? paramText(m_config, "hardwarePort") : "8765");
    }
}

// Creates the algorithm and computes it, which opens and starts the stream.
// The capture file is created before the stream opens, so that a path that cannot be written ends
// the run before the device sees a byte.
void Runner::startCapture()
{
    if (!m_o.capture)
    {
        return;
    }
    std::string error;
    m_session->capture = ModuleCapture::start(m_pluginPath, *m_o.capture, m_env.note, error);
    if (!m_session->capture)
    {
        fail(error);
    }
}

void Runner::frameWritten(const FrameRecord& record)
{
    if (m_session->capture)
    {
        m_session->capture->published(record.timeMs);
    }
}

void Runner::checkCapture()
{
    if (m_session->capture)
    {
        m_session->capture->check();
    }
}

void Runner::openStream()
{
    // Opened here, started once its snapshots are taken (startStream): a frame published before
    // that would reach no one.
    m_config.setParam("open", true);
    m_config.setParam("start", false);
    m_session->algorithm = FactoryRegistry::instance().createAlgorithm(m_id);
    if (!m_session->algorithm)
    {
        fail("the plugin could not create " + m_id);
    }
    m_session->algorithm->configure(&m_config);
    m_env.note(m_id + " on " + shortened(m_where) + ": opening...");
    // Ctrl-C while the device is silent must not wait out the open's time-outs. The watch ends once
    // the stream's snapshots are taken (connectStream), not here: its thread's end would delay that.
    m_openWatch.emplace(*m_link, [this] { return stopRequested(); });
    m_session->algorithm->compute();
    waitForDevice();
    if (m_session->algorithm->status() != Algorithm::Success)
    {
        // The panel holds the closed stream: the user corrects the settings and opens it there.
        if (m_o.gui && !stopRequested())
        {
            m_openWatch.reset();
            m_openFailed = true;
            m_env.note("could not open the stream on " + m_where +
                       "; the control panel shows why: correct the settings there and open it again");
            return;
        }
        failedToOpen();
    }
}

// --wait-for-device: a device still booting or not plugged in yet is tried again with the reconnect's
// back-off (0.25 s, then 0.5 s) until it opens or the time is up; Ctrl-C ends the wait at once.
void Runner::waitForDevice()
{
    if (!m_o.waitForDevice || m_o.replay || m_simulate)
    {
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(*m_o.waitForDevice));
    for (int attempt = 0; m_session->algorithm->status() != Algorithm::Success; ++attempt)
    {
        const std::chrono::milliseconds pause =
            attempt == 0 ? std::chrono::milliseconds(250) : std::chrono::milliseconds(500);
        if (stopRequested() || Clock::now() + pause > until)
        {
            return;
        }
        if (attempt == 0)
        {
            m_env.note("no device on " + shortened(m_where) + " yet: trying again for up to " +
                       std::to_string(static_cast<long long>(*m_o.waitForDevice + 0.999)) +
                       " s (Ctrl-C stops)");
        }
        for (const Clock::time_point end = Clock::now() + pause; Clock::now() < end;)
        {
            if (stopRequested())
            {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_session->algorithm->compute();
    }
    m_env.note("the device answered: opened");
}

void Runner::startStream()
{
    if (!m_stream->start())
    {
        failedToOpen();
    }
}

void Runner::failedToOpen()
{
    m_openWatch.reset();
    if (stopRequested())
    {
        fail("stopped while opening", 0);
    }
    // A failed run leaves an earlier workspace file as it was.
    if (m_o.saveWorkspace && !existsQuietly(*m_o.saveWorkspace))
    {
        saveWorkspaceIfAsked();
    }
    failIfReplayDiverged();
    fail("could not open and start the stream on " + shortened(m_where) +
         " (is the device connected and switched on? --log-level 2 shows more)");
}

// Takes the stream from the algorithm and queues its snapshots for take().
void Runner::connectStream()
{
    const DataList output = m_session->algorithm->takeOutput();
    if (output.empty())
    {
        fail("the algorithm gave no stream");
    }
    m_session->streamOwner = output.at(0);
    m_stream = dynamic_cast<TrackingStream*>(m_session->streamOwner.get());
    if (m_stream == nullptr)
    {
        fail("the algorithm's output is not a tracking stream");
    }
    m_session->queue = std::make_unique<FrameQueue>();
    FrameQueue* queue = m_session->queue.get();
    m_stream->signalNewData.connect(queue, [queue](std::shared_ptr<const TrackingStreamData> data)
                                    { queue->push(std::move(data)); });
}

// A port search ("auto") tells which port answered.
void Runner::nameFoundPort()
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
        m_env.note("auto: found the device on " + found);
        m_where = found;
    }
}

std::string Runner::status() const
{
    // The same words as the control panel's.
    return m_id + "   " + m_where + "   " +
           streamStateText(m_stream->currentState(), m_link->linkOf(m_stream).value_or(NDIDeviceLink{}));
}

// Notes the device link's changes; false once the device stayed away too long (see --reconnect-timeout).
bool Runner::followLink(LinkNews& news)
{
    return m_link->follow(m_stream, m_o.reconnectTimeout.value_or(kDefaultReconnectTimeout), m_gaveUp, news);
}

void Runner::failIfReplayDiverged() const
{
    if (m_session->replay)
    {
        if (const std::optional<std::string> divergence = m_session->replay->divergence())
        {
            fail("replay stopped: " + *divergence);
        }
    }
}

std::vector<FrameRecord> Runner::take(std::chrono::milliseconds wait)
{
    std::vector<FrameRecord> records;
    if (!m_session->queue)
    {
        return records;
    }
    const std::vector<std::int64_t>* recorded =
        m_session->replay && !m_session->replay->publishedTimes().empty()
            ? &m_session->replay->publishedTimes()
            : nullptr;
    for (const auto& data : m_session->queue->take(wait))
    {
        FrameRecord record = recordOf(*data);
        if (!m_recordNames.empty())
        {
            for (ToolPose& tool : record.tools)
            {
                tool.name = displayNameOf(ToolKey{tool.id, tool.name, ""}, m_recordNames);
            }
        }
        if (recorded)
        {
            // The recorded run's frames at their recorded times; none beyond them.
            if (m_taken >= recorded->size())
            {
                break;
            }
            record.timeMs = (*recorded)[m_taken];
        }
        ++m_taken;
        record.rateHz = m_rate.add(record.timeMs);
        if (m_navigation)
        {
            checkNavigationTools(record);
            m_navigation->apply(record);
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<NDIDeviceLink> Runner::link() const
{
    return m_link && m_stream ? m_link->linkOf(m_stream) : std::nullopt;
}

void Runner::refuseMissingTools()
{
    if (m_stream == nullptr || m_pluginPath.empty())
    {
        return;
    }
    void* handle = dlopen(m_pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        return;
    }
    const auto refusedOf = reinterpret_cast<RefusedToolsOfFunction>(dlsym(handle, kRefusedToolsOfSymbol));
    NDIRefusedTool refused[16];
    const int n = refusedOf != nullptr ? refusedOf(m_stream, refused, 16) : 0;
    dlclose(handle);
    for (int i = 0; i < std::min(n, 16); ++i)
    {
        const NDIRefusedTool& t = refused[i];
        const std::string port = t.port >= 0 ? "port " + std::to_string(t.port) : "any port";
        const std::string line =
            "tool file " + shortened(t.path) + " (" + port + ") could not be set up: " + t.reason;
        if (m_o.allowMissingTools)
        {
            m_env.note(line + "; streaming without it (--allow-missing-tools)");
        }
        else if (i + 1 == std::min(n, 16))
        {
            fail(line + " (--allow-missing-tools streams without it)");
        }
        else
        {
            m_env.note(line);
        }
    }
}

std::optional<NDIDeviceIdentity> Runner::identity() const
{
    if (m_stream == nullptr || m_pluginPath.empty())
    {
        return std::nullopt;
    }
    void* handle = dlopen(m_pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    const auto identityOf =
        reinterpret_cast<DeviceIdentityOfFunction>(dlsym(handle, kDeviceIdentityOfSymbol));
    NDIDeviceIdentity identity;
    const bool told = identityOf != nullptr && identityOf(m_stream, &identity) && hasIdentity(identity);
    // The loader keeps the module loaded; this only drops our extra reference.
    dlclose(handle);
    return told ? std::optional<NDIDeviceIdentity>(identity) : std::nullopt;
}

std::vector<std::string> Runner::operatingVolumes() const
{
    std::vector<std::string> names;
    if (m_stream == nullptr || m_pluginPath.empty())
    {
        return names;
    }
    void* handle = dlopen(m_pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
    {
        return names;
    }
    const auto volumesOf =
        reinterpret_cast<OperatingVolumesOfFunction>(dlsym(handle, kOperatingVolumesOfSymbol));
    // A device reports 10 at most.
    NDIOperatingVolume volumes[16];
    const int n = volumesOf != nullptr ? volumesOf(m_stream, volumes, 16) : 0;
    for (int i = 0; i < n && i < 16; ++i)
    {
        names.emplace_back(volumes[i].name);
    }
    dlclose(handle);
    return names;
}

AlgorithmController* Runner::createPanel()
{
    m_session->panel = FactoryRegistry::instance().createController(m_session->algorithm.get());
    if (!m_session->panel)
    {
        fail("the plugin has no control panel for " + m_id);
    }
    return m_session->panel.get();
}

void Runner::dropPanel()
{
    m_session->panel.reset();
}

void Runner::stopQueueing()
{
    m_session->queue.reset();
}

bool Runner::close()
{
    if (m_session->replay)
    {
        m_session->replay->hostCloses();
    }
    // The stream's close belongs in the capture; only then is it complete.
    m_session->closeStream();
    m_stream = nullptr;
    const bool complete = !m_session->capture || m_session->capture->stop();
    m_session->capture.reset();
    return complete;
}

} // namespace nditrack
