/*
 * Asks for one existing file and remembers, per key, the directory it came from. getOpenFilename
 * settles the start directory, lets either an installed hook or a QFileDialog choose, and stores
 * the directory of a non-empty result for the next call with that key. The hook and the
 * directories share one process-wide state behind a mutex, which is not held while a chooser runs.
 */
#include "QtHelpers.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHash>

#include <mutex>

namespace Zentarik::QtHelpers
{
namespace
{
struct ChooserState
{
    std::mutex mutex;
    OpenFilenameHook hook;
    QHash<QString, QString> lastDirectories;
};

ChooserState& state()
{
    static ChooserState s;
    return s;
}

QString runDialog(const OpenFilenameRequest& request, QString* selectedFilter, QWidget* widget,
                  std::optional<bool> nativeDialog)
{
    QFileDialog dialog(request.parent, request.caption, request.directory, request.filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A widget can only be placed inside Qt's own dialog.
    const bool native = widget ? false : nativeDialog.value_or(true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, !native);
    if (widget)
    {
        // The widget goes into a new row below the others, across the full width: with 4 rows,
        // numbered 0 to 3, rowCount() gives 4.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
            grid->addWidget(widget, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (selectedFilter && !selectedFilter->isEmpty())
        dialog.selectNameFilter(*selectedFilter);

    QString result;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        result = dialog.selectedFiles().constFirst();
    // The filter is written back after a cancelled dialog too.
    if (selectedFilter)
        *selectedFilter = dialog.selectedNameFilter();
    if (widget)
    {
        // The caller keeps its widget; the dialog must not destroy it.
        widget->hide();
        widget->setParent(nullptr);
    }
    return result;
}
} // namespace

QString getOpenFilename(QWidget* parent, const QString& key, const QString& caption, const QString& filter,
                        QString* selectedFilter, const QString& directory, QWidget* widget,
                        std::optional<bool> nativeDialog)
{
    OpenFilenameRequest request{parent, key, caption, filter, directory};
    OpenFilenameHook hook;
    {
        std::lock_guard lock(state().mutex);
        if (request.directory.isEmpty())
            request.directory = state().lastDirectories.value(key);
        // Copying the hook lets it run after the lock is released; the mutex is not recursive, so
        // a hook that called lastDirectory under it would deadlock.
        hook = state().hook;
    }

    const QString result = hook ? hook(request) : runDialog(request, selectedFilter, widget, nativeDialog);

    if (!result.isEmpty())
    {
        std::lock_guard lock(state().mutex);
        // Choosing /data/a.rom stores /data; a cancelled choice keeps the earlier entry.
        state().lastDirectories.insert(key, QFileInfo(result).absolutePath());
    }
    return result;
}

void setOpenFilenameHook(OpenFilenameHook hook)
{
    std::lock_guard lock(state().mutex);
    state().hook = std::move(hook);
}

QString lastDirectory(const QString& key)
{
    std::lock_guard lock(state().mutex);
    return state().lastDirectories.value(key);
}
} // namespace Zentarik::QtHelpers
