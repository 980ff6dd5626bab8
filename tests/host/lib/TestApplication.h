#pragma once

#include <QApplication>

// Panels are widgets: they need an application object, one per process.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "host_lib_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance())
        new QApplication(argc, argv); // lives until the process ends
}
