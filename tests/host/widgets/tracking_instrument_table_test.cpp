/*
 * Tests a table of tracking instruments against a stream whose signals may come from another
 * thread. ListStream puts a real instrument list behind a stream that does no device work, so
 * tests can add and move instruments directly. Signals do not change the rows at once: they queue
 * a refresh that runs when the GUI thread handles events, so tests wait with processEventsUntil()
 * before reading new content. EventWatch counts those queued calls and any widget events delivered
 * on a wrong thread. The last test creates and destroys tables while a worker keeps emitting.
 */
#include "../../support/NoOpStream.h"
#include "WidgetTestApp.h"

#include <ZentarikLib/TrackingInstrumentTable.h>
#include <ZentarikStream/TrackingStream.h>
#include <instruments/ThreadSafeInstruments.h>

#include <QHeaderView>
#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using namespace Zentarik;

namespace
{
// A tracking stream with its own instrument list, filled by the tests through add() and move(),
// also from a worker thread.
class ListStream : public zndi::test::NoOpStream<TrackingStream>
{
public:
    ListStream() : NoOpStream("list")
    {
        auto list = std::make_unique<ThreadSafeInstruments<NDITrackingInstrumentInfo>>();
        // The plain pointer is taken before ownership moves to the stream; it stays usable as long
        // as the stream keeps this list.
        m_list = list.get();
        setInstrumentList(std::move(list));
    }
    ~ListStream() override { close(); }

    // Creates the instrument as active and emits the resulting signals on the calling thread, so a
    // call from a worker also signals from that worker.
    void add(const std::string& id, const std::string& name)
    {
        emitSignals(
            m_list->create(TrackerID(id, "", name), std::make_unique<NDITrackingInstrumentInfo>(), true));
    }
    // Changes the list without emitting anything; a table already on screen learns of it only
    // through a later signal.
    void move(const std::string& id, double x, double y, double z, double quality)
    {
        Matrix4 pose = identityMatrix4();
        // Elements 12 to 14 hold the translation, as the Position column confirms.
        pose[12] = x;
        pose[13] = y;
        pose[14] = z;
        m_list->update(id, pose, quality, 1, 0);
    }

private:
    ThreadSafeInstruments<NDITrackingInstrumentInfo>* m_list = nullptr;
};

// Records events delivered to widgets off the GUI thread, and queued calls delivered to one object.
class EventWatch : public QObject
{
public:
    explicit EventWatch(QObject* watched) : m_watched(watched)
    {
        // A filter on the application object sees events for objects of the GUI thread, whichever
        // thread sends them. It may therefore run on a worker, which is why the counters are
        // atomic.
        QApplication::instance()->installEventFilter(this);
    }
    ~EventWatch() override { QApplication::instance()->removeEventFilter(this); }

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object->isWidgetType() && QThread::currentThread() != QApplication::instance()->thread())
            offThread.fetch_add(1);
        // A queued slot or method call arrives as a MetaCall event, so this counts the refreshes
        // posted to the watched object.
        if (object == m_watched && event->type() == QEvent::MetaCall)
            queuedCalls.fetch_add(1);
        // Returning false lets the event go on to its receiver; the watch only counts.
        return false;
    }

    std::atomic<int> offThread{0};
    std::atomic<int> queuedCalls{0};

private:
    QObject* m_watched;
};

class TrackingInstrumentTableTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { widgettest::app(); }
    void SetUp() override
    {
        // The order matters: the first instrument added becomes the main one and fills row 0.
        stream.add("ndi-polaris-8700339", "probe.rom");
        stream.add("ndi-polaris-8700340", "pointer.rom");
        // No signal follows, but tables are built after this and read the pose when they are
        // constructed.
        stream.move("ndi-polaris-8700339", 10, -20.5, 300, 0.87);
    }

    static constexpr InstrumentTableOptions all =
        InstrumentTableOption::EditableActivation | InstrumentTableOption::ShowTrackingData;

    // Tables are locals of the test bodies, so they are destroyed before this stream.
    ListStream stream;
};
} // namespace

TEST_F(TrackingInstrumentTableTest, RowsShowTheInstruments)
{
    TrackingInstrumentTable table(&stream, all);
    QStringList headers;
    for (int c = 0; c < table.columnCount(); ++c)
        headers << table.horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, QStringList({"ID", "Name", "Active", "Quality", "Position"}));

    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::IdColumn)->text(), "ndi-polaris-8700339");
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::NameColumn)->text(), "probe.rom");
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::ActiveColumn)->checkState(), Qt::Checked);
    // Quality is shown with three decimals and coordinates with one, so 0.87 becomes "0.870" and
    // 10 becomes "10.0".
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::QualityColumn)->text(), "0.870");
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::PositionColumn)->text(), "10.0, -20.5, 300.0");
    EXPECT_EQ(table.item(1, TrackingInstrumentTable::NameColumn)->text(), "pointer.rom");
    // The first instrument created is the main one.
    EXPECT_TRUE(table.item(0, TrackingInstrumentTable::IdColumn)->font().bold());
    EXPECT_FALSE(table.item(1, TrackingInstrumentTable::IdColumn)->font().bold());

    // The bold font marks the main instrument; it moves to the other row once the queued refresh
    // has run.
    stream.setMainInstrumentById("ndi-polaris-8700340");
    ASSERT_TRUE(widgettest::processEventsUntil(
        [&] { return table.item(1, TrackingInstrumentTable::IdColumn)->font().bold(); }));
    EXPECT_FALSE(table.item(0, TrackingInstrumentTable::IdColumn)->font().bold());
}

TEST_F(TrackingInstrumentTableTest, OptionsDecideColumnsAndActivation)
{
    TrackingInstrumentTable plain(&stream, InstrumentTableOptions());
    // The data columns still exist without ShowTrackingData, they are just hidden, so the column
    // numbers stay the same.
    EXPECT_TRUE(plain.isColumnHidden(TrackingInstrumentTable::QualityColumn));
    EXPECT_TRUE(plain.isColumnHidden(TrackingInstrumentTable::PositionColumn));
    EXPECT_FALSE(plain.item(0, TrackingInstrumentTable::ActiveColumn)->flags() & Qt::ItemIsUserCheckable);

    TrackingInstrumentTable editable(&stream, all);
    EXPECT_FALSE(editable.isColumnHidden(TrackingInstrumentTable::QualityColumn));
    QTableWidgetItem* active = editable.item(1, TrackingInstrumentTable::ActiveColumn);
    ASSERT_TRUE(active->flags() & Qt::ItemIsUserCheckable);
    // Changing the check state acts on the stream straight away: the next check runs without any
    // events being handled.
    active->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(stream.isActive("ndi-polaris-8700340"));
    EXPECT_TRUE(stream.isActive("ndi-polaris-8700339"));
    active->setCheckState(Qt::Checked);
    EXPECT_TRUE(stream.isActive("ndi-polaris-8700340"));
}

TEST_F(TrackingInstrumentTableTest, SignalsFromAnotherThreadOnlyQueueOneRefresh)
{
    TrackingInstrumentTable table(&stream, all);
    EventWatch watch(&table);
    table.show();
    QApplication::processEvents();
    // Showing the table and handling its first events may already have counted calls, so counting
    // starts afresh here.
    watch.queuedCalls = 0;

    std::thread worker(
        [&]
        {
            stream.add("ndi-polaris-8700341", "third.rom");
            // The last frame is 499, so the refreshed row must read "499.0, 0.0, 0.0" although no
            // earlier frame was ever displayed.
            for (int frame = 0; frame < 500; ++frame)
            {
                stream.move("ndi-polaris-8700339", frame, 0, 0, 1.0);
                stream.signalNewData.emitSignal(
                    std::shared_ptr<const TrackingStreamData>(stream.createTrackingStreamData()));
            }
        });
    // Blocks the GUI thread without handling events, so all the worker's signals arrive before a
    // refresh can run.
    worker.join();

    // Nothing touched the widget from the worker: the rows are as before until the GUI thread runs.
    EXPECT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::PositionColumn)->text(), "10.0, -20.5, 300.0");

    // The third row proves that the refresh has run; it reads the newest state of the list, not
    // one frame per signal.
    ASSERT_TRUE(widgettest::processEventsUntil([&] { return table.rowCount() == 3; }));
    EXPECT_EQ(table.item(0, TrackingInstrumentTable::PositionColumn)->text(), "499.0, 0.0, 0.0");
    EXPECT_EQ(table.item(2, TrackingInstrumentTable::NameColumn)->text(), "third.rom");
    EXPECT_EQ(watch.queuedCalls.load(), 1) << "501 signals while the GUI thread was busy: one refresh";
    EXPECT_EQ(watch.offThread.load(), 0);
}

// Tables connect and disconnect while signals are being emitted, so a table can be destroyed at
// the very moment the worker is calling into it.
TEST_F(TrackingInstrumentTableTest, TablesComeAndGoWhileAWorkerEmits)
{
    std::atomic<bool> stop{false};
    std::thread worker(
        [&]
        {
            while (!stop)
            {
                stream.signalTrackingDataChanged.emitSignal();
                stream.signalNewData.emitSignal(
                    std::shared_ptr<const TrackingStreamData>(stream.createTrackingStreamData()));
            }
        });
    for (int round = 0; round < 30; ++round)
    {
        auto table = std::make_unique<TrackingInstrumentTable>(&stream, all);
        QApplication::processEvents();
        // The worker only emits and adds no instruments, so the count stays at the fixture's two.
        EXPECT_EQ(table->rowCount(), 2);
    }
    stop = true;
    // The worker uses stop and stream by reference, so it must have ended before either goes out
    // of scope.
    worker.join();
    QApplication::processEvents();
    // Each of the 30 tables must have removed its connection when it was destroyed.
    EXPECT_EQ(stream.signalNewData.numConnections(), 0u);
}
