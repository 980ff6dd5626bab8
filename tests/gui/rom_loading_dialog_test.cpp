/*
 * Drives a real ROMLoadingDialog with synthetic clicks, keystrokes and setValue calls, then reads
 * the outcome through selectedFile(), selectedPort() and the result of exec(). The fixture finds
 * child widgets by type or button text, so the tests depend on the visible form rather than on the
 * dialog's members. File choosing is answered by a scripted hook, and the modal tests queue their
 * input before exec() blocks.
 */
#include "support/GuiTestApp.h"

#include <gui/ROMLoadingDialog.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using Zentarik::ROMLoadingDialog;

namespace
{
class ROMLoadingDialogTest : public ::testing::Test
{
protected:
    // Widgets need an existing QApplication, and the dialog member is constructed before each test
    // body, so the application is created at suite level.
    static void SetUpTestSuite() { guitest::app(); }

    // The spin box has an inner QLineEdit too. findChild looks at direct children before going
    // deeper, so the dialog's own field is found first.
    QLineEdit* fileField() { return dialog.findChild<QLineEdit*>(); }
    QSpinBox* portBox() { return dialog.findChild<QSpinBox*>(); }
    QPushButton* button(const QString& text)
    {
        for (auto* b : dialog.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    ROMLoadingDialog dialog;
};

// Texts of a row's widgets, left to right; a stretch shows as "<stretch>".
QStringList rowContents(QLayoutItem* item)
{
    QStringList texts;
    auto* row = qobject_cast<QHBoxLayout*>(item->layout());
    // layout() is null when the item holds a widget or spacer, and the cast passes that null on,
    // so such items end here too.
    if (!row)
        return {"<not a row>"};
    for (int i = 0; i < row->count(); ++i)
    {
        // widget() is null for any item that is not a widget, so a nested layout would also show
        // as a stretch.
        QWidget* w = row->itemAt(i)->widget();
        if (!w)
            texts << "<stretch>";
        else if (auto* label = qobject_cast<QLabel*>(w))
            texts << "label:" + label->text();
        else if (auto* pushButton = qobject_cast<QPushButton*>(w))
            texts << "button:" + pushButton->text();
        else if (qobject_cast<QLineEdit*>(w))
            texts << "<file field>";
        else if (qobject_cast<QSpinBox*>(w))
            texts << "<port>";
        else
            texts << "<other>";
    }
    return texts;
}
} // namespace

TEST_F(ROMLoadingDialogTest, LayoutTitleAndButtons)
{
    EXPECT_EQ(dialog.windowTitle(), "Load Geometry from ROM file");
    auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(rowContents(layout->itemAt(0)),
              QStringList({"label:ROM Geometry File:", "<file field>", "button:..."}));
    EXPECT_EQ(rowContents(layout->itemAt(1)), QStringList({"label:Port:", "<port>"}));
    EXPECT_EQ(rowContents(layout->itemAt(2)), QStringList({"button:OK", "<stretch>"}));
    // No Cancel button: only "..." and "OK".
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 2);
    EXPECT_TRUE(fileField()->text().isEmpty());
    EXPECT_FALSE(fileField()->isReadOnly());
}

TEST_F(ROMLoadingDialogTest, PortStaysWithinOneToSixteen)
{
    EXPECT_EQ(dialog.selectedPort(), 1);
    struct Case
    {
        int entered;
        int expected;
    };
    // Values outside the range land on the nearest bound: -5 gives 1 and 17 gives 16. Both bounds
    // are themselves valid.
    for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{7, 7}, Case{16, 16}, Case{17, 16}, Case{1000, 16}})
    {
        portBox()->setValue(c.entered);
        EXPECT_EQ(dialog.selectedPort(), c.expected) << "entered " << c.entered;
    }
    // Typed digits obey the same range.
    portBox()->setValue(1);
    // With the old "1" selected, the first typed digit replaces it instead of being added to it.
    portBox()->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(portBox(), "99");
    // Commits the typed text without needing Enter or a loss of focus.
    portBox()->interpretText();
    EXPECT_LE(dialog.selectedPort(), 16);
    EXPECT_GE(dialog.selectedPort(), 1);
}

TEST_F(ROMLoadingDialogTest, TypedPathIsReturnedAsTyped)
{
    // The ".." and the spaces must survive: the path is neither normalised nor made absolute.
    const QString typed = "some dir/../tools/passive tool 1.rom";
    QTest::keyClicks(fileField(), typed);
    EXPECT_EQ(dialog.selectedFile().filePath(), typed);
    EXPECT_EQ(dialog.selectedFile().fileName(), "passive tool 1.rom");
}

TEST_F(ROMLoadingDialogTest, BrowseAsksForGeometryFileAndCancelEmptiesField)
{
    // Answers are used up in order: the first click picks probe.rom, the second gets an empty
    // path, which means cancel.
    guitest::ScriptedFileChooser chooser({"/data/roms/probe.rom", ""});
    // Must be read before the first click, because picking a file changes the remembered
    // directory.
    const QString rememberedBefore = Zentarik::QtHelpers::lastDirectory("Tracker");

    QTest::mouseClick(button("..."), Qt::LeftButton);
    EXPECT_EQ(fileField()->text(), "/data/roms/probe.rom");
    EXPECT_EQ(dialog.selectedFile().fileName(), "probe.rom");

    // Makes the field differ from the last chosen path, so the check below shows that cancelling
    // drops typed text as well.
    QTest::keyClicks(fileField(), "-edited");
    QTest::mouseClick(button("..."), Qt::LeftButton);
    EXPECT_TRUE(fileField()->text().isEmpty()) << fileField()->text().toStdString();

    // A fatal check, since the lines below index both requests.
    ASSERT_EQ(chooser.requests().size(), 2u);
    const auto& first = chooser.requests()[0];
    EXPECT_EQ(first.parent, &dialog);
    EXPECT_EQ(first.key, "Tracker");
    EXPECT_EQ(first.caption, "Select Geometry file");
    EXPECT_EQ(first.filter, "Geometry files (*.rom)");
    EXPECT_EQ(first.directory, rememberedBefore);
    // The chooser remembers where the last file came from, per key.
    EXPECT_EQ(chooser.requests()[1].directory, "/data/roms");
}

TEST_F(ROMLoadingDialogTest, OkAccepts)
{
    QTest::keyClicks(fileField(), "/tmp/a.rom");
    // exec() blocks in its own event loop, so the click is queued first and runs once that loop is
    // processing events.
    QTimer::singleShot(0, &dialog, [this] { QTest::mouseClick(button("OK"), Qt::LeftButton); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.selectedFile().filePath(), "/tmp/a.rom");
}

TEST_F(ROMLoadingDialogTest, EscapeRejectsButKeepsValues)
{
    QTimer::singleShot(0, &dialog,
                       [this]
                       {
                           QTest::keyClicks(fileField(), "/roms/sensor.rom");
                           portBox()->setValue(3);
                           QTest::keyClick(&dialog, Qt::Key_Escape);
                       });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    // Rejecting does not reset the inputs, so a caller has to look at the result of exec() to tell
    // a cancel from an OK.
    EXPECT_EQ(dialog.selectedFile().filePath(), "/roms/sensor.rom");
    EXPECT_EQ(dialog.selectedPort(), 3);
}
