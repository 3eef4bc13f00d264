// The connection bar's model over a real connected window: short versions per engine, the
// environment badge and place, the levels dropped in order as the width shrinks, the latency
// text, the lock button following the guard and the library, and the lost state keeping
// "Riconnetti" at every level.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/kit/app_model.h"
#include "app/workspace/connection_bar.h"
#include "app/workspace/connection_bar_model.h"
#include "app/workspace/connection_texts.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"
#include "core/session/sql_session.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace std::chrono_literals;
using Detail = ConnectionBarModel::Detail;
using Kind = ConnectionBarModel::ItemKind;

// Seven points a character, fixed sizes for the symbols: enough to compare levels.
double measure(const ConnectionBarModel::Item &item)
{
    // A text item is 7 points a character plus 12 when a separator comes before it, so a
    // six-letter label is 42 wide, or 54 with the separator. Symbols have a fixed width whatever
    // their text holds: the lock items carry a symbol name there, which must not be counted as
    // letters.
    switch (item.kind) {
    case Kind::statusDot: return 8;
    case Kind::spacer: return 6;
    case Kind::readOnlyLock:
    case Kind::lockButton:
    case Kind::reconnecting: return 16;
    default: return 7.0 * item.text.size() + (item.separatorBefore ? 12 : 0);
    }
}

// Reduces a row to its kinds, so that one comparison checks which items are present and in what
// order.
std::vector<Kind> kinds(const std::vector<ConnectionBarModel::Item> &items)
{
    std::vector<Kind> result;
    for (const auto &item : items)
        result.push_back(item.kind);
    return result;
}

// Members are destroyed in reverse order, so the app model goes before the temporary folder that
// holds its library and settings files.
struct BarFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    // Handed to the workspace models made by connected(). Its time moves only when a test calls
    // advance(), so a later ping comes when the test wants it.
    std::shared_ptr<ManualPingClock> clock = std::make_shared<ManualPingClock>();

    void SetUp() override
    {
        // Each test gets its own library, settings and icons folder, and the keychain keeps its
        // secrets in memory, so nothing is shared between tests or with the user's own data.
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // Saves the profile, opens a workspace on it and waits until the connection attempt has ended,
    // well or badly. A profile that saves no password needs it passed here.
    std::unique_ptr<WorkspaceModel> connected(const ConnectionProfile &profile,
                                              const std::optional<QString> &password = std::nullopt)
    {
        // The workspace is given only the profile's id, so the record has to be in the library
        // first. Tests that change the profile later save it again under the same id.
        app->library().saveConnection(profile);
        WorkspaceModel::Services services;
        services.clock = clock;
        auto model = std::make_unique<WorkspaceModel>(*app, profile.id, services);
        bool ended = false;
        model->connect(password, false, [&] { ended = true; });
        // The lambda gives the wait a void function of its own: a plain return inside the macro
        // would not fit a function that returns a model.
        [&] { PELMAR_WAIT_UNTIL(ended, 30000); }();
        // An expectation, not an assertion: the model is still returned when the connection
        // failed, and the phase's message goes into the test's output.
        EXPECT_EQ(model->phase(), WorkspacePhase::connected())
            << model->phase().message.value_or(QString()).toStdString();
        return model;
    }
    ConnectionProfile sqliteFile()
    {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Analisi";
        profile.engine = DatabaseEngine::sqlite;
        profile.filePath = (std::filesystem::path(home.path().toStdString()) / "analisi.db").string();
        // Opening the stream creates the file. SQLite takes an empty file as a database without
        // tables, so nothing needs to be written to it.
        std::ofstream(*profile.filePath).flush();
        return profile;
    }
    // The profile holds no password, so the caller passes it to connected(). The port is the
    // server's own until a test replaces it with a proxy's.
    ConnectionProfile postgres()
    {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Ordini";
        profile.engine = DatabaseEngine::postgresql;
        profile.host = test::env("PG_HOST");
        profile.port = test::envPort("PG_PORT");
        profile.username = test::env("PG_SCRAM_USER");
        profile.database = test::env("PG_DB");
        profile.tls = TLSMode::disabled;
        profile.savesPassword = false;
        return profile;
    }
};

TEST(ConnectionBarTexts, ShortVersionsAndLatency)
{
    struct Case {
        DatabaseEngine engine;
        const char *version;
        const char *expected;
    };
    // The first two cases give the same text: an engine name already in the server's answer is not
    // written twice. Whatever follows the number is cut, and an empty version gives an empty text,
    // not the bare engine name.
    const Case cases[] = {
        {DatabaseEngine::postgresql, "PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64", "PostgreSQL 16.2"},
        {DatabaseEngine::postgresql, "16.2 (Debian 16.2-1)", "PostgreSQL 16.2"},
        {DatabaseEngine::mysql, "8.0.36-0ubuntu0.22.04.1", "MySQL 8.0.36"},
        {DatabaseEngine::mariadb, "10.11.6-MariaDB-log", "MariaDB 10.11.6"},
        {DatabaseEngine::sqlite, "3.40.1", "SQLite 3.40.1"},
        {DatabaseEngine::postgresql, "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ConnectionBarModel::shortVersion(c.engine, QString::fromUtf8(c.version)), QString::fromUtf8(c.expected))
            << c.version;
    // Below one millisecond the text gives a bound in place of a rounded zero; above it the value
    // is rounded, so 12.6 becomes 13.
    EXPECT_EQ(latencyText(0.4), QStringLiteral("<1 ms"));
    EXPECT_EQ(latencyText(12.6), QStringLiteral("13 ms"));
    // Raw levels run from 0 to 5, so 6 is the first value refused and gives an empty optional.
    EXPECT_FALSE(ConnectionBarModel::detailFromRaw(6));
    EXPECT_EQ(ConnectionBarModel::detailFromRaw(3), Detail::object);
}

TEST_F(BarFixture, LevelsDropInOrderAsTheBarNarrows)
{
    auto model = connected(sqliteFile());
    ConnectionBarModel bar(*model);
    // The status help and the fullest row checked below both carry the latency, so the first
    // measurement must have arrived.
    PELMAR_WAIT_UNTIL(model->latency().has_value(), 5000);
    ConnectionBarModel::SQLState state;
    // Two databases give the database menu something to choose from. No schemas are set, and no
    // schema menu is expected in any row below.
    state.databases = {QStringLiteral("main"), QStringLiteral("archivio")};
    state.currentDatabase = QStringLiteral("main");
    state.selectedTabTitle = QStringLiteral("clienti");
    bar.setSQLState(state);

    EXPECT_EQ(bar.environmentLabel(), QStringLiteral("Locale"));
    EXPECT_EQ(bar.environmentTone(), ConnectionBarModel::Tone::brandGreen);
    EXPECT_FALSE(bar.placeText());
    EXPECT_TRUE(bar.statusHelp().startsWith(QStringLiteral("Connessione attiva · risposta in ")) &&
                bar.statusHelp().endsWith(QStringLiteral(" ms")))
        << bar.statusHelp().toStdString();
    // The rows are compared whole, order included. From the fullest level to the object level the
    // version and the latency go; at the name level the database menu and the current object go
    // too, while the dot, the badge, the name and the spacer stay.
    EXPECT_EQ(kinds(bar.row(Detail::all)),
              (std::vector<Kind>{Kind::statusDot, Kind::environmentBadge, Kind::name, Kind::version,
                                 Kind::databaseMenu, Kind::currentObject, Kind::spacer, Kind::latency}));
    EXPECT_EQ(kinds(bar.row(Detail::object)), (std::vector<Kind>{Kind::statusDot, Kind::environmentBadge, Kind::name,
                                                                 Kind::databaseMenu, Kind::currentObject, Kind::spacer}));
    EXPECT_EQ(kinds(bar.row(Detail::name)),
              (std::vector<Kind>{Kind::statusDot, Kind::environmentBadge, Kind::name, Kind::spacer}));

    // Each level's natural width picks it; anything narrower than the smallest shows the names.
    for (int raw = 0; raw <= 5; ++raw) {
        const auto detail = static_cast<Detail>(raw);
        const double width = bar.naturalWidth(detail, measure);
        // Levels that add nothing here (no place on this computer) are as wide as the one below.
        EXPECT_GE(static_cast<int>(bar.fittingDetail(width, measure)), raw);
        // Whatever level is chosen must itself fit in the width it was chosen for.
        EXPECT_LE(bar.naturalWidth(bar.fittingDetail(width, measure), measure), width);
        // One point less than a level needs must give a lower level. Level 0 is left out because
        // nothing lies below it, and so are levels no wider than the one before.
        if (raw > 0 && bar.naturalWidth(static_cast<Detail>(raw - 1), measure) < width) {
            EXPECT_LT(static_cast<int>(bar.fittingDetail(width - 1, measure)), raw);
        }
    }
    // The dot and the spacer take 14 of the 20 points, and the 6 left are less than one
    // character's 7. No level fits, and the lowest is still returned, not an empty bar.
    EXPECT_EQ(bar.fittingDetail(20, measure), Detail::name);
    ASSERT_TRUE(model->latency());
    EXPECT_TRUE(bar.row(Detail::all).back().text.endsWith(QStringLiteral("ms")));
    // Waiting for the disconnection ends the session before the bar, the model and the fixture's
    // folder are destroyed.
    model->disconnect().waitForFinished();
}

// TLS "preferred" against the plain MongoDB test peer: the bar says the connection went without
// TLS; with TLS turned off nothing is said.
TEST_F(BarFixture, MongoFallbackToPlainShowsInTheVersion)
{
    // Both modes end in a plain connection to the same server. Only the first asked for TLS, so
    // only there is its absence worth telling.
    for (const TLSMode mode : {TLSMode::preferred, TLSMode::disabled}) {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Documenti";
        profile.engine = DatabaseEngine::mongodb;
        profile.host = test::env("MONGO_HOST");
        profile.port = test::envPort("MONGO_PORT");
        profile.tls = mode;
        profile.savesPassword = false;
        auto model = connected(profile);
        ConnectionBarModel bar(*model);
        const bool fellBack = mode == TLSMode::preferred;
        EXPECT_EQ(bar.fellBackToPlain(), fellBack);
        EXPECT_EQ(bar.versionText().endsWith(QStringLiteral(" · senza TLS")), fellBack)
            << bar.versionText().toStdString();
        const auto row = bar.row(Detail::all);
        const auto version = std::find_if(row.begin(), row.end(), [](const auto &item) { return item.kind == Kind::version; });
        // An assertion, because the line after it reads through the iterator, which must not be
        // the end.
        ASSERT_NE(version, row.end());
        EXPECT_EQ(version->tooltip.isEmpty(), !fellBack);
        model->disconnect().waitForFinished();
    }
}

TEST_F(BarFixture, ProductionOverSSHLockAndLost)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // The host is in the library from the start, but the profile does not name it yet, so the
    // place can be checked both without and with it.
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "web-01";
    host.hostname = "web-01.example";
    app->library().saveHost(host);
    // The connection runs through a proxy on this computer, so that the test can cut it at a
    // chosen reply. The profile's port is replaced with the proxy's before connecting.
    test::CuttingProxy proxy(test::envPort("PG_PORT"));
    ConnectionProfile profile = postgres();
    profile.port = proxy.port();
    profile.environment = ConnectionEnvironment::production;
    auto model = connected(profile, QString::fromStdString(test::env("PASSWORD")));
    ConnectionBarModel bar(*model);
    PELMAR_WAIT_UNTIL(model->latency().has_value(), 5000);
    ConnectionBarModel::SQLState state;
    state.hasSchemas = true;
    state.currentDatabase = QString::fromStdString(profile.database);
    state.databases = {state.currentDatabase};
    bar.setSQLState(state);

    EXPECT_EQ(bar.environmentLabel().toUpper(), QStringLiteral("PRODUZIONE"));
    EXPECT_EQ(bar.environmentTone(), ConnectionBarModel::Tone::red);
    EXPECT_TRUE(bar.versionText().startsWith(QStringLiteral("PostgreSQL ")));
    // One database, but schemas: the database menu shows; the schema menu waits for a list.
    EXPECT_EQ(kinds(bar.row(Detail::database))[3], Kind::databaseMenu);
    // No schema is known yet, so the label is the generic word.
    EXPECT_EQ(bar.schemaLabel(), QStringLiteral("schema"));
    state.schemas = {QStringLiteral("public")};
    bar.setSQLState(state);
    // With the list there, the schema menu shows at the place level but is still left out at the
    // narrower database level.
    const auto database = kinds(bar.row(Detail::database));
    EXPECT_EQ(std::count(database.begin(), database.end(), Kind::schemaMenu), 0);
    const auto place = kinds(bar.row(Detail::place));
    EXPECT_EQ(std::count(place.begin(), place.end(), Kind::schemaMenu), 1);

    // The place goes through the SSH server once the record names it.
    EXPECT_FALSE(bar.placeText()) << "a server on this computer has no place";
    // Only the saved record changes: the open session stays on the proxy, and the same bar reads
    // the new host from the library without being rebuilt.
    profile.sshHostID = host.id;
    app->library().saveConnection(profile);
    EXPECT_EQ(bar.placeText(), QStringLiteral("SSH · web-01"));

    // The lock: locked, unlocked by the question, locked again without one.
    EXPECT_TRUE(bar.isLocked());
    // Reads the row afresh at each call, so the checks below see the present state. It looks at
    // the narrowest level, where the lock has to show too, and returns an empty optional when the
    // row has neither kind of lock.
    auto lock = [&] {
        for (const auto &item : bar.row(Detail::name))
            if (item.kind == Kind::lockButton || item.kind == Kind::readOnlyLock)
                return std::optional(item);
        return std::optional<ConnectionBarModel::Item>();
    };
    ASSERT_TRUE(lock());
    EXPECT_EQ(lock()->text, QStringLiteral("lock.fill"));
    // Toggling a locked bar does not unlock it by itself: it raises a request on the write guard,
    // and the lock opens once that is answered with true.
    bar.toggleLock();
    ASSERT_TRUE(model->writeGuard()->request());
    model->writeGuard()->answer(true);
    EXPECT_FALSE(bar.isLocked());
    EXPECT_EQ(lock()->text, QStringLiteral("lock.open.fill"));
    // Locking takes effect at once and leaves no request pending.
    bar.toggleLock();
    EXPECT_FALSE(model->writeGuard()->request());
    EXPECT_TRUE(bar.isLocked());
    // Setting off: no lock item; read-only: only the read-only mark.
    ASSERT_TRUE(app->settings().set("lockProductionWrites", false).hasValue());
    EXPECT_FALSE(lock());
    // The setting is turned on again first, so that the read-only mark is seen to take the place
    // of an ordinary lock button that would otherwise show.
    ASSERT_TRUE(app->settings().set("lockProductionWrites", true).hasValue());
    profile.isReadOnly = true;
    app->library().saveConnection(profile);
    ASSERT_TRUE(lock());
    EXPECT_EQ(lock()->kind, Kind::readOnlyLock);

    // Lost: red, "Riconnetti" even at the narrowest level.
    proxy.cutAfterReplyTo("SELECT 1");
    clock->advance(30s);
    PELMAR_WAIT_UNTIL(model->isLost(), 10000);
    EXPECT_EQ(bar.statusTone(), ConnectionBarModel::Tone::red);
    EXPECT_EQ(bar.statusTint(), ConnectionBarModel::Tone::red);
    EXPECT_EQ(bar.statusHelp(), QStringLiteral("Connessione persa"));
    EXPECT_EQ(kinds(bar.row(Detail::name)).back(), Kind::reconnectButton);
    model->disconnect().waitForFinished();
}

// Names from the server and the library are shown as they are spelt: a table called
// "<i>ital</i><u>under</u>" is neither styled nor cut, "P&L" keeps its "&" on the database menu.
TEST_F(BarFixture, NamesInTheCapsuleAreShownAsSpelt)
{
    auto model = connected(sqliteFile());
    ConnectionBarModel bar(*model);
    ConnectionBarModel::SQLState state;
    state.databases = {QStringLiteral("P&L"), QStringLiteral("archivio")};
    state.currentDatabase = QStringLiteral("P&L");
    state.selectedTabTitle = QStringLiteral("<i>ital</i><u>under</u>");
    bar.setSQLState(state);
    ConnectionBar widget(bar);
    // Wide enough for the object label and the database button to be shown and not dropped for
    // lack of room.
    widget.resize(1200, 36);
    widget.show();
    auto *object = widget.findChild<QLabel *>(QStringLiteral("workspace.bar.object"));
    ASSERT_TRUE(object);
    // With its default format a QLabel guesses from the text whether it is rich text, and would
    // take these tags as styling.
    EXPECT_EQ(object->textFormat(), Qt::PlainText);
    EXPECT_EQ(object->text(), QStringLiteral("<i>ital</i><u>under</u>"));
    auto *database = widget.findChild<QToolButton *>(QStringLiteral("workspace.bar.database"));
    ASSERT_TRUE(database);
    // Qt reads a single "&" in a button's text as the mark of a shortcut letter. Doubled, it is
    // drawn as one, so "P&&L" appears as "P&L".
    EXPECT_EQ(database->text(), QStringLiteral("P&&L"));
    model->disconnect().waitForFinished();
}

// The catalogue arriving while the database menu is open (the window hands the bar its new state):
// the menu stays open on its button, an entry chosen in it still reaches the window, and the bar
// shows the new state once the menu has closed. Before, the bar rebuilt at once and deleted the
// button, and its menu, inside the menu's own loop.
TEST_F(BarFixture, AnOpenMenuOutlivesTheBarsNewState)
{
    auto model = connected(sqliteFile());
    ConnectionBarModel bar(*model);
    QStringList chosen;
    // Every state built here records the choice in the same list, whichever of them the menu was
    // built from.
    const auto stateWith = [&](QStringList databases, QString current) {
        ConnectionBarModel::SQLState state;
        state.databases = std::move(databases);
        state.currentDatabase = std::move(current);
        state.selectDatabase = [&chosen](const QString &name) { chosen.push_back(name); };
        return state;
    };
    bar.setSQLState(stateWith({QStringLiteral("vendite"), QStringLiteral("archivio")}, QStringLiteral("vendite")));
    ConnectionBar widget(bar);
    widget.resize(1200, 36);
    widget.show();
    // A QPointer turns null when its object is deleted, so a button lost in a rebuild can be
    // noticed without touching freed memory.
    const QPointer<QToolButton> button = widget.findChild<QToolButton *>(QStringLiteral("workspace.bar.database"));
    ASSERT_TRUE(button);
    ASSERT_EQ(button->text(), QStringLiteral("vendite"));

    // Inside the menu's loop: the new state, then the user's choice of an entry of the open menu.
    bool menuStayed = false, buttonStayed = false, chose = false;
    QTimer poll;
    poll.setInterval(10);
    // The mouse press further down does not return while the menu is open, so the test can act
    // only from a timer, which the menu's loop keeps running. It tries every 10 ms until a popup
    // menu is there.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped before events are processed below, or the timer could fire again and enter this
        // lambda a second time.
        poll.stop();
        const QPointer<QMenu> open = menu;
        // The new state differs in both its list and its current database, so the button's text
        // tells whether the bar still shows the old one.
        bar.setSQLState(stateWith({QStringLiteral("vendite"), QStringLiteral("archivio"), QStringLiteral("storico")},
                                  QStringLiteral("storico")));
        QCoreApplication::processEvents();
        // Processing events does not by itself carry out every deleteLater(). Sending those events
        // explicitly makes a button or menu already given up disappear now, before the flags are
        // read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        menuStayed = open && open->isVisible();
        buttonStayed = button && button->text() == QStringLiteral("vendite");
        if (!open)
            return;
        for (QAction *action : open->actions())
            if (action->text() == QStringLiteral("archivio")) {
                // The entry is clicked at its place in the menu and not triggered directly, so the
                // choice takes the same path as a user's.
                const QPoint at = open->actionGeometry(action).center();
                QTest::mouseMove(open, at);
                QTest::mouseClick(open, Qt::LeftButton, {}, at);
                chose = true;
                break;
            }
        // If the menu is still open, for example because the entry was not found, it is closed
        // here; otherwise its loop, and the mouse press waiting on it, would not end.
        if (open && open->isVisible())
            open->close();
    });
    poll.start();
    const QPointer<QToolButton> pressed = button;
    QTest::mousePress(button, Qt::LeftButton);
    // The button may have been deleted while the menu was open, so it is released only if it still
    // exists.
    if (pressed)
        QTest::mouseRelease(pressed, Qt::LeftButton);
    poll.stop();
    EXPECT_TRUE(menuStayed) << "the menu closed under the user";
    EXPECT_TRUE(buttonStayed) << "the bar rebuilt while its menu was open";
    EXPECT_TRUE(chose);
    // Exactly one choice, from the menu built before the state changed.
    EXPECT_EQ(chosen, QStringList{QStringLiteral("archivio")});

    // Closed: the bar follows the state it was given meanwhile.
    QToolButton *rebuilt = nullptr;
    // The button is looked up again at each check, since a rebuild may replace it. The lookup
    // comes first, so the text is not read through a null pointer.
    PELMAR_WAIT_UNTIL((rebuilt = widget.findChild<QToolButton *>(QStringLiteral("workspace.bar.database"))) &&
                          rebuilt->text() == QStringLiteral("storico"),
                      5000);
    QStringList entries;
    for (QAction *action : rebuilt->menu()->actions())
        if (!action->isSeparator())
            entries.push_back(action->text());
    EXPECT_EQ(entries, (QStringList{QStringLiteral("vendite"), QStringLiteral("archivio"), QStringLiteral("storico")}));
    model->disconnect().waitForFinished();
}

} // namespace
