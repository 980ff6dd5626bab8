// ndi-track: the host application as a person uses it. Loads the NDI plugin module through the host's
// loader, creates a stream algorithm by id, configures it from the command line or a workspace file,
// computes it (opening and starting the stream) and prints the poses it publishes. The steps with the
// plugin are the runner core's (Runner.h); here are the command line and the outputs.

#include "LiveScreen.h"
#include "Options.h"
#include "OutputFile.h"
#include "PivotCommand.h"
#include "PollSummary.h"
#include "PoseOutput.h"
#include "Runner.h"
#include "SequenceFile.h"
#include "Shortened.h"
#ifdef NDI_TRACK_WITH_IGTL
#include "IgtlWriter.h"
#endif

#include <ZentarikLib/Controller.h>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace Zentarik;
namespace fs = std::filesystem;

namespace nditrack
{
namespace
{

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
    tell(message);
    throw Failure{code};
}

fs::path executableDir()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Where the runner looks for the module and the sample tools: beside itself (installed, built).
RunnerEnvironment environment()
{
    RunnerEnvironment env;
    env.note = &tell;
    env.stopRequested = [] { return g_stop != 0; };
    if (const fs::path dir = executableDir(); !dir.empty())
    {
        env.pluginCandidates.push_back(
            (dir.parent_path() / "lib" / "ndi-track" / "libZentarikNDIPlugin.so").string());
        env.pluginCandidates.push_back((dir.parent_path() / "lib" / "libZentarikNDIPlugin.so").string());
        env.sampleRomDirs.push_back((dir.parent_path() / "share" / "ndi-track" / "roms").string());
    }
    env.pluginCandidatesText = "looked beside ndi-track in ../lib/ndi-track and ../lib";
    return env;
}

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
    bool step(Runner& runner, std::chrono::milliseconds wait, const std::string& status)
    {
        // A failed write ends the run at once: what follows could not be written either.
        if (m_output.error() != 0)
        {
            return false;
        }
        const std::vector<FrameRecord> taken = runner.take(wait);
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
        const bool framesGoOn = linkGoesOn && write(runner, taken);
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
    bool write(Runner& runner, const std::vector<FrameRecord>& frames)
    {
        for (const FrameRecord& record : frames)
        {
            if (record.polls)
            {
                m_polls = record.polls;
            }
            m_writer.frame(record);
            runner.frameWritten(record);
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
    long long m_count = 0;
    bool m_warned = false;
};

// One run of the runner, step by step: each step a member function, called in order by `run`.
class Run
{
public:
    Run(const Options& options, int argc, char** argv)
        : m_o(options), m_argc(argc), m_argv(argv), m_stdoutIsTerminal(isatty(STDOUT_FILENO) == 1),
          m_core(options, environment())
    {
    }

    int run()
    {
        try
        {
            return steps();
        }
        catch (const RunnerError& e)
        {
            tell(e.what());
            throw Failure{e.exitCode()};
        }
    }

private:
    // One line per volume: its --range index, its shape and its parameters.
    int listVolumes()
    {
        const std::vector<std::string> volumes = m_core.operatingVolumes();
        for (std::size_t i = 0; i < volumes.size(); ++i)
        {
            const std::size_t space = volumes[i].find(' ');
            std::string shape = volumes[i].substr(0, space);
            for (char& c : shape)
            {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::cout << i << ' ' << shape << ' '
                      << (space == std::string::npos ? std::string() : volumes[i].substr(space + 1)) << '\n';
        }
        std::cout.flush();
        if (volumes.empty())
        {
            std::cerr << "ndi-track: the device reported no operating volumes" << std::endl;
        }
        return m_core.close() ? 0 : 1;
    }

    int steps()
    {
        openOutput();
        checkArguments();
        m_core.checkWorkspaceTarget();
        serveIgtl();
        m_core.load();
        if (m_o.list)
        {
            listAlgorithms();
            return 0;
        }
        m_core.open();
        if (m_o.listVolumes)
        {
            return listVolumes();
        }
        if (m_o.replay && !m_o.duration)
        {
            m_duration.reset(); // the capture says when tracking is over
        }
        announce();
        track();
        finish();
        if (!m_core.close())
        {
            return 1;
        }
        // What the plugin sent while it closed: a capture cut short ends before the close.
        m_core.failIfReplayDiverged();
        if (m_sequence && m_sequence->failed())
        {
            return 1;
        }
        if (!m_core.gaveUp().empty())
        {
            std::cerr << "ndi-track: " << withWordsShortened(m_core.gaveUp()) << std::endl;
            return 1;
        }
        return 0;
    }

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
        if (m_o.record)
        {
            m_record = std::make_unique<SequenceFile>();
            std::string why;
            if (!m_record->open(*m_o.record, why))
            {
                fail("cannot record to " + *m_o.record + ": " + why);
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

    void checkArguments() const
    {
        if (m_o.gui && qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        {
            fail("--gui needs a display (DISPLAY is not set)");
        }
        m_core.checkArguments();
        if (m_o.format == OutputFormat::Table && m_o.output)
        {
            fail("--format table draws on the terminal and cannot go to a file: with -o FILE the table shows "
                 "on the terminal while FILE records CSV (or --format json)",
                 2);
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

    void listAlgorithms() const
    {
        for (const auto& [id, category] : m_core.algorithms())
        {
            std::cout << id << std::string(id.size() < 42 ? 42 - id.size() : 1, ' ') << category << '\n';
        }
    }

    // Which device made this run, from what it said at the open.
    DeviceRecord deviceRecord() const
    {
        DeviceRecord d;
        d.algorithm = m_core.algorithmId();
        d.where = m_core.where();
        if (const std::optional<NDIDeviceIdentity> identity = m_core.identity())
        {
            d.model = identity->model;
            d.serialNumber = identity->serialNumber;
            d.firmware = identity->firmware;
            d.apiRevision = identity->apiRevision;
        }
        return d;
    }

    // A CSV file cannot carry the device in its own lines without breaking its readers (pandas.read_csv):
    // FILE.device.json beside it holds the record JSON output starts with.
    void writeDeviceFile(const DeviceRecord& device) const
    {
        if (m_format != OutputFormat::Csv || !m_o.output)
        {
            return;
        }
        const std::string path = *m_o.output + ".device.json";
        std::FILE* file = std::fopen(path.c_str(), "w");
        const std::string record = deviceJson(device) + "\n";
        const bool written =
            file != nullptr && std::fwrite(record.data(), 1, record.size(), file) == record.size();
        const int error = errno;
        if (file != nullptr && std::fclose(file) != 0 && written)
        {
            tell("cannot write " + path + ": " + std::strerror(errno));
            return;
        }
        if (!written)
        {
            tell("cannot write " + path + ": " + std::strerror(error));
        }
    }

    void announce() const
    {
        if (m_core.opened())
        {
            const std::string device = deviceText(deviceRecord());
            tell("device: " +
                 (device.empty() ? std::string("(did not say its model or serial number)") : device));
        }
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

    void track()
    {
        // The table on the terminal: the output itself, or beside a file that records (-o FILE).
        std::shared_ptr<LiveScreen> screen;
        const bool recordsAndShows = m_o.output && m_stdoutIsTerminal;
        if (m_format == OutputFormat::Table || recordsAndShows)
        {
            screen =
                std::make_shared<LiveScreen>(m_format == OutputFormat::Table ? m_poses.stream() : std::cout,
                                             sameTerminal(STDOUT_FILENO, STDERR_FILENO));
            m_showing.emplace(screen);
        }
        m_writer = PoseWriter::create(m_format, m_poses.stream(),
                                      m_format == OutputFormat::Table ? screen : nullptr);
        if (m_format != OutputFormat::Table && screen)
        {
            m_writer = PoseWriter::alsoShown(std::move(m_writer), screen);
        }
        const DeviceRecord device = deviceRecord();
        m_writer->device(device);
        writeDeviceFile(device);
#ifdef NDI_TRACK_WITH_IGTL
        if (m_igtl)
        {
            m_writer = std::make_unique<IgtlWriter>(std::move(m_writer), std::move(m_igtl));
        }
#endif
        if (m_record)
        {
            auto sequence = std::make_unique<SequenceWriter>(std::move(m_writer), std::move(m_record), &tell);
            m_sequence = sequence.get();
            m_writer = std::move(sequence);
        }
        Printer printer(*m_writer, m_poses, m_duration, m_o.frames, m_o.statsSeconds,
                        [this](LinkNews& news) { return m_core.followLink(news); });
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
                goesOn = m_core.replayGoesOn();
                if (!printer.step(m_core, std::chrono::milliseconds(50), m_core.status()))
                {
                    break;
                }
                m_core.checkCapture();
            }
        }
        m_polls = printer.polls();
    }

    void trackWithPanel(Printer& printer)
    {
        int qtArgc = 1;
        char* qtArgv[] = {m_argc > 0 ? m_argv[0] : nullptr, nullptr};
        QApplication app(qtArgc, qtArgv);
        AlgorithmController* panel = m_core.createPanel();
        panel->init();
        {
            QWidget window;
            window.setWindowTitle(QString::fromStdString("ndi-track - " + m_core.algorithmId()));
            auto* layout = new QVBoxLayout(&window);
            layout->addWidget(panel);
            // Room for the table and the volume view below it.
            window.resize(880, 940);
            window.show();
            QTimer timer;
            QObject::connect(&timer, &QTimer::timeout,
                             [&]
                             {
                                 const bool goesOn = m_core.replayGoesOn();
                                 if (!printer.step(m_core, std::chrono::milliseconds(0), m_core.status()) ||
                                     !goesOn)
                                 {
                                     app.quit();
                                 }
                                 m_core.checkCapture();
                             });
            timer.start(20);
            QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
            app.exec();
            // The panel goes before its window (which would delete it as a child) and its algorithm.
            m_core.dropPanel();
        }
    }

    void finish()
    {
        if (m_poses.error() == 0)
        {
            m_writer->finish();
        }
        m_showing.reset();
        m_core.stopQueueing();
        const bool written = m_poses.close();
        m_core.saveWorkspaceIfAsked();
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
        m_core.failIfReplayDiverged();
        if (m_core.gaveUp().empty())
        {
            tell(g_stop ? "stopped; closing the stream" : "done; closing the stream");
        }
    }

    const Options& m_o;
    int m_argc;
    char** m_argv;
    const bool m_stdoutIsTerminal;

    OutputFile m_poses;
    std::unique_ptr<SequenceFile> m_record; // --record, until the writers are made
    SequenceWriter* m_sequence = nullptr;   // in m_writer
    OutputFormat m_format = OutputFormat::Csv;
    std::optional<double> m_duration;
    std::unique_ptr<PoseWriter> m_writer;
    std::optional<ShowingScreen> m_showing;   // while the live table shows
    std::optional<NDIPollStatistics> m_polls; // of the last frame received
#ifdef NDI_TRACK_WITH_IGTL
    std::unique_ptr<IgtlServer> m_igtl;
#endif
    // Last: the plugin's objects go first, the outputs after them.
    Runner m_core;
};

// `ndi-track pivot`: the stream opened as for a run, the frames to the calibration instead of a writer.
int runPivotCommand(const Options& options)
{
    Runner core(options, environment());
    try
    {
        core.checkArguments();
        core.load();
        core.open();
        const int code = runPivot(options, core, [] { return g_stop != 0; });
        core.stopQueueing();
        if (!core.close())
        {
            return 1;
        }
        return code;
    }
    catch (const RunnerError& e)
    {
        tell(e.what());
        return e.exitCode();
    }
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
        std::cerr << "ndi-track: " << withWordsShortened(error) << "\n(ndi-track --help explains the options)"
                  << std::endl;
        return 2;
    }
    if (options.help)
    {
        std::cout << helpText();
        return 0;
    }
    if (options.version)
    {
        std::cout << "ndi-track " << ZNDI_VERSION
                  << "\nplugin module: " << locatePlugin(options, environment()).value_or("not found")
                  << '\n';
        return 0;
    }
    installSignalHandlers();
    try
    {
        if (options.pivot)
        {
            return runPivotCommand(options);
        }
        return Run(options, argc, argv).run();
    }
    catch (const Failure& f)
    {
        return f.code;
    }
    catch (const std::exception& e)
    {
        std::cerr << "ndi-track: " << withWordsShortened(e.what()) << std::endl;
        return 1;
    }
}
