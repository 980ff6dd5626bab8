/*
 * Exercises Signal and SignalReceiver: slots run in connection order on the emitting thread, and a
 * connection ends when either side is destroyed or disconnects. The first tests are
 * single-threaded apart from one emission, and count calls and connections after each step. One
 * test tears receivers down from inside a running slot. The last one emits from several threads
 * while others connect and destroy receivers, and looks for a slot call that reaches a dead
 * receiver.
 */
#include <ZentarikCore/Signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace Zentarik;

namespace
{

// Records what arrives, and serves as the receiver for connections made through a member function
// as well as through lambdas.
struct Receiver : SignalReceiver
{
    std::vector<int> got;
    void onValue(int v) { got.push_back(v); }
};

TEST(SignalTest, DeliversToEveryReceiverInConnectionOrderOnTheEmittingThread)
{
    Signal<int> signal;
    Receiver a, b;
    std::vector<std::string> order;
    signal.connect(&a, [&](int v) { order.push_back("a" + std::to_string(v)); });
    signal.connect(&b, &Receiver::onValue);
    // A second connection for the same receiver is a separate one, so a is called twice for each
    // emission.
    signal.connect(&a, [&](int v) { order.push_back("a2:" + std::to_string(v)); });
    std::thread::id caller;
    Signal<> ping;
    ping.connect(&a, [&] { caller = std::this_thread::get_id(); });

    signal.emitSignal(3);
    EXPECT_EQ(order, (std::vector<std::string>{"a3", "a2:3"}));
    EXPECT_EQ(b.got, std::vector<int>{3});
    // join makes the write to caller visible here before it is compared.
    std::thread([&] { ping.emitSignal(); }).join();
    EXPECT_NE(caller, std::this_thread::get_id());
    ping.emitSignal();
    EXPECT_EQ(caller, std::this_thread::get_id());
}

TEST(SignalTest, DestroyedReceiverIsDisconnected)
{
    Signal<int> signal;
    int calls = 0;
    {
        Receiver r;
        signal.connect(&r, [&](int) { ++calls; });
        signal.emitSignal(1);
        EXPECT_EQ(signal.numConnections(), 1u);
    }
    // The receiver went out of scope without an explicit disconnect, so its destructor must have
    // removed the connection from the signal.
    EXPECT_EQ(signal.numConnections(), 0u);
    signal.emitSignal(2);
    EXPECT_EQ(calls, 1);
}

TEST(SignalTest, DisconnectAllAndDisconnectById)
{
    Signal<int> s1, s2;
    Receiver r, other;
    int calls = 0;
    s1.connect(&r, [&](int) { ++calls; });
    s2.connect(&r, [&](int) { ++calls; });
    // This slot adds 100 where the others add 1, so the total tells which of them ran.
    const auto id = s1.connect(&other, [&](int) { calls += 100; });
    EXPECT_EQ(r.numConnections(), 2u);
    r.disconnectAll();
    EXPECT_EQ(r.numConnections(), 0u);
    s1.emitSignal(0);
    s2.emitSignal(0);
    // 100 means that only other was called: r lost its connections to both signals, and other kept
    // its own.
    EXPECT_EQ(calls, 100);
    EXPECT_TRUE(s1.disconnect(id));
    // An id is good for one disconnect; using it again reports false and changes nothing.
    EXPECT_FALSE(s1.disconnect(id));
    s1.emitSignal(0);
    EXPECT_EQ(calls, 100);
    // The receiver can connect again after disconnectAll.
    s1.connect(&r, [&](int) { ++calls; });
    s1.emitSignal(0);
    EXPECT_EQ(calls, 101);
}

TEST(SignalTest, SignalDestroyedBeforeReceiver)
{
    Receiver r;
    {
        Signal<int> s;
        s.connect(&r, [](int) {});
        EXPECT_EQ(r.numConnections(), 1u);
    }
    // The receiver must have forgotten the destroyed signal, or the next call would reach into a
    // dead object.
    EXPECT_EQ(r.numConnections(), 0u);
    r.disconnectAll(); // nothing left to reach
}

TEST(SignalTest, SlotMayDisconnectItselfAndOthersWhileEmitting)
{
    Signal<int> signal;
    auto first = std::make_unique<Receiver>();
    Receiver second;
    int secondCalls = 0;
    signal.connect(first.get(),
                   [&](int)
                   {
                       // The slot still uses its captured reference to second after this line, so
                       // the emission has to keep the callable alive although its connection is
                       // gone.
                       first.reset(); // destroys the receiver from inside its own slot
                       second.disconnectAll();
                   });
    signal.connect(&second, [&](int) { ++secondCalls; });
    signal.emitSignal(1);
    EXPECT_EQ(first, nullptr);
    // second was disconnected while the emission was running and before its turn, so it must not
    // be called any more.
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(signal.numConnections(), 0u);
}

// Emitting threads run while other threads connect and destroy receivers. A receiver's destructor
// waits for its slot calls on other threads to end, so a slot never touches a dead receiver.
TEST(SignalTest, EmitWhileOtherThreadsConnectAndDisconnect)
{
    Signal<int> signal;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::atomic<int> deadTouches{0};

    struct Tracked : SignalReceiver
    {
        std::atomic<bool> alive{true};
        // alive belongs to Tracked, so it is gone by the time the base destructor runs.
        // Disconnecting here waits for running slots while the member still exists.
        ~Tracked() override
        {
            disconnectAll(); // before the flag changes, as any receiver with state should
            alive = false;
        }
    };

    std::vector<std::thread> emitters;
    for (int i = 0; i < 3; ++i)
        emitters.emplace_back(
            [&]
            {
                // stop is atomic, so the emitters see the change without a lock.
                while (!stop)
                    signal.emitSignal(1);
            });
    std::vector<std::thread> changers;
    for (int i = 0; i < 2; ++i)
        changers.emplace_back(
            [&]
            {
                for (int n = 0; n < 300; ++n)
                {
                    auto r = std::make_unique<Tracked>();
                    Tracked* raw = r.get();
                    signal.connect(raw,
                                   [&, raw](int v)
                                   {
                                       // Uses the raw pointer on purpose: if disconnecting did not
                                       // wait for this call, the flag would already be false here.
                                       if (!raw->alive)
                                           ++deadTouches;
                                       // Gives other threads a chance to destroy the receiver in
                                       // the middle of a slot call, which is the moment under
                                       // test.
                                       std::this_thread::yield();
                                       delivered += v;
                                   });
                    std::this_thread::yield();
                    // Odd rounds disconnect first and then destroy, even rounds leave both to the
                    // destructor, so the two paths get 150 runs each per thread.
                    if (n % 2)
                        r->disconnectAll();
                    r.reset();
                }
            });
    for (auto& t : changers)
        t.join();
    // A receiver that stays connected gets deliveries from every emitter.
    Receiver last;
    std::atomic<int> lastCalls{0};
    signal.connect(&last, [&](int) { ++lastCalls; });
    // The deadline turns a delivery that never comes into a failed check instead of an endless
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lastCalls < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Set only after the wait, since the emitters have to keep running for lastCalls to grow.
    stop = true;
    for (auto& t : emitters)
        t.join();
    EXPECT_EQ(deadTouches.load(), 0);
    EXPECT_GE(lastCalls.load(), 100);
    // Only last is still connected; the 600 receivers made by the changers left nothing behind.
    EXPECT_EQ(signal.numConnections(), 1u);
}

} // namespace
