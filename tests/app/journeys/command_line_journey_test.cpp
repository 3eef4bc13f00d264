// The first road as the README gives it: the real pelmar-desktop started on the sample database
// as scripts/run starts it (the file made from data/sample.sql handed on the command line), read
// through what its windows paint; then, inside the program, a confirmed URL link and a recent
// quick connection reopened from "Recenti", each reaching its database and showing its rows in
// the grid as painted text.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/shell/screen_report.h"
#include "app/kit/window_registry.h"
#include "app/database_window/workspace_window.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

// The sample database of scripts/run, made from data/sample.sql with sqlite3.
std::filesystem::path makeSample(const std::filesystem::path &folder)
{
    const std::filesystem::path script = std::filesystem::path(test::sourceDir()) / "data" / "sample.sql";
    const std::filesystem::path sample = folder / "sample.db";
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QString::fromStdString(sample.string()),
                                            QStringLiteral(".read ") + QString::fromStdString(script.string())});
    EXPECT_TRUE(sqlite.waitForFinished(20000));
    EXPECT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
    return sample;
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The texts a window of the running program painted last, as its screen report wrote them.
QStringList reportedTexts(const QString &folder, const QString &window)
{
    return readAll(folder + QLatin1Char('/') + window + QStringLiteral(".txt")).split(QLatin1Char('\n'));
}

TEST(CommandLineJourney, TheSampleFileHandedToTheProgramOpensItsWindow)
{
    PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::filesystem::path root = scratch.path().toStdString();
    const std::filesystem::path home = root / "home";
    const std::filesystem::path runtime = root / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::filesystem::path sample = makeSample(root);
    ASSERT_FALSE(HasFailure());
    // The pictures go where the journeys were told to put them, else with the scratch folder.
    const char *given = std::getenv("PELMAR_JOURNEY_OUTPUT");
    const QString report = given && *given ? QString::fromUtf8(given) + QStringLiteral("/command-line")
                                           : scratch.path() + QStringLiteral("/report");
    // A report left by an earlier run would read as this window's.
    QDir(report).removeRecursively();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PELMAR_HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(test::env("DBUS_SESSION_BUS_ADDRESS")));
    environment.insert("PELMAR_SCREEN_REPORT", report);
    environment.remove("PELMAR_ASKPASS");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PELMAR_DESKTOP_BINARY), {QString::fromStdString(sample.string())});
    ASSERT_TRUE(program.waitForStarted(10000));
    const auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(10000))
            program.kill();
    });

    // The sample's window, connected: its object tree paints the shop's tables.
    const QString window = QStringLiteral("workspace.window");
    QStringList shown;
    const bool connected = waitFor(
        [&] {
            shown = reportedTexts(report, window);
            return shown.contains(QStringLiteral("customers")) && shown.contains(QStringLiteral("order_lines"));
        },
        30000);
    EXPECT_TRUE(connected) << "the window shows:\n"
                           << shown.join(QLatin1Char('\n')).toStdString() << "\nstandard error:\n"
                           << program.readAllStandardError().toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Connessione non riuscita")));
    EXPECT_FALSE(shown.join(QLatin1Char('\n')).contains(QStringLiteral("non esiste più nella libreria")));
    EXPECT_TRUE(QFile::exists(report + QLatin1Char('/') + window + QStringLiteral(".png")));

    // The file stays under "Recenti" as a quick connection, not in the library.
    const QString quick = readAll(QString::fromStdString((home / "data" / "quick-connections.json").string()));
    EXPECT_TRUE(quick.contains(QStringLiteral("sample.db"))) << quick.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
}

class QuickRoadJourney : public Journey {
protected:
    // Starts the program a second time with `argument`, as a shell or a browser hands it over.
    static void hand(const QString &argument)
    {
        QProcess second;
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(QStringLiteral(PELMAR_DESKTOP_BINARY), {argument});
        ASSERT_TRUE(second.waitForStarted(10000));
        ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    }

    // Types the statement into the window's query tab, runs it with Ctrl+Return and returns the
    // texts its grid paints once the rows are there.
    QStringList runAndRead(QWidget *workspace, const QString &statement, const QString &expected)
    {
        app::QueryTabView *tab = nullptr;
        EXPECT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }, 20000));
        if (!tab)
            return {};
        app::SQLEditorView *editor = tab->editor();
        editor->setFocus();
        typeText(editor, statement);
        EXPECT_TRUE(pressKeys(workspace, QKeySequence(Qt::CTRL | Qt::Key_Return)));
        QStringList painted;
        waitFor(
            [&] {
                auto *grid = visibleChild<app::DataGridView>(workspace, {});
                painted = grid ? app::paintedTexts(grid->viewport()) : QStringList();
                return painted.contains(expected);
            },
            20000);
        return painted;
    }
};

// `pelmar-desktop 'postgres://…'`: the library asks, "Apri" opens the window on the address, and
// the window reaches the server: a statement's row shows in its grid.
TEST_F(QuickRoadJourney, AConfirmedURLReachesItsDatabase)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    const QString url = QString::fromStdString("postgres://" + test::env("PG_TRUST_USER") + "@" +
                                               test::env("PG_HOST") + ":" + test::env("PG_PORT") + "/" +
                                               test::env("PG_DB") + "?sslmode=disable");
    hand(url);
    ASSERT_FALSE(HasFatalFailure());
    QMessageBox *confirm = nullptr;
    ASSERT_TRUE(waitFor([&] {
        return (confirm = visibleChild<QMessageBox>(library, QStringLiteral("library.linkConfirm"))) != nullptr;
    }));
    snapshot(confirm, "url-01-confirm");
    QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("library.linkConfirmGo")), Qt::LeftButton);

    ASSERT_EQ(model().quickConnections().items().size(), 1u);
    const ConnectionProfile stored = model().quickConnections().items().front();
    QWidget *workspace = waitForWindow(app::WindowKind::workspace, stored.id);
    ASSERT_NE(workspace, nullptr);
    const QStringList painted = runAndRead(workspace, QStringLiteral("SELECT 'dal collegamento' AS origine"),
                                           QStringLiteral("dal collegamento"));
    EXPECT_TRUE(painted.contains(QStringLiteral("dal collegamento"))) << painted.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(app::paintedTexts(workspace).contains(QStringLiteral("Connessione non riuscita")));
    snapshot(workspace, "url-02-rows");
}

// A file handed over becomes a recent quick connection; closed, it opens again from
// "Recenti › Connessioni rapide › Apri", and "Recenti" counts it.
TEST_F(QuickRoadJourney, ARecentQuickConnectionOpensAgainFromRecenti)
{
    const std::filesystem::path sample = makeSample(home());
    ASSERT_FALSE(HasFailure());
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    hand(QString::fromStdString(sample.string()));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitFor([&] { return model().quickConnections().items().size() == 1; }));
    const ConnectionProfile stored = model().quickConnections().items().front();
    QWidget *workspace = waitForWindow(app::WindowKind::workspace, stored.id);
    ASSERT_NE(workspace, nullptr);
    QStringList painted = runAndRead(workspace, QStringLiteral("SELECT name FROM customers WHERE id = 1"),
                                     QStringLiteral("Giulia Rossi"));
    ASSERT_TRUE(painted.contains(QStringLiteral("Giulia Rossi"))) << painted.join(QLatin1Char('|')).toStdString();
    // What ran is no unsaved work: the window closes without a question.
    workspace->close();
    ASSERT_TRUE(waitFor([&] { return !shell().windows().window(app::WindowKind::workspace, stored.id); }));

    // "Recenti" in the sidebar: the quick connection is counted and offered.
    library->activateWindow();
    auto *sidebar = visibleChild<QListView>(library, QStringLiteral("library.sidebar"));
    ASSERT_NE(sidebar, nullptr);
    QModelIndex recent;
    ASSERT_TRUE(waitFor([&] { return (recent = rowNamed(sidebar->model(), QStringLiteral("Recenti"))).isValid(); }));
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(recent).center());
    auto *subtitle = visibleChild<QLabel>(library, QStringLiteral("library.subtitle"));
    ASSERT_NE(subtitle, nullptr);
    ASSERT_TRUE(waitFor([&] { return subtitle->text() == QStringLiteral("1 database"); })) << subtitle->text().toStdString();
    EXPECT_FALSE(visibleChild<QWidget>(library, QStringLiteral("library.empty")));
    QPushButton *open = nullptr;
    ASSERT_TRUE(waitFor([&] { return (open = visibleChild<QPushButton>(library, QStringLiteral("quick.rowOpen"))) != nullptr; }));
    snapshot(library, "recent-01-recenti");
    QTest::mouseClick(open, Qt::LeftButton);
    workspace = waitForWindow(app::WindowKind::workspace, stored.id);
    ASSERT_NE(workspace, nullptr);
    painted = runAndRead(workspace, QStringLiteral("SELECT city FROM customers WHERE id = 2"),
                         QStringLiteral("Torino"));
    EXPECT_TRUE(painted.contains(QStringLiteral("Torino"))) << painted.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(app::paintedTexts(workspace).contains(QStringLiteral("Connessione non riuscita")));
    snapshot(workspace, "recent-02-reopened");
}

} // namespace
} // namespace pelmar::journeys
