// Database services: the parser of the discovery output, the commands built from names read off
// a machine, and discovery, actions, sudo and logs on this machine and through the test server
// with systemctl, journalctl and docker stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "core/process/process_runner.h"
#include "host/services/service_manager.h"
#include "tests/host/host_test_support.h"

namespace pelmar {
namespace {

using Manager = DatabaseService::Manager;
using Status = DatabaseService::Status;
using Action = DatabaseService::Action;
using test::HostSSH;
using test::testPassword;

// Reduces a listing to its ids, in the order given, so that one vector comparison checks which
// services were kept, which were dropped and how they were sorted. An id joins manager and name,
// as in "docker:web", so the same name under two managers stays distinct.
std::vector<std::string> names(const std::vector<DatabaseService> &services)
{
    std::vector<std::string> result;
    for (const auto &service : services)
        result.push_back(service.id());
    return result;
}

// Returns the first service with that id, or nullptr. The pointer points into the caller's vector,
// so it holds only as long as that vector lives and is not changed.
const DatabaseService *find(const std::vector<DatabaseService> &services, const std::string &id)
{
    for (const auto &service : services)
        if (service.id() == id)
            return &service;
    return nullptr;
}

TEST(ServiceManager, ParsesEachManagersListing)
{
    // A unit line that stands before any @@ marker belongs to no section, so even a well-formed
    // running PostgreSQL unit gives nothing.
    EXPECT_TRUE(ServiceManager::parse("postgresql.service loaded active running PostgreSQL\n").empty());

    // One listing holds the good lines and the ones to drop. Under systemd the template
    // "postgresql@.service", the not-found copy of mongod, nginx and the line with too few fields
    // must vanish; the loaded mongod line further down still counts. An unknown marker such as
    // @@other switches the systemd section off until the next known one. A docker line needs
    // exactly four fields, so "three" and "five" are dropped, and a Homebrew entry whose name is a
    // number is skipped without losing its neighbours.
    const std::string output =
        "noise before any marker\n"
        "@@systemd\n"
        "postgresql@.service loaded inactive dead PostgreSQL template\n"
        "postgresql@15-main.service loaded active running PostgreSQL Cluster 15-main\n"
        "mongod.service not-found inactive dead mongod.service\n"
        "redis-server.service loaded activating start Advanced   key-value store\n"
        "valkey-server.service loaded reloading reload x\n"
        "keydb-server.service loaded deactivating stop KeyDB\n"
        "mongod.service loaded inactive dead MongoDB\n"
        "mariadb-mysql.service loaded failed failed\n"
        "nginx.service loaded active running web server\n"
        "short loaded active\n"
        "@@other\n"
        "mysql.service loaded active running ignored section\n"
        "@@docker\n"
        "web|postgres:16|running|Up 2 hours\n"
        "cache|redis:7|paused|Up 1 hour (Paused)\n"
        "old|mysql:8|exited|Exited (0) 3 days ago\n"
        "new|mariadb:11|created|Created\n"
        "three|redis|running\n"
        "five|redis|running|Up|extra\n"
        "site|nginx|running|Up\n"
        "@@brew\n"
        "[{\"name\":\"postgresql@16\",\"running\":true,\"status\":\"error\",\"pid\":812,"
        "\"log_path\":\"/opt/homebrew/var/log/pg.log\",\"error_log_path\":\"/opt/homebrew/var/log/pg.log\"},\n"
        " {\"name\":\"mysql\",\"running\":false,\"status\":\"error\",\"pid\":null,"
        "\"log_path\":\"/b.log\",\"error_log_path\":\"/a.log\"},\n"
        " {\"name\":\"redis\",\"running\":false,\"status\":\"none\"},\n"
        " {\"name\":\"nginx\",\"running\":true},\n"
        " {\"name\":7}]\n"
        "\n";
    const auto services = ServiceManager::parse(output);
    // Running services come first and the rest follow by name, whatever their manager or their
    // exact state: "web" stands before "cache" because it runs, and failed "mariadb-mysql" stands
    // between "keydb-server" and "mongod" by name alone. The manager takes no part here, since
    // systemd, Homebrew and docker entries are interleaved.
    EXPECT_EQ(names(services),
              (std::vector<std::string>{"systemd:postgresql@15-main", "homebrew:postgresql@16", "docker:web",
                                        "docker:cache", "systemd:keydb-server", "systemd:mariadb-mysql",
                                        "systemd:mongod", "homebrew:mysql", "docker:new", "docker:old",
                                        "homebrew:redis", "systemd:redis-server", "systemd:valkey-server"}));
    // Compares what the id does not show. SCOPED_TRACE names the service in a failure, and the
    // ASSERT leaves just this lambda, so the checks of the other services still run.
    const auto check = [&](const std::string &id, Status status, std::optional<DatabaseEngine> engine,
                           const std::string &detail, std::vector<std::string> logs = {}) {
        SCOPED_TRACE(id);
        const DatabaseService *service = find(services, id);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->status, status);
        EXPECT_EQ(service->engine, engine);
        EXPECT_EQ(service->detail, detail);
        EXPECT_EQ(service->logPaths, logs);
    };
    check("systemd:postgresql@15-main", Status::running, DatabaseEngine::postgresql, "PostgreSQL Cluster 15-main");
    // Activating, reloading and deactivating are neither running nor stopped, so these three units
    // end as unknown. The description is kept as systemd printed it, with its run of three spaces,
    // so the parser may not rebuild it from split words.
    check("systemd:redis-server", Status::unknown, DatabaseEngine::redis, "Advanced   key-value store");
    check("systemd:valkey-server", Status::unknown, DatabaseEngine::redis, "x");
    check("systemd:keydb-server", Status::unknown, DatabaseEngine::redis, "KeyDB");
    check("systemd:mongod", Status::stopped, DatabaseEngine::mongodb, "MongoDB");
    // The name holds both "mariadb" and "mysql", and MariaDB has to win. The line also ends after
    // its state words, which gives an empty detail and not a dropped service.
    check("systemd:mariadb-mysql", Status::failed, DatabaseEngine::mariadb, "");
    check("docker:web", Status::running, DatabaseEngine::postgresql, "postgres:16 · Up 2 hours");
    // A paused container still exists but does not serve, so it counts as unknown, while exited
    // and created both count as stopped. The detail joins image and status text, which is where
    // the user sees the version tag.
    check("docker:cache", Status::unknown, DatabaseEngine::redis, "redis:7 · Up 1 hour (Paused)");
    check("docker:old", Status::stopped, DatabaseEngine::mysql, "mysql:8 · Exited (0) 3 days ago");
    check("docker:new", Status::stopped, DatabaseEngine::mariadb, "mariadb:11 · Created");
    // Homebrew's running flag outweighs its status: this entry says running with status "error"
    // and still counts as running, while mysql, not running with the same status, counts as
    // failed. The two log fields name the same file here, and it must be listed once, or its lines
    // would be shown twice.
    check("homebrew:postgresql@16", Status::running, DatabaseEngine::postgresql, "PID 812",
          {"/opt/homebrew/var/log/pg.log"});
    // Both paths are kept when they differ, as /a.log then /b.log, the reverse of their order in
    // the JSON. A null pid gives an empty detail.
    check("homebrew:mysql", Status::failed, DatabaseEngine::mysql, "", {"/a.log", "/b.log"});
    check("homebrew:redis", Status::stopped, DatabaseEngine::redis, "");

    // Broken Homebrew JSON hides no other manager's services; running services sort first, names
    // case-sensitively.
    const auto mixed = ServiceManager::parse("@@brew\n[{\"name\":\"redis\"\n@@systemd\n"
                                             "a-mysql.service loaded active running a\n"
                                             "B-mysql.service loaded active running B\n"
                                             "0-mysql.service loaded inactive dead 0\n");
    // By character code '0' comes before 'B' and 'B' before 'a', so plain name order would put
    // 0-mysql first. It comes last because it is stopped, and B before a shows that case is not
    // folded.
    EXPECT_EQ(names(mixed), (std::vector<std::string>{"systemd:B-mysql", "systemd:a-mysql", "systemd:0-mysql"}));
}

TEST(ServiceManager, BuildsCommandsFromCheckedQuotedNames)
{
    // Inside single quotes a shell gives no character a meaning, so the one thing to handle is the
    // single quote itself: the quoted text is closed, an escaped quote is added and the quoting
    // starts again, which turns it's into 'it'\''s'.
    EXPECT_EQ(ServiceManager::shellQuoted("it's"), "'it'\\''s'");
    // Builds a service from the three values the log commands depend on here: the manager picks
    // the tool, the name goes to docker or journalctl, and the log paths matter to Homebrew.
    const auto service = [](Manager manager, std::string name, std::vector<std::string> logs = {}) {
        DatabaseService s;
        s.manager = manager;
        s.name = std::move(name);
        s.logPaths = std::move(logs);
        return s;
    };
    struct Case {
        DatabaseService service;
        int lines;
        bool follow;
        std::string expected;
    };
    // Homebrew has no log command of its own, so its files are read with tail, each path quoted by
    // itself, and without a path the command is an echo that tells the user so. For docker the
    // name $(id) must arrive inside single quotes, where the shell leaves it alone. Standard error
    // is joined in with 2>&1 because a container's own error output arrives there.
    for (const Case &c : std::vector<Case>{
             {service(Manager::homebrew, "mysql", {"/a b.log", "/c'd.log"}), 20, true,
              "tail -n 20 -F '/a b.log' '/c'\\''d.log' 2>&1"},
             {service(Manager::homebrew, "mysql"), 20, false,
              "echo 'Homebrew non indica un file di log per questo servizio.'"},
             {service(Manager::docker, "$(id)"), 5, true, "docker logs --tail 5 -f '$(id)' 2>&1"},
         }) {
        auto command = ServiceManager::logCommand(c.service, c.lines, c.follow);
        ASSERT_TRUE(command);
        EXPECT_EQ(*command, c.expected);
    }
    // A name or log path that a program would read as an option, or that breaks the line, is refused.
    for (const DatabaseService &refused :
         {service(Manager::docker, "-v"), service(Manager::systemd, "a\nb"), service(Manager::docker, ""),
          service(Manager::homebrew, "mysql", {"--follow=name"})}) {
        // Quoting does not help against a leading dash, since the program sees the argument after
        // the shell has removed the quotes: '-v' is still an option. Such names are therefore
        // refused before a command exists, as are a line break, an empty name and a log path like
        // --follow=name.
        auto command = ServiceManager::logCommand(refused, 5, false);
        ASSERT_FALSE(command) << refused.name;
        EXPECT_EQ(command.error().kind(), ServiceError::Kind::failed);
        EXPECT_FALSE(errorMessage(command.error()).empty());
    }
    EXPECT_EQ(errorMessage(ServiceError::sudoPasswordRequired()),
              "Serve la password di sudo per gestire questo servizio.");

    // A server without journalctl: the log says why it shows nothing.
    auto command = ServiceManager::logCommand(service(Manager::systemd, "pg"), 10, false);
    ASSERT_TRUE(command);
    ProcessRunOptions options;
    // With a PATH that leads nowhere neither journalctl nor sudo can be found, so the command has
    // to reach its message with what the shell itself offers. The shell is started by its full
    // path for the same reason.
    options.environment = ProcessRunner::environment({{"PATH", "/nonexistent"}});
    options.timeout = std::chrono::seconds(10);
    const auto shown = ProcessRunner::run("/bin/sh", {"-c", *command}, options);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), std::string(ServiceManager::missingJournalText) + "\n");
}

// The journal is read once with its status before it is followed, so that a journal the login may
// not read (a follower would only write errors and never end) falls back to sudo, or says why
// nothing comes.
TEST(ServiceManager, TheJournalIsReadOnceBeforeItIsFollowed)
{
    DatabaseService pg;
    pg.manager = Manager::systemd;
    pg.name = "it's";
    struct Case {
        std::string name;
        std::string journalctl;
        std::string sudo;
        bool follow;
        std::vector<std::string> shownLines;
    };
    // Stands for a login without access to the journal: journalctl writes its complaint to
    // standard error and ends with a failure.
    const std::string refused = "echo 'No journal files were opened due to insufficient permissions.' >&2; exit 1";
    const std::string sudoRefuses = "exit 1";
    // This sudo drops a leading -n, answers a trial run of "true" with success, and otherwise
    // prints its arguments after "sudo:" in place of running them. The prefix tells a read made
    // through sudo from one made by the login itself.
    const std::string sudoRuns = "[ \"$1\" = -n ] && shift; [ \"$1\" = true ] && exit 0; printf 'sudo:'; "
                                 "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo";
    const std::string prints = "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo";
    // The cases follow the choices the command makes. When the first read works, following starts
    // with -n 0, so the 40 lines already shown do not come twice. When it fails and sudo works,
    // nothing has been shown yet, so one run through sudo asks for 40 lines and follows at once.
    // When sudo refuses as well, the journal's own complaint is kept and the explanation is added
    // after it.
    const std::vector<Case> cases = {
        {"readable, once", prints, sudoRefuses, false, {"[-u][it's][-n][40][--no-pager][-o][short-iso]"}},
        {"readable, followed from the end of the first read",
         prints,
         sudoRefuses,
         true,
         {"[-u][it's][-n][40][--no-pager][-o][short-iso]", "[-u][it's][-n][0][--no-pager][-o][short-iso][-f]"}},
        {"unreadable, sudo runs",
         refused,
         sudoRuns,
         true,
         {"sudo:[journalctl][-u][it's][-n][40][--no-pager][-o][short-iso][-f]"}},
        {"unreadable, sudo asks for a password",
         refused,
         sudoRefuses,
         true,
         {"No journal files were opened due to insufficient permissions.",
          std::string(ServiceManager::unreadableJournalText)}},
        // Exit 0 with only a hint on standard error: the lines are the login's own, not the service's.
        {"a hint on standard error",
         "{ " + prints + "; } >&2; echo '-- No entries --'",
         sudoRefuses,
         true,
         {"-- No entries --", "[-u][it's][-n][40][--no-pager][-o][short-iso]",
          std::string(ServiceManager::unreadableJournalText)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::StandIns standIns;
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // and no longer open for writing when it is run.
        std::ofstream(standIns.folder() + "/journalctl") << "#!/bin/sh\n" << c.journalctl << "\n";
        std::ofstream(standIns.folder() + "/sudo") << "#!/bin/sh\n" << c.sudo << "\n";
        // A file made by ofstream has no execute bit, and without it the shell would not run this
        // sudo.
        std::filesystem::permissions(standIns.folder() + "/sudo", std::filesystem::perms::all);
        auto command = ServiceManager::logCommand(pg, 40, c.follow);
        ASSERT_TRUE(command);
        const LocalExecutor local;
        auto shown = test::PathExecutor(local, standIns.folder()).run(*command, std::nullopt, std::chrono::seconds(10));
        ASSERT_TRUE(shown);
        std::vector<std::string> lines;
        std::istringstream text(shown->text());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        EXPECT_EQ(lines, c.shownLines);
        // An unreadable journal is explained in the text and not through the exit status, which
        // stays 0 in all five cases.
        EXPECT_EQ(shown->status, 0);
    }
}

TEST(ServiceManager, AptPackagesGiveInstallHints)
{
    // Without an @@apt section nothing is known about packages, so no hints are given, not even
    // negative ones.
    EXPECT_TRUE(ServiceManager::installHints("@@systemd\n").empty());
    // The engine packages are matched with their version suffix, so mariadb-server-10.11 counts
    // for mariadb-server. A helper such as postgresql-15-jit-llvm does not show that the server is
    // there. Of the package states, ii means installed, while un is unknown to the system and rc
    // is removed with its configuration left behind; neither of these two counts. The line without
    // a separator is ignored.
    const auto hints = ServiceManager::installHints("@@apt\n"
                                                    "postgresql-15-jit-llvm|ii \n"
                                                    "postgresql-9.1|un \n"
                                                    "mariadb-server-10.11|ii \n"
                                                    "redis-server|rc \n"
                                                    "broken line\n");
    // There is one hint for each of the three servers, in a fixed order, and the last value tells
    // whether the package is installed. Uninstalled ones stay in the list, as they are what the
    // user can be told to install.
    EXPECT_EQ(hints, (std::vector<InstallHint>{{DatabaseEngine::postgresql, "postgresql", false},
                                               {DatabaseEngine::mariadb, "mariadb-server", true},
                                               {DatabaseEngine::redis, "redis-server", false}}));

    // This machine has the three servers of the test services installed; so has the server, which
    // is this machine reached through ssh.
    HostSSH server;
    ASSERT_TRUE(server.load());
    auto master = server.master(server.fishUser);
    const LocalExecutor local;
    const SSHExecutor remote(master, "db1");
    // The casts give both pointers the same type, which a braced list in a range-for needs. The
    // same checks then run locally and through ssh.
    for (const CommandExecutor *executor :
         {static_cast<const CommandExecutor *>(&local), static_cast<const CommandExecutor *>(&remote)}) {
        SCOPED_TRACE(executor->displayName());
        auto discovery = ServiceManager::discover(*executor);
        ASSERT_TRUE(discovery) << errorMessage(discovery.error());
        EXPECT_EQ(discovery->installHints, (std::vector<InstallHint>{{DatabaseEngine::postgresql, "postgresql", true},
                                                                     {DatabaseEngine::mariadb, "mariadb-server", true},
                                                                     {DatabaseEngine::redis, "redis-server", true}}));
    }
    master->disconnect();
}

// Unit and container names that would run a command, split into words or turn into an option
// if they reached a command line unquoted.
void setHostileListings(const test::StandIns &standIns)
{
    // The marker is a file path that nothing legitimate creates. If it exists afterwards, some
    // shell has run part of a name.
    const std::string marker = standIns.marker();
    // systemctl's columns are split at spaces, so a name with a space would be cut short before it
    // reached a command. ${IFS} carries the gap instead: unquoted, a shell would expand
    // pg$(touch${IFS}path)postgres and create the file. The second name closes a single quote
    // first, to catch quoting that merely wraps the name.
    standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n"
                      "pg$(touch${IFS}" +
                      marker +
                      ")postgres.service loaded inactive dead Hostile\n"
                      "mysql';touch${IFS}" +
                      marker +
                      ";'.service loaded active running Quote\n"
                      "-postgres.service loaded active running Option\n"
                      "nginx.service loaded active running web\n");
    // Container lines are split at "|", so these names may hold real spaces. The closing # would
    // turn whatever follows the name in the command into a comment.
    standIns.setContainers("redis; touch " + marker +
                           " #|redis:7|exited|Exited (0)\n"
                           "it's`touch " +
                           marker +
                           "`|mariadb:11|running|Up 1 hour\n"
                           "--privileged|postgres|running|Up\n");
}

// The expected order is the parser's own: five running services by name, then the two stopped
// ones. "--privileged" precedes "-postgres" because '-' sorts before 'p'. MARK stands where the
// marker path goes, as that path is known only when the test runs; nginx is missing because it is
// no database.
const std::vector<std::string> hostileIds = {"docker:--privileged",       "systemd:-postgres",
                                             "docker:it's`touch MARK`",   "systemd:mysql';touch${IFS}MARK;'",
                                             "systemd:postgresql",        "systemd:pg$(touch${IFS}MARK)postgres",
                                             "docker:redis; touch MARK #"};

// Puts the real marker path in place of MARK. The inner loop searches from the start again after
// each replacement and ends when no MARK is left, so the path itself must not contain that word.
std::vector<std::string> withMarker(std::vector<std::string> ids, const std::string &marker)
{
    for (auto &id : ids)
        for (std::size_t at; (at = id.find("MARK")) != std::string::npos;)
            id.replace(at, 4, marker);
    return ids;
}

// Discovers the hostile listings, starts every service and reads its log; every name reaches the
// stand-ins as one argument, unchanged, and the marker is never made.
void expectHostileNamesStayWords(const CommandExecutor &executor, const test::StandIns &standIns,
                                 const std::function<std::vector<std::string>()> &sudoCalls)
{
    // The services come from a real discovery and are not built by hand, so a name damaged while
    // it is read would already show in the comparison of ids.
    auto services = ServiceManager::services(executor);
    ASSERT_TRUE(services) << errorMessage(services.error());
    ASSERT_EQ(names(*services), withMarker(hostileIds, standIns.marker()));
    // The record of sudo calls may hold entries from earlier work of the same login, so its length
    // is noted here and just the later entries are compared below. An empty function means that
    // the actions run as root and no such record exists.
    const std::size_t sudoBefore = sudoCalls ? sudoCalls().size() : 0;
    std::vector<std::string> expectedCalls, expectedSudo;
    for (const auto &service : *services) {
        SCOPED_TRACE(service.id());
        auto started = ServiceManager::perform(Action::restart, service, executor);
        auto log = ServiceManager::logCommand(service, 7, false);
        // Names with a leading dash must be refused by both the action and the log command. They
        // add nothing to the expected calls, so the comparison after the loop also proves that no
        // tool was started for them.
        if (service.name.front() == '-') {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind(), ServiceError::Kind::failed);
            EXPECT_FALSE(log);
            continue;
        }
        ASSERT_TRUE(started) << errorMessage(started.error());
        ASSERT_TRUE(log);
        // The log command is a shell line, so it is run through the executor like any other. Over
        // ssh it passes through the login shell too, which is a further chance for a badly quoted
        // name to break.
        auto shown = executor.run(*log, std::nullopt, std::chrono::seconds(30));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, 0);
        // Docker is called directly for both kinds of login. The brackets mark where each argument
        // starts and ends, so a name split at a space would show as two pairs.
        if (service.manager == Manager::docker) {
            expectedCalls.push_back("[restart][" + service.name + "]");
            expectedCalls.push_back("[logs][--tail][7][" + service.name + "]");
            EXPECT_EQ(shown->stdoutBytes, "docker log line\n");
        } else {
            // Root runs systemctl itself; any other login goes through sudo's own search path.
            if (!sudoCalls)
                expectedCalls.push_back("[restart][" + service.name + "]");
            else
                expectedSudo.push_back("0 [restart] [" + service.name + "]");
            // The journal is read by the login itself in both cases, and since the log is not
            // followed there is a single read.
            expectedCalls.push_back("[-u][" + service.name + "][-n][7][--no-pager][-o][short-iso]");
            EXPECT_EQ(shown->stdoutBytes, "journal line\n");
        }
    }
    // The calls are compared as a complete ordered list, so an extra, missing or repeated call
    // fails as well as a changed argument.
    EXPECT_EQ(standIns.calls(), expectedCalls);
    if (sudoCalls) {
        auto calls = sudoCalls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(sudoBefore), calls.end()),
                  expectedSudo);
    }
    EXPECT_FALSE(std::filesystem::exists(standIns.marker()));
}

TEST(ServiceManager, HostileNamesStayOneWordOnThisMachine)
{
    ASSERT_EQ(::getuid(), 0u) << "the local actions run as root, without sudo";
    test::StandIns standIns;
    setHostileListings(standIns);
    const LocalExecutor local;
    expectHostileNamesStayWords(test::PathExecutor(local, standIns.folder()), standIns, nullptr);
}

TEST(ServiceManager, HostileNamesStayOneWordThroughATcshLogin)
{
    HostSSH server;
    ASSERT_TRUE(server.load());
    test::StandIns standIns;
    setHostileListings(standIns);
    // This login may run the recording systemctl through sudo without a password.
    auto master = server.master(server.tcshUser);
    const SSHExecutor remote(master, "db1");
    // An ssh command travels as one string that the remote login shell parses, and tcsh has
    // quoting rules of its own, so the names must survive that shell as well as the one the
    // commands were written for.
    expectHostileNamesStayWords(test::PathExecutor(remote, standIns.folder()), standIns,
                                [&] { return server.sudoCallsOf(server.tcshUser); });
    master->disconnect();
}

// The environment entries through which the test harness hands the password to test programs
// (this one and its neighbours) and to its own SMTP peer; any other place of the password is a leak.
// Entries that carry the shared test password on purpose: the harness's own, and the database
// clients' password variables of other tests' backups that run as the same login meanwhile.
bool isHarnessEntry(std::string_view entry)
{
    // The whole entry must equal variable plus password. An argument such as --password=... or a
    // variable not listed here is still reported, and so is the deliberately wrong password, which
    // no harness entry carries.
    for (const char *variable : {"PELMAR_TEST_PASSWORD=", "SMTP_PASS=", "PGPASSWORD=", "MYSQL_PWD=", "REDISCLI_AUTH="})
        if (entry == variable + testPassword())
            return true;
    return false;
}

// Splits the contents of a /proc cmdline or environ file, whose items end with a zero byte. The
// terminator at the very end adds no empty item, and a last item without one is still returned,
// because a failed search is cut back to the text's size. The views point into the text, which
// must outlive them.
std::vector<std::string_view> entries(std::string_view text)
{
    std::vector<std::string_view> result;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Whether a process belongs to this test's work: a descendant of this test program, or of a
// process of the ssh login it drives (the remote side, sudo included). Other test programs running
// beside it hand their own tools the test password (PGPASSWORD for psql) and are not this test's.
bool isOurs(const std::string &pid, uid_t loginUid)
{
    std::string current = pid;
    // Climbs from parent to parent. The walk ends at this program, at a process of the login, at
    // parent 0, or when a status text has no PPid line, as for a process that has just ended. The
    // limit of 64 steps keeps it finite while processes come and go.
    for (int depth = 0; depth < 64 && !current.empty() && current != "0"; ++depth) {
        if (current == std::to_string(::getpid()))
            return true;
        const std::string status = test::readFile("/proc/" + current + "/status");
        std::string parent;
        for (std::size_t at = 0; at < status.size();) {
            const std::size_t end = std::min(status.find('\n', at), status.size());
            const std::string_view line(status.data() + at, end - at);
            // The line holds several user ids split by tabs, the real one first. Position 5 skips
            // "Uid:" and its tab, so "Uid:\t1001\t0" gives 1001. The real id still shows the login
            // while sudo runs with root's effective id, and a command running fully as root is
            // found through its parents.
            if (line.starts_with("Uid:") &&
                std::to_string(loginUid) == std::string(line.substr(5, line.find('\t', 5) - 5)))
                return true;
            // Position 6 skips "PPid:" and the tab after it.
            if (line.starts_with("PPid:"))
                parent = std::string(line.substr(6));
            at = end + 1;
        }
        current = parent;
    }
    return false;
}

// Every command line and environment of every process of this test's work, read until finish().
class ProcScan {
public:
    ProcScan(std::vector<std::string> secrets, uid_t loginUid) : m_secrets(std::move(secrets))
    {
        // The scan runs beside the test because a password on a command line may be visible for no
        // longer than a short-lived process exists.
        m_thread = std::thread([this, loginUid] {
            while (!m_stop) {
                for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
                    const std::string pid = entry.path().filename();
                    // Entries of /proc that are not numbers are no processes. This program is left
                    // out by its own test, as isOurs would accept it at once.
                    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()) ||
                        !isOurs(pid, loginUid))
                        continue;
                    for (const char *file : {"cmdline", "environ"}) {
                        // The text is held in a variable for the whole inner loop, since entries()
                        // returns views into it.
                        const std::string text = test::readFile(entry.path().string() + "/" + file);
                        for (const std::string_view item : entries(text))
                            for (const auto &secret : m_secrets)
                                if (item.find(secret) != std::string_view::npos && !isHarnessEntry(item))
                                    m_leaks.push_back(pid + "/" + file + ": " +
                                                      test::readFile(entry.path().string() + "/cmdline"));
                    }
                }
                // Counted after a complete pass over /proc, so the number that finish() waits for
                // stands for finished rounds.
                ++m_rounds;
            }
        });
    }
    // Stops the scan and returns what it found; at least a few full rounds have run by then.
    std::vector<std::string> finish()
    {
        while (m_rounds < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_stop = true;
        m_thread.join();
        // The list has no lock: the scanning thread alone writes it, and it is read here after
        // join() has ended that thread.
        return m_leaks;
    }

private:
    std::vector<std::string> m_secrets;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::vector<std::string> m_leaks;
    std::thread m_thread;
};

TEST(ServiceManager, SudoAsksForThePasswordAndReadsItOnStandardInputOnly)
{
    HostSSH server;
    ASSERT_TRUE(server.load());
    test::StandIns standIns;
    auto master = server.master(server.user);
    const SSHExecutor remote(master, "db1");
    const test::PathExecutor executor(remote, standIns.folder());
    DatabaseService service;
    service.name = "postgresql";
    service.manager = Manager::systemd;
    // The process id makes this password unlike that of another run on the same machine, so a find
    // by the scan belongs to this test.
    const std::string wrong = "wrong-" + std::to_string(::getpid()) + "-sudo";
    const std::size_t before = server.sudoCallsOf(server.user).size();

    // The login's user id lets the scan recognise the remote side, whose processes descend from
    // sshd and not from this program.
    const passwd *login = ::getpwnam(server.user.c_str());
    ASSERT_TRUE(login) << server.user;
    // The scan starts before the first action, so that the refused, the wrong and the right
    // attempt are all watched.
    ProcScan scan({testPassword(), wrong}, login->pw_uid);
    // sudo -n refuses, and without a password no second run is made.
    auto withoutPassword = ServiceManager::perform(Action::start, service, executor);
    ASSERT_FALSE(withoutPassword);
    EXPECT_EQ(withoutPassword.error().kind(), ServiceError::Kind::sudoPasswordRequired);
    // The record lists commands that sudo really ran, so an unchanged length shows that the
    // refused attempt never reached systemctl.
    EXPECT_EQ(server.sudoCallsOf(server.user).size(), before);
    // A wrong password asks again.
    auto wrongPassword = ServiceManager::perform(Action::start, service, executor, wrong);
    ASSERT_FALSE(wrongPassword);
    EXPECT_EQ(wrongPassword.error().kind(), ServiceError::Kind::sudoPasswordRequired);
    EXPECT_EQ(server.sudoCallsOf(server.user).size(), before);
    // The right one runs the command as root.
    auto rightPassword = ServiceManager::perform(Action::stop, service, executor, testPassword());
    ASSERT_TRUE(rightPassword) << errorMessage(rightPassword.error());
    const auto leaks = scan.finish();
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    const auto calls = server.sudoCallsOf(server.user);
    // Exactly one more entry than before the three attempts: the last one ran the command, and ran
    // it once.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), "0 [stop] [postgresql]");

    // A command sudo does not allow at all fails with sudo's own words.
    auto refused = ServiceManager::runPrivileged("/bin/true", executor, testPassword());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::failed);
    EXPECT_NE(errorMessage(refused.error()).find("not allowed"), std::string::npos) << errorMessage(refused.error());
    master->disconnect();
}

TEST(ServiceManager, ActionFailuresCarryTheToolsMessage)
{
    test::StandIns standIns;
    // Homebrew is called by name; a sudo password given for it is not used.
    DatabaseService formula;
    formula.name = "postgresql@16";
    formula.manager = Manager::homebrew;
    const LocalExecutor here;
    auto restarted =
        ServiceManager::perform(Action::restart, formula, test::PathExecutor(here, standIns.folder()), "unused");
    ASSERT_TRUE(restarted) << errorMessage(restarted.error());
    // A single call, with the formula name as one argument.
    EXPECT_EQ(standIns.calls(), (std::vector<std::string>{"[services][restart][postgresql@16]"}));

    {
        std::ofstream(standIns.folder() + "/docker") << "#!/bin/sh\necho 'No such container: db' >&2\nexit 1\n";
    }
    const LocalExecutor local;
    DatabaseService service;
    service.name = "db";
    service.manager = Manager::docker;
    auto failed = ServiceManager::perform(Action::stop, service, test::PathExecutor(local, standIns.folder()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ServiceError::Kind::failed);
    // The message is exactly what the tool wrote, without the line break at its end.
    EXPECT_EQ(errorMessage(failed.error()), "No such container: db");

    // An executor that cannot reach its server passes its own error through.
    HostSSH server;
    ASSERT_TRUE(server.load());
    // The port is changed before master() is called below, so that the connection is made with the
    // unreachable one.
    server.port = "1";
    auto unreachable = ServiceManager::services(SSHExecutor(server.master(server.user), "db1"));
    ASSERT_FALSE(unreachable);
    // The SSH error has to stay reachable inside the service error, so that a caller can tell an
    // unreachable server from a failed command.
    EXPECT_NE(unreachable.error().sshError(), nullptr);
}

} // namespace
} // namespace pelmar
