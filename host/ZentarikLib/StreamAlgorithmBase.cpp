/*
 * Passes a derived class's stream to the host and remembers its address, so that a second
 * takeOutput returns an empty list and isOutputTaken can answer for the stream now held.
 */
#include <ZentarikLib/StreamAlgorithmBase.h>

#include <ZentarikStream/Stream.h>

namespace Zentarik
{

StreamAlgorithmBase::StreamAlgorithmBase() = default;
StreamAlgorithmBase::~StreamAlgorithmBase() = default;

DataList StreamAlgorithmBase::dataGroup() const
{
    return {};
}

DataList StreamAlgorithmBase::takeOutput()
{
    Stream* current = stream();
    // Handing the same stream out twice would give it two owners.
    if (!current || current == m_takenStream)
        return {};
    DataList output;
    output.add(std::shared_ptr<Data>(current));
    // Only the address is kept for comparison, so clearOutputTaken must run before another stream
    // could reuse it.
    m_takenStream = current;
    for (const DataList::Item& item : dataGroup())
        output.add(item);
    return output;
}

bool StreamAlgorithmBase::isOutputTaken() const
{
    const Stream* current = stream();
    return current && current == m_takenStream;
}

void StreamAlgorithmBase::clearOutputTaken()
{
    m_takenStream = nullptr;
}

} // namespace Zentarik
