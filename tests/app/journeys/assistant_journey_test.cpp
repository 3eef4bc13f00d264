// The SQL assistant through the real program, answering through a scripted Ollama server: opened
// from a PostgreSQL query tab, a request typed and sent, the answer seen on screen while it still
// streams; the answer is a write, so "Inserisci" puts a statement into the editor that would
// change the table had it run: psql finds the table as it was. Then the local engine: a tiny model
// put in the models folder, chosen in the assistant's settings with clicks, its answer streamed and
// inserted; the server never saw the inserted text.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/assistant/assistant_sheet.h"
#include "app/assistant/local_models_model.h"
#include "app/editor/sql_editor_view.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "core/assistant/assistant_settings.h"
#include "tests/app/journeys/journey.h"
#include "tests/assistant/ollama_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/tiny_model.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

// The local ports of this process's TCP connections, as the server lists its clients: the sessions
// of this test among those of the tests running beside it on the same server.
std::string ownClientPorts()
{
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.starts_with("socket:[") && target.ends_with("]"))
            sockets.insert(target.substr(8, target.size() - 9));
    }
    std::string ports;
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (!fields || colon == std::string::npos || !sockets.contains(inode))
                continue;
            ports += (ports.empty() ? "" : ",") + std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports.empty() ? "-1" : ports;
}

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

// The local engine chosen in the settings window: its tab clicked, the engine's row clicked, the
// user's own model taken with "Usa"; the answer streams into the sheet in pieces and "Inserisci"
// puts it into the editor, where it stays unrun.
class LocalAssistantJourney : public PostgresJourney {
protected:
    // The longest stretch of printable text inside one statement (no control character, '$' or
    // ';'), at most 60 long: words and spaces together, so that a statement of another test
    // running on the same server never holds it by chance.
    static std::string longestPiece(const QString &text)
    {
        QString best, current;
        for (const QChar c : text + QChar(u'\n')) {
            if (c.unicode() >= 0x20 && c.unicode() < 0x7F && c != u'$' && c != u';') {
                current += c;
                continue;
            }
            if (current.size() > best.size())
                best = current;
            current.clear();
        }
        return best.trimmed().left(60).toStdString();
    }
};

TEST_F(LocalAssistantJourney, TheLocalModelChosenInTheSettingsAnswersAndItsTextIsInsertedWithoutRunning)
{
    // A user's own GGUF file in the program's models folder, as a file manager puts it there.
    const auto own = model().localModels().store().modelsFolder() / "tiny";
    std::filesystem::create_directories(own);
    test::TinyModelShape shape;
    shape.context = 4096; // room for the system prompt and the answer
    ASSERT_TRUE(test::writeTinyModel(own / "tiny.gguf", shape));
    const ConnectionProfile shop = savedPostgres();
    ASSERT_FALSE(HasFailure());
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);

    // "Impostazioni…", the "Assistente" tab, the local engine's row, "Usa" on the model.
    ASSERT_TRUE(pressKeys(library, QKeySequence(Qt::CTRL | Qt::Key_Comma)));
    QWidget *settings = waitForWindow(app::WindowKind::settings, std::nullopt);
    ASSERT_NE(settings, nullptr);
    auto *tabs = visibleChild<QTabWidget>(settings, QStringLiteral("settings.tabs"));
    ASSERT_NE(tabs, nullptr);
    int assistantTab = -1;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == QStringLiteral("Assistente"))
            assistantTab = i;
    ASSERT_GE(assistantTab, 0);
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(assistantTab).center());
    QWidget *pane = nullptr;
    ASSERT_TRUE(waitFor([&] { return (pane = visibleChild<QWidget>(settings, QStringLiteral("assistant.settings.pane"))); }, 5000));
    QRadioButton *local = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            local = visibleChild<QRadioButton>(pane, QStringLiteral("assistant.engine.local"));
            return local && local->isEnabled();
        },
        10000))
        << "the local engine offered";
    QTest::mouseClick(visibleChild<QWidget>(pane, QStringLiteral("assistant.engineRow.local")), Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] {
            local = visibleChild<QRadioButton>(pane, QStringLiteral("assistant.engine.local"));
            return local && local->isChecked();
        },
        5000));
    QPushButton *use = nullptr;
    ASSERT_TRUE(waitFor([&] { return (use = visibleChild<QPushButton>(pane, QStringLiteral("assistant.other.use"))); }, 10000))
        << "the own model's row";
    QTest::mouseClick(use, Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] {
            auto *picker = visibleChild<QComboBox>(pane, QStringLiteral("assistant.localPicker"));
            return picker && picker->currentText() == QStringLiteral("tiny (tuo)");
        },
        10000));
    snapshot(settings, "assistant-04-local-engine-chosen");
    settings->close();

    // The sheet from a query tab of the database's window, on the local engine.
    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    app::QueryTabView *tab = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }));
    const QString before = tab->model()->text();
    auto *open = visibleChild<QPushButton>(tab, QStringLiteral("query.assistant"));
    ASSERT_TRUE(open && open->isEnabled());
    QTest::mouseClick(open, Qt::LeftButton);
    app::AssistantSheet *sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleChild<app::AssistantSheet>(workspace, {})) != nullptr; }, 10000));
    auto *engine = visibleChild<QLabel>(sheet, QStringLiteral("assistant.engine"));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->text(), "Sul computer, con tiny");
    auto *request = visibleChild<QPlainTextEdit>(sheet, QStringLiteral("assistant.request"));
    auto *send = visibleChild<QPushButton>(sheet, QStringLiteral("assistant.send"));
    ASSERT_TRUE(request && send);
    request->setFocus();
    QTest::keyClicks(request, QStringLiteral("i nomi dei clienti"));
    ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }, 10000)) << "the engine ready";

    // The answer seen on screen while the model still writes (how many texts a quick answer takes
    // depends on the machine: they are paced).
    const auto answerShown = [&] {
        auto *sql = sheet->findChild<QPlainTextEdit *>(QStringLiteral("assistant.answerSQL"));
        return sql && sql->isVisible() ? sql->toPlainText() : QString();
    };
    QStringList seen;
    QObject::connect(&sheet->model(), &app::AssistantSheetModel::changed, sheet, [&] {
        if (sheet->model().isWorking() && !answerShown().isEmpty() && (seen.isEmpty() || seen.back() != answerShown()))
            seen << answerShown();
    });
    const auto asked = steady_clock::now();
    QTest::keyClick(request, Qt::Key_Return);
    auto *insert = sheet->findChild<QPushButton *>(QStringLiteral("assistant.insert"));
    ASSERT_NE(insert, nullptr);
    ASSERT_TRUE(waitFor([&] { return !sheet->model().isWorking() && insert->isVisible(); }, 90000))
        << sheet->model().problem().value_or("").toStdString();
    reportTime("local request to the whole answer", steady_clock::now() - asked);
    EXPECT_GE(seen.size(), 1) << "the answer shows while it comes";
    const QString answer = answerShown();
    ASSERT_FALSE(answer.trimmed().isEmpty());
    snapshot(sheet, "assistant-05-local-answer");

    QPointer<app::AssistantSheet> guarded(sheet);
    const std::string insertedAt = psql("SELECT clock_timestamp()");
    QTest::mouseClick(insert, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !guarded || !guarded->isVisible(); }, 5000));
    const auto printable = [](const QString &text) { return test::printableASCII(text.toStdString()); };
    const auto inserted = [&] {
        return tab->model()->text() != before &&
               printable(tab->model()->text()).find(printable(answer)) != std::string::npos;
    };
    ASSERT_TRUE(waitFor(inserted, 5000))
        << tab->model()->text().toStdString();
    EXPECT_FALSE(tab->model()->isRunning());
    EXPECT_EQ(tab->messagesList()->count(), 0) << "no statement ran";
    // No session of this program ran the inserted text (its last statement is another); the tests
    // beside this one run statements of their own on the same server.
    const std::string fragment = longestPiece(answer);
    ASSERT_FALSE(fragment.empty()) << answer.toStdString();
    const std::string ports = ownClientPorts();
    ASSERT_NE(psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Pelmar' AND client_port IN (" +
                   ports + ")"),
              "0")
        << "the window's session is not among this program's connections (" << ports << ")";
    // A short piece ("id", "e") may stand in the window's own catalogue reads: only a statement
    // started once the text was inserted counts.
    EXPECT_EQ(psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Pelmar' AND client_port IN (" +
                   ports + ") AND query_start >= '" + insertedAt + "'::timestamptz AND position($journey$" +
                   fragment + "$journey$ IN query) > 0"),
              "0")
        << "the inserted text's piece «" << fragment << "» was run";
    snapshot(workspace, "assistant-06-local-inserted-not-run");
}

} // namespace
} // namespace pelmar::journeys
