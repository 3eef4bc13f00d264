// A transaction opened by hand in a query tab, on the real PostgreSQL and MariaDB: typed as
// "BEGIN; UPDATE …" on one line and run with the Run button from the caret at its end, the change
// stays uncommitted; the quit asks about the open transaction naming its window and tab, "Annulla"
// keeps it open, and quitting by losing it ends the program with the server's row as it was. A
// BEGIN ended, commented out or outside the selection is not taken along.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/editor/sql_editor_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/workspace/pending_work.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

enum class Server { postgres, mariadb };

class TransactionJourney : public Journey, public ::testing::WithParamInterface<Server> {
protected:
    void SetUp() override
    {
        if (GetParam() == Server::postgres)
            PELMAR_REQUIRE_ENV("PG_HOST");
        else
            PELMAR_REQUIRE_ENV("MYSQL_HOST");
        m_table = "journey_txn_" + Uuid::random().lowercaseText().substr(0, 8);
        client("CREATE TABLE " + m_table + " (id int PRIMARY KEY, item varchar(20))");
        client("INSERT INTO " + m_table + " VALUES (1, 'pane'), (2, 'latte')");
        ASSERT_FALSE(HasFailure());
        Journey::SetUp();
    }
    void TearDown() override
    {
        Journey::TearDown();
        if (!m_table.empty())
            client("DROP TABLE IF EXISTS " + m_table);
    }

    std::string client(const std::string &sql)
    {
        return GetParam() == Server::postgres ? psql(sql) : mariadb(test::env("MYSQL_DB"), sql);
    }
    std::string items() { return client("SELECT item FROM " + m_table + " ORDER BY id"); }

    // The test server saved in the library as "Negozio", its password in the secret store.
    ConnectionProfile savedShop()
    {
        if (GetParam() == Server::postgres)
            return savedPostgres();
        ConnectionProfile shop;
        shop.id = Uuid::random();
        shop.name = "Negozio";
        shop.engine = DatabaseEngine::mariadb;
        shop.host = test::env("MYSQL_HOST");
        shop.port = test::envPort("MYSQL_PORT");
        shop.username = test::env("MYSQL_NATIVE_USER");
        shop.database = test::env("MYSQL_DB");
        shop.tls = TLSMode::disabled;
        model().library().saveConnection(shop);
        EXPECT_TRUE(
            model().keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(shop.id)).hasValue());
        return shop;
    }

    // The saved server's window opened from the library, and the query tab it shows.
    void openWithTab(const ConnectionProfile &shop, QWidget *&workspace, app::QueryTabView *&tab)
    {
        workspace = openFromLibrary(shop);
        ASSERT_NE(workspace, nullptr);
        ASSERT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }));
    }

    std::string m_table;
};

TEST_P(TransactionJourney, TheQuitAsksAboutTheOpenTransactionAndLosingItCommitsNothing)
{
    const ConnectionProfile shop = savedShop();
    QWidget *workspace = nullptr;
    app::QueryTabView *tab = nullptr;
    ASSERT_NO_FATAL_FAILURE(openWithTab(shop, workspace, tab));
    const std::string begin = GetParam() == Server::postgres ? "BEGIN" : "START TRANSACTION";
    tab->editor()->setFocus();
    QTest::keyClicks(tab->editor(),
                     QString::fromStdString(begin + "; UPDATE " + m_table + " SET item = 'burro' WHERE id = 1"));
    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !tab->model()->isRunning() && tab->model()->lastSummary(); }, 20000))
        << "the run's end";
    EXPECT_EQ(items(), "pane\nlatte") << "the UPDATE ran inside the transaction its text opens";

    // What the quit asks, as the shell asks it: the transaction, in its window and tab.
    const auto question = app::pendingWorkQuestion(shell().pendingWork(), app::PendingWorkOccasion::quit);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->message.toStdString(), "Una transazione aperta non è stata confermata con COMMIT. Dove: «" +
                                                   workspace->windowTitle().toStdString() + "» («" +
                                                   tab->model()->title().toStdString() + "»).");
    EXPECT_EQ(question->confirm, "Esci e perdi la transazione");

    // Ctrl+Q asks, with those texts; "Annulla" keeps the window and the transaction, still
    // uncommitted.
    bool asked = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible() || box->objectName() != QStringLiteral("shell.quitQuestion"))
                continue;
            poll.stop();
            EXPECT_EQ(box->text(), question->message);
            EXPECT_EQ(box->informativeText(), question->informative);
            snapshot(box, std::string("transaction-01-quit-question-") +
                              (GetParam() == Server::postgres ? "postgresql" : "mariadb"));
            for (QAbstractButton *button : box->buttons())
                if (button->text() == QStringLiteral("Annulla")) {
                    asked = true;
                    button->click();
                }
            return;
        }
    });
    poll.start();
    ASSERT_TRUE(pressKeys(workspace, QKeySequence(Qt::CTRL | Qt::Key_Q)));
    ASSERT_TRUE(waitFor([&] { return asked; }, 5000)) << "the quit question";
    EXPECT_TRUE(workspace->isVisible());
    EXPECT_EQ(shell().pendingWork().openTransactions, 1);
    EXPECT_EQ(items(), "pane\nlatte");

    // Losing it: the program ends, the server rolls the transaction back with the connection.
    EXPECT_TRUE(quitAnswering(QStringLiteral("Esci e perdi la transazione"))) << "the quit question";
    EXPECT_EQ(items(), "pane\nlatte");
    workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    EXPECT_TRUE(shell().pendingWork().isEmpty());
}

// Run from the caret takes a BEGIN of the text along only when it is still open where the caret's
// statement stands: one ended before it, one only in a comment, a selection (which runs what it
// holds) and a text without any leave the statement to be committed by itself, while a ROLLBACK
// TO a savepoint or a COMMIT AND CHAIN between them ends nothing.
TEST_P(TransactionJourney, RunFromTheCaretTakesAlongOnlyABeginStillOpenBeforeIt)
{
    const ConnectionProfile shop = savedShop();
    QWidget *workspace = nullptr;
    app::QueryTabView *tab = nullptr;
    ASSERT_NO_FATAL_FAILURE(openWithTab(shop, workspace, tab));
    app::QueryModel &model = *tab->model();
    const std::string begin = GetParam() == Server::postgres ? "BEGIN" : "START TRANSACTION";
    const std::string update = "UPDATE " + m_table + " SET item = 'burro' WHERE id = 1";
    const auto runAt = [&](const std::string &text, std::optional<UTF16Range> selection) {
        const QString typed = QString::fromStdString(text);
        model.setEditorText(typed);
        model.setSelectedRange(selection.value_or(UTF16Range{typed.size(), 0}));
        model.runCurrent();
        return waitFor([&] { return !model.isRunning(); }, 20000);
    };
    struct Case {
        std::string text;
        bool selectUpdate;
        bool stillOpen;
    };
    const Case cases[] = {
        {update, false, false},
        {begin + "; COMMIT; " + update, false, false},
        {"-- " + begin + "\n" + update, false, false},
        {begin + "; " + update, true, false},
        {begin + "; SAVEPOINT s; ROLLBACK TO SAVEPOINT s; " + update, false, true},
        // A chained end leaves the next transaction open; AND NO CHAIN does not.
        {begin + "; COMMIT AND CHAIN; " + update, false, true},
        {begin + "; ROLLBACK WORK AND CHAIN; " + update, false, true},
        {begin + "; COMMIT AND NO CHAIN; " + update, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<UTF16Range> selection;
        if (c.selectUpdate)
            selection = UTF16Range{std::int64_t(c.text.size() - update.size()), std::int64_t(update.size())};
        ASSERT_TRUE(runAt(c.text, selection)) << "the run's end";
        EXPECT_EQ(shell().pendingWork().openTransactions, c.stillOpen ? 1 : 0);
        EXPECT_EQ(items(), c.stillOpen ? "pane\nlatte" : "burro\nlatte");
        if (c.stillOpen) {
            ASSERT_TRUE(runAt("ROLLBACK", std::nullopt));
        }
        client("UPDATE " + m_table + " SET item = 'pane' WHERE id = 1");
    }

    // Run by hand inside the user's transaction, a chained COMMIT leaves the next one open, and
    // pending: the server says so.
    for (const char *chained : {"COMMIT AND CHAIN", "ROLLBACK AND CHAIN"}) {
        SCOPED_TRACE(chained);
        ASSERT_TRUE(runAt(begin, std::nullopt));
        ASSERT_TRUE(runAt(chained, std::nullopt));
        EXPECT_EQ(shell().pendingWork().openTransactions, 1);
        ASSERT_TRUE(runAt("ROLLBACK", std::nullopt));
        EXPECT_EQ(shell().pendingWork().openTransactions, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TransactionJourney, ::testing::Values(Server::postgres, Server::mariadb),
                         [](const ::testing::TestParamInfo<Server> &info) {
                             return info.param == Server::postgres ? std::string("PostgreSQL") : std::string("MariaDB");
                         });

} // namespace
} // namespace pelmar::journeys
