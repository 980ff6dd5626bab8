#pragma once

#include <ZentarikLib/QtHelpers.h>

#include <QApplication>
#include <QString>
#include <QStringList>

#include <vector>

namespace guitest
{
/// The one QApplication of a test program (offscreen platform unless the environment says otherwise).
QApplication& app();

/// Runs posted events until `done` holds or the guard deadline (against hangs only) passes.
template <typename Pred>
bool processEventsUntil(Pred done, int guardMs = 30000);

/// Replaces the file chooser for as long as it lives: answers each request with the next scripted
/// path (empty = cancel) and records the requests.
class ScriptedFileChooser
{
public:
    explicit ScriptedFileChooser(QStringList answers);
    ~ScriptedFileChooser();
    ScriptedFileChooser(const ScriptedFileChooser&) = delete;
    ScriptedFileChooser& operator=(const ScriptedFileChooser&) = delete;

    const std::vector<Zentarik::QtHelpers::OpenFilenameRequest>& requests() const { return m_requests; }

private:
    QStringList m_answers;
    std::vector<Zentarik::QtHelpers::OpenFilenameRequest> m_requests;
};
}  // namespace guitest

#include <QDeadlineTimer>
#include <QThread>

template <typename Pred>
bool guitest::processEventsUntil(Pred done, int guardMs)
{
    QDeadlineTimer guard(guardMs);
    while (!done())
    {
        if (guard.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}
