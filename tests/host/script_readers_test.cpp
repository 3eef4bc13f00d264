// Every reader of a host script against a fake server in each way an answer goes wrong (a hang, a
// cut at the output limit, a failure after part of the answer, standard error only, a flood,
// hostile bytes, the master killed mid-way, the host key changed after a first success): each
// ends in a state that says what happened, never in part of an answer taken for the whole.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "host/executor/script_outcome.h"
#include "host/facts/host_probe.h"
#include "host/services/service_manager.h"
#include "tests/host/host_test_support.h"

namespace pelmar {
namespace {

using test::Fault;
using test::FaultyServer;

// What a reader ended in, for the table: whole, incomplete (with why), failed (with why) or of
// unknown outcome.
struct Ending {
    enum class Kind { whole, incomplete, failed, unknown };
    Kind kind = Kind::whole;
    std::string text;
};

std::string kindName(Ending::Kind kind)
{
    switch (kind) {
    case Ending::Kind::whole: return "whole";
    case Ending::Kind::incomplete: return "incomplete";
    case Ending::Kind::failed: return "failed";
    case Ending::Kind::unknown: return "unknown";
    }
    return {};
}

struct Machine {
    test::StandIns standIns;
    LocalExecutor local;
    std::shared_ptr<FaultyServer> server;

    explicit Machine(Fault fault)
    {
        standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n"
                          "redis-server.service loaded inactive dead Redis\n"
                          "mariadb.service loaded active running MariaDB\n"
                          "mongod.service loaded failed failed MongoDB\n");
        standIns.setContainers("cache|redis:7|running|Up 2 hours\n");
        server = std::make_shared<FaultyServer>(std::make_shared<test::PathExecutor>(local, standIns.folder()), fault);
    }
};

Ending discoveryEnding(const CommandExecutor &server)
{
    auto found = ServiceManager::discover(server);
    if (!found)
        return {Ending::Kind::failed, found.error().text().description};
    if (found->incomplete)
        return {Ending::Kind::incomplete, *found->incomplete};
    EXPECT_EQ(found->services.size(), 5u) << "a whole answer lists every service";
    return {Ending::Kind::whole, {}};
}

Ending factsEnding(const CommandExecutor &server)
{
    auto facts = HostProbe::snapshot(server);
    if (!facts)
        return {Ending::Kind::failed, facts.error().text().description};
    EXPECT_FALSE(facts->hostname.empty()) << "a whole answer names the machine";
    EXPECT_FALSE(facts->disks.empty()) << "a whole answer ends with the volumes";
    return {Ending::Kind::whole, {}};
}

Ending actionEnding(const CommandExecutor &server)
{
    DatabaseService cache{"cache", DatabaseService::Manager::docker, DatabaseService::Status::running, "", {}, {}};
    auto done = ServiceManager::perform(DatabaseService::Action::stop, cache, server);
    if (done)
        return {Ending::Kind::whole, {}};
    const bool unknown = done.error().kind() == ServiceError::Kind::outcomeUnknown;
    return {unknown ? Ending::Kind::unknown : Ending::Kind::failed, done.error().text().description};
}

struct Reader {
    std::string name;
    std::function<Ending(const CommandExecutor &)> read;
    // What each fault must end in, and a word its text must hold.
    std::function<std::pair<Ending::Kind, std::string>(Fault)> expected;
};

TEST(ScriptReaders, EveryReaderSaysWhatHappenedInEveryFault)
{
    using K = Ending::Kind;
    const std::vector<Reader> readers = {
        {"discovery", discoveryEnding,
         [](Fault fault) -> std::pair<K, std::string> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes: return {K::whole, ""};
             case Fault::hang: return {K::incomplete, "la ricerca non ha finito entro"};
             case Fault::cutAtLimit: return {K::incomplete, "oltre i quali la lettura si ferma"};
             case Fault::failsWithPartial: return {K::incomplete, "codice 3"};
             case Fault::stderrOnly: return {K::incomplete, "non è arrivata per intero"};
             case Fault::flood: return {K::incomplete, "codice 1"};
             case Fault::masterKilled: return {K::incomplete, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {K::failed, "è cambiata"};
             }
             return {};
         }},
        {"facts", factsEnding,
         [](Fault fault) -> std::pair<K, std::string> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes: return {K::whole, ""};
             case Fault::hang: return {K::failed, "il server non ha finito entro"};
             case Fault::cutAtLimit: return {K::failed, "oltre i quali la lettura si ferma"};
             case Fault::failsWithPartial: return {K::failed, "codice 3"};
             case Fault::stderrOnly: return {K::failed, "nessun dato"};
             case Fault::flood: return {K::failed, "più di 2 kB di messaggi"};
             case Fault::masterKilled: return {K::failed, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {K::failed, "è cambiata"};
             }
             return {};
         }},
        {"action", actionEnding,
         [](Fault fault) -> std::pair<K, std::string> {
             switch (fault) {
             case Fault::none:
             case Fault::hostileBytes:
             case Fault::stderrOnly: return {K::whole, ""};
             case Fault::hang: return {K::unknown, "Non si sa se «docker stop 'cache'» è stato eseguito"};
             case Fault::cutAtLimit: return {K::unknown, "oltre i quali"};
             case Fault::failsWithPartial: return {K::failed, "codice 3"};
             case Fault::flood: return {K::failed, "più di 2 kB di messaggi"};
             case Fault::masterKilled: return {K::unknown, "connessione SSH si è interrotta"};
             case Fault::hostKeyChanged: return {K::failed, "è cambiata"};
             }
             return {};
         }},
    };
    for (const Reader &reader : readers) {
        for (const Fault fault : test::allFaults) {
            SCOPED_TRACE(reader.name + " / " + std::string(test::faultName(fault)));
            Machine machine(fault);
            if (fault == Fault::hostKeyChanged) {
                EXPECT_EQ(kindName(reader.read(*machine.server).kind), "whole") << "the first run answers";
            }
            const Ending ending = reader.read(*machine.server);
            const auto [kind, word] = reader.expected(fault);
            EXPECT_EQ(kindName(ending.kind), kindName(kind)) << ending.text;
            EXPECT_NE(ending.text.find(word), std::string::npos) << ending.text;
            // A flood or cut stream is said, not quoted.
            EXPECT_LT(ending.text.size(), 400u) << ending.text;
            EXPECT_EQ(ending.text.find("EEEE"), std::string::npos) << ending.text;
            EXPECT_EQ(ending.text.find("xxxx"), std::string::npos) << ending.text;
        }
    }
}

TEST(ScriptReaders, AStuckDockerDaemonLeavesTheSystemdServicesAndSaysTheContainersAreMissing)
{
    test::StandIns standIns;
    standIns.setUnits("postgresql.service loaded active running PostgreSQL RDBMS\n");
    std::ofstream(standIns.folder() + "/docker") << "#!/bin/sh\nexec sleep 30\n";
    const LocalExecutor local;
    ServiceManager::DiscoveryLimits limits;
    limits.dockerTimeout = std::chrono::seconds(1);
    auto found = ServiceManager::discover(test::PathExecutor(local, standIns.folder()), limits);
    ASSERT_TRUE(found) << found.error().text().description;
    ASSERT_EQ(found->services.size(), 1u);
    EXPECT_EQ(found->services[0].id(), "systemd:postgresql");
    ASSERT_TRUE(found->incomplete);
    EXPECT_NE(found->incomplete->find("docker ps non ha risposto entro 1 s"), std::string::npos) << *found->incomplete;
}

TEST(ScriptReaders, SectionProblemsNameEachListingThatDidNotEndWhole)
{
    struct Case {
        std::string output;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"@@systemd\na.service loaded active running A\n@@end systemd 0\n@@done\n", {}},
        {"@@systemd\na.service loaded active running A\n", {"l'elenco di systemctl si è interrotto a metà"}},
        {"@@systemd\n@@end systemd 1\n", {"systemctl è terminato con codice 1"}},
        {"@@docker\n@@end docker 137\n", {"docker ps non ha risposto entro 10 s (i container non sono elencati)"}},
        {"@@brew\n[{\"name\": \"postgresql\"\n\n@@end brew 0\n", {"la risposta di brew non è un elenco leggibile"}},
        {"@@brew\n[]\n\n@@end brew 0\n@@docker\ncache|redis|running|Up\n",
         {"l'elenco di docker ps si è interrotto a metà"}},
        // A marker that only starts like another is not it.
        {"@@docker\n@@end dockerx 0\n", {"l'elenco di docker ps si è interrotto a metà"}},
        {"@@apt\npostgresql|ii\n@@end apt 0\n", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ServiceManager::sectionProblems(c.output), c.problems) << c.output;
}

TEST(ScriptReaders, UnreadableUptimeIsAbsent)
{
    for (const char *value : {"12345,67", "nan", "inf", "", "12s", "-"})
        EXPECT_FALSE(HostProbe::parse(std::string("uptime=") + value).uptime) << value;
    EXPECT_EQ(HostProbe::parse("uptime=12.5").uptime, 12.5);
}

} // namespace
} // namespace pelmar
