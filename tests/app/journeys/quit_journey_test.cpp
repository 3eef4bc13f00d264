// Quitting with staged edits: the program asks, cancelling keeps the window and its edits; the
// pinned query tab comes back pinned in the window of the next start, an unpinned one does not.
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/query/result_edit_bar.h"
#include "app/database_window/workspace_tab_bar.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_view.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

// The journey's table, made before the program starts and dropped however the journey ends.
class QuitJourney : public Journey {
protected:
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("PG_HOST");
        m_table = "journey_quit_" + Uuid::random().lowercaseText().substr(0, 8);
        psql("CREATE TABLE " + m_table + " (id int PRIMARY KEY, item text)");
        psql("INSERT INTO " + m_table + " VALUES (1, 'pane'), (2, 'latte')");
        ASSERT_FALSE(HasFailure());
        Journey::SetUp();
    }
    void TearDown() override
    {
        Journey::TearDown();
        if (!m_table.empty())
            psql("DROP TABLE IF EXISTS " + m_table);
    }
    const std::string &table() const { return m_table; }

    // The query tabs of the window whose statement reads `text`.
    static std::vector<app::QueryTabView *> tabsWith(QWidget *workspace, const QString &text)
    {
        std::vector<app::QueryTabView *> found;
        for (auto *candidate : workspace->findChildren<app::QueryTabView *>())
            if (candidate->model()->text() == text)
                found.push_back(candidate);
        return found;
    }

    // The statement that reads the journey's table.
    QString statement() const { return QString::fromStdString("SELECT id, item FROM " + m_table + " ORDER BY id"); }

    // The connection's window opened from the library, its query tab with the table's rows read
    // and the first row's item edited to "burro" in the grid as a user does (double click, type,
    // Return), staged and not applied.
    void stageEdit(const ConnectionProfile &shop, QWidget *&workspace, app::QueryTabView *&tab)
    {
        ASSERT_FALSE(HasFailure());
        workspace = openFromLibrary(shop);
        ASSERT_NE(workspace, nullptr);
        const QString statement = this->statement();
        ASSERT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }));
        tab->editor()->setFocus();
        QTest::keyClicks(tab->editor(), statement);
        QTest::mouseClick(tab->runButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !tab->model()->isRunning() && tab->editBar()->isVisible(); }, 20000))
            << "an editable result";
        app::DataGridView *grid = tab->grid();
        // The grid takes the editor's news on its next turn of the event loop.
        QApplication::processEvents();
        const QModelIndex cell = grid->model()->index(0, 1);
        const QPoint at = grid->visualRect(cell).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
        QLineEdit *field = nullptr;
        ASSERT_TRUE(waitFor(
            [&] { return (field = grid->viewport()->findChild<QLineEdit *>()) != nullptr && field->isVisible(); },
            5000));
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("burro"));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return tab->editBar()->form() == 1; }, 5000));
        EXPECT_EQ(tab->editBar()->countLabel()->text(), "1 riga modificata");
    }

    // The journey's table opened from the object tree in its own tab, the first row's item edited
    // to "burro" in the tab's grid and staged.
    void stageEditInTableTab(const ConnectionProfile &shop, QWidget *&workspace, app::TableBrowserView *&tab)
    {
        ASSERT_FALSE(HasFailure());
        workspace = openFromLibrary(shop);
        ASSERT_NE(workspace, nullptr);
        QModelIndex item;
        QTreeView *tree = objectTreeWith(workspace, QString::fromStdString(m_table), item);
        ASSERT_NE(tree, nullptr) << "the table in the object tree";
        const QPoint at = tree->visualRect(item).center();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
        app::TableBrowserModel *table = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                tab = visibleChild<app::TableBrowserView>(workspace, QStringLiteral("tableBrowser"));
                table = tab ? dynamic_cast<app::TableBrowserModel *>(tab->grid()->provider()) : nullptr;
                return table && !table->isLoading() && table->rowCount() == 2 && table->isEditable();
            },
            20000))
            << "the table's tab with its rows";
        app::DataGridView *grid = tab->grid();
        const QPoint cell = grid->visualRect(grid->model()->index(0, 1)).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell);
        QLineEdit *field = nullptr;
        ASSERT_TRUE(waitFor([&] { return (field = visibleChild<QLineEdit>(grid->viewport(), {})) != nullptr; }, 5000));
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("burro"));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return table->pendingChangeCount() == 1; }, 5000)) << "the staged edit";
    }

private:
    std::string m_table;
};

TEST_F(QuitJourney, StagedEditsAskCancelKeepsThemAndPinnedTabsComeBack)
{
    const std::string &table = this->table();
    const ConnectionProfile shop = savedPostgres();
    const QString statement = this->statement();
    QWidget *workspace = nullptr;
    app::QueryTabView *tab = nullptr;
    stageEdit(shop, workspace, tab);
    if (HasFatalFailure())
        return;

    // Pinned from the tab strip's menu.
    auto *strip = visibleChild<app::WorkspaceTabBar>(workspace, QStringLiteral("sqlWorkspace.tabs"));
    ASSERT_NE(strip, nullptr);
    bool pinned = false;
    chooseInNextMenu(QStringLiteral("Fissa la scheda"), &pinned);
    rightClick(strip, strip->tabRect(0).center());
    ASSERT_TRUE(waitFor([&] { return pinned && strip->look(0).pinned; }, 5000));
    snapshot(workspace, "quit-01-staged-edit-pinned");

    // A second query tab from the strip's "+", left unpinned.
    const QString unpinned = QStringLiteral("SELECT 2 AS seconda");
    const int before = strip->count();
    auto *newQuery = visibleChild<QToolButton>(workspace, QStringLiteral("sqlWorkspace.newQuery"));
    ASSERT_NE(newQuery, nullptr);
    QTest::mouseClick(newQuery, Qt::LeftButton);
    app::QueryTabView *second = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            second = visibleChild<app::QueryTabView>(workspace, {});
            return strip->count() == before + 1 && second && second != tab;
        },
        5000))
        << "a new query tab";
    second->editor()->setFocus();
    QTest::keyClicks(second->editor(), unpinned);
    ASSERT_EQ(second->model()->text(), unpinned);
    EXPECT_FALSE(strip->look(strip->currentIndex()).pinned);

    // Quit (Ctrl+Q) asks; "Annulla" keeps the window and the edit.
    bool asked = false;
    answerNextMessageBox(QStringLiteral("shell.quitQuestion"), QStringLiteral("Annulla"), &asked);
    ASSERT_TRUE(pressKeys(workspace, QKeySequence(Qt::CTRL | Qt::Key_Q)));
    ASSERT_TRUE(waitFor([&] { return asked; }, 5000)) << "the quit question";
    EXPECT_TRUE(workspace->isVisible());
    EXPECT_EQ(tab->editBar()->countLabel()->text(), "1 riga modificata");
    EXPECT_EQ(psql("SELECT item FROM " + table + " WHERE id = 1"), "pane");

    // Back on the pinned tab, the edit discarded; the next start brings the pinned tab back, pinned
    // and with its statement, and not the unpinned one.
    QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(0).center());
    ASSERT_TRUE(waitFor([&] { return tab->isVisible(); }, 5000));
    QTest::mouseClick(tab->editBar()->discardButton(), Qt::LeftButton);
    restart();
    workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(waitFor([&] { return tabsWith(workspace, statement).size() == 1; }, 20000));
    strip = visibleChild<app::WorkspaceTabBar>(workspace, QStringLiteral("sqlWorkspace.tabs"));
    ASSERT_NE(strip, nullptr);
    int pinnedTabs = 0;
    for (int i = 0; i < strip->count(); ++i)
        pinnedTabs += strip->look(i).pinned ? 1 : 0;
    ASSERT_EQ(pinnedTabs, 1);
    ASSERT_TRUE(strip->look(0).pinned) << "pinned tabs come first";
    QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(0).center());
    app::QueryTabView *back = tabsWith(workspace, statement).front();
    ASSERT_TRUE(waitFor([&] { return back->isVisible(); }, 5000)) << "the pinned tab shows the statement";
    EXPECT_EQ(back->editor()->sql(), statement);
    EXPECT_TRUE(tabsWith(workspace, unpinned).empty()) << "the unpinned tab stays closed";
    snapshot(workspace, "quit-02-pinned-tab-restored");
}

TEST_F(QuitJourney, QuitLosingStagedEditEndsTheProgramAndWritesNothing)
{
    const std::string &table = this->table();
    const ConnectionProfile shop = savedPostgres();
    QWidget *workspace = nullptr;
    app::QueryTabView *tab = nullptr;
    stageEdit(shop, workspace, tab);
    if (HasFatalFailure())
        return;

    // "Esci e perdi le modifiche": the quit goes on to the program's end (a quit held by its
    // shut-down fails in the journey's guard) and the dropped edit never reaches the server.
    EXPECT_TRUE(quitAnswering(QStringLiteral("Esci e perdi le modifiche"))) << "the quit question";
    EXPECT_EQ(psql("SELECT item FROM " + table + " ORDER BY id"), "pane\nlatte");

    // The next start holds nothing of it.
    workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    EXPECT_TRUE(shell().pendingWork().isEmpty());
}


TEST_F(QuitJourney, CtrlQAsksWhereverFocusIsInATableTab)
{
    const ConnectionProfile shop = savedPostgres();
    QWidget *workspace = nullptr;
    app::TableBrowserView *tab = nullptr;
    stageEditInTableTab(shop, workspace, tab);
    if (HasFatalFailure())
        return;
    app::DataGridView *grid = tab->grid();
    const QPoint cell = grid->visualRect(grid->model()->index(1, 1)).center();

    // Where the keyboard's focus may be when the user presses Ctrl+Q; each place is reached as a
    // user reaches it and returns the widget that holds the focus then (null: none in the window).
    const std::vector<std::pair<const char *, std::function<QWidget *()>>> places = {
        {"the grid", [&]() -> QWidget * {
             QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell);
             return grid;
         }},
        {"the open editor of a cell", [&]() -> QWidget * {
             QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell);
             QLineEdit *field = nullptr;
             waitFor([&] { return (field = visibleChild<QLineEdit>(grid->viewport(), {})) != nullptr; }, 5000);
             return field;
         }},
        {"the object tree's filter", [&]() -> QWidget * {
             auto *filter = visibleChild<QLineEdit>(workspace, QStringLiteral("objectTree.filter"));
             if (filter)
                 QTest::mouseClick(filter, Qt::LeftButton);
             return filter;
         }},
        {"the object tree", [&]() -> QWidget * {
             auto *tree = visibleChild<QTreeView>(workspace, QStringLiteral("objectTree.list"));
             if (tree)
                 tree->setFocus(Qt::MouseFocusReason);
             return tree;
         }},
        {"the tab strip", [&]() -> QWidget * {
             auto *strip = visibleChild<app::WorkspaceTabBar>(workspace, QStringLiteral("sqlWorkspace.tabs"));
             if (strip)
                 strip->setFocus(Qt::TabFocusReason);
             return strip;
         }},
        {"nothing in the window", [&]() -> QWidget * {
             if (QWidget *focused = workspace->focusWidget())
                 focused->clearFocus();
             return nullptr;
         }},
    };
    for (const auto &[where, reach] : places) {
        SCOPED_TRACE(where);
        workspace->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(workspace, 5000));
        QWidget *focused = reach();
        if (focused) {
            ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == focused; }, 5000)) << "the focus there";
        } else {
            ASSERT_EQ(QApplication::focusWidget(), nullptr);
        }
        bool asked = false;
        answerNextMessageBox(QStringLiteral("shell.quitQuestion"), QStringLiteral("Annulla"), &asked);
        // The key goes where the window system sends it: the focused widget, else the window.
        QTest::keyClick(focused ? focused : workspace, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_TRUE(waitFor([&] { return asked; }, 5000)) << "Ctrl+Q asked nothing";
        EXPECT_TRUE(workspace->isVisible());
        if (auto *field = visibleChild<QLineEdit>(grid->viewport(), {}))
            QTest::keyClick(field, Qt::Key_Escape);
    }
    EXPECT_EQ(psql("SELECT item FROM " + table() + " ORDER BY id"), "pane\nlatte");
}

} // namespace
} // namespace pelmar::journeys
