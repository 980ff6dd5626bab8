/*
 * Sends each frame to a printed writer and to an OpenIGTLink server behind the single PoseWriter
 * interface. startIgtlServer() turns the options into a running server, and IgtlWriter then owns
 * both outputs and passes calls on, some to both and some to the printed one alone. The server
 * exists only until finish(), so frame(), render() and deviceConnection() must come before it.
 */
#include "IgtlWriter.h"

#include "LiveScreen.h"
#include "Options.h"

#include <string>

namespace nditrack
{

std::unique_ptr<IgtlServer> startIgtlServer(const Options& o, std::string& error)
{
    // Null with `error` left untouched means that no server was asked for; a caller tells this
    // from a failed start by looking at `error`.
    if (!o.igtlPort)
        return nullptr;
    IgtlSettings settings;
    settings.port = *o.igtlPort;
    if (o.igtlBind)
        settings.bindAddress = *o.igtlBind;
    if (o.igtlNameSuffix)
        settings.nameSuffix = *o.igtlNameSuffix;
    settings.strays = o.igtlStrays;
    settings.sendInvalid = o.igtlSendInvalid;
    // The server's thread logs while the main thread prints: one write per line.
    settings.log = [](const std::string& line) { tell("OpenIGTLink: " + line); };
    std::unique_ptr<IgtlServer> server = IgtlServer::start(std::move(settings), error);
    if (server)
        tell("serving OpenIGTLink on " + server->bindAddress() + ":" + std::to_string(server->port()));
    return server;
}

IgtlWriter::IgtlWriter(std::unique_ptr<PoseWriter> printed, std::unique_ptr<IgtlServer> server)
    : m_printed(std::move(printed)), m_server(std::move(server))
{
}

void IgtlWriter::frame(const FrameRecord& record)
{
    m_printed->frame(record);
    m_server->publish(record);
}

void IgtlWriter::render(const std::string& status)
{
    m_printed->render(status + "   " + igtlStatusText(*m_server));
}

void IgtlWriter::stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs)
{
    // Poll statistics go to the printed output alone, as do device records; clients get frames and
    // connection changes.
    m_printed->stats(polls, timeMs);
}

void IgtlWriter::device(const DeviceRecord& device)
{
    m_printed->device(device);
}

void IgtlWriter::deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause)
{
    m_printed->deviceConnection(connected, timeMs, cause);
    m_server->deviceConnection(connected, timeMs, cause);
}

void IgtlWriter::finish()
{
    m_printed->finish();
    // The counters are copied first because the reset destroys the server that holds them.
    // m_server is null from then on.
    const IgtlStats s = m_server->stats();
    m_server.reset();
    tell("OpenIGTLink: " + std::to_string(s.connections) + " clients served, " + std::to_string(s.sent) +
         " messages sent, " + std::to_string(s.missedFrames) +
         " frames missed by clients that did not keep up, " + std::to_string(s.rejected) +
         " clients disconnected for bad input, " + std::to_string(s.stalled) + " for taking nothing");
}

std::string igtlStatusText(const IgtlServer& server)
{
    const IgtlStats s = server.stats();
    std::string text = "igtl " + server.bindAddress() + ":" + std::to_string(server.port()) + ": " +
                       std::to_string(s.clients) + (s.clients == 1 ? " client, " : " clients, ") +
                       std::to_string(s.missedFrames) + " frames missed";
    // Each connected client's own count, oldest first (a few of them).
    if (!s.missedByClient.empty() && s.missedFrames > 0)
    {
        // At most four counts are listed: 3, 0, 1, 2 and 5 missed frames give " (3, 0, 1, 2,
        // ...)".
        text += " (";
        for (std::size_t i = 0; i < s.missedByClient.size() && i < 4; ++i)
            text += (i ? ", " : "") + std::to_string(s.missedByClient[i]);
        text += s.missedByClient.size() > 4 ? ", ...)" : ")";
    }
    return text;
}

} // namespace nditrack
