// The server window offscreen, driven by clicks: its sidebar (four rows for this computer, the
// sections not in the build disabled with their reason), the terminal section running this
// computer's shell, the lazily built and kept terminal and file layers, the facts loop only while
// the overview shows, section requests, the databases section with "Connetti", a server removed
// while its window is open, and the library opening the window with a double click and raising it
// on the second.
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "app/server/host_databases_view.h"
#include "app/server/host_overview_view.h"
#include "app/server/host_window.h"
#include "app/server/services_view.h"
#include "app/server/terminal_tabs.h"
#include "app/terminal/terminal_view.h"
#include "app/kit/app_model.h"
#include "app/shell/application_shell.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Tests keep their windows as locals, so they are gone before TearDown() runs. That order matters:
// a window holds a reference to the model, a pointer to the manager and callbacks that write into
// this fixture.
struct HostWindowFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    SSHManager manager;
    // The open callback given to each window only records here, so a test sees which window was
    // asked for and how often without one being opened.
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;
    // Raised by the factories of layers(). An equal pointer shows that a layer was kept, and the
    // count shows that no second one was built on the way.
    int terminalsBuilt = 0;
    int browsersBuilt = 0;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        // The control folder is a static setting shared by the whole process, so TearDown() has to
        // undo it. Otherwise the next test would inherit a path inside a deleted home.
        SSHEnvironment::setControlFolder((root / "ssh").string());
        // The library, settings and icons live under the temporary home and secrets stay in
        // memory, so a run touches neither the user's own data nor the desktop keyring.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        (void)app->settings().set("showMenuBarExtra", false);
    }
    void TearDown() override
    {
        // The model goes while its control folder and home still exist: the setting is cleared on
        // the next line, and QTemporaryDir removes the folder only when the fixture's members are
        // destroyed after TearDown().
        app.reset();
        SSHEnvironment::setControlFolder(std::nullopt);
    }
    // Stand-in layers for the sections other areas build: plain labels, counted.
    HostSectionFactories layers()
    {
        // Starting from the built-in set keeps the services and databases sections real; just the
        // terminal and files entries are replaced below.
        HostSectionFactories factories = HostSectionFactories::builtIn();
        factories.terminal = [this](HostModel &, QWidget *parent) -> QWidget * {
            ++terminalsBuilt;
            auto *label = new QLabel(QStringLiteral("terminale"), parent);
            label->setObjectName(QStringLiteral("test.terminal"));
            return label;
        };
        // The files factory takes a server profile, which the terminal factory does not. This is
        // why a window with no profile in the library can still show a terminal but no file
        // browser.
        factories.files = [this](HostModel &, const SSHHostProfile &server, const OpenWindow &, QWidget *parent) -> QWidget * {
            ++browsersBuilt;
            auto *label = new QLabel(QString::fromStdString(server.displayName()), parent);
            label->setObjectName(QStringLiteral("test.files"));
            return label;
        };
        return factories;
    }
    // The factories come by value and are moved on, so a test can blank or swap one in its own
    // copy without changing another window.
    std::unique_ptr<HostWindow> window(const Uuid &id, HostSectionFactories factories = HostSectionFactories::builtIn())
    {
        HostModelServices services;
        services.manager = &manager;
        auto w = std::make_unique<HostWindow>(
            *app, id, [this](WindowKind kind, const std::optional<Uuid> &value) { opened.emplace_back(kind, value); },
            services, std::move(factories));
        // A fixed size keeps the row positions that click() reads independent of the window's size
        // hint.
        w->resize(900, 600);
        return w;
    }
    // Returns a copy of what was saved, so a test can still use the id after it has deleted the
    // server from the library.
    SSHHostProfile savedServer(const char *name = "web-01")
    {
        SSHHostProfile server;
        server.id = Uuid::random();
        server.name = name;
        server.hostname = "web.example";
        server.username = "deploy";
        server.environment = ConnectionEnvironment::production;
        app->library().saveHost(server);
        return server;
    }
    static QListWidgetItem *row(HostWindow &w, const QString &title)
    {
        // Null when the section has no row at all, which differs from a row that is present but
        // disabled.
        const auto found = w.sidebar()->findItems(title, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    }
    static void click(HostWindow &w, const QString &title)
    {
        QListWidgetItem *item = row(w, title);
        // A failed ASSERT leaves click() and not the test that called it, so the test goes on and
        // its own checks fail after this one.
        ASSERT_TRUE(item) << title.toStdString();
        // visualItemRect() answers in viewport coordinates, so the click goes to the viewport.
        // Sent to the list itself, it would be off by the frame.
        const QRect area = w.sidebar()->visualItemRect(item);
        QTest::mouseClick(w.sidebar()->viewport(), Qt::LeftButton, {}, area.center());
    }
    static QStringList rows(HostWindow &w)
    {
        QStringList titles;
        for (int i = 0; i < w.sidebar()->count(); ++i) {
            const QListWidgetItem *item = w.sidebar()->item(i);
            // Folding the enabled flag into the text lets one list comparison check which rows
            // exist, their order and their state: a disabled terminal row reads "Terminale (off)".
            titles << item->text() + ((item->flags() & Qt::ItemIsEnabled) ? "" : " (off)");
        }
        return titles;
    }
};

TEST_F(HostWindowFixture, TheSidebarListsTheSectionsAndSaysWhyAMissingOneIsOff)
{
    // A build without the terminal section.
    HostSectionFactories withoutTerminal = HostSectionFactories::builtIn();
    // An empty factory stands for a section the build lacks. Its row stays in the sidebar,
    // disabled and with the reason as its tooltip.
    withoutTerminal.terminal = {};
    auto mine = window(thisMacID(), withoutTerminal);
    mine->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mine.get()));
    EXPECT_EQ(rows(*mine), (QStringList{"Panoramica", "Servizi", "Terminale (off)", "Database"}));
    EXPECT_EQ(row(*mine, "Terminale")->toolTip(), HostSectionFactories::unavailableReason());
    // isVisible() is true only when the parents are visible too, so checks like this mean
    // something only after the window has been exposed.
    EXPECT_FALSE(mine->findChild<QToolBar *>("host.toolbar")->isVisible()) << "this computer has no environment";
    EXPECT_TRUE(mine->windowTitle().startsWith("Questo computer — "));
    EXPECT_EQ(mine->currentPane(), mine->overview());
    // value(0) gives null for an empty selection, so a missing selection fails the comparison
    // instead of reading past the end of the list.
    EXPECT_EQ(row(*mine, "Panoramica"), mine->sidebar()->selectedItems().value(0));

    // A click on a disabled row changes nothing.
    click(*mine, "Terminale");
    EXPECT_EQ(mine->model().section(), HostSection::overview);

    const SSHHostProfile server = savedServer();
    auto theirs = window(server.id, layers());
    theirs->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(theirs.get()));
    EXPECT_EQ(rows(*theirs), (QStringList{"Panoramica", "File", "Servizi", "Terminale", "Database"}));
    EXPECT_EQ(theirs->windowTitle(), "web-01 — deploy@web.example");
    auto *environment = theirs->findChild<QLabel *>("host.environment");
    ASSERT_TRUE(environment);
    EXPECT_TRUE(environment->isVisible());
    EXPECT_EQ(environment->accessibleName(), "Ambiente Produzione");
}

TEST_F(HostWindowFixture, TheTerminalSectionRunsThisComputersShellInTabsThatLiveOnWhileAnotherSectionShows)
{
    auto w = window(thisMacID());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(rows(*w), (QStringList{"Panoramica", "Servizi", "Terminale", "Database"}));
    click(*w, "Terminale");
    // This window uses the built-in factories, so the layer must be a real TerminalPane; the cast
    // fails if anything else was built.
    auto *pane = qobject_cast<TerminalPane *>(w->terminalLayer());
    ASSERT_TRUE(pane);
    EXPECT_EQ(w->currentPane(), pane);
    EXPECT_TRUE(pane->isActive());
    // The view is looked up again on each call, since it may not exist yet when the wait below
    // begins. The tab list must already have a current tab, because its id is dereferenced.
    const auto view = [&] { return pane->view(*pane->tabList().currentID()); };
    // Waiting for focus also proves that choosing the section hands the keyboard to the terminal.
    PELMAR_WAIT_UNTIL(view() && view()->hasFocus(), 10000);
    // The typed text holds "section$((5*5))" and never "section25", so the result can come only
    // from a shell that did the sum. The newline in the awaited text asks for it at the start of a
    // line, as output and not as part of the prompt line.
    QTest::keyClicks(view(), QStringLiteral("echo section$((5*5))"));
    QTest::keyClick(view(), Qt::Key_Return);
    PELMAR_WAIT_UNTIL(view()->screen().screenText().contains(QStringLiteral("\nsection25")), 20000);
    // The pid is copied now because the view that knows it is destroyed before the last check.
    const pid_t shell = view()->session().process().pid();

    click(*w, "Panoramica");
    EXPECT_FALSE(pane->isActive());
    EXPECT_FALSE(pane->newTabButton()->isEnabled());
    EXPECT_TRUE(view()->session().isRunning()) << "the session survives another section";
    click(*w, "Terminale");
    // The same pane comes back with its running session, and focus must return to the view without
    // a click inside it.
    EXPECT_EQ(w->terminalLayer(), pane);
    PELMAR_WAIT_UNTIL(view()->hasFocus(), 5000);

    w->close();
    w.reset();
    // Signal 0 sends nothing and only tests whether the process exists. A dead child that has not
    // been waited for still counts as existing, so ESRCH means it has been reaped as well.
    PELMAR_WAIT_UNTIL(::kill(shell, 0) == -1 && errno == ESRCH, 10000) << "the window's shell is hung up and reaped";
}

TEST_F(HostWindowFixture, LayersAreBuiltOnFirstUseAndKeptAndTheOverviewPollsOnlyWhileShown)
{
    const SSHHostProfile server = savedServer();
    auto w = window(server.id, layers());
    EXPECT_EQ(terminalsBuilt, 0);
    EXPECT_FALSE(w->model().isPolling()) << "nothing polls before the window shows";
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_TRUE(w->model().isPolling());
    // Showing the window must not build the other layers: both stay null until their row is first
    // chosen.
    EXPECT_FALSE(w->terminalLayer());
    EXPECT_FALSE(w->filesLayer());

    click(*w, "Terminale");
    EXPECT_EQ(w->model().section(), HostSection::terminal);
    ASSERT_TRUE(w->terminalLayer());
    EXPECT_EQ(w->currentPane(), w->terminalLayer());
    EXPECT_TRUE(w->terminalLayer()->isVisible());
    EXPECT_FALSE(w->model().isPolling()) << "the overview left the screen";
    // Kept to compare with the layer found after leaving the section and coming back.
    QWidget *terminal = w->terminalLayer();

    click(*w, "Panoramica");
    EXPECT_TRUE(w->model().isPolling());
    EXPECT_FALSE(terminal->isVisible());
    click(*w, "Terminale");
    EXPECT_EQ(w->terminalLayer(), terminal);
    EXPECT_EQ(terminalsBuilt, 1);

    click(*w, "Servizi");
    ASSERT_TRUE(qobject_cast<ServicesView *>(w->servicesPane()));
    EXPECT_EQ(w->currentPane(), w->servicesPane());

    click(*w, "File");
    ASSERT_TRUE(w->filesLayer());
    EXPECT_EQ(w->currentPane(), w->filesLayer());
    // Leaving for another section and returning must find the first browser again, so the count
    // stays at 1.
    click(*w, "Database");
    click(*w, "File");
    EXPECT_EQ(browsersBuilt, 1);

    // No row selected: the overview, polling again.
    w->sidebar()->clearSelection();
    // An empty selection leaves the model with no section at all, which is not the same as
    // HostSection::overview, yet the overview pane is what shows for it.
    EXPECT_FALSE(w->model().section());
    EXPECT_EQ(w->currentPane(), w->overview());
    EXPECT_TRUE(w->model().isPolling());

    // The server leaves the library: title, toolbar and files follow; the terminal stays.
    app->library().deleteHosts({server.id});
    // No click or request comes between the deletion and these checks, so the open window must
    // react to the library's change by itself. With no profile to name, the title falls back to
    // "Server".
    EXPECT_EQ(w->windowTitle(), "Server");
    EXPECT_FALSE(w->findChild<QToolBar *>("host.toolbar")->isVisible());
    click(*w, "File");
    EXPECT_EQ(w->currentPane(), nullptr) << "no file browser without a library server";
    click(*w, "Terminale");
    // The terminal layer was built before the deletion and does not depend on the library entry,
    // so the same widget is still there.
    EXPECT_EQ(w->currentPane(), terminal);

    // Closing stops the loop for good.
    click(*w, "Panoramica");
    EXPECT_TRUE(w->model().isPolling());
    // close() leaves the object alive in its unique_ptr, so the model can still be questioned
    // afterwards.
    w->close();
    EXPECT_FALSE(w->model().isPolling());
    // A read already under way may end after the close, so the number may fall or stay. A rise
    // within the wait would mean that a new read was started.
    const int reads = w->model().runningReads();
    QTest::qWait(20);
    EXPECT_LE(w->model().runningReads(), reads);
}

TEST_F(HostWindowFixture, SectionRequestsSwitchTheWindowOnceAndThisComputerHasNoFiles)
{
    const SSHHostProfile server = savedServer();
    // Asked for before the window exists, the request waits in the model until the window takes
    // it. The list is empty afterwards, so the same request cannot switch the section a second
    // time.
    app->requestSection(server.id, HostSection::databases);
    auto w = window(server.id, layers());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->model().section(), HostSection::databases);
    EXPECT_EQ(w->currentPane(), w->databasesPane());
    EXPECT_EQ(row(*w, "Database"), w->sidebar()->selectedItems().value(0));
    EXPECT_TRUE(app->hostSectionRequests().empty());

    // With the window already open the request is served within the call: the checks follow with
    // no wait between.
    app->requestFilesSection(server.id);
    EXPECT_EQ(w->model().section(), HostSection::files);
    EXPECT_EQ(w->currentPane(), w->filesLayer());
    EXPECT_TRUE(app->hostSectionRequests().empty());

    auto mine = window(thisMacID(), layers());
    mine->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(mine.get()));
    // This computer has no "File" row. The model still takes the section, so the window ends with
    // no pane and no selected row instead of staying on the overview.
    app->requestFilesSection(thisMacID());
    EXPECT_EQ(mine->model().section(), HostSection::files);
    EXPECT_EQ(mine->currentPane(), nullptr);
    EXPECT_TRUE(mine->sidebar()->selectedItems().isEmpty());
    EXPECT_EQ(browsersBuilt, 1) << "only the server's window built a browser";
}

TEST_F(HostWindowFixture, TheDatabasesSectionFollowsTheLibraryAndConnectOpensTheConnectionsWindow)
{
    const SSHHostProfile server = savedServer();
    auto w = window(server.id);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    click(*w, "Database");
    HostDatabasesView *pane = w->databasesPane();
    ASSERT_TRUE(pane);
    // Both widgets exist from the start and trade visibility as connections come and go, so these
    // pointers serve for the whole test.
    auto *empty = pane->findChild<QWidget *>("host.databases.empty");
    auto *list = pane->findChild<QWidget *>("host.databases.list");
    EXPECT_TRUE(empty->isVisible());
    // The empty state is what shows, not a list laid over it.
    EXPECT_FALSE(list->isVisible());

    ConnectionProfile orders;
    orders.id = Uuid::random();
    orders.name = "Ordini <b>";
    orders.username = "app";
    orders.port = 5432;
    orders.sshHostID = server.id;
    app->library().saveConnection(orders);
    EXPECT_FALSE(empty->isVisible());
    const auto rows = pane->findChildren<QWidget *>("host.databases.row");
    ASSERT_EQ(rows.size(), 1);
    QStringList texts;
    for (QLabel *label : rows[0]->findChildren<QLabel *>())
        if (!label->text().isEmpty()) {
            texts << label->text();
            // The name contains "<b>" on purpose. A label left to detect rich text could take it
            // as markup, so each one that has text must be plain and show the name unchanged.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    EXPECT_EQ(texts, (QStringList{"Ordini <b>", "app@127.0.0.1:5432"}));
    QTest::mouseClick(rows[0]->findChild<QPushButton *>("host.databases.connect"), Qt::LeftButton);
    // The size is asserted first because opened[0] is read next; exactly one entry also shows that
    // one click asks for one window.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::workspace, std::optional(orders.id)}));

    EXPECT_TRUE(list->isVisible());
    // The row widgets go with the connection, so the pointers in rows must not be used from here
    // on. The last check searches the pane again instead.
    app->library().deleteConnections({orders.id});
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(list->isVisible());
    EXPECT_TRUE(pane->findChildren<QWidget *>("host.databases.row").isEmpty());
}

TEST_F(HostWindowFixture, TheFilesOfAServerRemovedFromTheLibrarySayWhy)
{
    const SSHHostProfile server = savedServer();
    auto w = window(server.id, layers());
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    app->library().deleteHosts({server.id});
    // The server is already gone when the request arrives. The section still switches, and a note
    // explains the missing pane instead of leaving the space blank.
    app->requestFilesSection(server.id);
    EXPECT_EQ(w->model().section(), HostSection::files);
    EXPECT_EQ(w->currentPane(), nullptr);
    auto *note = w->findChild<QLabel *>("host.unavailable");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), HostWindow::serverRemovedText());
}

TEST_F(HostWindowFixture, ADoubleClickInTheLibraryOpensTheServersWindowAndASecondOneRaisesIt)
{
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    app->library().saveHost(sshd.host);
    // The shell is given just the model, not the fixture's manager, so the test server's
    // connection is pinned in the shared one. It must be there before the double click opens the
    // window.
    SSHManager::shared().pin(sshd.master, sshd.host.id);
    {
        // The inner block destroys the shell with its windows before the connection is closed and
        // the model shut down below.
        ApplicationShell shell(*app);
        shell.openLibrary();
        QWidget *library = shell.windows().window(WindowKind::library);
        ASSERT_TRUE(library);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(library));
        auto *sidebar = library->findChild<QListView *>("library.sidebar");
        ASSERT_TRUE(sidebar);
        const auto openByDoubleClick = [&](const QString &name) {
            QModelIndex found;
            for (int i = 0; i < sidebar->model()->rowCount(); ++i)
                if (sidebar->model()->index(i, 0).data().toString() == name)
                    found = sidebar->model()->index(i, 0);
            ASSERT_TRUE(found.isValid()) << name.toStdString();
            // The position is worked out on each call, so it stays right if the list has changed
            // between two openings.
            const QPoint at = sidebar->visualRect(found).center();
            QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(sidebar->viewport(), Qt::LeftButton, {}, at);
        };
        // An ASSERT inside the lambda only leaves the lambda. This wrapper makes the test stop
        // too, before it uses a window that was never opened.
        ASSERT_NO_FATAL_FAILURE(openByDoubleClick("Test sshd"));
        auto *w = qobject_cast<HostWindow *>(shell.windows().window(WindowKind::host, sshd.host.id));
        ASSERT_TRUE(w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        // Live facts from the test sshd.
        PELMAR_WAIT_UNTIL(w->model().snapshot(), 30000);
        // The dashboard page is checked only after a snapshot has arrived, since facts are read in
        // the background.
        EXPECT_EQ(w->overview()->findChild<QStackedWidget *>()->currentWidget()->objectName(),
                  "host.overview.dashboard");
        EXPECT_TRUE(w->windowTitle().startsWith("Test sshd — ")) << w->windowTitle().toStdString();

        ASSERT_NO_FATAL_FAILURE(openByDoubleClick("Test sshd"));
        EXPECT_EQ(shell.windows().window(WindowKind::host, sshd.host.id), w);
        // The library and the server's window make 2. A second window for the same server would
        // make 3, a number reached only later with this computer's own window.
        EXPECT_EQ(shell.windows().openCount(), 2);

        ASSERT_NO_FATAL_FAILURE(openByDoubleClick("Questo computer"));
        auto *mine = qobject_cast<HostWindow *>(shell.windows().window(WindowKind::host, thisMacID()));
        ASSERT_TRUE(mine);
        PELMAR_WAIT_UNTIL(mine->model().snapshot(), 30000);
        EXPECT_EQ(shell.windows().openCount(), 3);
    }
    sshd.master->disconnect();
    // Shutting down returns a future; waiting on it lets that work end before TearDown() destroys
    // the model.
    app->shutDown().waitForFinished();
}

} // namespace
