#include <ZentarikNDI/SessionCapture.h>

#include <ndi/Capture.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// The capture this module's client records into; kept here too so that its status can be read and
// its end waited for after the client stopped handing it to new connections.
std::mutex g_mutex;
std::shared_ptr<ndi::CaptureSink> g_sink;

int tell(const std::string& text, char* message, int size)
{
    if (message != nullptr && size > 0)
    {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(message, text.data(), n);
        message[n] = '\0';
    }
    return text.empty() ? 0 : 1;
}

} // namespace

extern "C"
{

    int zentarikNdiStartCapture(const char* path, char* message, int size)
    {
        std::lock_guard lock(g_mutex);
        ndi::setSessionCapture(nullptr);
        g_sink.reset();
        std::string error;
        if (path == nullptr || *path == '\0')
        {
            tell("no capture file named", message, size);
            return -1;
        }
        g_sink = ndi::CaptureSink::create(path, &error);
        if (!g_sink)
        {
            tell(error, message, size);
            return -1;
        }
        ndi::setSessionCapture(g_sink);
        tell("", message, size);
        return 0;
    }

    int zentarikNdiCaptureStatus(char* message, int size)
    {
        std::lock_guard lock(g_mutex);
        return tell(g_sink ? g_sink->failure() : std::string(), message, size);
    }

    void zentarikNdiCapturePublished(long long hostMs)
    {
        std::lock_guard lock(g_mutex);
        if (g_sink)
        {
            g_sink->recordPublished(hostMs);
        }
    }

    int zentarikNdiStopCapture(char* message, int size)
    {
        std::lock_guard lock(g_mutex);
        ndi::setSessionCapture(nullptr);
        if (!g_sink)
        {
            return tell("", message, size);
        }
        // Connections still open keep their share of the sink; the file closes with the last one.
        const std::string failure = g_sink.use_count() == 1 ? g_sink->close() : g_sink->failure();
        g_sink.reset();
        return tell(failure, message, size);
    }

} // extern "C"
