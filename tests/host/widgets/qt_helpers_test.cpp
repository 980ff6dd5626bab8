/*
 * Checks the open-file helper along two routes: a hook that stands in for the dialog, and a real
 * QFileDialog answered by a timer. With the hook, scripted answers go out in order and the
 * requests are recorded, which shows what the helper passes on and which directory it remembers
 * per key. With the real dialog, the answer has to be scheduled before the helper is called,
 * because that call blocks until the dialog closes. The hook outlives a single test unless it is
 * cleared, so the fixture removes it after each one.
 */
#include "WidgetTestApp.h"

#include <ZentarikLib/QtHelpers.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Zentarik;

namespace
{
class QtHelpersTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { widgettest::app(); }
    // The hook installed by script() captures this fixture, so it must be gone before the fixture
    // is destroyed.
    void TearDown() override { QtHelpers::setOpenFilenameHook({}); }

    // Installs a hook that records requests and answers with the scripted paths in turn.
    void script(std::vector<QString> answers)
    {
        m_answers = std::move(answers);
        QtHelpers::setOpenFilenameHook(
            [this](const QtHelpers::OpenFilenameRequest& r)
            {
                requests.push_back(r);
                // Once the scripted answers are used up, the hook returns an empty string, which
                // the helper treats as a cancelled choice.
                QString answer = m_answers.empty() ? QString() : m_answers.front();
                if (!m_answers.empty())
                    m_answers.erase(m_answers.begin());
                return answer;
            });
    }

    std::vector<QtHelpers::OpenFilenameRequest> requests;

private:
    std::vector<QString> m_answers;
};

// Answers the next modal file dialog: types `path` and accepts, or rejects for an empty path.
void answerDialogWith(const QString& path, std::function<void(QFileDialog*)> inspect = {})
{
    // The timer fires inside the event loop that the modal dialog runs. Both arguments are
    // captured by value since this function has returned by then; whatever inspect itself refers
    // to must live until the dialog has closed.
    QTimer::singleShot(0,
                       [path, inspect]
                       {
                           QFileDialog* dialog = nullptr;
                           // The timer may fire before the dialog is up, so this keeps handling
                           // events until a file dialog is the active modal widget.
                           widgettest::processEventsUntil(
                               [&]
                               {
                                   dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                                   return dialog != nullptr;
                               });
                           ASSERT_NE(dialog, nullptr);
                           // Runs before the dialog is answered, while its title, directory and
                           // filter can still be read or changed.
                           if (inspect)
                               inspect(dialog);
                           if (path.isEmpty())
                           {
                               dialog->reject();
                               return;
                           }
                           dialog->selectFile(path);
                           static_cast<QDialog*>(dialog)->accept(); // public as a QDialog
                       });
}
} // namespace

TEST_F(QtHelpersTest, HookReceivesRequestAndDirectoryIsRememberedPerKey)
{
    // One answer for each of the four calls below; the empty one plays the cancelled dialog. None
    // of these paths has to exist on disk.
    script({"/roms/a/first.rom", "", "/roms/b/second.rom", "/other/x.txt"});
    QWidget parent;

    EXPECT_EQ(QtHelpers::getOpenFilename(&parent, "Tracker", "Pick", "Geometry files (*.rom)"),
              "/roms/a/first.rom");
    EXPECT_EQ(QtHelpers::lastDirectory("Tracker"), "/roms/a");
    // A cancelled choice returns empty and keeps the remembered directory.
    EXPECT_TRUE(QtHelpers::getOpenFilename(&parent, "Tracker", "Pick", "").isEmpty());
    EXPECT_EQ(QtHelpers::lastDirectory("Tracker"), "/roms/a");
    // An explicit directory wins over the remembered one.
    EXPECT_EQ(QtHelpers::getOpenFilename(&parent, "Tracker", "Pick", "", nullptr, "/start/here"),
              "/roms/b/second.rom");
    EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Other", "Pick", ""), "/other/x.txt");

    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].parent, &parent);
    EXPECT_EQ(requests[0].key, "Tracker");
    EXPECT_EQ(requests[0].caption, "Pick");
    EXPECT_EQ(requests[0].filter, "Geometry files (*.rom)");
    EXPECT_TRUE(requests[0].directory.isEmpty());
    // The directory of the first answer, /roms/a/first.rom, is offered as the start for the next
    // request with the same key.
    EXPECT_EQ(requests[1].directory, "/roms/a");
    EXPECT_EQ(requests[2].directory, "/start/here");
    EXPECT_TRUE(requests[3].directory.isEmpty()) << "keys do not share directories";
    // The explicit start directory is not what gets remembered: the chosen file /roms/b/second.rom
    // sets the new value.
    EXPECT_EQ(QtHelpers::lastDirectory("Tracker"), "/roms/b");
    EXPECT_EQ(QtHelpers::lastDirectory("Other"), "/other");
}

TEST_F(QtHelpersTest, RealDialogReturnsChosenFileAndEmptyOnCancel)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("tool.rom");
    {
        // The inner scope closes the file, so it is complete on disk before the dialog lists the
        // directory.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("NDI");
    }
    QString caption;
    answerDialogWith(file,
                     [&](QFileDialog* d)
                     {
                         caption = d->windowTitle();
                         // Canonical paths are compared because the temporary directory may be
                         // reached through a symbolic link.
                         EXPECT_EQ(QDir(d->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
                     });
    const QString chosen = QtHelpers::getOpenFilename(nullptr, "RealDialog", "Select it", "ROM (*.rom)",
                                                      nullptr, dir.path(), nullptr, false);
    // canonicalFilePath() is empty for a file that does not exist, so a cancelled dialog cannot
    // match the real file.
    EXPECT_EQ(QFileInfo(chosen).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
    EXPECT_EQ(caption, "Select it");

    // An empty path makes the helper above reject the dialog.
    answerDialogWith(QString());
    EXPECT_TRUE(QtHelpers::getOpenFilename(nullptr, "RealDialog", "Select it", "ROM (*.rom)").isEmpty());
}

TEST_F(QtHelpersTest, ExtraWidgetIsShownInsideAndHandedBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.rom");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();

    // Created without a parent, which is also the state expected when the call returns.
    auto* extra = new QCheckBox("Load as reference");
    bool insideDialog = false;
    // Works in both directions: it preselects the second filter, and after the call it holds the
    // one selected in the dialog.
    QString filterInUse = "Text (*.txt)";
    answerDialogWith(file,
                     [&](QFileDialog* d)
                     {
                         insideDialog = d->isAncestorOf(extra) && extra->isVisible();
                         // A platform's native dialog cannot hold a QWidget, so the extra widget
                         // needs Qt's own.
                         EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
                         EXPECT_EQ(d->selectedNameFilter(), "Text (*.txt)");
                         d->selectNameFilter("ROM (*.rom)");
                     });
    const QString chosen = QtHelpers::getOpenFilename(nullptr, "Extra", "c", "ROM (*.rom);;Text (*.txt)",
                                                      &filterInUse, dir.path(), extra);
    EXPECT_EQ(QFileInfo(chosen).fileName(), "a.rom");
    EXPECT_TRUE(insideDialog);
    EXPECT_EQ(filterInUse, "ROM (*.rom)");
    // Handed back: no parent, so the caller owns (and here destroys) it.
    EXPECT_EQ(extra->parent(), nullptr);
    delete extra;
}
