#pragma once

#include <ZentarikLib/QtHelpers.h>

#include <QApplication>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace guitest
{
/// The one QApplication of a test program (offscreen platform unless the environment says otherwise).
QApplication& app();

/// Runs posted events until `done` holds or the guard deadline (against hangs only) passes.
template <typename Pred> bool processEventsUntil(Pred done, int guardMs = 30000);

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

/// Watches, for its lifetime, that widgets are only reached on the GUI thread: counts events delivered
/// to widgets on any other thread, and Qt's warnings about objects used from the wrong thread.
class GuiThreadWatch
{
public:
    GuiThreadWatch();
    ~GuiThreadWatch();
    GuiThreadWatch(const GuiThreadWatch&) = delete;
    GuiThreadWatch& operator=(const GuiThreadWatch&) = delete;

    int offThreadWidgetEvents() const;
    QStringList threadWarnings() const;

private:
    class Filter;
    std::unique_ptr<Filter> m_filter;
};
} // namespace guitest

#include <QDeadlineTimer>
#include <QThread>

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

template <typename Pred> bool guitest::processEventsUntil(Pred done, int guardMs)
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
