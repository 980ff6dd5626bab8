#pragma once

#include <QDialog>
#include <QFileInfo>

class QLineEdit;
class QSpinBox;

namespace Zentarik
{
/// Modal dialog in which the user of an Aurora stream picks a ROM geometry file and the port of its tool.
/// It only collects the two values; the caller reads them once the dialog has closed (by any means).
class ROMLoadingDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ROMLoadingDialog(QWidget* parent = nullptr);

    /// The file named by the file field, exactly as typed or chosen.
    QFileInfo selectedFile() const;
    /// The chosen port, 1 to 16.
    int selectedPort() const;

private:
    QSpinBox* m_portSpinBox = nullptr;
    QLineEdit* m_fileEdit = nullptr;
};
} // namespace Zentarik
