// Many homes over one store, driven by random scripts of what users and machines do (edits of a
// random field, deletions and restores, a torn or foreign library file, a file edited from
// outside, going offline, restarts, kills in the middle of a send or a fetch, clocks off by
// minutes to a year, a cloned home), then synced until quiet. A small model of the merge rule
// says what every home must hold: the same library everywhere; a field changed on one home only
// keeps that home's value; a record deleted on one home stays when another edited it without
// having seen the deletion's home read the edit, and goes otherwise. A failing seed prints its
// script.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "core/base/json.h"
#include "sync/store/memory_transport.h"
#include "tests/sync/sync_home.h"

namespace pelmar::test {
namespace {

using namespace std::chrono_literals;

struct Field {
    const char *name;
    void (*set)(ConnectionProfile &, const std::string &value);
    std::string (*get)(const ConnectionProfile &);
};

const Field fields[] = {
    {"name", [](ConnectionProfile &p, const std::string &v) { p.name = v; },
     [](const ConnectionProfile &p) { return p.name; }},
    {"host", [](ConnectionProfile &p, const std::string &v) { p.host = v; },
     [](const ConnectionProfile &p) { return p.host; }},
    {"port", [](ConnectionProfile &p, const std::string &v) { p.port = std::stoi(v); },
     [](const ConnectionProfile &p) { return p.port ? std::to_string(*p.port) : std::string("-"); }},
    {"database", [](ConnectionProfile &p, const std::string &v) { p.database = v; },
     [](const ConnectionProfile &p) { return p.database; }},
    {"notes", [](ConnectionProfile &p, const std::string &v) { p.notes = v; },
     [](const ConnectionProfile &p) { return p.notes; }},
    {"username", [](ConnectionProfile &p, const std::string &v) { p.username = v; },
     [](const ConnectionProfile &p) { return p.username; }},
    {"color", [](ConnectionProfile &p, const std::string &v) { p.color = v; },
     [](const ConnectionProfile &p) { return p.color.value_or("-"); }},
};
constexpr std::size_t fieldCount = std::size(fields);

// What the model keeps of one round, per record.
struct RecordRound {
    bool existedAtStart = false;
    // Per field, per home: the last value the home gave it.
    std::map<std::size_t, std::map<int, std::string>> edits;
    // Keeping events (an edit, a creation, a restore): home and step.
    std::vector<std::pair<int, int>> keeps;
    // Deletions: home and step; a home that restores it later is taken off.
    std::vector<std::pair<int, int>> deletions;
    bool restored = false;
};

class Model {
public:
    Model(unsigned seed, int homes) : m_random(seed), m_seed(seed), m_homeCount(homes) {}

    void run(int rounds, int steps)
    {
        m_transport = std::make_shared<MemoryTransport>();
        for (int i = 0; i < m_homeCount; ++i)
            // Every write of a home is synced to disk; what is tested here is the logic.
            addHome(std::make_unique<SyncHome>(m_loop, m_transport, "memory:model", memoryBackedFolder()));
        // The first home has the library; everyone gets it.
        m_homes[0]->library().batch([&] {
            for (int i = 0; i < 6; ++i) {
                ConnectionProfile profile = remoteConnection("C" + std::to_string(i));
                profile.port = 5432;
                m_homes[0]->library().saveConnection(profile);
            }
        });
        for (auto &home : m_homes)
            ASSERT_TRUE(home->start()) << script();
        ASSERT_TRUE(quiet()) << script();
        for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
            beginRound();
            for (int step = 0; step < steps; ++step)
                act();
            note("-- sync until quiet");
            ASSERT_TRUE(quiet()) << "the homes never agreed\n" << script();
            check();
        }
    }

private:
    void addHome(std::unique_ptr<SyncHome> home)
    {
        m_homes.push_back(std::move(home));
        m_online.push_back(true);
        m_syncs.emplace_back();
        m_deletedCopies.emplace_back();
    }

    void note(const std::string &line) { m_script.push_back(line); }

    std::string script() const
    {
        std::ostringstream out;
        out << "seed " << m_seed << ", " << m_homeCount << " homes at start; the script:\n";
        for (const std::string &line : m_script)
            out << "  " << line << "\n";
        return out.str();
    }

    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }

    void beginRound()
    {
        m_round.clear();
        m_killed = false;
        for (const ConnectionProfile &profile : m_homes[0]->library().connections())
            m_round[profile.id].existedAtStart = true;
        for (auto &syncs : m_syncs)
            syncs.clear();
        note("-- round");
    }

    std::string home(int h) const { return "h" + std::to_string(h); }

    void act()
    {
        const int h = pick(static_cast<int>(m_homes.size()));
        SyncHome &home = *m_homes[h];
        const auto connections = home.library().connections();
        const int roll = pick(100);
        ++m_step;
        if (roll < 38 && !connections.empty()) {
            ConnectionProfile profile = connections[pick(static_cast<int>(connections.size()))];
            const std::size_t f = pick(fieldCount);
            char colour[8];
            std::snprintf(colour, sizeof colour, "#%06X", static_cast<unsigned>(m_step * 2654435761u) & 0xFFFFFFu);
            const std::string value = f == 2   ? std::to_string(1000 + m_step % 60000)
                                      : f == 6 ? std::string(colour)
                                               : this->home(h) + "s" + std::to_string(m_step);
            fields[f].set(profile, value);
            // An edit through the file now and then, read again as the program's watcher does.
            if (roll < 6) {
                note(this->home(h) + " edits " + profile.name + "." + fields[f].name + " = " + value +
                     " in the file, read again");
                editInFile(home, profile);
            } else {
                note(this->home(h) + " edits " + profile.id.text().substr(0, 8) + "." + fields[f].name + " = " + value);
                home.library().saveConnection(profile);
            }
            RecordRound &record = m_round[profile.id];
            record.edits[f][h] = value;
            record.keeps.emplace_back(h, m_step);
        } else if (roll < 44 && !connections.empty()) {
            const ConnectionProfile profile = connections[pick(static_cast<int>(connections.size()))];
            note(this->home(h) + " deletes " + profile.id.text().substr(0, 8));
            home.library().deleteConnections({profile.id});
            m_deletedCopies[h][profile.id] = profile;
            RecordRound &record = m_round[profile.id];
            record.deletions.emplace_back(h, m_step);
            // What it edited before is gone with it.
            for (auto &[field, byHome] : record.edits)
                byHome.erase(h);
            std::erase_if(record.keeps, [h](const auto &keep) { return keep.first == h; });
        } else if (roll < 48 && !m_deletedCopies[h].empty()) {
            auto copy = m_deletedCopies[h].begin();
            if (home.library().connection(copy->first)) {
                m_deletedCopies[h].erase(copy);
                return;
            }
            note(this->home(h) + " restores " + copy->first.text().substr(0, 8));
            home.library().saveConnection(copy->second);
            RecordRound &record = m_round[copy->first];
            std::erase_if(record.deletions, [h](const auto &deletion) { return deletion.first == h; });
            record.keeps.emplace_back(h, m_step);
            record.restored = true;
            m_deletedCopies[h].erase(copy);
        } else if (roll < 52) {
            ConnectionProfile profile = remoteConnection(this->home(h) + "new" + std::to_string(m_step));
            note(this->home(h) + " makes " + profile.id.text().substr(0, 8));
            home.library().saveConnection(profile);
            m_round[profile.id].keeps.emplace_back(h, m_step);
            m_round[profile.id].restored = true; // made whole here: no field is one-sided
        } else if (roll < 74) {
            syncHome(h);
        } else if (roll < 78) {
            if (m_online[h]) {
                note(this->home(h) + " goes offline");
                home.sync().stop();
                m_online[h] = false;
            } else {
                note(this->home(h) + " comes back");
                m_online[h] = home.start();
            }
        } else if (roll < 82) {
            note(this->home(h) + " is killed and started again");
            home.crashAndRestart();
            if (m_online[h])
                m_online[h] = home.start();
        } else if (roll < 85) {
            const bool ahead = pick(2) == 0;
            const std::chrono::milliseconds skew{
                (pick(2) == 0 ? 60'000LL + pick(3'600'000) : 86'400'000LL * (1 + pick(365)))};
            note(this->home(h) + " clock " + (ahead ? "+" : "-") + std::to_string(skew.count()) + " ms");
            home.setSkew(ahead ? skew : -skew);
        } else if (roll < 91) {
            if (!m_online[h])
                return;
            const bool push = roll < 88;
            const int wait = pick(6);
            note(this->home(h) + " is killed " + std::to_string(wait) + " ms into a " + (push ? "send" : "fetch"));
            home.sync().scan(false);
            auto ended = std::make_shared<bool>(false);
            auto post = m_loop.post();
            const auto done = [ended, post](std::optional<CloudError>) { post(0ms, [ended] { *ended = true; }); };
            if (push)
                home.sync().engine()->sendChanges({}, done);
            else
                home.sync().engine()->fetchChanges({}, done);
            // How far it gets is up to the threads: every outcome must end alike.
            m_loop.runUntil([ended] { return *ended; }, std::chrono::milliseconds(wait));
            home.crashAndRestart();
            m_online[h] = home.start();
            m_killed = true;
        } else if (roll < 94) {
            // Only a home with nothing unsent: a torn file loses what only it held, as on disk.
            if (!m_online[h] || !home.syncNow())
                return;
            m_syncs[h].push_back(m_step);
            const bool torn = pick(2) == 0;
            note(this->home(h) + (torn ? " finds its library file cut short" : " finds a record of a newer version") +
                 " at its start");
            std::string text = fileContent(home.libraryFile());
            if (torn) {
                text = text.substr(0, static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)));
            } else if (auto document = parseJSON(text)) {
                Json record = {{"id", Uuid::random().text()}, {"engine", "oracle"}, {"name", "Futura"}};
                (*document)["connections"].push_back(record);
                text = prettyJSON(*document);
            }
            std::ofstream(home.libraryFile(), std::ios::trunc) << text;
            home.crashAndRestart();
            m_online[h] = home.start();
        } else if (roll < 96 && m_homes.size() < 4) {
            note(this->home(h) + " is copied whole to " + this->home(static_cast<int>(m_homes.size())));
            home.sync().closeLedger();
            const int copy = static_cast<int>(m_homes.size());
            addHome(std::make_unique<SyncHome>(m_loop, home));
            m_online[copy] = m_homes[copy]->start();
            // What the copy holds unsent is the same edit as the original's.
            for (auto &[id, record] : m_round)
                for (auto &[field, byHome] : record.edits)
                    if (const auto found = byHome.find(h); found != byHome.end())
                        byHome[copy] = found->second;
        } else {
            syncHome(h);
        }
    }

    void syncHome(int h)
    {
        if (!m_online[h])
            return;
        note(home(h) + " syncs");
        if (m_homes[h]->syncNow())
            m_syncs[h].push_back(m_step);
    }

    static void editInFile(SyncHome &home, const ConnectionProfile &profile)
    {
        auto document = parseJSON(fileContent(home.libraryFile()));
        ASSERT_TRUE(document);
        for (Json &record : (*document)["connections"])
            if (record["id"] == profile.id.text())
                record = profile.toJson();
        std::ofstream(home.libraryFile(), std::ios::trunc) << prettyJSON(*document);
        home.library().reloadIfChangedOutside();
    }

    bool quiet()
    {
        for (std::size_t h = 0; h < m_homes.size(); ++h) {
            SyncHome &home = *m_homes[h];
            if (!m_online[h])
                m_online[h] = home.start();
            if (!m_online[h])
                return false;
            // The user takes back what a damaged library file left unread.
            if (!home.sync().unreadRecords().empty()) {
                bool done = false;
                home.sync().restoreUnread([&] { done = true; });
                if (!m_loop.runUntil([&] { return done; }))
                    return false;
            }
        }
        std::vector<std::map<std::string, std::string>> last;
        for (int pass = 0; pass < 10; ++pass) {
            std::vector<std::map<std::string, std::string>> now;
            for (std::size_t h = 0; h < m_homes.size(); ++h) {
                if (!m_homes[h]->syncNow())
                    return false;
                m_syncs[h].push_back(++m_step);
            }
            for (auto &home : m_homes)
                now.push_back(home->items());
            bool alike = true;
            for (const auto &items : now)
                alike &= items == now.front();
            bool pending = false;
            for (auto &home : m_homes)
                pending |= home->sync().engine()->state().hasPendingChanges();
            if (alike && !pending && now == last)
                return true;
            last = std::move(now);
        }
        return false;
    }

    // Whether home `by` read what home `editor` sent of an edit made at `step`, before `before`:
    // the editor synced after the edit, and `by` synced after that.
    bool seen(int editor, int step, int by, int before) const
    {
        const auto &editorSyncs = m_syncs[editor];
        const auto landed = std::upper_bound(editorSyncs.begin(), editorSyncs.end(), step);
        if (landed == editorSyncs.end())
            return false;
        const auto &readerSyncs = m_syncs[by];
        const auto read = std::upper_bound(readerSyncs.begin(), readerSyncs.end(), *landed);
        return read != readerSyncs.end() && *read < before;
    }

    void check()
    {
        SyncHome &reference = *m_homes[0];
        for (const auto &[id, record] : m_round) {
            const auto now = reference.library().connection(id);
            const std::string what = "record " + id.text().substr(0, 8);
            // A keeping event survives when no deletion elsewhere came after reading it.
            bool survives = record.keeps.empty() && record.deletions.empty() && record.existedAtStart;
            for (const auto &[keeper, step] : record.keeps) {
                bool deletedAfterSeeing = false;
                for (const auto &[deleter, at] : record.deletions)
                    deletedAfterSeeing |= deleter != keeper && seen(keeper, step, deleter, at);
                survives |= !deletedAfterSeeing;
            }
            if (!m_killed || record.deletions.empty() || record.keeps.empty()) {
                EXPECT_EQ(now.has_value(), survives) << what << "\n" << script();
            }
            if (!now || !record.deletions.empty() || record.restored)
                continue;
            for (const auto &[field, byHome] : record.edits) {
                if (byHome.size() != 1)
                    continue;
                EXPECT_EQ(fields[field].get(*now), byHome.begin()->second)
                    << what << "." << fields[field].name << ": the edit of " << home(byHome.begin()->first)
                    << " is gone\n"
                    << script();
            }
        }
    }

    SyncTestLoop m_loop;
    std::mt19937 m_random;
    unsigned m_seed;
    int m_homeCount;
    std::shared_ptr<MemoryTransport> m_transport;
    std::vector<std::unique_ptr<SyncHome>> m_homes;
    std::vector<bool> m_online;
    std::vector<std::vector<int>> m_syncs;
    std::vector<std::map<Uuid, ConnectionProfile>> m_deletedCopies;
    std::map<Uuid, RecordRound> m_round;
    std::vector<std::string> m_script;
    bool m_killed = false;
    int m_step = 0;
};

TEST(SyncModel, RandomScriptsOnTwoToFourHomesEndAsTheMergeRuleSays)
{
    for (unsigned seed = 1; seed <= 8 && !HasFailure(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Model model(seed, 2 + static_cast<int>(seed % 3));
        model.run(4, 100);
    }
}

} // namespace
} // namespace pelmar::test
