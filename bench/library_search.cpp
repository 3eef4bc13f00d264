// A keystroke in the library's search field: the visible list and the sidebar's rows and counts
// recomputed over 50,000 connections (PELMAR_BENCH_ROWS) and 200 servers (the name order and the
// folded fields are kept per library revision), in alternation with its anchor, a case-blind
// substring filter of the names. Goal: every key answered within 50 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <filesystem>

#include "app/kit/app_model.h"
#include "app/library/library_view_model.h"
#include "bench/bench_env.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

const std::int64_t connectionCount = bench::benchRows(50'000);

void LibrarySearchKeystroke(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    AppModel app({root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    std::vector<Uuid> servers;
    app.library().batch([&] {
        for (int i = 0; i < 200; ++i) {
            SSHHostProfile server;
            server.id = Uuid::random();
            server.name = "server-" + std::to_string(i);
            server.hostname = "10.1." + std::to_string(i) + ".1";
            app.library().saveHost(server);
            servers.push_back(server.id);
        }
        for (std::int64_t i = 0; i < connectionCount; ++i) {
            ConnectionProfile c;
            c.id = Uuid::random();
            c.name = (i % 7 == 0 ? "Produzione " : "Database ") + std::to_string(i) + (i % 11 == 0 ? " caffè" : "");
            c.engine = allDatabaseEngines[static_cast<std::size_t>(i) % 5];
            c.host = i % 3 == 0 ? "127.0.0.1" : "db" + std::to_string(i) + ".example";
            c.username = "utente";
            c.database = "app";
            if (i % 4 == 0)
                c.sshHostID = servers[static_cast<std::size_t>(i) % servers.size()];
            app.library().saveConnection(c);
        }
    });
    LibraryViewModel model(app, [](WindowKind, const std::optional<Uuid> &) {});
    model.setSection(LibrarySection::of(LibrarySection::Kind::all));
    const QString typed = QStringLiteral("produzione caffe");
    std::vector<QString> names;
    for (const ConnectionProfile &profile : app.library().connections())
        names.push_back(QString::fromStdString(profile.name));
    int keystroke = 0, filtered = 0;
    bench::compareAlternately(state,
                              bench::Side{"library",
                                          [&] {
                                              model.setSearch(typed.left(1 + keystroke++ % typed.size()));
                                              benchmark::DoNotOptimize(model.visibleConnections());
                                              benchmark::DoNotOptimize(model.sidebarRows());
                                              return true;
                                          }},
                              bench::Side{"plain_filter",
                                          [&] {
                                              const QString part = typed.left(1 + filtered++ % typed.size());
                                              std::vector<const QString *> shown;
                                              for (const QString &name : names)
                                                  if (name.contains(part, Qt::CaseInsensitive))
                                                      shown.push_back(&name);
                                              benchmark::DoNotOptimize(shown.data());
                                              return true;
                                          }},
                              bench::Goal{50, "every key within 50 ms", true});
}
BENCHMARK(LibrarySearchKeystroke)->Unit(benchmark::kMillisecond);

} // namespace
