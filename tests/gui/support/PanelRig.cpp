/*
 * Gives panel tests their common steps: building test data paths, reading the geometry list, and
 * finding and pressing buttons.
 */
#include "support/PanelRig.h"

#include <QTest>
#include <QVBoxLayout>

namespace guitest
{
std::string romPath(const std::string& fileName)
{
    return std::string(ZNDI_TEST_DATA_DIR) + "/roms/" + fileName;
}

QStringList geometryLabels(const QWidget& panel)
{
    QStringList texts;
    // The rows of the list inside the container, each a label and its remove button.
    auto* list = panel.findChild<QWidget*>("geometryList");
    // A missing list or layout yields an empty result, just like a list without rows.
    if (!list || !list->layout())
        return texts;
    QLayout* layout = list->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* row = layout->itemAt(i)->widget())
            if (auto* label = row->findChild<QLabel*>("geometryLabel"))
                texts << label->text();
    return texts;
}

void press(QAbstractButton* button)
{
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
}

QPushButton* button(const QWidget& panel, const char* objectName)
{
    // Null if no push button has that name.
    return panel.findChild<QPushButton*>(objectName);
}
} // namespace guitest
