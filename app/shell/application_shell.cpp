// The shell's wiring: window factories, menus, links from outside, tray icon and quitting.
#include "app/shell/application_shell.h"

#include <QAction>
#include <QCursor>
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QDesktopServices>

#include "app/files/sftp_window.h"
#include "app/library/library_window.h"
#include "app/monitor/monitor_center.h"
#include "app/monitor/monitor_menu.h"
#include "app/server/host_window.h"
#include "app/kit/about_model.h"
#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/password_prompt.h"
#include "app/files/file_browser_window.h"
#include "app/sync/merge_window_presenter.h"
#include "app/kit/plain_text.h"
#include "app/shell/quit_guard.h"
#include "app/workspace/pending_work_prompt.h"
#include "app/settings/settings_pages_model.h"
#include "app/shell/settings_window.h"
#include "app/kit/theme_icons.h"
#include "app/shell/window_frames.h"
#include "app/shell/required_update_view.h"
#include "app/kit/update_gate.h"
#include "app/kit/updater.h"
#include "app/monitor/health_notification.h"
#include <QToolBar>
#include "app/workspace/workspace_actions.h"
#include "app/database_window/workspace_window.h"
#include "core/library/connection_url.h"

namespace pelmar::app {

namespace {

// Runs `work` once, on the turn after `window` is first drawn (or after a second, should it never
// be): work the first window need not wait for.
class AfterFirstFrame : public QObject {
public:
    // Being a child of `owner`, the object goes with it: if the owner is destroyed before the
    // first frame, the work is dropped, not run against a dead owner.
    AfterFirstFrame(QWindow *window, QObject *owner, std::function<void()> work)
        : QObject(owner), m_work(std::move(work))
    {
        // The filter sees an event before the window does, so at that moment nothing has been
        // drawn yet. Qt removes the filter by itself once this object is deleted.
        window->installEventFilter(this);
        // With `this` as context object the timer lapses when the work has already run and the
        // object has been deleted.
        QTimer::singleShot(1000, this, &AfterFirstFrame::run);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // An Expose event also arrives when a window stops being visible, hence the second test.
        // The call is queued because the window handles the event, and draws, only after this
        // filter returns; a direct call would put the work before the first frame.
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed())
            QMetaObject::invokeMethod(this, &AfterFirstFrame::run, Qt::QueuedConnection);
        // The event must go on to the window, which would not draw if it were swallowed here.
        return false;
    }

private:
    // May be called more than once: two Expose events in a row queue two calls, and the timer can
    // add a third. The first call empties `m_work`, and later ones stop at the test.
    void run()
    {
        if (!m_work)
            return;
        // `m_work` is emptied before the work starts, so a call delivered while the work is still
        // running (from an event loop it opens, say) finds nothing to repeat.
        std::exchange(m_work, {})();
        deleteLater();
    }

    std::function<void()> m_work;
};

} // namespace

// Only wires things up; no window opens before launch(). Factories, menus and the windowOpened
// handler must be in place by then, because the library window already depends on all three.
ApplicationShell::ApplicationShell(AppModel &model, QObject *parent) : QObject(parent), m_model(model)
{
    setUpFactories();
    setUpMenus();
    showToolTipsLiterally(this);
    m_model.askpassAnswers().setAsker(&PasswordPrompt::ask);
    m_model.askpassAnswers().setHeldSecretAsker(&PasswordPrompt::askOfferingHeld);
    // A link from a later start takes the same path as one from this start's command line, which
    // launch() hands to deliverLink().
    connect(&m_channel, &InstanceChannel::received, this, &ApplicationShell::deliverLink);
    // Quitting may wait for mails, probes and connections to let go; a start meanwhile must not
    // hand its link to a program that will never show it.
    connect(qApp, &QCoreApplication::aboutToQuit, &m_channel, &InstanceChannel::stopListening);
    WindowFrameKeeper::markLaunch();
    // Created ahead of the windowOpened handler below, which dereferences `m_gate` for the windows
    // it is told of. The gate itself starts only in launch().
    m_gate = new UpdateGate(UpdateGate::shippedConfig(), httpsGet, this);
    connect(m_gate, &UpdateGate::requiredChanged, this, &ApplicationShell::gateOpenWindows);
    connect(&m_windows, &WindowRegistry::windowOpened, this, [this](QWidget *window, WindowKind kind) {
        if (auto *main = qobject_cast<QMainWindow *>(window))
            m_menus.install(*main);
        keepFrame(*window, kind);
        // Catches windows opened once an update is already required; those open at the moment it
        // becomes required are handled by gateOpenWindows(). The two exempt kinds must be kept the
        // same in both places.
        if (m_gate->required() && kind != WindowKind::settings && kind != WindowKind::syncMerge)
            gateWindow(*window);
    });
    connect(&m_windows, &WindowRegistry::windowClosed, this, [this](WindowKind) {
        // The closing window has gone from the registry by the next turn.
        QTimer::singleShot(0, this, &ApplicationShell::lastWindowClosed);
    });
}

ApplicationShell::~ApplicationShell()
{
    // Zero means launch() never registered the observer. The observer captures `this` and the
    // settings belong to the model, which outlives the shell, so it has to be taken out here.
    if (m_trayObserver)
        m_model.settings().removeObserver(m_trayObserver);
}

// Runs at the end of a check. A background check stays silent on failure and when there is nothing
// new; a check the user asked for gets an answer in each case.
void ApplicationShell::showUpdateResult(bool userInitiated)
{
    Updater &updater = m_model.updater();
    const auto &available = updater.available();
    if (!userInitiated) {
        if (available)
            if (const auto text = updater.announcement(*available))
                HealthNotification{text->first, text->second, false}.post();
        return;
    }
    auto *box = plainMessageBox(QMessageBox::NoIcon, QStringLiteral("Pelmar"), QString(), QString(), QMessageBox::NoButton,
                                m_windows.window(WindowKind::library));
    box->setObjectName(QStringLiteral("shell.updateResult"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Pelmar"));
    // The problem is tested first: after a failed check there may be no available version either,
    // and the next branch would then tell the user that the program is up to date.
    if (!updater.problem().isEmpty()) {
        box->setIcon(QMessageBox::Warning);
        box->setText(tr("Impossibile controllare gli aggiornamenti."));
        setPlainInformativeText(box, updater.problem());
        box->addButton(QMessageBox::Ok);
    } else if (!available) {
        box->setIcon(QMessageBox::Information);
        box->setText(tr("Pelmar è aggiornato."));
        setPlainInformativeText(box, tr("Versione ") + appVersionText());
        box->addButton(QMessageBox::Ok);
    } else {
        box->setIcon(QMessageBox::Information);
        box->setText(tr("È disponibile Pelmar %1.").arg(QString::fromStdString(available->version)));
        setPlainInformativeText(box, QString::fromStdString(available->notes));
        box->addButton(tr("Più tardi"), QMessageBox::RejectRole);
        // A version may come without a download address; the box then offers only the button for
        // later.
        if (available->download) {
            QPushButton *download = box->addButton(tr("Scarica"), QMessageBox::AcceptRole);
            const QUrl address(QString::fromStdString(*available->download));
            // The address is captured by value, so the click does not depend on what the updater
            // holds by then.
            connect(download, &QPushButton::clicked, box, [address] { QDesktopServices::openUrl(address); });
        }
    }
    // open() returns at once and does not block as exec() would; the box deletes itself on closing
    // through WA_DeleteOnClose.
    box->open();
}

void ApplicationShell::gateOpenWindows()
{
    for (QWidget *window : m_windows.windows()) {
        // The registry's list gives bare widgets, so the kind is read back from the window's
        // property. The strings must match what is stored there, or an exempt window would be
        // gated.
        const QString kind = window->property("pelmarWindow").toString();
        if (kind != QLatin1String("settings") && kind != QLatin1String("syncMerge"))
            gateWindow(*window);
    }
}

void ApplicationShell::gateWindow(QWidget &window)
{
    auto *main = qobject_cast<QMainWindow *>(&window);
    // The property makes gating happen once per window. Without it a second requiredChanged would
    // wrap the first update screen in another one. The test of required() also covers the
    // dereference further down.
    if (!main || !m_gate->required() || main->property("pelmarGated").toBool())
        return;
    main->setProperty("pelmarGated", true);
    // The screen takes the whole window; the menu bar stays for quitting.
    for (QToolBar *bar : main->findChildren<QToolBar *>())
        bar->hide();
    // Stays empty when the updater is not available, and the screen is then given no check to run.
    std::function<void()> check;
    if (m_model.updater().isAvailable())
        check = [this] {
            m_model.updater().start();
            m_model.updater().check(true);
        };
    auto *screen = new RequiredUpdateView(*m_gate->required(), [this] { requestQuit(); }, check, main);
    // setCentralWidget() would dispose of the widget it replaces, while other parts of the window
    // may still point to it. So the content is taken out first, then hidden under the new screen,
    // which owns it from here on and destroys it together with the window.
    if (QWidget *content = main->takeCentralWidget())
        content->setParent(screen), content->hide();
    main->setCentralWidget(screen);
}

void ApplicationShell::keepFrame(QWidget &window, WindowKind kind)
{
    // Kinds without a family, such as settings and the merge window, return here and get no frame
    // keeper. The two window classes of the files kind share one family and are told apart only by
    // their id.
    std::string family;
    switch (kind) {
    case WindowKind::library: family = "library"; break;
    case WindowKind::workspace: family = "workspace"; break;
    case WindowKind::files: family = "sftp"; break;
    case WindowKind::host: family = "host"; break;
    default: return;
    }
    const auto id = Uuid::parse(window.property("pelmarWindowValue").toString().toStdString());
    // A Wayland compositor places windows itself: only their sizes are kept.
    const bool sizesOnly = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    new WindowFrameKeeper(window, m_model.settings(), family, id, sizesOnly);
}

// Each factory turns a kind and an optional id into a new window. Windows that can open others
// receive a callback into the registry, so they need no knowledge of the shell.
void ApplicationShell::setUpFactories()
{
    m_windows.setFactory(WindowKind::library, [this](const std::optional<Uuid> &) -> QWidget * {
        return new LibraryWindow(m_model, m_events, [this](WindowKind kind, const std::optional<Uuid> &value) {
            m_windows.open(kind, value);
        });
    });
    m_windows.setFactory(WindowKind::workspace, [this](const std::optional<Uuid> &value) -> QWidget * {
        // The id is dereferenced unchecked: whoever opens the workspace or host kind must pass
        // one. The library, settings and merge factories ignore it.
        return new WorkspaceWindow(m_model, *value, [this](WindowKind kind, const std::optional<Uuid> &target) {
            m_windows.open(kind, target);
        });
    });
    m_windows.setFactory(WindowKind::files, [this](const std::optional<Uuid> &value) -> QWidget * {
        // An SFTP access's own window, or a server's files.
        if (value && SFTPWindow::host(m_model, *value))
            return new SFTPWindow(m_model, *value);
        // Without an id the browser gets a default-constructed Uuid. An id that SFTPWindow::host()
        // does not recognise also ends up here, as a server's id.
        return new FileBrowserWindow(m_model, value.value_or(Uuid()), [this](WindowKind kind, const std::optional<Uuid> &target) {
            m_windows.open(kind, target);
        });
    });
    m_windows.setFactory(WindowKind::host, [this](const std::optional<Uuid> &value) -> QWidget * {
        return new HostWindow(m_model, *value, [this](WindowKind kind, const std::optional<Uuid> &target) {
            m_windows.open(kind, target);
        });
    });
    m_windows.setFactory(WindowKind::syncMerge,
                         [this](const std::optional<Uuid> &) -> QWidget * { return makeSyncMergeWindow(m_model); });
    presentSyncMerge(m_model, m_windows);
    m_windows.setFactory(WindowKind::settings, [this](const std::optional<Uuid> &) -> QWidget * {
        auto *window = new SettingsWindow(m_router, &m_model);
        connect(window->pages(), &SettingsPagesModel::importSSHRequested, this, [this] {
            // The library goes first because its window is what receives `m_events`; a
            // notification posted before that window exists would not reach it.
            openLibrary();
            m_events.post(QStringLiteral("pelmar.importSSH"));
        });
        return window;
    });
}

void ApplicationShell::setUpMenus()
{
    m_menus.setAction(QStringLiteral("window.library"), [this] { openLibrary(); });
    m_menus.setAction(QStringLiteral("window.thisComputer"), [this] { m_windows.open(WindowKind::host, thisMacID()); });
    m_menus.setAction(QStringLiteral("app.about"), [this] { openSettings(QStringLiteral("about")); });
    m_menus.setAction(QStringLiteral("app.settings"), [this] { openSettings(); });
    m_menus.setAction(QStringLiteral("app.quit"), [this] { requestQuit(); });
    // The active window closes as the window manager's close would close it (asking first).
    m_menus.setAction(QStringLiteral("file.closeWindow"), [] {
        // Null when none of the program's own windows is active; the command then does nothing.
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    });
    // The File items open the library and post their notification.
    const std::pair<const char *, const char *> fileItems[] = {
        {"file.newConnection", "pelmar.newConnection"}, {"file.newHost", "pelmar.newHost"},
        {"file.quickConnect", "pelmar.quickConnect"},   {"file.importSSH", "pelmar.importSSH"},
        {"file.importTablePlus", "pelmar.importTablePlus"},
    };
    for (const auto &[id, notification] : fileItems) {
        // Each action keeps its own QString, since the action runs long after this loop and its
        // array are gone.
        const QString name = QString::fromLatin1(notification);
        m_menus.setAction(QString::fromLatin1(id), [this, name] {
            openLibrary();
            m_events.post(name);
        });
        // These items open the library themselves, so they need no particular window in front and
        // are enabled from the start.
        m_menus.setAvailable(QString::fromLatin1(id), true);
    }
    // The Query menu follows the focused database window.
    new WorkspaceCommands(m_menus, this);
    // Present only when the build has a signed update feed.
    if (m_model.updater().isAvailable())
        m_menus.setAction(QStringLiteral("app.updates"), [this] {
            // The menu can be used before the delayed start in launch() has fired, so the updater
            // is started here first. start() is also called from there and from the update screen,
            // so it has to bear repeated calls.
            m_model.updater().start();
            m_model.updater().check(true);
        });
    connect(&m_model.updater(), &Updater::finished, this, &ApplicationShell::showUpdateResult);
    if (!feedbackMailURL().isEmpty())
        m_menus.setAction(QStringLiteral("help.feedback"), [] { openFeedbackMail(); });
    if (siteURL().isValid() && !siteURL().isEmpty())
        m_menus.setAction(QStringLiteral("help.site"), [] { QDesktopServices::openUrl(siteURL()); });
}

// The order matters: the model runs before any window shows its data, and the link comes last,
// when the library window is already there to take it.
void ApplicationShell::launch(const QString &socketPath, const QString &link,
                              InstanceChannel::ListeningAhead *listeningAhead)
{
    m_model.start();
    // From here on links can come in from later starts; they are delivered through the event loop,
    // so not in the middle of this function.
    if (!socketPath.isEmpty())
        m_channel.listen(socketPath, listeningAhead);
    // The returned number is kept for the destructor. The observer only queues updateTray(), which
    // reads the setting afresh, so the tray is not rebuilt inside the settings' own notification.
    m_trayObserver = m_model.settings().observe("showMenuBarExtra", [this](const std::string &) {
        QMetaObject::invokeMethod(this, &ApplicationShell::updateTray, Qt::QueuedConnection);
    });
    openLibrary();
    // The tray asks the desktop (over the session bus, and the X server) whether it has one: a
    // wait the library window need not make.
    QWidget *library = m_windows.window(WindowKind::library);
    // A widget has no window handle until its native window is created. With no window to wait
    // for, the tray is set up at once.
    if (library && library->windowHandle())
        new AfterFirstFrame(library->windowHandle(), this, [this] { updateTray(); });
    else
        updateTray();
    // The library is already open here, so a requirement found now reaches it through
    // requiredChanged and gateOpenWindows().
    m_gate->start();
    QTimer::singleShot(1500, &m_model.updater(), [this] { m_model.updater().start(); });
    if (!link.isEmpty())
        deliverLink(link);
}

QString ApplicationShell::linksNotHandledText()
{
    return tr("Questa versione di Pelmar non apre ancora i collegamenti e i file ricevuti.");
}

// The library comes forward whatever the link says. After that there are three outcomes: a link
// that only names the library is done, a registered handler takes the rest, and without one a
// notice shows the link.
void ApplicationShell::deliverLink(const QString &url)
{
    openLibrary();
    if (url.isEmpty() || url == QLatin1String("pelmar://library") || url.startsWith(QLatin1String("pelmar://library?")) ||
        url.startsWith(QLatin1String("pelmar://library/")))
        return;
    if (m_events.hasLinkHandler()) {
        // The handler gets the link unchanged, password included; masking applies only to the text
        // shown below.
        emit m_events.incomingLink(url);
        return;
    }
    // The link as received, its password masked (also one percent-encoded inside a pelmar link).
    const QString shown = QString::fromStdString(
        ConnectionURL::masked(QUrl::fromPercentEncoding(url.toUtf8()).toStdString()));
    auto *box = plainMessageBox(QMessageBox::Information, QStringLiteral("Pelmar"), linksNotHandledText(), shown,
                                QMessageBox::Ok, m_windows.window(WindowKind::library));
    box->setObjectName(QStringLiteral("shell.linkNotice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->show();
}

void ApplicationShell::openLibrary()
{
    m_windows.open(WindowKind::library);
}

void ApplicationShell::openSettings(const QString &tab)
{
    // The tab is set before the window opens, because a new settings window is built on this
    // router. An empty name leaves the router's current tab alone.
    if (!tab.isEmpty())
        m_router.setTab(tab);
    m_windows.open(WindowKind::settings);
}

// lastWindowClosed() relies on this to decide whether the program lives on without windows, so a
// tray icon that exists but is hidden must count as not shown.
bool ApplicationShell::trayShown() const
{
    return m_tray && m_tray->isVisible();
}

void ApplicationShell::updateTray()
{
    // An unset setting counts as yes. When it is off, the && stops there and the desktop is not
    // asked about its tray at all.
    const bool wanted = m_model.settings().boolean("showMenuBarExtra").value_or(true) &&
                        QSystemTrayIcon::isSystemTrayAvailable();
    if (!wanted) {
        // The icon is hidden, not deleted, so switching it on again reuses the same objects and
        // makes none of the connections below a second time.
        if (m_tray)
            m_tray->hide();
        return;
    }
    if (!m_tray) {
        m_trayMenu = new QMenu;
        m_trayMenu->setObjectName(QStringLiteral("tray.menu"));
        m_trayMenu->addAction(tr("Libreria"), this, &ApplicationShell::openLibrary)->setObjectName(QStringLiteral("tray.library"));
        QAction *monitor = m_trayMenu->addAction(tr("Stato dei server"), this, [this] { showMonitorMenu(); });
        monitor->setObjectName(QStringLiteral("tray.monitor"));
        m_trayMenu->setToolTipsVisible(true);
        m_trayMenu->addSeparator();
        m_trayMenu->addAction(tr("Esci"), this, &ApplicationShell::requestQuit)->setObjectName(QStringLiteral("tray.quit"));
        m_tray = new QSystemTrayIcon(programIcon(), this);
        m_tray->setToolTip(QStringLiteral("Pelmar"));
        m_tray->setContextMenu(m_trayMenu);
        m_monitorMenu = new MonitorMenuModel(m_model.monitor(), this);
        connect(m_monitorMenu, &MonitorMenuModel::changed, m_tray,
                [this] { m_tray->setIcon(MonitorMenu::trayIcon(m_monitorMenu->icon())); });
        connect(&m_model.monitor(), &MonitorCenter::historyProblem, m_tray,
                [this](const QString &text) { m_tray->showMessage(QStringLiteral("Pelmar"), text, QSystemTrayIcon::Warning); });
        // The menu has no parent, as the shell is no widget, and setContextMenu() does not take
        // ownership. This connection is what frees it along with the shell.
        connect(this, &QObject::destroyed, m_trayMenu, &QObject::deleteLater);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click opens the library; the other reasons, such as the request for the
            // context menu, are left alone.
            if (reason == QSystemTrayIcon::Trigger)
                openLibrary();
        });
    }
    m_tray->show();
}

void ApplicationShell::showMonitorMenu()
{
    // The monitor's model is created together with the tray icon in updateTray(), so it is null
    // until a tray has been wanted once.
    if (!m_monitorMenu)
        return;
    MonitorMenu::Actions actions;
    actions.openLibrary = [this] { openLibrary(); };
    actions.openSettings = [this] { openSettings({}); };
    actions.quit = [this] { requestQuit(); };
    actions.openTarget = [this](const monitor::MonitorTarget &target) {
        // A target is either a server or a connection; its kind picks the window, and the id
        // passed on is the one those factories require.
        m_windows.open(target.isHost() ? WindowKind::host : WindowKind::workspace, target.id());
    };
    auto *menu = new MonitorMenu(*m_monitorMenu, std::move(actions));
    menu->move(QCursor::pos());
    menu->show();
}

void ApplicationShell::lastWindowClosed()
{
    // The count is taken one turn after the closing, so the closed window is no longer in it. A
    // visible tray icon keeps the program running, and during a quit there is nothing more to
    // start. With no window left there is no pending work to ask about, hence quitNow() directly.
    if (m_quitting || m_windows.openCount() > 0 || trayShown())
        return;
    quitNow();
}

PendingWork ApplicationShell::pendingWork() const
{
    PendingWork work;
    // Only database windows are added up here. Server and file windows are asked by requestQuit()
    // through their own close.
    for (QWidget *window : m_windows.windows())
        if (auto *workspace = qobject_cast<WorkspaceWindow *>(window))
            work += inWindow(workspace->pendingWork(), workspace->windowTitle());
    return work;
}

// Asks in two rounds, first about unapplied work, then window by window. A refusal at any point
// keeps the program running, but windows that have already closed stay closed: if the second of
// three refuses, the first is gone and the third was not asked.
void ApplicationShell::requestQuit()
{
    if (m_quitting)
        return;
    // The question stands over the window the quit came from (none from the tray's menu), as the
    // window manager places and stacks a window's own dialog.
    if (const auto question = pendingWorkQuestion(pendingWork(), PendingWorkOccasion::quit))
        if (!askPendingWork(QApplication::activeWindow(), *question, QStringLiteral("shell.quitQuestion")))
            return;
    // Server and file windows ask in their own close about what runs in them (a program in a
    // terminal, a transfer, a service action); one that stays open keeps the program running.
    std::vector<QPointer<QWidget>> asking;
    // The windows are collected before any is closed, since closing changes the registry's list.
    // The QPointers turn null if closing one window destroys another.
    for (QWidget *window : m_windows.windows())
        if (qobject_cast<HostWindow *>(window) || qobject_cast<FileBrowserWindow *>(window) ||
            qobject_cast<SFTPWindow *>(window))
            asking.emplace_back(window);
    for (const QPointer<QWidget> &window : asking)
        if (window && window->isVisible() && !window->close())
            return;
    quitNow();
}

void ApplicationShell::quitNow()
{
    if (m_quitting)
        return;
    // Set before anything else happens, so that a further quit request or a last window closing
    // during the shut-down returns early and does not start a second one.
    m_quitting = true;
    emit quitting();
    // Hiding sends no close event, so no window asks again; the program leaves the screen at once
    // while the model may still be shutting down.
    for (QWidget *window : m_windows.windows())
        window->hide();
    if (m_tray)
        m_tray->hide();
    // The event loop keeps running while the model lets go, and ends when it is done or the limit
    // is reached. quit() then raises aboutToQuit, on which the instance channel stops listening if
    // it has not already.
    finishWithin(this, m_model.shutDown(), shutDownLimit, [] { QCoreApplication::quit(); });
}

} // namespace pelmar::app
