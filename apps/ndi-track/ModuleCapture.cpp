/*
 * Controls a recording that runs inside the plugin module, through entry points looked up by name.
 * start() takes a reference on the module and begins the capture; the object keeps that reference
 * until its destructor has stopped the capture. m_told limits failure reports to the first one,
 * whether check() or stop() meets it, and m_stopped makes the module's stop function run once.
 */
#include "ModuleCapture.h"

#include <ZentarikNDI/SessionCapture.h>

#include <dlfcn.h>

namespace nditrack
{

namespace
{
constexpr int kMessageSize = 512;

template <class Function> Function symbolOf(void* module, const char* name)
{
    return reinterpret_cast<Function>(dlsym(module, name));
}
} // namespace

std::unique_ptr<ModuleCapture> ModuleCapture::start(const std::string& pluginPath, const std::string& file,
                                                    Reporter report, std::string& error)
{
    // RTLD_NOLOAD yields a handle only if the module is already in the process, and that handle
    // still counts as a reference. Each failure path below therefore closes it.
    void* module = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr)
    {
        error = "the plugin module is not loaded: " + pluginPath;
        return nullptr;
    }
    const auto startCapture = symbolOf<Zentarik::StartCaptureFunction>(module, Zentarik::kStartCaptureSymbol);
    // The three entry points are required up front because stop() and check() call them without a
    // null test.
    if (startCapture == nullptr ||
        symbolOf<Zentarik::CaptureStatusFunction>(module, Zentarik::kCaptureStatusSymbol) == nullptr ||
        symbolOf<Zentarik::StopCaptureFunction>(module, Zentarik::kStopCaptureSymbol) == nullptr)
    {
        dlclose(module);
        error = std::string("the plugin module cannot record device sessions (no ") +
                Zentarik::kStartCaptureSymbol + ")";
        return nullptr;
    }
    char message[kMessageSize] = "";
    if (startCapture(file.c_str(), message, kMessageSize) != 0)
    {
        dlclose(module);
        error = std::string("cannot capture: ") + message;
        return nullptr;
    }
    return std::unique_ptr<ModuleCapture>(new ModuleCapture(module, std::move(report), file));
}

ModuleCapture::ModuleCapture(void* module, Reporter report, std::string file)
    : m_module(module), m_report(std::move(report)), m_file(std::move(file))
{
    // This entry point is optional: when it is absent the pointer is null and published() does
    // nothing.
    m_published = symbolOf<Zentarik::CapturePublishedFunction>(m_module, Zentarik::kCapturePublishedSymbol);
}

void ModuleCapture::published(long long hostMs)
{
    if (m_published != nullptr && !m_stopped)
    {
        m_published(hostMs);
    }
}

ModuleCapture::~ModuleCapture()
{
    // Must precede dlclose(), as stopping calls into the module.
    stop();
    dlclose(m_module);
}

bool ModuleCapture::stop()
{
    if (!m_stopped)
    {
        m_stopped = true;
        char message[kMessageSize] = "";
        const auto stopCapture =
            symbolOf<Zentarik::StopCaptureFunction>(m_module, Zentarik::kStopCaptureSymbol);
        const int status = stopCapture(message, kMessageSize);
        tell(status, message);
        // The success line is held back if check() reported a failure earlier, not only if
        // stopping failed just now.
        if (!m_told)
        {
            m_report("device session recorded in " + m_file);
        }
    }
    return !m_told;
}

void ModuleCapture::check()
{
    if (m_told || m_stopped)
    {
        return;
    }
    char message[kMessageSize] = "";
    const auto status = symbolOf<Zentarik::CaptureStatusFunction>(m_module, Zentarik::kCaptureStatusSymbol);
    tell(status(message, kMessageSize), message);
}

void ModuleCapture::tell(int status, const char* message)
{
    if (status != 0 && !m_told)
    {
        m_told = true;
        m_report(std::string("capture: ") + message + " (the capture is incomplete)");
    }
}

} // namespace nditrack
