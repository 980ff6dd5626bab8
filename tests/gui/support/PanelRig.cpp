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
    auto* container = panel.findChild<QWidget*>("geometryContainer");
    if (!container || !container->layout())
        return texts;
    QLayout* layout = container->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget()))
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
    return panel.findChild<QPushButton*>(objectName);
}
} // namespace guitest
