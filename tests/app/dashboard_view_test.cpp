// The dashboard tab offscreen on a real SQLite file, driven through its widgets: the cards of the
// stored panels fill with their results, the bar counts them, a card enlarges and Esc brings the
// grid back, a card's menu deletes its panel, and the editor opened from "Aggiungi pannello"
// refuses a writing statement, tries a reading one and adds the panel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QSet>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/paths/app_paths.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

class DashboardViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        file = folder.path / "shop.sqlite";
        ASSERT_TRUE(makeSQLiteFile(file, "CREATE TABLE orders (id INTEGER PRIMARY KEY, zone TEXT, amount INTEGER);"
                                         "INSERT INTO orders VALUES (1,'Nord',10),(2,'Sud',20),(3,'Est',5);"));
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = file.string();
        session = *SQLiteSession::open(parameters);
        profile = workspaceProfile(DatabaseEngine::sqlite);
    }
    void TearDown() override
    {
        view.reset();
        workspace.reset();
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    void open(const std::vector<DashboardPanel> &panels)
    {
        DashboardFile().save(panels, profile.id);
        workspace = std::make_unique<SQLWorkspaceModel>(session, session, profile, settings);
        ASSERT_FALSE(workspace->openDashboard());
        view = std::make_unique<DashboardView>(*workspace->dashboard());
        view->resize(900, 700);
        view->show();
    }

    bool allShown()
    {
        for (const auto &panel : workspace->dashboard()->panels())
            if (const auto *state = workspace->dashboard()->state(panel.id); !state || state->isLoading)
                return false;
        return true;
    }

    TemporaryFolder folder;
    std::filesystem::path file;
    std::shared_ptr<SQLSession> session;
    ConnectionProfile profile;
    SettingsStore settings{folder.path / "settings.json"};
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<DashboardView> view;
};

DashboardPanel panel(std::string title, PanelKind kind, std::string sql)
{
    DashboardPanel p;
    p.title = std::move(title);
    p.kind = kind;
    p.sql = std::move(sql);
    p.refresh = 0;
    return p;
}

TEST_F(DashboardViewTest, CardsShowResultsEnlargeAndDelete)
{
    open({panel("Ordini", PanelKind::value, "SELECT count(*) AS ordini FROM orders"),
          panel("Per zona", PanelKind::table, "SELECT zone, amount FROM orders ORDER BY id"),
          panel("Torta", PanelKind::pie, "SELECT zone, amount FROM orders ORDER BY id")});
    PELMAR_WAIT_UNTIL(allShown(), 10000);
    EXPECT_EQ(view->countLabel()->text(), "3 pannelli");
    ASSERT_EQ(view->cards().size(), 3u);
    EXPECT_EQ(view->gridShape().columns, 2);
    PELMAR_WAIT_UNTIL(view->cards()[0]->findChild<QLabel *>("panelValue"), 5000);
    EXPECT_EQ(view->cards()[0]->findChild<QLabel *>("panelValue")->text(), "3");
    ASSERT_TRUE(view->cards()[1]->findChild<QLabel *>("panelRowCount"));
    EXPECT_EQ(view->cards()[1]->findChild<QLabel *>("panelRowCount")->text(), "3 righe");
    EXPECT_EQ(view->cards()[2]->findChild<QLabel *>("pieTotal")->text(), "35");

    QTest::mouseClick(view->cards()[1]->enlargeButton(), Qt::LeftButton);
    ASSERT_EQ(view->cards().size(), 1u);
    EXPECT_EQ(view->cards()[0]->panel().title, "Per zona");
    view->cards()[0]->setFocus();
    QTest::keyClick(view->cards()[0], Qt::Key_Escape);
    EXPECT_EQ(view->cards().size(), 3u);

    QAction *remove = menuEntry(view->cards()[0]->menu(), "Elimina");
    ASSERT_TRUE(remove);
    remove->trigger();
    PELMAR_WAIT_UNTIL(view->cards().size() == 2, 5000);
    EXPECT_EQ(view->countLabel()->text(), "2 pannelli");
    EXPECT_EQ(DashboardFile().load(profile.id).size(), 2u);
}

TEST_F(DashboardViewTest, EditorRefusesWritesTriesAndAddsThePanel)
{
    open({});
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_FALSE(view->refreshAllButton()->isEnabled());
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    EXPECT_EQ(editor->saveButton()->text(), "Aggiungi");
    EXPECT_FALSE(editor->tryButton()->isEnabled());
    EXPECT_TRUE(editor->statusLine()->text().isEmpty());
    EXPECT_TRUE(editor->assistantButton()->isEnabled());

    editor->editor()->setFocus();
    QTest::keyClicks(editor->editor(), "INSERT INTO orders VALUES (9, 'x', 1)");
    EXPECT_TRUE(editor->statusLine()->text().contains("«INSERT»")) << editor->statusLine()->text().toStdString();
    EXPECT_FALSE(editor->tryButton()->isEnabled());
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    editor->editor()->selectAll();
    QTest::keyClicks(editor->editor(), "SELECT zone, amount FROM orders ORDER BY id");
    QTest::keyClicks(editor->titleField(), "Zone");
    QTest::mouseClick(editor->kindButton(PanelKind::bar), Qt::LeftButton);
    QTest::mouseClick(editor->swatch(PanelColor::red), Qt::LeftButton);
    editor->refreshChoice()->setCurrentIndex(0);
    emit editor->refreshChoice()->activated(0);
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    EXPECT_EQ(editor->statusLine()->text(), "✓ Il database la accetta · 3 righe, 2 colonne");
    // Three rows of a label and a number: a counter cannot show them.
    EXPECT_FALSE(editor->kindButton(PanelKind::value)->isEnabled());
    EXPECT_TRUE(editor->infoButton()->isVisible());

    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->editor(), 5000);
    const auto stored = DashboardFile().load(profile.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].title, "Zone");
    EXPECT_EQ(stored[0].kind, PanelKind::bar);
    EXPECT_EQ(stored[0].color, PanelColor::red);
    EXPECT_EQ(stored[0].refresh, 0);
    EXPECT_EQ(stored[0].sql, "SELECT zone, amount FROM orders ORDER BY id");
    PELMAR_WAIT_UNTIL(view->cards().size() == 1 && view->cards()[0]->findChild<QWidget *>("panelChart"), 10000);
    EXPECT_EQ(view->countLabel()->text(), "1 pannello");
}

// Tests and users' scripts find every control of the editor by its own name.
TEST_F(DashboardViewTest, EveryControlOfTheEditorHasItsOwnName)
{
    open({});
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    QStringList names;
    for (QWidget *control : view->editor()->findChildren<QWidget *>())
        if (qobject_cast<QAbstractButton *>(control) || qobject_cast<QLineEdit *>(control) ||
            qobject_cast<QComboBox *>(control) || qobject_cast<SQLEditorView *>(control)) {
            EXPECT_FALSE(control->objectName().isEmpty()) << control->metaObject()->className();
            names << control->objectName();
        }
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size()) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains("panelKind.bar") && names.contains("panelColor.red") && names.contains("panelCancel"))
        << names.join(", ").toStdString();
}

} // namespace

// What the assistant's "Inserisci" hands the editor: the statement, a title and a chart name. A
// chart that cannot show the trial's result gives way to the first kind that can.
TEST_F(DashboardViewTest, AnAssistantProposalFillsTheEditorAndSettlesItsKind)
{
    open({});
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();

    editor->insertProposal("SELECT zone, amount FROM orders ORDER BY id", std::string("Importi per zona"),
                           std::string("value"));
    EXPECT_EQ(editor->editor()->sql(), "SELECT zone, amount FROM orders ORDER BY id");
    EXPECT_EQ(editor->titleField()->text(), "Importi per zona");
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    EXPECT_EQ(editor->panel().kind, PanelKind::bar);
    EXPECT_TRUE(editor->kindButton(PanelKind::bar)->isChecked());

    // No title and a chart that names no kind keep both; a writing statement runs no trial.
    editor->insertProposal("SELECT zone FROM orders ORDER BY id", std::string(), std::string("torta"));
    EXPECT_EQ(editor->titleField()->text(), "Importi per zona");
    EXPECT_EQ(editor->panel().kind, PanelKind::bar);
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed && editor->trialIsCurrent(), 10000);
    editor->insertProposal("DELETE FROM orders", std::nullopt, std::string("table"));
    EXPECT_EQ(editor->panel().kind, PanelKind::table);
    EXPECT_FALSE(editor->trialIsCurrent());
    EXPECT_TRUE(editor->statusLine()->text().contains("«DELETE»")) << editor->statusLine()->text().toStdString();
}
