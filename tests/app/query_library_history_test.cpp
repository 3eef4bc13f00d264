// The history page's model over a real query store: this connection or all, search, saved names,
// empty texts, following the store's changes, deleting and clearing, and a failed clear shown.
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>

#include "app/query_library/history_panel.h"
#include "app/query_library/history_panel_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Fixed ids, which record() also uses to choose the connection's name. parse gives an optional,
// read here without a check, so the text must stay a valid id.
const Uuid here = *Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const Uuid there = *Uuid::parse("BBBBBBBB-0000-4000-8000-000000000002");

struct HistoryFixture : ::testing::Test {
    QTemporaryDir home;
    // Declared after home, so it is destroyed before the directory holding its files is removed.
    std::unique_ptr<AppModel> app;
    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // "at" is a number of seconds added to a fixed moment, so a larger one is newer and the order
    // of the list does not depend on the clock.
    void record(const std::string &statement, Uuid connection, int at, std::string database = "shop")
    {
        HistoryRecording run;
        run.statement = statement;
        run.connectionID = connection;
        run.connectionName = connection == here ? "Qui" : "Altrove";
        run.database = std::move(database);
        run.executedAt = Timestamp::fromUnixSeconds(1700000000 + at);
        // A failure here leaves only this helper; the test goes on, and its waits for rows then
        // fail.
        ASSERT_TRUE(app->queryLibrary()->record(run));
    }
};

// Keeps the model's order, newest first, so a comparison checks the order as well as the content.
std::vector<std::string> statements(const HistoryPanelModel &model)
{
    std::vector<std::string> out;
    for (const auto &row : model.rows())
        out.push_back(row.entry.statement);
    return out;
}

TEST_F(HistoryFixture, ListsSearchesFollowsTheStoreAndClears)
{
    record("SELECT * FROM orders", here, 1);
    // The only entry with the database "crm"; the search further down relies on that.
    record("SELECT * FROM users", here, 2, "crm");
    record("DELETE FROM carts", there, 3);
    // Has the same text as the first recorded statement, which was recorded without any saved
    // query's id.
    ASSERT_TRUE(
        app->queryLibrary()->save(SavedQuery{Uuid::random(), std::nullopt, "Ordini", "SELECT * FROM orders", here,
                                             std::nullopt, std::nullopt, Timestamp::now(), Timestamp::now()}));

    HistoryPanelModel model(*app, here, true);
    PELMAR_WAIT_UNTIL(model.rows().size() == 2, 5000);
    EXPECT_EQ(statements(model), (std::vector<std::string>{"SELECT * FROM users", "SELECT * FROM orders"}));
    EXPECT_FALSE(model.rows()[0].savedName);
    // The name is found through the equal text, as the entry carries no link of its own.
    EXPECT_EQ(model.rows()[1].savedName, "Ordini");
    EXPECT_FALSE(model.rows()[1].showsConnection);

    model.setAllConnections(true);
    PELMAR_WAIT_UNTIL(model.rows().size() == 3, 5000);
    // The connection's name is shown once rows of several connections are mixed; above, with one
    // connection, it was not.
    EXPECT_TRUE(model.rows()[0].showsConnection);
    // The choice of scope is kept in the app's settings, beyond the life of this model.
    EXPECT_EQ(app->settings().boolean("historyAllConnections"), true);

    // A statement recorded elsewhere shows up without a reload asked for.
    record("SELECT 42", there, 4);
    PELMAR_WAIT_UNTIL(model.rows().size() == 4, 5000);

    // No statement contains these letters, so the match comes from the database name "crm", and
    // without regard to case.
    model.setSearch("CRM");
    PELMAR_WAIT_UNTIL(model.rows().size() == 1, 5000);
    EXPECT_EQ(model.rows()[0].entry.statement, "SELECT * FROM users");
    model.setSearch("nulla di simile");
    PELMAR_WAIT_UNTIL(model.rows().empty(), 5000);
    EXPECT_EQ(model.emptyTitle(), "Nessun risultato");
    EXPECT_EQ(model.emptyDescription(), "Nessuna istruzione contiene «nulla di simile».");
    EXPECT_FALSE(model.clearEnabled());
    model.setSearch("");
    PELMAR_WAIT_UNTIL(model.rows().size() == 4, 5000);

    // Row 0 is "SELECT 42", recorded last and on the other connection. That leaves two entries
    // here and one there, the counts the next checks expect.
    model.deleteEntry(model.rows()[0].entry.id);
    PELMAR_WAIT_UNTIL(model.rows().size() == 3, 5000);

    model.setAllConnections(false);
    PELMAR_WAIT_UNTIL(model.rows().size() == 2, 5000);
    model.clear(); // this connection only
    PELMAR_WAIT_UNTIL(model.rows().empty(), 5000);
    EXPECT_TRUE(model.problem().isEmpty());
    EXPECT_EQ(model.emptyTitle(), "Nessuna query");
    // "DELETE FROM carts" is still stored: clearing one connection leaves the others alone.
    EXPECT_EQ(app->queryLibrary()->searchHistory(there, "", -1).value().size(), 1u);

    // The last argument says whether the connection keeps history; when it does not, the empty
    // page says so and where to change it.
    HistoryPanelModel off(*app, here, false);
    EXPECT_EQ(off.emptyDescription(), "La cronologia è disattivata per questo database (Modifica database → Opzioni).");
}

TEST_F(HistoryFixture, AClearThatFailsIsShownAndKeepsTheRows)
{
    record("SELECT 1", here, 1);
    HistoryPanelModel model(*app, here, true);
    PELMAR_WAIT_UNTIL(model.rows().size() == 1, 5000);
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "queries.sqlite";
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the model's clear cannot write while this
    // second connection holds it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    model.clear();
    // The long limit leaves room for a store that waits on the lock before giving up.
    PELMAR_WAIT_UNTIL(!model.problem().isEmpty(), 15000);
    EXPECT_TRUE(model.problem().contains("non è stata svuotata")) << model.problem().toStdString();
    // The lock is released before the pool is waited for: a retry could now succeed and would
    // remove the row, so the row still being there shows that none was made.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    PELMAR_WAIT_FOR_POOL(20000); // nothing tries again
    EXPECT_EQ(model.rows().size(), 1u);
    EXPECT_FALSE(model.problem().isEmpty());
}

TEST_F(HistoryFixture, PanelSearchesAndDragsTheStatement)
{
    record("SELECT * FROM orders", here, 1);
    record("SELECT * FROM users", here, 2);
    record("DELETE FROM carts", there, 3);
    HistoryPanelModel model(*app, here, true);
    HistoryPanel panel(model);
    panel.show();
    auto *list = panel.findChild<QListWidget *>("history.list");
    PELMAR_WAIT_UNTIL(list->count() == 2, 5000);
    EXPECT_EQ(list->item(0)->text(), "SELECT * FROM users");
    // The data a drag of row 1, the older statement, would carry. mimeData hands over ownership,
    // hence the unique_ptr.
    std::unique_ptr<QMimeData> drag(list->model()->mimeData({list->model()->index(1, 0)}));
    ASSERT_TRUE(drag);
    EXPECT_EQ(drag->text(), "SELECT * FROM orders");

    // Index 1 is the scope of all connections, which adds the third entry.
    panel.findChild<QComboBox *>("history.scope")->setCurrentIndex(1);
    PELMAR_WAIT_UNTIL(list->count() == 3, 5000);
    panel.findChild<QLineEdit *>("history.search")->setText("zzz");
    auto *empty = panel.findChild<QLabel *>("history.empty");
    PELMAR_WAIT_UNTIL(empty->isVisible(), 5000);
    EXPECT_TRUE(empty->text().contains("Nessun risultato"));
    EXPECT_FALSE(list->isVisible());
}

} // namespace

// A history line's row count agrees with its noun at one and counts in the one number format.
TEST(HistoryDetails, TheRowCountAgreesWithItsNoun)
{
    // Both times are fixed, 100 seconds apart, so the text does not depend on when the test runs.
    const Timestamp now = Timestamp::fromUnixSeconds(1700000100);
    // Only 1 takes the singular, zero included among the plurals, and 12000 shows the dot between
    // thousands.
    const std::pair<std::int64_t, const char *> cases[] = {
        {0, "0 righe"}, {1, "1 riga"}, {2, "2 righe"}, {12000, "12.000 righe"}};
    for (const auto &[count, expected] : cases) {
        HistoryRowData row;
        row.entry.executedAt = Timestamp::fromUnixSeconds(1700000000);
        row.entry.rowCount = count;
        // The details are parts joined by two spaces. Split and compared whole, "2 righe" cannot
        // be taken for the end of "12 righe".
        const QStringList items = HistoryPanelModel::detailsText(row, now).split(QStringLiteral("  "));
        EXPECT_TRUE(items.contains(QString::fromUtf8(expected))) << HistoryPanelModel::detailsText(row, now).toStdString();
    }
}
