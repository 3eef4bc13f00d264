// The query tab on screen over a real PostgreSQL session: the editor's text reaching the model,
// the run and stop buttons following the run, the chosen result set in the grid with the
// messages under it, the error marked in the editor, the further-actions menu with its disabled
// entries, and SQL files that cannot be read or written reported in the tab.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/resizable_split.h"
#include "app/kit/app_model.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_parameters_sheet.h"
#include "app/query/query_tab_view.h"
#include "app/query_library/save_query_sheet.h"
#include "app/workspace/write_guard.h"
#include "core/query_library/query_library.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/bar_geometry.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

struct TabFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<WriteGuard> guard;
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<QueryModel> model;
    std::unique_ptr<QueryTabView> view;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Prove";
        app->library().saveConnection(profile);
        guard = std::make_unique<WriteGuard>(profile, app->settings());
        session = test::openPostgres(test::postgresParameters());
        ASSERT_TRUE(session);
        QueryContext context{session, guard.get(), &app->settings(), {}};
        context.library = app->queryLibrary();
        context.currentDatabase = [] { return std::string("postgres"); };
        model = std::make_unique<QueryModel>(context, "Query 1", "");
        view = std::make_unique<QueryTabView>(model.get(), nullptr);
        view->resize(900, 700);
        view->show();
    }

    void type(const QString &text)
    {
        view->editor()->setPlainText(text);
        QTextCursor cursor = view->editor()->textCursor();
        cursor.setPosition(0);
        view->editor()->setTextCursor(cursor);
    }
};

TEST_F(TabFixture, RunShowsResultSetsAndMessages)
{
    EXPECT_TRUE(view->emptyNotice()->isVisible()) << "before the first run";
    type(QStringLiteral("SELECT 1 AS uno; SELECT g AS n FROM generate_series(1, 3) AS g; "
                        "DO $$ BEGIN RAISE NOTICE 'ciao dal server'; END $$;"));
    EXPECT_EQ(model->text(), view->editor()->sql());
    model->runAll();
    EXPECT_TRUE(view->stopButton()->isVisible());
    EXPECT_FALSE(view->runButton()->isVisible());
    PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
    EXPECT_TRUE(view->runButton()->isVisible());
    EXPECT_FALSE(view->stopButton()->isVisible());

    ASSERT_TRUE(view->grid()->provider());
    EXPECT_EQ(view->grid()->provider()->rowCount(), 3);
    EXPECT_TRUE(view->resultPicker()->isVisible());
    EXPECT_EQ(view->resultPicker()->text(), "Risultato 2 di 2");
    EXPECT_EQ(view->resultPicker()->toolTip(), "Lo script ha restituito più risultati");
    ASSERT_TRUE(view->resultPicker()->menu());
    QStringList choices;
    for (QAction *choice : view->resultPicker()->menu()->actions())
        choices << choice->text() + (choice->isChecked() ? "*" : "");
    EXPECT_EQ(choices, (QStringList{"Risultato 1", "Risultato 2*"}));
    view->resultPicker()->menu()->actions().front()->trigger();
    PELMAR_WAIT_UNTIL(model->selectedResult() == 0, 5000);
    EXPECT_EQ(view->grid()->provider()->rowCount(), 1);
    EXPECT_EQ(view->resultPicker()->text(), "Risultato 1 di 2");

    ASSERT_TRUE(view->messagesList()->isVisible());
    QStringList lines;
    for (int i = 0; i < view->messagesList()->count(); ++i)
        lines << view->messagesList()->text(i);
    EXPECT_NE(lines.join('\n').indexOf("ciao dal server"), -1) << lines.join('\n').toStdString();
    EXPECT_LE(view->messagesList()->maximumHeight(), 110);
    ASSERT_TRUE(view->exportButton()->menu());
    QStringList entries;
    for (QAction *action : view->exportButton()->menu()->actions())
        entries << action->text();
    EXPECT_EQ(entries, (QStringList{"Esporta Excel (XLSX)", "Esporta CSV", "Esporta JSON", "Esporta come INSERT SQL",
                                    "", "Copia tutto come TSV"}));
}

// The editor's selection reaches the model however it changes: Ctrl+A with the caret already at
// the end selects without moving the caret, and the run takes the whole selection.
TEST_F(TabFixture, TheSelectionReachesTheModelAlsoWhenTheCaretStays)
{
    const QString text = QStringLiteral("SELECT 1 AS uno;\nSELECT 2 AS due;");
    view->editor()->setPlainText(text);
    view->editor()->moveCursor(QTextCursor::End);
    view->editor()->setFocus();
    EXPECT_EQ(model->selectedRange(), (UTF16Range{text.size(), 0}));
    QTest::keyClick(view->editor(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(view->editor()->textCursor().position(), text.size()) << "the caret stayed at the end";
    EXPECT_EQ(model->selectedRange(), (UTF16Range{0, text.size()}));
    view->runButton()->click();
    PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
    ASSERT_EQ(model->results().size(), 2u) << "both selected statements ran";

    // Clearing the selection with the caret in place leaves the caret alone in the model.
    QTextCursor cursor = view->editor()->textCursor();
    cursor.clearSelection();
    view->editor()->setTextCursor(cursor);
    EXPECT_EQ(model->selectedRange(), (UTF16Range{text.size(), 0}));
}

// The model's copy of the text follows every edit of the editor, whatever its road: typed keys
// (Return's copied indentation, Tab, Backspace), inserts and deletes at any place, pastes, undo and
// redo, text set from outside and the model's own inserts; with characters of two and three UTF-8
// bytes, surrogate pairs, no-break spaces and line separators. Seeded, the failing step printed.
TEST_F(TabFixture, TheModelsTextFollowsEveryEditOfTheEditor)
{
    SQLEditorView *editor = view->editor();
    editor->setFocus();
    const QString pieces[] = {
        QStringLiteral("SELECT 1;"),
        QStringLiteral("é"),
        QStringLiteral("中文"),
        QString::fromUcs4(U"\U0001F600"),
        QString::fromUcs4(U"a\U0001D11Eb"),
        QStringLiteral("\n    "),
        QString(QChar::Nbsp),
        QString(QChar::LineSeparator),
        QStringLiteral("-- commento\n"),
        QStringLiteral("/* aperto"),
        QStringLiteral("'stringa"),
        QStringLiteral("\t"),
    };
    // Each character as a key of its own carrying its text, as a keyboard or an input method sends
    // one (QTest's key clicks know only ASCII).
    const auto typeKeys = [](QWidget *target, const QString &text) {
        for (qsizetype at = 0; at < text.size();) {
            const qsizetype length = text[at].isHighSurrogate() && at + 1 < text.size() ? 2 : 1;
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text.mid(at, length));
            QCoreApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text.mid(at, length));
            QCoreApplication::sendEvent(target, &release);
            at += length;
        }
    };
    const auto piece = [&](std::mt19937 &random) {
        QString text;
        for (int n = int(random() % 4) + 1; n > 0; --n)
            text += pieces[random() % std::size(pieces)];
        return text;
    };
    for (const unsigned seed : {124u, 7u, 2026u}) {
        std::mt19937 random(seed);
        editor->setPlainText(QStringLiteral("SELECT * FROM t;\n"));
        for (int step = 0; step < 300; ++step) {
            const int size = editor->document()->characterCount() - 1;
            const auto at = [&] { return int(random() % unsigned(size + 1)); };
            QTextCursor cursor = editor->textCursor();
            const unsigned road = random() % 11;
            switch (road) {
            case 0:
            case 1: // a place, then keys typed there
                cursor.setPosition(at());
                editor->setTextCursor(cursor);
                typeKeys(editor, piece(random).remove(QLatin1Char('\t')).remove(QLatin1Char('\n')));
                break;
            case 2: {
                const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Tab};
                QTest::keyClick(editor, keys[random() % std::size(keys)]);
                break;
            }
            case 3: // a range removed
                cursor.setPosition(at());
                cursor.setPosition(at(), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
                break;
            case 4: // a range replaced by a paste
                cursor.setPosition(at());
                cursor.setPosition(at(), QTextCursor::KeepAnchor);
                editor->setTextCursor(cursor);
                QApplication::clipboard()->setText(piece(random) + piece(random));
                editor->paste();
                break;
            case 5:
                cursor.setPosition(at());
                cursor.insertText(piece(random));
                break;
            case 6: editor->undo(); break;
            case 7: editor->redo(); break;
            case 8: // several edits as one undo step
                cursor.beginEditBlock();
                cursor.setPosition(at());
                cursor.insertText(piece(random));
                cursor.setPosition(0);
                cursor.deleteChar();
                cursor.endEditBlock();
                break;
            case 9: // the model's own changes: an insert, a whole text (also into an emptied editor)
                if (random() % 2) {
                    model->setSelectedRange({at(), 0});
                    model->insertText(piece(random));
                } else {
                    if (random() % 2)
                        editor->clear();
                    // The text set is the one shown, no-break spaces and line separators as plain text.
                    QString set = piece(random);
                    model->setEditorText(set);
                    set.replace(QChar::Nbsp, QLatin1Char(' ')).replace(QChar::LineSeparator, QLatin1Char('\n'));
                    ASSERT_EQ(editor->toPlainText(), set) << "seed " << seed << ", step " << step;
                }
                break;
            default:
                if (random() % 5 == 0) {
                    editor->setSql(piece(random));
                } else {
                    editor->selectAll();
                    QTest::keyClicks(editor, QStringLiteral("x"));
                }
                break;
            }
            ASSERT_EQ(model->text(), editor->toPlainText())
                << "seed " << seed << ", step " << step << ", road " << road;
        }
    }
}

// The editor's share of the height is one stored setting: dragging the split in one tab moves
// the split of every other, and a tab of the next launch starts where the last drag left it.
TEST_F(TabFixture, TheSplitShareIsOneSettingForEveryTabKeptAcrossLaunches)
{
    EXPECT_DOUBLE_EQ(view->split()->fraction(), defaultEditorFraction) << "nothing stored yet";
    view->useSettings(app->settings());
    EXPECT_DOUBLE_EQ(view->split()->fraction(), defaultEditorFraction);
    QueryModel besideModel({session, guard.get(), &app->settings(), {}}, "Query 2", "");
    QueryTabView beside(&besideModel);
    beside.useSettings(app->settings());
    beside.resize(500, 600);
    beside.show();

    QWidget *divider = view->split()->divider();
    const QPoint middle = divider->rect().center();
    QTest::mousePress(divider, Qt::LeftButton, {}, middle);
    const QPoint to = middle + QPoint(0, 120);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), divider->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(divider, &move);
    QTest::mouseRelease(divider, Qt::LeftButton, {}, to);
    const double dragged = view->split()->fraction();
    EXPECT_GT(dragged, defaultEditorFraction + 0.1);
    EXPECT_EQ(app->settings().number("queryEditorFraction"), dragged);
    EXPECT_DOUBLE_EQ(beside.split()->fraction(), dragged) << "the tab beside follows";

    // The next launch reads the file afresh.
    SettingsStore relaunched(app->settings().file());
    EXPECT_EQ(relaunched.number("queryEditorFraction"), dragged);
    QueryModel nextModel({session, guard.get(), &relaunched, {}}, "Query 1", "");
    QueryTabView next(&nextModel);
    next.useSettings(relaunched);
    EXPECT_DOUBLE_EQ(next.split()->fraction(), dragged);
}

// The settings window changes the editor's font size for the tabs already open.
TEST_F(TabFixture, AnOpenTabsEditorFollowsTheEditorSettings)
{
    ASSERT_TRUE(app->settings().set("editorFontSize", Json(17.0)).hasValue());
    view->useSettings(app->settings());
    EXPECT_DOUBLE_EQ(view->editor()->font().pointSizeF(), 17.0);
    ASSERT_TRUE(app->settings().set("editorFontSize", Json(19.0)).hasValue());
    EXPECT_DOUBLE_EQ(view->editor()->font().pointSizeF(), 19.0) << "a change reaches the open tab";
}

TEST_F(TabFixture, StopButtonCancelsTheSleepingStatement)
{
    auto observer = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(observer);
    auto pid = session->execute("SELECT pg_backend_pid()", 1);
    ASSERT_TRUE(pid && pid->rows.size() == 1);
    const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                 "'SELECT pg_sleep(30)%' AND pid = " +
                                 std::string(pid->rows.front()[0].payload());
    type(QStringLiteral("SELECT pg_sleep(30);\nSELECT 2 AS due;"));
    model->runAll();
    // The sleep runs on the server.
    PELMAR_WAIT_UNTIL(test::firstText(*observer, sleeping) == "1", 20000);
    ASSERT_TRUE(view->stopButton()->isVisible());
    view->stopButton()->click();
    PELMAR_WAIT_UNTIL(!model->isRunning(), 20000);
    EXPECT_TRUE(model->results().empty());
    // A stop the user asked for is no failure: the statement says so and is not marked.
    EXPECT_FALSE(model->errorRange());
    ASSERT_FALSE(model->messages().empty());
    EXPECT_EQ(model->messages().back().text, QueryModel::stoppedText());
    EXPECT_EQ(model->messages().back().kind, QueryModel::Message::Kind::notice);
    EXPECT_TRUE(view->runButton()->isVisible());
}

// A run that is stopped leaves no summary of the run before it, and while a statement runs the
// previous result is dimmed and its row count hidden.
TEST_F(TabFixture, ARunningStatementDimsThePreviousResultAndAStopLeavesNoOldSummary)
{
    auto observer = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(observer);
    type(QStringLiteral("SELECT generate_series(1, 3) AS n;"));
    QTest::mouseClick(view->runButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!model->isRunning() && !model->results().empty(), 20000);
    QWidget *results = view->grid()->parentWidget();
    ASSERT_TRUE(results);
    EXPECT_TRUE(view->resultSummaryLabel()->isVisible());

    type(QStringLiteral("SELECT pg_sleep(30);"));
    QTest::mouseClick(view->runButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(model->isRunning(), 20000);
    EXPECT_FALSE(view->grid()->isEnabled()) << "the old result is not dimmed while the sleep runs";
    EXPECT_FALSE(view->resultSummaryLabel()->isVisible()) << "the old row count stays in the bar";
    PELMAR_WAIT_UNTIL(test::firstText(*observer, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                                 "query LIKE 'SELECT pg_sleep(30)%'") != "0",
                      20000);
    QTest::mouseClick(view->stopButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!model->isRunning(), 20000);
    EXPECT_FALSE(view->statusLabel()->text().contains(QStringLiteral("righe")))
        << view->statusLabel()->text().toStdString();
    EXPECT_FALSE(model->lastSummary().has_value());
}

// The editor bar at the widths a query tab gets, down to one of two tabs side by side: the buttons
// shown lie whole inside the bar at their own widths, over no other; those without room leave the
// bar ("Assistente" first, then "Formatta", then "Salva") and head the more-actions menu; the run
// controls stay. A long text in the bar yields its width to the buttons.
TEST_F(TabFixture, TheEditorBarFitsTheTabAtEveryWidth)
{
    auto *bar = view->findChild<QWidget *>("queryEditorBar");
    ASSERT_TRUE(bar);
    QTemporaryDir folder;
    struct Case {
        int width;
        bool running;
        bool problem;
        QStringList left;
    };
    const Case cases[] = {
        {1100, false, false, {}},
        {1100, false, true, {}},
        // A problem keeps its first words: the buttons that wait in the menu leave before it is cut.
        {420, false, true, {"Assistente", "Formatta"}},
        {340, false, true, {"Assistente", "Formatta", "Salva"}},
        {300, false, false, {"Assistente", "Formatta"}},
        // One of two tabs side by side at its least width, idle and running.
        {288, false, true, {"Assistente", "Formatta", "Salva"}},
        {288, true, false, {"Assistente", "Formatta"}},
        {200, false, false, {"Assistente", "Formatta", "Salva"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.running ? " px, running" : " px")
                                        << (c.problem ? ", with a problem" : ""));
        if (c.problem) {
            ASSERT_TRUE(view->openFile(folder.filePath(QStringLiteral("una/cartella/che/non/esiste/query.sql"))));
        }
        if (c.running) {
            type(QStringLiteral("SELECT pg_sleep(30)"));
            model->runAll();
            PELMAR_WAIT_UNTIL(model->isRunning(), 5000);
        }
        view->resize(c.width, 600);
        QApplication::processEvents();
        ASSERT_EQ(bar->width(), c.width);

        test::expectControlsWhole(*bar, true);
        EXPECT_EQ(view->runButton()->isVisibleTo(bar), !c.running);
        EXPECT_EQ(view->moreButton()->isVisibleTo(bar), !c.running);
        EXPECT_EQ(view->stopButton()->isVisibleTo(bar), c.running);
        EXPECT_EQ(view->problemLabel()->isVisibleTo(bar), c.problem);
        if (c.problem && c.width >= 340) {
            // The problem's first words stay readable while a button could leave for them.
            EXPECT_GE(view->problemLabel()->width(), std::min(view->problemLabel()->sizeHint().width(), 130));
        }

        const std::pair<const char *, QString> buttons[] = {
            {"query.assistant", "Assistente"}, {"query.format", "Formatta"}, {"query.save", "Salva"}};
        std::unique_ptr<QMenu> menu(view->buildMoreMenu(nullptr));
        QStringList entries;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator())
                break;
            entries << action->text();
        }
        QStringList left;
        for (const auto &[name, title] : buttons)
            if (!view->findChild<QPushButton *>(name)->isVisibleTo(bar))
                left << title;
        EXPECT_EQ(left, c.left) << left.join(QStringLiteral(", ")).toStdString();
        const QStringList first =
            c.left.isEmpty() ? QStringList{"Esegui tutto", "Aggiungi alla Live Dashboard"} : c.left;
        EXPECT_EQ(entries, first);

        if (c.running) {
            // A stop that comes before the statement reaches the server is not sent: stop until it stops.
            PELMAR_WAIT_UNTIL((model->cancel(), !model->isRunning()), 5000);
        }
        if (c.problem) {
            ASSERT_FALSE(view->saveFile(folder.filePath(QStringLiteral("nuova.sql"))));
        }
    }
}

TEST_F(TabFixture, ErrorIsMarkedAndTheMessagesFillThePane)
{
    type(QStringLiteral("SELECT 1 AS uno;\nSELECT nessuna FROM pg_class;"));
    model->runAll();
    PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
    ASSERT_TRUE(model->errorRange());
    EXPECT_EQ(model->text().mid(qsizetype(model->errorRange()->location), qsizetype(model->errorRange()->length)),
              "nessuna");
    // The grid of the first statement stays; the error line is the last message.
    ASSERT_EQ(model->results().size(), 1u);
    ASSERT_GE(view->messagesList()->count(), 1);
    const int last = view->messagesList()->count() - 1;
    EXPECT_NE(view->messagesList()->text(last).indexOf("nessuna"), -1);
    // Under the error, the statement that failed; the lines of statements that worked have none.
    EXPECT_EQ(view->messagesList()->statementLine(last), "SELECT nessuna FROM pg_class");
    for (int i = 0; i < last; ++i)
        EXPECT_EQ(view->messagesList()->statementLine(i), "");

    type(QStringLiteral("CREATE TEMPORARY TABLE qt_v (id INT)"));
    view->runButton()->click();
    PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
    EXPECT_TRUE(model->results().empty());
    EXPECT_FALSE(view->emptyNotice()->isVisible());
    EXPECT_TRUE(view->messagesList()->isVisible());
    EXPECT_EQ(view->messagesList()->maximumHeight(), QWIDGETSIZE_MAX);
    EXPECT_FALSE(view->statusLabel()->text().isEmpty()) << "the summary stands in the bar without result sets";
}

TEST_F(TabFixture, MoreMenuAndSQLFiles)
{
    std::unique_ptr<QMenu> menu(view->buildMoreMenu(nullptr));
    QStringList enabled, disabled;
    for (QAction *action : menu->actions())
        if (!action->isSeparator())
            (action->isEnabled() ? enabled : disabled) << action->text();
    EXPECT_EQ(enabled, (QStringList{"Esegui tutto", "Apri file SQL", "Salva come file SQL", "Copia tutto"}));
    EXPECT_EQ(disabled, QStringList{"Aggiungi alla Live Dashboard"});
    // Services the program does not have yet are shown disabled, each with its reason.
    for (QAction *action : menu->actions()) {
        if (!action->isEnabled()) {
            EXPECT_FALSE(action->toolTip().isEmpty() || action->toolTip() == action->text())
                << action->text().toStdString();
        }
    }
    auto *assistant = view->findChild<QPushButton *>("query.assistant");
    ASSERT_TRUE(assistant);
    EXPECT_FALSE(assistant->isEnabled());
    EXPECT_FALSE(assistant->toolTip().isEmpty());

    QTemporaryDir folder;
    const QString good = folder.filePath("ordini.sql");
    type(QStringLiteral("SELECT 'è' AS lettera"));
    EXPECT_FALSE(view->saveFile(good));
    type(QString());
    EXPECT_FALSE(view->openFile(good));
    EXPECT_EQ(model->text(), "SELECT 'è' AS lettera");
    EXPECT_EQ(view->editor()->sql(), model->text());
    EXPECT_EQ(model->title(), "ordini");
    EXPECT_FALSE(view->problemLabel()->isVisible());

    QFile latin(folder.filePath("latin.sql"));
    ASSERT_TRUE(latin.open(QIODevice::WriteOnly));
    latin.write("SELECT '\xe8'");
    latin.close();
    const auto notText = view->openFile(latin.fileName());
    ASSERT_TRUE(notText);
    EXPECT_TRUE(view->problemLabel()->isVisible());
    EXPECT_EQ(model->text(), "SELECT 'è' AS lettera") << "an unreadable file changes nothing";
    EXPECT_TRUE(view->openFile(folder.filePath("manca.sql")));
    EXPECT_TRUE(view->saveFile(folder.filePath("nessuna/cartella/x.sql")));
    EXPECT_TRUE(view->problemLabel()->isVisible());

    view->copyAll();
    EXPECT_EQ(QApplication::clipboard()->text(), model->text());
}

TEST_F(TabFixture, ParametersSheetRunsWithTheValuesAndRemembersThem)
{
    type(QStringLiteral("SELECT :id AS id, :id + 1 AS dopo, :nome AS nome"));
    view->runButton()->click();
    QueryParametersSheet *sheet = view->parametersSheet();
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->rows().size(), 2u);
    EXPECT_EQ(sheet->rows()[0].name, u"id");
    EXPECT_EQ(sheet->rows()[1].name, u"nome");

    // A number that is not one keeps the sheet open with the reason.
    sheet->rows()[0].value->setText("sette");
    sheet->rows()[0].kind->setCurrentIndex(2);
    sheet->runButton()->click();
    EXPECT_TRUE(sheet->problemLabel()->isVisible());
    EXPECT_NE(sheet->problemLabel()->text().indexOf("«:id» deve essere un numero."), -1);
    EXPECT_FALSE(model->isRunning());

    sheet->rows()[0].value->setText(" 7 ");
    sheet->rows()[1].value->setText("Anna");
    sheet->rows()[1].kind->setCurrentIndex(3);
    EXPECT_FALSE(sheet->rows()[1].value->isEnabled()) << "NULL needs no value";
    sheet->runButton()->click();
    PELMAR_WAIT_UNTIL(!model->isRunning() && !view->parametersSheet(), 10000);
    EXPECT_FALSE(model->pendingParameterRun());
    ASSERT_EQ(model->results().size(), 1u);
    EXPECT_EQ(model->results()[0]->value(0, 1).stringValue().value_or(""), "8");
    EXPECT_TRUE(model->results()[0]->value(0, 2).isNull());

    // The next sheet opens with the values last used; cancelling runs nothing.
    type(QStringLiteral("SELECT :id AS ancora"));
    view->runButton()->click();
    ASSERT_TRUE(view->parametersSheet());
    EXPECT_EQ(view->parametersSheet()->rows()[0].value->text(), " 7 ");
    EXPECT_EQ(view->parametersSheet()->rows()[0].kind->currentIndex(), 2);
    view->parametersSheet()->reject();
    EXPECT_FALSE(model->pendingParameterRun());
    EXPECT_FALSE(model->isRunning());
    EXPECT_EQ(model->results()[0]->columns().front().name, "id");
}

TEST_F(TabFixture, SaveOpensTheSheetOnceThenUpdatesTheLinkedQuery)
{
    EXPECT_FALSE(view->saveButton()->isEnabled()) << "no library to save into";
    SaveQueryRequest connection;
    connection.connectionID = Uuid::random();
    connection.connectionName = "Prove";
    connection.engine = "postgresql";
    view->setSaveTarget(*app, connection);
    ASSERT_TRUE(view->saveButton()->isEnabled());
    EXPECT_EQ(view->saveButton()->text(), "Salva");

    type(QStringLiteral("SELECT 41"));
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(view->saveSheet());
    view->saveSheet()->nameField()->setText(QStringLiteral("Risposta"));
    QTest::mouseClick(view->saveSheet()->saveButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(model->savedQueryID().has_value(), 5000);
    EXPECT_EQ(model->title(), "Risposta");
    EXPECT_FALSE(model->hasUnsavedChanges());
    EXPECT_EQ(view->saveButton()->text(), "Salvata");
    EXPECT_EQ(view->saveButton()->toolTip(), "Aggiorna la query salvata «Risposta» (Ctrl+S)");
    PELMAR_WAIT_UNTIL(!view->saveSheet(), 5000);

    // Linked: the next save writes the text into the stored query without a sheet.
    type(QStringLiteral("SELECT 42"));
    EXPECT_TRUE(model->hasUnsavedChanges());
    view->save();
    EXPECT_FALSE(view->saveSheet());
    EXPECT_FALSE(model->hasUnsavedChanges());
    auto queries = app->queryLibrary()->savedQueries();
    ASSERT_TRUE(queries.hasValue());
    ASSERT_EQ(queries->size(), 1u);
    EXPECT_EQ(queries->front().statement, "SELECT 42");
    EXPECT_EQ(queries->front().database, "postgres");
    EXPECT_EQ(queries->front().connectionID, connection.connectionID);

    // Deleted elsewhere: the save asks for a new one.
    ASSERT_TRUE(app->queryLibrary()->deleteSavedQuery(queries->front().id));
    view->save();
    ASSERT_TRUE(view->saveSheet());
    EXPECT_EQ(view->saveSheet()->nameField()->text(), "Risposta");
    view->saveSheet()->reject();
}

TEST_F(TabFixture, SearchFiltersTheShownResultAndTheSummaryCountsTheShownRows)
{
    type(QStringLiteral("SELECT g AS n, 'riga ' || g AS testo FROM generate_series(1, 1500) AS g"));
    model->runAll();
    PELMAR_WAIT_UNTIL(!model->isRunning(), 10000);
    ASSERT_TRUE(view->grid()->provider());
    const QString own = view->resultSummaryLabel()->text();
    EXPECT_TRUE(own.startsWith("1500 righe") || own.startsWith("1.500 righe")) << own.toStdString();

    // "riga 1", "riga 1x", "riga 1xx" and "riga 1000" to "riga 1500": 1 + 10 + 100 + 501 rows.
    view->searchField()->setFocus();
    QTest::keyClicks(view->searchField(), QStringLiteral("riga 1"));
    PELMAR_WAIT_UNTIL(view->grid()->provider()->rowCount() == 612, 5000);
    EXPECT_EQ(view->resultSummaryLabel()->text(), "612 di 1.500 righe");

    // The copy takes the shown rows only.
    view->copyResultsAsTSV();
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 612);

    view->searchField()->selectAll();
    QTest::keyClick(view->searchField(), Qt::Key_Backspace);
    PELMAR_WAIT_UNTIL(view->grid()->provider()->rowCount() == 1500, 5000);
    EXPECT_EQ(view->resultSummaryLabel()->text(), own);
}

TEST(MessagesList, AnErrorShowsTheFirst200CharactersOfItsStatement)
{
    // 5,000 characters, every tenth a letter with a combining accent (one character, two units).
    QString statement;
    for (int i = 0; i < 5000; ++i)
        statement += i % 10 == 9 ? QStringLiteral("e\u0301") : QStringLiteral("x");
    const QString preview = MessagesList::statementPreview(statement);
    EXPECT_EQ(preview, statement.left(220));
    EXPECT_EQ(MessagesList::statementPreview(QStringLiteral("SELECT 1")), "SELECT 1");

    MessagesList list;
    const QString longText(3000, QLatin1Char('m'));
    list.setMessages({{Uuid::random(), QueryModel::Message::Kind::info, "fatto", QStringLiteral("SELECT 1")},
                      {Uuid::random(), QueryModel::Message::Kind::error, longText, statement}});
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.statementLine(0), "") << "an info line shows no statement";
    EXPECT_EQ(list.text(1), longText) << "the message itself is whole";
    EXPECT_EQ(list.statementLine(1), preview);

    // A statement of more lines than the line holds shows its first ones, nothing cut at the top.
    MessagesList shown;
    shown.resize(600, 200);
    shown.setMessages({{Uuid::random(), QueryModel::Message::Kind::error, "no such column: totali",
                        QStringLiteral("SELECT id, cliente,\n       totali\nFROM ordini\nWHERE 1 = 1;")}});
    shown.show();
    QLabel *line = nullptr;
    for (QLabel *label : shown.findChildren<QLabel *>())
        if (label->text().startsWith(QStringLiteral("SELECT id")))
            line = label;
    ASSERT_TRUE(line);
    PELMAR_WAIT_UNTIL(line->isVisible() && line->height() > 0, 5000);
    const QImage image = line->grab().toImage();
    const QRgb background = image.pixel(image.width() - 1, 0);
    bool inkOnTopRow = false;
    for (int x = 0; x < image.width(); ++x)
        inkOnTopRow = inkOnTopRow || image.pixel(x, 0) != background;
    EXPECT_FALSE(inkOnTopRow) << "the first line's top is cut";
}

} // namespace
