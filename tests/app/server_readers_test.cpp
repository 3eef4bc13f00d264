// Every reader of the server window (facts with their volumes, services, a service action, a
// service's log) against a fake server in each way an answer goes wrong: a hang, a cut at the
// output limit, a failure after part of the answer, standard error only, a flood, hostile bytes,
// the master killed mid-way, the host key changed after a first success. Each read follows a
// healthy one, and each must end in a state that says what happened (whole, incomplete, stale,
// failed, of unknown outcome, still reading), never in part of an answer shown as the whole.
// A new reader joins the table.
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/server/host_model.h"
#include "app/server/host_overview_content.h"
#include "app/server/host_overview_view.h"
#include "app/server/service_log_model.h"
#include "app/server/services_view.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/host/host_test_support.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using test::Fault;

// With stale, the figures of an earlier read stay up and say so; with incomplete, a new list came
// but not all of it. Failed means an error was reported; unknown means an action may or may not
// have taken effect. Reading means the log was still being read when the wait ran out.
enum class Kind { whole, incomplete, stale, failed, unknown, reading };

// Lets a failed comparison print words instead of bare enum values. The switch has no default, so
// a compiler can warn when a new kind has no name.
std::string kindName(Kind kind)
{
    switch (kind) {
    case Kind::whole: return "whole";
    case Kind::incomplete: return "incomplete";
    case Kind::stale: return "stale";
    case Kind::failed: return "failed";
    case Kind::unknown: return "unknown";
    case Kind::reading: return "reading";
    }
    return {};
}

// What a reader came to, in a form the one test body can compare. The text is the one meant for
// the user: the stale notice, the error, the reason a list is incomplete, or the log itself. For a
// whole read it is empty except for the log.
struct Ending {
    Kind kind = Kind::whole;
    QString text;
};

// Matches the container the fixture sets up, so the action and the log can use it directly without
// looking it up in the loaded list.
const DatabaseService cache{"cache",
                            DatabaseService::Manager::docker,
                            DatabaseService::Status::running,
                            "redis:7 · Up 2 hours",
                            DatabaseEngine::redis,
                            {}};

// Members are destroyed in reverse order, and the model holds a plain pointer to the manager, so
// the manager has to stay declared before it.
struct ReadersFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    SSHManager manager;
    test::StandIns standIns;
    LocalExecutor local;
    std::shared_ptr<test::FaultyServer> server;
    std::unique_ptr<HostModel> model;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        // This setting lives outside the fixture, so TearDown must clear it or the next test would
        // inherit a folder that is gone.
        SSHEnvironment::setControlFolder((root / "ssh").string());
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        // Two units here and one container below make the three services that readServices counts.
        // The inactive unit counts too.
        standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n"
                          "mariadb.service loaded inactive dead MariaDB\n");
        standIns.setContainers("cache|redis:7|running|Up 2 hours\n");
        server = std::make_shared<test::FaultyServer>(std::make_shared<test::PathExecutor>(local, standIns.folder()),
                                                      Fault::none);
        HostModelServices deps;
        deps.manager = &manager;
        // A short delay keeps the reload after an action from slowing the tests, and the hour
        // below keeps the loop's later reads out of them.
        deps.reloadDelay = std::chrono::milliseconds(10);
        deps.pollInterval = std::chrono::hours(1);
        // The capture copies the shared pointer, so the model and the tests hold the same server:
        // setFault takes effect on the next command without building a new model.
        deps.wrapExecutor = [server = server](std::shared_ptr<const CommandExecutor>) { return server; };
        model = std::make_unique<HostModel>(*app, thisMacID(), deps);
    }
    void TearDown() override
    {
        // The model was built on a reference to the app model, so it has to go first.
        model.reset();
        app.reset();
        SSHEnvironment::setControlFolder(std::nullopt);
    }
};

// Gives back false on a timeout instead of failing, so that callers choose between EXPECT and
// ASSERT. With no read running it returns true at once, hence it belongs right after refresh().
bool waitReads(HostModel &model)
{
    return QTest::qWaitFor([&] { return model.runningReads() == 0; }, 30000);
}

// The healthy read is needed first: without earlier figures there would be nothing that could turn
// stale. The stale text and the facts error must come and go together, which both branches check.
Ending readFacts(ReadersFixture &f, Fault fault)
{
    f.model->refresh(false);
    EXPECT_TRUE(waitReads(*f.model));
    EXPECT_TRUE(f.model->snapshot()) << "the healthy read gives figures";
    f.server->setFault(fault);
    f.model->refresh(false);
    EXPECT_TRUE(waitReads(*f.model));
    const std::optional<QString> stale = staleText(*f.model);
    if (!f.model->factsError()) {
        EXPECT_FALSE(stale);
        // The snapshot can be dereferenced here because the healthy read left one.
        EXPECT_FALSE(overviewContent(*f.model->snapshot(), 2).volumes.empty()) << "a whole read lists the volumes";
        return {Kind::whole, {}};
    }
    // The figures (and their volumes) still shown are those of the healthy read, and say so.
    EXPECT_TRUE(stale);
    // EXPECT does not stop the function, so an absent text is tested again before it is used.
    EXPECT_TRUE(stale && stale->contains(*f.model->factsError()));
    // The usual caption promises regular reads, which would be untrue while they fail.
    EXPECT_NE(pausedCaption(*f.model), historyCaption());
    return {Kind::stale, stale.value_or(QString())};
}

// The order of the two checks matters. A failure sets both the error and the incomplete mark, so
// asking for the mark first would report a failed read as merely incomplete.
Ending readServices(ReadersFixture &f, Fault fault)
{
    f.model->loadServices();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.model->isLoadingServices(); }, 30000));
    EXPECT_EQ(f.model->services().size(), 3u) << "the healthy read lists every service";
    f.server->setFault(fault);
    f.model->loadServices();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.model->isLoadingServices(); }, 30000));
    if (f.model->error()) {
        // The list kept from before says it is not current.
        EXPECT_TRUE(f.model->servicesIncomplete());
        return {Kind::failed, *f.model->error()};
    }
    if (f.model->servicesIncomplete())
        return {Kind::incomplete, *f.model->servicesIncomplete()};
    // Guards against the worst ending: a shortened list with neither an error nor a mark.
    EXPECT_EQ(f.model->services().size(), 3u) << "a whole answer lists every service";
    return {Kind::whole, {}};
}

// Loads the list while the server is healthy, so that the fault falls on the stop command and what
// follows it. The action is over when busyService() is empty again.
Ending runAction(ReadersFixture &f, Fault fault)
{
    f.model->loadServices();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.model->isLoadingServices(); }, 30000));
    f.server->setFault(fault);
    f.model->perform(DatabaseService::Action::stop, cache);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.model->busyService(); }, 30000));
    if (!f.model->error())
        return {Kind::whole, {}};
    const QString error = *f.model->error();
    EXPECT_FALSE(error.trimmed().isEmpty()) << "a failed action says why";
    // Both endings arrive as an error, and only the wording tells them apart: "Non si sa se" says
    // the outcome is not known. A dropped connection is expected to say so, while an exit code of
    // 3 is a plain failure.
    return {error.contains("Non si sa se") ? Kind::unknown : Kind::failed, error};
}

Ending readLog(ReadersFixture &f, Fault fault)
{
    ServiceLogModel log(*f.model, cache);
    // A followed log would go on waiting for new lines. Without following, the healthy read ends
    // by itself and the wait below can succeed.
    log.setFollow(false);
    log.load();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !log.isReading(); }, 30000));
    EXPECT_TRUE(log.text().contains("docker log line")) << log.text().toStdString();
    f.server->setFault(fault);
    log.load();
    // A reading that goes on is a state of its own: the pane shows it as running, with Stop.
    if (!QTest::qWaitFor([&] { return !log.isReading(); }, 3000)) {
        // Ends the reading before the log model goes out of scope. A hang and a cut at the limit
        // are expected to come this way, after the three seconds of the wait.
        log.stop();
        return {Kind::reading, log.text()};
    }
    // Two wordings for a failure: the log stopped along the way, or it could not be read at all.
    // Any other ending counts as whole, including a log without lines, which has a sentence of its
    // own.
    if (log.text().contains("Il log si è fermato") || log.text().contains("Il log non si può leggere"))
        return {Kind::failed, log.text()};
    EXPECT_FALSE(log.text().trimmed().isEmpty()) << "an ended log is never blank";
    return {Kind::whole, log.text()};
}

struct Reader {
    // Appears in the failure trace and, with other characters turned into underscores, in the
    // test's name, so it must differ from the other rows.
    std::string name;
    // The function sets the fault itself, since only it knows when its healthy read is over.
    std::function<Ending(ReadersFixture &, Fault)> read;
    // What each fault ends in, and a word its text holds.
    std::function<std::pair<Kind, QString>(Fault)> expected;
};

// The list of cases, the test body and the test names all index this one table, so a row's
// position means the same reader in each. As a static inside a function it is built on first use
// and its references stay valid.
const std::vector<Reader> &readers()
{
    static const std::vector<Reader> table = {
        {"facts and volumes", readFacts,
         [](Fault fault) -> std::pair<Kind, QString> {
             // A new fault needs a case in each of the four switches. Falling out of one returns
             // {}, which stands for Kind::whole and an empty word.
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes: return {Kind::whole, {}};
             case Fault::hang: return {Kind::stale, "non ha finito entro"};
             case Fault::cutAtLimit: return {Kind::stale, "oltre i quali la lettura si ferma"};
             // The facts are taken whole or not at all: even with part of an answer in hand, the
             // earlier figures stay and are marked stale.
             case Fault::failsWithPartial: return {Kind::stale, "codice 3"};
             case Fault::stderrOnly: return {Kind::stale, "nessun dato"};
             case Fault::flood: return {Kind::stale, "di messaggi"};
             case Fault::masterKilled: return {Kind::stale, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {Kind::stale, "è cambiata"};
             }
             return {};
         }},
        {"services", readServices,
         [](Fault fault) -> std::pair<Kind, QString> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes: return {Kind::whole, {}};
             case Fault::hang: return {Kind::incomplete, "non ha finito entro"};
             case Fault::cutAtLimit: return {Kind::incomplete, "oltre i quali"};
             // Unlike the facts, a service list can be used in part, so the same fault ends as
             // incomplete here.
             case Fault::failsWithPartial: return {Kind::incomplete, "codice 3"};
             case Fault::stderrOnly: return {Kind::incomplete, "non è arrivata per intero"};
             case Fault::flood: return {Kind::incomplete, "codice 1"};
             case Fault::masterKilled: return {Kind::incomplete, "connessione SSH si è interrotta"};
             // The one fault that fails the search outright instead of leaving it incomplete.
             case Fault::hostKeyChanged: return {Kind::failed, "è cambiata"};
             }
             return {};
         }},
        {"service action", runAction,
         [](Fault fault) -> std::pair<Kind, QString> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes:
             // An action needs no output, so an answer on standard error alone still counts as
             // done.
             case Fault::stderrOnly: return {Kind::whole, {}};
             // The command may have reached the service before the answer stopped, so the text
             // cannot claim success or failure.
             case Fault::hang: return {Kind::unknown, "Lo stato del servizio viene riletto"};
             case Fault::cutAtLimit: return {Kind::unknown, "oltre i quali"};
             case Fault::failsWithPartial: return {Kind::failed, "codice 3"};
             case Fault::flood: return {Kind::failed, "di messaggi"};
             case Fault::masterKilled: return {Kind::unknown, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {Kind::failed, "è cambiata"};
             }
             return {};
         }},
        {"service log", readLog,
         [](Fault fault) -> std::pair<Kind, QString> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes: return {Kind::whole, "docker log line"};
             // An empty log is a proper answer and is put into words instead of a blank pane.
             case Fault::stderrOnly: return {Kind::whole, "senza scrivere nessuna riga"};
             case Fault::hang:
             // Still running when the wait ends. The word is empty because the text of a log in
             // progress is not part of the expectation.
             case Fault::cutAtLimit: return {Kind::reading, {}};
             case Fault::failsWithPartial: return {Kind::failed, "codice 3"};
             case Fault::flood: return {Kind::failed, "di messaggi"};
             case Fault::masterKilled: return {Kind::failed, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {Kind::failed, "è cambiata"};
             }
             return {};
         }},
    };
    return table;
}

// The parameter carries the row's index, not the Reader, so it stays small and easy to copy; the
// functions are looked up when the test runs.
class EveryReader : public ReadersFixture, public ::testing::WithParamInterface<std::tuple<std::size_t, Fault>> {};

TEST_P(EveryReader, EndsInAStateThatSaysWhatHappened)
{
    const auto [index, fault] = GetParam();
    const Reader &reader = readers()[index];
    SCOPED_TRACE(reader.name + " / " + std::string(test::faultName(fault)));
    const Ending ending = reader.read(*this, fault);
    const auto [kind, word] = reader.expected(fault);
    EXPECT_EQ(kindName(ending.kind), kindName(kind)) << ending.text.toStdString();
    // An empty word is contained in any text, so rows without one check the kind alone.
    EXPECT_TRUE(ending.text.contains(word)) << ending.text.toStdString();
    // A flood or a cut stream is said, never quoted into a message.
    if (ending.kind != Kind::reading && ending.kind != Kind::whole) {
        // A whole or running log is left out, since its text is the server's own output and may be
        // long. The other texts are messages and must stay short.
        EXPECT_LT(ending.text.size(), 600) << ending.text.toStdString();
        EXPECT_FALSE(ending.text.contains("EEEE")) << ending.text.toStdString();
    }
    // Hostile bytes never reach a shown text as controls or bidi overrides.
    for (const QChar c : ending.text)
        EXPECT_FALSE(c == QChar(0x1B) || c == QChar(0x202E)) << ending.text.toStdString();
    // The subtitle needs facts, and not every reader asks for them, so it is checked only when a
    // snapshot exists.
    if (fault == Fault::hostileBytes && model->snapshot()) {
        EXPECT_FALSE(model->subtitle().contains(QChar(0x1B)) || model->subtitle().contains(QChar(0x202E)));
    }
}

// Pairs each row of the table with each fault, so a reader added there is tested against them
// without any change here.
std::vector<std::tuple<std::size_t, Fault>> everyCase()
{
    std::vector<std::tuple<std::size_t, Fault>> cases;
    for (std::size_t i = 0; i < readers().size(); ++i)
        for (const Fault fault : test::allFaults)
            cases.emplace_back(i, fault);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ServerWindow, EveryReader, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, Fault>> &info) {
                             std::string name = readers()[std::get<0>(info.param)].name + "_" +
                                                std::string(test::faultName(std::get<1>(info.param)));
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "service log" becomes "service_log".
                             for (char &c : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// The overview on screen: figures whose reads fail say since when, and why, above the tiles, and
// the history caption no longer promises a read every 5 seconds.
TEST_F(ReadersFixture, TheOverviewMarksStaleFiguresWithTheirTimeAndTheError)
{
    HostOverviewView view(*model);
    view.resize(900, 700);
    view.show();
    ASSERT_TRUE(waitReads(*model));
    // No reads running does not by itself prove that figures arrived, so the snapshot is awaited
    // as well.
    PELMAR_WAIT_UNTIL(model->snapshot(), 30000);
    auto *stale = view.findChild<QLabel *>("host.overview.stale");
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->isVisible());
    server->setFault(Fault::masterKilled);
    model->refresh(false);
    ASSERT_TRUE(waitReads(*model));
    // The label follows the model, perhaps a little after the read has ended, so its visibility is
    // awaited and not read at once.
    PELMAR_WAIT_UNTIL(stale->isVisible(), 5000);
    EXPECT_TRUE(stale->text().contains("non aggiornati")) << stale->text().toStdString();
    EXPECT_TRUE(stale->text().contains("connessione SSH si è interrotta")) << stale->text().toStdString();
    auto *caption = view.findChild<QLabel *>("host.overview.caption");
    ASSERT_TRUE(caption);
    EXPECT_NE(caption->text(), historyCaption());
    // A read that succeeds again makes the figures current.
    server->setFault(Fault::none);
    model->refresh(false);
    ASSERT_TRUE(waitReads(*model));
    PELMAR_WAIT_UNTIL(!stale->isVisible(), 5000);
    // Recovery must undo both marks, the notice above the tiles and the changed caption.
    EXPECT_EQ(caption->text(), historyCaption());
}

// The services pane of a list cut short: what was read shows, and above it why it is not whole;
// an empty list that is not whole never reads as "Nessun servizio database".
TEST_F(ReadersFixture, TheServicesPaneSaysAListIsNotWhole)
{
    ServicesView pane(*model);
    pane.resize(900, 600);
    pane.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    auto *incomplete = pane.findChild<QLabel *>("services.incomplete");
    ASSERT_TRUE(incomplete);
    // The pane's own first discovery, whole, ends before the faults begin.
    model->loadServices();
    PELMAR_WAIT_UNTIL(!model->isLoadingServices() && model->services().size() == 3, 30000);
    // That a label stays hidden cannot be waited for, so the queued updates are let through first;
    // only then does the check below mean something.
    ASSERT_TRUE(test::waitForPostedEvents(5000));
    EXPECT_FALSE(incomplete->isVisible());
    server->setFault(Fault::masterKilled);
    model->loadServices();
    PELMAR_WAIT_UNTIL(!model->isLoadingServices(), 30000);
    // ASSERT, because the rest looks at a list cut short, and an empty one would bring up a
    // different state of the pane.
    ASSERT_FALSE(model->services().empty()) << "the lines before the cut still count";
    PELMAR_WAIT_UNTIL(incomplete->isVisible(), 5000);
    EXPECT_TRUE(incomplete->text().contains("Elenco dei servizi incompleto")) << incomplete->text().toStdString();
    EXPECT_TRUE(incomplete->text().contains("connessione SSH si è interrotta")) << incomplete->text().toStdString();

    // Nothing read at all: the empty state says the search is incomplete, and why.
    standIns.setUnits("");
    standIns.setContainers("");
    server->setFault(Fault::stderrOnly);
    model->loadServices();
    PELMAR_WAIT_UNTIL(!model->isLoadingServices(), 30000);
    EXPECT_TRUE(model->services().empty());
    // The sentences are looked for in whichever labels are on screen, so the check does not depend
    // on the name of the label that carries them.
    const QList<QLabel *> labels = pane.findChildren<QLabel *>();
    bool saysIncomplete = false, saysNone = false;
    for (const QLabel *label : labels) {
        // A hidden label may hold the text of another state, which the user does not see.
        if (!label->isVisible())
            continue;
        saysIncomplete = saysIncomplete || label->text().contains("Ricerca dei servizi incompleta");
        saysNone = saysNone || label->text().contains("Nessun servizio database");
    }
    EXPECT_TRUE(saysIncomplete);
    // Saying there are no services would be a claim this search cannot support, so it must not
    // appear even beside the right sentence.
    EXPECT_FALSE(saysNone);
}

} // namespace
