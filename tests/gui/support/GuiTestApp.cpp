#include "GuiTestApp.h"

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

ScriptedFileChooser::ScriptedFileChooser(QStringList answers)
    : m_answers(std::move(answers))
{
    Zentarik::QtHelpers::setOpenFilenameHook([this](const Zentarik::QtHelpers::OpenFilenameRequest& request) {
        m_requests.push_back(request);
        return m_answers.isEmpty() ? QString() : m_answers.takeFirst();
    });
}

ScriptedFileChooser::~ScriptedFileChooser()
{
    Zentarik::QtHelpers::setOpenFilenameHook({});
}
}  // namespace guitest
