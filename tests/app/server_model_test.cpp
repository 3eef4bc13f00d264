// The server window's model against the real executors: this computer's facts, the history's cap
// with a canned facts script, the test sshd through its control master (also once it stops
// answering), the first-cycle-interactive rule with a password login, the sudo flow with a
// scripted prompt (the password on standard input only, kept only when asked), the terminal
// command and the databases of a machine.
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/server/host_model.h"
#include "core/paths/path_text.h"
#include "core/secrets/in_memory_secret_store.h"
#include "host/executor/command_executor.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/canned_facts.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Action = DatabaseService::Action;

// Passes everything on to the real executor and keeps each script with its standard input.
class RecordingExecutor final : public CommandExecutor {
public:
    // An empty input means the script ran without standard input, which differs from an empty
    // string. The sudo test relies on this to count only the calls that were fed something.
    struct Call {
        std::string script;
        std::optional<std::string> input;
    };
    // The list and its mutex are shared rather than owned, so the test can read the calls while
    // the model holds the recorder, and several recorders can fill the same list.
    RecordingExecutor(std::shared_ptr<const CommandExecutor> inner, std::shared_ptr<std::vector<Call>> calls,
                      std::shared_ptr<std::mutex> mutex)
        : m_inner(std::move(inner)), m_calls(std::move(calls)), m_mutex(std::move(mutex))
    {
    }
    bool isLocal() const override { return m_inner->isLocal(); }
    std::string displayName() const override { return m_inner->displayName(); }
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        {
            // The lock covers only the append and is released before the command runs, so a slow
            // command does not hold up other recorders. Recording first also keeps calls that
            // later fail.
            std::lock_guard lock(*m_mutex);
            m_calls->push_back({script, input});
        }
        return m_inner->run(script, input, timeout, outputLimit);
    }
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override
    {
        // Streams are passed on without being recorded, so the list holds only scripts that went
        // through run.
        return m_inner->stream(script, input);
    }

private:
    std::shared_ptr<const CommandExecutor> m_inner;
    std::shared_ptr<std::vector<Call>> m_calls;
    std::shared_ptr<std::mutex> m_mutex;
};

// Gives each test its own app model, SSH manager and temporary home. Members are destroyed in
// reverse order, so the home folder, declared first, outlives the app and the masters that use
// paths inside it.
struct HostModelFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    SSHManager manager;
    // Masters pinned by saveServer, kept here so that TearDown can disconnect them even when a
    // test stops early at a failed assertion.
    std::vector<std::shared_ptr<SSHMaster>> masters;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        // The control folder is process-wide state, so it is set before a test creates any master
        // and cleared again in TearDown.
        SSHEnvironment::setControlFolder((root / "ssh").string());
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    void TearDown() override
    {
        // Masters are disconnected first, while the app, the control folder setting and the
        // temporary directory still exist.
        for (const auto &master : masters)
            master->disconnect();
        // Only a test that called start has something to shut down. The wait lets the shutdown
        // finish before the app is destroyed.
        if (app->isStarted())
            app->shutDown().waitForFinished();
        app.reset();
        // Both settings are static and would otherwise carry over into the next test in the same
        // process.
        SSHEnvironment::setControlFolder(std::nullopt);
        SSHEnvironment::setAskpassExecutable(std::nullopt);
    }
    // The manager is lent as a raw pointer. That holds because the models are locals of the test
    // bodies and go away before the fixture's members do.
    HostModelServices services()
    {
        HostModelServices deps;
        deps.manager = &manager;
        return deps;
    }
    // The test sshd saved in the library, its master pinned (key login, or password login through
    // a proxy port when given).
    SSHHostProfile saveServer(test::TestSSHDServer &sshd, std::optional<SSHDestination> destination = std::nullopt)
    {
        std::shared_ptr<SSHMaster> master = sshd.master;
        if (destination) {
            // The host's ID is written into the destination here, so the new master belongs to the
            // same server that is saved and pinned below.
            destination->hostID = sshd.host.id;
            master = SSHMaster::create(*destination);
        }
        app->library().saveHost(sshd.host);
        // Pinning under the host's ID is what makes a model for that server use exactly this
        // master instead of building one from the saved profile.
        manager.pin(master, sshd.host.id);
        masters.push_back(master);
        return sshd.host;
    }
    // Options that cut ssh off from the machine it runs on: no configuration files, no global
    // known hosts and no key agent. The result then depends only on the test environment's values.
    static std::vector<std::string> options(const std::string &knownHosts, int port)
    {
        return {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "IdentityAgent=none", "-p", std::to_string(port), "-l", test::env("SSH_USER")};
    }
    std::string knownHostsCopy() const
    {
        // ssh may write to its known hosts file, so each test works on a private copy and the
        // shared one stays as it was.
        const std::string path = home.path().toStdString() + "/known_hosts";
        std::filesystem::copy_file(test::env("SSH_KNOWN_HOSTS"), path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    static void waitForReads(HostModel &model, int milliseconds = 30000)
    {
        // qWaitFor keeps the event loop running, so results posted to the model can arrive. A
        // failed ASSERT returns only from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.runningReads() == 0; }, milliseconds));
    }
};

TEST_F(HostModelFixture, ThisComputersFactsFillTheSnapshotTheHistoryAndTheSubtitle)
{
    HostModel model(*app, thisMacID(), services());
    EXPECT_EQ(model.title(), "Questo computer");
    // Before any read the subtitle already shows this machine's host name, which needs no script.
    EXPECT_EQ(model.subtitle(), QSysInfo::machineHostName());
    EXPECT_EQ(model.section(), HostSection::overview);
    EXPECT_FALSE(model.snapshot());

    model.refresh(false);
    EXPECT_TRUE(model.isLoadingSnapshot()) << "the first read starts without a snapshot";
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
    ASSERT_TRUE(model.snapshot()) << model.error().value_or("").toStdString();
    EXPECT_FALSE(model.isLoadingSnapshot());
    EXPECT_FALSE(model.error());
    const HostSnapshot &facts = *model.snapshot();
    EXPECT_EQ(QString::fromStdString(facts.hostname), QSysInfo::machineHostName());
    EXPECT_GT(facts.cpuCount, 0);
    EXPECT_GT(facts.memoryTotal, 0);
    ASSERT_EQ(model.history().size(), 1u);
    // A history point takes its date from the snapshot, not from the moment it was added, so the
    // two can be matched exactly.
    EXPECT_EQ(model.history()[0].date, facts.takenAt);
    // Both values are optional and the next line dereferences them, so the test has to stop here
    // if either is absent.
    ASSERT_TRUE(model.history()[0].memory && facts.memoryUsedFraction());
    // The snapshot gives memory as a fraction and the history as a percentage: 0.25 in the facts
    // becomes 25 in the point.
    EXPECT_DOUBLE_EQ(*model.history()[0].memory, *facts.memoryUsedFraction() * 100);
    EXPECT_TRUE(model.subtitle().startsWith(QSysInfo::machineHostName()));
    EXPECT_FALSE(model.master()) << "this computer has no control master";

    // With a snapshot, a later read never shows the loading state.
    model.refresh(true);
    EXPECT_FALSE(model.isLoadingSnapshot());
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
    EXPECT_EQ(model.history().size(), 2u);
}

TEST_F(HostModelFixture, TheHistoryKeepsTheNewest120PointsAndPointsFollowTheFacts)
{
    // No memory total and no CPU figure: points without a memory or a CPU value.
    HostModelServices deps = services();
    // The executor passed in is ignored and canned facts take its place, so no real script runs.
    // The empty distro line is there for the subtitle check further down.
    deps.wrapExecutor = [](std::shared_ptr<const CommandExecutor>) {
        return std::make_shared<test::CannedFacts>("hostname=canned\ndistro=\n");
    };
    // With no pause between cycles, 130 reads finish quickly.
    deps.pollInterval = std::chrono::milliseconds(0);
    HostModel model(*app, thisMacID(), deps);
    std::vector<std::chrono::system_clock::time_point> dates;
    // Dates are collected outside the model because the history itself drops its oldest points.
    // One entry is added per change, so the vector's size also counts the reads.
    QObject::connect(&model, &HostModel::historyChanged, [&] {
        dates.push_back(model.history().back().date);
        // Polling is stopped from inside the signal of the 130th read, before another cycle can
        // begin.
        if (dates.size() == 130)
            model.stopPolling();
    });
    model.startPolling();
    // The wait accepts 130 or more, so that one read too many ends the wait and is then caught by
    // the exact comparison below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dates.size() >= 130 && model.runningReads() == 0; }, 60000));
    ASSERT_EQ(dates.size(), 130u);
    ASSERT_EQ(model.history().size(), HostModel::historyLimit);
    // 130 reads against a limit of 120 drop the first ten, indexes 0 to 9, so the oldest point
    // left is dates[10].
    EXPECT_EQ(model.history().front().date, dates[10]) << "the history starts at the 11th read";
    EXPECT_EQ(model.history().back().date, dates.back());
    EXPECT_FALSE(model.history().back().cpu);
    EXPECT_FALSE(model.history().back().memory);
    EXPECT_EQ(model.subtitle(), "canned") << "an empty distribution is left out";
    // Stopped: no read starts again.
    QTest::qWait(50);
    EXPECT_EQ(dates.size(), 130u);
}

TEST_F(HostModelFixture, FactsComeThroughTheServersMasterAndSurviveAServerThatStopsAnswering)
{
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    // Held by pointer so the test can destroy it halfway through, which takes the server away
    // while the model and its master live on.
    auto proxy = std::make_unique<test::CuttingProxy>(test::envPort("SSH_PORT"));
    std::vector<std::string> viaProxy = options(knownHostsCopy(), proxy->port());
    // Only the key may log in. With passwords off, ssh has no password question to put to anyone
    // during this test.
    viaProxy.insert(viaProxy.end(), {"-i", test::env("SSH_KEY"), "-o", "PasswordAuthentication=no"});
    const SSHHostProfile host = saveServer(sshd, SSHDestination{{}, test::env("SSH_HOST"), viaProxy});
    HostModel model(*app, host.id, services());
    EXPECT_EQ(model.title(), "Test sshd");
    // Until facts arrive, the subtitle comes from the saved profile. After the first read it
    // starts with the host name the server reported.
    EXPECT_EQ(model.subtitle(), QString::fromStdString(host.subtitle()));

    model.refresh(true);
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
    ASSERT_TRUE(model.snapshot()) << model.error().value_or("").toStdString();
    EXPECT_EQ(model.master(), masters.back());
    EXPECT_EQ(masters.back()->state().kind, SSHMaster::State::Kind::connected);
    EXPECT_EQ(model.history().size(), 1u);
    // A copy, not a reference, so the comparison after the failed read is against the earlier
    // values and not against the model's own current ones.
    const HostSnapshot before = *model.snapshot();
    EXPECT_TRUE(model.subtitle().startsWith(QString::fromStdString(before.hostname)));

    // The server goes away: the read fails, the facts and the history stay beside the error.
    proxy.reset();
    model.refresh(false);
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
    ASSERT_TRUE(model.error());
    EXPECT_FALSE(model.error()->isEmpty());
    EXPECT_EQ(model.snapshot(), before);
    // A failed read adds no point, so the history has no gap marker or empty entry for it.
    EXPECT_EQ(model.history().size(), 1u);
    EXPECT_FALSE(model.isLoadingSnapshot());
}

TEST_F(HostModelFixture, TheFirstCycleOfEachPollMayAskTheUserAndLaterCyclesStayQuiet)
{
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    ASSERT_TRUE(test::hasEnv("PASSWORD"));
    std::vector<std::string> password = options(knownHostsCopy(), test::envPort("SSH_PORT"));
    // With keys off and a single password prompt per start, each interactive start of ssh asks
    // exactly once. The counter below therefore counts interactive starts.
    password.insert(password.end(), {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                                     "NumberOfPasswordPrompts=1"});
    // Nothing may be saved, and the answer below also declines to keep the password. Otherwise a
    // later start could log in without asking and the counts would prove nothing.
    sshd.host.savesPassword = false;
    const SSHHostProfile host = saveServer(sshd, SSHDestination{{}, test::env("SSH_HOST"), password});
    int asked = 0;
    app->askpassAnswers().setAsker([&](const QString &, const QString &, bool, bool) {
        ++asked;
        return std::optional(PasswordAnswer{QString::fromStdString(test::env("PASSWORD")), false});
    });
    // The app must be listening before polling begins, because ssh's password question reaches the
    // asker above through it.
    app->start();
    ASSERT_TRUE(app->askpassListening());
    HostModelServices deps = services();
    deps.pollInterval = std::chrono::milliseconds(50);
    HostModel model(*app, host.id, deps);

    model.startPolling();
    PELMAR_WAIT_UNTIL(model.snapshot(), 30000);
    EXPECT_EQ(asked, 1) << "the first cycle starts ssh interactively";
    // The master goes: the next cycles start it quietly, and ssh's question is not put to the user.
    masters.back()->disconnect();
    PELMAR_WAIT_UNTIL(model.error(), 30000);
    EXPECT_EQ(asked, 1) << model.error()->toStdString();
    // Back on the overview: a new loop whose first cycle asks again.
    model.stopPolling();
    // The last quiet read has to finish before the new loop starts, or its result could be
    // mistaken for that of the new first cycle.
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
    model.startPolling();
    // The error goes away only once a read succeeds, which here needs a fresh login and so a
    // second question.
    PELMAR_WAIT_UNTIL(!model.error(), 30000);
    EXPECT_EQ(asked, 2);
    model.stopPolling();
    ASSERT_NO_FATAL_FAILURE(waitForReads(model));
}

TEST_F(HostModelFixture, TheSudoPasswordIsAskedTravelsOnStandardInputAndIsKeptOnlyWhenWanted)
{
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    ASSERT_TRUE(test::hasEveryEnv({"PASSWORD", "SSH_SUDO_CALLS"}));
    const SSHHostProfile host = saveServer(sshd);
    const std::string secret = test::env("PASSWORD");
    const std::string user = test::env("SSH_USER");
    // Reads the log of sudo calls, keeping only this user's lines and cutting off the name and the
    // space after it. For user "bob", the line "bob 0 [start] [postgresql]" becomes "0 [start]
    // [postgresql]".
    const auto sudoCalls = [&] {
        std::vector<std::string> lines;
        std::ifstream file(test::env("SSH_SUDO_CALLS"));
        for (std::string line; std::getline(file, line);)
            if (line.starts_with(user + " "))
                lines.push_back(line.substr(user.size() + 1));
        return lines;
    };
    struct Asked {
        QString title, message;
        bool secure, remember;
    };
    std::vector<Asked> asked;
    // Captured by reference in the prompt below, so each case sets its own answer before acting.
    // An empty value means the user cancelled.
    std::optional<PasswordAnswer> answer;
    auto calls = std::make_shared<std::vector<RecordingExecutor::Call>>();
    auto callsMutex = std::make_shared<std::mutex>();
    HostModelServices deps = services();
    deps.askPassword = [&](const QString &title, const QString &message, bool secure, bool remember) {
        asked.push_back({title, message, secure, remember});
        return answer;
    };
    // The shared pointers are captured by value, so the list and mutex live for as long as a
    // recorder made here does.
    deps.wrapExecutor = [calls, callsMutex](std::shared_ptr<const CommandExecutor> inner) {
        return std::make_shared<RecordingExecutor>(std::move(inner), calls, callsMutex);
    };
    deps.reloadDelay = std::chrono::milliseconds(10);
    HostModel model(*app, host.id, deps);
    const DatabaseService postgres{"postgresql", DatabaseService::Manager::systemd, DatabaseService::Status::stopped,
                                   "", DatabaseEngine::postgresql, {}};
    // The entry is keyed by the host's ID, so the test prepares and inspects the same one the
    // model looks up.
    const KeychainItem stored = KeychainItem::sudoPassword(host.id);
    // Starts an action and waits for its end, returning false on timeout. The service is marked
    // busy before perform returns, so that check needs no waiting.
    const auto perform = [&](Action action) {
        model.perform(action, postgres);
        EXPECT_EQ(model.busyService(), "systemd:postgresql");
        return QTest::qWaitFor([&] { return !model.busyService(); }, 30000);
    };

    // One row of the sudo flow: what the keychain holds and what the user answers, then what must
    // follow. An empty answer is a cancel when a prompt is expected, and unused when none is.
    struct Case {
        const char *name;
        std::optional<std::string> storedBefore;
        std::optional<PasswordAnswer> answer;
        Action action;
        int prompts;           // prompts this case shows
        bool runs;             // the stand-in ran as root
        std::optional<std::string> storedAfter;
        std::optional<QString> error;
    };
    const QString typed = QString::fromStdString(secret);
    const Case cases[] = {
        {"typed, not kept", std::nullopt, PasswordAnswer{typed, false}, Action::start, 1, true, std::nullopt, std::nullopt},
        {"typed and kept", std::nullopt, PasswordAnswer{typed, true}, Action::restart, 1, true, secret, std::nullopt},
        {"the kept one is used", secret, std::nullopt, Action::stop, 0, true, secret, std::nullopt},
        {"a refused kept one asks again and is replaced", std::string("sbagliata"), PasswordAnswer{typed, true},
         Action::start, 1, true, secret, std::nullopt},
        {"cancelled", std::nullopt, std::nullopt, Action::start, 1, false, std::nullopt, std::nullopt},
        {"refused once more: no second prompt", std::nullopt, PasswordAnswer{"sbagliata", true}, Action::start, 1,
         false, std::nullopt, QString("Serve la password di sudo per gestire questo servizio.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The keychain entry is set or removed each time, because the previous case may have left
        // a password behind.
        if (c.storedBefore)
            ASSERT_TRUE(app->keychain().save(*c.storedBefore, stored).hasValue());
        else
            ASSERT_TRUE(app->keychain().remove(stored).hasValue());
        model.setError(std::nullopt);
        answer = c.answer;
        asked.clear();
        // The log grows across cases, so each one compares the line count before and after instead
        // of expecting a fixed total.
        const std::size_t before = sudoCalls().size();
        ASSERT_TRUE(perform(c.action));
        // This has to stop the test on a mismatch, since the checks below index the first prompt.
        ASSERT_EQ(int(asked.size()), c.prompts);
        if (c.prompts) {
            EXPECT_EQ(asked[0].title, "Password di amministratore per Test sshd");
            EXPECT_EQ(asked[0].message,
                      QString("Serve sudo per eseguire «%1 postgresql».")
                          .arg(QString::fromStdString(std::string(DatabaseService::label(c.action))).toLower()));
            EXPECT_TRUE(asked[0].secure);
            EXPECT_TRUE(asked[0].remember);
        }
        const auto after = sudoCalls();
        if (c.runs) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), "0 [" + std::string(DatabaseService::rawValue(c.action)) + "] [postgresql]");
        } else {
            EXPECT_EQ(after.size(), before);
        }
        // A password is kept only if sudo accepted it. The last case asks to remember a wrong one,
        // and the keychain still ends up empty.
        EXPECT_EQ(app->keychain().read(stored), c.storedAfter);
        // A dash takes the place of a missing error, so both sides compare as plain text and a
        // failure prints readably.
        EXPECT_EQ(model.error().value_or("-").toStdString(), c.error.value_or("-").toStdString());
    }
    // Every command went out without the password; it only ever travelled as standard input.
    std::lock_guard lock(*callsMutex);
    int fed = 0;
    for (const auto &call : *calls) {
        EXPECT_EQ(call.script.find(secret), std::string::npos) << call.script;
        if (call.input) {
            // Each input is one password followed by a newline, either the wrong one or the right
            // one, with nothing else sent along.
            EXPECT_EQ(*call.input, (call.input->starts_with("sbagliata") ? "sbagliata" : secret) + "\n");
            ++fed;
        }
    }
    // The six cases feed 1, 1, 1, 2, 0 and 1 passwords. The fourth sends the refused stored one
    // and then the typed one, and the cancelled case sends none.
    EXPECT_EQ(fed, 6);
    for (const std::string &line : sudoCalls())
        EXPECT_EQ(line.find(secret), std::string::npos);
}

TEST_F(HostModelFixture, TheTerminalStartsTheLoginShellHereAndSshThroughTheMasterThere)
{
    // The app's own binary answers ssh's questions, which is why the remote terminal's environment
    // is later checked for the askpass host.
    SSHEnvironment::setAskpassExecutable(std::string(PELMAR_DESKTOP_BINARY));
    HostModel here(*app, thisMacID(), services());
    const char *savedShell = std::getenv("SHELL");
    // The value is copied because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has changed the variable.
    const std::string restore = savedShell ? savedShell : "";
    // Without a $SHELL that runs (Debian has no /bin/zsh), the user database's login shell.
    const std::string account = accountLoginShell().value_or("/bin/sh");
    for (const auto &[shell, expected] : {std::pair<const char *, std::string>{"/bin/bash", "/bin/bash"},
                                          std::pair<const char *, std::string>{nullptr, account},
                                          std::pair<const char *, std::string>{"/nonexistent/zsh", account}}) {
        if (shell)
            ::setenv("SHELL", shell, 1);
        else
            ::unsetenv("SHELL");
        // The outer optional tells whether the callback has run, the inner one whether there is a
        // terminal to open. Without both, "not answered yet" and "no terminal" would look the
        // same.
        std::optional<std::optional<HostModel::TerminalCommand>> got;
        here.terminalCommand([&](std::optional<HostModel::TerminalCommand> command) { got = std::move(command); });
        PELMAR_WAIT_UNTIL(got, 5000);
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->executable, expected);
        EXPECT_EQ((*got)->arguments, std::vector<std::string>{"-l"});
        EXPECT_EQ((*got)->environment.at("PATH"), ProcessRunner::environment({}).at("PATH"));
    }
    if (savedShell)
        ::setenv("SHELL", restore.c_str(), 1);

    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    const SSHHostProfile host = saveServer(sshd);
    HostModel there(*app, host.id, services());
    std::optional<std::optional<HostModel::TerminalCommand>> got;
    there.terminalCommand([&](std::optional<HostModel::TerminalCommand> command) { got = std::move(command); });
    // The longer limit leaves time for the master to connect, which may have to happen before the
    // command is handed over.
    PELMAR_WAIT_UNTIL(got, 30000);
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->executable, "/usr/bin/ssh");
    const auto &arguments = (*got)->arguments;
    ASSERT_GE(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "-S");
    // The terminal joins the master's existing connection through its control socket.
    // ControlMaster=no keeps it from becoming a master itself, and -t requests a terminal on the
    // server.
    EXPECT_EQ(arguments[1], sshd.master->controlPath());
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "ControlMaster=no"), arguments.end());
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "-t"), arguments.end());
    EXPECT_EQ((*got)->environment.at("PELMAR_ASKPASS_HOST"), host.id.text());
    // Without the quiet variable, a question ssh raises from this terminal can still reach the
    // user.
    EXPECT_EQ((*got)->environment.count("PELMAR_ASKPASS_QUIET"), 0u);
    EXPECT_FALSE(there.master()) << "the terminal leaves the model's master alone";

    // A server removed from the library: no terminal, no reads, the title "Server".
    app->library().deleteHosts({host.id});
    got.reset();
    there.terminalCommand([&](std::optional<HostModel::TerminalCommand> command) { got = std::move(command); });
    PELMAR_WAIT_UNTIL(got, 5000);
    // The callback still runs when the server is unknown, with an empty command, so a caller is
    // not left waiting.
    EXPECT_FALSE(*got);
    EXPECT_EQ(there.title(), "Server");
    EXPECT_EQ(there.subtitle(), "");
    EXPECT_FALSE(there.executor());
    there.refresh(true);
    // Checked without waiting: with no executor, refresh must not start a read at all.
    EXPECT_EQ(there.runningReads(), 0);
    EXPECT_FALSE(there.isLoadingSnapshot());
}

TEST_F(HostModelFixture, TheDatabasesOfAMachineInLibraryOrder)
{
    SSHHostProfile web, other;
    web.id = Uuid::random();
    web.name = "web";
    web.hostname = "web.example";
    other.id = Uuid::random();
    other.name = "other";
    other.hostname = "other.example";
    app->library().saveHost(web);
    app->library().saveHost(other);
    // Saves a connection in the library. Leaving out the server makes it a direct one, and the
    // order of these calls is the library order the lists must follow.
    const auto connection = [&](const char *name, DatabaseEngine engine, const char *address,
                                std::optional<Uuid> server = std::nullopt) {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = name;
        profile.engine = engine;
        profile.host = address;
        profile.sshHostID = server;
        // Only SQLite has a file path. Its address is left empty, yet it must be listed under this
        // computer.
        if (engine == DatabaseEngine::sqlite)
            profile.filePath = "/tmp/negozio.db";
        app->library().saveConnection(profile);
        return profile.name;
    };
    connection("zeta locale", DatabaseEngine::postgresql, "localhost");
    connection("via web B", DatabaseEngine::postgresql, "127.0.0.1", web.id);
    connection("file", DatabaseEngine::sqlite, "");
    // A direct connection to another machine's address belongs to none of the hosts checked below,
    // so it must not appear in their lists.
    connection("remoto", DatabaseEngine::mysql, "db.example");
    connection("via other", DatabaseEngine::redis, "127.0.0.1", other.id);
    connection("via web A", DatabaseEngine::mysql, "db.internal", web.id);
    const auto names = [&](const Uuid &id) {
        std::vector<std::string> listed;
        for (const ConnectionProfile &profile : HostModel(*app, id, services()).databases())
            listed.push_back(profile.name);
        return listed;
    };
    EXPECT_EQ(names(thisMacID()), (std::vector<std::string>{"zeta locale", "file"}));
    // Saved order wins over the alphabet, so B comes before A. The second one points at
    // db.internal and still counts for web, because it is reached through that server.
    EXPECT_EQ(names(web.id), (std::vector<std::string>{"via web B", "via web A"}));
    EXPECT_EQ(names(other.id), (std::vector<std::string>{"via other"}));
    EXPECT_TRUE(names(Uuid::random()).empty());
}

} // namespace
