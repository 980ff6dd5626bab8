#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zentarik
{

namespace SignalDetail
{

// One connection between a signal and a receiver. Tracks the calls in flight so that disconnecting
// waits until no other thread is still running the slot (the receiver may be about to be destroyed).
class ConnectionBase
{
public:
    virtual ~ConnectionBase() = default;

    // Called by an emitting thread before running the slot; false once disconnected.
    bool enter();
    void leave();
    // Marks the connection dead, removes it from its signal (if that still exists) and waits for calls
    // in flight on other threads. A slot may disconnect itself (or destroy its receiver) safely.
    void disconnect();
    bool connected() const;

    std::uint64_t id() const { return m_id; }
    const void* receiver() const { return m_receiver; }

protected:
    ConnectionBase(std::uint64_t id, const void* receiver) : m_id(id), m_receiver(receiver) {}
    virtual void removeFromSignal() = 0;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_connected = true;
    std::vector<std::thread::id> m_inFlight;
    std::uint64_t m_id;
    const void* m_receiver;
};

std::uint64_t nextConnectionId();

} // namespace SignalDetail

// Receiving side of signals: every connection made with this receiver is dropped when it is destroyed
// or calls disconnectAll(). Derive from it (or hold one) in anything that connects slots to signals.
// A receiver whose slots use its own members should call disconnectAll() first thing in its destructor:
// ~SignalReceiver runs after those members are gone, while a slot may still run on another thread.
class SignalReceiver
{
public:
    SignalReceiver() = default;
    virtual ~SignalReceiver();
    SignalReceiver(const SignalReceiver&) = delete;
    SignalReceiver& operator=(const SignalReceiver&) = delete;

    // Drops all connections of this receiver; waits for slot calls running on other threads.
    void disconnectAll();
    // Number of connections still alive.
    size_t numConnections() const;

private:
    template <typename...> friend class Signal;
    void addConnection(std::shared_ptr<SignalDetail::ConnectionBase> connection);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SignalDetail::ConnectionBase>> m_connections;
};

// Thread-safe signal. emitSignal() calls every connected slot on the emitting thread, in connection
// order; connecting and disconnecting from other threads (or from inside a slot) while it emits is safe.
// Emitting takes no allocation: the slot list is copy-on-write.
template <typename... Args> class Signal
{
public:
    using Slot = std::function<void(Args...)>;

    Signal() : m_core(std::make_shared<Core>()) {}
    ~Signal() { disconnectAll(); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Connects a callable; it stays connected until the receiver is destroyed or disconnects.
    // Returns an id for disconnect(id); 0 (nothing connected) for a null receiver or an empty slot.
    std::uint64_t connect(SignalReceiver* receiver, Slot slot)
    {
        if (!receiver || !slot)
            return 0;
        auto connection = std::make_shared<Connection>(SignalDetail::nextConnectionId(), receiver,
                                                       std::move(slot), std::weak_ptr<Core>(m_core));
        receiver->addConnection(connection);
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            auto list = std::make_shared<List>(*m_core->list);
            list->push_back(connection);
            m_core->list = std::move(list);
        }
        return connection->id();
    }

    // Connects a member function of the receiver.
    template <typename R, std::enable_if_t<std::is_base_of_v<SignalReceiver, R>, int> = 0>
    std::uint64_t connect(R* receiver, void (R::*method)(Args...))
    {
        return connect(receiver, [receiver, method](Args... args) { (receiver->*method)(args...); });
    }

    // Calls every connected slot with the arguments, on this thread.
    void emitSignal(const Args&... args) const
    {
        std::shared_ptr<const List> list;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            list = m_core->list;
        }
        for (const auto& connection : *list)
        {
            if (!connection->enter())
                continue;
            try
            {
                connection->slot(args...);
            }
            catch (...)
            {
                connection->leave();
                throw;
            }
            connection->leave();
        }
    }

    // Disconnects one connection; false if the id is not connected here.
    bool disconnect(std::uint64_t id)
    {
        return disconnectIf([id](const Connection& c) { return c.id() == id; });
    }
    // Disconnects every connection of this receiver; false if it had none here.
    bool disconnect(const SignalReceiver* receiver)
    {
        return disconnectIf([receiver](const Connection& c) { return c.receiver() == receiver; });
    }
    void disconnectAll()
    {
        disconnectIf([](const Connection&) { return true; });
    }

    size_t numConnections() const
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        return m_core->list->size();
    }

private:
    struct Core;

    class Connection : public SignalDetail::ConnectionBase
    {
    public:
        Connection(std::uint64_t id, const void* receiver, Slot s, std::weak_ptr<Core> core)
            : ConnectionBase(id, receiver), slot(std::move(s)), m_core(std::move(core))
        {
        }
        Slot slot;

    protected:
        void removeFromSignal() override
        {
            if (auto core = m_core.lock())
                core->remove(this);
        }

    private:
        std::weak_ptr<Core> m_core;
    };

    using List = std::vector<std::shared_ptr<Connection>>;

    struct Core
    {
        std::mutex mutex;
        std::shared_ptr<const List> list = std::make_shared<const List>();

        void remove(const Connection* connection)
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = std::find_if(list->begin(), list->end(),
                                   [connection](const auto& c) { return c.get() == connection; });
            if (it == list->end())
                return;
            auto copy = std::make_shared<List>(*list);
            copy->erase(copy->begin() + (it - list->begin()));
            list = std::move(copy);
        }
    };

    template <typename Pred> bool disconnectIf(Pred pred)
    {
        std::vector<std::shared_ptr<Connection>> matching;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            for (const auto& c : *m_core->list)
                if (pred(*c))
                    matching.push_back(c);
        }
        for (auto& c : matching)
            c->disconnect();
        return !matching.empty();
    }

    std::shared_ptr<Core> m_core;
};

} // namespace Zentarik
