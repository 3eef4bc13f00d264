// A link given to the running program: `pelmar-desktop 'pelmar://open?name=…&sql=…'` started
// beside it hands the link over, the library asks first, and the SQL opens in a new query tab of
// the connection's window without running; a second link adds a tab of its own beside the first.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/editor/sql_editor_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/kit/window_registry.h"
#include "app/database_window/workspace_tab_bar.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

class LinkJourney : public Journey {
protected:
    // The link's question in the library, once it is there.
    static QMessageBox *linkQuestion(QWidget *library)
    {
        QMessageBox *confirm = nullptr;
        waitFor([&] {
            return (confirm = visibleChild<QMessageBox>(library, QStringLiteral("library.linkConfirm"))) != nullptr;
        });
        return confirm;
    }

    // The window's query tab whose statement reads `text`, or null.
    static app::QueryTabView *tabWith(QWidget *workspace, const QString &text)
    {
        for (auto *tab : workspace->findChildren<app::QueryTabView *>())
            if (tab->model()->text() == text)
                return tab;
        return nullptr;
    }
};

TEST_F(LinkJourney, OpenLinkAsksThenPutsTheSQLInANewTabUnrun)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio";
    shop.engine = DatabaseEngine::postgresql;
    shop.host = test::env("PG_HOST");
    shop.port = test::envPort("PG_PORT");
    shop.username = test::env("PG_TRUST_USER");
    shop.database = test::env("PG_DB");
    shop.tls = TLSMode::disabled;
    model().library().saveConnection(shop);
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);

    // The second start hands the link to this program and ends.
    handToRunningProgram(QStringLiteral("pelmar://open?name=Negozio&sql=SELECT%2042%20AS%20risposta"));
    ASSERT_FALSE(HasFatalFailure());

    // Asked first; nothing connects before the answer.
    QMessageBox *confirm = linkQuestion(library);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(shell().windows().window(app::WindowKind::workspace, shop.id), nullptr);
    snapshot(confirm, "link-01-confirm");
    QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("library.linkConfirmGo")), Qt::LeftButton);

    // The window of the connection with the statement in a tab of its own, not run.
    QWidget *workspace = waitForWindow(app::WindowKind::workspace, shop.id);
    ASSERT_NE(workspace, nullptr);
    app::QueryTabView *linked = nullptr;
    ASSERT_TRUE(waitFor(
        [&] { return (linked = tabWith(workspace, QStringLiteral("SELECT 42 AS risposta"))) != nullptr; }, 20000));
    EXPECT_FALSE(linked->model()->isRunning());
    EXPECT_TRUE(linked->model()->results().empty());
    ASSERT_TRUE(waitFor([&] { return linked->isVisible(); }));
    EXPECT_EQ(linked->editor()->sql(), "SELECT 42 AS risposta");
    snapshot(workspace, "link-02-sql-in-a-new-tab");
    auto *strip = visibleChild<app::WorkspaceTabBar>(workspace, QStringLiteral("sqlWorkspace.tabs"));
    ASSERT_NE(strip, nullptr);
    const int tabs = strip->count();
    ASSERT_GE(tabs, 1);
    // Marked as the link's, as its confirmation promised.
    EXPECT_EQ(strip->tabText(strip->currentIndex()), "Da un collegamento");

    // A second link while the window is open: asked again, then one more tab, selected, with the
    // new statement; the first link's tab keeps its own.
    handToRunningProgram(QStringLiteral("pelmar://open?name=Negozio&sql=SELECT%2043%20AS%20altra"));
    ASSERT_FALSE(HasFatalFailure());
    confirm = linkQuestion(library);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(strip->count(), tabs);
    QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("library.linkConfirmGo")), Qt::LeftButton);
    app::QueryTabView *again = nullptr;
    ASSERT_TRUE(
        waitFor([&] { return (again = tabWith(workspace, QStringLiteral("SELECT 43 AS altra"))) != nullptr; }, 20000));
    ASSERT_TRUE(waitFor([&] { return strip->count() == tabs + 1 && again->isVisible(); }, 5000)) << strip->count();
    EXPECT_NE(again, linked);
    EXPECT_EQ(linked->model()->text(), "SELECT 42 AS risposta");
    EXPECT_FALSE(again->model()->isRunning());
    EXPECT_TRUE(again->model()->results().empty());
}

// A hostile link handed to the real program: markup in the user name and the path would hide the
// real host behind a look-alike. The confirmation reads back as plain text, names the server as
// the link does on a line of its own, and a name with markup in a problem stays literal.
TEST_F(LinkJourney, AHostileLinkShowsItsRealHostAsPlainText)
{
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    const QString user = QStringLiteral("<span style=\"font-size:1px;color:#282A36\">");
    const QString path = QStringLiteral("</span>prod-db.corp.internal:5432/billing");
    const QString url = QStringLiteral("postgres://") + QString::fromLatin1(QUrl::toPercentEncoding(user)) +
                        QStringLiteral("@evil.example:6543/") + QString::fromLatin1(QUrl::toPercentEncoding(path));
    handToRunningProgram(QStringLiteral("pelmar://connect?url=") + QString::fromLatin1(QUrl::toPercentEncoding(url)));
    ASSERT_FALSE(HasFatalFailure());
    QMessageBox *confirm = linkQuestion(library);
    ASSERT_NE(confirm, nullptr);
    auto *details = confirm->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->textFormat(), Qt::PlainText);
    const QStringList lines = details->text().split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("Server: evil.example:6543"))) << details->text().toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Utente: «") + user + QStringLiteral("»"))) << details->text().toStdString();
    EXPECT_FALSE(details->text().contains(QStringLiteral("PostgreSQL · prod-db")));
    snapshot(confirm, "link-03-hostile-link");
    QTest::keyClick(confirm, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !visibleChild<QMessageBox>(library, QStringLiteral("library.linkConfirm")); }));
    EXPECT_TRUE(model().quickConnections().items().empty());

    handToRunningProgram(QStringLiteral("pelmar://open?name=Nessuno%20%3Cb%3Ebold%3C/b%3E"));
    ASSERT_FALSE(HasFatalFailure());
    QMessageBox *problem = nullptr;
    ASSERT_TRUE(waitFor(
        [&] { return (problem = visibleChild<QMessageBox>(library, QStringLiteral("library.linkProblem"))) != nullptr; }));
    auto *problemText = problem->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(problemText, nullptr);
    EXPECT_EQ(problemText->textFormat(), Qt::PlainText);
    EXPECT_EQ(problemText->text(), QStringLiteral("Nessun database si chiama «Nessuno <b>bold</b>»."));
    QTest::keyClick(problem, Qt::Key_Escape);
}

} // namespace
} // namespace pelmar::journeys
