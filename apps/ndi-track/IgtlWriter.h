#pragma once
// The OpenIGTLink output beside the printed one: every frame the runner writes is also published to the
// server's clients, and the live status line and the end of the run tell how the clients fared.

#include "IgtlServer.h"
#include "PoseOutput.h"

#include <memory>
#include <string>

namespace nditrack
{

struct Options;

// The server the options ask for (--igtl-port, --igtl-bind, --igtl-name-suffix, --igtl-strays); none
// when they ask for none or when it cannot listen (then `error` says why).
std::unique_ptr<IgtlServer> startIgtlServer(const Options& options, std::string& error);

class IgtlWriter : public PoseWriter
{
public:
    IgtlWriter(std::unique_ptr<PoseWriter> printed, std::unique_ptr<IgtlServer> server);
    void frame(const FrameRecord& record) override;
    void render(const std::string& status) override;
    void stats(const Zentarik::NDIPollStatistics& polls, std::int64_t timeMs) override;
    void device(const DeviceRecord& device) override;
    void deviceConnection(bool connected, std::int64_t timeMs, const std::string& cause) override;
    // Finishes the printed output, disconnects the clients and writes a summary to standard error.
    void finish() override;

private:
    std::unique_ptr<PoseWriter> m_printed;
    std::unique_ptr<IgtlServer> m_server;
};

// The status line's part about the clients, e.g. "igtl 127.0.0.1:18944: 2 clients, 0 dropped".
std::string igtlStatusText(const IgtlServer& server);

} // namespace nditrack
