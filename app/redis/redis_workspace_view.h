// RedisWorkspaceView: the content of a Redis or Valkey window: the databases with their key counts
// on the left; the pattern field, the key list (more keys on demand) and the count footer in the
// middle; the selected key's value or the command console on the right; the toolbar with "Nuova
// chiave", "Aggiorna" and "Console"; the new-key sheet, the delete confirmation and the error banner.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/workspace/workspace_actions.h"

class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolBar;
class QAction;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class ErrorBanner;
class NewRedisKeySheet;
class RedisConsoleView;
class RedisKeyListModel;
class RedisValueView;
class RedisWorkspaceModel;
class UnavailableNotice;

class RedisWorkspaceView : public QWidget {
    Q_OBJECT
public:
    RedisWorkspaceView(RedisWorkspaceModel &model, SettingsStore *settings, QWidget *parent = nullptr);
    ~RedisWorkspaceView() override;

    // What the window publishes to the menu: only "Aggiorna", which lists the keys again.
    WorkspaceActions actions() const;

    RedisValueView *valueView() const { return m_valueView; }
    RedisConsoleView *consoleView() const { return m_consoleView; }
    NewRedisKeySheet *newKeySheet() const;
    void showNewKeySheet();
    void confirmDelete();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyColours();
    void refresh();
    void refreshDatabases();
    void refreshSelection();
    void refreshDetail();

    QPointer<RedisWorkspaceModel> m_model;
    SettingsStore *m_settings = nullptr;
    RedisKeyListModel *m_keyModel = nullptr;

    QToolBar *m_toolbar = nullptr;
    QLabel *m_environment = nullptr;
    QAction *m_newKey = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_console = nullptr;
    QListWidget *m_databases = nullptr;
    QLabel *m_patternIcon = nullptr;
    QLineEdit *m_pattern = nullptr;
    QStackedWidget *m_listArea = nullptr;
    QListView *m_keys = nullptr;
    UnavailableNotice *m_empty = nullptr;
    QPushButton *m_more = nullptr;
    ErrorBanner *m_banner = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_moreAvailable = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_stopScan = nullptr;
    QStackedWidget *m_detail = nullptr;
    RedisValueView *m_valueView = nullptr;
    RedisConsoleView *m_consoleView = nullptr;
    QPointer<NewRedisKeySheet> m_sheet;
    bool m_selecting = false;
    bool m_dark = false;
};

} // namespace pelmar::app
