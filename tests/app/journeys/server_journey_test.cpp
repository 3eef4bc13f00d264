// A new server through the real program: "Nuovo server SSH" filled for the test sshd with its
// password, "Prova connessione", "Crea"; its window opened from the library shows the machine's
// live facts and their chart; a terminal tab runs a command whose file `ssh` then reads; the
// services section lists the database services the machine's own managers report over `ssh`.
#include <QAbstractButton>
#include <QAction>
#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>

#include <csignal>
#include <cerrno>
#include <set>
#include <sstream>

#include "app/server/host_model.h"
#include "app/server/host_overview_view.h"
#include "app/server/host_window.h"
#include "app/server/terminal_tabs.h"
#include "app/server_editor/host_editor_sheet.h"
#include "app/terminal/terminal_screen.h"
#include "app/terminal/terminal_session.h"
#include "app/terminal/terminal_view.h"
#include "tests/app/history_chart_lines.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

class ServerJourney : public SSHHomeJourney {
protected:
    static void fill(QWidget *sheet, const char *name, const std::string &text)
    {
        auto *field = visibleChild<QLineEdit>(sheet, QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        typeInto(field, QString::fromStdString(text));
    }
    // The terminal of the window's terminal section once its shell shows a prompt and has the
    // focus; null when it did not.
    static app::TerminalView *shownTerminal(app::HostWindow *window)
    {
        app::TerminalView *terminal = nullptr;
        const bool shown = waitFor(
            [&] {
                auto *pane = qobject_cast<app::TerminalPane *>(window->terminalLayer());
                terminal = pane && pane->tabList().currentID() ? pane->view(*pane->tabList().currentID()) : nullptr;
                if (!terminal || !terminal->hasFocus() || !terminal->session().isRunning())
                    return false;
                // The shell's prompt, not only the first of its output: what is typed before the
                // shell reads it is echoed and then drawn again after the prompt.
                const QString last = terminal->screen().screenText().trimmed().section(u'\n', -1).trimmed();
                return last.endsWith(u'$') || last.endsWith(u'#');
            },
            30000);
        return shown ? terminal : nullptr;
    }
    // The names of the database services the machine's managers list, asked over ssh as a user
    // would: the units and containers whose names speak of a database engine.
    static std::set<std::string> servicesOnTheMachine()
    {
        const std::string listed =
            ssh("systemctl list-units --type=service --all --no-legend --no-pager --plain 2>/dev/null "
                "| awk '{print $1}' | sed 's/\\.service$//'; "
                "docker ps -a --format '{{.Names}} {{.Image}}' 2>/dev/null; true");
        std::set<std::string> names;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) {
            std::string lower = line;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bool database = false;
            for (const char *engine : {"postgres", "mysql", "mariadb", "redis", "mongo"})
                database = database || lower.find(engine) != std::string::npos;
            if (database && !line.empty() && line.find("@.") == std::string::npos)
                names.insert(line.substr(0, line.find(' ')));
        }
        return names;
    }
};

TEST_F(ServerJourney, NewServerTestedSavedItsWindowLiveATerminalAndItsServices)
{
    for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_KEY", "SSH_KNOWN_HOSTS", "PASSWORD"})
        ASSERT_TRUE(test::hasEnv(name)) << name;
    ssh("rm -f ~/j.txt");
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);

    // "Nuovo server SSH" from its shortcut: the sheet filled by hand with the password.
    ASSERT_TRUE(pressKeys(library, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N)));
    app::HostEditorSheet *sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleChild<app::HostEditorSheet>(library, {})) != nullptr; }, 10000));
    ASSERT_NO_FATAL_FAILURE(fill(sheet, "hostEditor.name", "Magazzino"));
    ASSERT_NO_FATAL_FAILURE(fill(sheet, "hostEditor.host", test::env("SSH_HOST")));
    ASSERT_NO_FATAL_FAILURE(fill(sheet, "hostEditor.port", test::env("SSH_PORT")));
    ASSERT_NO_FATAL_FAILURE(fill(sheet, "hostEditor.user", test::env("SSH_USER")));
    ASSERT_NO_FATAL_FAILURE(fill(sheet, "hostEditor.password", test::env("PASSWORD")));

    auto *test = visibleChild<QAbstractButton>(sheet, QStringLiteral("hostEditor.test"));
    ASSERT_NE(test, nullptr);
    ASSERT_TRUE(test->isEnabled());
    const auto tested = steady_clock::now();
    QTest::mouseClick(test, Qt::LeftButton);
    QLabel *outcome = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            outcome = visibleChild<QLabel>(sheet, QStringLiteral("hostEditor.test.outcome"));
            return outcome && !outcome->text().isEmpty() && test->isEnabled();
        },
        60000))
        << "the test's outcome";
    reportTime("\"Prova connessione\" to its outcome", steady_clock::now() - tested);
    EXPECT_TRUE(outcome->text().contains(QStringLiteral("Linux"))) << outcome->text().toStdString();
    snapshot(sheet, "server-01-editor-tested");
    auto *create = visibleChild<QPushButton>(sheet, QStringLiteral("hostEditor.save"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->text(), "Crea");
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return visibleChild<app::HostEditorSheet>(library, {}) == nullptr; }, 10000));
    ASSERT_EQ(model().library().hosts().size(), 1u);
    const SSHHostProfile server = model().library().hosts().front();
    EXPECT_EQ(server.name, "Magazzino");
    ASSERT_TRUE(waitFor([&] { return model().keychain().read(KeychainItem::sshPassword(server.id)).has_value(); }));

    // The library's sidebar lists it; a double click opens its window on the live overview.
    const auto opened = steady_clock::now();
    auto *window = qobject_cast<app::HostWindow *>(openServerFromLibrary(QStringLiteral("Magazzino"), server.id));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowTitle().startsWith("Magazzino — ")) << window->windowTitle().toStdString();
    app::HostOverviewView *overview = window->overview();
    ASSERT_TRUE(waitFor(
        [&] {
            auto *dashboard = visibleChild<QWidget>(overview, QStringLiteral("host.overview.dashboard"));
            QLineSeries *cpu = app::historyLine(*overview, QStringLiteral("CPU"));
            return dashboard && cpu && cpu->count() >= 1;
        },
        60000))
        << "the first facts";
    reportTime("double click to the server's first facts", steady_clock::now() - opened);
    // Live: the next read adds to the chart.
    QLineSeries *cpuLine = app::historyLine(*overview, QStringLiteral("CPU"));
    ASSERT_TRUE(waitFor([&] { return cpuLine->count() >= 2; }, 60000)) << "a second read";
    EXPECT_GE(app::historyLine(*overview, QStringLiteral("Memoria"))->count(), 2);
    auto *cpu = visibleChild<app::GaugeTile>(overview, QStringLiteral("host.overview.cpu"));
    auto *memory = visibleChild<app::GaugeTile>(overview, QStringLiteral("host.overview.memory"));
    ASSERT_TRUE(cpu && memory);
    EXPECT_TRUE(cpu->valueText().endsWith(u'%')) << cpu->valueText().toStdString();
    // The machine's processors as its own nproc counts them.
    QStringList cpuTexts;
    for (QLabel *label : cpu->findChildren<QLabel *>())
        cpuTexts << label->text();
    EXPECT_TRUE(cpuTexts.contains(QString::fromStdString(ssh("nproc") + " core"))) << cpuTexts.join(", ").toStdString();
    EXPECT_TRUE(memory->value().has_value());
    EXPECT_TRUE(visibleChild<QWidget>(overview, QStringLiteral("host.overview.chart")));
    // The machine's root volume, as its df names it, has its bar.
    QStringList mounts;
    if (auto *volumes = overview->findChild<QAbstractItemView *>(QStringLiteral("host.overview.volumeList")))
        if (QAbstractItemModel *rows = volumes->model())
            for (int row = 0; row < rows->rowCount(); ++row)
                mounts << rows->index(row, 0).data(Qt::DisplayRole).toString();
    EXPECT_TRUE(mounts.contains(QStringLiteral("/"))) << mounts.join(", ").toStdString();
    snapshot(window, "server-02-live-overview");

    // A terminal tab on the server: the command runs there and its file is on the server, under a
    // name of this run's own (the home is shared by the tests that run side by side).
    ASSERT_NO_FATAL_FAILURE(showServerSection(window, QStringLiteral("Terminale")));
    app::TerminalView *terminal = shownTerminal(window);
    ASSERT_NE(terminal, nullptr) << "the shell's prompt";
    const QString command = QStringLiteral("echo journey > ~/%1.txt").arg(QString::fromStdString(test::uniqueName("j")));
    QTest::keyClicks(terminal, command);
    QTest::keyClick(terminal, Qt::Key_Return);
    QTest::keyClicks(terminal, QStringLiteral("echo fatto$((6*7))"));
    QTest::keyClick(terminal, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return terminal->screen().screenText().contains(QStringLiteral("\nfatto42")); }, 20000))
        << terminal->screen().screenText().toStdString();
    EXPECT_TRUE(terminal->screen().screenText().contains(command));
    snapshot(window, "server-03-terminal");
    const std::string written = command.section(QStringLiteral("> "), 1).toStdString();
    EXPECT_EQ(ssh("cat " + written), "journey");
    ssh("rm -f " + written);

    // The services section: what the machine's service managers list, and nothing else.
    const std::set<std::string> expected = servicesOnTheMachine();
    ASSERT_NO_FATAL_FAILURE(showServerSection(window, QStringLiteral("Servizi")));
    QWidget *services = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            services = visibleChild<QWidget>(window, QStringLiteral("services.pane"));
            // Its showing starts the listing at once.
            return services && !window->model().isLoadingServices();
        },
        30000))
        << "the services' first listing";
    std::set<std::string> shown;
    if (auto *table = visibleChild<QTableView>(services, QStringLiteral("services.table")))
        for (int i = 0; i < table->model()->rowCount(); ++i)
            shown.insert(table->model()->index(i, 0).data().toString().toStdString());
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(visibleChild<QWidget>(services, QStringLiteral("services.empty")) != nullptr, expected.empty());
    snapshot(window, "server-04-services");
}

// Quitting asks about a program running in a terminal of this computer's window: "Annulla" keeps
// the window and the program, "Chiudi" ends the program with the window.
TEST_F(ServerJourney, QuittingAsksAboutAProgramRunningInATerminal)
{
    auto *window = qobject_cast<app::HostWindow *>(openServerFromLibrary(QStringLiteral("Questo computer"), app::thisMacID()));
    ASSERT_NE(window, nullptr);
    ASSERT_NO_FATAL_FAILURE(showServerSection(window, QStringLiteral("Terminale")));
    app::TerminalView *terminal = shownTerminal(window);
    ASSERT_NE(terminal, nullptr) << "the shell's prompt";
    const pid_t shell = terminal->session().process().pid();
    QTest::keyClicks(terminal, QStringLiteral("sleep 86399"));
    QTest::keyClick(terminal, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return terminal->session().process().foregroundProgram() == "sleep"; }, 20000));

    // "Esci" from the window's menu (in a terminal, Ctrl+Q is the shell's own key).
    QAction *quit = window->findChild<QAction *>(QStringLiteral("app.quit"));
    ASSERT_NE(quit, nullptr);
    bool asked = false;
    answerNextMessageBox(QStringLiteral("terminal.closeQuestion"), QStringLiteral("Annulla"), &asked);
    quit->trigger();
    ASSERT_TRUE(waitFor([&] { return asked; }, 10000)) << "the terminal's question";
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(terminal->session().process().foregroundProgram(), "sleep") << "the program goes on";
    snapshot(window, "server-05-quit-kept-the-terminal");

    bool confirmed = false;
    QPointer<QWidget> closing(window);
    answerNextMessageBox(QStringLiteral("terminal.closeQuestion"), QStringLiteral("Chiudi"), &confirmed);
    quit->trigger();
    ASSERT_TRUE(waitFor([&] { return confirmed; }, 10000));
    ASSERT_TRUE(waitFor([&] { return !closing || !closing->isVisible(); }, 10000)) << "the window closed";
    ASSERT_TRUE(waitFor([&] { return ::kill(shell, 0) == -1 && errno == ESRCH; }, 10000)) << "the shell ended";
}

} // namespace
} // namespace pelmar::journeys
