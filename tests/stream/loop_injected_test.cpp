// The tracking loop on frames written by the test: the stream opens against the simulator through a
// relay that answers the tracking queries with exact transforms, frame numbers and stray markers.
#include "loop_support.h"
#include "support/StreamTestSupport.h"

#include <ZentarikNDI/NDIFrameNumberData.h>
#include <ZentarikNDI/NDIToolStatesData.h>
#include <ZentarikStream/TrackingInstrumentFiducialsData.h>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

using namespace Zentarik;
using namespace Zentarik::test;

namespace
{

// Expected id of a stray marker in the fiducials component. Strays all get this one value, so an
// id does not tell two of them apart.
constexpr std::uint64_t kUnlabelled = 0xcbf29ce484222325ULL;
const std::string kToolA = "ndi-polaris-8700339"; // registered first: the main instrument
const std::string kToolB = "ndi-polaris-8700340";

// Builds the record of a tool the device sees. The transform is laid out as q0 qx qy qz tx ty tz
// error, and port status 0x31 is the one the state table below pairs with Ok. Tests that need
// another state overwrite the fields afterwards.
ndisim::HandleRecord valid(std::uint8_t handle, std::array<double, 8> transform, std::uint32_t frame)
{
    ndisim::HandleRecord r;
    r.handle = handle;
    r.state = ndisim::HandleState::Valid;
    r.transform = transform;
    r.portStatus = 0x31;
    r.frame = frame;
    return r;
}

// Sets only the handle and the state. Pose, port status and frame number stay at the record's
// defaults, so this record brings no new frame number of its own.
ndisim::HandleRecord disabled(std::uint8_t handle)
{
    ndisim::HandleRecord r;
    r.handle = handle;
    r.state = ndisim::HandleState::Disabled;
    return r;
}

// A Vega stream with tools A and B (or none), open through a frame injector.
struct InjectedRig
{
    // The injector is built on the simulator's port, and the stream is then pointed at the
    // injector's port. This has to be done before open(), because a stream connected straight to
    // the simulator would never see the frames a test writes.
    explicit InjectedRig(bool withTools = true, bool binary = true)
        : rig(), injector(static_cast<std::uint16_t>(rig.tracker.port()))
    {
        // Registration order matters: a.rom goes first, which makes tool A the main instrument and
        // gives it tool index 0 in open(). Without tools the stream has no instruments at all.
        if (withTools)
        {
            rig.stream->registerTool(romTool("a.rom", "tool_8700339.rom"));
            rig.stream->registerTool(romTool("b.rom", "tool_8700340.rom"));
        }
        rig.stream->setHardwareIPPort(injector.port());
        rig.stream->setBinaryQueryMode(binary);
    }

    // Opens the stream and finds the handles the device gave the two tools.
    void open()
    {
        // The ASSERT macros return from the enclosing function, which is why open() returns void
        // and hands the handles over through members.
        ASSERT_NE(injector.port(), 0);
        ASSERT_TRUE(rig.stream->open()) << rig.log.dump();
        // Handles are assigned by the device while the stream opens, so they can be read only now.
        // Matching by tool index rather than by position keeps pose A on tool A whatever order the
        // simulator lists them in.
        for (const auto& h : rig.sim().handles())
        {
            if (h.toolIndex == 0)
                handleA = h.handle;
            if (h.toolIndex == 1)
                handleB = h.handle;
        }
    }

    // Both tools valid, at fixed poses, with frame number n.
    ndisim::FrameReply ordinaryFrame(std::uint32_t n) const
    {
        // Call this after open(), since it uses the handles found there. A is at index 0 and B at
        // index 1, and tests that alter a copied frame rely on that order.
        ndisim::FrameReply frame;
        frame.handles = {valid(handleA, {1, 0, 0, 0, 1, 2, 3, 0.1}, n),
                         valid(handleB, {1, 0, 0, 0, 4, 5, 6, 0.1}, n)};
        return frame;
    }

    // The rig must be declared before the injector: members are initialised in this order and the
    // injector's initialiser reads the tracker's port. On destruction the injector goes first,
    // while the simulator it relays to still exists.
    StreamRig<SystemType::PolarisVega> rig;
    FrameInjector injector;
    std::uint8_t handleA = 0;
    std::uint8_t handleB = 0;
};

using Rotation = std::array<std::array<double, 3>, 3>; // [row][column]

// What the two tools report and what the stream must make of it.
struct Poses
{
    std::array<double, 8> a; // q0 qx qy qz tx ty tz error
    std::array<double, 8> b;
    Rotation rotationA; // written out by hand, not computed from the quaternion
    Rotation rotationB;
    // The expected qualities follow 1 - error / 10: an error of 0.5 gives 0.95, 1.5 gives 0.85,
    // and 12.5 gives -0.25, so the value is not clamped at zero.
    double qualityA;
    double qualityB;
    // How many stray markers the frame carries; the test generates their positions from the index.
    unsigned strays;
};

// One set of poses under one query mode. Running the same poses in binary and in text shows that
// both reply formats lead to the same matrices and qualities.
struct ArithmeticCase
{
    const char* name;
    bool binary;
    Poses poses;
};

constexpr Rotation kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// (1,1,0,0): a quarter turn about x, y going to z.
constexpr Rotation kQuarterTurnX = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
// (1,1,1,1): a third of a turn about (1,1,1), x going to y, y to z, z to x.
constexpr Rotation kThirdTurnDiagonal = {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};

// The quaternions are not unit ones: the rotation does not depend on their norm.
const Poses kRotated = {{1, 1, 0, 0, 10, 20, 30, 0.5},
                        {1, 1, 1, 1, -5, 7.5, -1500, 1.5},
                        kQuarterTurnX,
                        kThirdTurnDiagonal,
                        0.95,
                        0.85,
                        2};

// Text fields hold at most 9.9999 for an error, so the negative quality is a binary case.
const ArithmeticCase kArithmetic[] = {
    {"binary",
     true,
     {{1, 0, 0, 0, 10, 20, 30, 0.5},
      {2, 0, 0, 0, -5, 7.5, -1500, 12.5},
      kIdentity,
      kIdentity,
      0.95,
      -0.25,
      0}},
    {"text",
     false,
     {{1, 0, 0, 0, 10, 20, 30, 0.5}, {2, 0, 0, 0, -5, 7.5, -1500, 0.5}, kIdentity, kIdentity, 0.95, 0.95, 7}},
    {"binaryRotated", true, kRotated},
    {"textRotated", false, kRotated},
};

// Case names in test listings and failures, instead of a dump of the struct's bytes.
void PrintTo(const ArithmeticCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state of its own; it only carries the parameter, and each case builds a fresh rig in
// the test body.
class LoopArithmetic : public ::testing::TestWithParam<ArithmeticCase>
{
};

} // namespace

// Sends one exact frame through the whole path from reply to snapshot, then checks matrices,
// qualities, times and strays of the first snapshot against the hand-written values.
TEST_P(LoopArithmetic, PoseAndQualityOfExactTransforms)
{
    const Poses& c = GetParam().poses;
    InjectedRig r(true, GetParam().binary);
    r.open();
    // Connected before start(), so that the first snapshot cannot slip past the recorder.
    SnapshotRecorder snapshots(*r.rig.stream);

    ndisim::FrameReply frame;
    frame.handles = {valid(r.handleA, c.a, 10), valid(r.handleB, c.b, 10)};
    for (unsigned i = 0; i < c.strays; ++i)
        frame.strays.push_back(ndisim::Marker{{10.0 * i, -20.0, -1500.25}, false});
    // Set before start(), so that the first snapshot is built from this frame and not from one of
    // the simulator's own.
    r.injector.setFrame(frame);
    // This time and the one taken after the first snapshot enclose the moment the frame came in,
    // so the tools' timestamps must lie between them, both ends included.
    const std::int64_t beforePoll = systemMillis();
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();
    const std::int64_t afterSnapshot = systemMillis();
    ASSERT_TRUE(r.rig.stream->stop());

    const auto data = snapshots.all().front();
    const auto* a = findInstrument(*data, kToolA);
    const auto* b = findInstrument(*data, kToolB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both tools go through the same checks; comparing the pointer with a picks the matching
    // expected values.
    for (const auto* t : {a, b})
    {
        const auto& expected = t == a ? c.a : c.b;
        const Rotation& rotation = t == a ? c.rotationA : c.rotationB;
        // The upper left 3x3 block must be the normalised rotation. For (1,1,1,1) the squared norm
        // is 4, so row 0 column 2 is 2 * (qx * qz + q0 * qy) / 4 = 1 and row 0 column 0 is (1 + 1
        // - 1 - 1) / 4 = 0, as in kThirdTurnDiagonal. For (2,0,0,0) the result is the identity.
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_DOUBLE_EQ(at(t->matrix, row, col),
                                 rotation[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)])
                    << t->id.ID() << " " << row << col;
        for (int col = 0; col < 3; ++col)
            EXPECT_EQ(at(t->matrix, 3, col), 0.0) << t->id.ID() << " 3" << col;
        // The translation, elements 4 to 6 of the transform, belongs in the last column. Swapped
        // rows and columns would put it in the bottom row, which has just been checked to be zero.
        EXPECT_DOUBLE_EQ(at(t->matrix, 0, 3), expected[4]);
        EXPECT_DOUBLE_EQ(at(t->matrix, 1, 3), expected[5]);
        EXPECT_DOUBLE_EQ(at(t->matrix, 2, 3), expected[6]);
        EXPECT_EQ(at(t->matrix, 3, 3), 1.0);
        EXPECT_TRUE(t->active);
        // The frame time: the system clock when the frame came in.
        EXPECT_GE(t->timestamp, beforePoll) << t->id.ID();
        EXPECT_LE(t->timestamp, afterSnapshot) << t->id.ID();
    }
    EXPECT_DOUBLE_EQ(a->quality, c.qualityA);
    EXPECT_DOUBLE_EQ(b->quality, c.qualityB);
    // Both poses came in one reply, so they must share one frame time exactly.
    EXPECT_EQ(a->timestamp, b->timestamp);

    const auto* fiducials = data->component<TrackingInstrumentFiducialsData>();
    ASSERT_NE(fiducials, nullptr);
    // The component is expected even with no strays, as in the "binary" case, and is then empty.
    // Asserting both sizes first keeps the loop below within bounds.
    ASSERT_EQ(fiducials->points.size(), c.strays);
    ASSERT_EQ(fiducials->ids.size(), c.strays);
    for (unsigned i = 0; i < c.strays; ++i)
    {
        EXPECT_DOUBLE_EQ(fiducials->points[i][0], 10.0 * i);
        EXPECT_DOUBLE_EQ(fiducials->points[i][1], -20.0);
        EXPECT_DOUBLE_EQ(fiducials->points[i][2], -1500.25);
        EXPECT_EQ(fiducials->ids[i], kUnlabelled);
    }
}

// The case name becomes the last part of the test's name, so it has to be unique within the table
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, LoopArithmetic, ::testing::ValuesIn(kArithmetic),
                         [](const auto& info) { return std::string(info.param.name); });

// The frame number alone decides whether a reply is new. The second reply keeps number 50 but
// moves both tools, so any use of its poses would show up as a second snapshot or as changed
// instruments.
TEST(LoopInjected, ARepeatedFrameNumberPublishesOnceAndTouchesNothing)
{
    InjectedRig r;
    r.open();
    SnapshotRecorder snapshots(*r.rig.stream);
    const ndisim::FrameReply first = r.ordinaryFrame(50);
    r.injector.setFrame(first);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();
    const auto before = r.rig.stream->instruments();

    // Same frame number, other poses: not a new frame.
    ndisim::FrameReply again = first;
    // Only the poses change: A's x goes from 1 to 100 while the copied frame number stays 50 on
    // both records.
    again.handles[0].transform = {1, 0, 0, 0, 100, 200, 300, 0.1};
    again.handles[1].transform = {1, 0, 0, 0, 400, 500, 600, 0.1};
    r.injector.setFrame(again);
    // The count is read after the new frame is set, and the test then waits for five more replies.
    // Counting replies instead of sleeping proves that the stream really polled the changed frame
    // before the absence of a snapshot is judged.
    const std::size_t seen = r.injector.injected();
    ASSERT_TRUE(r.injector.waitForInjected(seen + 5, kGuardTimeout));
    ASSERT_TRUE(r.rig.stream->stop());

    EXPECT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(r.rig.stream->instruments(), before) << "the repeated frame left every instrument alone";
}

// A stays at frame 70 while B's number runs through 71, 72 and 73. As long as A supplies a number,
// B's changes must not cause a publication.
TEST(LoopInjected, WhileTheMainInstrumentGivesFrameNumbersOnlyItsChangesCount)
{
    InjectedRig r;
    r.open();
    // The test means nothing unless A is the main instrument, so this is checked first.
    ASSERT_EQ(r.rig.stream->mainInstrumentId(), kToolA);
    SnapshotRecorder snapshots(*r.rig.stream);
    ndisim::FrameReply frame = r.ordinaryFrame(70);
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout));
    for (std::uint32_t other = 71; other < 74; ++other)
    {
        // B's x moves along with its number, so these replies differ from the published one in
        // more than a counter and still must not be published.
        frame.handles[1].frame = other;
        frame.handles[1].transform[4] = other;
        r.injector.setFrame(frame);
        // Three further replies per number make sure the stream has polled it before the next
        // round replaces it.
        const std::size_t seen = r.injector.injected();
        ASSERT_TRUE(r.injector.waitForInjected(seen + 3, kGuardTimeout));
    }
    ASSERT_TRUE(r.rig.stream->stop());
    EXPECT_EQ(snapshots.size(), 1u);
}

namespace
{

// How the main instrument fails to give a frame number.
enum class MainSilence
{
    // A is in the reply, with its record marked as disabled.
    Disabled,
    // A's record is left out of the reply, which then holds B alone.
    NotInReply,
};

// Shared by the failure printer and the test name generator, so both show the same word.
const char* nameOf(MainSilence silence)
{
    return silence == MainSilence::Disabled ? "Disabled" : "NotInReply";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(MainSilence silence, std::ostream* os)
{
    *os << nameOf(silence);
}

class LoopMainWithoutFrameNumber : public ::testing::TestWithParam<MainSilence>
{
};

} // namespace

// Judged by the main instrument alone, a main instrument whose frame number reads 0 would stop the
// publication for good; the other tools' frame numbers keep it going.
TEST_P(LoopMainWithoutFrameNumber, TheOtherToolsFrameNumbersDecide)
{
    InjectedRig r;
    r.open();
    ASSERT_EQ(r.rig.stream->mainInstrumentId(), kToolA);
    SnapshotRecorder snapshots(*r.rig.stream);
    // An ordinary frame first, so that the last frame number is not 0.
    ndisim::FrameReply frame = r.ordinaryFrame(90);
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();

    // Each round sends one new number on B and expects exactly one more snapshot. Frame 90 was the
    // first, so number 100 must bring the total to 2 and number 103 to 5.
    for (std::uint32_t n = 100; n < 104; ++n)
    {
        ndisim::FrameReply next;
        if (GetParam() == MainSilence::Disabled)
            next.handles.push_back(disabled(r.handleA));
        // The frame number doubles as B's x, so a snapshot can be matched to the frame it came
        // from.
        next.handles.push_back(valid(r.handleB, {1, 0, 0, 0, static_cast<double>(n), 5, 6, 0.1}, n));
        r.injector.setFrame(next);
        ASSERT_TRUE(snapshots.waitForCount(2 + (n - 100), kGuardTimeout))
            << "frame " << n << " was not published\n"
            << r.rig.log.dump();
        // The same frame is polled three more times after its snapshot. Should a repeated number
        // from B publish again, the total at the end would exceed five.
        const std::size_t seen = r.injector.injected();
        ASSERT_TRUE(r.injector.waitForInjected(seen + 3, kGuardTimeout));
        const auto* b = findInstrument(*snapshots.last(), kToolB);
        ASSERT_NE(b, nullptr);
        EXPECT_DOUBLE_EQ(at(b->matrix, 0, 3), n);
    }
    ASSERT_TRUE(r.rig.stream->stop());
    // Frame 90 and each of the four after it, once.
    const auto all = snapshots.all();
    EXPECT_EQ(all.size(), 5u);
    // Both cases must end alike: A is still listed but inactive, and its matrix is back to the
    // identity instead of holding the pose of frame 90.
    const auto* a = findInstrument(*all.back(), kToolA);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->active) << "the main instrument itself is switched off";
    EXPECT_EQ(a->matrix, identityMatrix4());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopMainWithoutFrameNumber,
                         ::testing::Values(MainSilence::Disabled, MainSilence::NotInReply),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// With no instruments and no handle records in the reply there is no frame number to compare, so
// polls cannot be recognised as repeats and each one is published.
TEST(LoopInjected, WithoutInstrumentsEveryPollPublishesTheStrayMarkers)
{
    InjectedRig r(false);
    r.open();
    ASSERT_EQ(r.rig.stream->numInstruments(false), 0);
    SnapshotRecorder snapshots(*r.rig.stream);
    ndisim::FrameReply frame;
    // The middle marker differs in its flag. It must still appear among the points, in its
    // original place and with the same id as the others.
    frame.strays = {ndisim::Marker{{1, 2, 3}, false}, ndisim::Marker{{4, 5, 6}, true},
                    ndisim::Marker{{7, 8, 9}, false}};
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    // Ten replies with identical content, so that a filter on repeated content would be noticed.
    ASSERT_TRUE(r.injector.waitForInjected(10, kGuardTimeout));
    ASSERT_TRUE(r.rig.stream->stop());

    // The worker has finished its last poll: one snapshot per query.
    EXPECT_EQ(snapshots.size(), r.injector.injected());
    const auto data = snapshots.last();
    EXPECT_TRUE(data->instruments().empty());
    const auto* fiducials = data->component<TrackingInstrumentFiducialsData>();
    ASSERT_NE(fiducials, nullptr);
    ASSERT_EQ(fiducials->points.size(), 3u);
    EXPECT_EQ(fiducials->points[1], (TrackingInstrumentFiducialsData::Point{4, 5, 6}));
    EXPECT_EQ(fiducials->ids, std::vector<std::uint64_t>(3, kUnlabelled));
}

namespace
{

// Covers the two ways a receiver can fail: with a standard exception, whose text is added to the
// log line, and with something else, which leaves the bare message.
struct ThrowingCase
{
    const char* name;
    bool standard;
    const char* line;
};

const ThrowingCase kThrowing[] = {
    {"Standard", true, "Error while receiving tracking data. receiver failed"},
    {"Other", false, "Error while receiving tracking data."},
};

void PrintTo(const ThrowingCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoopExceptions : public ::testing::TestWithParam<ThrowingCase>
{
};

// Disconnects itself in its own destructor, so that the stream holds no connection to a receiver
// that is gone.
class ThrowingReceiver : public SignalReceiver
{
public:
    ~ThrowingReceiver() override { disconnectAll(); }
};

} // namespace

// The exception is thrown inside the signal, during the worker's poll. It must end up in the log
// while polling goes on, and the stream must still stop and close.
TEST_P(LoopExceptions, AreLoggedAndTheWorkerGoesOn)
{
    const ThrowingCase& c = GetParam();
    InjectedRig r(false);
    r.open();
    // Declared after the rig and therefore destroyed before it, so the disconnect runs while the
    // stream still exists.
    ThrowingReceiver receiver;
    // The flag is captured by value, so the handler does not depend on a reference into the test
    // while it runs during polls.
    r.rig.stream->signalNewData.connect(&receiver,
                                        [standard = c.standard](std::shared_ptr<const TrackingStreamData>)
                                        {
                                            if (standard)
                                                throw std::runtime_error("receiver failed");
                                            // An int is not derived from std::exception, so a
                                            // handler for standard exceptions alone would let it
                                            // through.
                                            throw 42;
                                        });
    // An empty reply on a stream without instruments is published at each poll, so the receiver
    // throws again and again rather than once.
    r.injector.setFrame(ndisim::FrameReply{});
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(r.injector.waitForInjected(5, kGuardTimeout)) << "the worker keeps being rescheduled";
    // Every poll took and released the device lock: stopping needs it.
    ASSERT_TRUE(r.rig.stream->stop());
    // Four lines are demanded for at least five replies, which leaves room for a poll still under
    // way when the stream was stopped.
    EXPECT_GE(r.rig.log.count(Log::Error, "NDI", c.line), 4u) << r.rig.log.dump();
    EXPECT_TRUE(r.rig.stream->close());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopExceptions, ::testing::ValuesIn(kThrowing),
                         [](const auto& info) { return std::string(info.param.name); });

namespace
{

// A tool the device knows but does not see. There is no pose to set, but the port status and frame
// number are still given, and the number can still mark a new frame.
ndisim::HandleRecord missing(std::uint8_t handle, std::uint32_t portStatus, std::uint32_t frame)
{
    ndisim::HandleRecord r;
    r.handle = handle;
    r.state = ndisim::HandleState::Missing;
    r.portStatus = portStatus;
    r.frame = frame;
    return r;
}

// Pairs what the device says about tool B with what the snapshot must report. In the table a
// disabled handle gives Disabled; otherwise 0x71 and 0xB1 decide on out or partly out even when
// the handle is missing, and 0x31 leaves Ok or Missing to the handle state.
struct StateCase
{
    const char* name;
    bool binary;
    ndisim::HandleState handleState;
    std::uint32_t portStatus;
    NDIToolState state;
    // Follows the handle state, not the port status: a valid handle with 0x71 is out of volume and
    // still has its pose.
    bool hasPose;
};

// Tool B's record in each case; tool A stays valid and gives the frame numbers.
const StateCase kStates[] = {
    {"okBinary", true, ndisim::HandleState::Valid, 0x31, NDIToolState::Ok, true},
    {"okText", false, ndisim::HandleState::Valid, 0x31, NDIToolState::Ok, true},
    {"partlyOutWithPose", true, ndisim::HandleState::Valid, 0xB1, NDIToolState::PartlyOutOfVolume, true},
    {"outWithPose", true, ndisim::HandleState::Valid, 0x71, NDIToolState::OutOfVolume, true},
    {"outWithoutPoseText", false, ndisim::HandleState::Missing, 0x71, NDIToolState::OutOfVolume, false},
    {"partlyOutWithoutPose", true, ndisim::HandleState::Missing, 0xB1, NDIToolState::PartlyOutOfVolume,
     false},
    {"missingBinary", true, ndisim::HandleState::Missing, 0x31, NDIToolState::Missing, false},
    {"missingText", false, ndisim::HandleState::Missing, 0x31, NDIToolState::Missing, false},
    {"disabledBinary", true, ndisim::HandleState::Disabled, 0, NDIToolState::Disabled, false},
    {"disabledText", false, ndisim::HandleState::Disabled, 0, NDIToolState::Disabled, false},
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoopToolStates : public ::testing::TestWithParam<StateCase>
{
};

} // namespace

// Runs one frame with tool A as a fixed reference and tool B in the state under test, and reads
// the tool states component of the first snapshot.
TEST_P(LoopToolStates, EachSnapshotTellsEveryToolsStateRmsAndPortStatus)
{
    const StateCase& c = GetParam();
    InjectedRig r(true, c.binary);
    r.open();
    SnapshotRecorder snapshots(*r.rig.stream);
    ndisim::FrameReply frame;
    // B starts as a valid record, and only state and port status are replaced. Its error of 0.25
    // stays in the record in all cases, so the expected RMS of 0 without a pose has to come from
    // the state.
    ndisim::HandleRecord b = valid(r.handleB, {1, 0, 0, 0, 4, 5, 6, 0.25}, 40);
    b.state = c.handleState;
    b.portStatus = c.portStatus;
    frame.handles = {valid(r.handleA, {1, 0, 0, 0, 1, 2, 3, 0.5}, 40), b};
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();
    ASSERT_TRUE(r.rig.stream->stop());

    const auto data = snapshots.all().front();
    const auto* states = data->component<NDIToolStatesData>();
    ASSERT_NE(states, nullptr);
    // Both tools must be listed whatever B's state is; a missing or disabled tool does not drop
    // out of the component.
    ASSERT_EQ(states->tools.size(), 2u);
    const NDIToolStatus* a = states->find(kToolA);
    const NDIToolStatus* got = states->find(kToolB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(a->state, NDIToolState::Ok);
    EXPECT_TRUE(a->hasPose);
    EXPECT_NEAR(a->rmsErrorMm, 0.5, 1e-6);
    EXPECT_EQ(a->portStatus, 0x31u);
    EXPECT_EQ(got->state, c.state) << toolStateName(got->state);
    EXPECT_EQ(got->hasPose, c.hasPose);
    // The port status is passed on as the device sent it, also for a tool without a pose.
    EXPECT_EQ(got->portStatus, c.portStatus);
    if (c.hasPose)
        EXPECT_NEAR(got->rmsErrorMm, 0.25, 1e-6);
    else
        EXPECT_EQ(got->rmsErrorMm, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopToolStates, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// Switching off is lasting within a running session: once B was reported disabled, a later valid
// record for it must not bring it back.
TEST(LoopInjected, ADisabledToolStaysDisabledInLaterSnapshots)
{
    InjectedRig r;
    r.open();
    SnapshotRecorder snapshots(*r.rig.stream);
    ndisim::FrameReply frame;
    // A carries frame number 10 here and 11 in the next frame, so both are published although B
    // contributes nothing to the first.
    frame.handles = {valid(r.handleA, {1, 0, 0, 0, 1, 2, 3, 0.1}, 10), disabled(r.handleB)};
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout));
    // The device reports B again, but the stream switched it off.
    r.injector.setFrame(r.ordinaryFrame(11));
    ASSERT_TRUE(snapshots.waitForCount(2, kGuardTimeout));
    ASSERT_TRUE(r.rig.stream->stop());
    // The second snapshot belongs to frame 11, in which B's record was valid with a full pose.
    const auto* states = snapshots.all()[1]->component<NDIToolStatesData>();
    ASSERT_NE(states, nullptr);
    ASSERT_NE(states->find(kToolB), nullptr);
    EXPECT_EQ(states->find(kToolB)->state, NDIToolState::Disabled);
    EXPECT_FALSE(states->find(kToolB)->hasPose);
}

// Counterpart to the test that publishes every poll: here the reply holds a record with a frame
// number, so repeats can be recognised although the stream has no instruments.
TEST(LoopInjected, WithoutInstrumentsTheDummyToolsFrameNumberPublishesEachFrameOnce)
{
    InjectedRig r(false);
    r.open();
    ASSERT_EQ(r.rig.sim().handles().size(), 1u) << "the dummy tool only";
    // The injected record has to use the handle the device really assigned, which is known only
    // once the stream is open.
    const std::uint8_t dummy = r.rig.sim().handles().front().handle;
    SnapshotRecorder snapshots(*r.rig.stream);
    ndisim::FrameReply frame;
    // The dummy tool is missing and has no pose, yet its number 500 must be enough to tell one
    // frame from the next.
    frame.handles = {missing(dummy, 0x31, 500)};
    frame.strays = {ndisim::Marker{{1, 2, 3}, false}};
    r.injector.setFrame(frame);
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();
    std::size_t seen = r.injector.injected();
    ASSERT_TRUE(r.injector.waitForInjected(seen + 5, kGuardTimeout));
    EXPECT_EQ(snapshots.size(), 1u) << "polls of the same frame publish once";

    // The strays stay as they were and only the number moves to 501, so the second snapshot can be
    // due to nothing else.
    frame.handles = {missing(dummy, 0x31, 501)};
    r.injector.setFrame(frame);
    ASSERT_TRUE(snapshots.waitForCount(2, kGuardTimeout));
    seen = r.injector.injected();
    ASSERT_TRUE(r.injector.waitForInjected(seen + 5, kGuardTimeout));
    ASSERT_TRUE(r.rig.stream->stop());

    const auto all = snapshots.all();
    ASSERT_EQ(all.size(), 2u);
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        const auto* number = all[i]->component<NDIFrameNumberData>();
        ASSERT_NE(number, nullptr);
        // Snapshot 0 must carry 500 and snapshot 1 must carry 501. The dummy tool supplies the
        // number but is not listed as an instrument.
        EXPECT_EQ(number->frameNumber, 500u + i);
        EXPECT_TRUE(all[i]->instruments().empty());
        ASSERT_NE(all[i]->component<TrackingInstrumentFiducialsData>(), nullptr);
        EXPECT_EQ(all[i]->component<TrackingInstrumentFiducialsData>()->points.size(), 1u);
    }
}

// A failed query gives no frame. Without instruments it could be mistaken for a reply lacking a
// frame number, which is published at each poll, so the snapshot count must stand still.
TEST(LoopInjected, WithoutInstrumentsAFailedQueryRepublishesNothing)
{
    InjectedRig r(false);
    r.open();
    SnapshotRecorder snapshots(*r.rig.stream);
    // The simulator's own frames first (the dummy tool numbers them), then only replies with a bad CRC.
    ASSERT_TRUE(r.rig.stream->start());
    ASSERT_TRUE(snapshots.waitForCount(1, kGuardTimeout)) << r.rig.log.dump();
    ndisim::Faults faults;
    faults.corruptCrc = -1;
    r.rig.sim().setFaults(faults);
    // A poll under way when the fault was set may still publish.
    std::size_t seen = trackingQueries(r.rig.sim());
    // Two more queries are awaited before the count is taken: the first may still meet a good
    // reply, and by the time the second arrives that reply has been dealt with.
    ASSERT_TRUE(waitForMoreQueries(r.rig.sim(), "BX", seen, 2, kGuardTimeout));
    const std::size_t before = snapshots.size();
    // Counted afresh, so that the ten queries awaited next all come after the snapshot count was
    // taken.
    seen = trackingQueries(r.rig.sim());
    ASSERT_TRUE(waitForMoreQueries(r.rig.sim(), "BX", seen, 10, kGuardTimeout));
    ASSERT_TRUE(r.rig.stream->stop());
    EXPECT_EQ(snapshots.size(), before) << "no snapshot from a failed query";
    for (const auto& data : snapshots.all())
        EXPECT_NE(data->component<NDIFrameNumberData>(), nullptr) << "every frame carries its number";
}
