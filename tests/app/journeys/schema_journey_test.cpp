// The structure editor on a production PostgreSQL database through the real program: opened from
// the object tree, a column added with a default, an obsolete one removed, an index and a foreign
// key added; the SQL page shows the plan; "Applica" asks the production question, then the
// window's unlock; the safety copy is made before the change; psql reads the result and the copy.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

#include <fstream>
#include <sstream>

#include "app/schema/design_table.h"
#include "app/schema/schema_editor_model.h"
#include "app/schema/schema_editor_pages.h"
#include "app/schema/schema_editor_sheet.h"
#include "app/editor/definition_view.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using ColumnsPage = app::ColumnsPage;
using IndexesPage = app::IndexesPage;
using KeysPage = app::KeysPage;

// The helpers keep no state: each takes the sheet, table or picker it works on. showPage and
// pickColumn assert inside, and a fatal assertion leaves only the function it stands in, so the
// test wraps their calls in ASSERT_NO_FATAL_FAILURE to stop as well.
class SchemaJourney : public PostgresJourney {
protected:

    static QPushButton *button(QWidget *sheet, const char *name)
    {
        return visibleChild<QPushButton>(sheet, QString::fromLatin1(name));
    }
    static void showPage(QWidget *sheet, const char *page)
    {
        // The page's word completes the object name: "indexes" looks for
        // "schemaEditor.page.indexes".
        auto *tab = visibleChild<QToolButton>(sheet, QStringLiteral("schemaEditor.page.") + QString::fromLatin1(page));
        ASSERT_NE(tab, nullptr) << page;
        QTest::mouseClick(tab, Qt::LeftButton);
    }
    // Reads the text now in the name fields, so a row is found by what was typed in it, saved or
    // not. The first match wins, a row without a name field is passed over, and -1 means no match.
    // With id, zona, vecchio and scorte in the table, "vecchio" gives 2.
    static int rowNamed(app::DesignTable *table, const QString &name)
    {
        for (int row = 0; row < table->rowCount(); ++row)
            if (auto *field = table->editor<QLineEdit>(row, ColumnsPage::name); field && field->text() == name)
                return row;
        return -1;
    }
    // A column picker's menu opened by a click and the entry `name` clicked in it; opened again
    // while the entry is not there yet (a referenced table's columns arrive from a background load).
    static void pickColumn(app::ColumnsMenu *picker, const QString &name)
    {
        ASSERT_NE(picker, nullptr);
        bool chosen = false;
        // The condition does the work itself: each poll without a choice and without an open popup
        // clicks the picker again, so a menu that lacked the entry is followed by a fresh one.
        ASSERT_TRUE(waitFor(
            [&] {
                // The button's menu runs its own loop: the click returns once the menu has closed.
                if (!chosen && !QApplication::activePopupWidget()) {
                    // The choice is arranged before the click, because the click does not return
                    // while the menu is open and nothing after it could choose.
                    chooseInNextMenu(name, &chosen);
                    QTest::mouseClick(picker, Qt::LeftButton);
                }
                return chosen;
            },
            20000))
            << name.toStdString();
    }
    static void clickRowHeader(app::DesignTable *table, int row)
    {
        QHeaderView *header = table->verticalHeader();
        // sectionViewportPosition counts the scrolling, so the point belongs to the viewport and
        // not to the header's whole length. A row starting at 60 and 30 high is clicked at 75.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->width() / 2, header->sectionViewportPosition(row) + header->sectionSize(row) / 2));
    }};

TEST_F(SchemaJourney, AColumnWithADefaultAnIndexAndAForeignKeyThroughTheProductionConfirmationAndItsCopy)
{
    const std::string zones = scratchTable("journey_zones_", "id int PRIMARY KEY, nome text", "(1, 'Nord'), (2, 'Sud')");
    // Both zona values exist as ids in the zones' table: PostgreSQL checks the rows already there
    // when a foreign key is added, and a value without its zone would make the change fail. "uno"
    // and "due" are looked for in the safety copy at the end.
    const std::string shops =
        scratchTable("journey_shops_", "id int PRIMARY KEY, zona int, vecchio text", "(1, 1, 'uno'), (2, 2, 'due')");
    // scratchTable returns a value, so a failure inside it cannot end the test by itself; it is
    // checked here before its names go into more SQL.
    ASSERT_FALSE(HasFailure());
    const ConnectionProfile shop = savedPostgres(ConnectionEnvironment::production);
    ASSERT_FALSE(HasFailure());

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    QModelIndex row;
    QTreeView *tree = objectTreeWith(workspace, QString::fromStdString(shops), row);
    ASSERT_NE(tree, nullptr) << "the table in the object tree";
    bool chosen = false;
    chooseInNextMenu(QStringLiteral("Modifica struttura"), &chosen);
    // visualRect is in viewport coordinates: a row scrolled out of view would put the right click
    // outside the visible tree.
    tree->scrollTo(row);
    rightClick(tree->viewport(), tree->visualRect(row).center());
    ASSERT_TRUE(waitFor([&] { return chosen; }, 5000)) << "the entry of the table's menu";
    app::SchemaEditorSheet *sheet = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            // Looked up anew at each poll until its model has finished loading; the row counts and
            // edits below need the table's columns to be there.
            sheet = visibleChild<app::SchemaEditorSheet>(workspace, {});
            return sheet && sheet->model() && !sheet->model()->isLoading();
        },
        20000));

    // A column with a default; the obsolete one removed.
    app::DesignTable *columns = sheet->columnsPage()->table();
    ASSERT_EQ(columns->rowCount(), 3);
    QTest::mouseClick(button(sheet, "schemaEditor.columns.add"), Qt::LeftButton);
    ASSERT_EQ(columns->rowCount(), 4);
    typeInto(columns->editor<QLineEdit>(3, ColumnsPage::name), QStringLiteral("scorte"));
    // The type's cell is a widget that holds the line edit, so the field is found by name inside
    // it and not through editor().
    typeInto(columns->cellWidget(3, ColumnsPage::type)->findChild<QLineEdit *>(QStringLiteral("type")),
             QStringLiteral("integer"));
    typeInto(columns->editor<QLineEdit>(3, ColumnsPage::defaultValue), QStringLiteral("5"));
    // The remove button is given no row; the header click before it points out which one. The row
    // is looked up by name, since the added column has changed the table.
    clickRowHeader(columns, rowNamed(columns, QStringLiteral("vecchio")));
    QTest::mouseClick(button(sheet, "schemaEditor.columns.remove"), Qt::LeftButton);
    ASSERT_EQ(columns->rowCount(), 3);
    snapshot(sheet, "schema-01-columns");

    // An index on the zone.
    ASSERT_NO_FATAL_FAILURE(showPage(sheet, "indexes"));
    QTest::mouseClick(button(sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    app::DesignTable *indexes = sheet->indexesPage()->table();
    ASSERT_EQ(indexes->rowCount(), 1);
    auto *indexed = indexes->editor<app::ColumnsMenu>(0, IndexesPage::columns);
    ASSERT_NE(indexed, nullptr);
    // A new row may already name this column; the menu is then left alone, and the check below
    // holds for both cases.
    if (indexed->text() != QStringLiteral("zona")) {
        ASSERT_NO_FATAL_FAILURE(pickColumn(indexed, QStringLiteral("zona")));
    }
    ASSERT_EQ(indexed->text(), QStringLiteral("zona"));
    // The test types no name for the index: it takes the one in the field once the column is set,
    // and keeps its own copy, because the sheet is gone when the server is asked about it.
    const QString indexName = indexes->editor<QLineEdit>(0, IndexesPage::name)->text();

    // A foreign key from the zone to the zones' table.
    ASSERT_NO_FATAL_FAILURE(showPage(sheet, "keys"));
    QTest::mouseClick(button(sheet, "schemaEditor.keys.add"), Qt::LeftButton);
    app::DesignTable *keys = sheet->keysPage()->table();
    ASSERT_EQ(keys->rowCount(), 1);
    // The table comes before the columns, since the referenced columns offered further down are
    // those of this table.
    ASSERT_TRUE(pickInCombo(keys->editor<QComboBox>(0, KeysPage::referencedTable), QString::fromStdString(zones)));
    auto *from = keys->editor<app::ColumnsMenu>(0, KeysPage::columns);
    ASSERT_NE(from, nullptr);
    if (from->text() != QStringLiteral("zona")) {
        ASSERT_NO_FATAL_FAILURE(pickColumn(from, QStringLiteral("zona")));
    }
    auto *to = keys->editor<app::ColumnsMenu>(0, KeysPage::referencedColumns);
    ASSERT_NE(to, nullptr);
    if (to->text() != QStringLiteral("id")) {
        ASSERT_NO_FATAL_FAILURE(pickColumn(to, QStringLiteral("id")));
    }
    const QString keyName = keys->editor<QLineEdit>(0, KeysPage::name)->text();
    snapshot(sheet, "schema-02-foreign-key");

    // The plan on the SQL page.
    ASSERT_NO_FATAL_FAILURE(showPage(sheet, "sql"));
    const QString sql = sheet->sqlPage()->text()->toPlainText();
    for (const QString &part : {QStringLiteral("scorte"), QStringLiteral("DEFAULT 5"), indexName, keyName,
                                QStringLiteral("vecchio")})
        EXPECT_TRUE(sql.contains(part)) << part.toStdString() << " in " << sql.toStdString();
    snapshot(sheet, "schema-03-sql");

    // "Applica": the production question names the loss; then the window's unlock.
    QPushButton *apply = button(sheet, "schemaEditor.apply");
    ASSERT_TRUE(apply && apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    // The click on "Applica" returns with the question still open, so it is waited for and
    // answered through its own button, not arranged beforehand as for the menus.
    ASSERT_TRUE(waitFor([&] { return sheet->question() && sheet->question()->isVisible(); }, 10000));
    EXPECT_EQ(sheet->question()->text(), "Modificare la struttura su un database di produzione?");
    EXPECT_TRUE(sheet->question()->informativeText().contains("Colonne o tabelle eliminate perdono i loro dati."))
        << sheet->question()->informativeText().toStdString();
    snapshot(sheet->question(), "schema-04-production-question");
    QTest::mouseClick(sheet->question()->findChild<QPushButton *>(QStringLiteral("schemaEditor.question.yes")),
                      Qt::LeftButton);
    QDialog *unlock = guardPrompt();
    ASSERT_NE(unlock, nullptr) << "the window's unlock";
    // information_schema.columns has a row for each column, so "1" means the obsolete column is
    // still there while the unlock waits.
    EXPECT_EQ(psql("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + shops +
                   "' AND column_name = 'vecchio'"),
              "1")
        << "nothing ran before the unlock";
    const auto unlocked = std::chrono::steady_clock::now();
    QTest::mouseClick(unlock->findChild<QPushButton *>(QStringLiteral("writeGuard.confirm")), Qt::LeftButton);
    // The sheet's closing is the sign that the change went through. The message is built only if
    // the wait fails, so the sheet's error is not read after it has closed.
    ASSERT_TRUE(waitFor([&] { return visibleChild<app::SchemaEditorSheet>(workspace, {}) == nullptr; }, 30000))
        << (sheet && sheet->model() && sheet->model()->error() ? sheet->model()->error()->toStdString() : "");

    reportTime("unlock to the structure applied after its copy", std::chrono::steady_clock::now() - unlocked);

    // The server holds the new structure.
    EXPECT_EQ(psql("SELECT string_agg(column_name || ' ' || data_type || ' ' || coalesce(column_default, '-'), ', ' "
                   "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = '" + shops + "'"),
              "id integer -, zona integer -, scorte integer 5");
    // Adding a column with a default fills the rows already there, hence the 5 in both.
    EXPECT_EQ(psql("SELECT id, zona, scorte FROM " + shops + " ORDER BY id"), "1|1|5\n2|2|5");
    // The definition has to end in "(zona)", which an index with a further column after it would
    // not; psql prints true as "t".
    EXPECT_EQ(psql("SELECT indexdef LIKE '%(zona)' FROM pg_indexes WHERE indexname = '" + indexName.toStdString() + "'"),
              "t");
    EXPECT_EQ(psql("SELECT confrelid::regclass::text FROM pg_constraint WHERE conname = '" + keyName.toStdString() +
                   "' AND contype = 'f'"),
              zones);

    // The safety copy, made before the change, holds the removed column's values.
    const std::filesystem::path folder = openSafetyCopiesFolder(workspace);
    ASSERT_FALSE(folder.empty()) << "the safety copies' folder opened";
    const std::vector<std::filesystem::path> copies = filesIn(folder);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.front().extension(), ".sql");
    std::ostringstream copy;
    // A file that is empty or cannot be read leaves the text empty, and both searches below then
    // fail.
    copy << std::ifstream(copies.front()).rdbuf();
    // These values were only in the removed column, as the zones are called Nord and Sud, so
    // finding them shows the copy was taken while the column existed.
    EXPECT_NE(copy.str().find("uno"), std::string::npos) << copy.str();
    EXPECT_NE(copy.str().find("due"), std::string::npos) << copy.str();
    snapshot(workspace, "schema-05-applied");
}

} // namespace
} // namespace pelmar::journeys
