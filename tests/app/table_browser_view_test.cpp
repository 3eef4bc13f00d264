// The table tab's widgets on a SQLite file: the strip's three widths, the empty-state notice,
// the filter bar driving the model, the grid's filter by value, and table tabs opened in an SQL
// window through the table browser's factories (preview tabs kept by their first edit).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QGlyphRun>
#include <QAbstractButton>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <algorithm>
#include <fstream>
#include <functional>

#include "app/grid/data_grid_view.h"
#include "app/grid/review_changes_sheet.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/editor/definition_view.h"
#include "app/table_browser/filter_bar.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/structure_view.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_toolbar.h"
#include "app/table_browser/table_browser_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/bar_geometry.h"
#include "tests/support/grid_cell_editor.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

struct ViewFixture : ::testing::Test {
    TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<SQLSession> session;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;

    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = (folder.path / "v.db").string();
        std::ofstream(*parameters.filePath).close();
        session = *SQLiteSession::open(parameters);
        exec("CREATE TABLE t (id integer primary key, name text, city text)");
        exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 400) "
             "INSERT INTO t SELECT i, 'n' || i, CASE WHEN i % 4 = 0 THEN NULL ELSE 'c' || (i % 4) END FROM s");
        exec("CREATE TABLE empty (id integer primary key)");
        profile.id = Uuid::random();
        profile.engine = DatabaseEngine::sqlite;
        guard = std::make_unique<WriteGuard>(profile, *settings);
        SQLWorkspaceModel::Services services;
        WriteGuard *writeGuard = guard.get();
        services.tableTabs = std::make_shared<TableModelTabFactory>([writeGuard] { return writeGuard; }, *settings);
        workspace = std::make_unique<SQLWorkspaceModel>(session, session, profile, *settings, std::move(services));
        workspace->setWriteGuard(guard.get());
    }

    void TearDown() override { AppPaths::setSupportFolderOverride(std::nullopt); }

    void exec(const std::string &sql) { ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql; }

    std::unique_ptr<TableBrowserModel> loaded(const std::string &name)
    {
        auto model = std::make_unique<TableBrowserModel>(DBObjectRef{"main", name, DBObjectKind::table}, *workspace,
                                                         guard.get(), 300);
        bool finished = false;
        model->load([&] { finished = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
        return model;
    }
};

template <typename T> T *child(QWidget &parent, const char *name)
{
    return parent.findChild<T *>(QString::fromLatin1(name));
}

// The widest variant that fits: labels and the page size when wide, symbols without the page
// size narrower, and without the columns menu and the review shortcut text narrowest.
TEST_F(ViewFixture, TheStripShowsTheWidestVariantThatFits)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
    model->setValue("x", 0, 1);
    struct Case {
        int width;
        int variant;
    };
    for (const Case c : {Case{1600, 0}, Case{820, 1}, Case{300, 2}}) {
        SCOPED_TRACE(c.width);
        view.resize(c.width, 400);
        view.show();
        QApplication::processEvents();
        auto *strip = view.toolbar();
        EXPECT_EQ(strip->variant(), c.variant);
        EXPECT_EQ(child<QToolButton>(*strip, "tableBrowser.pageSize")->isVisibleTo(strip), c.variant == 0);
        EXPECT_EQ(child<QToolButton>(*strip, "tableBrowser.columns")->isVisibleTo(strip), c.variant < 2);
        EXPECT_EQ(child<QPushButton>(*strip, "tableBrowser.review")->text().contains("Ctrl+S"), c.variant < 2);
        EXPECT_TRUE(child<QWidget>(*strip, "tableBrowser.pendingPill")->isVisibleTo(strip));
        EXPECT_FALSE(child<QToolButton>(*strip, "tableBrowser.nextPage")->isEnabled());
    }
    EXPECT_EQ(TableBrowserToolbar::pendingText(1), "1 modifica");
    EXPECT_EQ(TableBrowserToolbar::pendingText(6), "6 modifiche");
    EXPECT_EQ(TableBrowserToolbar::hiddenColumnsHelp(3), "3 colonne nascoste");
}

// The symbols that stand for the strip's buttons when it narrows are drawn by the fonts at hand,
// with a filter in force and without: a code point that no font has comes as an empty box.
TEST_F(ViewFixture, TheStripsSymbolsAreGlyphsOfItsFonts)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
    model->setValue("x", 0, 1);
    view.show();
    auto *strip = view.toolbar();
    for (const int width : {1600, 820, 300})
        for (const bool filters : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << (filters ? " px, filtered" : " px"));
            view.resize(width, 400);
            QApplication::processEvents();
            model->setRawWhere(filters ? "id > 0" : "");
            QApplication::processEvents();
            ASSERT_EQ(child<QToolButton>(*strip, "tableBrowser.filters")->property("filtersActive").toBool(), filters);
            for (QAbstractButton *button : strip->findChildren<QAbstractButton *>()) {
                if (!button->isVisibleTo(strip) || button->text().trimmed().isEmpty())
                    continue;
                QTextLayout layout(button->text(), button->font());
                layout.beginLayout();
                layout.createLine();
                layout.endLayout();
                for (const QGlyphRun &run : layout.glyphRuns())
                    for (const quint32 glyph : run.glyphIndexes())
                        EXPECT_NE(glyph, 0u) << button->objectName().toStdString() << " draws \""
                                             << button->text().toStdString() << "\" with a missing glyph";
            }
        }
}

// The strip at the widths a tab gets, from a wide window to an 800 px one and to one of two tabs
// side by side: every control shown lies whole inside the strip, at its own width, over no other;
// the modes keep their titles; what has no room folds (the modes into a pop-up, then whole controls
// into the "…" menu) and stays reachable there.
TEST_F(ViewFixture, TheStripFitsItsTabAtEveryWidth)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
    view.show();
    auto *strip = view.toolbar();
    enum class Picker { segments, popup, menu };
    struct Case {
        int width;
        bool staged;
        int variant;
        Picker picker;
        std::vector<const char *> inRow;
    };
    const char *pill[] = {"tableBrowser.pendingCount", "tableBrowser.discard", "tableBrowser.review"};
    const Case cases[] = {
        {1600,
         true,
         0,
         Picker::segments,
         {"tableBrowser.pageSize", "tableBrowser.selectionCount", "tableBrowser.columns"}},
        {1000, true, 1, Picker::segments, {"tableBrowser.columns", "tableBrowser.rowCount", "tableBrowser.nextPage"}},
        {700, true, 2, Picker::segments, {"tableBrowser.rowCount", "tableBrowser.nextPage"}},
        // The tab of an 800 px window beside the object tree.
        {550,
         true,
         2,
         Picker::popup,
         {"tableBrowser.addRow", "tableBrowser.filters", "tableBrowser.rowCount", "tableBrowser.previousPage",
          "tableBrowser.nextPage"}},
        {550, false, 1, Picker::segments, {"tableBrowser.columns", "tableBrowser.rowCount", "tableBrowser.nextPage"}},
        // One of two tabs side by side, at its least width.
        {288, true, 2, Picker::menu, {"tableBrowser.discard", "tableBrowser.review"}},
        {288, false, 2, Picker::popup, {"tableBrowser.addRow", "tableBrowser.filters", "tableBrowser.rowCount"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.staged ? " px, staged" : " px"));
        model->discardChanges();
        if (c.staged) {
            model->setValue("x", 0, 1);
            model->deleteRows({1});
        }
        model->setSelection({2});
        view.resize(c.width, 400);
        QApplication::processEvents();
        ASSERT_EQ(strip->width(), c.width);
        EXPECT_EQ(strip->variant(), c.variant);

        expectControlsWhole(*strip);
        auto inRow = [&](const char *name) { return child<QWidget>(*strip, name)->isVisibleTo(strip); };
        for (const char *name : c.inRow)
            EXPECT_TRUE(inRow(name)) << name;
        if (c.staged) {
            for (const char *name : {pill[1], pill[2]})
                EXPECT_TRUE(inRow(name)) << name;
        }

        // The modes: titled segments, a pop-up of the current one, or entries of the "…" menu.
        const QString titles[] = {"Dati", "Struttura", "Definizione"};
        const char *segments[] = {"tableBrowser.mode.data", "tableBrowser.mode.structure",
                                  "tableBrowser.mode.definition"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(child<QToolButton>(*strip, segments[i])->text(), titles[i]);
            EXPECT_EQ(inRow(segments[i]), c.picker == Picker::segments);
        }
        EXPECT_EQ(inRow("tableBrowser.modePopup"), c.picker == Picker::popup);

        // What is not in the row is in the "…" menu, which shows only when it holds something.
        QMenu more;
        strip->fillMoreMenu(more);
        QStringList entries;
        for (QAction *action : more.actions())
            if (!action->isSeparator())
                entries << action->text();
        EXPECT_EQ(inRow("tableBrowser.more"), !entries.isEmpty());
        const std::pair<const char *, QString> reachable[] = {
            {"tableBrowser.addRow", "Aggiungi una riga dopo quella selezionata"},
            {"tableBrowser.deleteRows", "Elimina le righe selezionate"},
            {"tableBrowser.filters", "Filtri"},
            {"tableBrowser.rowCount", "1–300 di 400"},
            {"tableBrowser.previousPage", "Pagina precedente"},
            {"tableBrowser.nextPage", "Pagina successiva"},
            {pill[0], c.staged ? QStringLiteral("2 modifiche") : QString()},
        };
        for (const auto &[name, entry] : reachable) {
            if (entry.isEmpty())
                continue;
            EXPECT_NE(inRow(name), entries.contains(entry)) << name;
        }
        for (const QString &title : titles)
            EXPECT_EQ(entries.contains(title), c.picker == Picker::menu) << title.toStdString();
    }

    // A folded mode picker still changes the mode, from the "…" menu.
    model->deleteRows({1});
    QApplication::processEvents();
    ASSERT_TRUE(strip->folds(TableBrowserToolbar::Fold::modes));
    QMenu more;
    strip->fillMoreMenu(more);
    for (QAction *action : more.actions())
        if (action->text() == "Struttura")
            action->trigger();
    EXPECT_EQ(model->mode(), TableBrowserModel::Mode::structure);

    // The definition mode's buttons, in the row or in the "…" menu.
    model->discardChanges();
    model->setMode(TableBrowserModel::Mode::definition);
    PELMAR_WAIT_UNTIL(model->definition().has_value() && !model->isLoading(), 10000);
    for (int width : {900, 288}) {
        SCOPED_TRACE(width);
        view.resize(width, 400);
        QApplication::processEvents();
        expectControlsWhole(*strip);
        QMenu folded;
        strip->fillMoreMenu(folded);
        QStringList entries;
        for (QAction *action : folded.actions())
            entries << action->text();
        for (const auto &[name, title] : {std::pair{"tableBrowser.copyDefinition", "Copia"},
                                          std::pair{"tableBrowser.openDefinition", "Apri in una nuova query"}})
            EXPECT_NE(child<QWidget>(*strip, name)->isVisibleTo(strip), entries.contains(title)) << name;
        EXPECT_EQ(child<QWidget>(*strip, "tableBrowser.openDefinition")->isVisibleTo(strip), width == 900);
    }
}

// The review button and Ctrl+S present the review sheet over the tab; "Annulla" closes it and keeps
// the changes; applying writes them, closes the sheet and ends the request.
TEST_F(ViewFixture, TheReviewSheetOverTheTab)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get());
    view.resize(1200, 500);
    view.show();
    model->setValue("rivisto", 0, 1);
    model->deleteRows({1});
    auto *review = child<QPushButton>(*view.toolbar(), "tableBrowser.review");
    ASSERT_TRUE(review->isVisibleTo(view.toolbar()));
    QTest::mouseClick(review, Qt::LeftButton);
    EXPECT_TRUE(model->requestReview());
    ReviewChangesSheet *sheet = view.reviewSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(model->requestReview());
    EXPECT_EQ(sheet->summaryLabel()->text(),
              "Verranno eseguite 2 istruzioni in una transazione su main.t. Se una fallisce, nessuna viene applicata.");
    EXPECT_EQ(sheet->applyButton()->text(), "Applica 2 modifiche");
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(model->requestReview());
    EXPECT_EQ(model->pendingChangeCount(), 2);
    PELMAR_WAIT_UNTIL(!view.reviewSheet(), 5000);

    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.grid()->setFocus();
    QTest::keyClick(view.grid(), Qt::Key_S, Qt::ControlModifier);
    sheet = view.reviewSheet();
    ASSERT_TRUE(sheet);
    QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view.reviewSheet() || !view.reviewSheet()->isVisible(), 10000);
    PELMAR_WAIT_UNTIL(!model->isLoading() && !model->isApplying(), 10000);
    EXPECT_FALSE(model->requestReview());
    EXPECT_FALSE(model->hasPendingChanges());
    auto name = session->execute("SELECT name FROM t WHERE id = 1", std::nullopt);
    ASSERT_TRUE(name.hasValue());
    EXPECT_EQ(name->rows[0][0].stringValue(), std::optional<std::string>("rivisto"));
    auto gone = session->execute("SELECT COUNT(*) FROM t WHERE id = 2", std::nullopt);
    ASSERT_TRUE(gone.hasValue());
    EXPECT_EQ(gone->rows[0][0].stringValue(), std::optional<std::string>("0"));
    EXPECT_EQ(workspace->changeLogRevision(), 1);
}

// A review asked for with nothing staged shows the sheet all the same: the count 0 in the summary
// and on the apply button, which stays disabled; "Annulla" ends the request.
TEST_F(ViewFixture, AReviewWithNothingStagedShowsTheSheetWithNothingToApply)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get());
    view.resize(1200, 500);
    view.show();
    ASSERT_FALSE(model->hasPendingChanges());
    model->setRequestReview(true);
    ReviewChangesSheet *sheet = view.reviewSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(model->requestReview());
    EXPECT_EQ(sheet->summaryLabel()->text(),
              "Verranno eseguite 0 istruzioni in una transazione su main.t. Se una fallisce, nessuna viene applicata.");
    EXPECT_EQ(sheet->applyButton()->text(), "Applica 0 modifiche");
    EXPECT_FALSE(sheet->applyButton()->isEnabled());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(model->requestReview());
    PELMAR_WAIT_UNTIL(!view.reviewSheet(), 5000);
}

// The strip's controls follow the model: the range and the paging buttons over an exact total,
// the page-size menu, the filter toggle, the columns menu, and the undo-the-last-change button
// that stands for the table's newest change-log entry while it can be undone.
TEST_F(ViewFixture, StripControlsFollowTheModel)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
    exec("CREATE TABLE big (id integer primary key, v text)");
    exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1234) "
         "INSERT INTO big SELECT i, 'v' || i FROM s");
    auto model = loaded("big");
    TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
    view.resize(1600, 400);
    view.show();
    QApplication::processEvents();
    auto *strip = view.toolbar();
    auto *previous = child<QToolButton>(*strip, "tableBrowser.previousPage");
    auto *next = child<QToolButton>(*strip, "tableBrowser.nextPage");
    auto *rowCount = child<QLabel>(*strip, "tableBrowser.rowCount");
    auto *pageSize = child<QToolButton>(*strip, "tableBrowser.pageSize");
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    EXPECT_EQ(rowCount->text(), "1–300 di 1.234");
    EXPECT_EQ(rowCount->toolTip().toStdString(), *model->executedStatement());

    auto page = [&](int number) {
        bool finished = false;
        model->goToPage(number, [&] { finished = true; });
        PELMAR_WAIT_UNTIL(finished, 10000);
    };
    page(2);
    EXPECT_EQ(rowCount->text(), "601–900 di 1.234");
    EXPECT_TRUE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    page(4);
    EXPECT_EQ(rowCount->text(), "1.201–1.234 di 1.234");
    EXPECT_FALSE(next->isEnabled());

    // One staged change stops paging and the page size.
    model->setValue("x", 0, 1);
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_FALSE(pageSize->isEnabled());
    model->discardChanges();
    EXPECT_TRUE(pageSize->isEnabled());

    // The page size: the current choice carries the mark; another goes back to the first page.
    EXPECT_EQ(pageSize->text(), "300 per pagina");
    QMenu sizes;
    strip->fillPageSizeMenu(sizes);
    QStringList titles;
    for (QAction *action : sizes.actions()) {
        titles << action->text();
        EXPECT_EQ(action->isChecked(), action->text() == "300 righe");
    }
    EXPECT_EQ(titles, (QStringList{"100 righe", "300 righe", "1000 righe", "5000 righe"}));
    sizes.actions()[2]->trigger();
    PELMAR_WAIT_UNTIL(!model->isLoading() && model->result()->rows.size() == 1000u, 10000);
    EXPECT_EQ(model->page(), 0);
    EXPECT_EQ(pageSize->text(), "1000 per pagina");
    EXPECT_EQ(rowCount->text(), "1–1.000 di 1.234");

    // The filter toggle adds a rule on the first column and shows the bar without loading;
    // pressed again it hides the bar and keeps the rule.
    auto *filters = child<QToolButton>(*strip, "tableBrowser.filters");
    const auto statement = model->executedStatement();
    QTest::mouseClick(filters, Qt::LeftButton);
    ASSERT_EQ(model->filters().size(), 1u);
    EXPECT_EQ(model->filters()[0].column, "id");
    EXPECT_EQ(model->filters()[0].op, FilterOperator::contains);
    EXPECT_TRUE(model->showFilters());
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->executedStatement(), statement);
    QTest::mouseClick(filters, Qt::LeftButton);
    EXPECT_FALSE(model->showFilters());
    EXPECT_EQ(model->filters().size(), 1u);

    // The columns menu: one toggle per column, "Mostra tutte" while one is hidden.
    auto *columns = child<QToolButton>(*strip, "tableBrowser.columns");
    QMenu shown;
    strip->fillColumnsMenu(shown);
    ASSERT_EQ(shown.actions().size(), 2);
    shown.actions()[1]->setChecked(false);
    EXPECT_EQ(model->hiddenColumns(), (std::set<std::string>{"v"}));
    EXPECT_EQ(columns->toolTip(), "1 colonne nascoste");
    QMenu hidden;
    strip->fillColumnsMenu(hidden);
    ASSERT_EQ(hidden.actions().size(), 4);
    EXPECT_EQ(hidden.actions()[3]->text(), "Mostra tutte");
    hidden.actions()[3]->trigger();
    EXPECT_TRUE(model->hiddenColumns().empty());

    // An applied change of this table offers its undo until the entry is undone.
    auto *undo = child<QToolButton>(*strip, "tableBrowser.undoLastChange");
    EXPECT_FALSE(undo->isVisibleTo(strip));
    model->setValue("changed", 0, 1);
    bool applied = false;
    model->apply([&](std::optional<Error> error) {
        EXPECT_FALSE(error);
        applied = true;
    });
    PELMAR_WAIT_UNTIL(applied && !model->isLoading(), 10000);
    PELMAR_WAIT_UNTIL(model->lastChange().has_value(), 10000);
    EXPECT_TRUE(undo->isVisibleTo(strip));
    const QString time = QLocale().toString(
        QDateTime::fromSecsSinceEpoch(model->lastChange()->date.unixSeconds()).time(), QLocale::ShortFormat);
    EXPECT_EQ(undo->toolTip(),
              "Le modifiche del " + time + " a questa tabella si possono annullare: apre il Registro delle modifiche");
    QTest::mouseClick(undo, Qt::LeftButton);
    EXPECT_TRUE(workspace->showsChangeLog());
    model->setValue("staged", 1, 1);
    EXPECT_FALSE(undo->isVisibleTo(strip));
    model->discardChanges();
    EXPECT_TRUE(undo->isVisibleTo(strip));
    ChangeLog::shared().markUndone(*model->lastChange());
    bool refreshed = false;
    model->refreshLastChange([&] { refreshed = true; });
    PELMAR_WAIT_UNTIL(refreshed, 10000);
    EXPECT_FALSE(undo->isVisibleTo(strip));

    // An undo from the change log asks the tabs of the table to read their rows again.
    exec("UPDATE big SET v = 'outside' WHERE id = 2");
    workspace->reloadTables(model->ref());
    PELMAR_WAIT_UNTIL(model->value(1, 1).stringValue() == std::optional<std::string>("outside"), 10000);
    QLocale::setDefault(before);
}

using test::openCellEditor;

// The cell editor open at (row, column) with `typed` keyed in, or null when none opened.
QLineEdit *typeIntoCell(DataGridView &grid, int row, int column, const QString &typed)
{
    const QModelIndex index = grid.model()->index(row, column);
    grid.setFocus();
    grid.setCurrentIndex(index);
    grid.edit(index);
    auto *editor = openCellEditor(grid);
    if (!editor)
        return nullptr;
    editor->selectAll();
    QTest::keyClicks(editor, typed);
    return editor;
}

// Warnings Qt logs while it lives.
struct LoggedWarnings {
    static inline QStringList *seen = nullptr;
    QStringList messages;
    QtMessageHandler previous;
    LoggedWarnings()
    {
        seen = &messages;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg && seen)
                seen->append(text);
        });
    }
    ~LoggedWarnings()
    {
        qInstallMessageHandler(previous);
        seen = nullptr;
    }
};

// Tab stages the cell and opens the next one of the row, which stays open through the grid's
// update; its own edit stages in turn, and the current cell stays where the keys left it.
TEST_F(ViewFixture, TabStagesTheCellAndKeepsTheNextCellEditorOpen)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
    view.resize(1000, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    LoggedWarnings warnings;
    DataGridView &grid = *view.grid();
    QLineEdit *first = typeIntoCell(grid, 1, 1, "primo");
    ASSERT_TRUE(first);
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_EQ(model->value(1, 1), DBValue::text("primo"));
    EXPECT_EQ(model->pendingChangeCount(), 1);
    EXPECT_EQ(grid.currentIndex(), grid.model()->index(1, 2));
    QLineEdit *next = openCellEditor(grid);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text(), "c2");
    QTest::keyClick(next, Qt::Key_End);
    QTest::keyClicks(next, "b");
    QTest::keyClick(next, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(model->value(1, 2) == DBValue::text("c2b"), 5000);
    EXPECT_EQ(model->value(1, 1), DBValue::text("primo"));
    EXPECT_EQ(model->edits().at(1).size(), 2u);
    EXPECT_EQ(grid.currentIndex(), grid.model()->index(1, 2));
    EXPECT_EQ(grid.selectedRows(), (std::set<int>{1}));
    EXPECT_TRUE(warnings.messages.isEmpty()) << warnings.messages.join('\n').toStdString();
}

// A change of the tab while a cell is being edited keeps the editor and what was typed as long as
// every row stays where it was (staged edits, marks for deletion, staged edits dropped). Before a
// page load, a sort, a filter or an added row the typed text is staged on its own row: the first
// three are then refused as with any staged change and the editor stays, an added row resets the
// grid. The typed text never lands on another row.
TEST_F(ViewFixture, AnOpenCellEditorOutlivesChangesThatKeepTheRowsInPlace)
{
    using Done = std::function<void()>;
    const struct {
        const char *name;
        std::function<void(TableBrowserModel &, Done)> change;
        bool kept;
    } cases[] = {
        {"another cell staged",
         [](TableBrowserModel &m, Done done) {
             m.setValue("z", 2, 2);
             done();
         },
         true},
        {"another row marked for deletion",
         [](TableBrowserModel &m, Done done) {
             m.deleteRows({3});
             done();
         },
         true},
        {"the staged edits dropped",
         [](TableBrowserModel &m, Done done) {
             m.setValue("z", 2, 2);
             m.discardChanges();
             done();
         },
         true},
        {"the next page", [](TableBrowserModel &m, Done done) { m.goToPage(1, std::move(done)); }, true},
        {"a sort",
         [](TableBrowserModel &m, Done done) {
             m.sortBy({"id", false}, std::move(done));
         },
         true},
        {"a filter",
         [](TableBrowserModel &m, Done done) {
             m.appendFilters({FilterRule("city", FilterOperator::equals, "c1")});
             m.applyFilters(std::move(done));
         },
         true},
        {"an added row",
         [](TableBrowserModel &m, Done done) {
             m.addRow(std::nullopt);
             done();
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = loaded("t");
        TableBrowserView view(*model, settings.get(), [](StagedChanges &, QWidget *) {});
        view.resize(1000, 500);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        DataGridView &grid = *view.grid();
        QPointer<QLineEdit> editor = typeIntoCell(grid, 0, 1, "scritto");
        ASSERT_TRUE(editor);
        bool finished = false;
        c.change(*model, [&] { finished = true; });
        PELMAR_WAIT_UNTIL(finished, 10000);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(editor != nullptr, c.kept);
        // Typed into the row of id 1, and only there.
        const auto typedOnItsRow = [&] {
            for (int row = 0; row < model->rowCount(); ++row)
                EXPECT_EQ(model->value(row, 1) == DBValue::text("scritto"),
                          model->value(row, 0).stringValue() == std::optional<std::string>("1"))
                    << row;
        };
        if (!c.kept) {
            typedOnItsRow();
            continue;
        }
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->text(), "scritto");
        EXPECT_EQ(grid.currentIndex(), grid.model()->index(0, 1));
        QTest::keyClick(editor, Qt::Key_Return);
        PELMAR_WAIT_UNTIL(model->value(0, 1) == DBValue::text("scritto"), 5000);
        EXPECT_EQ(model->value(0, 0).stringValue(), std::optional<std::string>("1"));
        EXPECT_EQ(model->page(), 0);
        typedOnItsRow();
    }
}

// Copy as INSERT: one statement per row in row order, hidden columns included, literals by kind,
// a staged edit copied as the grid shows it.
TEST_F(ViewFixture, CopyAsInsertWritesTheRowsShown)
{
    auto model = loaded("t");
    model->setHiddenColumns({"city"});
    model->setValue("edited", 2, 1);
    EXPECT_EQ(model->insertStatements({7, 2}),
              "INSERT INTO \"t\" (\"id\", \"name\", \"city\") VALUES (3, 'edited', 'c3');\n"
              "INSERT INTO \"t\" (\"id\", \"name\", \"city\") VALUES (8, 'n8', NULL);");
    EXPECT_EQ(model->insertStatements({}), "");
}

// A view shows no row editing and no lock; a routine has no data segment.
TEST_F(ViewFixture, StripOfViewsAndRoutines)
{
    exec("CREATE VIEW w AS SELECT * FROM t");
    TableBrowserModel viewModel(DBObjectRef{"main", "w", DBObjectKind::view}, *workspace, guard.get(), 300);
    bool finished = false;
    viewModel.load([&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 10000);
    TableBrowserView view(viewModel, settings.get());
    for (const char *name : {"tableBrowser.addRow", "tableBrowser.deleteRows", "tableBrowser.lock"})
        EXPECT_FALSE(child<QWidget>(*view.toolbar(), name)->isVisibleTo(view.toolbar())) << name;
    EXPECT_TRUE(child<QWidget>(*view.toolbar(), "tableBrowser.mode.data")->isVisibleTo(view.toolbar()));

    TableBrowserModel routine(DBObjectRef{"main", "f", DBObjectKind::function}, *workspace, guard.get(), 300);
    TableBrowserView routineView(routine, settings.get());
    EXPECT_FALSE(child<QWidget>(*routineView.toolbar(), "tableBrowser.mode.data")->isVisibleTo(routineView.toolbar()));
    EXPECT_TRUE(
        child<QWidget>(*routineView.toolbar(), "tableBrowser.mode.structure")->isVisibleTo(routineView.toolbar()));
}

// A double click on a cell that cannot be edited says why in the tab's banner, whole inside the
// tab at the width of a tab beside the inspector; on a table with a key it opens the cell's editor
// and says nothing.
TEST_F(ViewFixture, ADoubleClickOnACellThatCannotBeEditedSaysWhy)
{
    exec("CREATE TABLE senza_chiave (name text, city text)");
    exec("INSERT INTO senza_chiave VALUES ('Giulia', 'Roma')");
    exec("CREATE VIEW w AS SELECT * FROM t");
    struct Case {
        const char *name;
        DBObjectKind kind;
        std::optional<QString> said;
    };
    const Case cases[] = {
        {"senza_chiave", DBObjectKind::table,
         QStringLiteral("Non modificabile. La tabella non ha una chiave primaria: Pelmar non può individuare le righe "
                        "in modo sicuro.")},
        {"w", DBObjectKind::view, QStringLiteral("Non modificabile. Le viste non si modificano da qui.")},
        {"t", DBObjectKind::table, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TableBrowserModel model(DBObjectRef{"main", c.name, c.kind}, *workspace, guard.get(), 300);
        bool finished = false;
        model.load([&] { finished = true; });
        PELMAR_WAIT_UNTIL(finished, 10000);
        TableBrowserView view(model, settings.get());
        view.resize(760, 520);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        DataGridView *grid = view.grid();
        const QModelIndex cell = grid->model()->index(0, 1);
        const QPoint at = grid->visualRect(cell).center();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
        QApplication::processEvents();
        EXPECT_EQ(model.error(), c.said);
        ErrorBanner *banner = view.findChild<ErrorBanner *>();
        if (c.said) {
            ASSERT_TRUE(banner);
            EXPECT_TRUE(banner->isVisible());
            EXPECT_EQ(banner->message(), *c.said);
            EXPECT_TRUE(view.rect().contains(QRect(banner->mapTo(&view, QPoint(0, 0)), banner->size())));
        } else {
            EXPECT_TRUE(!banner || !banner->isVisible());
            const auto editors = grid->viewport()->findChildren<QWidget *>();
            EXPECT_TRUE(std::any_of(editors.begin(), editors.end(), [](QWidget *w) { return w->isVisible(); }))
                << "the cell's editor opens";
        }
    }
}

// The empty notice: "Tabella vuota" for an empty table, the filtered text as soon as a rule is
// enabled or the hand-written text holds anything (spaces too), nothing while rows are staged.
TEST_F(ViewFixture, EmptyNoticeFollowsFiltersAndStagedRows)
{
    auto model = loaded("empty");
    TableBrowserView view(*model, settings.get());
    EXPECT_EQ(TableBrowserView::emptyTitle(*model), "Tabella vuota");
    EXPECT_TRUE(view.emptyNotice()->isVisibleTo(&view));
    model->setRawWhere("   ");
    EXPECT_EQ(TableBrowserView::emptyTitle(*model), "Nessuna riga corrisponde ai filtri");
    model->setRawWhere("");
    model->addRow(std::nullopt);
    EXPECT_TRUE(TableBrowserView::emptyTitle(*model).isEmpty());
    EXPECT_FALSE(view.emptyNotice()->isVisibleTo(&view));
}

// The bar edits the rules in place and runs them: operator without value hides the field,
// Return applies, removing the last rule closes the bar and reloads; "SQL libero" cannot hide a
// written condition; filter by value from the grid adds an equals rule and reloads.
// The filter bar at the widths a table tab takes beside the inspector: "Applica Ctrl+↩" and its
// neighbours stay whole inside the bar (the legend gives way first).
TEST_F(ViewFixture, FilterBarButtonsStayWholeBesideTheInspector)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get());
    view.resize(1000, 500);
    view.show();
    model->addFilter(std::nullopt, FilterOperator::contains, "");
    QApplication::processEvents();
    ASSERT_TRUE(view.filterBar()->isVisibleTo(&view));
    for (const int width : {1000, 730, 640, 560}) {
        SCOPED_TRACE(testing::Message() << width << " px");
        view.resize(width, 500);
        QApplication::processEvents();
        ASSERT_EQ(view.filterBar()->width(), width) << "view " << view.width() << ", least " << view.minimumSizeHint().width() << ", bar least " << view.filterBar()->minimumSizeHint().width();
        for (const char *name : {"tableBrowser.freeSQL", "tableBrowser.clearFilters", "tableBrowser.applyFilters"}) {
            auto *button = child<QPushButton>(*view.filterBar(), name);
            ASSERT_TRUE(button);
            const QRect place(button->mapTo(view.filterBar(), QPoint(0, 0)), button->size());
            EXPECT_GE(place.left(), 0) << name;
            EXPECT_LE(place.right(), width - 1) << name;
            EXPECT_GE(place.width(), button->sizeHint().width()) << name << " squeezed";
        }
    }
}

TEST_F(ViewFixture, FilterBarDrivesTheModel)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get());
    view.resize(1000, 500);
    view.show();
    model->addFilter(std::nullopt, FilterOperator::contains, "");
    QApplication::processEvents(); // a row added to a shown bar shows on the next turn
    ASSERT_TRUE(view.filterBar()->isVisibleTo(&view));
    EXPECT_EQ(view.filterBar()->columnNames(), (QStringList{"id", "name", "city"}));
    auto *column = child<QComboBox>(*view.filterBar(), "tableBrowser.filterColumn");
    auto *op = child<QComboBox>(*view.filterBar(), "tableBrowser.filterOperator");
    auto *value = child<QLineEdit>(*view.filterBar(), "tableBrowser.filterValue");
    ASSERT_TRUE(column && op && value);
    EXPECT_EQ(column->currentText(), "id");
    column->setCurrentText("city");
    op->setCurrentIndex(static_cast<int>(FilterOperator::isNull));
    EXPECT_FALSE(value->isVisibleTo(view.filterBar()));
    op->setCurrentIndex(static_cast<int>(FilterOperator::equals));
    EXPECT_TRUE(value->isVisibleTo(view.filterBar()));
    value->setFocus();
    QTest::keyClicks(value, "c1");
    EXPECT_EQ(model->filters()[0].value, "c1");
    QTest::keyClick(value, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(!model->isLoading() && model->totalRows() == std::optional<std::int64_t>(100), 10000);

    auto *raw = child<QLineEdit>(*view.filterBar(), "tableBrowser.rawWhere");
    auto *freeSQL = child<QPushButton>(*view.filterBar(), "tableBrowser.freeSQL");
    QTest::mouseClick(freeSQL, Qt::LeftButton);
    EXPECT_TRUE(raw->isVisibleTo(view.filterBar()));
    QTest::keyClicks(raw, "id < 50");
    EXPECT_FALSE(freeSQL->isEnabled());
    QTest::keyClick(raw, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(!model->isLoading() && model->totalRows() == std::optional<std::int64_t>(13), 10000);

    QTest::mouseClick(child<QToolButton>(*view.filterBar(), "tableBrowser.filterRemove"), Qt::LeftButton);
    EXPECT_FALSE(model->showFilters());
    PELMAR_WAIT_UNTIL(!model->isLoading() && model->totalRows() == std::optional<std::int64_t>(49), 10000);

    model->setRawWhere("");
    const GridMenu menu = view.grid()->menuFor(1, 2);
    bool offered = false;
    for (const GridMenuEntry &entry : menu.entries)
        if (entry.id == "filterByValue") {
            offered = true;
            entry.run();
        }
    EXPECT_TRUE(offered);
    PELMAR_WAIT_UNTIL(!model->isLoading() && model->totalRows() == std::optional<std::int64_t>(100), 10000);
    EXPECT_TRUE(model->showFilters());
}

// While an edit, a deletion or a new row is staged the grid's menu offers no filter by value;
// discarding the changes offers it again.
TEST_F(ViewFixture, NoFilterByValueWhileChangesAreStaged)
{
    auto model = loaded("t");
    TableBrowserView view(*model, settings.get());
    view.resize(1000, 500);
    view.show();
    const auto offered = [&] {
        const GridMenu menu = view.grid()->menuFor(1, 2);
        return std::any_of(menu.entries.begin(), menu.entries.end(),
                           [](const GridMenuEntry &entry) { return entry.id == "filterByValue"; });
    };
    ASSERT_TRUE(offered());
    const std::pair<const char *, std::function<void()>> stagings[] = {
        {"edit", [&] { model->setValue("nuovo", 0, 1); }},
        {"deletion", [&] { model->deleteRows({3}); }},
        {"new row", [&] { model->addRow(std::nullopt); }},
    };
    for (const auto &[what, stage] : stagings) {
        stage();
        ASSERT_TRUE(model->hasPendingChanges()) << what;
        EXPECT_FALSE(offered()) << what;
        model->discardChanges();
        EXPECT_TRUE(offered()) << what;
    }
}

// An SQL window opens table tabs through the table browser: the tab loads at once, the view
// factory gives it the table view, and a preview tab's first staged edit keeps it open.
TEST_F(ViewFixture, TableTabsOfAnSQLWindow)
{
    workspace->openTable(DBObjectRef{"main", "t", DBObjectKind::table}, true);
    ASSERT_EQ(workspace->tabs().size(), 1u);
    WorkspaceTab &tab = *workspace->tabs().front();
    EXPECT_TRUE(tab.isPreview);
    auto *content = dynamic_cast<TableBrowserContent *>(tab.content.get());
    ASSERT_TRUE(content);
    TableBrowserModel &model = content->model();
    PELMAR_WAIT_UNTIL(model.result().has_value() && !model.isLoading(), 10000);
    EXPECT_EQ(model.result()->rows.size(), 300u);

    SQLWorkspaceView view(*workspace, std::make_shared<TableTabViewFactory>(nullptr, settings.get()));
    EXPECT_TRUE(dynamic_cast<TableBrowserView *>(view.contentOf(tab.id)));

    model.setValue("changed", 0, 1);
    EXPECT_FALSE(tab.isPreview);
    EXPECT_EQ(tab.content->pendingEdits(), 1);
    EXPECT_TRUE(workspace->closeQuestion(tab.id));
}

// "Mostra definizione" from the object tree opens a permanent tab of the object in its definition
// mode, with the definition the server reports; a tab of the object already open switches to it.
TEST_F(ViewFixture, ShowDefinitionOpensTheDefinitionMode)
{
    exec("CREATE VIEW w AS SELECT id, name FROM t WHERE id < 10");
    ObjectTreeModel tree(*workspace, guard.get());
    SQLWorkspaceView screen(*workspace, std::make_shared<TableTabViewFactory>(nullptr, settings.get()));
    screen.resize(900, 500);
    screen.show();

    struct Case {
        DBObjectRef ref;
        std::string text;
    };
    for (const Case &shown : {Case{{"main", "t", DBObjectKind::table}, "CREATE TABLE t"},
                              Case{{"main", "w", DBObjectKind::view}, "CREATE VIEW w"}}) {
        tree.trigger(ObjectAction::showDefinition, DBObject{shown.ref});
        WorkspaceTab *tab = workspace->selectedTab();
        ASSERT_TRUE(tab && tab->table());
        EXPECT_EQ(tab->table()->ref(), shown.ref);
        EXPECT_FALSE(tab->isPreview);
        auto &model = dynamic_cast<TableBrowserContent &>(*tab->content).model();
        EXPECT_EQ(model.mode(), TableBrowserModel::Mode::definition);
        PELMAR_WAIT_UNTIL(model.definition().has_value(), 10000);
        EXPECT_NE(model.definition()->find(shown.text), std::string::npos) << *model.definition();
        auto *view = dynamic_cast<TableBrowserView *>(screen.contentOf(tab->id));
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->definitionView()->isVisible());
        EXPECT_TRUE(view->definitionView()->textView()->toPlainText().contains(QString::fromStdString(shown.text)));
    }

    // A preview tab showing the table's rows is kept and switched.
    std::vector<Uuid> open;
    for (const auto &tab : workspace->tabs())
        open.push_back(tab->id);
    for (const Uuid &id : open)
        workspace->closeTab(id);
    const DBObjectRef table{"main", "t", DBObjectKind::table};
    workspace->openTable(table, true);
    const Uuid previewID = workspace->selectedTab()->id;
    auto &preview = dynamic_cast<TableBrowserContent &>(*workspace->selectedTab()->content).model();
    PELMAR_WAIT_UNTIL(preview.result().has_value() && !preview.isLoading(), 10000);
    tree.trigger(ObjectAction::showDefinition, DBObject{table});
    EXPECT_EQ(workspace->selectedTab()->id, previewID);
    EXPECT_FALSE(workspace->selectedTab()->isPreview);
    EXPECT_EQ(preview.mode(), TableBrowserModel::Mode::definition);
    PELMAR_WAIT_UNTIL(preview.definition().has_value(), 10000);

    // The structure editor's entries open it: on the table, or on a new one.
    for (const ObjectMenuEntry &entry : tree.menu(DBObject{table}))
        if (entry.action == ObjectAction::editStructure || entry.action == ObjectAction::newTable) {
            EXPECT_TRUE(entry.enabled) << entry.text.toStdString();
        }
    tree.trigger(ObjectAction::editStructure, DBObject{table});
    EXPECT_EQ(workspace->schemaEditorTarget(), std::optional<SchemaEditorTarget>(SchemaEditorTarget{table}));
    workspace->clearSchemaEditorTarget();
    tree.trigger(ObjectAction::newTable, DBObject{table});
    EXPECT_EQ(workspace->schemaEditorTarget(), std::optional<SchemaEditorTarget>(SchemaEditorTarget{}));
    workspace->clearSchemaEditorTarget();
}

// A writable table shows the section buttons that open the structure editor on their page, and so
// also its empty index and key sections; a view, and a table of a read-only connection, show
// neither.
TEST_F(ViewFixture, StructureEditButtonsOpenTheEditor)
{
    exec("CREATE VIEW w AS SELECT id, name FROM t");
    auto structureOf = [&](TableBrowserModel &model) {
        model.setInitialMode(TableBrowserModel::Mode::structure);
        bool finished = false;
        model.load([&] { finished = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
        auto view = std::make_unique<StructureView>(model);
        view->refresh();
        return view;
    };
    auto texts = [](QWidget &view, const char *type) {
        QStringList found;
        if (QString(type) == "button") {
            for (auto *button : view.findChildren<QPushButton *>("tableBrowser.editStructure")) {
                EXPECT_TRUE(button->isEnabled()) << button->text().toStdString();
                found << button->text();
            }
        } else {
            for (auto *label : view.findChildren<QLabel *>())
                found << label->text();
        }
        return found;
    };

    TableBrowserModel table(DBObjectRef{"main", "empty", DBObjectKind::table}, *workspace, guard.get(), 300);
    auto tableView = structureOf(table);
    EXPECT_TRUE(tableView->canEditStructure());
    EXPECT_EQ(texts(*tableView, "button"),
              (QStringList{"Modifica colonne", "Aggiungi o modifica indici", "Aggiungi o modifica chiavi"}));
    EXPECT_TRUE(texts(*tableView, "label").contains("Nessun indice."));
    EXPECT_TRUE(texts(*tableView, "label").contains("Nessuna chiave esterna."));
    const std::vector<SchemaEditorPage> pages = {SchemaEditorPage::columns, SchemaEditorPage::indexes,
                                                 SchemaEditorPage::keys};
    const auto buttons = tableView->findChildren<QPushButton *>("tableBrowser.editStructure");
    ASSERT_EQ(buttons.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(buttons[i], Qt::LeftButton);
        EXPECT_EQ(workspace->schemaEditorTarget(),
                  std::optional<SchemaEditorTarget>(SchemaEditorTarget{DBObjectRef{"main", "empty", DBObjectKind::table}}));
        EXPECT_EQ(workspace->schemaEditorPage(), pages[static_cast<std::size_t>(i)]);
        workspace->clearSchemaEditorTarget();
    }

    TableBrowserModel viewModel(DBObjectRef{"main", "w", DBObjectKind::view}, *workspace, guard.get(), 300);
    auto viewView = structureOf(viewModel);
    EXPECT_FALSE(viewView->canEditStructure());
    EXPECT_TRUE(texts(*viewView, "button").isEmpty());
    EXPECT_FALSE(texts(*viewView, "label").contains("Indici"));

    ConnectionProfile readOnly = profile;
    readOnly.isReadOnly = true;
    SQLWorkspaceModel readOnlyWorkspace(session, session, readOnly, *settings);
    TableBrowserModel locked(DBObjectRef{"main", "empty", DBObjectKind::table}, readOnlyWorkspace, guard.get(), 300);
    auto lockedView = structureOf(locked);
    EXPECT_FALSE(lockedView->canEditStructure());
    EXPECT_TRUE(texts(*lockedView, "button").isEmpty());
    EXPECT_FALSE(texts(*lockedView, "label").contains("Nessun indice."));
}

} // namespace
