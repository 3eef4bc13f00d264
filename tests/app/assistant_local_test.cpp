// The assistant sheet answering from a local model: a tiny random GGUF model the test writes,
// chosen in the settings; the sheet shows its answer while it streams, "Inserisci" puts the
// text into the editor without running it, and choosing another engine releases the model.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/assistant/assistant_sheet.h"
#include "app/assistant/local_models_model.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/assistant/assistant_settings.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/tiny_model.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

TEST(AssistantLocalModel, TheSheetStreamsTheLocalAnswerAndInsertsItWithoutRunningIt)
{
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    LocalModelsModel models(settings, folder.path / "support", folder.path / "home");
    const auto own = models.store().modelsFolder() / "tiny";
    std::filesystem::create_directories(own);
    TinyModelShape shape;
    shape.context = 4096; // room for the system prompt and the answer
    ASSERT_TRUE(writeTinyModel(own / "tiny.gguf", shape));
    models.use(own.string());

    auto session = *SQLiteSession::open(newSQLiteFile(folder.path / "shop.db"));
    ASSERT_TRUE(session->execute("CREATE TABLE people (id integer PRIMARY KEY, name text)", std::nullopt).hasValue());
    SQLWorkspaceModel workspace(session, session, workspaceProfile(DatabaseEngine::sqlite), settings);
    workspace.setLocalEngine(&models.engine());
    loadCatalogAndWait(workspace);
    QueryContext context;
    context.session = session;
    context.settings = &settings;
    context.workspace = &workspace;
    QueryModel query(context, "Query 1", "-- prima\n");
    QueryTabView view(&query);
    view.resize(1200, 700);
    view.show();

    QTest::mouseClick(view.findChild<QPushButton *>("query.assistant"), Qt::LeftButton);
    auto *sheet = qobject_cast<AssistantSheet *>(QApplication::activeModalWidget());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->findChild<QLabel *>("assistant.engine")->text(), "Sul computer, con tiny");
    int states = 0;
    QObject::connect(&sheet->model(), &AssistantSheetModel::changed, sheet, [&] {
        if (sheet->model().isWorking() && !sheet->model().answer().isEmpty())
            ++states;
    });
    auto *field = sheet->findChild<QPlainTextEdit *>("assistant.request");
    QTest::keyClicks(field, "i nomi");
    auto *send = sheet->findChild<QPushButton *>("assistant.send");
    PELMAR_WAIT_UNTIL(send->isEnabled(), 10000);
    QTest::mouseClick(send, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet->model().isWorking(), 60000);
    EXPECT_FALSE(sheet->model().problem()) << sheet->model().problem().value_or("").toStdString();
    // How many states a quick answer takes depends on the machine (they are paced): at least
    // one shows the answer while it is still coming.
    EXPECT_GE(states, 1) << "the answer shows while it comes";
    EXPECT_EQ(models.runner().loadedID(), own.string());
    const QString answer = sheet->model().proposal().sql.empty() ? QString()
                                                                 : QString::fromStdString(sheet->model().proposal().sql);
    ASSERT_FALSE(answer.isEmpty());

    auto *insert = sheet->findChild<QPushButton *>("assistant.insert");
    PELMAR_WAIT_UNTIL(insert->isVisible(), 5000);
    QPointer<AssistantSheet> guarded(sheet);
    QTest::mouseClick(insert, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!guarded || !guarded->isVisible(), 5000);
    const auto printable = [](const QString &text) { return printableASCII(text.toStdString()); };
    PELMAR_WAIT_UNTIL(printable(query.text()).find(printable(answer)) != std::string::npos && query.text() != "-- prima\n", 5000);
    EXPECT_FALSE(query.isRunning());
    EXPECT_TRUE(query.messages().empty()); // inserted, never run

    AssistantSettings(settings).setEngine(AssistantEngineKind::ollama);
    EXPECT_EQ(models.runner().loadedID(), std::nullopt) << "another engine releases the model";
}

} // namespace
