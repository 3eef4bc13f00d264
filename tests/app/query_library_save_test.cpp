// The save-query sheet's rules over a real query store: the proposed name, when "Salva" is on,
// a new folder, the stored record, and a refused save kept open with its failure.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "app/query_library/save_query_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Connection id put into each request, so the stored record can be compared with it.
const Uuid here = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");

// Gives each test an AppModel whose files lie in a fresh temporary folder, with secrets kept in
// memory. The folder is declared first so that it is removed only after the model is destroyed.
struct SaveFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // Builds what the sheet receives: a two-line statement, the connection with its display name,
    // the engine and a suggested name. No timeout or folder is involved, only the two varying
    // fields.
    SaveQueryRequest request(QString suggested, std::string database = "shop")
    {
        return SaveQueryRequest{"SELECT *\nFROM orders", here, "Negozio", "postgresql", std::move(database),
                                std::move(suggested), std::nullopt};
    }
};

TEST_F(SaveFixture, ProposedNameAndEnabledRule)
{
    const struct {
        QString suggested;
        QString name;
    } cases[] = {{"Query 3", ""}, {"query 3", "query 3"}, {"Query", "Query"}, {"Vendite", "Vendite"}, {"", ""}};
    // Only the capitalised "Query" followed by a number is dropped as a generic tab title: "Query
    // 3" gives an empty name, while "query 3" and plain "Query" are kept.
    for (const auto &item : cases)
        EXPECT_EQ(SaveQueryModel(*app, request(item.suggested)).name, item.name) << item.suggested.toStdString();

    SaveQueryModel model(*app, request("Query 1"));
    EXPECT_FALSE(model.canSave());
    // Blanks and tabs alone count as no name.
    model.name = " \t ";
    EXPECT_FALSE(model.canSave());
    model.name = "Ordini";
    EXPECT_TRUE(model.canSave());
    // Asking for a new folder adds a second condition, so a valid query name no longer suffices
    // until the folder is named too.
    model.newFolder = true;
    EXPECT_FALSE(model.canSave());
    model.newFolderName = "  Report ";
    EXPECT_TRUE(model.canSave());
    EXPECT_EQ(model.databaseText(), "shop · Negozio");
    // Without a database the separator goes as well, leaving the connection name alone.
    EXPECT_EQ(SaveQueryModel(*app, request("", "")).databaseText(), "Negozio");
}

TEST_F(SaveFixture, StoresANewQueryInANewFolderAndReportsARefusal)
{
    SaveQueryModel model(*app, request("Vendite"));
    model.prepare();
    QSignalSpy saved(&model, &SaveQueryModel::saved);
    // The surrounding blanks must not reach the store, which is checked below.
    model.name = "  Vendite  ";
    model.newFolder = true;
    model.newFolderName = "Report";
    model.save();
    // The outcome arrives through the event loop, so the store is read only after the signal.
    PELMAR_WAIT_UNTIL(saved.count() == 1, 5000);
    auto queries = app->queryLibrary()->savedQueries().value();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].name, "Vendite");
    EXPECT_EQ(queries[0].statement, "SELECT *\nFROM orders");
    EXPECT_EQ(queries[0].connectionID, here);
    EXPECT_EQ(queries[0].database, "shop");
    EXPECT_EQ(queries[0].engine, "postgresql");
    auto folders = app->queryLibrary()->folders().value();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(queries[0].folderID, folders[0].id);

    // The file locked by another program: the sheet stays with the failure and announces nothing.
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "queries.sqlite";
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the ROLLBACK, so the
    // model's write cannot get through meanwhile.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    SaveQueryModel again(*app, request("Vendite"));
    QSignalSpy savedAgain(&again, &SaveQueryModel::saved);
    again.save();
    PELMAR_WAIT_UNTIL(!again.problem().isEmpty(), 15000);
    EXPECT_TRUE(again.problem().contains("non è stata salvata")) << again.problem().toStdString();
    EXPECT_EQ(savedAgain.count(), 0);
    // The lock is released before the last read, which must find just the query from the first
    // save.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(app->queryLibrary()->savedQueries().value().size(), 1u);
}

} // namespace
