// Dropping a table from the object tree of an SQLite database: the confirmation says a safety
// copy comes first, "Esegui" makes it in "Copie di sicurezza", and the table is gone from the file;
// the copy, found through the change log's "Copie di sicurezza", is put back with sqlite3. The file
// is read with sqlite3.
#include <QTreeView>

#include "app/table_browser/object_tree_model.h"
#include "tests/app/journeys/journey.h"

namespace pelmar::journeys {
namespace {

class SafetyJourney : public Journey {};

// How many tables of the file bear the name, as sqlite3 counts them.
std::string tableCount(const std::filesystem::path &file, const std::string &name)
{
    return sqlite(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'");
}

TEST_F(SafetyJourney, DroppingATableFromTheTreeCopiesTheDatabaseFirstAndTheCopyRestores)
{
    const std::filesystem::path file = home() / "negozio.db";
    sqlite(file, "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente TEXT);"
                 "INSERT INTO ordini (cliente) VALUES ('Giulia'), ('Marco');");
    ASSERT_FALSE(HasFailure());
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.engine = DatabaseEngine::sqlite;
    shop.filePath = file.string();
    model().library().saveConnection(shop);

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    QModelIndex row;
    QTreeView *tree = objectTreeWith(workspace, QStringLiteral("ordini"), row);
    ASSERT_NE(tree, nullptr) << "the table in the object tree";

    // Its menu's drop entry, then "Esegui" in the confirmation.
    bool chosen = false, ran = false;
    chooseInNextMenu(app::ObjectTreeModel::dropEntryText(DBObjectKind::table), &chosen);
    tree->scrollTo(row);
    rightClick(tree->viewport(), tree->visualRect(row).center());
    ASSERT_TRUE(waitFor([&] { return chosen; }, 5000)) << "the drop entry";
    answerNextMessageBox(QStringLiteral("objectTree.confirmation"), QStringLiteral("Esegui"), &ran);
    ASSERT_TRUE(waitFor([&] { return ran; }, 20000)) << "the confirmation";
    ASSERT_TRUE(waitFor([&] { return tableCount(file, "ordini") == "0"; }, 20000));

    // The copy holds the table as it was.
    const std::filesystem::path folder = openSafetyCopiesFolder(workspace);
    ASSERT_FALSE(folder.empty()) << "the safety copies' folder opened";
    const std::vector<std::filesystem::path> copies = filesIn(folder);
    ASSERT_EQ(copies.size(), 1u) << folder;
    EXPECT_EQ(tableCount(copies.front(), "ordini"), "1");
    snapshot(workspace, "safety-01-table-dropped-after-its-copy");

    // sqlite3 puts the copy back over the database: the table is there with its rows.
    sqlite(file, ".restore '" + copies.front().string() + "'");
    EXPECT_EQ(sqlite(file, "SELECT id, cliente FROM ordini ORDER BY id"), "1|Giulia\n2|Marco");
}

} // namespace
} // namespace pelmar::journeys
