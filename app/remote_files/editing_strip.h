// EditingStrip: the strip under a file browser's panes that lists the server files open in an
// application, each with its state, "Riprova" after a failure, "Risolvi" in a conflict, and a
// button that stops sending its saves. Also the "Modifica con" menu of a file.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/remote_files/editor_apps.h"
#include "app/remote_files/remote_editor.h"

class QMenu;
class QMessageBox;
class QVBoxLayout;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {


class EditingStrip : public QWidget {
    Q_OBJECT
public:
    EditingStrip(RemoteEditor &editor, QWidget *parent = nullptr);

    static QString stateText(const EditSession &session);
    // Asks before a session with edits not yet on the server stops; true when it may stop.
    static bool confirmStop(QWidget *parent, const QString &message);

private:
    void refresh();

    RemoteEditor &m_editor;
    QVBoxLayout *m_rows = nullptr;
};

// The modal question of a server file changed meanwhile, with its three answers.
EditConflictChoice askEditConflict(QWidget *parent, const QString &message, const QString &informativeText);
// Its box, each button carrying its answer in the "choice" property.
QMessageBox *editConflictBox(QWidget *parent, const QString &message, const QString &informativeText);

// Fills `menu` with the applications that can edit `fileName` (the preferred one ticked), "Altra
// app" and, while an application is preferred, the return to the desktop's choice. `edit` runs
// with the chosen application, which also becomes the preferred one.
void fillEditWithMenu(QMenu &menu, SettingsStore &settings, const std::string &fileName,
                      std::function<void(const EditorApp &)> edit);

} // namespace pelmar::app
