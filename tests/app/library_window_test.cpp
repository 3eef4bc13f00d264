// The library window offscreen, driven through its widgets by object name: choosing a section in
// the sidebar, searching, deleting with the confirmation, hiding the sidebar.
#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QTableView>
#include <QThreadPool>
#include <QTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QPointer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/library/connection_grid_view.h"
#include "app/library/server_grid_view.h"
#include "app/library/library_window.h"
#include "app/kit/theme.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/kit/window_registry.h"
#include "core/secrets/in_memory_secret_store.h"
#include "app/monitor/monitor_center.h"
#include "monitor/engine/monitor_engine.h"
#include "tests/support/busy_thread_pool.h"
#include "tests/support/freed_memory_poison.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

struct LibraryWindowFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    AppEvents events;
    std::unique_ptr<LibraryWindow> window;
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        for (const auto &[name, engine] : {std::pair{"Prod negozio", DatabaseEngine::postgresql},
                                           std::pair{"Analisi", DatabaseEngine::sqlite},
                                           std::pair{"Cache", DatabaseEngine::redis}}) {
            ConnectionProfile c;
            c.id = Uuid::random();
            c.name = name;
            c.engine = engine;
            if (engine == DatabaseEngine::sqlite)
                c.filePath = "/tmp/analisi.db";
            app->library().saveConnection(c);
        }
        window = std::make_unique<LibraryWindow>(*app, events, [this](WindowKind kind, const std::optional<Uuid> &value) {
            opened.emplace_back(kind, value);
        });
        window->resize(1280, 760);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override { window.reset(); }

    template <typename T> T *child(const char *name) { return window->findChild<T *>(QString::fromLatin1(name)); }

    void clickSidebarRow(const QString &title)
    {
        auto *sidebar = child<QListView>("library.sidebar");
        ASSERT_NE(sidebar, nullptr);
        for (int row = 0; row < sidebar->model()->rowCount(); ++row) {
            const QModelIndex index = sidebar->model()->index(row, 0);
            if (index.data().toString() == title) {
                QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(index).center());
                return;
            }
        }
        FAIL() << "no sidebar row " << title.toStdString();
    }
};

TEST_F(LibraryWindowFixture, SidebarSearchAndDeletion)
{
    auto *connections = child<ConnectionGridView>("library.connections");
    ASSERT_NE(connections, nullptr);
    // Opens on this computer: the local databases (all three are on 127.0.0.1 or a file).
    EXPECT_EQ(child<QLabel>("library.title")->text(), "Questo computer");
    EXPECT_EQ(int(connections->shownIds().size()), 3);

    clickSidebarRow("Preferiti");
    EXPECT_EQ(child<QLabel>("library.title")->text(), "Preferiti");
    EXPECT_TRUE(child<QWidget>("library.empty")->isVisible());
    EXPECT_EQ(child<QLabel>("library.emptyTitle")->text(), "Nessun preferito");
    EXPECT_EQ(app->settings().text("librarySection"), "favorites");

    clickSidebarRow("Tutti");  // the servers' "Tutti" comes first
    EXPECT_EQ(child<QLabel>("library.title")->text(), "Tutti i server");
    EXPECT_TRUE(child<ServerGridView>("library.servers")->isVisible());

    // The databases' "Tutti".
    auto *sidebar = child<QListView>("library.sidebar");
    for (int row = sidebar->model()->rowCount() - 1; row >= 0; --row)
        if (sidebar->model()->index(row, 0).data().toString() == "Tutti") {
            QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(sidebar->model()->index(row, 0)).center());
            break;
        }
    EXPECT_EQ(child<QLabel>("library.title")->text(), "Tutti i database");
    EXPECT_EQ(int(connections->shownIds().size()), 3);

    auto *search = child<QLineEdit>("library.search");
    EXPECT_EQ(search->placeholderText(), "Cerca database");
    QTest::keyClicks(search, "prod");
    EXPECT_EQ(int(connections->shownIds().size()), 1);
    EXPECT_EQ(child<QLabel>("library.subtitle")->text(), "1 database");
    search->clear();
    QTest::keyClicks(search, "zzz");
    EXPECT_EQ(child<QLabel>("library.emptyTitle")->text(), "Nessun risultato");
    EXPECT_EQ(child<QLabel>("library.emptyDescription")->text(), "Nessun database corrisponde a «zzz».");
    search->clear();

    // Select "Cache", press Delete, confirm.
    ASSERT_EQ(app->library().connection(connections->shownIds().at(1))->name, "Cache");
    QTest::mouseClick(connections->viewport(), Qt::LeftButton, {}, connections->cardRect(1).center());
    QTest::keyClick(connections, Qt::Key_Delete);
    auto *dialog = window->findChild<QMessageBox *>("library.deleteConnections");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Eliminare «Cache»?");
    QTest::mouseClick(dialog->findChild<QPushButton *>("library.confirmDeletion"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app->library().connections().size(), 2u);
    EXPECT_EQ(int(connections->shownIds().size()), 2);

    // Cancelling keeps everything.
    QTest::mouseClick(connections->viewport(), Qt::LeftButton, {}, connections->cardRect(0).center());
    QTest::keyClick(connections, Qt::Key_Delete);
    dialog = window->findChild<QMessageBox *>("library.deleteConnections");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton *>("library.cancelDeletion"), Qt::LeftButton);
    EXPECT_EQ(app->library().connections().size(), 2u);

    // Enter opens the selected database in its window.
    QTest::keyClick(connections, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, WindowKind::workspace);
}

// The keyboard road of a file manager: Ctrl+F or Ctrl+K from anywhere to the search, Down into
// the cards, the arrows between them with the focus drawn, Return opens, Delete asks.
TEST_F(LibraryWindowFixture, KeyboardRoadFromSearchToCards)
{
    auto *connections = child<ConnectionGridView>("library.connections");
    auto *search = child<QLineEdit>("library.search");
    ASSERT_TRUE(connections && search);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    connections->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connections->hasFocus(); }));
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::CTRL | Qt::Key_K)}) {
        connections->setFocus();
        QTest::keySequence(connections, keys);
        EXPECT_TRUE(search->hasFocus()) << keys.toString().toStdString();
    }
    ASSERT_EQ(int(connections->shownIds().size()), 3);

    // Down: into the cards, on the first one.
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_TRUE(connections->hasFocus());
    const auto shown = connections->shownIds();
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shown.at(0)});
    // The focused card is drawn with its ring: the picture differs from the unfocused one.
    const QImage focused = connections->viewport()->grab().toImage();
    search->setFocus();
    const QImage unfocused = connections->viewport()->grab().toImage();
    EXPECT_NE(focused, unfocused);
    connections->setFocus();

    QTest::keyClick(connections, Qt::Key_Right);
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shown.at(1)});
    QTest::keyClick(connections, Qt::Key_Left);
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shown.at(0)});
    QTest::keyClick(connections, Qt::Key_Left);
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shown.at(0)}) << "the first card stays at the edge";
    QTest::keyClick(connections, Qt::Key_Right);
    QTest::keyClick(connections, Qt::Key_Right);
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shown.at(2)});

    QTest::keyClick(connections, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.back(), (std::pair{WindowKind::workspace, std::optional(shown.at(2))}));
    QTest::keyClick(connections, Qt::Key_Delete);
    auto *dialog = window->findChild<QMessageBox *>("library.deleteConnections");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton *>("library.cancelDeletion"), Qt::LeftButton);
    EXPECT_EQ(app->library().connections().size(), 3u);

    // Return in the search opens what it found.
    search->setFocus();
    QTest::keyClicks(search, "analisi");
    ASSERT_EQ(int(connections->shownIds().size()), 1);
    window->model().clearSelection();
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened.back().second, std::optional(connections->shownIds().front()));
}

// Every row of the sidebar draws its own symbol, the toolbar's actions have icons (bundled when
// the desktop has none), and the sidebar starts with the program's name and version.
TEST_F(LibraryWindowFixture, SidebarSymbolsToolbarIconsAndIdentity)
{
    auto *sidebar = child<QListView>("library.sidebar");
    ASSERT_NE(sidebar, nullptr);
    const auto symbolPicture = [&](const QString &title) {
        for (int row = 0; row < sidebar->model()->rowCount(); ++row) {
            const QModelIndex index = sidebar->model()->index(row, 0);
            if (index.data().toString() == title) {
                const QRect r = sidebar->visualRect(index);
                return sidebar->viewport()->grab(QRect(r.left() + 18, r.top(), 20, r.height())).toImage();
            }
        }
        return QImage();
    };
    const QImage favorites = symbolPicture("Preferiti"), recent = symbolPicture("Recenti");
    ASSERT_FALSE(favorites.isNull());
    ASSERT_FALSE(recent.isNull());
    EXPECT_NE(favorites, recent) << "each row draws its own symbol";

    for (const char *name : {"library.toggleSidebar", "library.viewGrid", "library.viewList", "library.inspectorToggle",
                             "library.new.0", "library.new.1", "library.new.2", "library.new.3"}) {
        auto *action = window->findChild<QAction *>(name);
        ASSERT_NE(action, nullptr) << name;
        EXPECT_FALSE(action->icon().isNull()) << name;
    }
    auto *identity = child<QWidget>("library.identity");
    ASSERT_NE(identity, nullptr);
    EXPECT_TRUE(identity->isVisible());
    EXPECT_EQ(child<QLabel>("library.identity.name")->text(), "Pelmar");
    EXPECT_TRUE(child<QLabel>("library.identity.version")->text().startsWith("Versione "));
    EXPECT_FALSE(child<QLabel>("library.identity.icon")->pixmap().isNull());
}

// The "new" buttons of the tool bar are made again only when what they offer changes: a click on a
// card refreshes the window and keeps them; the servers' section offers others.
TEST_F(LibraryWindowFixture, TheNewButtonsAreMadeAgainOnlyWhenTheyChange)
{
    auto *connections = child<ConnectionGridView>("library.connections");
    ASSERT_NE(connections, nullptr);
    const QPointer<QAction> first = window->findChild<QAction *>("library.new.0");
    ASSERT_TRUE(first);
    QTest::mouseClick(connections->viewport(), Qt::LeftButton, {}, connections->cardRect(1).center());
    ASSERT_EQ(window->model().selection().size(), 1u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(first) << "a refresh with the same buttons made them again";
    EXPECT_EQ(window->findChild<QAction *>("library.new.0"), first.data());
    EXPECT_EQ(first->text(), "Nuovo database");

    window->model().setSection(LibrarySection::of(LibrarySection::Kind::servers));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    auto *server = window->findChild<QAction *>("library.new.0");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->text(), "Nuovo server SSH");
    EXPECT_FALSE(server->icon().isNull());
    EXPECT_EQ(window->findChild<QAction *>("library.new.2"), nullptr);
}

// The appearance switched while the window is open: the colours set on its parts when it was
// built follow at once (the sidebar's and the inspector's background, the secondary texts, the
// tool bar's symbols, the banner's open button), and back again.
TEST_F(LibraryWindowFixture, TheWindowFollowsTheAppearanceLive)
{
    const bool wasDark = darkAppearanceInUse();
    const auto symbol = [this](const char *action) {
        return window->findChild<QAction *>(action)->icon().pixmap(16, 16).toImage();
    };
    const QImage gridBefore = symbol("library.viewGrid");
    for (const bool dark : {!wasDark, wasDark}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        applyAppearance(dark ? Appearance::dark : Appearance::light);
        ASSERT_EQ(darkAppearanceInUse(), dark);
        const QString secondary = secondaryText.resolve(dark).name();
        const auto darkColor = [](const QColor &color) { return color.lightness() < 128; };
        EXPECT_EQ(darkColor(child<QWidget>("library.sidebarColumn")->palette().color(QPalette::Window)), dark);
        EXPECT_EQ(darkColor(child<QWidget>("library.sidebar")->palette().color(QPalette::Base)), dark);
        EXPECT_EQ(darkColor(child<QWidget>("library.inspector")->palette().color(QPalette::Window)), dark);
        EXPECT_TRUE(child<QLabel>("library.identity.version")->styleSheet().contains(secondary));
        EXPECT_TRUE(child<QLabel>("library.subtitle")->styleSheet().contains(secondary));
        EXPECT_TRUE(child<QPushButton>("library.bannerOpen")->styleSheet().contains(EditorColors::background.resolve(dark).name()));
        EXPECT_EQ(symbol("library.viewGrid") == gridBefore, dark == wasDark);
    }
}

// At the window's first size, and narrower still, the search and the views show whole inside the
// window; what gives way is the commands, from the least used (the last) backwards.
TEST_F(LibraryWindowFixture, TheSearchAndTheViewsAlwaysShowAndTheLeastUsedCommandsGiveWay)
{
    auto *commands = child<QToolBar>("library.commands");
    ASSERT_NE(commands, nullptr);
    const auto shown = [this](QToolBar *bar, QAction *action) {
        QWidget *button = bar->widgetForAction(action);
        if (!button || !button->isVisible())
            return false;
        const QRect inWindow(button->mapTo(window.get(), QPoint(0, 0)), button->size());
        return window->rect().contains(inWindow);
    };
    const QSize firstSize = windowSpec(WindowKind::library).defaultSize;
    for (const int width : {firstSize.width(), 900, window->minimumSizeHint().width()}) {
        SCOPED_TRACE(width);
        window->resize(width, firstSize.height());
        QApplication::processEvents();
        auto *search = child<QLineEdit>("library.search");
        EXPECT_TRUE(search->isVisible());
        EXPECT_TRUE(window->rect().contains(QRect(search->mapTo(window.get(), QPoint(0, 0)), search->size())));
        EXPECT_GE(search->width(), 200);
        auto *bar = child<QToolBar>("library.toolbar");
        for (const char *name : {"library.viewGrid", "library.viewList", "library.inspectorToggle"})
            EXPECT_TRUE(shown(bar, window->findChild<QAction *>(name))) << name;
        // The commands still on the bar are the first ones: none shows after one that gave way.
        bool gaveWay = false;
        for (QAction *action : commands->actions()) {
            if (action->isSeparator() || !action->isVisible())
                continue;
            const bool onBar = shown(commands, action);
            EXPECT_FALSE(gaveWay && onBar) << action->text().toStdString();
            gaveWay = gaveWay || !onBar;
        }
        if (width == firstSize.width()) {
            EXPECT_TRUE(shown(commands, window->findChild<QAction *>("library.new.0")));
        }
    }
}

TEST_F(LibraryWindowFixture, HiddenSidebarBringsTheSectionPicker)
{
    auto *toggle = window->findChild<QAction *>("library.toggleSidebar");
    ASSERT_NE(toggle, nullptr);
    const auto pickerShown = [this] {
        for (QAction *action : child<QWidget>("library.toolbar")->actions())
            if (auto *widgetAction = qobject_cast<QWidgetAction *>(action);
                widgetAction && widgetAction->defaultWidget() == child<QToolButton>("library.sectionPicker"))
                return action->isVisible();
        return false;
    };
    EXPECT_TRUE(child<QListView>("library.sidebar")->isVisible());
    EXPECT_FALSE(pickerShown());
    toggle->trigger();
    EXPECT_FALSE(child<QListView>("library.sidebar")->isVisible());
    EXPECT_TRUE(pickerShown());
    EXPECT_EQ(app->settings().boolean("libraryShowsSidebar"), false);
    // "Nuovo database" opens the connection editor, "Connessione rapida" its sheet.
    auto *newDatabase = window->findChild<QAction *>("library.new.0");
    ASSERT_NE(newDatabase, nullptr);
    EXPECT_EQ(newDatabase->text(), "Nuovo database");
    EXPECT_TRUE(newDatabase->isEnabled());
    auto *quick = window->findChild<QAction *>("library.new.1");
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(quick->text(), "Connessione rapida");
    EXPECT_TRUE(quick->isEnabled());
}

TEST_F(LibraryWindowFixture, TableClicksKeysAndMenus)
{
    window->model().setViewMode(QStringLiteral("list"));
    auto *table = child<QTableView>("library.connectionTable");
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->isVisible());
    auto names = [&] {
        std::vector<QString> out;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            out.push_back(table->model()->index(row, 0).data().toString());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<QString>{"Analisi", "Cache", "Prod negozio"}));
    EXPECT_EQ(table->model()->index(1, 1).data().toString(), "db0");
    // A second click on the first header reverses the name order.
    QTest::mouseClick(table->horizontalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(table->horizontalHeader()->sectionViewportPosition(0) + 20, 5));
    EXPECT_EQ(names(), (std::vector<QString>{"Prod negozio", "Cache", "Analisi"}));

    auto rowCenter = [&](int row) { return table->visualRect(table->model()->index(row, 0)).center(); };
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCenter(0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCenter(2));
    EXPECT_EQ(window->model().selection().size(), 2u);

    // A right click on the unselected row: a menu for that row alone; the selection stays.
    QStringList titles;
    QTimer::singleShot(0, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            for (QAction *action : menu->actions())
                if (!action->isSeparator())
                    titles << action->text();
            menu->close();
        }
    });
    const QPoint cachePoint = rowCenter(1);
    QTest::mousePress(table->viewport(), Qt::RightButton, {}, cachePoint);
    QTest::mouseRelease(table->viewport(), Qt::RightButton, {}, cachePoint);
    EXPECT_EQ(window->model().selection().size(), 2u);
    QContextMenuEvent event(QContextMenuEvent::Mouse, cachePoint, table->viewport()->mapToGlobal(cachePoint));
    QApplication::sendEvent(table->viewport(), &event);
    EXPECT_EQ(titles.value(0), "Apri");
    EXPECT_TRUE(titles.contains("Copia URL"));
    EXPECT_EQ(window->model().selection().size(), 2u);

    // Return opens the selection; a double click only the row clicked.
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened.size(), 2u);
    opened.clear();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCenter(1));
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, rowCenter(1));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, WindowKind::workspace);

    // Delete asks about the selection.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCenter(0));
    QTest::keyClick(table, Qt::Key_Delete);
    auto *dialog = window->findChild<QMessageBox *>("library.deleteConnections");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), "Eliminare «Prod negozio»?");
    QTest::mouseClick(dialog->findChild<QPushButton *>("library.cancelDeletion"), Qt::LeftButton);

    // One selected connection fills the inspector; two bring the note back.
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "Prod negozio");
    EXPECT_FALSE(child<QLabel>("library.inspectorNote")->isVisible());
    QStringList rowTexts;
    for (QLabel *label : child<QWidget>("library.inspectorRows")->findChildren<QLabel *>())
        rowTexts << label->text();
    EXPECT_TRUE(rowTexts.contains("Tunnel SSH"));
    EXPECT_TRUE(rowTexts.contains("5432"));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCenter(1));
    EXPECT_TRUE(child<QLabel>("library.inspectorNote")->isVisible());
    EXPECT_EQ(child<QWidget>("library.inspectorConnection"), nullptr);

    // A right click below the last row: the selection goes and the section's entries are shown.
    QStringList emptyTitles;
    QTimer::singleShot(0, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            for (QAction *action : menu->actions())
                emptyTitles << (action->isSeparator() ? QStringLiteral("—") : action->text());
            menu->close();
        }
    });
    const QPoint below(20, table->viewport()->height() - 6);
    ASSERT_FALSE(table->indexAt(below).isValid());
    QContextMenuEvent emptyEvent(QContextMenuEvent::Mouse, below, table->viewport()->mapToGlobal(below));
    QApplication::sendEvent(table->viewport(), &emptyEvent);
    EXPECT_EQ(emptyTitles, (QStringList{"Nuovo database locale", "—", "Apri Questo computer"}));
    EXPECT_TRUE(window->model().selection().empty());

    window->model().setViewMode(QStringLiteral("grid"));
    EXPECT_FALSE(table->isVisible());
    EXPECT_TRUE(child<ConnectionGridView>("library.connections")->isVisible());
}

// The inspector's three panes through the window: a connection through a saved server with its
// SFTP login, the login with its site databases, and a server whose connect failed.
TEST_F(LibraryWindowFixture, InspectorPanesForAConnectionALoginAndAServer)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "beta";
    server.hostname = "127.0.0.1";
    server.port = 1; // nothing listens: the connect fails at once
    server.username = "nobody";
    SSHFileAccess deploy;
    deploy.id = Uuid::random();
    deploy.name = "Sito";
    deploy.username = "deploy";
    server.fileAccesses = {deploy};
    app->library().saveHost(server);
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio remoto";
    shop.host = "10.0.0.5";
    shop.sshHostID = server.id;
    shop.fileAccessID = deploy.id;
    app->library().saveConnection(shop);

    window->model().setSection(LibrarySection::ofHost(server.id));
    window->model().setSelection({shop.id});
    ASSERT_NE(child<QWidget>("library.inspectorConnection"), nullptr);
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "Negozio remoto");
    EXPECT_EQ(child<QLabel>("library.inspectorLogin")->text(), "deploy");
    EXPECT_EQ(child<QPushButton>("library.inspectorSiteEdit")->text(), "Modifica utente SFTP");
    QTest::mouseClick(child<QPushButton>("library.inspectorSiteOpen"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::files, std::optional<Uuid>(deploy.id)}));
    opened.clear();
    // On a login of the server's own account: the server window's files section.
    SSHFileAccess own;
    own.id = Uuid::random();
    own.username = " ";
    server.fileAccesses.push_back(own);
    app->library().saveHost(server);
    ConnectionProfile ownShop = shop;
    ownShop.fileAccessID = own.id;
    app->library().saveConnection(ownShop);
    EXPECT_EQ(child<QLabel>("library.inspectorLogin")->text(), "account SSH");
    QTest::mouseClick(child<QPushButton>("library.inspectorSiteOpen"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::host, std::optional<Uuid>(server.id)}));
    EXPECT_EQ(app->takeSectionRequest(server.id), HostSection::files);
    app->library().saveConnection(shop);
    opened.clear();
    QTest::mouseClick(child<QPushButton>("library.inspectorConnect"), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::workspace, std::optional<Uuid>(shop.id)}));
    opened.clear();

    // The login: its rows, and its site database that a double click opens and a click selects.
    window->model().setSelection({deploy.id});
    EXPECT_EQ(child<QWidget>("library.inspectorConnection"), nullptr);
    ASSERT_NE(child<QWidget>("library.inspectorAccess"), nullptr);
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "Sito");
    QStringList rowTexts;
    for (QLabel *label : child<QWidget>("library.inspectorRows")->findChildren<QLabel *>())
        rowTexts << label->text();
    EXPECT_TRUE(rowTexts.contains("deploy"));
    EXPECT_TRUE(rowTexts.contains("cartella di login"));
    auto *site = child<QWidget>("library.siteDatabase");
    ASSERT_NE(site, nullptr);
    QTest::mouseDClick(site, Qt::LeftButton, {}, site->rect().center());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::workspace, std::optional<Uuid>(shop.id)}));
    window->model().setSelection({deploy.id});
    site = child<QWidget>("library.siteDatabase");
    // Its context menu is the connection's, and leaves the selection alone.
    QStringList titles;
    QTimer::singleShot(0, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            for (QAction *action : menu->actions())
                if (!action->isSeparator())
                    titles << action->text();
            menu->close();
        }
    });
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, site->rect().center(), site->mapToGlobal(site->rect().center()));
    QApplication::sendEvent(site, &menuEvent);
    EXPECT_EQ(titles.value(0), "Apri");
    EXPECT_TRUE(titles.contains("Copia URL"));
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{deploy.id});
    QTest::mouseClick(site, Qt::LeftButton, {}, site->rect().center());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{shop.id});
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "Negozio remoto");

    // Among the servers: the server pane says why the connect failed, not only "Non connesso".
    window->model().setSection(LibrarySection::of(LibrarySection::Kind::servers));
    window->model().setSelection({server.id});
    ASSERT_NE(child<QWidget>("library.inspectorServer"), nullptr);
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "beta");
    EXPECT_EQ(child<QLabel>("library.inspectorError"), nullptr);
    app->refreshConnectedHosts(server);
    EXPECT_TRUE(QTest::qWaitFor([&] { return child<QLabel>("library.inspectorError") != nullptr; }, 20000));
    EXPECT_EQ(child<QLabel>("library.inspectorError")->text().toStdString(), app->connectError(server.id));
    EXPECT_FALSE(child<QLabel>("library.inspectorError")->text().isEmpty());
    QStringList accessRows;
    for (QPushButton *row : window->findChildren<QPushButton *>("library.inspectorAccessRow"))
        accessRows << row->text();
    EXPECT_EQ(accessRows.size(), 1);

    // This computer, then nothing selected.
    window->model().setSelection({thisMacID()});
    EXPECT_EQ(child<QLabel>("library.inspectorName")->text(), "Questo computer");
    window->model().setSelection({});
    EXPECT_EQ(child<QWidget>("library.inspectorServer"), nullptr);
    EXPECT_TRUE(child<QLabel>("library.inspectorNote")->text().contains("Seleziona un server per vederne i dettagli."));
}

// A server's section as a table: its logins with a user of their own follow the rows as tiles that
// select, open and offer their menu; a server without such logins shows none.
TEST_F(LibraryWindowFixture, ServerTableIsFollowedByItsSFTPTiles)
{
    SSHHostProfile server, bare;
    server.id = Uuid::random();
    server.name = "beta";
    bare.id = Uuid::random();
    bare.name = "gamma";
    SSHFileAccess deploy, own;
    deploy.id = Uuid::random();
    deploy.username = "deploy";
    own.id = Uuid::random();
    own.username = "  ";
    server.fileAccesses = {deploy, own};
    bare.fileAccesses = {own};
    app->library().saveHost(server);
    app->library().saveHost(bare);
    for (const Uuid &host : {server.id, bare.id}) {
        ConnectionProfile remote;
        remote.id = Uuid::random();
        remote.name = "Remoto";
        remote.host = "10.0.0.5";
        remote.sshHostID = host;
        app->library().saveConnection(remote);
    }
    window->model().setViewMode(QStringLiteral("list"));
    window->model().setSection(LibrarySection::ofHost(server.id));
    auto *tiles = child<ConnectionGridView>("library.tableAccessTiles");
    ASSERT_NE(tiles, nullptr);
    ASSERT_TRUE(tiles->isVisible());
    ASSERT_EQ(tiles->currentLayout().tileRects.size(), 1u);
    EXPECT_TRUE(tiles->currentLayout().heading.isEmpty());
    QApplication::processEvents(); // the page's layout takes the tiles' height
    EXPECT_GE(tiles->height(), int(tiles->currentLayout().tileRects[0].bottom()));
    QTest::mouseClick(tiles->viewport(), Qt::LeftButton, {}, tiles->tileRect(0).center());
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{deploy.id});
    EXPECT_NE(child<QWidget>("library.inspectorAccess"), nullptr);
    QTest::mouseDClick(tiles->viewport(), Qt::LeftButton, {}, tiles->tileRect(0).center());
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), (std::pair{WindowKind::files, std::optional<Uuid>(deploy.id)}));

    window->model().setSection(LibrarySection::ofHost(bare.id));
    EXPECT_FALSE(tiles->isVisible());
}

// A monitored connection to the test PostgreSQL server: after two checks the pane shows the state
// the monitor holds and the latency chart of the stored samples.
TEST_F(LibraryWindowFixture, MonitoredConnectionShowsItsStateAndLatencyChart)
{
    ConnectionProfile pg;
    pg.id = Uuid::random();
    pg.name = "Monitorato";
    pg.host = test::env("PG_HOST");
    pg.port = test::envPort("PG_PORT");
    pg.username = test::env("PG_TRUST_USER");
    pg.database = test::env("PG_DB");
    pg.isMonitored = true;
    app->library().saveConnection(pg);
    app->monitor().start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->monitor().engine() != nullptr; }, 5000));
    const auto target = monitor::MonitorTarget::connection(pg.id);
    for (int i = 0; i < 2; ++i)
        app->monitor().engine()->checkNow(std::vector{target});
    ASSERT_GE(app->monitor().engine()->samples(target, monitor::SampleClock::now() - std::chrono::hours(1)).size(), 2u);

    window->model().setSelection({pg.id});
    ASSERT_NE(child<QWidget>("library.inspectorMonitoring"), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return child<QWidget>("library.inspectorChart") != nullptr; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        auto *state = child<QLabel>("library.inspectorState");
        return state && state->text() == "Raggiungibile";
    }, 10000));

    // A connection that is not monitored shows neither the block nor the chart.
    Uuid other;
    for (const ConnectionProfile &connection : app->library().connections())
        if (connection.id != pg.id)
            other = connection.id;
    window->model().setSelection({other});
    // The previous pane goes at the next turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return child<QWidget>("library.inspectorMonitoring") == nullptr && child<QWidget>("library.inspectorChart") == nullptr;
    }, 5000));
    (void)app->shutDown().waitForFinished();
}

// The latency chart reads the stored samples off the GUI thread. When the application goes before
// the read has run, the read still finds the store it reads (and its answer goes nowhere).
TEST_F(LibraryWindowFixture, LatencyReadOutlivesTheMonitorItWasAskedOf)
{
    ConnectionProfile watched;
    watched.id = Uuid::random();
    watched.name = "Sorvegliato";
    watched.engine = DatabaseEngine::sqlite;
    watched.filePath = (std::filesystem::path(home.path().toStdString()) / "sorvegliato.db").string();
    watched.isMonitored = true;
    app->library().saveConnection(watched);
    app->monitor().start();
    ASSERT_TRUE(app->monitor().engine() != nullptr);
    test::FreedMemoryPoison poison;
    {
        test::BusyThreadPool busy;
        ASSERT_TRUE(busy.isBusy());
        window->model().setSelection({watched.id});
        ASSERT_NE(child<QWidget>("library.inspectorMonitoring"), nullptr);
        window.reset();
        app.reset();
    }
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30'000));
}

// The servers' grid and table and the connections' table, reached through the sidebar and the view
// switch the way a user does, show their rows and answer clicks and keys the first time they show;
// the section and view of the last run come back at the next start.
TEST_F(LibraryWindowFixture, PagesReachedLaterShowTheirRowsAndComeBackAtStart)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "web-01";
    server.hostname = "127.0.0.1";
    server.port = 1;
    server.username = "nobody";
    app->library().saveHost(server);
    auto clickTool = [&](const char *name) {
        auto *toolbar = child<QToolBar>("library.toolbar");
        QTest::mouseClick(toolbar->widgetForAction(window->findChild<QAction *>(name)), Qt::LeftButton);
    };
    auto names = [](QAbstractItemView *view) {
        std::vector<QString> out;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            out.push_back(view->model()->index(row, 0).data().toString());
        return out;
    };

    clickSidebarRow("Tutti"); // the servers'
    ASSERT_NE(child<ServerGridView>("library.servers"), nullptr);
    EXPECT_TRUE(child<ServerGridView>("library.servers")->isVisible());
    clickTool("library.viewList");
    auto *servers = child<QTableView>("library.serverTable");
    ASSERT_NE(servers, nullptr);
    ASSERT_TRUE(servers->isVisible());
    EXPECT_EQ(names(servers), (std::vector<QString>{"Questo computer", "web-01"}));
    QTest::mouseClick(servers->viewport(), Qt::LeftButton, {}, servers->visualRect(servers->model()->index(1, 0)).center());
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{server.id});
    QTest::keyClick(servers, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair{WindowKind::host, std::optional<Uuid>(server.id)}));

    // The connections' table, first shown in the list view already chosen.
    clickSidebarRow("Questo computer");
    auto *table = child<QTableView>("library.connectionTable");
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->isVisible());
    EXPECT_EQ(names(table), (std::vector<QString>{"Analisi", "Cache", "Prod negozio"}));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(2, 0)).center());
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].first, WindowKind::workspace);
    EXPECT_EQ(app->library().connection(*opened[1].second)->name, "Prod negozio");

    // Back among the servers, in the table the user left them in; the next start shows it at once.
    clickSidebarRow("Tutti");
    EXPECT_TRUE(servers->isVisible());
    window.reset();
    opened.clear();
    window = std::make_unique<LibraryWindow>(*app, events, [this](WindowKind kind, const std::optional<Uuid> &value) {
        opened.emplace_back(kind, value);
    });
    window->resize(1280, 760);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    servers = child<QTableView>("library.serverTable");
    ASSERT_NE(servers, nullptr);
    EXPECT_TRUE(servers->isVisible());
    EXPECT_EQ(names(servers), (std::vector<QString>{"Questo computer", "web-01"}));
    EXPECT_TRUE(window->findChild<QAction *>("library.viewList")->isChecked());
}

} // namespace
