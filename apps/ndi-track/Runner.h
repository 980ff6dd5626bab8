#pragma once
// The runner core, shared by ndi-track and the Python module: loads the plugin module through the host's
// loader, creates a stream algorithm by id and configures it from the options (or a workspace), runs the
// built-in simulator or a capture's replay when asked, opens and starts the stream, hands its frames
// out as FrameRecords, follows the device link, and closes it all in the order the module needs. It
// includes only the plugin's public headers and the host's.

#include "DeviceLinkWatch.h"
#include "Navigation.h"
#include "Options.h"
#include "PoseOutput.h"

#include <ZentarikNDI/NDIDeviceIdentity.h>

#include <ZentarikCore/Properties.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zentarik
{
class AlgorithmController;
class TrackingStream;
} // namespace Zentarik

namespace nditrack
{

// Why a run cannot go on: the one message for the user and the exit code that goes with it (0: stopped
// on request, as by Ctrl-C).
class RunnerError : public std::runtime_error
{
public:
    RunnerError(const std::string& message, int exitCode) : std::runtime_error(message), m_exitCode(exitCode)
    {
    }
    int exitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// What the core needs of its caller.
struct RunnerEnvironment
{
    // One line for the user (the runner writes "ndi-track: LINE" on standard error).
    std::function<void(const std::string&)> note;
    // True once the user asked to stop (Ctrl-C): the open and the workspace read end early.
    std::function<bool()> stopRequested;
    // Where to look for the module without --plugin, in order (the build tree's own comes last), and
    // how the message names them when none is there.
    std::vector<std::string> pluginCandidates;
    std::string pluginCandidatesText;
    // Folders that may hold the simulated cameras' sample tool definitions, in order.
    std::vector<std::string> sampleRomDirs;
};

// The module a run would load: --plugin, else the first candidate that exists; none if not there.
std::optional<std::string> locatePlugin(const Options& options, const RunnerEnvironment& environment);

class Runner
{
public:
    Runner(const Options& options, RunnerEnvironment environment);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Options that exclude each other.
    void checkArguments() const;
    // A workspace that cannot be saved at the end is found before anything opens.
    void checkWorkspaceTarget() const;
    // Loads the plugin module.
    void load();
    // The module's algorithms: id and category.
    std::vector<std::pair<std::string, std::string>> algorithms() const;
    // Chooses and configures the algorithm, starts the simulator or replay if any, checks the device,
    // then opens and starts the stream (with --list-volumes: only opens it); from here on its frames are
    // queued for take(). With --gui a failed open does not end the run: the stream stays closed, its panel
    // shows why and opens it again.
    void open();
    // False after an open that failed with --gui (until then nothing was started).
    bool opened() const { return !m_openFailed; }

    // The frames that arrived, waiting up to `wait` for the first; the rate, the tips and the
    // reference-relative poses are filled in. Throws when --reference names no tool of the stream.
    std::vector<FrameRecord> take(std::chrono::milliseconds wait);
    // Follows the device link (call it between takes); false once the device stayed away longer than
    // --reconnect-timeout (gaveUp() says why).
    bool followLink(LinkNews& news);
    const std::string& gaveUp() const { return m_gaveUp; }
    // False once a replay's recorded tracking is over or the plugin strayed from it.
    bool replayGoesOn() const;
    // Tells a capture's failed write, once.
    void checkCapture();
    // The caller wrote the frame: a capture notes its host time, so that its replay gives it again.
    void frameWritten(const FrameRecord& record);
    // The status line: algorithm, device and the stream's state in the control panel's words.
    std::string status() const;
    // The device link as the module tells it; none for a stream that does not.
    std::optional<Zentarik::NDIDeviceLink> link() const;
    // The device's model, serial number, firmware and API revision, read by the open; none before it
    // or from a module that does not tell.
    std::optional<Zentarik::NDIDeviceIdentity> identity() const;

    // The device's operating volumes as the open read them ("Cube 0/0/-50/250/250/250", ...), in the
    // order --range counts them; empty before the open or from a module that does not tell.
    std::vector<std::string> operatingVolumes() const;
    const std::string& algorithmId() const { return m_id; }
    // Where the device is: "127.0.0.1:8765", "/dev/ttyUSB0", "simulated vega at ...".
    const std::string& where() const { return m_where; }

    // The stream's control panel (dropped by dropPanel or at the close).
    Zentarik::AlgorithmController* createPanel();
    void dropPanel();

    // No more frames are queued.
    void stopQueueing();
    void saveWorkspaceIfAsked() const;
    // Throws with the replay's first difference from the recorded session, if any.
    void failIfReplayDiverged() const;
    // Stops and closes the stream (the device gets TSTOP, then the closing COMM) and ends a capture;
    // false when the capture is incomplete (told already). Once only.
    bool close();

private:
    struct Session;
    struct Workspace;

    [[noreturn]] void fail(const std::string& message, int code = 1) const;
    void loadWorkspace();
    void chooseAlgorithm();
    void checkRateAndRange() const;
    void configure();
    void setUpNavigation();
    void checkNavigationTools(const FrameRecord& record);
    void chooseSimulation();
    void startSimulator();
    void readReplay();
    void startReplay();
    void addSampleTools();
    void checkDevice();
    std::vector<std::string> portTable() const;
    void describeDevice();
    void startCapture();
    void openStream();
    void waitForDevice();
    void startStream();
    [[noreturn]] void failedToOpen();
    void connectStream();
    // A --rom file the open could not set up ends the run (exit 1) before it streams, naming the file,
    // its port and the reason, unless --allow-missing-tools.
    void refuseMissingTools();
    void nameFoundPort();
    bool stopRequested() const;
    // Tools that --name names twice, and device names that two tools would share, refused: before the
    // open from the tool files, after it from the instruments (wired tools, names by instrument id).
    void checkToolNames(bool opened);
    NamingPlan namingPlan(std::vector<NameOption> names) const;
    void registerTool(const std::string& path, std::optional<int> port);

    const Options& m_o;
    RunnerEnvironment m_env;
    std::string m_pluginPath;
    std::unique_ptr<Workspace> m_workspace;
    std::string m_id;
    std::optional<SimulatedSystem> m_family;
    Zentarik::Properties m_config;
    std::optional<SimulatedSystem> m_simulate;
    std::vector<std::string> m_ports;
    std::string m_where;
    std::string m_gaveUp;
    Zentarik::TrackingStream* m_stream = nullptr;
    RateMeter m_rate;
    std::vector<ToolKey> m_fileTools;            // tools from files as given, named after their stems
    std::vector<NameOption> m_recordNames;       // --name options that name no file: applied to the records
    std::optional<NavigationStage> m_navigation; // with tips or a reference
    bool m_navigationChecked = false;
    std::size_t m_taken = 0;               // frames handed out
    std::optional<DeviceLinkWatch> m_link; // once the module is loaded
    // Last: torn down first, in the order the module needs.
    std::unique_ptr<Session> m_session;
    // While the stream opens; after the session, so that its thread ends before the module goes.
    std::optional<InterruptOnStop> m_openWatch;
    bool m_openFailed = false;
};

} // namespace nditrack
