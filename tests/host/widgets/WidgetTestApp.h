#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace widgettest
{
/// The one QApplication of a test program (offscreen platform unless the environment names another).
QApplication& app();

/// Deletes the objects whose deleteLater() is pending.
inline void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

/// Runs events until `done` holds; the deadline only guards against hangs.
template <typename Pred> bool processEventsUntil(Pred done, int guardMs = 30000)
{
    QDeadlineTimer guard(guardMs);
    while (!done())
    {
        if (guard.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}
} // namespace widgettest
