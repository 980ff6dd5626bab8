#pragma once
// Why a stream's last open failed, for whoever shows it (the panel): the last error line the open
// sequence logged on its own thread, or its last warning when it logged no error. The open sequence logs
// with NDI_LOG, which is ZLOG plus this, so the reason is kept whatever the log filter lets through.

#include <ZentarikCore/Log.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace Zentarik
{

class OpenProblems
{
public:
    // While alive, the warning and error lines that NDI_LOG (or hear) gets on this thread are kept in
    // `problems`; on a failed open (done(false)) the last of them becomes its failure. Not nestable.
    class Listening
    {
    public:
        explicit Listening(OpenProblems& problems);
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;
        void done(bool opened);

    private:
        OpenProblems& m_problems;
    };

    // True while a Listening is alive on this thread.
    static bool listening();
    // Keeps a line of this thread's open (levels below warning are not kept).
    static void hear(int level, const std::string& line);

    // Why the last open failed ("" when it logged nothing); nothing after a successful open or before the
    // first. Any thread.
    std::optional<std::string> lastFailure() const;

private:
    mutable std::mutex m_mutex;
    std::string m_lastError;
    std::string m_lastWarning;
    std::optional<std::string> m_failure;
};

} // namespace Zentarik

// ZLOG, and the line is heard by an open listening on this thread.
#define NDI_LOG(level, category, streamExpression)                                                           \
    do                                                                                                       \
    {                                                                                                        \
        const int ndiLogLevel_ = (level);                                                                    \
        const bool ndiLogHeard_ =                                                                            \
            ndiLogLevel_ >= ::Zentarik::Log::Warning && ::Zentarik::OpenProblems::listening();               \
        if (ndiLogHeard_ || ::Zentarik::Log::isAccepted(ndiLogLevel_, (category)))                           \
        {                                                                                                    \
            std::ostringstream ndiLogStream_;                                                                \
            ndiLogStream_ << streamExpression;                                                               \
            const std::string ndiLogLine_ = ndiLogStream_.str();                                             \
            if (ndiLogHeard_)                                                                                \
                ::Zentarik::OpenProblems::hear(ndiLogLevel_, ndiLogLine_);                                   \
            ::Zentarik::Log::log(ndiLogLevel_, (category), ndiLogLine_, "", -1);                             \
        }                                                                                                    \
    } while (false)
