#pragma once

#include <ZentarikCore/Signal.h>
#include <ZentarikLib/DataList.h>

namespace Zentarik
{
class Stream;

/// An algorithm side that provides a stream. The derived class creates and holds the stream; `takeOutput`
/// hands it to the host, which owns it from then on, and `releaseStream` asks whether that happened
/// (`isOutputTaken`) to know whether the stream is still its to destroy.
class StreamAlgorithmBase : public SignalReceiver
{
public:
    StreamAlgorithmBase();
    ~StreamAlgorithmBase() override;

    /// The stream held, or null.
    virtual Stream* stream() const = 0;
    /// Further data handed out together with the stream by `takeOutput`; the base has none.
    virtual DataList dataGroup() const;
    /// Hands the held stream (owned from now on by the returned list), followed by `dataGroup`, to the
    /// caller. Without a stream, or when this stream was already handed out, returns an empty list.
    virtual DataList takeOutput();
    /// Drops the held stream: destroys it unless it was handed out. Afterwards no stream is held.
    virtual void releaseStream() = 0;

protected:
    /// Whether the stream now held is the one `takeOutput` handed out.
    bool isOutputTaken() const;
    /// Forgets that a stream was handed out (call when dropping it).
    void clearOutputTaken();

private:
    const Stream* m_takenStream = nullptr;
};

} // namespace Zentarik
