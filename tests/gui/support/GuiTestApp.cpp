#include "GuiTestApp.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdlib>

namespace guitest
{
QApplication& app()
{
    static int argc = 1;
    static char name[] = "gui-test";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

ScriptedFileChooser::ScriptedFileChooser(QStringList answers) : m_answers(std::move(answers))
{
    Zentarik::QtHelpers::setOpenFilenameHook(
        [this](const Zentarik::QtHelpers::OpenFilenameRequest& request)
        {
            m_requests.push_back(request);
            return m_answers.isEmpty() ? QString() : m_answers.takeFirst();
        });
}

ScriptedFileChooser::~ScriptedFileChooser()
{
    Zentarik::QtHelpers::setOpenFilenameHook({});
}

namespace
{
QMutex g_warningsMutex;
QStringList g_threadWarnings;
QtMessageHandler g_previousHandler = nullptr;

void recordThreadWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains("thread", Qt::CaseInsensitive))
    {
        QMutexLocker lock(&g_warningsMutex);
        g_threadWarnings << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

class GuiThreadWatch::Filter : public QObject
{
public:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object->isWidgetType() && QThread::currentThread() != app().thread())
            offThread.fetch_add(1);
        return QObject::eventFilter(object, event);
    }
    std::atomic<int> offThread{0};
};

GuiThreadWatch::GuiThreadWatch() : m_filter(std::make_unique<Filter>())
{
    app().installEventFilter(m_filter.get());
    {
        QMutexLocker lock(&g_warningsMutex);
        g_threadWarnings.clear();
    }
    g_previousHandler = qInstallMessageHandler(recordThreadWarnings);
}

GuiThreadWatch::~GuiThreadWatch()
{
    qInstallMessageHandler(g_previousHandler);
    app().removeEventFilter(m_filter.get());
}

int GuiThreadWatch::offThreadWidgetEvents() const
{
    return m_filter->offThread.load();
}

QStringList GuiThreadWatch::threadWarnings() const
{
    QMutexLocker lock(&g_warningsMutex);
    return g_threadWarnings;
}
} // namespace guitest

// fontconfig keeps caches for the life of the process (Qt never releases them): not ours to find.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

// Qt is not built with ThreadSanitizer: its QMutex (a bare futex) is invisible to it, so every event
// posted to the GUI thread from another one looks like a race inside Qt.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt5Core.so\n";
}
