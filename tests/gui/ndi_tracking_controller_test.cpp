// The panel on real streams talking to the simulator (pty for the serial systems, loopback TCP for Vega).
#include "../support/NoOpStream.h"
#include "support/PanelRig.h"

#include <gui/VolumeView.h>

#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>
#include <ZentarikLib/TrackingInstrumentTable.h>

#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QSet>
#include <QSpinBox>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

using namespace Zentarik;
using namespace std::chrono_literals;
using guitest::PanelRig;
using guitest::press;

namespace
{
// The application object must exist before any widget is made, so the suite sets it up once before
// its first test.
class PanelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { guitest::app(); }
};

// Runs the GUI's events until the predicate holds or the helper gives up. On a timeout the fatal
// failure returns from this function only: the test is marked failed, but the statements after the
// call still run.
template <typename Pred> void waitFor(Pred done, const char* what)
{
    ASSERT_TRUE(guitest::processEventsUntil(done)) << "waited in vain for: " << what;
}

// Every reply 50 ms late: keeps opening and closing going while the test looks.
ndisim::Faults slowReplies()
{
    ndisim::Faults faults;
    faults.replyDelay = 50ms;
    return faults;
}

// Null when the panel has no such table, as with a stream it cannot serve; the helpers below check
// for that.
TrackingInstrumentTable* table(const QWidget& panel)
{
    return panel.findChild<TrackingInstrumentTable*>();
}

// The names in row order, which the tests compare with the order of registration. Without a table
// the list is empty.
QStringList instrumentNames(const QWidget& panel)
{
    QStringList names;
    TrackingInstrumentTable* t = table(panel);
    for (int row = 0; t && row < t->rowCount(); ++row)
        names << t->item(row, TrackingInstrumentTable::NameColumn)->text();
    return names;
}

// The record a test registers with the stream: the file name doubles as the tool's name, and the
// path points to the sample of that name.
NDITrackingInstrumentInfo tool(const std::string& file, int port = 1)
{
    NDITrackingInstrumentInfo info;
    info.name = file;
    info.path = guitest::romPath(file);
    info.port = port;
    return info;
}

// The records "TrackingTargets" of the stream's configuration holds: name, path, port.
std::vector<std::tuple<std::string, std::string, int>> storedTargets(const Stream& stream)
{
    // Reads the stream's own configuration and not the panel's labels, so a test can tell whether
    // a press reached the stream. Without the block the result is empty.
    Properties p;
    stream.configuration(&p);
    std::vector<std::tuple<std::string, std::string, int>> targets;
    if (const Properties* block = p.subProperties("TrackingTargets"))
        for (const Properties* child : block->subProperties())
        {
            // Declared inside the loop, so one record's values cannot carry over to the next.
            std::string path;
            int port = 0;
            child->param("Path", path);
            child->param("Port", port);
            targets.emplace_back(child->name(), path, port);
        }
    return targets;
}

// Finds a label by its exact text. isVisibleTo asks whether it would show if the panel did, so
// this also works on a panel that was never shown, and a hidden label counts as absent.
QLabel* labelWithText(const QWidget& panel, const QString& text)
{
    for (auto* label : panel.findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(&panel))
            return label;
    return nullptr;
}

// The stream's state as the panel says it.
QString stateText(const QWidget& panel)
{
    // A missing or hidden label gives a text that no state has, so a comparison fails with a
    // readable message and a wait just goes on.
    auto* label = panel.findChild<QLabel*>("stateLabel");
    return label && label->isVisibleTo(&panel) ? label->text() : QString("(no state label)");
}

// Why the last open failed, as the panel says it; empty while it says nothing.
QString openFailureText(const QWidget& panel)
{
    auto* label = panel.findChild<QLabel*>("openFailureLabel");
    return label && label->isVisibleTo(&panel) ? label->text() : QString();
}

// Looks the row up by id on each call. Rows come and go with open and close, so the waits call
// this again instead of keeping the item.
QTableWidgetItem* positionOf(const QWidget& panel, const QString& id)
{
    TrackingInstrumentTable* t = table(panel);
    for (int row = 0; t && row < t->rowCount(); ++row)
        if (t->item(row, TrackingInstrumentTable::IdColumn)->text() == id)
            return t->item(row, TrackingInstrumentTable::PositionColumn);
    return nullptr;
}

// A position that a frame gave: neither the dash nor the origin of an identity matrix.
bool isTrackedPosition(const QTableWidgetItem* item)
{
    // Accepts null, so it can be polled before the row exists. The origin is excluded because an
    // identity matrix shown as a pose would print exactly that.
    return item && item->text() != "-" && item->text() != "0.0, 0.0, 0.0";
}
} // namespace

// Pins the layout by position: the order of the panel's children, the two buttons in the grid, and
// the texts and enabled states before anything was opened.
TEST_F(PanelTest, ClosedPanelLayoutTextsAndParameters)
{
    PanelRig<SystemType::PolarisVega> r;
    NDITrackingController& panel = r.createPanel();

    auto* main = qobject_cast<QVBoxLayout*>(panel.layout());
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->count(), 5);
    auto* general = qobject_cast<QGroupBox*>(main->itemAt(0)->widget());
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->title(), "General");
    EXPECT_NE(qobject_cast<PropertiesWidget*>(main->itemAt(1)->widget()), nullptr);
    // From here the order is Add Tracker button, list of geometries, then the splitter with table
    // and volume view.
    EXPECT_EQ(main->itemAt(2)->widget(), r.addTrackerButton());
    EXPECT_EQ(main->itemAt(3)->widget()->objectName(), "geometryContainer");
    // The table, and below it the volume view, share the rest of the panel.
    auto* splitter = qobject_cast<QSplitter*>(main->itemAt(4)->widget());
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_EQ(splitter->widget(0), table(panel));
    EXPECT_EQ(splitter->widget(1)->objectName(), "volumeView");

    auto* grid = qobject_cast<QGridLayout*>(general->layout());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->itemAtPosition(0, 0)->widget(), r.connectionButton());
    EXPECT_EQ(grid->itemAtPosition(0, 1)->widget(), r.startButton());

    EXPECT_EQ(r.connectionButton()->text(), "Open Connection");
    EXPECT_TRUE(r.connectionButton()->isEnabled());
    EXPECT_EQ(r.startButton()->text(), "Start");
    // Start needs an open connection, while tools can be added only without one; the other tests
    // check that these two buttons swap with the state.
    EXPECT_FALSE(r.startButton()->isEnabled());
    EXPECT_EQ(r.addTrackerButton()->text(), "Add Tracker ...");
    EXPECT_TRUE(r.addTrackerButton()->isEnabled());
    EXPECT_TRUE(guitest::geometryLabels(panel).isEmpty());
    EXPECT_EQ(table(panel)->rowCount(), 0);
    // The activation box can be edited and the tracking columns are shown; the tests that switch a
    // tool off or read positions need both options.
    EXPECT_EQ(table(panel)->options(),
              InstrumentTableOption::EditableActivation | InstrumentTableOption::ShowTrackingData);

    // The stream's parameters, with its labels and the names split into words.
    ASSERT_NE(labelWithText(panel, "IP address"), nullptr);
    // Each parameter's label has its edit field as buddy, which is how the tests get from a
    // visible text to the widget behind it.
    auto* address = qobject_cast<QLineEdit*>(labelWithText(panel, "IP address")->buddy());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), "127.0.0.1");
    EXPECT_NE(labelWithText(panel, "Binary Query Mode"), nullptr);
    EXPECT_EQ(labelWithText(panel, "Tracking Targets"), nullptr) << "hidden block";
}

// Two kinds of field, a check box and a spin box, are changed in the panel, and the result is read
// back from the stream.
TEST_F(PanelTest, ParameterEditsReachTheStream)
{
    PanelRig<SystemType::PolarisVega> r;
    NDITrackingController& panel = r.createPanel();
    auto* binary = qobject_cast<QCheckBox*>(labelWithText(panel, "Binary Query Mode")->buddy());
    ASSERT_NE(binary, nullptr);
    ASSERT_TRUE(binary->isChecked());
    // The space key toggles the box as a user would, so the change passes through the widget's
    // signals.
    QTest::keyClick(binary, Qt::Key_Space);
    Properties p;
    r.rig.stream->configuration(&p);
    // Starts as true, the opposite of what is expected, so a call that left it untouched could not
    // pass.
    bool value = true;
    ASSERT_TRUE(p.param("binaryQueryMode", value));
    EXPECT_FALSE(value);

    auto* port = qobject_cast<QSpinBox*>(labelWithText(panel, "Hardware Port")->buddy());
    ASSERT_NE(port, nullptr);
    // One above the simulator's port: the value must differ from the present one, or the spin box
    // would signal no change. Nothing is opened here, so no listener is needed on it.
    port->setValue(port->value() + 1);
    EXPECT_EQ(r.rig.stream->hardwareIPPort(), r.rig.tracker.port() + 1);
}

// Closed -> opening -> open -> started -> open -> closing -> closed, all from the buttons. A reply delay
// keeps the device busy, so that the opening and closing states last while the test looks at them.
TEST_F(PanelTest, ButtonsThroughTheStates)
{
    // The tools are registered before the panel is made, so their labels must be there from the
    // start and not by way of a change signal.
    PanelRig<SystemType::PolarisSerial> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    r.rig.stream->registerTool(tool("tool_8700340.rom"));
    NDITrackingController& panel = r.createPanel();
    EXPECT_EQ(guitest::geometryLabels(panel), QStringList({"Instrument Geometry: tool_8700339.rom",
                                                           "Instrument Geometry: tool_8700340.rom"}));
    EXPECT_EQ(stateText(panel), "State: closed");

    // The delay must be in place before the press, otherwise the open could be over before the
    // checks on the opening state.
    r.rig.sim().setFaults(slowReplies());
    press(r.connectionButton());
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Opening) << "the panel does not wait for the open";
    EXPECT_EQ(r.connectionButton()->text(), "Initializing...");
    EXPECT_EQ(stateText(panel), "State: opening");
    EXPECT_TRUE(r.connectionButton()->isEnabled());
    EXPECT_FALSE(r.startButton()->isEnabled());
    EXPECT_TRUE(r.addTrackerButton()->isEnabled());

    // Still opening: a second press asks for another open, which the stream refuses; nothing changes.
    QApplication::processEvents();
    ASSERT_EQ(r.rig.stream->currentState(), Stream::State::Opening);
    // The button stays enabled while opening, so this press really arrives; the count of
    // "Connecting to" lines further down proves that it started nothing.
    press(r.connectionButton());
    EXPECT_EQ(r.connectionButton()->text(), "Initializing...");

    waitFor([&] { return r.connectionButton()->text() == "Close Connection"; }, "the open to finish");
    // The delay has done its work; full speed again for the table, start and stop.
    r.rig.sim().setFaults(ndisim::Faults{});
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Open) << r.rig.log.dump();
    EXPECT_EQ(stateText(panel), "State: open");
    EXPECT_TRUE(openFailureText(panel).isEmpty()) << openFailureText(panel).toStdString();
    EXPECT_TRUE(r.startButton()->isEnabled());
    EXPECT_EQ(r.startButton()->text(), "Start");
    EXPECT_FALSE(r.addTrackerButton()->isEnabled());
    // Waited for separately, since the rows may follow the button's text by some events.
    waitFor([&] { return table(panel)->rowCount() == 2; }, "both tools in the table");
    EXPECT_EQ(instrumentNames(panel), QStringList({"tool_8700339.rom", "tool_8700340.rom"}));
    EXPECT_EQ(r.rig.log.countContaining("Connecting to"), 1u) << "the second press opened nothing\n"
                                                              << r.rig.log.dump();

    // Start and stop are synchronous.
    press(r.startButton());
    // Checked right after the press with no wait between, which holds only because start returns
    // once the stream runs.
    EXPECT_TRUE(r.rig.stream->isStateOneOf({Stream::State::Running}));
    EXPECT_EQ(r.startButton()->text(), "Stop");
    EXPECT_EQ(stateText(panel), "State: tracking");
    EXPECT_EQ(r.connectionButton()->text(), "Close Connection");
    EXPECT_GE(Zentarik::test::indexOf(r.rig.commands(), "TSTART:"), 0);
    // A zero wait only looks at the commands received so far. The waiting is left to waitFor,
    // which keeps the GUI's events going meanwhile.
    waitFor([&] { return r.rig.sim().waitForCommand("BX", 0ms, 3); }, "polling");
    press(r.startButton());
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Open);
    EXPECT_EQ(r.startButton()->text(), "Start");
    EXPECT_EQ(stateText(panel), "State: open");
    EXPECT_GE(Zentarik::test::indexOf(r.rig.commands(), "TSTOP:"), 0);

    // Slow again, so that the closing state lasts long enough to be read.
    r.rig.sim().setFaults(slowReplies());
    press(r.connectionButton());
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Closing);
    EXPECT_EQ(r.connectionButton()->text(), "Closing...");
    EXPECT_EQ(stateText(panel), "State: closing");
    EXPECT_TRUE(r.connectionButton()->isEnabled());
    waitFor([&] { return r.connectionButton()->text() == "Open Connection"; }, "the close to finish");
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Closed);
    EXPECT_EQ(stateText(panel), "State: closed");
    // The failure label must stay empty here: reaching the closed state by a close is different
    // from falling back to it after a failed open.
    EXPECT_TRUE(openFailureText(panel).isEmpty()) << "a close is no failed open";
    EXPECT_FALSE(r.startButton()->isEnabled());
    EXPECT_EQ(r.startButton()->text(), "Start");
    EXPECT_TRUE(r.addTrackerButton()->isEnabled());
    waitFor([&] { return table(panel)->rowCount() == 0; }, "the table to empty");
}

// The state changes on a worker thread: the panel and its table change only once the GUI thread runs.
// A geometry the device refuses is shown refused with the reason once the open is through; the one
// that went stays as it was loaded.
TEST_F(PanelTest, ARefusedGeometryShowsItsReason)
{
    // One tool whose upload is refused: the open must still succeed, the label must carry the
    // reason, and a later open without the fault must take the reason away.
    PanelRig<SystemType::PolarisSerial> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    ndisim::Faults refuse;
    // The simulator answers this command with error 0x40, which the label shows as ERROR40 with
    // its meaning in words.
    refuse.errorFor["PVWR"] = 0x40;
    NDITrackingController& panel = r.createPanel();
    r.rig.sim().setFaults(refuse);
    press(r.connectionButton());
    waitFor([&] { return r.connectionButton()->text() == "Close Connection"; }, "the open to finish");
    // A second wait, because the label may be updated after the button.
    waitFor([&] { return guitest::geometryLabels(panel).join("").contains("refused"); }, "the refusal shown");
    EXPECT_EQ(guitest::geometryLabels(panel),
              QStringList({"Instrument Geometry: tool_8700339.rom - refused: the device answered ERROR40 "
                           "(Tool definition file error)"}));
    // With the fault gone, close and open again: the file is uploaded anew at each open, so the
    // label goes back to its plain text.
    r.rig.sim().setFaults(ndisim::Faults{});
    press(r.connectionButton());
    waitFor([&] { return r.connectionButton()->text() == "Open Connection"; }, "the close");
    press(r.connectionButton());
    waitFor([&] { return r.connectionButton()->text() == "Close Connection"; }, "the second open");
    EXPECT_EQ(guitest::geometryLabels(panel), QStringList({"Instrument Geometry: tool_8700339.rom"}))
        << "loaded this time";
    press(r.connectionButton());
    waitFor([&] { return r.connectionButton()->text() == "Open Connection"; }, "the last close");
}

// Opens, starts and closes the stream from other threads and checks each time that no widget
// changed until the GUI thread ran its events.
TEST_F(PanelTest, StateChangesOnAnotherThreadAreQueued)
{
    // Declared first, so that it is watching before any widget of the panel exists and until after
    // the panel is gone.
    guitest::GuiThreadWatch watch;
    PanelRig<SystemType::PolarisVega> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    r.rig.stream->registerTool(tool("tool_8700449.rom"));
    NDITrackingController& panel = r.createPanel();
    // Handles what creating the panel left in the queue, so the later checks see only what the
    // worker's calls cause.
    QApplication::processEvents();

    bool opened = false;
    // join blocks the GUI thread, so no event runs during the open. Had a slot run directly on the
    // worker, the button's text would already be different in the checks below.
    std::thread([&] { opened = r.rig.stream->open(); }).join();
    ASSERT_TRUE(opened) << r.rig.log.dump();
    EXPECT_EQ(r.connectionButton()->text(), "Open Connection") << "changed off the GUI thread";
    EXPECT_EQ(table(panel)->rowCount(), 0) << "changed off the GUI thread";
    // Button and table are asked for together, as the two may be refreshed by separate events.
    waitFor([&]
            { return r.connectionButton()->text() == "Close Connection" && table(panel)->rowCount() == 2; },
            "the queued refresh");
    EXPECT_TRUE(r.startButton()->isEnabled());

    bool started = false;
    std::thread([&] { started = r.rig.stream->start(); }).join();
    ASSERT_TRUE(started);
    EXPECT_EQ(r.startButton()->text(), "Start");
    waitFor([&] { return r.startButton()->text() == "Stop"; }, "the queued refresh");
    // Frames arrive on the stream's worker thread.
    waitFor([&] { return isTrackedPosition(table(panel)->item(0, TrackingInstrumentTable::PositionColumn)); },
            "a tracked pose in the table");

    // The same check for the close: the old text must still stand after the join and give way once
    // events run.
    std::thread([&] { r.rig.stream->close(); }).join();
    EXPECT_EQ(r.connectionButton()->text(), "Close Connection");
    waitFor([&]
            { return r.connectionButton()->text() == "Open Connection" && table(panel)->rowCount() == 0; },
            "the queued refresh");

    // Covers what the text checks cannot: widget events delivered on another thread, and Qt's own
    // warnings about threads.
    EXPECT_EQ(watch.offThreadWidgetEvents(), 0);
    EXPECT_TRUE(watch.threadWarnings().isEmpty()) << watch.threadWarnings().join("\n").toStdString();
}

// The device goes away while tracking and comes back on the same port: the panel says so in the runner's
// words, counts the attempts, and shows no made-up positions meanwhile.
TEST_F(PanelTest, LostDeviceAndItsReturnInWords)
{
    // The simulator is stopped while the stream tracks and a new one takes over its port. Text,
    // table and stream state are checked before, during and after the gap.
    PanelRig<SystemType::PolarisVega> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    NDITrackingController& panel = r.createPanel();
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open" && table(panel)->rowCount() == 1; }, "the open");
    press(r.startButton());
    EXPECT_EQ(stateText(panel), "State: tracking");
    waitFor([&] { return isTrackedPosition(positionOf(panel, "ndi-polaris-8700339")); }, "a tracked pose");

    // Read before the stop, because the simulator that replaces this one has to listen on the same
    // port for the stream to find it.
    const auto port = static_cast<std::uint16_t>(r.rig.tracker.port());
    r.rig.tracker.stop();
    // Waiting for the second attempt shows that the count goes up, not just that a first attempt
    // was announced.
    waitFor([&] { return stateText(panel).endsWith("; reconnecting (attempt 2)"); }, "a second attempt");
    const NDIDeviceLink link = r.rig.stream->deviceLink();
    // Cuts the text before "; reconnecting" and compares the rest with the cause the stream
    // reports, so the test does not depend on the exact words of that cause.
    EXPECT_EQ(stateText(panel).left(stateText(panel).indexOf("; reconnecting")),
              "State: device lost: " + QString::fromUtf8(link.cause))
        << stateText(panel).toStdString();
    EXPECT_NE(std::string(link.cause), "");
    EXPECT_EQ(r.rig.stream->currentState(), Stream::State::Running) << "the stream stays started";
    // The old position must not stay on display: the dash replaces it and the tooltip gives the
    // reason.
    waitFor([&] { return positionOf(panel, "ndi-polaris-8700339")->text() == "-"; },
            "the dash of a lost tool");
    EXPECT_EQ(positionOf(panel, "ndi-polaris-8700339")->toolTip(), "missing");

    ndisim::Simulator restarted(Zentarik::test::simulatorConfig(SystemType::PolarisVega));
    ASSERT_TRUE(restarted.listenTcp("127.0.0.1", port).has_value());
    // The state keeps the word "reconnected" after the return, so this wait cannot be met by the
    // plain tracking state from before the loss.
    waitFor([&] { return stateText(panel) == "State: tracking; reconnected"; }, "the device back");
    waitFor([&] { return isTrackedPosition(positionOf(panel, "ndi-polaris-8700339")); }, "a pose again");
    EXPECT_TRUE(positionOf(panel, "ndi-polaris-8700339")->toolTip().isEmpty());

    press(r.startButton());
    EXPECT_EQ(stateText(panel), "State: open");
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: closed"; }, "the close");
    // Losing a device during tracking is no failed open, so the failure label has to be empty even
    // after all the vain attempts.
    EXPECT_TRUE(openFailureText(panel).isEmpty()) << openFailureText(panel).toStdString();
}

namespace
{
// How an open fails, and the line it fails with (the last error it logs).
struct FailedOpen
{
    const char* what;
    // Just one of the three functions is set in each case; which one it is selects the system type
    // the test builds its rig for.
    std::function<void(PanelRig<SystemType::PolarisSerial>&)> arrangeSerial;
    std::function<void(PanelRig<SystemType::PolarisVega>&)> arrangeVega;
    std::function<void(PanelRig<SystemType::Aurora>&)> arrangeAurora;
    std::string reason;
    bool quietLog; // nothing passes the log's level: the panel still knows why
};

// Presses Open on a rig arranged to fail, then checks the reason, the state and the buttons. The
// reason must also match the log's last error, or, in the quiet case, appear although the log
// stayed empty.
template <SystemType Type> void expectFailedOpenInThePanel(PanelRig<Type>& r, const FailedOpen& c)
{
    NDITrackingController& panel = r.createPanel();
    // The level is global to the process, so it is saved here and put back after the wait. A
    // timeout in waitFor does not skip that, as it returns from waitFor alone.
    const int level = Log::g_globalLevel.load();
    // One above Error, so that even errors are filtered out and the panel cannot be taking its
    // text from the log.
    if (c.quietLog)
        Log::g_globalLevel = Log::Error + 1;
    press(r.connectionButton());
    // The reason comes with the failure; the buttons follow with the state change after it.
    waitFor(
        [&]
        { return !openFailureText(panel).isEmpty() && r.connectionButton()->text() == "Open Connection"; },
        "the reason of the failed open");
    Log::g_globalLevel = level;
    EXPECT_EQ(openFailureText(panel), QString::fromStdString("Could not open the connection: " + c.reason))
        << r.rig.log.dump();
    EXPECT_EQ(stateText(panel), "State: closed");
    EXPECT_EQ(r.connectionButton()->text(), "Open Connection");
    EXPECT_FALSE(r.startButton()->isEnabled());
    if (c.quietLog)
        EXPECT_EQ(r.rig.log.size(), 0u) << r.rig.log.dump();
    else
    {
        // The line shown is the last error the stream logged.
        std::string lastError;
        // Each match overwrites the one before, which leaves the last error of the stream's
        // category; later lines of other levels or categories do not count.
        for (const auto& e : r.rig.log.entries())
            if (e.category == "NDI" && e.level == Log::Error)
                lastError = e.message;
        EXPECT_EQ(lastError, c.reason) << r.rig.log.dump();
    }
}
} // namespace

// Runs each way of failing on a fresh rig. The Vega case goes on to a successful open, to see the
// reason disappear.
TEST_F(PanelTest, FailedOpenShowsTheLastErrorLine)
{
    // The generic lambdas take whichever rig their field is declared for. The last two cases
    // differ only in the log level, so their reason must be the same text.
    const FailedOpen cases[] = {
        {"a serial device that went away", [](auto& r) { r.rig.tracker.stop(); }, nullptr, nullptr,
         "Failed to probe device!", false},
        {"nobody listening", nullptr, [](auto& r) { r.rig.tracker.stop(); }, nullptr,
         "Cause: the connection was refused (nothing listens on that port)", false},
        {"an Aurora with no sensor plugged in", nullptr, nullptr, [](auto&) {},
         "No sensor is plugged into the Aurora: plug a sensor in and open again", false},
        {"the same, with the log filtered", nullptr, nullptr, [](auto&) {},
         "No sensor is plugged into the Aurora: plug a sensor in and open again", true},
    };
    for (const FailedOpen& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.arrangeSerial)
        {
            PanelRig<SystemType::PolarisSerial> r;
            c.arrangeSerial(r);
            expectFailedOpenInThePanel(r, c);
        }
        else if (c.arrangeVega)
        {
            PanelRig<SystemType::PolarisVega> r;
            // Taken before the simulator is stopped, for the one that listens in its place
            // afterwards.
            const auto port = static_cast<std::uint16_t>(r.rig.tracker.port());
            c.arrangeVega(r);
            expectFailedOpenInThePanel(r, c);
            // The device back, the next open succeeds and the reason goes.
            ndisim::Simulator restarted(Zentarik::test::simulatorConfig(SystemType::PolarisVega));
            ASSERT_TRUE(restarted.listenTcp("127.0.0.1", port).has_value());
            press(r.connectionButton());
            // Checked at once after the press: the old reason must go when the new open begins,
            // not when it succeeds.
            EXPECT_TRUE(openFailureText(*r.panel).isEmpty()) << "an open in progress has not failed";
            waitFor([&] { return stateText(*r.panel) == "State: open"; }, "the open");
            EXPECT_TRUE(openFailureText(*r.panel).isEmpty()) << openFailureText(*r.panel).toStdString();
            // Closed before the end of the block, where the restarted simulator is destroyed
            // before the rig.
            r.rig.stream->close();
        }
        else
        {
            ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(SystemType::Aurora);
            // The false leaves the one sensor unplugged. This has to be in the configuration the
            // rig is built from, so this case's arrange function has nothing to do.
            config.device.sensors = {Zentarik::test::auroraSensor(1, "610029", false)};
            PanelRig<SystemType::Aurora> r(config);
            c.arrangeAurora(r);
            expectFailedOpenInThePanel(r, c);
        }
    }
}

// What the device says of each tool decides between a position and a dash: no frame yet, seen, missing,
// disabled.
TEST_F(PanelTest, ToolWithoutPoseShowsADash)
{
    // Tools are counted from 0 in upload order, so 1 is the second file and 2 the third. Both
    // periods start at 0 and end at the largest 32-bit value, so the conditions hold for the whole
    // run.
    ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(SystemType::PolarisVega);
    // Tools in upload order: the first seen, the second never, the third disabled by the device.
    config.device.periods = {{1, ndisim::ToolCondition::Missing, 0, 0xFFFFFFFFu},
                             {2, ndisim::ToolCondition::Disabled, 0, 0xFFFFFFFFu}};
    PanelRig<SystemType::PolarisVega> r(config);
    for (const char* file : {"tool_8700339.rom", "tool_8700340.rom", "tool_8700449.rom"})
        r.rig.stream->registerTool(tool(file));
    NDITrackingController& panel = r.createPanel();
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open" && table(panel)->rowCount() == 3; }, "the open");
    // Open but not started: the rows exist, and the tooltip tells this dash apart from that of a
    // tool the device reports as missing.
    for (const char* id : {"ndi-polaris-8700339", "ndi-polaris-8700340", "ndi-polaris-8700449"})
    {
        SCOPED_TRACE(id);
        ASSERT_NE(positionOf(panel, id), nullptr);
        EXPECT_EQ(positionOf(panel, id)->text(), "-") << "open, no frame yet";
        EXPECT_EQ(positionOf(panel, id)->toolTip(), "no frame yet");
    }

    press(r.startButton());
    waitFor([&] { return isTrackedPosition(positionOf(panel, "ndi-polaris-8700339")); }, "a tracked pose");
    // Let more frames (and the table's own refreshes) come: the dashes stay.
    const std::size_t polls = Zentarik::test::linesWithPrefix(r.rig.commands(), "BX:").size();
    // Ten polls beyond those already sent: if 4 BX lines were logged, this waits for the 14th. A
    // dash that was only there until the first frames would be gone by then.
    waitFor([&] { return r.rig.sim().waitForCommand("BX", 0ms, polls + 10); }, "more frames");
    QApplication::processEvents();
    struct Expected
    {
        const char* id;
        const char* text; // nullptr: a tracked position
        const char* toolTip;
    };
    for (const Expected& e :
         {Expected{"ndi-polaris-8700339", nullptr, ""}, Expected{"ndi-polaris-8700340", "-", "missing"},
          Expected{"ndi-polaris-8700449", "-", "disabled"}})
    {
        SCOPED_TRACE(e.id);
        const QTableWidgetItem* item = positionOf(panel, e.id);
        ASSERT_NE(item, nullptr);
        if (e.text)
            EXPECT_EQ(item->text(), e.text);
        else
            EXPECT_TRUE(isTrackedPosition(item)) << item->text().toStdString();
        // The tracked tool must have an empty tooltip, so the earlier "no frame yet" has to be
        // cleared by the first pose.
        EXPECT_EQ(item->toolTip(), e.toolTip);
    }
    r.rig.stream->stop();
    r.rig.stream->close();
}

// The same stored configuration is given to a Vega and to an Aurora stream. It takes effect
// without an open, and the label's form depends on the system type.
TEST_F(PanelTest, StoredTrackingTargetsGiveOneLabelEach)
{
    // Builds the block as storedTargets reads it: one child per tool, named after the file, with
    // its path and port.
    auto stored = []
    {
        Properties p;
        Properties* targets = p.addSubProperties("TrackingTargets");
        for (const auto& [file, port] : {std::pair{"tool_8700339.rom", 3}, std::pair{"tool_8700340.rom", 4}})
        {
            Properties* child = targets->addSubProperties(file);
            child->setParam("Path", guitest::romPath(file));
            child->setParam("Port", port);
        }
        return p;
    };
    {
        // Polaris: the stored ports 3 and 4 are left out of the labels.
        PanelRig<SystemType::PolarisVega> r;
        const Properties p = stored();
        r.rig.stream->configure(&p);
        EXPECT_EQ(
            guitest::geometryLabels(r.createPanel()),
            QStringList({"Instrument Geometry: tool_8700339.rom", "Instrument Geometry: tool_8700340.rom"}));
    }
    {
        // Aurora: a tool file belongs to a port, so the label names it.
        PanelRig<SystemType::Aurora> r;
        const Properties p = stored();
        r.rig.stream->configure(&p);
        EXPECT_EQ(guitest::geometryLabels(r.createPanel()),
                  QStringList({"Instrument Geometry: tool_8700339.rom   Port: 3",
                               "Instrument Geometry: tool_8700340.rom   Port: 4"}));
    }
}

// Two presses, one answered with a file and one cancelled, then an open to see that the chosen
// file is what reaches the device.
TEST_F(PanelTest, PolarisAddTrackerRegistersTheChosenFileAndNothingWhenCancelled)
{
    PanelRig<SystemType::PolarisVega> r;
    NDITrackingController& panel = r.createPanel();
    const std::string rom = guitest::romPath("tool_8700339.rom");
    // The answers are used in order, one per request; the empty string stands for a cancelled
    // dialog.
    guitest::ScriptedFileChooser chooser({QString::fromStdString(rom), QString()});

    press(r.addTrackerButton());
    ASSERT_EQ(chooser.requests().size(), 1u);
    // The request's details are pinned as well: parent, key, caption and filter decide what dialog
    // the user gets.
    EXPECT_EQ(chooser.requests()[0].parent, &panel);
    EXPECT_EQ(chooser.requests()[0].key, "Tracker");
    EXPECT_EQ(chooser.requests()[0].caption, "Select Geometry file");
    EXPECT_EQ(chooser.requests()[0].filter, "Geometry files (*.rom)");
    EXPECT_EQ(guitest::geometryLabels(panel), QStringList({"Instrument Geometry: tool_8700339.rom"}));
    // Named after the file's stem, as the runner names a tool given on its command line.
    using Target = std::tuple<std::string, std::string, int>;
    EXPECT_EQ(storedTargets(*r.rig.stream), (std::vector<Target>{{"tool_8700339", rom, 1}}));

    // Cancelled: no empty record, no label.
    press(r.addTrackerButton());
    // The second request shows that the press did ask, so the unchanged counts below come from the
    // cancelling and not from a press that did nothing.
    EXPECT_EQ(chooser.requests().size(), 2u);
    EXPECT_EQ(guitest::geometryLabels(panel).size(), 1);
    EXPECT_EQ(storedTargets(*r.rig.stream).size(), 1u);

    // The registered file is set up at the next open: one handle, one tool.
    press(r.connectionButton());
    waitFor([&]
            { return r.connectionButton()->text() == "Close Connection" && table(panel)->rowCount() == 1; },
            "the open, and the tool in the table");
    EXPECT_EQ(table(panel)->item(0, TrackingInstrumentTable::IdColumn)->text(), "ndi-polaris-8700339");
    // One port handle requested means that the cancelled press left no second tool behind for the
    // open to set up.
    EXPECT_EQ(Zentarik::test::linesWithPrefix(r.rig.commands(), "PHRQ:").size(), 1u);
    EXPECT_FALSE(r.addTrackerButton()->isEnabled());
}

namespace
{
// Fills in the dialog that the next press opens, then closes it with `closeKey` (Escape) or "OK".
void answerRomDialog(const QString& file, int port, bool escape)
{
    // Has to be called before the press: the modal dialog runs its own event loop inside that
    // press, and the timer queued here fires there.
    QTimer::singleShot(0,
                       [=]
                       {
                           // Stays null until a modal widget is active; the predicate assigns it
                           // on each look, so the dialog need not be up when the timer fires.
                           QWidget* dialog = nullptr;
                           guitest::processEventsUntil(
                               [&] { return (dialog = QApplication::activeModalWidget()) != nullptr; });
                           ASSERT_NE(dialog, nullptr);
                           EXPECT_EQ(dialog->windowTitle(), "Load Geometry from ROM file");
                           EXPECT_EQ(dialog->parentWidget(), nullptr);
                           auto* field = dialog->findChild<QLineEdit*>();
                           // Cleared first, since the typed path would otherwise be added to
                           // whatever the field already holds.
                           field->clear();
                           QTest::keyClicks(field, file);
                           dialog->findChild<QSpinBox*>()->setValue(port);
                           if (escape)
                               QTest::keyClick(dialog, Qt::Key_Escape);
                           else
                               for (auto* b : dialog->findChildren<QPushButton*>())
                                   if (b->text() == "OK")
                                       QTest::mouseClick(b, Qt::LeftButton);
                       });
}
} // namespace

// Unlike Polaris, Aurora asks for file and port in a dialog of its own. One valid file and two
// that must be refused go through it.
TEST_F(PanelTest, AuroraAddTrackerTakesFileAndPortFromTheDialog)
{
    PanelRig<SystemType::Aurora> r;
    NDITrackingController& panel = r.createPanel();
    const std::string rom = guitest::romPath("tool_8700340.rom");

    // Closed with Escape, and the tool is expected to be registered all the same: the dialog's
    // values count however it is closed.
    answerRomDialog(QString::fromStdString(rom), 3, true);
    press(r.addTrackerButton());
    using Target = std::tuple<std::string, std::string, int>;
    EXPECT_EQ(storedTargets(*r.rig.stream), (std::vector<Target>{{"tool_8700340", rom, 3}}));
    EXPECT_EQ(guitest::geometryLabels(panel),
              QStringList({"Instrument Geometry: tool_8700340.rom   Port: 3"}));
    // The message is compared character by character, including the missing space before "For
    // port".
    EXPECT_EQ(r.rig.log.count(Log::Information, "NDITrackingController",
                              "Loaded rom file : " + rom + "For port: 3"),
              1u)
        << r.rig.log.dump();

    // Not an existing file: an error, nothing registered, no label.
    r.rig.log.clear();
    // The path is built from the samples' folder but no such file exists there. OK is clicked this
    // time, so both ways of closing the dialog are covered.
    answerRomDialog(QString::fromStdString(guitest::romPath("missing.rom")), 5, false);
    press(r.addTrackerButton());
    EXPECT_EQ(r.rig.log.count(Log::Error, "NDITrackingController", "Failed to add instrument geometry"), 1u);
    EXPECT_EQ(storedTargets(*r.rig.stream).size(), 1u);
    EXPECT_EQ(guitest::geometryLabels(panel).size(), 1);

    // A folder is no geometry file either.
    answerRomDialog(QString(ZNDI_TEST_DATA_DIR), 5, false);
    press(r.addTrackerButton());
    // The count is 2 because the log was not cleared after the previous refusal.
    EXPECT_EQ(r.rig.log.count(Log::Error, "NDITrackingController", "Failed to add instrument geometry"), 2u);
    EXPECT_EQ(storedTargets(*r.rig.stream).size(), 1u);
}

namespace
{
// A tracking stream that is not an NDI stream.
class OtherStream : public zndi::test::NoOpStream<TrackingStream>
{
public:
    // Only a name is needed: the panel has to turn this stream away by its type before it uses
    // anything else of it.
    OtherStream() : NoOpStream("other") {}
    ~OtherStream() override { close(); }
};

// An NDI stream of none of the three system types.
class OtherNdiStream : public zndi::test::NoOpStream<NDITrackingStream>
{
public:
    OtherNdiStream() : NoOpStream("other NDI") {}
    // Closing belongs in this destructor: once it has finished, virtual calls no longer reach this
    // class's overrides such as isInitialized.
    ~OtherNdiStream() override { close(); }
    // Initialized means any state other than closed, opening and closing, so a running stream
    // counts too.
    bool isInitialized() const override
    {
        return !isStateOneOf({State::Closed, State::Opening, State::Closing});
    }
    // The interface demands a rate; a fixed 0 and an ignored setter are enough, as no test with
    // this stream depends on it.
    int measurementRate() const override { return 0; }
    void setMeasurementRate(int) override {}
};
} // namespace

// A stream of the wrong type must leave the panel without children, layout or connections, and log
// one error for it.
TEST_F(PanelTest, WrongStreamGivesAnEmptyPanelAndOneError)
{
    Zentarik::test::LogLines log;
    OtherStream stream;
    // Stream, algorithm and panel are declared in the order in which each needs the one before, so
    // they are destroyed in reverse and the panel never outlives its stream.
    guitest::HeldStreamAlgorithm algorithm(&stream);
    NDITrackingController panel(&algorithm);
    panel.init();

    std::size_t errors = 0;
    for (const auto& e : log.entries())
        if (e.category == "NDITrackingController")
        {
            // Anything the panel logs at another level fails here, so the count below is of errors
            // alone.
            EXPECT_EQ(e.level, Log::Error) << e.message;
            ++errors;
        }
    EXPECT_EQ(errors, 1u) << log.dump();
    EXPECT_TRUE(panel.findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(panel.layout(), nullptr);
    // With no slot connected, later state changes of the stream cannot reach this unfinished
    // panel.
    EXPECT_EQ(stream.signalStateChanged.numConnections(), 0u);

    // An algorithm without a stream (not computed yet) is the same case.
    guitest::HeldStreamAlgorithm none(nullptr);
    NDITrackingController empty(&none);
    empty.init();
    EXPECT_TRUE(empty.findChildren<QWidget*>().isEmpty());
}

// This stream passes as an NDI stream, so the panel is built, but it is of no system type for
// which a tool could be registered.
TEST_F(PanelTest, OtherNdiStreamOnlyWarnsOnAddTracker)
{
    Zentarik::test::LogLines log;
    OtherNdiStream stream;
    guitest::HeldStreamAlgorithm algorithm(&stream);
    NDITrackingController panel(&algorithm);
    panel.init();
    panel.show();
    // Holds an answer that must never be used; an empty request list proves that the warning came
    // before any dialog.
    guitest::ScriptedFileChooser chooser({"/should/not/be/asked.rom"});
    press(guitest::button(panel, "addTrackerButton"));
    EXPECT_EQ(log.count(Log::Warning, "NDITrackingController",
                        "Tool registration only available for Polaris and Aurora tracking systems."),
              1u);
    EXPECT_TRUE(chooser.requests().empty());
    EXPECT_TRUE(guitest::geometryLabels(panel).isEmpty());
}

// Counts the connections on the stream's signals before and after the panel goes. A slot left
// behind would be called on a destroyed panel.
TEST_F(PanelTest, DestroyingThePanelDropsItsConnections)
{
    PanelRig<SystemType::PolarisVega> r;
    r.createPanel();
    // Without this the zeros below would also hold for a panel that never connected.
    EXPECT_GT(r.rig.stream->signalStateChanged.numConnections(), 0u);
    EXPECT_GT(r.rig.stream->signalInstrumentsChanged.numConnections(), 0u);
    r.panel.reset();
    EXPECT_EQ(r.rig.stream->signalStateChanged.numConnections(), 0u);
    EXPECT_EQ(r.rig.stream->signalInstrumentsChanged.numConnections(), 0u);
    EXPECT_EQ(r.rig.stream->signalNewData.numConnections(), 0u);
    // State changes after the panel went reach nothing.
    ASSERT_TRUE(r.rig.stream->open());
    // Runs what the open may have queued: a call still waiting for the destroyed panel would
    // surface here.
    QApplication::processEvents();
    r.rig.stream->close();
}

// The panel as a user sees it on an open Polaris stream with two tools. Set ZNDI_PANEL_SCREENSHOT to a
// file path to keep the picture (docs/panel.png is a window of `ndi-track --gui` while tracking).
TEST_F(PanelTest, ScreenshotOfAnOpenPolarisStream)
{
    // Brings the panel to an open stream with two rows, draws it into an image and saves that, to
    // a temporary folder unless a path is given.
    PanelRig<SystemType::PolarisVega> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    r.rig.stream->registerTool(tool("tool_8700340.rom"));
    NDITrackingController& panel = r.createPanel();
    panel.setWindowTitle("NDI Polaris Tracking Stream");
    panel.resize(700, 620);
    press(r.connectionButton());
    waitFor([&]
            { return r.connectionButton()->text() == "Close Connection" && table(panel)->rowCount() == 2; },
            "the open");
    QApplication::processEvents();

    const QImage image = panel.grab().toImage();
    ASSERT_FALSE(image.isNull());
    // The picture is in device pixels: the 700 by 620 panel gives 1400 by 1240 on a display with
    // ratio 2.
    EXPECT_EQ(image.size(), panel.size() * panel.devicePixelRatioF());
    // Something was drawn: far more than one colour.
    QSet<QRgb> colours;
    // Every fourth pixel in both directions is enough to tell a drawn panel from a blank one: 175
    // by 155 samples at ratio 1.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8);

    // Removes its folder at the end of the test, so the picture stays only when the variable names
    // a file elsewhere.
    QTemporaryDir dir;
    const QByteArray wanted = qgetenv("ZNDI_PANEL_SCREENSHOT");
    const QString file = wanted.isEmpty() ? dir.filePath("panel.png") : QString::fromLocal8Bit(wanted);
    ASSERT_TRUE(image.save(file, "PNG")) << file.toStdString();
    // Read back from disk, which shows that the file is a whole image of the right size.
    EXPECT_EQ(QImage(file).size(), image.size());
}

namespace
{
// The row of a tool by its id, or -1 when there is no table or no such row.
int rowOf(const QWidget& panel, const QString& id)
{
    TrackingInstrumentTable* t = table(panel);
    for (int row = 0; t && row < t->rowCount(); ++row)
        if (t->item(row, TrackingInstrumentTable::IdColumn)->text() == id)
            return row;
    return -1;
}

// Gives a placeholder when the row or the cell is missing. As a number it converts to 0, so the
// waits for a rate above 5 simply go on.
QString cellText(const QWidget& panel, const QString& id, int column)
{
    const int row = rowOf(panel, id);
    const QTableWidgetItem* item = row < 0 ? nullptr : table(panel)->item(row, column);
    return item ? item->text() : QString("(no cell)");
}

// An invalid colour when there is no such cell.
QColor stateBackground(const QWidget& panel, const QString& id)
{
    const int row = rowOf(panel, id);
    const QTableWidgetItem* item =
        row < 0 ? nullptr : table(panel)->item(row, NDITrackingController::StateColumn);
    return item ? item->background().color() : QColor();
}

// A copy of a sample ROM file under another part number (bytes 592..), so that a fourth tool can be set up.
std::string romWithPartNumber(const QTemporaryDir& dir, const std::string& sample, const std::string& part)
{
    QFile in(QString::fromStdString(guitest::romPath(sample)));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray bytes = in.readAll();
    // The part number takes 20 bytes from offset 592, so the file must have at least 592 + 20 =
    // 612.
    EXPECT_GE(bytes.size(), 612);
    // Writes all 20 bytes: the new number first, then zeros, so that no character of the old
    // number remains. For "8700450" that is 7 characters and 13 zeros.
    for (int i = 0; i < 20; ++i)
        bytes[592 + i] = i < static_cast<int>(part.size()) ? part[static_cast<std::size_t>(i)] : '\0';
    const QString path = dir.filePath(QString::fromStdString(part + ".rom"));
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    // The file object closes on return, so the data is written out before the caller registers the
    // path.
    out.write(bytes);
    return path.toStdString();
}

// The field a parameter's label names, in the properties widget.
QWidget* fieldOf(const QWidget& panel, const QString& label)
{
    // Null for a label that is absent or hidden, so callers check the result before they use it.
    QLabel* l = labelWithText(panel, label);
    return l ? l->buddy() : nullptr;
}
} // namespace

// Four tools in four states at once: each row says its state in the runner's word on its own colour, with
// the RMS and the rate of frames with a pose; the volume view holds the tools and the stray markers. A tool
// the user switches off is "off" with quality 0; once stopped nothing says "ok" any more.
TEST_F(PanelTest, StatesInWordsAndColoursWithRmsRateAndTheVolumeView)
{
    ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(SystemType::PolarisVega);
    // The first tool has no entry and is seen normally; the other three, in upload order, each get
    // their own condition for the whole run.
    config.device.periods = {{1, ndisim::ToolCondition::PartlyOutOfVolume, 0, 0xFFFFFFFFu},
                             {2, ndisim::ToolCondition::OutOfVolume, 0, 0xFFFFFFFFu},
                             {3, ndisim::ToolCondition::Missing, 0, 0xFFFFFFFFu}};
    PanelRig<SystemType::PolarisVega> r(config);
    QTemporaryDir dir;
    for (const char* file : {"tool_8700339.rom", "tool_8700340.rom", "tool_8700449.rom"})
        r.rig.stream->registerTool(tool(file));
    NDITrackingInstrumentInfo fourth;
    fourth.name = "fourth";
    // The samples give three part numbers only. The fourth tool needs one of its own, because the
    // rows are found by an id that contains it.
    fourth.path = romWithPartNumber(dir, "tool_8700449.rom", "8700450");
    fourth.port = 1;
    r.rig.stream->registerTool(fourth);
    NDITrackingController& panel = r.createPanel();
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open" && table(panel)->rowCount() == 4; }, "the open");
    EXPECT_EQ(cellText(panel, "ndi-polaris-8700339", NDITrackingController::StateColumn), "-");
    press(r.startButton());

    struct Expected
    {
        const char* id;
        const char* state;
        bool pose;
    };
    const Expected expected[] = {{"ndi-polaris-8700339", "ok", true},
                                 {"ndi-polaris-8700340", "partly-out-of-volume", true},
                                 {"ndi-polaris-8700449", "out-of-volume", false},
                                 {"ndi-polaris-8700450", "missing", false}};
    waitFor(
        [&]
        {
            // All four states must hold in the same look. The rate comes last, as it has to build
            // up from frames with a pose.
            for (const Expected& e : expected)
                if (cellText(panel, e.id, NDITrackingController::StateColumn) != e.state)
                    return false;
            return cellText(panel, "ndi-polaris-8700339", NDITrackingController::RateColumn).toDouble() > 5.0;
        },
        "every tool in its state, and the rate of the seen one");
    QSet<QRgb> colours;
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.id);
        colours.insert(stateBackground(panel, e.id).rgb());
        const QString rms = cellText(panel, e.id, NDITrackingController::RmsColumn);
        // Partly out of volume still has a pose and thus an RMS. For the tool fully out of volume
        // only state and colour are checked.
        if (e.pose)
            EXPECT_GT(rms.toDouble(), 0.0) << rms.toStdString();
        else if (std::string(e.state) == "missing")
        {
            EXPECT_EQ(rms, "-");
            EXPECT_EQ(cellText(panel, e.id, NDITrackingController::RateColumn), "0.0");
        }
    }
    // A set drops duplicates, so four entries mean that no two states share a colour.
    EXPECT_EQ(colours.size(), 4) << "one colour per state";

    const auto* view = panel.findChild<VolumeView*>("volumeView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->tools().size(), 4u);
    EXPECT_EQ(view->strays().size(), 4u) << "the simulator's stray markers";
    // A seen tool has a last position in the view, while one that was missing from the start must
    // have none, not a made-up origin.
    EXPECT_TRUE(view->lastPosition("ndi-polaris-8700339").has_value());
    EXPECT_FALSE(view->lastPosition("ndi-polaris-8700450").has_value()) << "never seen";
    EXPECT_TRUE(view->caption().startsWith("Volume: Cube ")) << view->caption().toStdString();

    // Switched off in the Active column: its own word, and quality 0.
    const int row = rowOf(panel, "ndi-polaris-8700339");
    // Changing the item's check state sends the same change signal as a click in the column would.
    table(panel)->item(row, TrackingInstrumentTable::ActiveColumn)->setCheckState(Qt::Unchecked);
    waitFor([&]
            { return cellText(panel, "ndi-polaris-8700339", NDITrackingController::StateColumn) == "off"; },
            "the word of a tool switched off");
    waitFor(
        [&]
        { return cellText(panel, "ndi-polaris-8700339", TrackingInstrumentTable::QualityColumn) == "0.000"; },
        "its quality 0");

    // Stops tracking but leaves the connection open: the rows must stay and lose their values,
    // including the one that was switched off.
    press(r.startButton());
    EXPECT_EQ(stateText(panel), "State: open");
    QApplication::processEvents();
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(cellText(panel, e.id, NDITrackingController::StateColumn), "-");
        EXPECT_EQ(cellText(panel, e.id, TrackingInstrumentTable::PositionColumn), "-");
        EXPECT_EQ(cellText(panel, e.id, NDITrackingController::RateColumn), "0.0");
    }
    EXPECT_TRUE(view->tools().empty()) << "no stale tools in the view";
    r.rig.stream->close();
}

// The address is edited while tracking (the field is locked, so the edit is forced into it), the device
// restarts, and the stream reconnects to the address it was opened with.
TEST_F(PanelTest, ConnectionFieldsLockedWhileOpenAndTheReconnectGoesWhereItOpened)
{
    // Checks the lock at three levels: the disabled fields, an edit forced past them, and the
    // stream's own setters. The reconnect then shows which address is really in use.
    PanelRig<SystemType::PolarisVega> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    NDITrackingController& panel = r.createPanel();
    const QStringList fields = {"IP address", "Hardware Port"};
    for (const QString& f : fields)
    {
        ASSERT_NE(fieldOf(panel, f), nullptr) << f.toStdString();
        EXPECT_TRUE(fieldOf(panel, f)->isEnabled()) << f.toStdString();
    }
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open"; }, "the open");
    press(r.startButton());
    waitFor([&] { return isTrackedPosition(positionOf(panel, "ndi-polaris-8700339")); }, "a tracked pose");
    // The range is locked too, though it is no connection field; it is not in the list used for
    // the checks before the open and after the close.
    for (const QString& f : fields + QStringList{"Max Range"})
    {
        SCOPED_TRACE(f.toStdString());
        QWidget* field = fieldOf(panel, f);
        ASSERT_NE(field, nullptr);
        EXPECT_FALSE(field->isEnabled());
        EXPECT_EQ(field->toolTip(), "Close the connection first to change this setting.");
    }

    auto* address = qobject_cast<QLineEdit*>(fieldOf(panel, "IP address"));
    ASSERT_NE(address, nullptr);
    // setText alone does not signal a finished edit, so the signal is sent by hand. This is how
    // the edit gets past the disabled field.
    address->setText("10.1.2.3");
    emit address->editingFinished();
    QApplication::processEvents();
    EXPECT_EQ(r.rig.stream->hardwareDevice(), "127.0.0.1");
    EXPECT_EQ(address->text(), "127.0.0.1") << "the field shows what the stream kept";
    auto* refusal = panel.findChild<QLabel*>("settingRefusalLabel");
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->isVisibleTo(&panel));
    EXPECT_EQ(refusal->text(),
              "IP address cannot be set when connection is established. Close connection first.");
    // Nor through the stream's own setters.
    r.rig.stream->setHardwareDevice("10.1.2.3");
    // No device is at this port, so a setter that took effect would also keep the reconnect below
    // from succeeding.
    r.rig.stream->setHardwareIPPort(1234);
    EXPECT_EQ(r.rig.stream->hardwareDevice(), "127.0.0.1");

    const auto port = static_cast<std::uint16_t>(r.rig.tracker.port());
    r.rig.tracker.stop();
    waitFor([&] { return stateText(panel).contains("reconnecting (attempt 2)"); }, "the reconnect attempts");
    ndisim::Simulator restarted(Zentarik::test::simulatorConfig(SystemType::PolarisVega));
    ASSERT_TRUE(restarted.listenTcp("127.0.0.1", port).has_value());
    waitFor([&] { return stateText(panel) == "State: tracking; reconnected"; }, "the device back");
    // The INIT arrived at the new simulator, so the stream set the device up again and did not
    // just reopen the socket.
    EXPECT_TRUE(restarted.waitForCommand("INIT", 0ms)) << "the restarted device at the opened address";
    EXPECT_EQ(r.rig.stream->hardwareDevice(), "127.0.0.1");
    EXPECT_EQ(r.rig.stream->hardwareIPPort(), port);

    press(r.startButton());
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: closed"; }, "the close");
    for (const QString& f : fields)
    {
        SCOPED_TRACE(f.toStdString());
        EXPECT_TRUE(fieldOf(panel, f)->isEnabled());
        // The explanation must go together with the lock, or an enabled field would still tell the
        // user to close first.
        EXPECT_NE(fieldOf(panel, f)->toolTip(), "Close the connection first to change this setting.");
    }
}

// A COM port the system does not know is refused with its reason (the field empties, as it always did).
TEST_F(PanelTest, ComPortFieldSaysWhyItRefusedAValue)
{
    // Two edits of the same field: one the stream refuses, then one it accepts, with the reason
    // shown in between.
    PanelRig<SystemType::PolarisSerial> r;
    NDITrackingController& panel = r.createPanel();
    auto* port = qobject_cast<QLineEdit*>(fieldOf(panel, "COM port"));
    ASSERT_NE(port, nullptr);
    port->setText("/dev/ttyUSB7");
    // Sent by hand, as setText does not count as a finished edit.
    emit port->editingFinished();
    QApplication::processEvents();
    auto* refusal = panel.findChild<QLabel*>("settingRefusalLabel");
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->isVisibleTo(&panel));
    EXPECT_TRUE(refusal->text().startsWith(
        "COM port \"/dev/ttyUSB7\" refused: not one of this system's serial ports ("))
        << refusal->text().toStdString();
    // The simulator's pty must be among the ports listed; the second half of the test then enters
    // just that one.
    EXPECT_TRUE(refusal->text().contains(QString::fromStdString(r.rig.tracker.device())))
        << "names the ports it knows: " << refusal->text().toStdString();
    EXPECT_EQ(port->text(), "");

    // A known port is taken, and the reason goes.
    port->setText(QString::fromStdString(r.rig.tracker.device()));
    emit port->editingFinished();
    QApplication::processEvents();
    // An accepted value hides the old reason, so the label never speaks of an edit that has been
    // corrected.
    EXPECT_FALSE(refusal->isVisibleTo(&panel)) << refusal->text().toStdString();
    EXPECT_EQ(r.rig.stream->hardwareDevice(), r.rig.tracker.device());
}

// Twelve tool files: the list scrolls and leaves the table its room; one is removed while closed only.
TEST_F(PanelTest, TwelveToolsStayUsableAndARegisteredToolCanBeRemoved)
{
    // Loads twelve tools from a stored configuration, measures the room left for the table,
    // removes one by its button, and then checks that an open connection locks the removal.
    PanelRig<SystemType::PolarisVega> r;
    Properties p;
    Properties* targets = p.addSubProperties("TrackingTargets");
    const char* files[] = {"tool_8700339.rom", "tool_8700340.rom", "tool_8700449.rom"};
    for (int i = 0; i < 12; ++i)
    {
        Properties* child = targets->addSubProperties("t" + std::to_string(i + 1));
        // Three files serve twelve entries in turn, so t1, t4, t7 and t10 share a path. The names
        // tell the entries apart, which is why the checks after the removal go by name.
        child->setParam("Path", guitest::romPath(files[i % 3]));
        child->setParam("Port", 1);
    }
    r.rig.stream->configure(&p);
    NDITrackingController& panel = r.createPanel();
    panel.resize(720, 640);
    QApplication::processEvents();
    ASSERT_EQ(guitest::geometryLabels(panel).size(), 12);
    auto* container = panel.findChild<QWidget*>("geometryContainer");
    ASSERT_NE(container, nullptr);
    const int rowHeight = table(panel)->verticalHeader()->defaultSectionSize();
    // Measured in table rows and not in pixels, so the limits follow the style's row height. All
    // twelve entries could not fit under this one.
    EXPECT_LT(container->height(), 6 * rowHeight) << "the list scrolls";
    EXPECT_GE(table(panel)->height(), 5 * rowHeight) << "room for five table rows";

    // Searches anew on each call, because removing a tool changes the set of buttons and a list
    // kept from before could hold deleted ones.
    auto removeButtons = [&] { return panel.findChildren<QPushButton*>("removeGeometryButton"); };
    ASSERT_EQ(removeButtons().size(), 12);
    // The buttons follow the order of the tools, so index 1 belongs to t2.
    QTest::mouseClick(removeButtons()[1], Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(guitest::geometryLabels(panel).size(), 11);
    const auto stored = storedTargets(*r.rig.stream);
    ASSERT_EQ(stored.size(), 11u);
    EXPECT_EQ(std::get<0>(stored[0]), "t1");
    EXPECT_EQ(std::get<0>(stored[1]), "t3") << "t2 is gone";

    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open"; }, "the open");
    for (QPushButton* b : removeButtons())
        EXPECT_FALSE(b->isEnabled()) << "nothing is removed while the connection is open";
    // The stream refuses as well, so the lock does not depend on the disabled buttons alone.
    EXPECT_FALSE(r.rig.stream->unregisterTool("t1", guitest::romPath(files[0])));
    EXPECT_EQ(storedTargets(*r.rig.stream).size(), 11u);
    r.rig.stream->close();
    QApplication::processEvents();
    for (QPushButton* b : removeButtons())
        EXPECT_TRUE(b->isEnabled());
}

// Stop, close, open and start again with no fault: the counts belong to the open, and the frames the
// device counted while stopped are no gap.
TEST_F(PanelTest, CountsArePerOpenAndAStopIsNoGap)
{
    ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(SystemType::PolarisVega);
    // The device's frames advance only when the test says so, which makes the published and
    // skipped counts predictable.
    config.realTimeClock = false;
    PanelRig<SystemType::PolarisVega> r(config);
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    // The slot runs on the stream's worker thread while the test reads on the GUI thread, so both
    // values are guarded.
    std::mutex mutex;
    NDIPollStatistics last;
    std::size_t snapshots = 0;
    SignalReceiver receiver; // goes before what its slot uses
    r.rig.stream->signalNewData.connect(&receiver,
                                        [&](std::shared_ptr<const TrackingStreamData> data)
                                        {
                                            std::lock_guard lock(mutex);
                                            ++snapshots;
                                            // The snapshot is counted even without statistics;
                                            // last keeps the most recent ones that came.
                                            if (const auto* s = data->component<NDIPollStatisticsData>())
                                                last = s->statistics;
                                        });
    auto published = [&]
    {
        // Returns copies taken under the lock, so count and statistics belong together and can be
        // used after it is released.
        std::lock_guard lock(mutex);
        return std::pair{snapshots, last};
    };
    NDITrackingController& panel = r.createPanel();
    // Started, three new device frames each published, stopped.
    auto run = [&]
    {
        press(r.startButton());
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            // Read before the device advances. Taken afterwards, it might already include the new
            // frame, and the wait would never end.
            const std::size_t before = published().first;
            r.rig.sim().advanceFrames(1);
            waitFor([&] { return published().first > before; }, "a published frame");
        }
        press(r.startButton());
    };
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open"; }, "the open");
    run();
    const std::uint64_t firstRun = published().second.framesPublished;
    r.rig.sim().advanceFrames(500); // the device runs on while stopped
    run();
    EXPECT_EQ(published().second.framesSkipped, 0u);
    // A stop and start within one open must not reset the count, so the second run goes on from
    // the first.
    EXPECT_GT(published().second.framesPublished, firstRun) << "one open, counted on";

    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: closed"; }, "the close");
    // The device counts on while closed, too. Neither these frames nor the 500 from before may
    // appear as skipped after the new open.
    r.rig.sim().advanceFrames(500);
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open"; }, "the open again");
    run();
    EXPECT_EQ(published().second.framesSkipped, 0u);
    // The run advances three frames; the bound of 4 leaves room for one more, such as the frame
    // current at the start. A count carried over from the first open would exceed it.
    EXPECT_LE(published().second.framesPublished, 4u) << "counted from this open";
    r.rig.stream->close();
    // Disconnected after the close, while the mutex and the counters that the slot uses still
    // exist.
    receiver.disconnectAll();
}

// A Vega polled with BX2: a tool without a pose says why in its state, and the device's alerts show in
// a line of their own while they last.
TEST_F(PanelTest, ReasonsAndAlertsOfAVegaWithBx2)
{
    // Two things are followed here: the reason in a missing tool's state, and an alert that is
    // raised and then cleared while tracking goes on.
    ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(SystemType::PolarisVega);
    config.device.apiRevision = "G.003.001";
    // The period is for the second tool, for the whole run; its last value is the reason that the
    // panel must show as "ir-interference".
    config.device.periods = {{1, ndisim::ToolCondition::Missing, 0, 0xFFFFFFFFu, 14}};
    PanelRig<SystemType::PolarisVega> r(config);
    for (const char* file : {"tool_8700339.rom", "tool_8700340.rom"})
        r.rig.stream->registerTool(tool(file));
    NDITrackingController& panel = r.createPanel();
    auto* alerts = panel.findChild<QLabel*>("alertsLabel");
    ASSERT_NE(alerts, nullptr);
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open" && table(panel)->rowCount() == 2; }, "the open");
    press(r.startButton());
    waitFor(
        [&]
        {
            return cellText(panel, "ndi-polaris-8700340", NDITrackingController::StateColumn) ==
                       "missing: ir-interference" &&
                   cellText(panel, "ndi-polaris-8700339", NDITrackingController::StateColumn) == "ok";
        },
        "the reason of the missing tool");
    // Hidden while there is nothing to report, so the appearance further down can only come from
    // the alert raised next.
    EXPECT_TRUE(alerts->isHidden());
    r.rig.sim().raiseCondition(ndisim::Bx2Condition{ndisim::bx2::Alert, 2});
    waitFor([&] { return !alerts->isHidden() && alerts->text() == "Device alerts: bump detected (alert 2)"; },
            "the alert shown");
    // Clears exactly the condition that was raised. The label must then be empty as well as
    // hidden, so no old alert can show up later.
    r.rig.sim().clearCondition(ndisim::Bx2Condition{ndisim::bx2::Alert, 2});
    waitFor([&] { return alerts->isHidden() && alerts->text().isEmpty(); }, "the alert gone");
    r.rig.stream->stop();
    r.rig.stream->close();
}

// Which device this is, as the simulator says it at the open: model and serial number in the panel while
// the connection is open, nothing once it is closed.
TEST_F(PanelTest, DeviceIdentityShownWhileOpen)
{
    // Looks at the label in three moments: before the open, while open and after the close.
    PanelRig<SystemType::PolarisVega> r;
    NDITrackingController& panel = r.createPanel();
    auto* identity = panel.findChild<QLabel*>("deviceIdentityLabel");
    ASSERT_NE(identity, nullptr);
    EXPECT_FALSE(identity->isVisibleTo(&panel));
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: open"; }, "the open");
    EXPECT_TRUE(identity->isVisibleTo(&panel));
    EXPECT_TRUE(identity->text().startsWith("Device: Polaris Vega, serial number SIM00001"))
        << identity->text().toStdString();
    // The panel must show the library's own text for the device, so the two cannot drift apart;
    // the check above pins how that text begins.
    EXPECT_EQ(identity->text(),
              "Device: " + QString::fromStdString(deviceIdentityText(r.rig.stream->deviceIdentity())));
    press(r.connectionButton());
    waitFor([&] { return stateText(panel) == "State: closed"; }, "the close");
    EXPECT_FALSE(identity->isVisibleTo(&panel));
}

// The runner makes the panel for a stream it opened already: the rows that were there before the panel
// get their state, RMS and rate as well.
TEST_F(PanelTest, APanelForAnOpenStreamFillsEveryColumn)
{
    // Here the stream is opened before the panel exists, so the panel gets no signal for the rows
    // and has to read the stream's present state itself.
    PanelRig<SystemType::PolarisVega> r;
    r.rig.stream->registerTool(tool("tool_8700339.rom"));
    ASSERT_TRUE(r.rig.stream->open());
    NDITrackingController& panel = r.createPanel();
    // No wait here: the row must be in the table as soon as the panel has been created.
    ASSERT_EQ(table(panel)->rowCount(), 1);
    // The rate cell is filled before any frame has come, which shows that the panel's added
    // columns exist for a row it found already there.
    EXPECT_EQ(cellText(panel, "ndi-polaris-8700339", NDITrackingController::RateColumn), "0.0");
    press(r.startButton());
    waitFor(
        [&] {
            return cellText(panel, "ndi-polaris-8700339", NDITrackingController::RateColumn).toDouble() > 5.0;
        },
        "the rate of the tracked tool");
    EXPECT_EQ(cellText(panel, "ndi-polaris-8700339", NDITrackingController::StateColumn), "ok");
    r.rig.stream->close();
}
