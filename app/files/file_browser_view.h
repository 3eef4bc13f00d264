// FileBrowserView: the content of a file browser: the toolbar, the notice banner, the server pane
// on the left and this computer's pane on the right, and the transfer strip with each queued
// transfer's progress, Stop and Retry. It owns the browser model and answers its questions
// (deleting on the server, names that exist already) with message boxes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

#include "app/files/file_browser_model.h"
#include "app/kit/window_kind.h"

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QMessageBox;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class AppModel;
class FileAccessEditor;
class FileInfoPanel;
class FilePaneView;
class GoToFolderSheet;

class FileBrowserView : public QWidget {
    Q_OBJECT
public:
    // `services` replace the browser's defaults (tests); the questions are this view's unless
    // they are given.
    FileBrowserView(SettingsStore &settings, const SSHHostProfile &host, const std::optional<SSHFileAccess> &access,
                    FileBrowserModel::Services services = {}, QWidget *parent = nullptr);
    ~FileBrowserView() override;

    FileBrowserModel &model() { return *m_model; }
    FilePaneView &pane(bool remote) { return remote ? *m_remotePane : *m_localPane; }
    FileInfoPanel &info() { return *m_info; }
    // The toolbar's "SFTP" menu of a browser on the server's own login, while the library still
    // holds the server: its accesses with a user of their own, each opening its window, and
    // "Aggiungi accesso SFTP", which presents the new access sheet. Without the library the
    // browser has no such menu.
    void setLibrary(AppModel &app, OpenWindow openWindow);
    // "Vai alla cartella" while the browser asks for a folder.
    GoToFolderSheet *goToSheet() const;
    // The new access sheet while it is up.
    FileAccessEditor *newAccessSheet() const;
    // The box of the conflict question, with its buttons and, for several names, "apply to all".
    static QMessageBox *conflictBox(const ConflictQuestion &question, QWidget *parent);
    // Asks before closing while transfers run; true when the browser may close (it is closed then).
    bool confirmClose();
    // confirmClose() once: a window closed again after it asked closes without asking.
    bool closeOnce();

protected:
    // Embedded in a window that closes its layers through their close events.
    void closeEvent(QCloseEvent *event) override;

private:
    void build();
    bool askDelete(const DeleteQuestion &question);
    ConflictAnswer askConflict(const ConflictQuestion &question);
    void refreshBanner();
    void showSyncSheetWhenAsked();
    void syncGoToSheet();
    void refreshStrip();
    void refreshToolbar();
    void refreshAccessMenu();
    void fillAccessMenu();
    void presentNewAccess();
    FilePaneModel &activePane() const;

    FileBrowserModel *m_model = nullptr;
    bool m_closedOnce = false;
    FilePaneView *m_remotePane = nullptr;
    FilePaneView *m_localPane = nullptr;
    FileInfoPanel *m_info = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    struct TransferRow {
        QWidget *widget = nullptr;
        QProgressBar *bar = nullptr;
        QLabel *state = nullptr;
        QPushButton *action = nullptr;
    };
    QWidget *m_strip = nullptr;
    QVBoxLayout *m_stripRows = nullptr;
    QPushButton *m_clearFinished = nullptr;
    std::map<std::uint64_t, TransferRow> m_rows;
    QPointer<QDialog> m_goTo;
    AppModel *m_app = nullptr;
    OpenWindow m_openWindow;
    QMenu *m_accessMenu = nullptr;
    QPointer<QDialog> m_newAccess;
    // The toolbar's items that follow the active pane.
    struct Tools {
        QAction *access = nullptr;
        QAction *accessSeparator = nullptr;
        QAction *back = nullptr;
        QAction *forward = nullptr;
        QAction *copy = nullptr;
        QAction *edit = nullptr;
        QAction *info = nullptr;
        QAction *remove = nullptr;
        QAction *hidden = nullptr;
    } m_tools;
};

} // namespace pelmar::app
