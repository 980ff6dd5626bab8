#pragma once

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/StreamIoAlgorithm.h>

#include <exception>
#include <memory>

namespace Zentarik
{

/// The stream algorithm the host creates by id: `compute` builds a new stream of type S, hands it the
/// stored configuration and, as the configuration asks ("open"/"autoOpen"/"connect", "start"/"autoStart"),
/// opens and starts it. The host takes the stream with `takeOutput`; until then it is the algorithm's.
template <typename S> class CreateStreamIoAlgorithm : public StreamIoAlgorithm
{
public:
    CreateStreamIoAlgorithm() = default;
    /// Also drops the stream: one never handed out would otherwise outlive its algorithm unowned, still
    /// connected to the device.
    ~CreateStreamIoAlgorithm() override { releaseStream(); }

    S* stream() const override { return m_stream; }

    void releaseStream() override
    {
        if (isOutputTaken())
            clearOutputTaken(); // the host owns it now
        else
            delete m_stream;
        m_stream = nullptr;
    }

    void configure(const Properties* p) override
    {
        if (p == nullptr)
            return;
        auto stored = std::make_unique<Properties>();
        stored->copyFrom(*p);
        m_configuration = std::move(stored);
        if (m_stream != nullptr)
            m_stream->configure(p);

        bool flag = false;
        if (p->param("open", flag) || p->param("autoOpen", flag) || p->param("connect", flag))
            m_open = flag;
        if (p->param("start", flag) || p->param("autoStart", flag))
            m_start = flag;
    }

    void configuration(Properties* p) const override
    {
        if (p == nullptr)
            return;
        if (m_stream != nullptr)
            m_stream->configuration(p);
        else if (m_configuration)
            p->copyFrom(*m_configuration);
    }

    void compute() override
    {
        S* created = nullptr;
        try
        {
            created = new S(S::defaultName());
        }
        catch (const std::exception& e)
        {
            // A failed compute holds no stream, the previous one included.
            ZLOG(Log::Error, "CreateStreamIoAlgorithm", "Could not instantiate a new Stream: " << e.what());
            releaseStream();
            setStatus(Failure);
            return;
        }
        releaseStream();
        if (created == nullptr)
        {
            setStatus(Failure);
            return;
        }
        m_stream = created;
        try
        {
            if (m_configuration)
                m_stream->configure(m_configuration.get());
            bool success = true;
            if (m_open)
            {
                success = m_stream->open();
                if (m_start)
                    success = success && m_stream->start();
            }
            setStatus(success ? Success : Failure);
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Error, "CreateStreamIoAlgorithm", "Could not instantiate a new Stream: " << e.what());
            releaseStream();
            setStatus(Failure);
        }
    }

    bool openFlag() const { return m_open; }
    bool startFlag() const { return m_start; }

private:
    S* m_stream = nullptr;
    std::unique_ptr<Properties> m_configuration;
    bool m_open = false;
    bool m_start = false;
};

} // namespace Zentarik
