#include "WidgetTestApp.h"

#include <cstdlib>

namespace widgettest
{
QApplication& app()
{
    static int argc = 1;
    static char name[] = "widget-test";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}
} // namespace widgettest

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
