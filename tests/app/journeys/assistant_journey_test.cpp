// The SQL assistant through the real program, answering through a scripted Ollama server: opened
// from a PostgreSQL query tab, a request typed and sent, the answer seen on screen while it still
// streams; the answer is a write, so "Inserisci" puts a statement into the editor that would
// change the table had it run: psql finds the table as it was.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "app/assistant/assistant_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "core/assistant/assistant_settings.h"
#include "tests/app/journeys/journey.h"
#include "tests/assistant/ollama_peer.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

class AssistantJourney : public PostgresJourney {
protected:
    void SetUp() override
    {
        PostgresJourney::SetUp();
        if (HasFatalFailure())
            return;
        // Ollama chosen in the settings file, as the program reads it.
        AssistantSettings assistant(model().settings());
        assistant.setEngine(AssistantEngineKind::ollama);
        assistant.setOllamaModel("qwen3:8b");
        ASSERT_TRUE(model().settings().set(AssistantSettings::ollamaAddressKey, m_ollama.address()).hasValue());
        m_ollama.setTags(200, R"({"models":[{"name":"qwen3:8b","size":5}]})");
    }

    test::OllamaPeer m_ollama;
};

TEST_F(AssistantJourney, TheAnswerStreamsAndIsInsertedWithoutRunning)
{
    const std::string prices =
        scratchTable("journey_prices_", "id int PRIMARY KEY, articolo text, prezzo int", "(1, 'pane', 3), (2, 'latte', 2)");
    ASSERT_FALSE(HasFailure());
    const std::string statement = "UPDATE " + prices + " SET prezzo = prezzo + 1";
    test::OllamaPeer::Reply reply = test::OllamaPeer::answer({"```sql\nUPDATE " + prices, " SET prezzo = prezzo + 1\n```"});
    reply.holdAfter = 1;
    m_ollama.queueChat(reply);
    const ConnectionProfile shop = savedPostgres();
    ASSERT_FALSE(HasFailure());

    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    app::QueryTabView *tab = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }));
    auto *open = visibleChild<QPushButton>(tab, QStringLiteral("query.assistant"));
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->isEnabled()) << open->toolTip().toStdString();
    QTest::mouseClick(open, Qt::LeftButton);
    app::AssistantSheet *sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleChild<app::AssistantSheet>(workspace, {})) != nullptr; }, 10000));
    auto *engine = visibleChild<QLabel>(sheet, QStringLiteral("assistant.engine"));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->text(), "Sul computer, con Ollama · qwen3:8b");

    // The request typed and sent with Return once the engine reads as ready.
    auto *request = visibleChild<QPlainTextEdit>(sheet, QStringLiteral("assistant.request"));
    auto *send = visibleChild<QPushButton>(sheet, QStringLiteral("assistant.send"));
    ASSERT_TRUE(request && send);
    request->setFocus();
    QTest::keyClicks(request, QStringLiteral("aumenta di uno ogni prezzo"));
    ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }, 10000)) << "the engine ready";
    const auto asked = steady_clock::now();
    QTest::keyClick(request, Qt::Key_Return);

    // Half the answer on screen while the rest has not come: no insert yet.
    const auto answerShown = [&] {
        auto *sql = sheet->findChild<QPlainTextEdit *>(QStringLiteral("assistant.answerSQL"));
        return sql && sql->isVisible() ? sql->toPlainText() : QString();
    };
    ASSERT_TRUE(waitFor([&] { return answerShown().contains(QString::fromStdString("UPDATE " + prices)); }, 15000))
        << answerShown().toStdString();
    EXPECT_FALSE(answerShown().contains(QStringLiteral("prezzo + 1")));
    auto *insert = sheet->findChild<QPushButton *>(QStringLiteral("assistant.insert"));
    ASSERT_NE(insert, nullptr);
    EXPECT_FALSE(insert->isVisible()) << "nothing to insert while the answer streams";
    EXPECT_FALSE(send->isEnabled());
    snapshot(sheet, "assistant-01-streaming");
    m_ollama.release();

    // The whole answer; a write is never tried on the server, so it carries no verdict.
    ASSERT_TRUE(waitFor([&] { return insert->isVisible() && insert->isEnabled(); }, 20000))
        << answerShown().toStdString();
    reportTime("request to the whole answer", steady_clock::now() - asked);
    EXPECT_EQ(answerShown().toStdString(), statement);
    auto *verdict = sheet->findChild<QLabel *>(QStringLiteral("assistant.verdict"));
    ASSERT_NE(verdict, nullptr);
    EXPECT_FALSE(verdict->isVisible()) << verdict->text().toStdString();
    EXPECT_EQ(send->text(), "Di nuovo");
    snapshot(sheet, "assistant-02-answer");

    // "Inserisci": the statement in the editor, nothing run.
    QPointer<app::AssistantSheet> guarded(sheet);
    QTest::mouseClick(insert, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !guarded || !guarded->isVisible(); }, 5000));
    ASSERT_TRUE(waitFor([&] { return tab->model()->text().contains(QString::fromStdString(statement)); }, 5000))
        << tab->model()->text().toStdString();
    EXPECT_FALSE(tab->model()->isRunning());
    EXPECT_EQ(tab->messagesList()->count(), 0) << "no statement ran";
    EXPECT_EQ(psql("SELECT string_agg(prezzo::text, ',' ORDER BY id) FROM " + prices), "3,2");
    snapshot(workspace, "assistant-03-inserted-not-run");
}

} // namespace
} // namespace pelmar::journeys
