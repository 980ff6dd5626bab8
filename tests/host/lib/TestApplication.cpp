#include "TestApplication.h"

#include <QApplication>

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "host_lib_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance())
        return;
    // No display on build machines.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv); // lives until the process ends
}

// fontconfig keeps its caches for the life of the process (Qt never releases them).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}
