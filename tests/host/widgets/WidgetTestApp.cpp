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
}  // namespace widgettest

// fontconfig keeps caches for the life of the process (Qt never releases them): not ours to find.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}
