// The saved-queries page's model over a real query store: only this connection's and database's
// queries, the folder tree, search, moving by the drag text, folder and query changes.
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTreeWidget>

#include "app/query_library/saved_queries_model.h"
#include "app/query_library/saved_queries_panel.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Two connections: the models below are opened for the first, and the second marks a query they
// must leave out.
const Uuid here = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid there = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

// Gives each test an AppModel on its own temporary folder, so the query store starts empty and the
// counts below are exact.
struct SavedFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // Saves a query straight into the store, bypassing the models, and returns the record so that
    // a test can use its random id. Leaving out connection and database makes a query that belongs
    // to none and is shown everywhere.
    SavedQuery add(std::string name, std::string statement, std::optional<Uuid> folder = std::nullopt,
                   std::optional<Uuid> connection = std::nullopt, std::optional<std::string> database = std::nullopt)
    {
        SavedQuery query{Uuid::random(), folder, std::move(name), std::move(statement), connection, std::move(database),
                         std::nullopt, Timestamp::now(), Timestamp::now()};
        EXPECT_TRUE(app->queryLibrary()->save(query));
        return query;
    }
};

// Flattens one level of the tree for comparison, with folders in brackets: the folder Report
// becomes "[Report]". A node without a folder must hold a query, since its name is read unchecked.
std::vector<std::string> names(const std::vector<SavedNode> &nodes)
{
    std::vector<std::string> out;
    for (const auto &node : nodes)
        out.push_back(node.folder ? "[" + node.folder->name + "]" : node.query->name);
    return out;
}

TEST_F(SavedFixture, TreeSearchDropAndChanges)
{
    SavedQueryFolder reports{Uuid::random(), std::nullopt, "Report"};
    // Nested through the parent id, so the parent is saved first.
    SavedQueryFolder monthly{Uuid::random(), reports.id, "Mensili"};
    ASSERT_TRUE(app->queryLibrary()->saveFolder(reports));
    ASSERT_TRUE(app->queryLibrary()->saveFolder(monthly));
    SavedQuery totals = add("Totali", "SELECT sum(total) FROM orders", monthly.id);
    SavedQuery everywhere = add("Ovunque", "SELECT 1");
    add("Altra connessione", "SELECT 2", std::nullopt, there);
    add("Altro database", "SELECT 3", std::nullopt, here, "crm");
    SavedQuery mine = add("Clienti", "SELECT * FROM customers", std::nullopt, here, "shop");

    SavedQueriesModel model(*app, here, "shop");
    // Five queries are stored and three pass: Totali and Ovunque have no connection, and Clienti
    // matches both connection and database. The other two fail on the connection or on the
    // database "crm".
    PELMAR_WAIT_UNTIL(model.queries().size() == 3, 5000);
    EXPECT_EQ(model.footer(), "3 query");
    auto top = model.displayedNodes();
    // Folders come before queries and queries go by name, as Clienti precedes Ovunque although it
    // was saved later.
    EXPECT_EQ(names(top), (std::vector<std::string>{"[Report]", "Clienti", "Ovunque"}));
    EXPECT_EQ(names(top[0].children), (std::vector<std::string>{"[Mensili]"}));
    EXPECT_EQ(names(top[0].children[0].children), (std::vector<std::string>{"Totali"}));
    EXPECT_EQ(top[1].tag(), "q" + mine.id.text());

    // The search trims its text, ignores case and looks into the statement: "customers" occurs in
    // the SQL of Clienti, not in its name.
    model.setSearch("  CUSTOMERS ");
    EXPECT_EQ(names(model.displayedNodes()), (std::vector<std::string>{"Clienti"}));
    model.setSearch("");

    // Dropped onto the monthly folder: the saved queries of this window move, other texts do not.
    EXPECT_EQ(SavedQueriesModel::dragText(top[2]).toStdString(), savedQueryDragText(everywhere.id));
    // Plain SQL, a folder's name and a well-formed drag text with an unknown id are all refused,
    // and the false result tells the caller that nothing was taken.
    EXPECT_FALSE(model.handleDrop({"SELECT 1", "Report", QString::fromStdString(savedQueryDragText(Uuid::random()))}, monthly.id));
    // The nodes in top were copied before the search, so index 2 is still Ovunque. Its move leaves
    // two nodes at the top level.
    ASSERT_TRUE(model.handleDrop({SavedQueriesModel::dragText(top[2])}, monthly.id));
    PELMAR_WAIT_UNTIL(model.displayedNodes().size() == 2, 5000);
    EXPECT_EQ(names(model.displayedNodes()[0].children[0].children), (std::vector<std::string>{"Ovunque", "Totali"}));

    // No parent puts the folder at the top level, which becomes Archivio, Report, Clienti. The
    // indexes used from here on rely on that order.
    model.createFolder(std::nullopt, "Archivio");
    PELMAR_WAIT_UNTIL(model.folders().size() == 3, 5000);
    // Index 2 is Clienti; the new name is stored trimmed.
    model.rename(model.displayedNodes()[2], "  Nuovo nome ");
    PELMAR_WAIT_UNTIL(names(model.displayedNodes())[2] == "Nuovo nome", 5000);

    // Deleting a folder moves its contents up.
    model.remove(model.displayedNodes()[1]); // Report
    PELMAR_WAIT_UNTIL(model.folders().size() == 2, 5000);
    // Mensili has taken the place of its deleted parent, and it still sorts among the folders,
    // ahead of the query.
    EXPECT_EQ(names(model.displayedNodes()), (std::vector<std::string>{"[Archivio]", "[Mensili]", "Nuovo nome"}));
    // The same call on a query node deletes the query, which leaves Ovunque and Totali.
    model.remove(model.displayedNodes()[2]);
    PELMAR_WAIT_UNTIL(model.queries().size() == 2, 5000);
    EXPECT_TRUE(model.problem().isEmpty());

    // Switching database brings in "Altro database" beside the two queries bound to none, so the
    // count goes from two to three.
    model.setDatabase("crm");
    PELMAR_WAIT_UNTIL(model.footer() == "3 query", 5000);
    (void)totals;
}

TEST_F(SavedFixture, PanelShowsTheTreeAndMovesADroppedQuery)
{
    // The store is still empty here, so this panel must show its placeholder. It is shown first
    // because a child widget is not visible until its window is.
    SavedQueriesModel empty(*app, here, "shop");
    SavedQueriesPanel blank(empty);
    blank.show();
    EXPECT_TRUE(blank.findChild<QLabel *>("saved.empty")->isVisible());

    SavedQueryFolder reports{Uuid::random(), std::nullopt, "Report"};
    ASSERT_TRUE(app->queryLibrary()->saveFolder(reports));
    SavedQuery loose = add("Sciolta", "SELECT 1");
    SavedQueriesModel model(*app, here, "shop");
    SavedQueriesPanel panel(model);
    panel.show();
    auto *tree = panel.findChild<QTreeWidget *>("saved.tree");
    // One folder and one loose query make two rows, the folder at index 0 and the query at index
    // 1.
    PELMAR_WAIT_UNTIL(tree->topLevelItemCount() == 2, 5000);
    EXPECT_EQ(panel.findChild<QLabel *>("saved.footer")->text(), "1 query");

    // The query's row dragged out and dropped onto the folder row.
    QTreeWidgetItem *row = tree->topLevelItem(1);
    EXPECT_EQ(row->text(0), "Sciolta");
    // The caller owns the mime data that the model creates, hence the unique pointer.
    std::unique_ptr<QMimeData> drag(tree->model()->mimeData({tree->model()->index(1, 0)}));
    EXPECT_EQ(drag->text().toStdString(), savedQueryDragText(loose.id));
    // Row and column -1 with a valid parent mean a drop on the item itself, not between rows.
    ASSERT_TRUE(tree->model()->dropMimeData(drag.get(), Qt::MoveAction, -1, -1, tree->model()->index(0, 0)));
    // The top-level count is tested first so that item 0 is there when its children are counted.
    PELMAR_WAIT_UNTIL(tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() == 1, 5000);
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Sciolta");

    // The word matches the statement "SELECT 1". A search lists its hits without their folders, so
    // the query appears at the top level, and it does so at once, with no wait.
    panel.findChild<QLineEdit *>("saved.search")->setText("select");
    EXPECT_EQ(tree->topLevelItemCount(), 1);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Sciolta");
}

} // namespace
