// The server window: opening it on the test sshd (its master up) until the overview has drawn the
// first facts, against the facts script run through the same master with no window; and the GUI
// thread's CPU per facts read of an open overview with a full history, against a label that only
// shows each read's host name.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <time.h>

#include <filesystem>

#include "app/server/host_overview_view.h"
#include "app/server/host_window.h"
#include "app/kit/task.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/canned_facts.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Clock = std::chrono::steady_clock;

// CLOCK_THREAD_CPUTIME_ID counts the CPU of the calling thread alone, so time asleep in the event
// loop and work done on other threads stay out of the figure.
double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Home {
    QTemporaryDir folder;
    std::unique_ptr<AppModel> app;
    Home()
    {
        const std::filesystem::path root = folder.path().toStdString();
        SSHEnvironment::setControlFolder((root / "ssh").string());
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
};

void OpenServerWindowToItsFirstOverview(benchmark::State &state)
{
    bench::offscreenApplication();
    Home home;
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "bench sshd";
    host.hostname = bench::testVariable("SSH_HOST");
    home.app->library().saveHost(host);
    const std::string knownHosts = home.folder.path().toStdString() + "/known_hosts";
    // ssh may write to the file named by UserKnownHostsFile, so it gets a copy that goes away with
    // the temporary folder, and the one SSH_KNOWN_HOSTS names stays as it was.
    std::filesystem::copy_file(bench::testVariable("SSH_KNOWN_HOSTS"), knownHosts);
    // The options keep the run independent of the machine's own ssh set-up: no configuration file,
    // no system-wide known hosts, no agent keys and no password login.
    auto master = SSHMaster::create(SSHDestination{
        host.id, bench::testVariable("SSH_HOST"),
        {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + knownHosts, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
         "IdentityAgent=none", "-p", bench::testVariable("SSH_PORT"), "-l", bench::testVariable("SSH_USER"), "-i",
         bench::testVariable("SSH_KEY"), "-o", "PasswordAuthentication=no"}});
    // Connects before anything is timed, so neither side pays for the handshake.
    if (!master->connect(false)) {
        state.SkipWithError("the test sshd's master does not start");
        return;
    }
    SSHManager manager;
    manager.pin(master, host.id);
    HostModelServices services;
    services.manager = &manager;
    const SSHExecutor executor(master, host.name);
    bench::alternateAndCompare(
        state,
        [&] {
            HostWindow window(*home.app, host.id, {}, services);
            window.resize(1040, 720);
            window.show();
            auto *pages = window.overview()->findChild<QStackedWidget *>();
            // The dashboard becoming the current page is the sign that the facts have arrived. It
            // is known by its object name, so if the view changes that name, this loop ends only
            // through an error of the model.
            while (pages->currentWidget()->objectName() != QLatin1String("host.overview.dashboard")) {
                if (window.model().error())
                    return false;
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
            // repaint() draws at once, where update() would only queue the drawing and let the
            // timed part end before it.
            window.repaint();
            return true;
        },
        [&] { return HostProbe::snapshot(executor).hasValue(); }, "the facts read failed",
        bench::Goal{1000, "first overview under 1 s", true});
    master->disconnect();
    SSHEnvironment::setControlFolder(std::nullopt);
}

// The GUI thread's CPU per read, over `reads` reads of canned facts.
template <typename Start> double guiSecondsPerRead(int reads, int &done, Start start)
{
    // The callbacks of the side being started count up this same variable, so it has to be zero
    // before start() runs, or the loop would end on the count of the round before.
    done = 0;
    const double before = threadCPUSeconds();
    start();
    while (done < reads)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Sleeping in the loop uses no CPU, so 0.06 s over 40 reads gives 1.5 ms a read, however long
    // the reads themselves took.
    return (threadCPUSeconds() - before) / reads;
}

void OverviewGuiCostPerFactsRead(benchmark::State &state)
{
    bench::offscreenApplication();
    Home home;
    constexpr int reads = 40;
    const std::string facts = "hostname=db-01\ndistro=Debian\ncpus=8\ncpu=41.5\nmem_total=17179869184\n"
                              "mem_available=6442450944\nload=1.42 1.18 0.97\nuptime=394020\n"
                              "disk=/|107374182400|64424509440|42949672960\ndisk=/srv|536870912000|440234147840|96636764160\n";
    auto machine = std::make_shared<test::CannedFacts>(facts);
    HostModelServices services;
    // Ignores the executor it is handed, so the window reads the same canned machine as the
    // anchor.
    services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
    services.pollInterval = std::chrono::milliseconds(0);
    HostWindow window(*home.app, thisMacID(), {}, services);
    window.resize(1040, 720);
    window.show();
    // A full history first, so that every measured read redraws 120 points.
    while (window.model().history().size() < HostModel::historyLimit)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    window.model().stopPolling();
    int done = 0;
    // Connected only now, so the reads that filled the history are not counted. Each change is
    // painted at once, since queued updates could merge several reads into one paint. The fortieth
    // stops the polling, so the window does not read on during the anchor's turn and raise the
    // count they share.
    QObject::connect(&window.model(), &HostModel::historyChanged, [&] {
        window.repaint();
        if (++done >= reads)
            window.model().stopPolling();
    });

    QLabel anchor;
    anchor.show();
    QObject context;
    // A std::function, so that the lambda can call itself: the next read starts only after the
    // last one has been shown, and the chain stops at 40.
    std::function<void()> readOnce = [&] {
        runTask(
            &context, [machine] { return HostProbe::snapshot(*machine); },
            [&](Result<HostSnapshot, ExecutorError> snapshot) {
                if (snapshot)
                    anchor.setText(QString::fromStdString(snapshot->hostname));
                anchor.repaint();
                if (++done < reads)
                    readOnce();
            });
    };
    bench::alternateAndCompare(
        state, [&] { return guiSecondsPerRead(reads, done, [&] { window.model().startPolling(); }); },
        [&] { return guiSecondsPerRead(reads, done, readOnce); }, "a facts read failed",
        bench::Goal{2, "GUI thread under 2 ms per read", true});
}

} // namespace

BENCHMARK(OpenServerWindowToItsFirstOverview)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(OverviewGuiCostPerFactsRead)->Unit(benchmark::kMillisecond)->Iterations(5);
