/*
 * A thread-local pointer routes the lines logged during an open to the object listening on that
 * thread; done() then turns the kept ones into the failure that other threads read under the
 * mutex.
 */
#include "stream/OpenProblems.h"

namespace Zentarik
{

namespace
{
thread_local OpenProblems* t_listening = nullptr;
} // namespace

OpenProblems::Listening::Listening(OpenProblems& problems) : m_problems(problems)
{
    {
        std::lock_guard lock(problems.m_mutex);
        problems.m_lastError.clear();
        problems.m_lastWarning.clear();
        problems.m_failure.reset();
    }
    t_listening = &problems;
}

OpenProblems::Listening::~Listening()
{
    // Also covers an exit without done(): the failure then stays unset, as the constructor left
    // it.
    t_listening = nullptr;
}

void OpenProblems::Listening::done(bool opened)
{
    t_listening = nullptr;
    std::lock_guard lock(m_problems.m_mutex);
    // An error outranks a later warning: error "A" then warning "B" gives "A". With neither, the
    // failure is an empty string, not nullopt.
    if (opened)
        m_problems.m_failure.reset();
    else
        m_problems.m_failure =
            m_problems.m_lastError.empty() ? m_problems.m_lastWarning : m_problems.m_lastError;
}

bool OpenProblems::listening()
{
    return t_listening != nullptr;
}

void OpenProblems::hear(int level, const std::string& line)
{
    // Thread-local, so it is read without the lock.
    OpenProblems* problems = t_listening;
    if (problems == nullptr || level < Log::Warning)
        return;
    std::lock_guard lock(problems->m_mutex);
    (level >= Log::Error ? problems->m_lastError : problems->m_lastWarning) = line;
}

std::optional<std::string> OpenProblems::lastFailure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

} // namespace Zentarik
