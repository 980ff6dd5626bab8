/*
 * Lays out a small form with a file field, a browse button and a port spin box, and wires its two
 * buttons. The browse button only fills the file field, so a path may equally be typed by hand.
 * The two getters read the widgets directly, so they need the dialog object to be alive but work
 * after it has closed.
 */
#include "ROMLoadingDialog.h"

#include <ZentarikLib/QtHelpers.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Zentarik
{
ROMLoadingDialog::ROMLoadingDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags())
{
    auto* layout = new QVBoxLayout(this);

    auto* fileRow = new QHBoxLayout();
    m_fileEdit = new QLineEdit(this);
    auto* browseButton = new QPushButton("...", this);
    fileRow->addWidget(new QLabel("ROM Geometry File:", this));
    fileRow->addWidget(m_fileEdit);
    fileRow->addWidget(browseButton);
    layout->addLayout(fileRow);

    auto* portRow = new QHBoxLayout();
    m_portSpinBox = new QSpinBox(this);
    m_portSpinBox->setRange(1, 16);
    m_portSpinBox->setValue(1);
    portRow->addWidget(new QLabel("Port:", this));
    portRow->addWidget(m_portSpinBox);
    layout->addLayout(portRow);

    auto* buttonRow = new QHBoxLayout();
    auto* okButton = new QPushButton("OK", this);
    buttonRow->addWidget(okButton);
    buttonRow->addStretch();
    layout->addLayout(buttonRow);

    setWindowTitle("Load Geometry from ROM file");

    connect(browseButton, &QPushButton::clicked, this,
            [this]
            {
                // A cancelled chooser gives an empty text, which empties the field.
                m_fileEdit->setText(
                    QtHelpers::getOpenFilename(this, tr("Tracker"), tr("Select Geometry file"),
                                               tr("Geometry files (*.rom)"), nullptr, QString(), nullptr));
            });
    // Accepts whatever the field holds: neither an empty text nor a file that does not exist keeps
    // the dialog open.
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
}

QFileInfo ROMLoadingDialog::selectedFile() const
{
    // A relative path is resolved against the program's current directory, not the chooser's
    // folder.
    return QFileInfo(m_fileEdit->text());
}

int ROMLoadingDialog::selectedPort() const
{
    return m_portSpinBox->value();
}
} // namespace Zentarik
