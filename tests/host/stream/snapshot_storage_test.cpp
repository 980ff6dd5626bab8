// Snapshots are made and dropped once per frame: a dropped snapshot's storage serves the next one,
// and the usual few components fit the list it starts with.
#include <ZentarikStream/TrackingStreamData.h>

#include "../../support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Zentarik;

namespace
{

// The parameter makes each N a type of its own with its own id. Inside the class, Component means
// Component<N>, so a clone keeps its number.
template <int N> class Component : public DataComponent
{
public:
    std::string id() const override { return "Component" + std::to_string(N); }
    std::unique_ptr<DataComponent> clone() const override { return std::make_unique<Component>(*this); }
};

} // namespace

TEST(SnapshotStorage, ADroppedSnapshotsStorageServesTheNext)
{
    auto first = std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}, 1);
    // Kept only for comparison with the second snapshot's address; it is never dereferenced after
    // the reset.
    const void* address = first.get();
    first.reset();

    // The components are made before counting starts, so their own allocations stay out of the
    // total.
    std::unique_ptr<DataComponent> a = std::make_unique<Component<1>>();
    std::unique_ptr<DataComponent> b = std::make_unique<Component<2>>();
    std::unique_ptr<DataComponent> c = std::make_unique<Component<3>>();
    zndi::test::startCountingAllocations(std::this_thread::get_id());
    // The snapshot itself must come from the dropped one's storage and add nothing to the count.
    // Three components then have to fit the list's first allocation, since growing it on the way
    // would make the total more than one.
    auto second = std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>{}, 2);
    second->addComponent(std::move(a));
    second->addComponent(std::move(b));
    second->addComponent(std::move(c));
    const std::size_t allocations = zndi::test::stopCountingAllocations();

    EXPECT_EQ(second.get(), address);
    EXPECT_EQ(second->timestamp(), 2);
    EXPECT_EQ(second->components().size(), 3u);
    EXPECT_EQ(allocations, 1u) << "only the component list, once";
}

TEST(SnapshotStorage, CopiesAndManySnapshotsStayIndependent)
{
    // All 200 snapshots are alive together, so none may be given storage another still uses; a
    // shared block would show up as a wrong timestamp below.
    std::vector<std::unique_ptr<TrackingStreamData>> many;
    for (int i = 0; i < 200; ++i)
    {
        many.push_back(std::make_unique<TrackingStreamData>(nullptr, std::vector<TrackingInstrument>(1), i));
        many.back()->addComponent(std::make_unique<Component<1>>());
    }
    for (int i = 0; i < 200; ++i)
    {
        EXPECT_EQ(many[static_cast<std::size_t>(i)]->timestamp(), i);
        EXPECT_EQ(many[static_cast<std::size_t>(i)]->instruments().size(), 1u);
    }
    // Copied before the originals are destroyed. Its timestamp and component are read after the
    // clear, so the copy must hold its own component and not point into many[7].
    const TrackingStreamData copy(*many[7]);
    many.clear();
    EXPECT_EQ(copy.timestamp(), 7);
    ASSERT_EQ(copy.components().size(), 1u);
    EXPECT_EQ(copy.components()[0]->id(), "Component1");
}
