/*
 * Pins down the single-threaded behaviour of ThreadSafeInstruments: which change flags each
 * operation returns, what it logs and what state it leaves. Most tests fill a list through the
 * fixture, call one operation, compare the returned InstrumentModifications with the constants
 * below and then read the state back through copies. The main selection is checked both as an ID
 * and as an index, because insertions and removals shift the index while the ID stays. Two
 * parameterized suites cover calls on missing IDs and the change check that follows a callback.
 * The last test lowers and raises log levels to show when messages are dropped.
 */
#include <ZentarikCore/Log.h>
#include <instruments/ThreadSafeInstruments.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Zentarik;

namespace
{

using List = ThreadSafeInstruments<NDITrackingInstrumentInfo>;
using IM = InstrumentModification;

constexpr const char* kCategory = "ThreadSafeInstruments";

// The expected results are compared as whole flag sets, so a surplus flag fails a test just as a
// missing one does.
const InstrumentModifications kNone;
const InstrumentModifications kData = IM::TrackingDataChanged;
const InstrumentModifications kMain = IM::MainInstrumentChanged;
const InstrumentModifications kInstruments = IM::InstrumentsChanged;

// The handle serves as a marker: a callback that receives the object can tell from it which create
// call supplied it.
std::unique_ptr<NDITrackingInstrumentInfo> info(int portHandle)
{
    auto i = std::make_unique<NDITrackingInstrumentInfo>();
    i->portHandle = portHandle;
    return i;
}

// A list holding the given IDs, each with a special object whose portHandle is its position.
class InstrumentListTest : public ::testing::Test
{
protected:
    // Numbers follow the order of the arguments, not the key order: fill({"b", "a", "c"}) gives b
    // handle 0, a handle 1 and c handle 2. On an empty list the first ID given also becomes the
    // main instrument.
    void fill(std::initializer_list<const char*> ids)
    {
        int n = 0;
        for (const char* id : ids)
            list.create(TrackerID(id, "model-" + std::string(id), "name-" + std::string(id)), info(n++),
                        true);
    }
    // Reads the IDs in the order in which instruments() returns its copies, so a test can compare
    // the whole sequence at once.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const auto& t : list.instruments())
            k.push_back(t.id.ID());
        return k;
    }

    List list;
    // Declared after the list, so capturing begins once the list exists and ends before the list
    // is destroyed.
    Log::Capture log{1};
};

TEST_F(InstrumentListTest, FirstCreateSelectsMainAndLaterCreatesLeaveItAlone)
{
    // Going from no main instrument to "b" is a change of the selection, so the very first create
    // returns two flags.
    EXPECT_EQ(list.create(TrackerID("b", "m", "B"), info(1), true), kInstruments | kMain);
    EXPECT_EQ(list.mainId(), "b");
    EXPECT_EQ(list.mainIndex(), 0u);
    EXPECT_EQ(list.mainName(), "B");
    EXPECT_EQ(list.create(TrackerID("c", "m", "C"), true), kInstruments);
    EXPECT_EQ(list.mainId(), "b");
    ASSERT_TRUE(list.mainInstrument().has_value());
    EXPECT_EQ(list.mainInstrument()->id.name(), "B");
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(InstrumentListTest, CreateStoresTrackerIdAndActiveFlagOnADefaultInstrument)
{
    // An inactive entry is created here so that the flag read back must come from the argument.
    list.create(TrackerID("id1", "model1", "name1"), false);
    auto t = list.instrument("id1");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id.ID(), "id1");
    EXPECT_EQ(t->id.modelNumber(), "model1");
    EXPECT_EQ(t->id.name(), "name1");
    EXPECT_FALSE(t->active);
    EXPECT_EQ(t->matrix, identityMatrix4());
    EXPECT_EQ(t->quality, 0.0);
    EXPECT_EQ(t->timestamp, 0);
    EXPECT_EQ(t->status, 0u);
    EXPECT_FALSE(list.isActive("id1"));
}

TEST_F(InstrumentListTest, CreateWithExistingIdKeepsOldEntry)
{
    fill({"tool"});
    // The refused calls offer different names, another handle and the opposite active flag, so
    // anything taken over from them would show up in the checks below.
    EXPECT_EQ(list.create(TrackerID("tool", "other", "other"), info(77), false), kNone);
    EXPECT_EQ(log.count(4, kCategory, "create: Instrument with ID tool already exists"), 1u);
    EXPECT_EQ(list.create(TrackerID("tool", "other", "other"), true), kNone);
    EXPECT_EQ(log.count(4, kCategory, "create: Instrument with ID tool already exists"), 2u);
    auto t = list.instrument("tool");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id.name(), "name-tool");
    EXPECT_TRUE(t->active);
    // No entry holds -1, so the final check also fails if the callback does not run at all.
    int handle = -1;
    list.modify("tool", [&](const std::string&, TrackingInstrument&, NDITrackingInstrumentInfo& i)
                { handle = i.portHandle; });
    EXPECT_EQ(handle, 0);
}

// Special objects are owned by the list: destroyed on a refused create, on remove, clear and with it.
struct Counter
{
    // The parameter hides the member of the same name, but both refer to the caller's variable, so
    // the increment lands in the same count that the destructor lowers.
    explicit Counter(int& alive) : alive(alive) { ++alive; }
    ~Counter() { --alive; }
    // The counted variable must outlive every Counter, which is why the test declares it outside
    // the block that holds the list.
    int& alive;
};

TEST(InstrumentListOwnership, SpecialObjectsAreDestroyedWithTheirEntries)
{
    Log::Capture log(1);
    int alive = 0;
    {
        ThreadSafeInstruments<Counter> list;
        list.create(TrackerID("a", "", ""), std::make_unique<Counter>(alive), true);
        list.create(TrackerID("b", "", ""), std::make_unique<Counter>(alive), true);
        list.create(TrackerID("c", "", ""), std::make_unique<Counter>(alive), true);
        EXPECT_EQ(alive, 3);
        // The count is 4 while the new object exists and must be back at 3 after the statement,
        // which shows that the refused object does not leak.
        list.create(TrackerID("a", "", ""), std::make_unique<Counter>(alive), true); // refused
        EXPECT_EQ(alive, 3);
        list.remove("a");
        EXPECT_EQ(alive, 2);
        list.clear();
        EXPECT_EQ(alive, 0);
        // One entry is left in place on purpose, so that the end of the block tests destruction by
        // the list itself.
        list.create(TrackerID("d", "", ""), std::make_unique<Counter>(alive), true);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

TEST_F(InstrumentListTest, CreateByPrefixTakesFirstFreeNumber)
{
    list.create(TrackerID("tool0", "", ""), true);
    list.create(TrackerID("tool1", "", ""), true);
    list.create(TrackerID("tool3", "", ""), true);
    // Numbers 0 and 1 are taken and 2 is free, so the gap is filled before 4 is tried. This
    // overload takes name before model, whereas TrackerID takes model before name.
    EXPECT_EQ(list.create("tool", "Name", "Model", true), kInstruments);
    auto t = list.instrument("tool2");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id.name(), "Name");
    EXPECT_EQ(t->id.modelNumber(), "Model");
    // With 2 now filled and 3 taken from the start, the search moves on to 4.
    list.create("tool", "", "", true);
    EXPECT_TRUE(list.instrument("tool4"));
    // No special object: the typed modify refuses it.
    EXPECT_EQ(list.modify("tool2", [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo&)
                          { t.quality = 1; }),
              kNone);
    EXPECT_EQ(log.count(4, kCategory, "modify: Special object for instrument with ID tool2 does not exist"),
              1u);
}

TEST_F(InstrumentListTest, KeysOrderBytewise)
{
    // Digits are compared as characters, so "Tool10" comes before "Tool2" because '1' is less than
    // '2'. The byte C3 counts as unsigned and sorts after the digits, and an upper-case T sorts
    // before a lower-case t.
    fill({"Tool2", "Tool10", "Tool0", "Tool", "tool", "Tool\xC3\xA4"});
    EXPECT_EQ(keys(), (std::vector<std::string>{"Tool", "Tool0", "Tool10", "Tool2", "Tool\xC3\xA4", "tool"}));
}

TEST_F(InstrumentListTest, RemovingMainMakesFirstRemainingMain)
{
    // "b" is main because it was created first, yet its index is 1 because the keys are ordered a,
    // b, c.
    fill({"b", "a", "c"});
    ASSERT_EQ(list.mainId(), "b");
    ASSERT_EQ(list.mainIndex(), 1u);
    EXPECT_EQ(list.remove("b"), kInstruments | kMain);
    EXPECT_EQ(list.mainId(), "a");
    EXPECT_EQ(list.mainIndex(), 0u);
    // "c" is not the main instrument and lies behind it, so neither the selection nor its index
    // moves.
    EXPECT_EQ(list.remove("c"), kInstruments);
    EXPECT_EQ(list.mainId(), "a");
    // Removing the last entry leaves no main instrument, and this too is reported as a change of
    // the selection.
    EXPECT_EQ(list.remove("a"), kInstruments | kMain);
    EXPECT_EQ(list.mainId(), "");
    EXPECT_EQ(list.mainIndex(), 0u);
    EXPECT_FALSE(list.mainInstrument());
    EXPECT_EQ(list.mainName(), "");
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(InstrumentListTest, MainIndexFollowsInsertionsAndRemovalsBeforeTheMainInstrument)
{
    fill({"m"});
    // "a" sorts before "m" and moves the main index from 0 to 1, but the flag for the main
    // instrument stays unset: it stands for another instrument being selected, not for a shifted
    // position.
    EXPECT_EQ(list.create(TrackerID("a", "", ""), true), kInstruments);
    EXPECT_EQ(list.mainIndex(), 1u);
    list.create(TrackerID("z", "", ""), true);
    EXPECT_EQ(list.mainIndex(), 1u);
    // The keys are now a, b, m, z, so the main instrument "m" sits at index 2. Removing "a" then
    // takes it back to 1, and removing "z" behind it has no effect.
    list.create(TrackerID("b", "", ""), true);
    EXPECT_EQ(list.mainIndex(), 2u);
    list.remove("a");
    EXPECT_EQ(list.mainIndex(), 1u);
    list.remove("z");
    EXPECT_EQ(list.mainIndex(), 1u);
    // This is the rule behind the numbers above: the key at the main index must be the main ID.
    EXPECT_EQ(keys()[list.mainIndex()], list.mainId());
    // The stored index names the main instrument, so asking for it again changes nothing.
    EXPECT_EQ(list.setMainByIndex(1), kNone);
}

TEST_F(InstrumentListTest, ClearReportsOnlyWhatChanged)
{
    // Clearing an empty list changes nothing, so a caller that turns flags into signals has
    // nothing to announce. The last line repeats this after a real clear.
    EXPECT_EQ(list.clear(), kNone);
    fill({"a", "b"});
    EXPECT_EQ(list.clear(), kInstruments | kMain);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.mainId(), "");
    EXPECT_EQ(list.mainIndex(), 0u);
    EXPECT_TRUE(list.instruments().empty());
    EXPECT_EQ(list.clear(), kNone);
}

TEST_F(InstrumentListTest, SetMainById)
{
    fill({"a", "b", "c"});
    EXPECT_EQ(list.setMainById("a"), kNone); // already main
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(list.setMainById("c"), kMain);
    EXPECT_EQ(list.mainIndex(), 2u);
    EXPECT_EQ(list.mainName(), "name-c");
    // A failed lookup must leave the earlier selection "c" in place and not fall back to the first
    // entry.
    EXPECT_EQ(list.setMainById("x"), kNone);
    EXPECT_EQ(list.mainId(), "c");
    EXPECT_EQ(log.count(4, kCategory, "setMainById: Instrument with ID x not found"), 1u);
}

TEST_F(InstrumentListTest, SetMainByIndex)
{
    fill({"a", "b", "c"});
    EXPECT_EQ(list.setMainByIndex(0), kNone);
    EXPECT_EQ(list.setMainByIndex(2), kMain);
    EXPECT_EQ(list.mainId(), "c");
    EXPECT_EQ(list.mainIndex(), 2u);
    // Three entries allow the indices 0 to 2, so 3 is the smallest value that must be refused. The
    // selection stays at 2 and the refusal is logged.
    EXPECT_EQ(list.setMainByIndex(3), kNone);
    EXPECT_EQ(list.mainId(), "c");
    EXPECT_EQ(list.mainIndex(), 2u);
    EXPECT_EQ(log.count(4, kCategory, "Index 3 exceeds size of instruments"), 1u);
}

TEST_F(InstrumentListTest, SetMainByIndexOnEmptyListStoresIndexOnly)
{
    // An empty list already stores index 0, so no change is reported. Other values are stored
    // without a range check or log message, and the flag depends only on whether the number
    // differs.
    EXPECT_EQ(list.setMainByIndex(0), kNone);
    EXPECT_EQ(list.setMainByIndex(5), kMain);
    EXPECT_EQ(list.mainIndex(), 5u);
    EXPECT_EQ(list.mainId(), "");
    EXPECT_EQ(list.setMainByIndex(5), kNone);
    // The first instrument still becomes main at position 0.
    EXPECT_EQ(list.create(TrackerID("a", "", ""), true), kInstruments | kMain);
    EXPECT_EQ(list.mainIndex(), 0u);
    EXPECT_EQ(log.size(), 0u);
}

// Operations on an ID that is not in the list: what they return and log.
struct MissingIdCase
{
    const char* name;
    // Each operation is wrapped to return flags, so that one test body can cover calls whose own
    // results are of different types. A bool or optional result becomes kData if it is
    // unexpectedly set.
    std::function<InstrumentModifications(List&)> call;
    const char* message; // null: nothing logged
};

// GoogleTest finds this overload by argument-dependent lookup and prints the readable name when a
// case fails.
void PrintTo(const MissingIdCase& c, std::ostream* os)
{
    *os << c.name;
}

class MissingIdTest : public ::testing::TestWithParam<MissingIdCase>
{
};

TEST_P(MissingIdTest, ReturnsNoFlagsAndLogsExactly)
{
    List list;
    list.create(TrackerID("present", "", ""), info(1), true);
    // The copy is taken before the call, so the comparison at the end covers every field that the
    // equality operator looks at.
    const auto before = list.instruments();
    // Capturing starts after the setup, so the exact message count belongs to the tested call
    // alone.
    Log::Capture log(1);
    EXPECT_EQ(GetParam().call(list), kNone);
    if (GetParam().message)
    {
        // This has to be an ASSERT, because the failure text of the next check reads the first log
        // entry, which must exist.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log.count(4, kCategory, GetParam().message), 1u) << log.entries()[0].message;
    }
    else
    {
        EXPECT_EQ(log.size(), 0u);
    }
    EXPECT_EQ(list.instruments(), before);
    EXPECT_EQ(list.mainId(), "present");
}

// Despite the names, both callbacks would set the quality to 5 if they ran. A call that wrongly
// reached "present" would therefore be caught by the comparison with the earlier copy.
const auto noop2 = [](const std::string&, TrackingInstrument& t) { t.quality = 5; };
const auto noop3 = [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo&)
{ t.quality = 5; };

// The last argument turns each case name into part of the test name, so names must be unique and
// consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Operations, MissingIdTest,
    ::testing::Values(
        MissingIdCase{"remove", [](List& l) { return l.remove("gone"); },
                      "remove: Instrument with ID gone not found"},
        MissingIdCase{"setMainById", [](List& l) { return l.setMainById("gone"); },
                      "setMainById: Instrument with ID gone not found"},
        MissingIdCase{"setActive",
                      [](List& l)
                      {
                          // The flags are fixed by the wrapper here, so this case rests on the log
                          // message and on the unchanged list.
                          l.setActive("gone", false);
                          return kNone;
                      },
                      "setActive: Instrument with ID gone not found"},
        MissingIdCase{"isActive", [](List& l) { return l.isActive("gone") ? kData : kNone; },
                      "isActive: Instrument with ID gone not found"},
        MissingIdCase{"update", [](List& l) { return l.update("gone", identityMatrix4(), 1.0, 5, 1); },
                      nullptr},
        MissingIdCase{"modify", [](List& l) { return l.modify("gone", noop2); }, nullptr},
        MissingIdCase{"modifyWithSpecial", [](List& l) { return l.modify("gone", noop3); }, nullptr},
        MissingIdCase{"instrument", [](List& l) { return l.instrument("gone") ? kData : kNone; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstrumentListTest, SetActiveAndIsActive)
{
    fill({"a"});
    EXPECT_TRUE(list.isActive("a"));
    list.setActive("a", false);
    EXPECT_FALSE(list.isActive("a"));
    EXPECT_FALSE(list.instrument("a")->active);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(InstrumentListTest, UpdateAlwaysReportsTrackingData)
{
    // Unlike modify, update does not compare old and new values: the second identical call below
    // still returns kData.
    fill({"a"});
    Matrix4 pose = identityMatrix4();
    pose[12] = 10;
    EXPECT_EQ(list.update("a", pose, 0.5, 42, 7), kData);
    auto t = list.instrument("a");
    EXPECT_EQ(t->matrix, pose);
    EXPECT_EQ(t->quality, 0.5);
    EXPECT_EQ(t->timestamp, 42);
    EXPECT_EQ(t->status, 7u);
    EXPECT_EQ(list.update("a", pose, 0.5, 42, 7), kData); // same values
    list.setActive("a", false);
    EXPECT_EQ(list.update("a", pose, 0.25, 43, 7), kData); // active flag not consulted
    EXPECT_EQ(list.instrument("a")->quality, 0.25);
}

TEST_F(InstrumentListTest, ResetAllReportsOnlyActualChanges)
{
    fill({"a", "b"});
    EXPECT_EQ(list.resetAll(0), kNone); // already identity, 0, 0, 0
    Matrix4 pose = identityMatrix4();
    pose[13] = 3;
    // Only "b" is moved away from the defaults, which shows that a single changed instrument is
    // enough for resetAll to return kData.
    list.update("b", pose, 0.9, 10, 2);
    list.setActive("b", false);
    EXPECT_EQ(list.resetAll(0), kData);
    auto b = list.instrument("b");
    EXPECT_EQ(b->matrix, identityMatrix4());
    EXPECT_EQ(b->quality, 0.0);
    EXPECT_EQ(b->status, 0u);
    EXPECT_FALSE(b->active);             // untouched
    // The argument becomes the new timestamp of every instrument, so going from 0 to 99 is a
    // change even though all other values are already at their defaults.
    EXPECT_EQ(list.resetAll(99), kData); // timestamps change
    EXPECT_EQ(list.instrument("a")->timestamp, 99);
}

// Change check after a callback: which changes give which flags.
struct ChangeCase
{
    const char* name;
    // Receives the instrument as the callback sees it, and may change several fields at once to
    // test how flags are combined.
    std::function<void(TrackingInstrument&)> change;
    InstrumentModifications expected;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangeCheckTest : public ::testing::TestWithParam<ChangeCase>
{
};

TEST_P(ChangeCheckTest, BothModifyFormsReportTheChange)
{
    // Forms 0 and 1 use modify and forms 2 and 3 use modifyAll, each without and with the special
    // object. The list is rebuilt on every pass, because setting the name to "other" a second time
    // would no longer be a change.
    for (int form = 0; form < 4; ++form)
    {
        List list;
        // A special object is supplied because the three-argument forms would otherwise skip the
        // entry and log a message.
        list.create(TrackerID("a", "model", "name"), info(1), true);
        Log::Capture log(1);
        auto cb2 = [&](const std::string&, TrackingInstrument& t) { GetParam().change(t); };
        auto cb3 = [&](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo&)
        { GetParam().change(t); };
        InstrumentModifications flags;
        switch (form)
        {
        case 0:
            flags = list.modify("a", cb2);
            break;
        case 1:
            flags = list.modify("a", cb3);
            break;
        case 2:
            flags = list.modifyAll(cb2);
            break;
        default:
            flags = list.modifyAll(cb3);
            break;
        }
        EXPECT_EQ(flags, GetParam().expected) << "form " << form;
        EXPECT_EQ(log.size(), 0u);
    }
}

// Changes to the ID texts map to kInstruments and changes to the tracking values to kData.
// Toggling active gives no flag at all, so a caller cannot learn of it from the result.
INSTANTIATE_TEST_SUITE_P(
    Fields, ChangeCheckTest,
    ::testing::Values(
        ChangeCase{"nothing", [](TrackingInstrument&) {}, kNone},
        ChangeCase{"name", [](TrackingInstrument& t) { t.id.setName("other"); }, kInstruments},
        ChangeCase{"model", [](TrackingInstrument& t) { t.id.setModelNumber("x"); }, kInstruments},
        ChangeCase{"pose", [](TrackingInstrument& t) { t.matrix[14] = 1; }, kData},
        ChangeCase{"quality", [](TrackingInstrument& t) { t.quality = 0.5; }, kData},
        ChangeCase{"timestamp", [](TrackingInstrument& t) { t.timestamp = 1; }, kData},
        ChangeCase{"status", [](TrackingInstrument& t) { t.status = 3; }, kData},
        ChangeCase{"active", [](TrackingInstrument& t) { t.active = !t.active; }, kNone},
        ChangeCase{"nameAndPose",
                   [](TrackingInstrument& t)
                   {
                       t.id.setName("n");
                       t.matrix[0] = 2;
                   },
                   kInstruments | kData},
        ChangeCase{"nanQuality",
                   [](TrackingInstrument& t) { t.quality = std::numeric_limits<double>::quiet_NaN(); },
                   kData}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstrumentListTest, NanQualityCountsAsChangeEveryTime)
{
    fill({"a"});
    // NaN is unequal to itself, so once it is stored even an empty callback looks like a change of
    // the tracking data.
    list.update("a", identityMatrix4(), std::numeric_limits<double>::quiet_NaN(), 0, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.modify("a", [](const std::string&, TrackingInstrument&) {}), kData);
}

TEST_F(InstrumentListTest, CallbackChangingIdIsUndone)
{
    fill({"a"});
    Matrix4 pose = identityMatrix4();
    pose[12] = 4;
    list.update("a", pose, 0.75, 9, 1);
    // The values before the callback differ from the defaults, so restoring the earlier state can
    // be told apart from a mere reset.
    const auto before = *list.instrument("a");
    const char* kMessage =
        "ID must not be modified. TrackingInstrument is reset to state before modification";

    // One forbidden change of the ID discards the whole edit: the name, quality and active flag
    // set by the same callback are rolled back with it, and no flag is returned.
    EXPECT_EQ(list.modify("a",
                          [](const std::string&, TrackingInstrument& t)
                          {
                              t.id.setID("b");
                              t.id.setName("renamed");
                              t.quality = 0.1;
                              t.active = false;
                          }),
              kNone);
    EXPECT_EQ(*list.instrument("a"), before);
    EXPECT_EQ(log.count(4, kCategory, kMessage), 1u);

    // With the special object: the instrument is restored, changes to the special object stay.
    EXPECT_EQ(list.modifyAll(
                  [](const std::string&, TrackingInstrument& t, NDITrackingInstrumentInfo& i)
                  {
                      t.id.setID("c");
                      i.portHandle = 55;
                  }),
              kNone);
    EXPECT_EQ(*list.instrument("a"), before);
    EXPECT_EQ(log.count(4, kCategory, kMessage), 2u);
    int handle = 0;
    list.modify("a", [&](const std::string&, TrackingInstrument&, NDITrackingInstrumentInfo& i)
                { handle = i.portHandle; });
    EXPECT_EQ(handle, 55);
    // The key must not follow the attempted renames to "b" and "c".
    EXPECT_EQ(keys(), std::vector<std::string>{"a"});
}

TEST_F(InstrumentListTest, ModifyPassesCallersIdAndModifyAllPassesKeysInOrder)
{
    fill({"b", "a", "c"});
    std::vector<std::string> seen;
    list.modifyAll(
        [&](const std::string& id, TrackingInstrument& t)
        {
            seen.push_back(id);
            // The key passed to the callback and the ID stored in the instrument must agree, which
            // is why callbacks may not change the ID.
            EXPECT_EQ(id, t.id.ID());
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    std::vector<int> handles;
    list.modifyAll([&](const std::string&, TrackingInstrument&, NDITrackingInstrumentInfo& i)
                   { handles.push_back(i.portHandle); });
    EXPECT_EQ(handles, (std::vector<int>{1, 0, 2})); // created b, a, c
    std::string passed;
    const std::string id = "b";
    list.modify(id, [&](const std::string& i, TrackingInstrument&) { passed = i; });
    EXPECT_EQ(passed, "b");
}

TEST_F(InstrumentListTest, ModifyAllSkipsEntriesWithoutSpecialObject)
{
    list.create(TrackerID("a", "", ""), info(1), true);
    list.create(TrackerID("b", "", ""), true); // no special object
    list.create(TrackerID("c", "", ""), info(3), true);
    int calls = 0;
    // The flags of all visited entries are joined: "a" contributes kData, "c" contributes
    // kInstruments, and "b" is skipped with one log message without ending the loop.
    auto flags = list.modifyAll(
        [&](const std::string& id, TrackingInstrument& t, NDITrackingInstrumentInfo&)
        {
            ++calls;
            if (id == "a")
                t.quality = 1;
            else
                t.id.setName("renamed");
        });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(flags, kData | kInstruments);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.count(4, kCategory, "modifyAll: Special object for instrument with ID b does not exist"),
              1u);
    // The instrument-only form reaches every instrument.
    calls = 0;
    list.modifyAll([&](const std::string&, TrackingInstrument&) { ++calls; });
    EXPECT_EQ(calls, 3);
}

TEST_F(InstrumentListTest, InstrumentsAreCopiesInKeyOrder)
{
    fill({"b", "a"});
    auto all = list.instruments();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id.ID(), "a");
    // Writing to the returned vector must not reach the list, so the stored quality is still 0.
    all[0].quality = 9;
    EXPECT_EQ(list.instrument("a")->quality, 0.0);
}

// A value whose insertion into a stream is counted, to see whether a message was assembled.
struct Counted
{
    // A pointer, so that copies of the value still raise the caller's count.
    int* count;
};
std::ostream& operator<<(std::ostream& os, const Counted& c)
{
    ++*c.count;
    return os << "x";
}

TEST(InstrumentListLogging, MessagesAreOnlyAssembledWhenAccepted)
{
    // The list's messages use the same lazy macro; check its contract with a counted argument, and
    // that the list's own messages vanish entirely when level 4 is filtered out.
    int count = 0;
    {
        Log::Capture log(4);
        // Level 3 lies below the threshold of 4, so the argument is not inserted into a stream at
        // all. The next call sits exactly on the threshold and is accepted.
        ZLOG(3, kCategory, Counted{&count});
        EXPECT_EQ(count, 0);
        ZLOG(4, kCategory, Counted{&count});
        EXPECT_EQ(count, 1);
        EXPECT_EQ(log.size(), 1u);
    }
    {
        Log::Capture log(5);
        List list;
        list.remove("x");
        EXPECT_EQ(log.size(), 0u);
        // The category level of 5 holds back the level 4 message although the global level of 1
        // would let it pass.
        Log::setCategoryLevel(kCategory, 5);
        Log::g_globalLevel = 1;
        list.remove("x");
        EXPECT_EQ(log.size(), 0u);
        // With 0 the category no longer blocks the message. It also keeps the stricter setting
        // from silencing this category in later tests.
        Log::setCategoryLevel(kCategory, 0);
        list.remove("x");
        EXPECT_EQ(log.size(), 1u);
    }
}

} // namespace
