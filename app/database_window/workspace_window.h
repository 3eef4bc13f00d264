// WorkspaceWindow: the window of one database connection. It owns the connection's
// WorkspaceModel, starts the opening when it first comes on screen and disconnects when it
// closes, and shows one screen per phase: connecting, the password prompt, the failure with
// "Riprova", or the connected content (the SQL, Redis or MongoDB workspace, else the connection bar
// and the engine's placeholder). Redis and MongoDB windows behind a saved server get the
// "File del sito" menu in their toolbar; the write guard's questions show over the window.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "app/kit/window_kind.h"
#include "app/workspace/workspace_actions.h"
#include "app/workspace/workspace_model.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace pelmar::app {

class AppModel;
class MongoWorkspaceModel;
class MongoWorkspaceView;
class SQLWorkspaceModel;
class SQLWorkspaceView;
class ConnectionBar;
class RedisWorkspaceModel;
class RedisWorkspaceView;
class ConnectionBarModel;
class SiteFilesMenuModel;
class WriteGuardPrompt;

class WorkspaceWindow : public QMainWindow, public WorkspaceActionsPublisher {
    Q_OBJECT
public:
    WorkspaceWindow(AppModel &app, const Uuid &connectionID, OpenWindow openWindow,
                    WorkspaceModel::Services services = {}, QWidget *parent = nullptr);
    ~WorkspaceWindow() override;

    WorkspaceModel &model() { return *m_model; }
    // What closing the window would lose (the quit question adds up every window's).
    PendingWork pendingWork() const { return m_model->pendingWork(); }
    ConnectionBarModel *barModel() const { return m_barModel.get(); }
    ConnectionBar *bar() const { return m_bar; }
    WriteGuardPrompt *guardPrompt() const { return m_prompt.get(); }
    SiteFilesMenuModel *siteFiles() const { return m_siteFiles.get(); }

    // The SQL or MongoDB screen's actions; the other screens publish none until their workspaces do.
    WorkspaceActions workspaceActions() const override;
    WorkspaceActionsNotifier *actionsNotifier() const override { return m_actionsNotifier; }

    // The engine's placeholder text on the connected screen.
    static QString connectedTitle(DatabaseEngine engine);
    static QString connectedNote(DatabaseEngine engine);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void syncBar();
    QWidget *buildConnecting();
    QWidget *buildPassword();
    QWidget *buildFailed();
    QWidget *buildConnected();
    void refresh();
    void dropSQLScreen();
    void dropMongoScreen();
    void refreshConnected();
    void refreshRedisScreen(bool connected);
    void submitPassword();
    // Asks before the held-back saved password goes to the connection's new address.
    void askToReleaseHeldPassword();
    // "Modifica" on the failure screen: the connection editor, then a new attempt once saved.
    void editConnection();
    void rebuildSiteFiles(const ConnectionProfile &profile, const SSHHostProfile &host);

    AppModel &m_app;
    OpenWindow m_openWindow;
    std::unique_ptr<WorkspaceModel> m_model;
    bool m_started = false;
    bool m_closed = false;
    // The user chose to close despite the pending work.
    bool m_closeConfirmed = false;
    // Ctrl+W closes the window while no SQL screen (whose own Ctrl+W closes tabs) is shown.
    QShortcut *m_closeShortcut = nullptr;

    QStackedWidget *m_stack = nullptr;
    QToolBar *m_toolbar = nullptr;
    QToolButton *m_siteFilesButton = nullptr;
    QAction *m_siteFilesAction = nullptr;
    // Connecting.
    QWidget *m_connecting = nullptr;
    QLabel *m_connectingBadge = nullptr;
    QLabel *m_connectingText = nullptr;
    QLabel *m_tunnelText = nullptr;
    // Password.
    QWidget *m_password = nullptr;
    QLabel *m_passwordBadge = nullptr;
    QLabel *m_passwordTitle = nullptr;
    QLabel *m_passwordAddress = nullptr;
    QLabel *m_passwordMessage = nullptr;
    QLineEdit *m_passwordField = nullptr;
    QCheckBox *m_remember = nullptr;
    QLabel *m_heldNote = nullptr;
    QPushButton *m_release = nullptr;
    // Failure.
    QWidget *m_failed = nullptr;
    QLabel *m_failedMessage = nullptr;
    QPushButton *m_edit = nullptr;
    // Connected.
    QWidget *m_connected = nullptr;
    QVBoxLayout *m_connectedLayout = nullptr;
    QWidget *m_connectedPlaceholder = nullptr;
    QLabel *m_connectedTitle = nullptr;
    QLabel *m_connectedNote = nullptr;
    std::unique_ptr<ConnectionBarModel> m_barModel;
    ConnectionBar *m_bar = nullptr;
    SQLWorkspaceModel *m_sqlModel = nullptr;
    SQLWorkspaceView *m_sqlView = nullptr;
    QWidget *m_sqlArea = nullptr;
    RedisWorkspaceModel *m_redisModel = nullptr;
    RedisWorkspaceView *m_redisView = nullptr;
    MongoWorkspaceModel *m_mongoModel = nullptr;
    MongoWorkspaceView *m_mongoView = nullptr;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
    QPointer<WriteGuard> m_promptGuard;
    std::unique_ptr<SiteFilesMenuModel> m_siteFiles;
    std::string m_siteFilesKey;
    WorkspacePhase::Kind m_shownPhase = WorkspacePhase::Kind::connecting;
    WorkspaceActionsNotifier *m_actionsNotifier = nullptr;
};

// The engine's badge: its two letters on a rounded square in the engine's colour.
QPixmap engineBadge(DatabaseEngine engine, int size);

} // namespace pelmar::app
