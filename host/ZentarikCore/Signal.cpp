/*
 * Keeps the state of a connection between a signal and a receiver, so that disconnecting can wait
 * for slot calls on other threads. An emitting thread brackets a slot call with enter() and
 * leave(), which record its thread id. disconnect() first bars new calls, then unlinks from the
 * signal, then waits. SignalReceiver applies this to the connections it holds.
 */
#include <ZentarikCore/Signal.h>

#include <atomic>

namespace Zentarik
{
namespace SignalDetail
{

std::uint64_t nextConnectionId()
{
    // Starts at 1 because Signal::connect returns 0 for "nothing connected".
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

bool ConnectionBase::enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected)
        return false;
    // One entry per call: a slot that re-emits on the same thread is listed twice, and leave()
    // erases one entry each time.
    m_inFlight.push_back(std::this_thread::get_id());
    return true;
}

void ConnectionBase::leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_inFlight.begin(), m_inFlight.end(), std::this_thread::get_id());
    if (it != m_inFlight.end())
        m_inFlight.erase(it);
    m_idle.notify_all();
}

void ConnectionBase::disconnect()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
    }
    // Runs without m_mutex, so this lock and the signal's are never held together here.
    removeFromSignal();
    // Calls already running on this thread (a slot disconnecting itself) are not waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock,
                [&] {
                    return std::all_of(m_inFlight.begin(), m_inFlight.end(),
                                       [&](std::thread::id t) { return t == self; });
                });
}

bool ConnectionBase::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

} // namespace SignalDetail

SignalReceiver::~SignalReceiver()
{
    disconnectAll();
}

void SignalReceiver::disconnectAll()
{
    std::vector<std::shared_ptr<SignalDetail::ConnectionBase>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out so that disconnect(), which may block, runs without m_mutex; a running slot
        // can still call numConnections().
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        c->disconnect();
}

size_t SignalReceiver::numConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& c : m_connections)
        if (c->connected())
            ++n;
    return n;
}

void SignalReceiver::addConnection(std::shared_ptr<SignalDetail::ConnectionBase> connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drop connections their signal already ended, so a long-lived receiver does not accumulate them.
    std::erase_if(m_connections, [](const auto& c) { return !c->connected(); });
    m_connections.push_back(std::move(connection));
}

} // namespace Zentarik
