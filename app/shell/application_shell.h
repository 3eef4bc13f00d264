// ApplicationShell: what runs once the application object exists. It owns the window registry,
// the menus, the settings router, the internal notifications, the single-instance channel and
// the tray icon; it opens the library window, delivers links from outside, and quits: it asks
// when tables hold unapplied edits and bounds the shut-down.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/kit/app_events.h"
#include "app/shell/instance_channel.h"
#include "app/kit/menu_commands.h"
#include "app/shell/settings_router.h"
#include "app/kit/window_registry.h"
#include "app/workspace/pending_work.h"

class QSystemTrayIcon;
class QMenu;

namespace pelmar::app {

class AppModel;
class MonitorMenuModel;
class UpdateGate;

class ApplicationShell : public QObject {
    Q_OBJECT
public:
    explicit ApplicationShell(AppModel &model, QObject *parent = nullptr);
    ~ApplicationShell() override;

    AppModel &model() { return m_model; }
    AppEvents &events() { return m_events; }
    SettingsRouter &router() { return m_router; }
    WindowRegistry &windows() { return m_windows; }
    MenuCommands &menus() { return m_menus; }
    InstanceChannel &channel() { return m_channel; }
    UpdateGate &updateGate() { return *m_gate; }

    // Starts the model, listens for later starts on `socketPath` (none: no channel) with the
    // socket `listeningAhead` made for it when there is one, opens the library window and delivers
    // `link` (from the command line) when there is one.
    void launch(const QString &socketPath, const QString &link = {},
                InstanceChannel::ListeningAhead *listeningAhead = nullptr);

    // A checked link or file URL from outside, or empty for "come forward".
    void deliverLink(const QString &url);
    static QString linksNotHandledText();

    // What every database window would lose (staged edits, unsaved query texts), added up.
    PendingWork pendingWork() const;

    void openLibrary();
    void openSettings(const QString &tab = {});
    // The quit question when work is pending, then quitNow().
    void requestQuit();
    // Shuts the model down within its limit and ends the event loop.
    void quitNow();

    bool trayShown() const;

signals:
    void quitting();

private:
    void setUpFactories();
    void keepFrame(QWidget &window, WindowKind kind);
    void setUpMenus();
    void updateTray();
    // The monitor panel of the tray at the pointer.
    void showMonitorMenu();
    void lastWindowClosed();
    // While this build must be updated a gated window shows only the required-update screen.
    void gateWindow(QWidget &window);
    void gateOpenWindows();
    // The answer of a check the user asked for; a background check only announces a new version.
    void showUpdateResult(bool userInitiated);

    AppModel &m_model;
    AppEvents m_events;
    SettingsRouter m_router;
    WindowRegistry m_windows;
    MenuCommands m_menus;
    InstanceChannel m_channel;
    UpdateGate *m_gate = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    MonitorMenuModel *m_monitorMenu = nullptr;
    int m_trayObserver = 0;
    bool m_quitting = false;
};

} // namespace pelmar::app
