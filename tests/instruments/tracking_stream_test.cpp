/*
 * Exercises TrackingStream through a small subclass that owns a typed instrument list and does no
 * tracking of its own. Tests change the list through the raw pointer typed, then check what the
 * stream reports through its queries, signals and snapshots. A change in the list travels as a set
 * of flags, which emitSignals turns into signals, and a recorder notes their order. The snapshot
 * tests check that its data is independent of the live list and is handed on to several receivers.
 */
#include <ZentarikCore/Log.h>
#include <ZentarikStream/TrackingInstrumentFiducialsData.h>
#include <ZentarikStream/TrackingStream.h>
#include <instruments/ThreadSafeInstruments.h>

#include <gtest/gtest.h>

using namespace Zentarik;

namespace
{

using List = ThreadSafeInstruments<NDITrackingInstrumentInfo>;
using IM = InstrumentModification;

// The start, stop and open steps simply succeed and doWork returns no continuation, so the test
// body alone decides what happens to the list.
class ListStream : public TrackingStream
{
public:
    explicit ListStream(bool withList = true) : TrackingStream("list stream")
    {
        if (withList)
        {
            auto list = std::make_unique<List>();
            // The pointer has to be read before the move, which empties the local variable. It
            // does not own the list and is usable only while the stream keeps that list.
            typed = list.get();
            setInstrumentList(std::move(list));
        }
    }
    // Closing has to happen in this destructor: once the base destructor runs, calls no longer
    // reach the closeImpl override of this class.
    ~ListStream() override { close(); }

    List* typed = nullptr;

protected:
    bool openImpl() override { return true; }
    bool closeImpl() override
    {
        // Without a list the pointer is null and there is nothing to clear. Otherwise the flags
        // from clear decide which signals go out.
        if (typed)
            emitSignals(typed->clear());
        return true;
    }
    bool startImpl() override { return true; }
    bool stopImpl() override { return true; }
    std::optional<WorkContinuation> doWork() override { return std::nullopt; }
};

// Adds one letter per signal, so a single string shows both which signals came and in what order.
struct SignalCounts : SignalReceiver
{
    explicit SignalCounts(TrackingStream& s)
    {
        s.signalInstrumentsChanged.connect(this, [this] { order.push_back('I'); });
        s.signalMainInstrumentChanged.connect(this, [this] { order.push_back('M'); });
        s.signalTrackingDataChanged.connect(this, [this] { order.push_back('T'); });
    }
    std::string order;
};

TEST(TrackingStreamTest, EmitSignalsFiresOneSignalPerSetBit)
{
    ListStream stream;
    SignalCounts counts(stream);
    stream.emitSignals({});
    EXPECT_EQ(counts.order, "");
    stream.emitSignals(IM::TrackingDataChanged);
    EXPECT_EQ(counts.order, "T");
    counts.order.clear();
    // The flags are joined in the reverse of the expected order, which shows that the sequence I,
    // M, T is fixed by emitSignals and not by the caller.
    stream.emitSignals(IM::TrackingDataChanged | IM::MainInstrumentChanged | IM::InstrumentsChanged);
    EXPECT_EQ(counts.order, "IMT");
    counts.order.clear();
    stream.emitSignals(stream.typed->create(TrackerID("a", "m", "A"), true));
    EXPECT_EQ(counts.order, "IM");
}

TEST(TrackingStreamTest, QueriesGoThroughTheInstalledList)
{
    ListStream stream;
    stream.typed->create(TrackerID("a", "m", "A"), true);
    stream.typed->create(TrackerID("b", "m", "B"), false);
    stream.typed->create(TrackerID("c", "m", "C"), true);
    EXPECT_EQ(stream.numInstruments(false), 3);
    EXPECT_EQ(stream.numInstruments(true), 2);
    ASSERT_EQ(stream.activeInstruments().size(), 2u);
    // With "b" inactive the filtered list is a, c, so its index 1 is "c".
    EXPECT_EQ(stream.activeInstruments()[1].id.ID(), "c");
    EXPECT_EQ(stream.instruments().size(), 3u);
    EXPECT_EQ(stream.mainInstrumentId(), "a");

    SignalCounts counts(stream);
    EXPECT_EQ(stream.setMainInstrumentById("c"), InstrumentModifications(IM::MainInstrumentChanged));
    EXPECT_EQ(counts.order, "M");
    EXPECT_EQ(stream.mainInstrumentName(), "C");
    EXPECT_EQ(stream.mainInstrumentIndex(), 2u);
    // The main index counts all instruments, not just the active ones: index 1 is the inactive
    // "b", which can still be selected.
    EXPECT_EQ(stream.setMainInstrumentByIndex(1), InstrumentModifications(IM::MainInstrumentChanged));
    EXPECT_EQ(stream.mainInstrument()->id.ID(), "b");
    stream.setActive("b", true);
    EXPECT_TRUE(stream.isActive("b"));
    EXPECT_EQ(stream.kind(), Data::Kind::TrackingStream);
}

TEST(TrackingStreamTest, StreamWithoutListAnswersAsEmpty)
{
    ListStream stream(false);
    EXPECT_EQ(stream.instrumentList(), nullptr);
    EXPECT_TRUE(stream.instruments().empty());
    EXPECT_EQ(stream.numInstruments(false), 0);
    EXPECT_FALSE(stream.mainInstrument());
    EXPECT_EQ(stream.setMainInstrumentById("x"), InstrumentModifications());
    // A snapshot is still created without a list, and it is empty rather than null.
    EXPECT_TRUE(stream.createTrackingStreamData()->instruments().empty());
}

TEST(TrackingStreamTest, SnapshotCopiesInstrumentsAndKeepsOneComponentPerType)
{
    ListStream stream;
    stream.typed->create(TrackerID("a", "m", "A"), true);
    Matrix4 pose = identityMatrix4();
    pose[12] = 5;
    stream.typed->update("a", pose, 0.5, 1, 0);

    auto snapshot = stream.createTrackingStreamData();
    ASSERT_EQ(snapshot->instruments().size(), 1u);
    EXPECT_EQ(snapshot->instruments()[0].matrix, pose);
    EXPECT_EQ(snapshot->stream(), &stream);
    EXPECT_GT(snapshot->timestamp(), 0);

    stream.typed->update("a", identityMatrix4(), 0.1, 2, 0);
    EXPECT_EQ(snapshot->instruments()[0].quality, 0.5); // a copy, not a view

    auto first = std::make_unique<TrackingInstrumentFiducialsData>();
    first->points = {{1, 2, 3}};
    first->ids = {7};
    snapshot->addComponent(std::move(first));
    auto second = std::make_unique<TrackingInstrumentFiducialsData>();
    second->points = {{4, 5, 6}, {7, 8, 9}};
    second->ids = {1, 2};
    // The second component has the same type as the first and replaces it, so the two points and
    // the IDs 1 and 2 remain.
    snapshot->addComponent(std::move(second));
    ASSERT_EQ(snapshot->components().size(), 1u);
    const auto* fiducials = snapshot->component<TrackingInstrumentFiducialsData>();
    ASSERT_NE(fiducials, nullptr);
    EXPECT_EQ(fiducials->points.size(), 2u);
    EXPECT_EQ(fiducials->id(), "TrackingInstrumentFiducialsData");

    TrackingStreamData copy(*snapshot);
    ASSERT_NE(copy.component<TrackingInstrumentFiducialsData>(), nullptr);
    // A different address with equal contents shows that copying a snapshot clones its components
    // instead of sharing them.
    EXPECT_NE(copy.component<TrackingInstrumentFiducialsData>(), fiducials);
    EXPECT_EQ(copy.component<TrackingInstrumentFiducialsData>()->ids, (std::vector<std::uint64_t>{1, 2}));
}

TEST(TrackingStreamTest, NewDataReachesEveryReceiver)
{
    ListStream stream;
    stream.typed->create(TrackerID("a", "m", "A"), true);
    SignalReceiver r1, r2;
    std::vector<std::shared_ptr<const TrackingStreamData>> got1, got2;
    stream.signalNewData.connect(&r1,
                                 [&](std::shared_ptr<const TrackingStreamData> d) { got1.push_back(d); });
    stream.signalNewData.connect(&r2,
                                 [&](std::shared_ptr<const TrackingStreamData> d) { got2.push_back(d); });
    std::shared_ptr<const TrackingStreamData> snapshot = stream.createTrackingStreamData();
    stream.signalNewData.emitSignal(snapshot);
    ASSERT_EQ(got1.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    // The receiver holds the very snapshot that was emitted, so handing it on does not copy the
    // instrument data.
    EXPECT_EQ(got1[0], snapshot);
    EXPECT_EQ(got2[0]->instruments()[0].id.name(), "A");
}

TEST(TrackingStreamTest, CloseClearsTheListAndAnnouncesIt)
{
    ListStream stream;
    ASSERT_TRUE(stream.open());
    stream.typed->create(TrackerID("a", "m", "A"), true);
    // Connected after the create call, so that the recorded letters come from closing alone.
    SignalCounts counts(stream);
    EXPECT_TRUE(stream.close());
    // The list held one instrument, which was also the main one, so clearing it raises both flags.
    // No tracking data signal is expected.
    EXPECT_EQ(counts.order, "IM");
    EXPECT_EQ(stream.numInstruments(false), 0);
}

} // namespace
