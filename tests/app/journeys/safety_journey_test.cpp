// Dropping a table from the object tree of an SQLite database: the confirmation says a safety
// copy comes first, "Esegui" makes it in "Copie di sicurezza", and the table is gone from the file.
#include <QTreeView>

#include <sqlite3.h>

#include "app/query/safety_copies.h"
#include "app/table_browser/object_tree_model.h"
#include "tests/app/journeys/journey.h"

namespace pelmar::journeys {
namespace {

class SafetyJourney : public Journey {};

int tableCount(const std::filesystem::path &file, const std::string &name)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return -1;
    sqlite3_stmt *statement = nullptr;
    int count = -1;
    const std::string sql = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

TEST_F(SafetyJourney, DroppingATableFromTheTreeCopiesTheDatabaseFirst)
{
    const std::filesystem::path file = home() / "negozio.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente TEXT);"
                                   "INSERT INTO ordini (cliente) VALUES ('Giulia'), ('Marco');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.engine = DatabaseEngine::sqlite;
    shop.filePath = file.string();
    model().library().saveConnection(shop);

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    QTreeView *tree = nullptr;
    QModelIndex row;
    ASSERT_TRUE(waitFor([&] {
        tree = visibleChild<QTreeView>(workspace, QStringLiteral("objectTree.list"));
        return tree && (row = rowNamed(tree->model(), QStringLiteral("ordini"))).isValid();
    }, 20000)) << "the table in the object tree";

    // Its menu's drop entry, then "Esegui" in the confirmation.
    bool chosen = false, ran = false;
    chooseInNextMenu(app::ObjectTreeModel::dropEntryText(DBObjectKind::table), &chosen);
    tree->scrollTo(row);
    emit tree->customContextMenuRequested(tree->visualRect(row).center());
    ASSERT_TRUE(waitFor([&] { return chosen; }, 5000)) << "the drop entry";
    answerNextMessageBox(QStringLiteral("objectTree.confirmation"), QStringLiteral("Esegui"), &ran);
    ASSERT_TRUE(waitFor([&] { return ran; }, 20000)) << "the confirmation";
    ASSERT_TRUE(waitFor([&] { return tableCount(file, "ordini") == 0; }, 20000));

    // The copy holds the table as it was.
    std::vector<std::filesystem::path> copies;
    const auto folder = app::SafetyCopies::defaultFolder();
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u) << folder;
    EXPECT_EQ(tableCount(copies.front(), "ordini"), 1);
    snapshot(workspace, "safety-01-table-dropped-after-its-copy");
}

} // namespace
} // namespace pelmar::journeys
