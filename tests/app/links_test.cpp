// Incoming links through AppLinks: the dispatch table, the confirmation before anything connects,
// the file sniff on real and byte-made files, the quick-connect sheet against the real PostgreSQL,
// the recents strip, and the TablePlus import sheet over a sealed export.
#include <algorithm>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QListView>
#include <QLineEdit>
#include <QMessageBox>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <fstream>

#include "app/library/library_window.h"
#include "app/library/tableplus_import_sheet.h"
#include "app/kit/masked_address_field.h"
#include "app/links/app_links.h"
#include "app/links/quick_connect_sheet.h"
#include "app/links/quick_connections_strip.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/shell/screen_report.h"
#include "app/workspace/connection_texts.h"
#include "app/database_window/workspace_window.h"
#include "core/paths/app_paths.h"
#include "core/secrets/in_memory_secret_store.h"
#include "monitor/opener/connection_opener.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

using Opened = std::vector<std::pair<WindowKind, std::optional<Uuid>>>;

struct LinksFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    Opened opened;
    std::unique_ptr<AppLinks> links;
    ConnectionProfile produzione;
    ConnectionProfile produzioneBis;
    ConnectionProfile analisi;

    void SetUp() override
    {
        const fs::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        produzione = saved("Pròduzione", DatabaseEngine::postgresql);
        produzioneBis = saved("PRODUZIONE", DatabaseEngine::mysql);
        analisi = saved("Analisi", DatabaseEngine::sqlite);
        links = std::make_unique<AppLinks>(*app, [this](WindowKind kind, const std::optional<Uuid> &value) {
            opened.emplace_back(kind, value);
        });
    }

    // A quick-connect sheet on screen over an empty clipboard, its address field focused.
    std::unique_ptr<QuickConnectSheet> shownQuickSheet()
    {
        QApplication::clipboard()->setText(QString());
        auto sheet = std::make_unique<QuickConnectSheet>(*links);
        sheet->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        sheet->findChild<QLineEdit *>("quick.address")->setFocus();
        return sheet;
    }

    // A library window on screen that records the windows it opens in `windowOpened`.
    std::unique_ptr<LibraryWindow> shownLibrary(AppEvents &events, Opened &windowOpened)
    {
        auto window = std::make_unique<LibraryWindow>(
            *app, events,
            [&windowOpened](WindowKind kind, const std::optional<Uuid> &value) { windowOpened.emplace_back(kind, value); });
        window->show();
        return window;
    }

    ConnectionProfile saved(const std::string &name, DatabaseEngine engine)
    {
        ConnectionProfile c;
        c.id = Uuid::random();
        c.name = name;
        c.engine = engine;
        c.host = "db.internal";
        app->library().saveConnection(c);
        return c;
    }
};

TEST_F(LinksFixture, HandleDispatchTable)
{
    ConnectionProfile quickSameName;
    quickSameName.id = Uuid::random();
    quickSameName.name = "produzione";
    quickSameName.host = "elsewhere";
    const auto quick = app->quickConnections().remember(quickSameName, std::nullopt);
    const std::string id = produzione.id.text();

    struct Case {
        std::string url;
        bool handled;
        std::optional<Uuid> requested; // the connection waiting for confirmation
        std::optional<std::string> sql;
        QString problem;
        bool opensLibrary;
    };
    const std::vector<Case> cases = {
        {"PELMAR://LIBRARY", true, {}, {}, {}, true},
        {"pelmar:", true, {}, {}, {}, true},
        {"pelmar://open?name=produzione", true, produzione.id, {}, {}, false},
        {"pelmar://Open?name=produzione", true, produzione.id, {}, {}, false},
        {"pelmar://open?name=nessuno&name=analisi", true, analisi.id, {}, {}, false},
        {"pelmar://open?name=&id=" + id, true, {}, {}, QStringLiteral("Nessun database si chiama «»."), true},
        {"pelmar://open?id=" + id, true, produzione.id, {}, {}, false},
        {"pelmar://open?id=" + quick.id.text(), true, quick.id, {}, {}, false},
        {"pelmar://open/Analisi", true, analisi.id, {}, {}, false},
        {"pelmar://open", true, {}, {}, QStringLiteral("Nessun database si chiama «»."), true},
        {"pelmar://query?id=" + id + "&sql=SELECT%201", true, produzione.id, std::string("SELECT 1"), {}, false},
        {"pelmar://query?id=" + id + "&sql=1+1", true, produzione.id, std::string("1+1"), {}, false},
        {"pelmar://query?id=" + id + "&sql=", true, produzione.id, {}, {}, false},
        {"pelmar://open?name=analisi&sql=DELETE%20FROM%20t", true, analisi.id, std::string("DELETE FROM t"), {}, false},
        {"pelmar://open?name=%3Cb%3Ex%3C%2Fb%3E", true, {}, {}, QStringLiteral("Nessun database si chiama «<b>x</b>»."), true},
        {"pelmar://open?name=..%2F..%2Fetc%2Fpasswd", true, {}, {}, QStringLiteral("Nessun database si chiama «../../etc/passwd»."), true},
        {"pelmar://connect", true, {}, {}, QString::fromStdString(ConnectionURL::parse("").error().errorDescription()), true},
        {"pelmar://elsewhere?name=produzione", false, {}, {}, {}, false},
        {"https://example.com/x", false, {}, {}, {}, false},
    };
    for (const auto &c : cases) {
        opened.clear();
        links->decline();
        links->clearProblem();
        EXPECT_EQ(links->handle(QString::fromStdString(c.url)), c.handled) << c.url;
        const auto &request = links->pendingRequest();
        EXPECT_EQ(request ? std::optional<Uuid>(request->profile.id) : std::nullopt, c.requested) << c.url;
        if (request) {
            EXPECT_FALSE(request->isQuick) << c.url;
            EXPECT_EQ(request->sql, c.sql) << c.url;
        }
        EXPECT_EQ(links->problem(), c.problem) << c.url;
        const bool library = std::any_of(opened.begin(), opened.end(), [](const auto &o) { return o.first == WindowKind::library; });
        if (c.opensLibrary) {
            EXPECT_TRUE(library) << c.url;
        }
        // Nothing connects before the confirmation.
        EXPECT_TRUE(std::none_of(opened.begin(), opened.end(), [](const auto &o) { return o.first == WindowKind::workspace; }))
            << c.url;
    }

    // Confirming the query opens the window and leaves the text, marked as a link's.
    links->handle(QString::fromStdString("pelmar://query?id=" + id + "&sql=SELECT%201"));
    opened.clear();
    links->confirm();
    EXPECT_EQ(opened, (Opened{{WindowKind::workspace, produzione.id}}));
    EXPECT_EQ(app->takePendingQueries(produzione.id), (std::vector<AppModel::PendingQuery>{{"SELECT 1", true}}));
    EXPECT_TRUE(app->takePendingQueries(produzione.id).empty());
    // A link's SQL cannot draw a line of the address under the real one: every line of it stands
    // behind the bar, its invisible characters written out.
    links->handle(QString::fromStdString("pelmar://query?id=" + id +
                                         "&sql=SELECT%201%0AServer:%20evil.example:5432%0D%0A%E2%80%AEtlsid"));
    const QStringList shown = AppLinks::confirmationDetails(*links->pendingRequest()).split(QLatin1Char('\n'));
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const QString &l) { return l.startsWith("Server:"); }), 1)
        << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("│ Server: evil.example:5432"))) << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("│ \\u{202E}tlsid"))) << shown.join('|').toStdString();
    links->decline();
    // Declined: nothing opens, nothing is queued.
    links->handle(QString::fromStdString("pelmar://query?id=" + id + "&sql=DROP%20TABLE%20t"));
    opened.clear();
    links->decline();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(app->pendingQueryCount(produzione.id), 0u);
}

TEST_F(LinksFixture, ConnectionURLsWaitForConfirmationWithSafeDefaults)
{
    struct Case {
        std::string url;
        DatabaseEngine engine;
        TLSMode tls;
        std::string name;
    };
    const Case cases[] = {
        {"postgres://alice@db.example/app", DatabaseEngine::postgresql, TLSMode::required, "db.example/app"},
        {"postgres://alice@127.0.0.1/app", DatabaseEngine::postgresql, TLSMode::preferred, "127.0.0.1/app"},
        {"postgres://alice@db.example/app?sslmode=disable", DatabaseEngine::postgresql, TLSMode::disabled, "db.example/app"},
        {"MongoDB://db.example/app", DatabaseEngine::mongodb, TLSMode::required, "db.example/app"},
        {"redis://cache.example:6380/2", DatabaseEngine::redis, TLSMode::disabled, "cache.example"},
        {"REDISS://cache.example", DatabaseEngine::redis, TLSMode::required, "cache.example"},
        {"pelmar://connect?url=mysql%3A%2F%2Fbob%40db.example%2Fshop", DatabaseEngine::mysql, TLSMode::required, "db.example/shop"},
        // Every engine the address parser knows is a link the running program takes.
        {"clickhouse://bob@olap.example:8443/events", DatabaseEngine::clickhouse, TLSMode::required, "olap.example/events"},
        {"sqlserver://sa@mssql.example/shop", DatabaseEngine::sqlserver, TLSMode::required, "mssql.example/shop"},
        {"sqlserver://sa@mssql.example/shop?encrypt=false", DatabaseEngine::sqlserver, TLSMode::disabled,
         "mssql.example/shop"},
        {"Cassandra://ring.example/ks", DatabaseEngine::cassandra, TLSMode::required, "ring.example/ks"},
        {"cockroachdb://root@127.0.0.1:26257/bank", DatabaseEngine::cockroachdb, TLSMode::preferred, "127.0.0.1/bank"},
    };
    for (const auto &c : cases) {
        opened.clear();
        EXPECT_TRUE(links->handle(QString::fromStdString(c.url))) << c.url;
        ASSERT_TRUE(links->pendingRequest()) << c.url;
        EXPECT_TRUE(links->pendingRequest()->isQuick);
        EXPECT_EQ(links->pendingRequest()->profile.engine, c.engine) << c.url;
        EXPECT_EQ(links->pendingRequest()->profile.tls, c.tls) << c.url;
        EXPECT_TRUE(opened.empty() || opened.back().first == WindowKind::library) << c.url;
        links->confirm();
        ASSERT_FALSE(app->quickConnections().items().empty());
        EXPECT_EQ(app->quickConnections().items().front().name, c.name) << c.url;
        EXPECT_EQ(opened.back(), (std::pair{WindowKind::workspace, std::optional(app->quickConnections().items().front().id)}));
    }

    // A password kept for a quick connection is not handed to the same endpoint named by a link;
    // a link's own password is kept (in memory) and shown as coming from the link.
    ConnectionProfile typed = AppLinks::quickProfile(*ConnectionURL::parse("postgres://alice@db.example/app"));
    links->openQuickConnection(typed, std::string("typed-secret"));
    const Uuid kept = app->quickConnections().items().front().id;
    EXPECT_EQ(app->quickConnections().password(kept), "typed-secret");
    links->handle("postgres://alice@db.example/app");
    EXPECT_NE(AppLinks::confirmationDetails(*links->pendingRequest()).indexOf("Nessuna password salvata"), -1);
    links->confirm();
    EXPECT_EQ(app->quickConnections().items().front().id, kept);
    EXPECT_EQ(app->quickConnections().password(kept), std::nullopt);
    links->handle("postgres://alice:from-link@db.example/app");
    EXPECT_EQ(links->pendingRequest()->password, "from-link");
    EXPECT_EQ(AppLinks::confirmationDetails(*links->pendingRequest()).indexOf("from-link"), -1);
    links->confirm();
    EXPECT_EQ(app->quickConnections().password(kept), "from-link");
    EXPECT_EQ(test::fileContent(app->quickConnections().file()).find("from-link"), std::string::npos);
}

TEST_F(LinksFixture, FileSniffAndOpening)
{
    test::TemporaryFolder folder;
    const auto write = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(folder.path / name, std::ios::binary) << bytes;
        return folder.path / name;
    };
    const fs::path real = folder.path / "vero.sqlite";
    ASSERT_EQ(std::system(("sqlite3 '" + real.string() + "' 'CREATE TABLE t(x); INSERT INTO t VALUES (1);'").c_str()), 0);
    const fs::path fifo = folder.path / "tubo.db";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string duck(16, '\0');
    duck.replace(8, 4, "DUCK");
    struct Case {
        fs::path file;
        std::optional<DatabaseEngine> engine;
    };
    const Case cases[] = {
        {real, DatabaseEngine::sqlite},
        {write("vuoto.ddb", ""), DatabaseEngine::duckdb},
        {write("vuoto.DuckDB", ""), DatabaseEngine::duckdb},
        {write("vuoto.db", ""), DatabaseEngine::sqlite},
        {write("corto.db", "0123456789"), std::nullopt},
        {write("quasi.db", std::string("SQLite format 3")), std::nullopt},
        {write("anatra.bin", duck), DatabaseEngine::duckdb},
        {write("testo.db", "just some text here"), std::nullopt},
        {folder.path / "manca.db", std::nullopt},
        {folder.path, std::nullopt},
        {fifo, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppLinks::databaseEngine(c.file), c.engine) << c.file;

    // A file not in the library: a quick connection at once, named by the file; twice: one row.
    const QString url = QUrl::fromLocalFile(QString::fromStdString((folder.path / "." / "vero.sqlite").string())).toString();
    EXPECT_TRUE(links->handle(url));
    EXPECT_FALSE(links->pendingRequest());
    ASSERT_EQ(app->quickConnections().items().size(), 1u);
    const auto quick = app->quickConnections().items().front();
    EXPECT_EQ(quick.name, "vero.sqlite");
    EXPECT_EQ(quick.filePath, real.string());
    EXPECT_EQ(opened.back(), (std::pair{WindowKind::workspace, std::optional(quick.id)}));
    links->openFile(real);
    EXPECT_EQ(app->quickConnections().items().size(), 1u);

    // Saved in the library with the same path: the saved connection opens, the recents stay.
    ConnectionProfile savedFile = analisi;
    savedFile.filePath = (folder.path / "sub" / ".." / "vero.sqlite").string();
    app->library().saveConnection(savedFile);
    links->openFile(real);
    EXPECT_EQ(opened.back(), (std::pair{WindowKind::workspace, std::optional(analisi.id)}));
    EXPECT_EQ(app->quickConnections().items().size(), 1u);

    // Not a database; a share file that is not JSON even though it is SQLite.
    links->openFile(write("note.txt", "ciao a tutti, niente qui"));
    EXPECT_EQ(links->problem(), "«note.txt» non è un database SQLite né DuckDB.");
    // Share files are read off the GUI thread: each answer arrives a little later.
    const auto refusedShare = [&](const fs::path &file) {
        links->clearProblem();
        links->openFile(file);
        const QString expected =
            QString::fromStdString("«" + file.filename().string() + "» non è un file di condivisione di Pelmar.");
        EXPECT_TRUE(QTest::qWaitFor([&] { return links->problem() == expected; }, 10000)) << file;
        EXPECT_FALSE(links->hasShareImport());
    };
    fs::copy_file(real, folder.path / "finto.pelmar");
    refusedShare(folder.path / "finto.pelmar");
    // A share file over 16 MiB is refused unread, saying its size.
    for (const auto &[bytes, shown] : {std::pair{(std::uintmax_t{16} << 20) + 1, "17"}, std::pair{std::uintmax_t{50} << 20, "50"}}) {
        std::filesystem::remove(folder.path / "grande.pelmar");
        {
            std::ofstream big(folder.path / "grande.pelmar", std::ios::binary);
        }
        std::filesystem::resize_file(folder.path / "grande.pelmar", bytes);
        links->clearProblem();
        links->openFile(folder.path / "grande.pelmar");
        const QString expected = QStringLiteral("«grande.pelmar» è troppo grande per un file di condivisione: %1 MB, al "
                                                "massimo 16 MB.")
                                     .arg(QLatin1String(shown));
        EXPECT_TRUE(QTest::qWaitFor([&] { return links->problem() == expected; }, 10000)) << links->problem().toStdString();
        EXPECT_FALSE(links->hasShareImport());
    }
    // A FIFO named like a share file: refused at once, nobody ever writes into it.
    const fs::path shareFifo = folder.path / "x.pelmar";
    ASSERT_EQ(::mkfifo(shareFifo.c_str(), 0600), 0);
    refusedShare(shareFifo);
    // A key given twice would let the last value win without a word.
    ASSERT_TRUE(ShareFile::make({produzione}, {}, {}).write(folder.path / "doppio.pelmar"));
    {
        std::string text = *AppPaths::readOutsideFile(folder.path / "doppio.pelmar");
        const std::size_t at = text.find("\"version\"");
        ASSERT_NE(at, std::string::npos);
        text.insert(at, "\"version\": 99,\n  ");
        std::ofstream(folder.path / "doppio.pelmar", std::ios::binary | std::ios::trunc) << text;
    }
    refusedShare(folder.path / "doppio.pelmar");
    // A real share file waits for the import sheet.
    ASSERT_TRUE(ShareFile::make({produzione}, {}, {}).write(folder.path / "amici.pelmar"));
    links->openFile(folder.path / "amici.pelmar");
    ASSERT_TRUE(QTest::qWaitFor([&] { return links->hasShareImport(); }, 10000));
    const auto share = links->takeShareImport();
    EXPECT_EQ(share->name, "amici");
    EXPECT_FALSE(links->hasShareImport());
}

TEST_F(LinksFixture, QuickConnectSheetReachesPostgreSQLWithTypedPassword)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    QApplication::clipboard()->setText("il mio testo");
    QuickConnectSheet sheet(*links);
    auto *address = sheet.findChild<QLineEdit *>("quick.address");
    auto *password = sheet.findChild<QLineEdit *>("quick.password");
    auto *connectButton = sheet.findChild<QPushButton *>("quick.connect");
    ASSERT_TRUE(address && password && connectButton);
    EXPECT_TRUE(address->text().isEmpty()) << "plain clipboard text is not an address";
    EXPECT_FALSE(connectButton->isEnabled());

    // Typing a URL with a password: shown masked, the password field hidden.
    QTest::keyClicks(address, "postgres://u:hunter2@db.example/app");
    EXPECT_EQ(address->text(), "postgres://u:" + QString(7, u'•') + "@db.example/app");
    EXPECT_EQ(sheet.model().text(), "postgres://u:hunter2@db.example/app");
    EXPECT_FALSE(sheet.model().showsPasswordField());
    EXPECT_EQ(sheet.model().tls(), TLSMode::required);
    EXPECT_FALSE(sheet.model().tlsNote().isEmpty());
    EXPECT_EQ(sheet.model().summary(), "PostgreSQL · db.example/app");
    address->clear();
    sheet.model().setText({});

    const std::string user = test::env("PG_PASSWORD_USER");
    const std::string url = "postgres://" + user + "@" + test::env("PG_HOST") + ":" + test::env("PG_PORT") + "/" +
                            test::env("PG_DB") + "?sslmode=disable";
    QApplication::clipboard()->setText(QString::fromStdString(url));
    QuickConnectSheet pasted(*links);
    EXPECT_EQ(pasted.model().text(), QString::fromStdString(url));
    EXPECT_TRUE(pasted.model().showsPasswordField());
    QTest::keyClicks(pasted.findChild<QLineEdit *>("quick.password"), QString::fromStdString(test::env("PASSWORD")));
    QTest::mouseClick(pasted.findChild<QPushButton *>("quick.connect"), Qt::LeftButton);
    EXPECT_EQ(pasted.result(), QDialog::Accepted);
    ASSERT_FALSE(app->quickConnections().items().empty());
    const auto stored = app->quickConnections().items().front();
    EXPECT_EQ(opened.back(), (std::pair{WindowKind::workspace, std::optional(stored.id)}));
    ASSERT_EQ(app->profile(stored.id), stored);
    ASSERT_EQ(app->quickConnections().password(stored.id), test::env("PASSWORD"));
    // Reached through the window the sheet asked for, as the window registry makes it: it finds
    // the quick connection and the password kept for it, and connects.
    WorkspaceWindow window(*app, stored.id, [](WindowKind, const std::optional<Uuid> &) {});
    window.resize(1000, 700);
    window.show();
    PELMAR_WAIT_UNTIL(window.model().phase().kind != WorkspacePhase::Kind::connecting, 20000);
    ASSERT_EQ(window.model().phase(), WorkspacePhase::connected())
        << window.model().phase().message.value_or(QString()).toStdString();
    EXPECT_TRUE(window.model().isQuickConnection());
    EXPECT_EQ(window.findChild<QStackedWidget *>("workspace.stack")->currentWidget()->objectName(),
              "workspace.connected");
    EXPECT_FALSE(window.model().serverVersion().isEmpty());
    EXPECT_TRUE(window.windowTitle().contains(versionHead(window.model().serverVersion())))
        << window.windowTitle().toStdString();
    EXPECT_FALSE(paintedTexts(&window).contains("Connessione non riuscita"));
    // Nothing reached the system's secret store.
    EXPECT_FALSE(app->keychain().read(KeychainItem::connectionPassword(stored.id)));

    // A text that does not parse: the problem under the form, the sheet stays.
    QuickConnectSheet wrong(*links);
    wrong.model().setText("non un indirizzo");
    EXPECT_FALSE(wrong.model().connect());
    EXPECT_FALSE(wrong.model().problem().isEmpty());
}

// A password with an unencoded "/" typed into the address: masked as soon as it is whole, never
// quoted by the problem shown under the form, and "Connetti" waits for an address that parses.
// The rows that come and go (a problem, the password, the TLS choice) push the help below them:
// every text stays whole above the divider, before the sheet is shown and after.
TEST_F(LinksFixture, QuickConnectSheetHelpStaysWholeAboveItsDivider)
{
    QApplication::clipboard()->setText(QString());
    for (const bool showFirst : {false, true}) {
        SCOPED_TRACE(showFirst ? "shown, then a problem" : "a problem, then shown");
        QuickConnectSheet sheet(*links);
        if (showFirst) {
            sheet.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        }
        sheet.model().setText(QStringLiteral("questo non è un indirizzo"));
        sheet.model().connect();
        if (!showFirst) {
            sheet.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        }
        QApplication::processEvents();
        auto *footer = sheet.findChild<QLabel *>(QStringLiteral("quick.footer"));
        auto *problem = sheet.findChild<QLabel *>(QStringLiteral("quick.problem"));
        ASSERT_TRUE(footer && problem);
        ASSERT_TRUE(problem->isVisible());
        const QRect help(footer->mapTo(&sheet, QPoint(0, 0)), footer->size());
        const QRect shownProblem(problem->mapTo(&sheet, QPoint(0, 0)), problem->size());
        EXPECT_GE(help.top(), shownProblem.bottom());
        EXPECT_GE(help.height(), footer->heightForWidth(footer->width())) << "the help's lines are all there";
        auto *cancel = sheet.findChild<QPushButton *>(QStringLiteral("quick.cancel"));
        EXPECT_LT(help.bottom(), cancel->mapTo(&sheet, QPoint(0, 0)).y() - 14) << "above the divider and buttons";
        EXPECT_LE(cancel->mapTo(&sheet, QPoint(0, cancel->height())).y(), sheet.height());
    }
}

TEST_F(LinksFixture, QuickConnectSheetNeverShowsAPassword)
{
    const auto shown = shownQuickSheet();
    QuickConnectSheet &sheet = *shown;
    auto *address = sheet.findChild<QLineEdit *>("quick.address");
    auto *problem = sheet.findChild<QLabel *>("quick.problem");
    auto *connectButton = sheet.findChild<QPushButton *>("quick.connect");
    ASSERT_TRUE(address && problem && connectButton);
    // No input method learns or predicts a password typed here.
    EXPECT_TRUE(address->inputMethodHints().testFlag(Qt::ImhSensitiveData));
    EXPECT_TRUE(address->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    address->setFocus();
    QTest::keyClicks(address, "postgres://app:s3cr/et@db.example:5432/billing");
    EXPECT_EQ(address->text(), "postgres://app:" + QString(7, u'•') + "@db.example:5432/billing");
    EXPECT_TRUE(problem->isVisible());
    EXPECT_FALSE(problem->text().contains("s3cr")) << problem->text().toStdString();
    EXPECT_TRUE(problem->text().contains("%2F")) << problem->text().toStdString();
    EXPECT_FALSE(connectButton->isEnabled());
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_TRUE(app->quickConnections().items().empty());
    EXPECT_FALSE(problem->text().contains("s3cr"));

    // Text that is not an address: the reason at once, "Connetti" off; a good address turns it on.
    address->selectAll();
    QTest::keyClicks(address, "non un indirizzo");
    EXPECT_FALSE(connectButton->isEnabled());
    EXPECT_TRUE(problem->isVisible());
    address->selectAll();
    QTest::keyClicks(address, "postgres://app:s3cr%2Fet@db.example/billing");
    EXPECT_EQ(address->text(), "postgres://app:" + QString(9, u'•') + "@db.example/billing");
    EXPECT_TRUE(connectButton->isEnabled());
    EXPECT_FALSE(problem->isVisible());
}

// An address typed one key at a time, "@", ":" and "/" inside its user name and password: the
// address is what was typed at every key, the field shows it with its secrets as dots (the
// characters of a password before any "@" in it never show, nor does the problem line quote
// them), and "Connetti" opens the host, port, user and password the whole text names.
TEST_F(LinksFixture, QuickConnectTypedKeyByKeyOpensTheAddressTyped)
{
    struct Case {
        QString typed;
        std::string host;
        std::optional<std::int64_t> port;
        std::string user;
        std::string password;
        QString neverShown; // typed before any "@" of the password
        QString hiddenAtEnd;
    };
    const Case cases[] = {
        {"mysql://root:K@ZZ@127.0.0.1/ts_app", "127.0.0.1", std::nullopt, "root", "K@ZZ", "K", "KZ"},
        {"sqlserver://sa:JW@127.0.0.1:1433/master", "127.0.0.1", std::nullopt, "sa", "JW", "JW", "JW"},
        {"postgres://a@b:XK:Y@ZQ@db.example:6543/app", "db.example", 6543, "a@b", "XK:Y@ZQ", "XKY", "XKYZQ"},
        {"mysql://u:V%2FQ@h.example:3307/d", "h.example", 3307, "u", "V/Q", "VQ", "VQ"},
        {"mysql://u:V/Q@h.example/d", "", std::nullopt, "", "", "VQ", "VQ"},
        {"postgres://u@h.example/db?sslmode=disable&password=ZYXWV", "h.example", std::nullopt, "u", "ZYXWV", "ZYXWV",
         "ZYXWV"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const auto shownSheet = shownQuickSheet();
        QuickConnectSheet &sheet = *shownSheet;
        auto *address = sheet.findChild<QLineEdit *>("quick.address");
        auto *problem = sheet.findChild<QLabel *>("quick.problem");
        ASSERT_TRUE(address && problem);
        address->setFocus();
        for (qsizetype i = 0; i < c.typed.size(); ++i) {
            QTest::keyClicks(address, c.typed.mid(i, 1));
            const QString typed = c.typed.left(i + 1);
            ASSERT_EQ(sheet.model().text(), typed);
            const QString shown = address->text();
            ASSERT_EQ(shown.size(), typed.size()) << shown.toStdString();
            for (qsizetype at = 0; at < shown.size(); ++at)
                ASSERT_TRUE(shown[at] == typed[at] || shown[at] == u'•') << shown.toStdString();
            for (const QChar secret : c.neverShown) {
                ASSERT_FALSE(shown.contains(secret)) << shown.toStdString();
                ASSERT_FALSE(problem->text().contains(secret)) << problem->text().toStdString();
            }
        }
        for (const QChar secret : c.hiddenAtEnd)
            EXPECT_FALSE(address->text().contains(secret)) << address->text().toStdString();
        const std::size_t before = app->quickConnections().items().size();
        QTest::mouseClick(sheet.findChild<QPushButton *>("quick.connect"), Qt::LeftButton);
        if (c.host.empty()) {
            // An unencoded "/" in the password: nothing opens, anywhere.
            EXPECT_NE(sheet.result(), QDialog::Accepted);
            EXPECT_EQ(app->quickConnections().items().size(), before);
            continue;
        }
        ASSERT_EQ(sheet.result(), QDialog::Accepted);
        ASSERT_EQ(app->quickConnections().items().size(), before + 1);
        const auto stored = app->quickConnections().items().front();
        EXPECT_EQ(stored.host, c.host);
        EXPECT_EQ(stored.port, c.port);
        EXPECT_EQ(stored.username, c.user);
        EXPECT_EQ(app->quickConnections().password(stored.id), c.password);
    }
}

// Edits in the middle of a masked password land at the place they were made: a backspace, a
// delete, a character typed, a selection replaced and a paste over the whole line.
TEST_F(LinksFixture, QuickConnectEditsInsideTheMaskedPasswordLandWhereMade)
{
    const auto shown = shownQuickSheet();
    QuickConnectSheet &sheet = *shown;
    auto *address = sheet.findChild<QLineEdit *>("quick.address");
    address->setFocus();
    QTest::keyClicks(address, "postgres://u:ABCD@h.example/db");
    ASSERT_EQ(address->text(), "postgres://u:••••@h.example/db");
    const int password = static_cast<int>(QString("postgres://u:").size());
    address->setCursorPosition(password + 2); // after "AB"
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_EQ(sheet.model().text(), "postgres://u:ACD@h.example/db");
    QTest::keyClick(address, Qt::Key_Delete);
    EXPECT_EQ(sheet.model().text(), "postgres://u:AD@h.example/db");
    QTest::keyClicks(address, "x@y");
    EXPECT_EQ(sheet.model().text(), "postgres://u:Ax@yD@h.example/db");
    EXPECT_EQ(address->text(), "postgres://u:•••••@h.example/db");
    EXPECT_EQ(address->cursorPosition(), password + 4);
    address->setSelection(password + 1, 3); // "x@y"
    QTest::keyClicks(address, "Q");
    EXPECT_EQ(sheet.model().text(), "postgres://u:AQD@h.example/db");
    // Backspace over a selection that spans the password and the host.
    address->setSelection(password + 2, 4); // "D@h."
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_EQ(sheet.model().text(), "postgres://u:AQexample/db");
    // A character beyond the basic plane is one step of the cursor, kept whole.
    QApplication::clipboard()->setText(QString::fromUtf8("mysql://u:a\U0001F511b@h/d"));
    address->selectAll();
    QTest::keySequence(address, QKeySequence::Paste);
    EXPECT_EQ(sheet.model().text(), QString::fromUtf8("mysql://u:a\U0001F511b@h/d"));
    address->setCursorPosition(static_cast<int>(QString("mysql://u:a").size()) + 2);
    QTest::keyClick(address, Qt::Key_Backspace);
    EXPECT_EQ(sheet.model().text(), "mysql://u:ab@h/d");
    // A paste over the whole line; the selection the X server would hold is the rendering.
    QApplication::clipboard()->setText("mysql://root:Sp@ce:/x%2F@127.0.0.1/ts_app");
    address->selectAll();
    QTest::keySequence(address, QKeySequence::Paste);
    EXPECT_EQ(sheet.model().text(), "mysql://root:Sp@ce:/x%2F@127.0.0.1/ts_app");
    EXPECT_EQ(address->text(), "mysql://root:" + QString(11, u'•') + "@127.0.0.1/ts_app");
    address->selectAll();
    EXPECT_FALSE(address->selectedText().contains("Sp"));
    if (QApplication::clipboard()->supportsSelection()) {
        EXPECT_FALSE(QApplication::clipboard()->text(QClipboard::Selection).contains("Sp"));
    }
    // Undo has nothing to bring back: the line's history holds renderings only.
    QTest::keySequence(address, QKeySequence::Undo);
    EXPECT_EQ(sheet.model().text(), "mysql://root:Sp@ce:/x%2F@127.0.0.1/ts_app");
}

// On the real MariaDB: a user whose name holds "@" and a password with "@", ":" and an encoded
// "/", typed key by key, log in through the workspace the sheet opens.
TEST_F(LinksFixture, QuickConnectTypedWithAtSignsLogsInToMariaDB)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto root = test::openMySQL(test::mysqlSocketParameters());
    ASSERT_TRUE(root);
    const std::string user = "q@u";
    for (const char *host : {"%", "localhost", "127.0.0.1"}) {
        test::run(*root, std::string("DROP USER IF EXISTS 'q@u'@'") + host + "'");
        test::run(*root, std::string("CREATE USER 'q@u'@'") + host + "' IDENTIFIED BY 'P@S:S/W'");
        test::run(*root, "GRANT SELECT ON `" + test::env("MYSQL_DB") + "`.* TO 'q@u'@'" + host + "'");
    }
    const auto shown = shownQuickSheet();
    QuickConnectSheet &sheet = *shown;
    auto *address = sheet.findChild<QLineEdit *>("quick.address");
    address->setFocus();
    const QString typed = QString::fromStdString("mysql://q@u:P@S:S%2FW@" + test::env("MYSQL_HOST") + ":" +
                                                 test::env("MYSQL_PORT") + "/" + test::env("MYSQL_DB"));
    for (const QChar key : typed)
        QTest::keyClicks(address, QString(key));
    ASSERT_EQ(sheet.model().text(), typed);
    EXPECT_FALSE(address->text().contains("P@S")) << address->text().toStdString();
    QTest::mouseClick(sheet.findChild<QPushButton *>("quick.connect"), Qt::LeftButton);
    ASSERT_EQ(sheet.result(), QDialog::Accepted);
    const auto stored = app->quickConnections().items().front();
    EXPECT_EQ(stored.host, test::env("MYSQL_HOST"));
    EXPECT_EQ(stored.port, test::envPort("MYSQL_PORT"));
    EXPECT_EQ(stored.username, user);
    WorkspaceWindow window(*app, stored.id, [](WindowKind, const std::optional<Uuid> &) {});
    window.resize(1000, 700);
    window.show();
    PELMAR_WAIT_UNTIL(window.model().phase().kind != WorkspacePhase::Kind::connecting, 20000);
    EXPECT_EQ(window.model().phase(), WorkspacePhase::connected())
        << window.model().phase().message.value_or(QString()).toStdString();
    for (const char *host : {"%", "localhost", "127.0.0.1"})
        test::run(*root, std::string("DROP USER IF EXISTS 'q@u'@'") + host + "'");
}

// Through the library window: a link's confirmation opens the window only on "Apri"; a problem
// shows the alert until OK; the menu's quick connect opens the sheet; "Salva" on a recent row
// presents the save sheet with the password kept in memory.
TEST_F(LinksFixture, LibraryWindowConfirmsLinksAndShowsProblems)
{
    AppEvents events;
    Opened windowOpened;
    const auto window = shownLibrary(events, windowOpened);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const auto box = [&](const char *name) {
        QMessageBox *found = nullptr;
        for (auto *candidate : window->findChildren<QMessageBox *>(QString::fromLatin1(name)))
            if (candidate->isVisible())
                found = candidate;
        return found;
    };

    emit events.incomingLink(QString::fromStdString("pelmar://open?id=" + produzione.id.text()));
    auto *confirm = box("library.linkConfirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->informativeText().contains("db.internal"));
    const auto workspaces = [&] {
        return std::count_if(windowOpened.begin(), windowOpened.end(),
                             [](const auto &o) { return o.first == WindowKind::workspace; });
    };
    EXPECT_EQ(workspaces(), 0);
    // Escape (the default button is "Annulla") declines.
    QTest::keyClick(confirm, Qt::Key_Escape);
    QTRY_VERIFY(!box("library.linkConfirm"));
    EXPECT_EQ(workspaces(), 0);
    EXPECT_FALSE(window->links().pendingRequest());

    emit events.incomingLink(QString::fromStdString("pelmar://open?id=" + produzione.id.text()));
    ASSERT_NE(box("library.linkConfirm"), nullptr);
    QTest::mouseClick(box("library.linkConfirm")->findChild<QPushButton *>("library.linkConfirmGo"), Qt::LeftButton);
    QTRY_COMPARE(workspaces(), 1);
    EXPECT_EQ(windowOpened.back(), (std::pair{WindowKind::workspace, std::optional(produzione.id)}));

    emit events.incomingLink("pelmar://open?name=%3Cb%3Enessuno%3C%2Fb%3E");
    auto *problem = box("library.linkProblem");
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->text(), "Impossibile aprire il link");
    EXPECT_EQ(problem->informativeText(), "Nessun database si chiama «<b>nessuno</b>».");
    EXPECT_EQ(problem->textFormat(), Qt::PlainText);
    // The informative text, where the link's name stands, is read literally too.
    auto *details = problem->findChild<QLabel *>("qt_msgbox_informativelabel");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->textFormat(), Qt::PlainText);
    EXPECT_EQ(details->text(), "Nessun database si chiama «<b>nessuno</b>».");
    QTest::mouseClick(problem->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY(!box("library.linkProblem"));
    EXPECT_TRUE(window->links().problem().isEmpty());

    emit events.quickConnect();
    QTRY_VERIFY(window->findChild<QuickConnectSheet *>("quick.sheet") != nullptr);
    window->findChild<QuickConnectSheet *>("quick.sheet")->reject();
    QTRY_VERIFY(!window->model().presentedSheet());

    links->openQuickConnection(AppLinks::quickProfile(*ConnectionURL::parse("postgres://a@one.example/x")),
                               std::string("in-memoria"));
    window->model().setSection(LibrarySection::of(LibrarySection::Kind::recent));
    auto *save = window->findChild<QPushButton *>("quick.rowSave");
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->isVisible());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(window->model().presentedSheet());
    EXPECT_EQ(window->model().presentedSheet()->kind, LibrarySheet::Kind::saveQuick);
    EXPECT_EQ(window->model().presentedSheet()->password, "in-memoria");
}

// Two saved connections answer to the same name: the link asks which, one button each, and the
// one chosen opens.
TEST_F(LinksFixture, ALinkToASharedNameAsksWhich)
{
    AppEvents events;
    Opened windowOpened;
    const auto window = shownLibrary(events, windowOpened);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    emit events.incomingLink("pelmar://open?name=produzione&sql=SELECT%201");
    QMessageBox *confirm = nullptr;
    for (auto *candidate : window->findChildren<QMessageBox *>("library.linkConfirm"))
        if (candidate->isVisible())
            confirm = candidate;
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->text().contains("2 database hanno questo nome")) << confirm->text().toStdString();
    const QStringList lines = confirm->informativeText().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("1. PostgreSQL")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("2. MySQL")) << lines[1].toStdString();
    auto *second = confirm->findChild<QPushButton *>("library.linkConfirmGo.1");
    ASSERT_NE(second, nullptr);
    QTest::mouseClick(second, Qt::LeftButton);
    QTRY_VERIFY(!windowOpened.empty() && windowOpened.back().first == WindowKind::workspace);
    EXPECT_EQ(windowOpened.back().second, std::optional(produzioneBis.id));
    const auto queued = app->takePendingQueries(produzioneBis.id);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().sql, "SELECT 1");
}

TEST_F(LinksFixture, RecentsStripRows)
{
    QWidget host;
    QuickConnectionsStrip strip(*app, [this](WindowKind kind, const std::optional<Uuid> &value) { opened.emplace_back(kind, value); },
                                [](const ConnectionProfile &) {}, &host);
    host.show();
    EXPECT_FALSE(strip.isVisible());
    links->openQuickConnection(AppLinks::quickProfile(*ConnectionURL::parse("postgres://a@one.example/x")), std::nullopt);
    links->openQuickConnection(AppLinks::quickProfile(*ConnectionURL::parse("redis://two.example")), std::nullopt);
    EXPECT_TRUE(strip.isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto rows = strip.findChildren<QWidget *>("quick.row");
    ASSERT_EQ(rows.size(), 2);
    auto removes = strip.findChildren<QWidget *>("quick.rowRemove");
    QTest::mouseClick(static_cast<QAbstractButton *>(removes[0]), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(strip.findChildren<QWidget *>("quick.row").size(), 1);
    EXPECT_EQ(app->quickConnections().items().front().host, "one.example");
    opened.clear();
    QTest::mouseClick(strip.findChild<QPushButton *>("quick.rowOpen"), Qt::LeftButton);
    EXPECT_EQ(opened, (Opened{{WindowKind::workspace, app->quickConnections().items().front().id}}));
    QTest::mouseClick(static_cast<QAbstractButton *>(strip.findChild<QWidget *>("quick.rowRemove")), Qt::LeftButton);
    EXPECT_FALSE(strip.isVisible());
}

TEST_F(LinksFixture, TablePlusImportWithWrongThenRightPassword)
{
    test::TemporaryFolder folder;
    const fs::path fixtures = fs::path(test::sourceDir()) / "tests/core/fixtures/tableplus";
    const fs::path sealed = folder.path / "export.tableplusconnection";
    const std::string command = "python3 '" + (fixtures / "make_export.py").string() + "' 'giusta' '" +
                                (fixtures / "Connections.plist").string() + "' '" + sealed.string() + "' 3";
    ASSERT_EQ(std::system(command.c_str()), 0);

    TablePlusImportSheet sheet(*app, nullptr, std::vector<TablePlusConnection>{});
    auto &model = sheet.model();
    model.chooseFile(sealed);
    QTRY_VERIFY(!model.isBusy());
    EXPECT_EQ(model.screen(), TablePlusImportModel::Screen::source);
    EXPECT_TRUE(model.error().isEmpty()) << "the silent first try says nothing";
    model.setPassword("sbagliata");
    model.openExport();
    QTRY_VERIFY(!model.isBusy());
    EXPECT_EQ(model.error(), "La password non apre questo file di TablePlus.");
    model.setPassword("giusta");
    model.openExport();
    QTRY_VERIFY(!model.isBusy());
    ASSERT_EQ(model.screen(), TablePlusImportModel::Screen::list);
    ASSERT_FALSE(model.found().empty());
    EXPECT_FALSE(model.chosen().empty());
    const std::size_t before = app->library().connections().size();
    std::vector<Uuid> revealed;
    QObject::connect(&sheet, &TablePlusImportSheet::imported, [&](const std::vector<Uuid> &ids) { revealed = ids; });
    const std::size_t chosen = model.chosen().size();
    model.importChosen();
    QTRY_VERIFY(model.summary().has_value());
    EXPECT_EQ(model.screen(), TablePlusImportModel::Screen::summary);
    EXPECT_EQ(static_cast<std::size_t>(model.summary()->databases) + model.summary()->refusedConnections, chosen);
    EXPECT_EQ(app->library().connections().size(), before + model.summary()->databases);
    EXPECT_EQ(revealed.size(), static_cast<std::size_t>(model.summary()->databases));
    EXPECT_EQ(model.summary()->refusedSecrets, 0);
    for (const auto &id : revealed)
        if (auto secret = app->keychain().read(KeychainItem::connectionPassword(id))) {
            EXPECT_FALSE(secret->empty());
        }
}

// A secret store that refuses every write: the summary counts it, never reports it as saved.
class RefusingStore : public InMemorySecretStore {
public:
    Result<bool, KeychainError> update(const std::string &, std::string_view) override { return unexpected(KeychainError{}); }
    Result<void, KeychainError> add(const std::string &, const std::string &, std::string_view) override
    {
        return unexpected(KeychainError{});
    }
};

TEST(TablePlusImportSheet, RefusedSecretsAreCounted)
{
    QTemporaryDir home;
    const fs::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<RefusingStore>()));
    TablePlusConnection withPassword;
    withPassword.id = Uuid::random();
    withPassword.name = "Vendite";
    withPassword.engine = DatabaseEngine::postgresql;
    withPassword.driver = "PostgreSQL";
    withPassword.host = "db.example";
    withPassword.password = "segreta";
    TablePlusImportSheet sheet(app, nullptr, std::vector<TablePlusConnection>{withPassword});
    sheet.model().useLocalConnections();
    sheet.model().importChosen();
    QTRY_VERIFY(sheet.model().summary().has_value());
    EXPECT_EQ(sheet.model().summary()->databases, 1);
    EXPECT_EQ(sheet.model().summary()->refusedSecrets, 1);
    EXPECT_TRUE(sheet.model().summaryLines().join(" ").contains("non è stata salvata"));
}

// A file of 50,000 connections lists through one model filled at once (no widget per row), a row
// ticked in the view is what gets imported, and 3,000 of them go in as one write and one notice.
TEST(TablePlusImportSheet, ALongListIsOneModelAndItsImportOneWrite)
{
    QTemporaryDir home;
    const fs::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    std::vector<TablePlusConnection> found;
    for (int i = 0; i < 50000; ++i) {
        TablePlusConnection connection;
        connection.id = Uuid::random();
        connection.name = "db" + std::to_string(i) + (i == 7 ? "\xE2\x80\xAE" "evil" : "");
        // Beyond the first 3,001, of a kind Pelmar does not speak: listed, never ticked.
        if (i <= 3000)
            connection.engine = DatabaseEngine::postgresql;
        connection.driver = "PostgreSQL";
        connection.host = "h" + std::to_string(i) + ".example";
        found.push_back(std::move(connection));
    }
    TablePlusImportSheet sheet(app, nullptr, found);
    sheet.model().useLocalConnections();
    auto *list = sheet.findChild<QListView *>("tableplus.list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 50000);
    EXPECT_TRUE(sheet.findChildren<QCheckBox *>().empty());
    EXPECT_TRUE(list->model()->index(7, 0).data().toString().startsWith("db7<U+202E>evil\n"));

    EXPECT_FALSE(list->model()->flags(list->model()->index(3001, 0)) & Qt::ItemIsUserCheckable);
    ASSERT_EQ(sheet.model().chosen().size(), 3001u);
    // A row unticked in the view is left out of the import.
    ASSERT_TRUE(list->model()->setData(list->model()->index(42, 0), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(list->model()->setData(list->model()->index(3001, 0), Qt::Checked, Qt::CheckStateRole));
    ASSERT_EQ(sheet.model().chosen().size(), 3000u);
    EXPECT_FALSE(sheet.model().chosen().count(found[42].id));
    int libraryNotices = 0;
    QObject::connect(&app, &AppModel::libraryChanged, [&] { ++libraryNotices; });
    sheet.model().importChosen();
    QTRY_VERIFY_WITH_TIMEOUT(sheet.model().summary().has_value(), 60000);
    EXPECT_EQ(sheet.model().summary()->databases, 3000);
    EXPECT_EQ(app.library().connections().size(), 3000u);
    EXPECT_FALSE(app.library().connection(found[42].id));
    EXPECT_LE(libraryNotices, 2);
}

// The desktop entry in a temporary XDG_DATA_HOME: xdg-open hands a pelmar:// link to the running
// program, and the program started on a file (as scripts/run starts it) opens that file.
TEST(DesktopLinks, XdgOpenReachesTheRunningProgram)
{
    QTemporaryDir home, runtime, data, files;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELMAR_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // xdg-open looks up scheme handlers only with a display; the program itself stays offscreen.
    env.insert("WAYLAND_DISPLAY", "pelmar-test-none");
    env.remove("PELMAR_ASKPASS");
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString source = QString::fromStdString(test::sourceDir());
    const auto run = [&](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitCode();
    };
    ASSERT_EQ(run(source + "/scripts/install-desktop-entry", {PELMAR_DESKTOP_BINARY}), 0);
    const QString first = files.path() + "/negozio.db";
    const QString second = files.path() + "/magazzino.db";
    for (const QString &file : {first, second})
        ASSERT_EQ(run("sqlite3", {file, "CREATE TABLE t(x);"}), 0);

    const auto recents = [&]() -> std::string {
        QDirIterator it(home.path(), {"quick-connections.json"}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? test::fileContent(it.next().toStdString()) : std::string();
    };
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(PELMAR_DESKTOP_BINARY, {first});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The socket is named after the data folder: "desktop-<hash>.sock".
    const auto listening = [&] {
        return !QDir(runtime.path() + "/pelmar").entryList({"desktop-*.sock"}, QDir::System).isEmpty();
    };
    ASSERT_TRUE(QTest::qWaitFor(listening, 15000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recents().find("negozio.db") != std::string::npos; }, 10000)) << recents();

    EXPECT_EQ(run("xdg-open", {"pelmar://library"}), 0);
    EXPECT_EQ(run(PELMAR_DESKTOP_BINARY, {second}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return recents().find("magazzino.db") != std::string::npos; }, 10000)) << recents();
    EXPECT_EQ(program.state(), QProcess::Running);
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
}

} // namespace
