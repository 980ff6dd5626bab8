#include "../../support/NoOpStream.h"

#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikStream/Stream.h>

#include <gtest/gtest.h>

using namespace Zentarik;

namespace
{

// A stream that only records that it was destroyed.
class TestStream : public zndi::test::NoOpStream<Stream>
{
public:
    TestStream(int& destroyed) : NoOpStream("Test Stream"), m_destroyed(destroyed) {}
    ~TestStream() override
    {
        close();
        ++m_destroyed;
    }

private:
    int& m_destroyed;
};

// Holds its stream like a plugin's stream algorithm: `compute` replaces it, `releaseStream` destroys it
// unless the host took it.
class TestStreamAlgorithm : public StreamIoAlgorithm
{
public:
    explicit TestStreamAlgorithm(int& destroyed) : m_destroyed(destroyed) {}
    ~TestStreamAlgorithm() override { releaseStream(); }

    void compute() override
    {
        auto* fresh = new TestStream(m_destroyed);
        releaseStream();
        m_stream = fresh;
        setStatus(Success);
    }
    TestStream* stream() const override { return m_stream; }
    void releaseStream() override
    {
        if (isOutputTaken())
            clearOutputTaken();
        else
            delete m_stream;
        m_stream = nullptr;
    }
    DataList dataGroup() const override { return extra; }

    DataList extra;

private:
    int& m_destroyed;
    TestStream* m_stream = nullptr;
};

TEST(StreamIoAlgorithm, HandsItsStreamOutOnceAndLeavesItToTheHost)
{
    int destroyed = 0;
    TestStreamAlgorithm algorithm(destroyed);
    EXPECT_TRUE(algorithm.takeOutput().empty()); // no stream yet
    algorithm.compute();
    Stream* stream = algorithm.stream();
    ASSERT_TRUE(stream);

    // Through the algorithm side, as the host asks for output.
    Algorithm& asAlgorithm = algorithm;
    DataList output = asAlgorithm.takeOutput();
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output.at(0).get(), stream);
    // A second hand-out would give the stream two owners.
    EXPECT_TRUE(asAlgorithm.takeOutput().empty());
    EXPECT_TRUE(static_cast<StreamAlgorithmBase&>(algorithm).takeOutput().empty());

    algorithm.releaseStream();
    EXPECT_EQ(algorithm.stream(), nullptr);
    EXPECT_EQ(destroyed, 0); // the host's now
    output.clear();
    EXPECT_EQ(destroyed, 1);
}

TEST(StreamIoAlgorithm, DestroysAStreamThatWasNotHandedOut)
{
    int destroyed = 0;
    {
        TestStreamAlgorithm algorithm(destroyed);
        algorithm.compute();
        algorithm.compute(); // replaces (and destroys) the first stream
        EXPECT_EQ(destroyed, 1);
        algorithm.releaseStream();
        EXPECT_EQ(destroyed, 2);
        algorithm.compute();
    }
    EXPECT_EQ(destroyed, 3);
}

TEST(StreamIoAlgorithm, ANewStreamAfterAHandOutIsTheAlgorithmsAgain)
{
    int destroyed = 0;
    DataList taken;
    {
        TestStreamAlgorithm algorithm(destroyed);
        algorithm.compute();
        taken = algorithm.takeOutput();
        ASSERT_EQ(taken.size(), 1u);
        algorithm.compute(); // forgets the taken stream, creates another
        EXPECT_EQ(destroyed, 0);
        DataList second = algorithm.takeOutput();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(second.at(0), taken.at(0));
        second.clear();
        EXPECT_EQ(destroyed, 1);
        algorithm.releaseStream(); // the second stream was handed out: only forgotten
        algorithm.compute();
    } // the third was never handed out: destroyed with the algorithm
    EXPECT_EQ(destroyed, 2);
    taken.clear();
    EXPECT_EQ(destroyed, 3);
}

TEST(StreamIoAlgorithm, TheDataGroupFollowsTheStream)
{
    int destroyed = 0;
    TestStreamAlgorithm algorithm(destroyed);
    auto marker = std::make_shared<Data>("markers");
    algorithm.extra.add(marker);
    algorithm.compute();
    const DataList output = algorithm.takeOutput();
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output.at(0).get(), algorithm.stream());
    EXPECT_EQ(output.at(1), marker);
    EXPECT_EQ(output.all<Stream>().size(), 1u);
    algorithm.releaseStream();
}

TEST(StreamIoAlgorithm, IsAnInputFromDevicesAndNetworks)
{
    int destroyed = 0;
    TestStreamAlgorithm algorithm(destroyed);
    EXPECT_EQ(algorithm.ioMode(), IoAlgorithm::IoMode::Input);
    EXPECT_TRUE(algorithm.supportedLocations().testFlag(IoAlgorithm::LocationType::Device));
    EXPECT_TRUE(algorithm.supportedLocations().testFlag(IoAlgorithm::LocationType::Network));
    EXPECT_FALSE(algorithm.supportedLocations().testFlag(IoAlgorithm::LocationType::File));
    EXPECT_FALSE(algorithm.canLoad(Filesystem::Path("device.rom")));
    algorithm.setLocation("tcp://127.0.0.1:8765");
    EXPECT_EQ(algorithm.location(), "tcp://127.0.0.1:8765");
}

} // namespace
