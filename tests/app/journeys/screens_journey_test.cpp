// A new user's first screens through the real program at the sizes it opens with: the library's
// search and views on show in its first window size and a connection found through the search and
// opened from the cards it shows by default; in the database window, a file opened over a typed
// query comes in a tab of its own whose name the strip reads at once.
#include <QFile>
#include <QTemporaryDir>
#include <QToolBar>

#include "app/editor/sql_editor_view.h"
#include "app/library/connection_grid_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/kit/window_registry.h"
#include "app/database_window/workspace_tab_bar.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

bool wholeInside(QWidget *widget, QWidget *window)
{
    return widget && widget->isVisible() &&
           window->rect().contains(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}

TEST_F(Journey, TheFirstWindowsShowTheSearchAndATabFollowsTheFileItOpens)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const ConnectionProfile shop = savedPostgres();
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    // The size the program gives its first window (its default, within the screen).
    EXPECT_LE(library->width(), app::windowSpec(app::WindowKind::library).defaultSize.width());

    // The search and the views show whole at the first size; the cards are the view shown.
    auto *search = visibleChild<QLineEdit>(library, QStringLiteral("library.search"));
    ASSERT_TRUE(wholeInside(search, library)) << "the search is on show";
    auto *bar = visibleChild<QToolBar>(library, QStringLiteral("library.toolbar"));
    ASSERT_NE(bar, nullptr);
    for (const char *name : {"library.viewGrid", "library.viewList"})
        EXPECT_TRUE(wholeInside(bar->widgetForAction(library->findChild<QAction *>(QString::fromLatin1(name))), library))
            << name;
    snapshot(library, "screens-01-library-first-size");

    // Found through the search and opened with a double click on its card.
    typeInto(search, QStringLiteral("Negoz"));
    auto *cards = visibleChild<app::ConnectionGridView>(library, QStringLiteral("library.connections"));
    ASSERT_NE(cards, nullptr);
    ASSERT_TRUE(waitFor([&] { return cards->shownIds() == std::vector<Uuid>{shop.id}; }, 5000)) << "the search finds it";
    const QPoint at = cards->cardRect(0).center();
    QTest::mouseClick(cards->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(cards->viewport(), Qt::LeftButton, {}, at);
    QWidget *workspace = waitForWindow(app::WindowKind::workspace, shop.id);
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(waitFor([&] { return visibleChild<QWidget>(workspace, QStringLiteral("workspace.connected")); }, 20000));

    // A typed query, then a file opened over it: the text stays, the file comes in a tab the strip names.
    app::QueryTabView *typed = nullptr;
    ASSERT_TRUE(waitFor([&] { return (typed = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }, 10000));
    typed->editor()->setFocus();
    QTest::keyClicks(typed->editor(), QStringLiteral("SELECT 1 AS bozza"));
    auto *strip = visibleChild<app::WorkspaceTabBar>(workspace, QStringLiteral("sqlWorkspace.tabs"));
    ASSERT_NE(strip, nullptr);
    const int before = strip->count();
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("ordini & clienti.sql"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SELECT 2 AS ordini");
    }
    chooseInFileDialog(path);
    ASSERT_TRUE(pressKeys(workspace, QKeySequence(Qt::CTRL | Qt::Key_O)));
    ASSERT_TRUE(waitFor([&] { return strip->count() == before + 1; }, 10000)) << "a tab of its own";
    EXPECT_EQ(typed->model()->text(), QStringLiteral("SELECT 1 AS bozza"));
    EXPECT_EQ(strip->tabText(strip->currentIndex()), QStringLiteral("ordini && clienti"));
    app::QueryTabView *opened = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            opened = visibleChild<app::QueryTabView>(workspace, {});
            return opened && opened != typed;
        },
        5000));
    EXPECT_EQ(opened->editor()->sql(), QStringLiteral("SELECT 2 AS ordini"));

    // A rename of the tab's model reaches the strip without anything else happening.
    opened->model()->setTitle(QStringLiteral("Ordini del mese"));
    EXPECT_EQ(strip->tabText(strip->currentIndex()), QStringLiteral("Ordini del mese"));
    snapshot(workspace, "screens-02-tab-follows-its-file");
}

} // namespace
} // namespace pelmar::journeys
