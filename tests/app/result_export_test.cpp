// Result exports of the query tab on real PostgreSQL, MariaDB and SQLite results: the four file
// forms written to real files hold the rows the grid shows (filtered, sorted, staged text), a
// result without rows gives a header or an empty array, the TSV copy keeps tabs and line feeds out
// of values, and an export that cannot be written is reported in the tab.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <zip.h>

#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/query/result_export.h"
#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// The test parameter: it picks the session each case runs on and the suffix of the case's name.
enum class Engine { postgres, mariadb, sqlite };

// Gives the model and the tests one shared session. When opening SQLite fails the error is dropped
// and null comes back, which the ASSERT in SetUp turns into a failed test before its body runs.
std::shared_ptr<SQLSession> openSession(Engine engine)
{
    switch (engine) {
    case Engine::postgres: return test::openPostgres(test::postgresParameters());
    case Engine::mariadb: return test::openMySQL(test::mysqlParameters());
    case Engine::sqlite: {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        // The database lives in memory and goes away with its connection, so SQLite cases leave no
        // file behind.
        parameters.filePath = ":memory:";
        auto session = SQLiteSession::open(parameters);
        return session ? std::shared_ptr<SQLSession>(std::move(session).value()) : nullptr;
    }
    }
    return nullptr;
}

// Opens without QIODevice::Text, so the \r\n line ends are compared exactly as written. A file
// that cannot be opened gives a marker text, which then shows up in the failed comparison instead
// of looking like an empty export.
QString read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<unreadable>");
}

// The order of the fields matters. They are destroyed from last to first, so the view goes before
// the model it points to, and the model before the guard and the settings it was given as raw
// pointers. The temporary folder is removed last.
class ResultExport : public ::testing::TestWithParam<Engine> {
protected:
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<WriteGuard> guard;
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<QueryModel> model;
    std::unique_ptr<QueryTabView> view;

    void SetUp() override
    {
        // The library, settings and icons are placed under the temporary folder and secrets stay
        // in memory, so each test starts from its own state.
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        ConnectionProfile profile;
        profile.id = Uuid::random();
        guard = std::make_unique<WriteGuard>(profile, app->settings());
        session = openSession(GetParam());
        ASSERT_TRUE(session);
        model = std::make_unique<QueryModel>(QueryContext{session, guard.get(), &app->settings(), {}}, "Query 1", "");
        view = std::make_unique<QueryTabView>(model.get(), nullptr);
    }

    // Runs the text through the fixture's model and waits up to ten seconds for it to finish. At
    // least one result is required, so this suits queries that return columns, even with no rows.
    void run(const QString &sql)
    {
        model->setEditorText(sql);
        model->runAll();
        PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
        ASSERT_FALSE(model->results().empty()) << model->messages().front().text.toStdString();
    }
};

TEST_P(ResultExport, FileFormsHoldTheShownRows)
{
    run(QStringLiteral("SELECT 1 AS id, 'uno' AS name, 'a/b' AS path UNION ALL SELECT 2, 'tab\there', 'x' "
                       "UNION ALL SELECT 3, 'tre', NULL"));
    ResultGridModel &grid = *model->results().front();
    // False means descending: id 3 has to come before id 2 in the exports below.
    grid.setGridSort(GridSort{"id", false});
    grid.setFilterText(QStringLiteral("e")); // "tab\there" and "tre"
    // The filter is applied with a delay, so exporting at once could still write all three rows.
    PELMAR_WAIT_UNTIL(!grid.isFilterPending() && grid.rowCount() == 2, 2000);

    const QString folder = home.path();
    // exportResults returns the problem text, or nothing on success, hence ASSERT_FALSE.
    for (ResultExportFormat format : resultExportFormats)
        ASSERT_FALSE(view->exportResults(format, folder + "/" + resultExportFileName(format)))
            << resultExportExtension(format).toStdString();

    // Row 3 ends in a bare comma because its path is NULL. The tab in row 2 is kept and needs no
    // quotes in a comma-separated file.
    EXPECT_EQ(read(folder + "/risultato.csv"), "id,name,path\r\n3,tre,\r\n2,tab\there,x\r\n");

    const auto json = QJsonDocument::fromJson(read(folder + "/risultato.json").toUtf8()).array();
    // Must stop here on a wrong size, since the next lines index the array.
    ASSERT_EQ(json.size(), 2);
    EXPECT_EQ(json[0].toObject()["name"].toString(), "tre");
    EXPECT_TRUE(json[0].toObject()["path"].isNull());
    EXPECT_EQ(read(folder + "/risultato.json").indexOf("\\/"), -1) << "slashes unescaped";

    const QString sql = read(folder + "/risultato.sql");
    EXPECT_NE(sql.indexOf("INSERT INTO"), -1) << sql.toStdString();
    EXPECT_NE(sql.indexOf("risultato"), -1) << "the table is named after the file";
    EXPECT_NE(sql.indexOf("'tre'"), -1);
    EXPECT_EQ(sql.indexOf("'uno'"), -1) << "the filtered-out row stays out";
    // The script recreates the rows on the same server.
    if (GetParam() != Engine::sqlite) {
        // A table left on the server by an interrupted run would make the CREATE below fail.
        ASSERT_TRUE(session->execute("DROP TABLE IF EXISTS risultato", std::nullopt).hasValue());
        ASSERT_TRUE(session->execute("CREATE TABLE risultato (id INT, name VARCHAR(20), path VARCHAR(20))",
                                     std::nullopt)
                        .hasValue());
        // The loader shares the fixture's session, so the script's rows land in the table just
        // created there. The script is passed as the editor text, ready for runAll.
        QueryModel loader(QueryContext{session, guard.get(), &app->settings(), {}}, "Load", sql);
        loader.runAll();
        PELMAR_WAIT_UNTIL(!loader.isRunning() && !loader.messages().empty(), 10000);
        auto count = session->execute("SELECT COUNT(*) FROM risultato", std::nullopt);
        ASSERT_TRUE(count.hasValue());
        // Two rows, ids 3 and 2: the filtered-out row must not be loaded either.
        EXPECT_EQ(count->rows.front().front().stringValue(), "2");
        ASSERT_TRUE(session->execute("DROP TABLE risultato", std::nullopt).hasValue());
    }

    int error = 0;
    // An xlsx workbook is a zip archive, so libzip can open it; a null archive means the file is
    // missing or not a zip.
    zip_t *archive = zip_open((folder + "/risultato.xlsx").toUtf8().constData(), ZIP_RDONLY, &error);
    ASSERT_TRUE(archive) << "a workbook archive";
    // zip_name_locate returns an index, where 0 is a valid entry, and -1 when the name is absent.
    EXPECT_GE(zip_name_locate(archive, "xl/worksheets/sheet1.xml", 0), 0);
    zip_close(archive);

    view->copyResultsAsTSV();
    // The tab inside "tab\there" becomes a space, as it would otherwise start a fourth column.
    // NULL is an empty field, and no line feed follows the last row.
    EXPECT_EQ(QApplication::clipboard()->text(), "id\tname\tpath\n3\ttre\t\n2\ttab here\tx");
}

// The grid's CSV keeps NULL and the empty text apart by the one rule of the table export: an
// empty field is NULL, "" the empty text.
TEST_P(ResultExport, CSVTellsNullFromTheEmptyText)
{
    run(QStringLiteral("SELECT NULL AS assente, '' AS vuoto, 'x' AS pieno"));
    const QString folder = home.path();
    ASSERT_FALSE(view->exportResults(ResultExportFormat::csv, folder + "/vuoti.csv"));
    EXPECT_EQ(read(folder + "/vuoti.csv"), "assente,vuoto,pieno\r\n,\"\",x\r\n");
}

TEST_P(ResultExport, EmptyResultAndFailedExportAreReported)
{
    // The condition matches no row, yet the result still carries its column, which the CSV header
    // needs.
    run(QStringLiteral("SELECT 1 AS id WHERE 1 = 0"));
    const QString folder = home.path();
    ASSERT_FALSE(view->exportResults(ResultExportFormat::csv, folder + "/vuoto.csv"));
    EXPECT_EQ(read(folder + "/vuoto.csv"), "id\r\n");
    ASSERT_FALSE(view->exportResults(ResultExportFormat::json, folder + "/vuoto.json"));
    EXPECT_EQ(QJsonDocument::fromJson(read(folder + "/vuoto.json").toUtf8()).array().size(), 0);

    // A folder where the file should go: every form fails and says so in the tab.
    for (ResultExportFormat format : resultExportFormats) {
        // The path is an existing folder, which cannot be opened as a file for writing.
        const auto problem = view->exportResults(format, folder);
        ASSERT_TRUE(problem) << resultExportExtension(format).toStdString();
        // Only the opening of the message is fixed here; the label must then repeat the returned
        // text in full.
        EXPECT_TRUE(problem->startsWith("L'esportazione non è riuscita.")) << problem->toStdString();
        EXPECT_EQ(view->problemLabel()->text(), *problem);
    }
}

// Runs every test once per engine. The lambda supplies the name suffix, which GoogleTest requires
// to be unique, non-empty and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Engines, ResultExport, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) {
                             switch (info.param) {
                             case Engine::postgres: return std::string("PostgreSQL");
                             case Engine::mariadb: return std::string("MariaDB");
                             case Engine::sqlite: return std::string("SQLite");
                             }
                             return std::string();
                         });

} // namespace
