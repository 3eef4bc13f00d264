// One answer in the merge window with 5,000 databases and 100 servers a side (PELMAR_BENCH_ROWS
// sets the databases): a database's login question answered, and a server's question answered
// "keep both" and back, which pairs that server's databases again. Each in alternation with its
// anchor, a plain fill of a QStandardItemModel with the rows the window lists (the price of
// showing the list once, which an answer must stay well under). Goal: 200 ms per answer.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QStandardItemModel>

#include "app/sync/merge_window_model.h"
#include "bench/bench_env.h"
#include "tests/sync/merge_fixture.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Choice = SyncMerge::Choice;

// Every database has a copy in the cloud; every third is reached there as another user (a
// question), every fifth has other notes (a row of differences), every seventh is on a server;
// the servers are asked about their users too. Names repeat every 50.
SyncMerge plan(std::int64_t databases)
{
    MergeSide local;
    MergeSide remote;
    for (int index = 0; index < 100; ++index) {
        const std::string address = "bastion" + std::to_string(index) + ".example";
        local.hosts.push_back(test::mergeHost("Bastione " + std::to_string(index), address, "root"));
        remote.hosts.push_back(test::mergeHost("Bastione " + std::to_string(index), address, "deploy"));
    }
    for (std::int64_t index = 0; index < databases; ++index) {
        const std::string name = "Database " + std::to_string(index % 50);
        const std::string host = "db" + std::to_string(index) + ".example";
        ConnectionProfile mine = test::mergeConnection(name, host);
        ConnectionProfile theirs = test::mergeConnection(name, host, index % 3 == 0 ? "admin" : "app");
        if (index % 5 == 0)
            theirs.notes = "dal cloud";
        if (index % 7 == 0) {
            mine.sshHostID = local.hosts[static_cast<std::size_t>(index) % 100].id;
            theirs.sshHostID = remote.hosts[static_cast<std::size_t>(index) % 100].id;
        }
        local.connections.push_back(std::move(mine));
        remote.connections.push_back(std::move(theirs));
    }
    return SyncMerge(std::move(local), std::move(remote));
}

bool plainFill(QStandardItemModel &anchor, const SyncMergeModel &model)
{
    anchor.clear();
    for (const SyncMerge::Pair &pair : model.pairs()) {
        auto *item = new QStandardItem(QString::fromStdString(pair.name));
        item->setData(QString::fromStdString(pair.id), Qt::UserRole);
        anchor.appendRow(item);
    }
    return anchor.rowCount() > 0;
}

struct Setup {
    int argc = 1;
    char name[6] = "bench";
    char *argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    SyncMergeModel model{plan(bench::benchRows(5000)), {}};
    QStandardItemModel anchor;
};

void MergeAnswerOneQuestion(benchmark::State &state)
{
    Setup setup;
    std::vector<std::string> questions;
    for (const SyncMerge::Pair &pair : setup.model.questions())
        if (pair.kind == SyncMerge::Kind::connection)
            questions.push_back(pair.id);
    std::size_t next = 0;
    bench::compareAlternately(
        state,
        bench::Side{"answer",
                    [&] {
                        const std::string &id = questions[next % questions.size()];
                        setup.model.answer(id, next++ % 2 == 0 ? Choice::remote : Choice::local);
                        return setup.model.rows().rowCount() > 0;
                    }},
        bench::Side{"plain_fill", [&] { return plainFill(setup.anchor, setup.model); }},
        bench::Goal{200, "at most 200 ms per answer", true});
    state.counters["pairs_listed"] = static_cast<double>(setup.model.pairs().size());
}
BENCHMARK(MergeAnswerOneQuestion)->Unit(benchmark::kMillisecond);

void MergeAnswerServerKeepBoth(benchmark::State &state)
{
    Setup setup;
    const std::string server = setup.model.plan().hostPairs().at(0).id;
    bool both = false;
    const std::size_t paired = setup.model.pairs().size();
    bench::compareAlternately(
        state,
        bench::Side{"answer",
                    [&] {
                        both = !both;
                        setup.model.answer(server, both ? Choice::both : Choice::remote);
                        // Keeping both copies of the server takes its databases out of their pairs.
                        return both ? setup.model.pairs().size() < paired : setup.model.pairs().size() == paired;
                    }},
        bench::Side{"plain_fill", [&] { return plainFill(setup.anchor, setup.model); }},
        bench::Goal{200, "at most 200 ms per answer", true}, "the answer did not pair the server's databases again");
    state.counters["pairs_listed"] = static_cast<double>(paired);
}
BENCHMARK(MergeAnswerServerKeepBoth)->Unit(benchmark::kMillisecond);

} // namespace
