// The services pane and the service log: the action rules and confirmation texts; the log's
// filter; the limit at exactly 400,001 characters; a real child writing 10 MB into a followed log
// (the text stays bounded, the view mirrors it and keeps its end in view); "Segui", "Copia" and
// a failing command; closing the log ending its command here and on the test sshd; and the pane
// over stand-in service managers: selection, rules, confirmation, the name passed as one
// argument, the busy state, the banner, the split's setting and a closed window ending its log.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextBlock>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/grid/resizable_split.h"
#include "app/server/host_model.h"
#include "app/server/host_window.h"
#include "app/server/service_log_model.h"
#include "app/server/service_log_view.h"
#include "app/server/services_table_model.h"
#include "app/server/services_view.h"
#include "app/editor/definition_view.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/host/host_test_support.h"
#include "tests/support/freed_memory_poison.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Action = DatabaseService::Action;
using Status = DatabaseService::Status;

DatabaseService service(const std::string &name, DatabaseService::Manager manager, Status status = Status::running,
                        std::vector<std::string> logPaths = {})
{
    return {name, manager, status, "", DatabaseEngine::postgresql, std::move(logPaths)};
}

// Processes whose command line holds `text`, this machine's whole table (the test sshd's
// sessions run here too).
int processesHolding(const std::string &text)
{
    int found = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::to_string(::getpid()) == name)
            continue;
        // A process that ends while its line is read fails the read (ESRCH): it holds nothing.
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception &) {
            continue;
        }
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos)
            ++found;
    }
    return found;
}

TEST(ServicesRules, ActionsFollowTheSelectionTheStatusAndABusyService)
{
    const struct {
        std::optional<Status> selected; // absent: nothing selected
        bool busy;
        bool start, stop, restart;
    } cases[] = {
        {Status::running, false, false, true, true}, {Status::stopped, false, true, false, true},
        {Status::failed, false, true, true, true},   {Status::unknown, false, true, true, true},
        {Status::running, true, false, false, false}, {std::nullopt, false, false, false, false},
    };
    for (const auto &c : cases) {
        const std::optional<DatabaseService> selected =
            c.selected ? std::optional(service("pg", DatabaseService::Manager::systemd, *c.selected)) : std::nullopt;
        EXPECT_EQ(ServicesRules::actionEnabled(Action::start, selected, c.busy), c.start);
        EXPECT_EQ(ServicesRules::actionEnabled(Action::stop, selected, c.busy), c.stop);
        EXPECT_EQ(ServicesRules::actionEnabled(Action::restart, selected, c.busy), c.restart);
    }
    const DatabaseService pg = service("pg", DatabaseService::Manager::systemd);
    EXPECT_EQ(ServicesRules::confirmationTitle(Action::stop, pg), "Fermare «pg»?");
    EXPECT_EQ(ServicesRules::confirmationTitle(Action::restart, pg), "Riavviare «pg»?");
    EXPECT_FALSE(ServicesRules::asksConfirmation(Action::start));
    EXPECT_TRUE(ServicesRules::asksConfirmation(Action::stop));
}

TEST(ServiceLogModel, TheFilterShowsMatchingLinesInAnyCase)
{
    const QString log = "avvio pg\nPG pronto\n\nconnessione Pg da app\nfine";
    const struct {
        const char *filter;
        const char *shown;
    } cases[] = {
        {"", "avvio pg\nPG pronto\n\nconnessione Pg da app\nfine"},
        {"pg", "avvio pg\nPG pronto\nconnessione Pg da app"},
        {"nulla", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ServiceLogModel::filtered(log, c.filter), c.shown) << c.filter;
}

struct LogFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    SSHManager manager;
    std::unique_ptr<HostModel> host;
    std::string logFile;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        SSHEnvironment::setControlFolder((root / "ssh").string());
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        HostModelServices services;
        services.manager = &manager;
        services.reloadDelay = std::chrono::milliseconds(10);
        host = std::make_unique<HostModel>(*app, thisMacID(), services);
        // In a folder every login can read, for the sshd's user too.
        logFile = "/tmp/" + test::uniqueName("pelmar-log") + ".log";
        std::ofstream(logFile).flush();
        std::filesystem::permissions(logFile, std::filesystem::perms::all);
    }
    void TearDown() override
    {
        std::filesystem::remove(logFile);
        host.reset();
        app.reset();
        SSHEnvironment::setControlFolder(std::nullopt);
    }
    DatabaseService tailed() const
    {
        return service("postgresql@15", DatabaseService::Manager::homebrew, Status::running, {logFile});
    }
    void write(const std::string &text) const
    {
        std::ofstream(logFile, std::ios::app) << text;
    }
};

TEST_F(LogFixture, ReachingOneCharacterPastTheLimitKeepsExactlyTheLast300000)
{
    std::string text;
    // 300 lines (what the command asks for) that add up to 400,001 characters.
    for (int line = 0; line < 300; ++line) {
        std::string row = "riga " + std::to_string(line) + " ";
        row.resize(line == 299 ? 400001 - text.size() - 1 : 1333, 'x');
        text += row + "\n";
    }
    ASSERT_EQ(text.size(), 400001u);
    write(text);
    ServiceLogModel log(*host, tailed());
    log.setFollow(false);
    PELMAR_WAIT_UNTIL(!log.isReading(), 20000);
    ASSERT_EQ(log.text().size(), 300000);
    EXPECT_EQ(log.text(), QString::fromStdString(text.substr(text.size() - 300000)));
}

TEST_F(LogFixture, TenMegabytesFromARealWriterStayBoundedFollowedAndMirroredInTheView)
{
    ServiceLogView view(*host, tailed());
    view.resize(800, 400);
    qsizetype largest = 0;
    QObject::connect(&view.model(), &ServiceLogModel::appended,
                     [&] { largest = std::max(largest, view.model().text().size()); });
    view.show();
    EXPECT_EQ(view.findChild<QLabel *>("services.log.title")->text(), "Log di postgresql@15");
    ASSERT_TRUE(view.model().isReading());
    write("prima riga\n");
    PELMAR_WAIT_UNTIL(view.model().text().contains("prima riga"), 20000);

    // A child of its own writes 10 MB of numbered lines, then the last one.
    QProcess writer;
    writer.start("/bin/sh", {"-c", "{ seq 1 1100000 | sed 's/$/ registro del server/' | head -c 10000000; echo; "
                                       "echo ULTIMA; } >> '" +
                                       QString::fromStdString(logFile) + "'"});
    ASSERT_TRUE(writer.waitForStarted());
    PELMAR_WAIT_UNTIL(writer.state() == QProcess::NotRunning, 60000);
    PELMAR_WAIT_UNTIL(view.model().text().endsWith("ULTIMA\n"), 60000);
    EXPECT_LE(largest, ServiceLogModel::highWater);
    EXPECT_GE(view.model().text().size(), ServiceLogModel::lowWater);
    EXPECT_TRUE(view.model().isReading()) << "a followed log keeps reading";
    // The document holds what the model holds, appended and cut in place.
    EXPECT_EQ(view.textView()->toPlainText(), view.model().text());
    EXPECT_TRUE(view.isAtEnd());

    // Scrolled up: new text leaves the place alone.
    QScrollBar *bar = view.textView()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    write("ancora\n");
    PELMAR_WAIT_UNTIL(view.model().text().endsWith("ancora\n"), 20000);
    EXPECT_EQ(bar->value(), place);
    EXPECT_FALSE(view.isAtEnd());
}

TEST_F(LogFixture, FilterFollowCopyAndAFailureAfterOutput)
{
    write("avvio pg\naltro\nPG pronto\n");
    ServiceLogView view(*host, tailed());
    view.resize(800, 400);
    view.show();
    PELMAR_WAIT_UNTIL(view.model().text().contains("PG pronto"), 20000);
    QTest::keyClicks(view.findChild<QLineEdit *>("services.log.filter"), "  pg ");
    EXPECT_EQ(view.textView()->toPlainText(), "avvio pg\nPG pronto");
    QTest::mouseClick(view.findChild<QPushButton *>("services.log.copy"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "avvio pg\naltro\nPG pronto\n") << "the whole log, not the shown lines";
    view.findChild<QLineEdit *>("services.log.filter")->clear();
    EXPECT_EQ(view.textView()->toPlainText(), "avvio pg\naltro\nPG pronto\n");

    // "Segui" off: the last lines read again, and the command ends by itself.
    QTest::mouseClick(view.findChild<QCheckBox *>("services.log.follow"), Qt::LeftButton);
    EXPECT_FALSE(view.model().follow());
    PELMAR_WAIT_UNTIL(!view.model().isReading(), 20000);
    EXPECT_EQ(view.model().text(), "avvio pg\naltro\nPG pronto\n");

    // A command that fails after its output ends with that output, a line break and its error.
    ServiceLogModel failing(*host, service("pg", DatabaseService::Manager::homebrew, Status::running,
                                           {logFile, logFile + ".mancante"}));
    failing.setFollow(false);
    PELMAR_WAIT_UNTIL(!failing.isReading(), 20000);
    EXPECT_TRUE(failing.text().startsWith("==> ")) << failing.text().toStdString();
    EXPECT_TRUE(failing.text().contains("\n")) << failing.text().toStdString();
    EXPECT_TRUE(failing.text().contains("mancante")) << failing.text().toStdString();
}

// With a filter typed, new matches are added after the shown ones as they come, the view follows
// them at the end and stays where it is when scrolled up, and clearing the filter keeps the end.
TEST_F(LogFixture, AFilteredLogAppendsMatchesAndKeepsThePlace)
{
    std::string first;
    for (int i = 0; i < 400; ++i)
        first += (i % 2 ? "pg riga " : "altro ") + std::to_string(i) + "\n";
    write(first);
    ServiceLogView view(*host, tailed());
    view.resize(800, 300);
    view.show();
    PELMAR_WAIT_UNTIL(view.model().text().contains("pg riga 399"), 20000);
    QTest::keyClicks(view.findChild<QLineEdit *>("services.log.filter"), "pg");
    PELMAR_WAIT_UNTIL(view.textView()->toPlainText().endsWith("pg riga 399"), 5000);
    const int shownLines = view.textView()->document()->blockCount();
    EXPECT_EQ(shownLines, 150) << "the last 300 lines, half of them matching";
    EXPECT_TRUE(view.isAtEnd());

    // New lines in pieces (a line split across two writes): only whole matching lines are added.
    int rebuilt = 0;
    QObject::connect(view.textView()->document(), &QTextDocument::contentsChange,
                     [&](int, int removed, int) { rebuilt += removed > 0 ? 1 : 0; });
    write("altro 400\npg nu");
    write("ova 401\n");
    PELMAR_WAIT_UNTIL(view.textView()->toPlainText().endsWith("pg riga 399\npg nuova 401"), 20000);
    EXPECT_EQ(rebuilt, 0) << "the matches were appended, not the text rebuilt";
    EXPECT_TRUE(view.isAtEnd()) << "at the end, the view follows new matches";

    // Scrolled up: a new match leaves the place alone.
    QScrollBar *bar = view.textView()->verticalScrollBar();
    bar->setValue(10);
    write("pg ancora 402\n");
    PELMAR_WAIT_UNTIL(view.textView()->toPlainText().endsWith("pg ancora 402"), 20000);
    EXPECT_EQ(bar->value(), 10);

    // The filter changed while scrolled up: the top line is found again.
    const QString top = view.textView()->cursorForPosition(QPoint(0, 0)).block().text();
    QTest::keyClicks(view.findChild<QLineEdit *>("services.log.filter"), " riga");
    EXPECT_EQ(view.textView()->cursorForPosition(QPoint(0, 0)).block().text(), top);

    // Cleared at the end: the whole text, still at its end.
    bar->setValue(bar->maximum());
    view.findChild<QLineEdit *>("services.log.filter")->clear();
    EXPECT_EQ(view.textView()->toPlainText(), view.model().text());
    EXPECT_TRUE(view.isAtEnd());
    EXPECT_GT(bar->value(), 0);
}

TEST_F(LogFixture, ClosingTheLogEndsItsCommandHereAndOnTheServer)
{
    {
        ServiceLogView view(*host, tailed());
        view.show();
        write("qui\n");
        PELMAR_WAIT_UNTIL(view.model().text().contains("qui"), 20000);
        // The follower may start a moment after the first lines are in.
        PELMAR_WAIT_UNTIL(processesHolding("tail -n 300 -F " + logFile) >= 1, 10000);
    }
    PELMAR_WAIT_UNTIL(processesHolding(logFile) == 0, 10000);

    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    app->library().saveHost(sshd.host);
    manager.pin(sshd.master, sshd.host.id);
    HostModelServices services;
    services.manager = &manager;
    HostModel server(*app, sshd.host.id, services);
    {
        ServiceLogView view(server, tailed());
        view.show();
        write("là\n");
        PELMAR_WAIT_UNTIL(view.model().text().contains("là"), 30000);
        // The follower may start a moment after the first lines are in.
        PELMAR_WAIT_UNTIL(processesHolding("tail -n 300 -F " + logFile) >= 1, 10000);
    }
    // No tail left behind on the server once its window's log is gone.
    PELMAR_WAIT_UNTIL(processesHolding(logFile) == 0, 10000);
    sshd.master->disconnect();
}

struct ServicesPaneFixture : LogFixture {
    test::StandIns standIns;
    HostModelServices services()
    {
        HostModelServices deps;
        deps.manager = &manager;
        deps.reloadDelay = std::chrono::milliseconds(10);
        const std::string folder = standIns.folder();
        deps.wrapExecutor = [folder](std::shared_ptr<const CommandExecutor> inner) {
            // The stand-in wraps the real executor it is handed and keeps it alive.
            struct Kept final : CommandExecutor {
                std::shared_ptr<const CommandExecutor> inner;
                test::PathExecutor path;
                Kept(std::shared_ptr<const CommandExecutor> real, const std::string &folder)
                    : inner(std::move(real)), path(*inner, folder)
                {
                }
                bool isLocal() const override { return path.isLocal(); }
                std::string displayName() const override { return path.displayName(); }
                Result<ProcessOutput, ExecutorError> run(const std::string &script,
                                                         const std::optional<std::string> &input,
                                                         std::optional<std::chrono::duration<double>> timeout,
                                                         std::size_t outputLimit) const override
                {
                    return path.run(script, input, timeout, outputLimit);
                }
                Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                             const ProcessInput &input) const override
                {
                    return path.stream(script, input);
                }
            };
            return std::make_shared<Kept>(std::move(inner), folder);
        };
        return deps;
    }
    // The window shown on its services section once that lists its one service; null when not.
    static ServicesView *showServices(HostWindow &window)
    {
        window.resize(900, 600);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return nullptr;
        const QList<QListWidgetItem *> found = window.sidebar()->findItems("Servizi", Qt::MatchExactly);
        if (found.size() != 1)
            return nullptr;
        QTest::mouseClick(window.sidebar()->viewport(), Qt::LeftButton, {},
                          window.sidebar()->visualItemRect(found.front()).center());
        auto *pane = qobject_cast<ServicesView *>(window.servicesPane());
        if (!pane || !QTest::qWaitFor([&] { return pane->table()->model()->rowCount() == 1; }, 20000))
            return nullptr;
        return pane;
    }
    static QPushButton *button(ServicesView &pane, const char *name)
    {
        return pane.findChild<QPushButton *>(QString::fromLatin1(name));
    }
};

TEST_F(ServicesPaneFixture, ListActConfirmAndShowTheSelectedServicesLog)
{
    const std::string odd = "pg 'principale'";
    standIns.setContainers(odd + "|postgres:16|running|Up 2 hours\ncache|redis:7|exited|Exited (0) 3 days ago\n");
    HostModel model(*app, thisMacID(), services());
    ServicesView pane(model);
    pane.resize(900, 600);
    EXPECT_TRUE(pane.findChild<QWidget *>("services.empty")->isHidden() ||
                !pane.findChild<QWidget *>("services.empty")->isVisible());
    pane.show();
    EXPECT_TRUE(model.isLoadingServices());
    PELMAR_WAIT_UNTIL(!model.isLoadingServices(), 20000);
    QTableView *table = pane.table();
    ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(table->model()->index(0, 0).data().toString().toStdString(), odd);
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), "In esecuzione");
    EXPECT_EQ(table->model()->index(1, 2).data().toString(), "Docker");
    EXPECT_FALSE(button(pane, "services.start")->isEnabled()) << "nothing selected";
    EXPECT_TRUE(pane.findChild<QWidget *>("services.noSelection")->isVisible());

    // A running service: start off, stop and restart on; its log below.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    EXPECT_EQ(model.selectedServiceID(), "docker:" + odd);
    EXPECT_FALSE(button(pane, "services.start")->isEnabled());
    EXPECT_TRUE(button(pane, "services.stop")->isEnabled());
    EXPECT_TRUE(button(pane, "services.restart")->isEnabled());
    ServiceLogView *log = pane.logView();
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->isVisible());
    PELMAR_WAIT_UNTIL(log->model().text().contains("docker log line"), 20000);

    // "Ferma" asks first; cancelling runs nothing.
    standIns.clearCalls();
    QTest::mouseClick(button(pane, "services.stop"), Qt::LeftButton);
    ASSERT_TRUE(pane.confirmation());
    EXPECT_EQ(pane.confirmation()->text().toStdString(), "Fermare «" + odd + "»?");
    EXPECT_EQ(pane.confirmation()->informativeText(), "Chi usa questo servizio perde la connessione finché non riparte.");
    QTest::mouseClick(pane.confirmation()->button(QMessageBox::Cancel), Qt::LeftButton);
    PELMAR_WAIT_FOR_POSTED(5000);
    EXPECT_FALSE(pane.confirmation());
    EXPECT_TRUE(std::none_of(standIns.calls().begin(), standIns.calls().end(),
                             [](const std::string &call) { return call.starts_with("[stop]"); }));

    // Confirmed: the name reaches docker as one argument; every action waits while it runs.
    QTest::mouseClick(button(pane, "services.stop"), Qt::LeftButton);
    ASSERT_TRUE(pane.confirmation());
    standIns.setContainers(odd + "|postgres:16|exited|Exited (0) 1 second ago\ncache|redis:7|exited|Exited (0)\n");
    QTest::mouseClick(pane.confirmation()->findChild<QPushButton *>("services.confirm"), Qt::LeftButton);
    EXPECT_EQ(model.busyService(), "docker:" + odd);
    EXPECT_FALSE(button(pane, "services.restart")->isEnabled());
    EXPECT_TRUE(pane.findChild<QWidget *>("services.busy")->isVisible());
    PELMAR_WAIT_UNTIL(!model.busyService(), 20000);
    const auto calls = standIns.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "[stop][" + odd + "]"), calls.end());
    // Stopped now, still selected, the same log.
    EXPECT_TRUE(button(pane, "services.start")->isEnabled());
    EXPECT_FALSE(button(pane, "services.stop")->isEnabled());
    EXPECT_EQ(pane.logView(), log);

    // Another service: a fresh log.
    const int cache = table->model()->index(0, 0).data().toString() == "cache" ? 0 : 1;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->model()->index(cache, 0)).center());
    EXPECT_NE(pane.logView(), log);
    EXPECT_EQ(pane.logView()->model().service().name, "cache");
}

// An action the server refuses says why in the server window and leaves the selection, its log
// and the list as they were.
TEST_F(ServicesPaneFixture, ARefusedActionKeepsTheSelection)
{
    standIns.setContainers("cache|redis:7|running|Up 3 days\n");
    auto window = std::make_unique<HostWindow>(*app, thisMacID(), [](WindowKind, const std::optional<Uuid> &) {},
                                               services());
    ServicesView *found = showServices(*window);
    ASSERT_TRUE(found);
    ServicesView &pane = *found;
    HostModel &model = window->model();
    QTableView *table = pane.table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    ASSERT_EQ(model.selectedServiceID(), "docker:cache");
    ServiceLogView *log = pane.logView();
    ASSERT_TRUE(log);

    standIns.setRefusing(true);
    for (const char *action : {"services.stop", "services.restart"}) {
        SCOPED_TRACE(action);
        QTest::mouseClick(button(pane, action), Qt::LeftButton);
        ASSERT_TRUE(pane.confirmation());
        QTest::mouseClick(pane.confirmation()->findChild<QPushButton *>("services.confirm"), Qt::LeftButton);
        PELMAR_WAIT_UNTIL(!model.busyService() && !model.isLoadingServices(), 20000);
        PELMAR_WAIT_FOR_POSTED(5000);
        ASSERT_TRUE(model.error().has_value());
        EXPECT_TRUE(model.error()->contains("permission denied")) << model.error()->toStdString();
        EXPECT_EQ(model.selectedServiceID(), "docker:cache");
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.front().data().toString(), "cache");
        EXPECT_EQ(pane.logView(), log);
        EXPECT_TRUE(button(pane, "services.stop")->isEnabled());
    }
    window->close();
}

TEST_F(ServicesPaneFixture, EmptyListBannerAndTheSplitsSetting)
{
    HostModel model(*app, thisMacID(), services());
    ServicesView pane(model);
    pane.resize(900, 600);
    pane.show();
    PELMAR_WAIT_UNTIL(!model.isLoadingServices(), 20000);
    EXPECT_TRUE(pane.findChild<QWidget *>("services.empty")->isVisible());

    // A failed action reaches the banner, and stays after the reload that follows it.
    standIns.setContainers("cache|redis:7|exited|Exited (0)\n");
    QTest::mouseClick(pane.findChild<QToolButton *>("services.refresh"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!model.isLoadingServices() && !model.services().empty(), 20000);
    EXPECT_FALSE(pane.findChild<QWidget *>("services.empty")->isVisible());
    const DatabaseService refused = service("-rf", DatabaseService::Manager::docker, Status::stopped);
    model.perform(Action::start, refused);
    PELMAR_WAIT_UNTIL(!model.busyService(), 20000);
    auto *banner = pane.findChild<ErrorBanner *>("services.error");
    ASSERT_TRUE(banner->isVisible());
    EXPECT_FALSE(banner->message().isEmpty());
    QTest::mouseClick(banner->findChild<QToolButton *>(), Qt::LeftButton);
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(banner->isVisible());

    EXPECT_DOUBLE_EQ(pane.split()->fraction(), ServicesView::defaultFraction);
    (void)app->settings().set("servicesFraction", Json(0.6));
    EXPECT_DOUBLE_EQ(pane.split()->fraction(), 0.6);
    emit pane.split()->fractionChanged(0.3);
    EXPECT_EQ(app->settings().number("servicesFraction"), 0.3);
}

TEST_F(ServicesPaneFixture, ClosingTheWindowEndsTheLogOfItsServicesSection)
{
    // A journal that follows for ever, as journalctl -f does.
    standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n");
    const std::string journal = standIns.folder() + "/journalctl";
    std::ofstream(journal) << "#!/bin/sh\nexec tail -n 300 -F '" << logFile << "'\n";
    std::filesystem::permissions(journal, std::filesystem::perms::all);
    write("avvio\n");

    HostWindow window(*app, thisMacID(), [](WindowKind, const std::optional<Uuid> &) {}, services());
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QList<QListWidgetItem *> found = window.sidebar()->findItems("Servizi", Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    QTest::mouseClick(window.sidebar()->viewport(), Qt::LeftButton, {},
                      window.sidebar()->visualItemRect(found.front()).center());
    auto *pane = qobject_cast<ServicesView *>(window.servicesPane());
    ASSERT_TRUE(pane);
    PELMAR_WAIT_UNTIL(pane->table()->model()->rowCount() == 1, 20000);
    QTableView *table = pane->table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    ASSERT_TRUE(pane->logView());
    PELMAR_WAIT_UNTIL(pane->logView()->model().text().contains("avvio"), 20000);
    // The first lines may come before the follower's process shows under /proc.
    PELMAR_WAIT_UNTIL(processesHolding("tail -n 300 -F " + logFile) >= 1, 10000);

    window.close();
    PELMAR_WAIT_UNTIL(processesHolding(logFile) == 0, 10000);
}

// A window whose services section was shown goes in one piece: the pane lets go of its settings
// observer while the window's model still exists (freed memory is poisoned, so a late read fails).
TEST_F(ServicesPaneFixture, AWindowWithItsServicesSectionShownClosesCleanly)
{
    standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n");
    test::FreedMemoryPoison poison;
    auto window = std::make_unique<HostWindow>(*app, thisMacID(), [](WindowKind, const std::optional<Uuid> &) {},
                                               services());
    ServicesView *pane = showServices(*window);
    ASSERT_TRUE(pane);
    window.reset();
    // The pane's observer is gone with it: a change of the split's setting reaches nobody.
    EXPECT_TRUE(app->settings().set("servicesFraction", Json(0.7)));
}

// Closing the window while a service action runs asks first; "Annulla" keeps the window and the
// action, "Chiudi" closes it while the action goes on.
TEST_F(ServicesPaneFixture, ClosingDuringAServiceActionAsksFirst)
{
    standIns.setContainers("cache|redis:7|running|Up 1 hour\n");
    // "docker stop" waits until the test lets it end.
    const std::string release = standIns.folder() + "/release";
    std::ofstream(standIns.folder() + "/docker.wait")
        << "#!/bin/sh\nif [ \"$1\" = stop ]; then while [ ! -e '" << release << "' ] && [ -d '" << standIns.folder()
        << "' ]; do sleep 0.05; done; fi\n";
    std::filesystem::rename(standIns.folder() + "/docker", standIns.folder() + "/docker.real");
    std::ofstream(standIns.folder() + "/docker")
        << "#!/bin/sh\nsh '" << standIns.folder() << "/docker.wait' \"$@\"\nexec '" << standIns.folder()
        << "/docker.real' \"$@\"\n";
    std::filesystem::permissions(standIns.folder() + "/docker", std::filesystem::perms::all);
    std::filesystem::permissions(standIns.folder() + "/docker.real", std::filesystem::perms::all);

    auto window = std::make_unique<HostWindow>(*app, thisMacID(), [](WindowKind, const std::optional<Uuid> &) {},
                                               services());
    ServicesView *pane = showServices(*window);
    ASSERT_TRUE(pane);
    QTableView *table = pane->table();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    QTest::mouseClick(button(*pane, "services.stop"), Qt::LeftButton);
    ASSERT_TRUE(pane->confirmation());
    QTest::mouseClick(pane->confirmation()->findChild<QPushButton *>("services.confirm"), Qt::LeftButton);
    ASSERT_TRUE(window->model().busyService());

    // The question is modal: it is answered from the event loop it runs.
    const auto answer = [&](const QString &text, bool *answered) {
        QTimer::singleShot(0, pane, [=] {
            auto *box = test::waitForShownChild<QMessageBox>(pane, QStringLiteral("services.closeQuestion"), 5000);
            if (!box)
                return;
            for (QAbstractButton *candidate : box->buttons())
                if (candidate->text() == text) {
                    *answered = true;
                    candidate->click();
                }
        });
    };
    bool kept = false;
    answer("Annulla", &kept);
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(kept);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->model().busyService()) << "the action goes on";

    bool closed = false;
    answer("Chiudi", &closed);
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(closed);
    // The action ends before the window goes: a stand-in left waiting would hold a pool thread
    // for every later test of this process.
    std::ofstream(release) << "";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->model().busyService(); }, 10000));
    window.reset();
}

} // namespace
