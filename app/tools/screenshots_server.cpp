// The server window's scenes: the overview while it reads, of a server it cannot reach, and its
// dashboard with a full history (120 reads of a machine whose load rises and falls), and the
// databases section of a server.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <thread>

#include "app/server/host_window.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "core/secrets/in_memory_secret_store.h"
#include "host/executor/command_executor.h"
#include "host/services/service_manager.h"
#include "ssh/session/ssh_manager.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// This computer's shell; each scene's machine answers some scripts itself and hands the rest on.
class LocalStandIn : public CommandExecutor {
public:
    // Scripts do run on this computer, whichever machine a subclass imitates.
    bool isLocal() const override { return true; }
    std::string displayName() const override { return m_local.displayName(); }
    // Without an override every script goes to the real shell unchanged; the subclasses replace
    // this method for the scripts they answer themselves.
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        return m_local.run(script, input, timeout, outputLimit);
    }
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override
    {
        return m_local.stream(script, input);
    }

protected:
    // Protected, so that subclasses can also send their made-up answers through the real shell.
    LocalExecutor m_local;
};

// This computer's shell answering the facts script with a machine that changes from read to read.
class ChangingMachine final : public LocalStandIn {
public:
    // Only the facts script gets an invented answer. That answer is still printed by the real
    // shell, so the timeout, the output limit and the form of the result are those of any other
    // command.
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        // The whole text is compared, so a script that merely contains the facts script goes to
        // the shell as it is.
        if (script != HostProbe::factsScript())
            return m_local.run(script, input, timeout, outputLimit);
        const int read = m_reads++;
        // Two sine waves of different length around 38 keep the load between 7 and 69. Read 0
        // gives 38; read 14 gives about 38 + 22.0 - 1.8 = 58.2.
        const double cpu = 38 + 22 * std::sin(read / 9.0) + 9 * std::sin(read / 2.3);
        // 16 GiB in bytes; the ll suffix makes the shift 64 bits wide, as the result does not fit
        // in 32.
        const long long total = 16ll << 30;
        // The bracket is the share in use, between 0.47 and 0.63. At read 0 it is 0.55, which
        // leaves 45 percent, or 7.2 GiB, available.
        const long long available = total - (long long)((0.55 + 0.08 * std::sin(read / 17.0)) * double(total));
        // One key=value pair per line, with a disk line for each mount point. The second and third
        // figures of a disk line add up to the first: for / they are 60 and 40 GiB out of 100.
        const std::string facts = "os=Linux\nhostname=db-01\ndistro=Debian GNU/Linux 12 (bookworm)\ncpus=8\n"
                                  "uptime=394020\nload=1.42 1.18 0.97\ncpu=" +
                                  std::to_string(cpu) + "\nmem_total=" + std::to_string(total) +
                                  "\nmem_available=" + std::to_string(available) +
                                  "\ndisk=/|107374182400|64424509440|42949672960\n"
                                  "disk=/var/lib/postgresql|536870912000|440234147840|96636764160\n"
                                  "disk=/srv/backup|1099511627776|1055531162664|43980465112\n";
        // The facts contain spaces, brackets and bars that the shell would interpret, hence the
        // quoting; the %s format prints them as they are.
        return m_local.run("printf '%s' " + ServiceManager::shellQuoted(facts), input, timeout, outputLimit);
    }

private:
    // Mutable because run is const, and atomic so that reads which overlap each take a number of
    // their own.
    mutable std::atomic<int> m_reads{0};
};

// This computer's shell, slow to answer: the overview stays on its first read.
class SlowMachine final : public LocalStandIn {
public:
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        // The sleep blocks the calling thread for every script, not just the facts, before the
        // real shell gets it.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return m_local.run(script, input, timeout, outputLimit);
    }
};

// This computer's shell answering the services discovery with a machine of four database services
// and every log command with a few journal lines.
class ServicesMachine final : public LocalStandIn {
public:
    // Only the discovery script is answered here; other scripts run on the real shell.
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        if (script != ServiceManager::discoveryScript())
            return m_local.run(script, input, timeout, outputLimit);
        // The text imitates what the discovery script prints, section markers included, because
        // the usual parsing reads it. It holds two running units, a stopped one and an exited
        // container; the mariadb unit serves the picture of a stopped service.
        const std::string listing =
            "@@systemd\n"
            "postgresql@15-main.service loaded active running PostgreSQL Cluster 15-main\n"
            "redis-server.service loaded active running Advanced key-value store\n"
            "mariadb.service loaded inactive dead MariaDB 10.11 database server\n"
            "@@end systemd 0\n"
            "@@docker\n"
            "mongo-test|mongo:7|exited|Exited (0) 2 days ago\n"
            "@@end docker 0\n"
            "@@done\n";
        return m_local.run("printf '%s' " + ServiceManager::shellQuoted(listing), input, timeout, outputLimit);
    }
    // The script is ignored, so each service shows the same log whatever command was asked for.
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &, const ProcessInput &input) const override
    {
        std::string lines;
        // Two lines share each minute, from 09:10 to 09:29, and every third line, starting with
        // the first, reads complete. For i = 3 the time is 09:11:03 and the line ends in complete;
        // for i = 4 it is 09:12:04 and ends in starting: time.
        for (int i = 0; i < 40; ++i)
            lines += "2026-12-18T09:" + std::to_string(10 + i / 2) + ":0" + std::to_string(i % 10) +
                     "+0100 db-01 postgres[812]: LOG:  checkpoint " + (i % 3 ? "starting: time" : "complete") +
                     "\n";
        // printf exits once the text is out, so this log ends by itself instead of being followed.
        return m_local.stream("printf '%s' " + ServiceManager::shellQuoted(lines), input);
    }
};

// Saves the host in the library and returns a copy; a caller that changes the copy has to save it
// again.
SSHHostProfile server(AppModel &app, const char *name, const char *hostname)
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = name;
    host.hostname = hostname;
    host.username = "deploy";
    host.environment = ConnectionEnvironment::production;
    app.library().saveHost(host);
    return host;
}

// Each of the five blocks builds its own window and destroys it before the next begins, while the
// application model and the db-01 host are shared. The result is only ever lowered, so a failed
// picture does not stop the later blocks.
bool renderServer(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // Set before the application model asks for its standard files, so that they are looked for in
    // the temporary folder.
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    bool ok = true;
    const SSHHostProfile db = server(app, "db-01", "db-01.example");
    {
        HostModelServices services;
        // The executor passed in is ignored and replaced by the slow one. A new machine for each
        // call will do, since this one keeps no state.
        services.wrapExecutor = [](std::shared_ptr<const CommandExecutor>) { return std::make_shared<SlowMachine>(); };
        HostWindow window(app, thisMacID(), {}, services);
        window.resize(1040, 720);
        window.show();
        // This waits for the read to begin, not to end; the two seconds of sleep leave time to
        // take the picture meanwhile.
        waitFor([&] { return window.model().isLoadingSnapshot(); });
        ok &= save(&window, folder, QStringLiteral("server-overview-loading"), dark);
        window.close();
    }
    {
        // Nothing answers on the discard port: the server's own refusal, in ssh's words.
        SSHHostProfile gone = server(app, "backup-02", "127.0.0.1");
        // The port is changed on the returned copy, so the host is saved a second time before the
        // window looks it up by id.
        gone.port = 9;
        app.library().saveHost(gone);
        HostWindow window(app, gone.id, {});
        window.resize(1040, 720);
        window.show();
        // The limit is longer here because the connection attempt has to fail before there is an
        // error to show.
        waitFor([&] { return window.model().error().has_value(); }, 30000);
        ok &= save(&window, folder, QStringLiteral("server-overview-unreachable"), dark);
        window.close();
        // The manager is shared by the whole process and outlives the window, so this host is let
        // go explicitly.
        SSHManager::shared().disconnect(gone.id);
    }
    {
        HostModelServices services;
        auto machine = std::make_shared<ChangingMachine>();
        // One machine is shared by all calls, because its read counter has to run on for the load
        // to move along its curve.
        services.wrapExecutor = [machine](std::shared_ptr<const CommandExecutor>) { return machine; };
        // With no pause between reads, the history fills without taking ten minutes.
        services.pollInterval = std::chrono::milliseconds(0);
        // The 120 reads come at once; charted 5 s apart, they span the ten minutes of a real history.
        auto chartedAt = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now() -
                                                                                  std::chrono::minutes(10));
        // Each call moves the time on and returns it: the first gives the start plus 5 s, the
        // 120th the start plus 600 s, the moment of setup. The time sits behind a shared pointer
        // so that copies of the lambda advance the same one.
        services.clock = [chartedAt] { return *chartedAt += std::chrono::seconds(5); };
        HostWindow window(app, thisMacID(), {}, services);
        window.resize(1040, 760);
        window.show();
        waitFor([&] { return window.model().history().size() >= HostModel::historyLimit; }, 60000);
        // Stopping the polling does not recall a read already under way, so the next line waits
        // for those to finish before the picture is taken.
        window.model().stopPolling();
        waitFor([&] { return window.model().runningReads() == 0; });
        ok &= save(&window, folder, QStringLiteral("server-overview"), dark);
        window.close();
    }
    {
        for (const auto &[name, address] : {std::pair{"Ordini", "127.0.0.1"}, std::pair{"Magazzino", "db.internal"}}) {
            ConnectionProfile profile;
            profile.id = Uuid::random();
            profile.name = name;
            // name is a plain character pointer; wrapping it in a string compares the text and not
            // the addresses.
            profile.engine = std::string(name) == "Ordini" ? DatabaseEngine::postgresql : DatabaseEngine::mariadb;
            profile.host = address;
            profile.username = "app";
            // This id ties the connection to db-01, whose databases section is the one
            // photographed.
            profile.sshHostID = db.id;
            app.library().saveConnection(profile);
        }
        // Opened on its databases: the overview never shows, nothing is read from the server.
        app.requestSection(db.id, HostSection::databases);
        HostWindow window(app, db.id, {});
        window.resize(1040, 720);
        ok &= save(&window, folder, QStringLiteral("server-databases"), dark);
        window.close();
    }
    {
        HostModelServices services;
        services.wrapExecutor = [](std::shared_ptr<const CommandExecutor>) { return std::make_shared<ServicesMachine>(); };
        // The section is requested before the window is built, so that it opens there.
        app.requestSection(thisMacID(), HostSection::services);
        HostWindow window(app, thisMacID(), {}, services);
        window.resize(1040, 720);
        window.show();
        // Both conditions are needed: before the discovery starts nothing is loading either, so
        // the flag alone could pass with an empty list.
        waitFor([&] { return !window.model().services().empty() && !window.model().isLoadingServices(); });
        // A running service with its log, then a stopped one.
        for (const auto &[name, picture] : {std::pair{"postgresql@15-main", "server-services"},
                                            std::pair{"mariadb", "server-services-stopped"}}) {
            // The id joins the source and the unit name without its ending:
            // postgresql@15-main.service in the listing becomes systemd:postgresql@15-main.
            window.model().setSelectedServiceID("systemd:" + std::string(name));
            waitFor([&] {
                // The log view is looked up on each poll and may be null until the page has built
                // it.
                const auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("services.log.text"));
                return log && log->isVisible() && !log->toPlainText().isEmpty();
            });
            ok &= save(&window, folder, QString::fromLatin1(picture), dark);
        }
        window.close();
    }
    return ok;
}

static SceneRegistration registration(renderServer);

} // namespace
