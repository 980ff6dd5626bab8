#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace Zentarik::QtHelpers
{
/// What a file chooser is asked for; handed to a replacement chooser (see setOpenFilenameHook).
struct OpenFilenameRequest
{
    QWidget* parent = nullptr;
    QString key; ///< remembers the last directory per key
    QString caption;
    QString filter;    ///< Qt name filters, e.g. "Geometry files (*.rom)"
    QString directory; ///< where the chooser starts: the given directory, else the key's last one
};

/// A replacement for the file dialog: returns the chosen path, or an empty text for a cancelled choice.
using OpenFilenameHook = std::function<QString(const OpenFilenameRequest&)>;

/// Lets the user choose one existing file and returns its path, or an empty text when cancelled.
/// The dialog starts in `directory`, or when that is empty in the directory of the last file chosen under
/// `key`. `selectedFilter`, when given, selects a filter on entry and receives the one in use on exit.
/// `widget`, when given, is shown inside the dialog (which then is Qt's own, not the platform's) and is
/// handed back unparented to the caller afterwards. `nativeDialog` forces the platform dialog on or off;
/// absent, the platform dialog is used unless a widget is given. Runs on the GUI thread.
QString getOpenFilename(QWidget* parent, const QString& key, const QString& caption, const QString& filter,
                        QString* selectedFilter = nullptr, const QString& directory = QString(),
                        QWidget* widget = nullptr, std::optional<bool> nativeDialog = std::nullopt);

/// Replaces the dialog of getOpenFilename (tests, scripted sessions); an empty hook restores the dialog.
void setOpenFilenameHook(OpenFilenameHook hook);

/// The directory of the last file chosen under `key`; empty when none was chosen yet.
QString lastDirectory(const QString& key);
} // namespace Zentarik::QtHelpers
