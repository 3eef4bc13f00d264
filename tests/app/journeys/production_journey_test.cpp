// A production database: dropping a table from the object tree asks for the table's name, a wrong
// name leaves the table, the right one unlocks the window, the safety copy comes first, and the
// copy, found through the change log's "Copie di sicurezza" and run with psql, puts the table back
// as it was. An UPDATE without WHERE from a query tab asks to unlock with the danger spelled out, a
// refusal leaves the rows, the unlock copies the table before the write, and the copy puts the
// rows back. The server is read with psql.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

#include "app/editor/sql_editor_view.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/table_browser/object_tree_model.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

class ProductionJourney : public PostgresJourney {
protected:
    // The query tab of the window of `shop`, opened from the library, with `statement` typed in
    // it; null when the window or its tab did not come.
    app::QueryTabView *typedInShop(const ConnectionProfile &shop, const std::string &statement, QWidget *&workspace)
    {
        workspace = openFromLibrary(shop);
        app::QueryTabView *tab = nullptr;
        if (!workspace || !waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }))
            return nullptr;
        tab->editor()->setFocus();
        QTest::keyClicks(tab->editor(), QString::fromStdString(statement));
        return tab;
    }

    // The copies in the folder that the change log's "Copie di sicurezza" opens.
    static std::vector<std::filesystem::path> safetyCopies(QWidget *workspace)
    {
        const std::filesystem::path folder = openSafetyCopiesFolder(workspace);
        EXPECT_FALSE(folder.empty()) << "the safety copies' folder opened";
        return folder.empty() ? std::vector<std::filesystem::path>() : filesIn(folder);
    }

    void askToDrop(QTreeView *tree, const QModelIndex &row)
    {
        bool chosen = false, ran = false;
        chooseInNextMenu(app::ObjectTreeModel::dropEntryText(DBObjectKind::table), &chosen);
        tree->scrollTo(row);
        rightClick(tree->viewport(), tree->visualRect(row).center());
        ASSERT_TRUE(waitFor([&] { return chosen; }, 5000)) << "the drop entry";
        answerNextMessageBox(QStringLiteral("objectTree.confirmation"), QStringLiteral("Esegui"), &ran);
        ASSERT_TRUE(waitFor([&] { return ran; }, 20000)) << "the confirmation";
    }
};

TEST_F(ProductionJourney, DropAsksTheNameUnlocksCopiesAndTheCopyRestores)
{
    const std::string table =
        scratchTable("journey_prod_", "id int PRIMARY KEY, item text", "(1, 'pane'), (2, 'latte')");
    ASSERT_FALSE(HasFailure());
    const auto exists = [&] { return psql("SELECT count(*) FROM pg_tables WHERE tablename = '" + table + "'") == "1"; };

    const ConnectionProfile shop = savedPostgres(ConnectionEnvironment::production);

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    QModelIndex row;
    QTreeView *tree = objectTreeWith(workspace, QString::fromStdString(table), row);
    ASSERT_NE(tree, nullptr) << "the table in the object tree";

    // A wrong name: the table stays.
    askToDrop(tree, row);
    QDialog *prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    auto *name = prompt->findChild<QLineEdit *>(QStringLiteral("writeGuard.name"));
    ASSERT_NE(name, nullptr) << "the production question asks for the table's name";
    typeInto(name, QStringLiteral("ordini"));
    snapshot(prompt, "production-01-typed-name");
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shownGuardPrompt() == nullptr; }, 5000)) << "a wrong name ends the question";
    EXPECT_TRUE(exists());

    // The right name, then the unlock of the window: the copy first, then the drop.
    ASSERT_TRUE(waitFor([&] { return (row = rowNamed(tree->model(), QString::fromStdString(table))).isValid(); }));
    askToDrop(tree, row);
    prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    name = prompt->findChild<QLineEdit *>(QStringLiteral("writeGuard.name"));
    ASSERT_NE(name, nullptr);
    typeInto(name, QString::fromStdString(table));
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] {
            if (QDialog *next = shownGuardPrompt();
                next && next != prompt && !next->findChild<QLineEdit *>(QStringLiteral("writeGuard.name")))
                QTest::mouseClick(next->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
            return !exists();
        },
        20000))
        << "the table dropped after the unlock";

    // The copy is a script of the table: psql runs it and the table is back with its rows.
    const std::vector<std::filesystem::path> copies = safetyCopies(workspace);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.front().extension(), ".sql");
    psqlFile(copies.front());
    EXPECT_TRUE(exists());
    EXPECT_EQ(psql("SELECT id, item FROM " + table + " ORDER BY id"), "1|pane\n2|latte");
}

TEST_F(ProductionJourney, UpdateWithoutWhereFromAQueryTabAsksCopiesFirstAndTheCopyRestores)
{
    const std::string table = scratchTable("journey_prices_", "id int PRIMARY KEY, item text, price int",
                                           "(1, 'pane', 3), (2, 'latte', 2), (3, 'uova', 4)");
    ASSERT_FALSE(HasFailure());
    const auto prices = [&] { return psql("SELECT string_agg(price::text, ',' ORDER BY id) FROM " + table); };
    const ConnectionProfile shop = savedPostgres(ConnectionEnvironment::production);

    QWidget *workspace = nullptr;
    app::QueryTabView *tab = typedInShop(shop, "UPDATE " + table + " SET price = 0", workspace);
    ASSERT_NE(tab, nullptr);

    // The run asks to unlock the window and says what the statement does to the whole table;
    // "Annulla" leaves the rows and makes no copy.
    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    QDialog *prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->findChild<QLineEdit *>(QStringLiteral("writeGuard.name")), nullptr);
    const QString message = prompt->findChild<QLabel *>(QStringLiteral("writeGuard.message"))->text();
    EXPECT_NE(message.indexOf(QString::fromStdString("«" + table + "»: circa 3 righe.")), -1) << message.toStdString();
    EXPECT_NE(message.indexOf(QStringLiteral("UPDATE ")), -1);
    snapshot(prompt, "production-02-update-asks");
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shownGuardPrompt() == nullptr; }, 5000));
    EXPECT_FALSE(tab->model()->isRunning());
    EXPECT_EQ(prices(), "3,2,4");
    EXPECT_TRUE(safetyCopies(workspace).empty());

    // "Sblocca ed esegui": the copy is made first, the run names it, then the rows change.
    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return prices() == "0,0,0" && !tab->model()->isRunning(); }, 20000)) << prices();
    const std::vector<std::filesystem::path> copies = safetyCopies(workspace);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return tab->messagesList()->count() >= 1; }, 5000));
    EXPECT_EQ(tab->messagesList()->text(0),
              QStringLiteral("Copia di sicurezza salvata: ") + QString::fromStdString(copies.front().string()));
    snapshot(workspace, "production-03-update-ran-after-its-copy");

    // Unlocked, the window still asks before a statement that changes the whole table.
    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->findChild<QLabel *>(QStringLiteral("writeGuard.title"))->text(), "Modificare un'intera tabella?");
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shownGuardPrompt() == nullptr; }, 5000));
    EXPECT_EQ(safetyCopies(workspace), copies);

    // The copy holds the rows as they were before the write: psql runs it.
    psqlFile(copies.front());
    EXPECT_EQ(psql("SELECT id, item, price FROM " + table + " ORDER BY id"), "1|pane|3\n2|latte|2\n3|uova|4");
}

// A function that deletes reads like a SELECT: under the lock it runs in the server's read-only
// form, the server refuses it, the refusal offers the unlock, "Annulla" leaves the rows, and the
// unlock runs it again.
TEST_F(ProductionJourney, AFunctionThatDeletesIsRefusedUnderTheLockAndOffersTheUnlock)
{
    const std::string table = scratchTable("journey_wipe_", "id int PRIMARY KEY", "(1), (2), (3)");
    ASSERT_FALSE(HasFailure());
    const std::string function = table + "_wipe";
    scratchFunction(function, "RETURNS int LANGUAGE sql AS 'DELETE FROM " + table + "; SELECT 0'");
    const auto rows = [&] { return psql("SELECT count(*) FROM " + table); };
    const ConnectionProfile shop = savedPostgres(ConnectionEnvironment::production);

    QWidget *workspace = nullptr;
    app::QueryTabView *tab = typedInShop(shop, "SELECT " + function + "()", workspace);
    ASSERT_NE(tab, nullptr);

    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    QDialog *prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr) << "the refusal offers the unlock";
    EXPECT_EQ(rows(), "3");
    const QString message = prompt->findChild<QLabel *>(QStringLiteral("writeGuard.message"))->text();
    EXPECT_NE(message.indexOf(QString::fromStdString("«" + function + "», che modifica il server")), -1)
        << message.toStdString();
    EXPECT_EQ(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm"))->text(), "Sblocca ed esegui");
    snapshot(prompt, "production-04-function-refused-offers-unlock");
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.cancel")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shownGuardPrompt() == nullptr && !tab->model()->isRunning(); }, 5000));
    EXPECT_EQ(rows(), "3");

    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    prompt = guardPrompt();
    ASSERT_NE(prompt, nullptr);
    QTest::mouseClick(prompt->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return rows() == "0" && !tab->model()->isRunning(); }, 20000)) << rows();
}

} // namespace
} // namespace pelmar::journeys
