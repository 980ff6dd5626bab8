/*
 * Joins two transport ends inside one process, so that a host and a simulated device can talk
 * without hardware. Both ends share one Link, which holds a byte queue for each direction, the
 * count of pending breaks and the line settings, all under one mutex. A write on one end fills the
 * queue that the other end reads, and destroying an end tells the other that its peer is gone.
 */
#include <ndi/Transport.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ndi
{

bool operator==(const LineSettings& a, const LineSettings& b)
{
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits &&
           a.handshake == b.handshake;
}

namespace
{
struct Link
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> toDevice, toHost;
    int breaks = 0; // breaks sent by the host, not yet seen by the device
    bool hostOpen = true, deviceOpen = true;
    LineSettings line;
};

class MemoryEnd final : public Transport
{
public:
    MemoryEnd(std::shared_ptr<Link> link, bool host, TransportKind kind)
        : m_link(std::move(link)), m_host(host), m_kind(kind)
    {
    }
    ~MemoryEnd() override
    {
        std::lock_guard lock(m_link->mutex);
        (m_host ? m_link->hostOpen : m_link->deviceOpen) = false;
        // Readers of both ends wait on the same condition variable, so all are woken and each
        // tests its own condition. This one lets a peer blocked in read() end with Closed.
        m_link->changed.notify_all();
    }

    TransportKind kind() const override { return m_kind; }
    IoStatus write(const void* data, std::size_t size) override
    {
        std::lock_guard lock(m_link->mutex);
        if (!(m_host ? m_link->deviceOpen : m_link->hostOpen))
        {
            return IoStatus::Closed;
        }
        auto& queue = m_host ? m_link->toDevice : m_link->toHost;
        const auto* p = static_cast<const std::uint8_t*>(data);
        queue.insert(queue.end(), p, p + size);
        m_link->changed.notify_all();
        return IoStatus::Ok;
    }
    ReadResult read(void* buffer, std::size_t capacity, Clock::time_point deadline) override
    {
        std::unique_lock lock(m_link->mutex);
        auto& queue = m_host ? m_link->toHost : m_link->toDevice;
        const auto ready = [&]
        {
            return !queue.empty() || (!m_host && m_link->breaks > 0) ||
                   !(m_host ? m_link->deviceOpen : m_link->hostOpen);
        };
        // The condition is tested before the clock, so waiting bytes are delivered even when the
        // deadline has already passed.
        if (!m_link->changed.wait_until(lock, deadline, ready))
        {
            return {0, IoStatus::TimedOut};
        }
        // A break is reported ahead of queued bytes, even those written before it, and one read()
        // reports one break.
        if (!m_host && m_link->breaks > 0)
        {
            --m_link->breaks;
            return {0, IoStatus::Break};
        }
        // Closed comes only once the queue is empty, so the last bytes of a departed peer can
        // still be read.
        if (queue.empty())
        {
            return {0, IoStatus::Closed};
        }
        const std::size_t n = std::min(capacity, queue.size());
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::size_t i = 0; i < n; ++i)
        {
            out[i] = queue.front();
            queue.pop_front();
        }
        return {n, IoStatus::Ok};
    }
    void flushInput() override
    {
        std::lock_guard lock(m_link->mutex);
        (m_host ? m_link->toHost : m_link->toDevice).clear();
    }
    bool sendBreak() override
    {
        if (m_kind != TransportKind::Serial && m_kind != TransportKind::Memory)
        {
            return false;
        }
        std::lock_guard lock(m_link->mutex);
        // Breaks count only from host to device; from the device end the call succeeds without
        // effect.
        if (m_host)
        {
            ++m_link->breaks;
            m_link->changed.notify_all();
        }
        return true;
    }
    bool setLine(const LineSettings& settings) override
    {
        if (m_kind == TransportKind::Tcp)
        {
            return false;
        }
        std::lock_guard lock(m_link->mutex);
        // Both ends write the same settings, and the last call wins. They are only recorded and do
        // not slow the bytes down.
        m_link->line = settings;
        return true;
    }
    LineSettings line() const
    {
        std::lock_guard lock(m_link->mutex);
        return m_link->line;
    }

private:
    std::shared_ptr<Link> m_link;
    bool m_host;
    TransportKind m_kind;
};
} // namespace

MemoryPair makeMemoryPair(TransportKind hostKind)
{
    auto link = std::make_shared<Link>();
    MemoryPair pair;
    pair.host = std::make_unique<MemoryEnd>(link, true, hostKind);
    // The device end is of kind Memory whatever kind the host end plays.
    pair.device = std::make_unique<MemoryEnd>(link, false, TransportKind::Memory);
    return pair;
}

LineSettings lineSettingsOf(const Transport& end)
{
    // A transport that is not a memory end yields default settings.
    if (const auto* memory = dynamic_cast<const MemoryEnd*>(&end))
    {
        return memory->line();
    }
    return LineSettings{};
}

} // namespace ndi
