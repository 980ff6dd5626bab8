#pragma once
// --capture FILE: the plugin module records the device session (its client sees every byte); the
// runner starts it, watches it and ends it after the stream is closed.

#include <functional>
#include <memory>
#include <string>

namespace nditrack
{

class ModuleCapture
{
public:
    using Reporter = std::function<void(const std::string&)>;

    // Starts recording into file in the loaded module at pluginPath. Null, with the reason in error,
    // when the module cannot record or the file cannot be written.
    static std::unique_ptr<ModuleCapture> start(const std::string& pluginPath, const std::string& file,
                                                Reporter report, std::string& error);
    // Ends the capture (close the stream first: its close belongs in the file); reports a failure
    // that check() has not told yet. False when the capture is incomplete.
    bool stop();
    ~ModuleCapture(); // stop()
    ModuleCapture(const ModuleCapture&) = delete;
    ModuleCapture& operator=(const ModuleCapture&) = delete;

    // Reports a failed write or dropped records, once.
    void check();
    // The runner wrote a frame of host time hostMs (recorded for replays; a module without the entry
    // point records none).
    void published(long long hostMs);

private:
    ModuleCapture(void* module, Reporter report, std::string file);
    void tell(int status, const char* message);

    void* m_module;
    void (*m_published)(long long) = nullptr;
    Reporter m_report;
    std::string m_file;
    bool m_told = false;
    bool m_stopped = false;
};

} // namespace nditrack
