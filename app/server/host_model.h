// HostModel: the state of one server window (or of this computer's): the section shown, the
// machine's facts read every 5 s while the overview is on screen with their ten-minute history,
// the database services found there and the action running on one of them, the last problem,
// where the window's commands run and what its terminal starts. Every wait runs off the GUI
// thread; the sudo password is asked through the password prompt and travels on standard input.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/terminal/terminal_command.h"
#include "core/process/child_process.h"
#include "host/facts/host_probe.h"
#include "host/services/service_manager.h"

namespace pelmar {
class CommandExecutor;
class SSHManager;
class SSHMaster;
} // namespace pelmar

namespace pelmar::app {

// What the model works with; the defaults are the program's own.
struct HostModelServices {
    // The masters of the servers; absent: the program's one manager.
    SSHManager *manager = nullptr;
    // Asks for the sudo password; absent: the program's password prompt.
    PasswordAsker askPassword;
    // Wraps the executor of every command (tests put stand-in programs first on the path).
    std::function<std::shared_ptr<const CommandExecutor>(std::shared_ptr<const CommandExecutor>)> wrapExecutor;
    std::chrono::milliseconds pollInterval{5000};
    std::chrono::milliseconds reloadDelay{1000};
    // When each read is charted; absent: when the read was taken. Screens and tests of a full
    // history set it to spread their quick reads over the span real ones would have.
    std::function<std::chrono::system_clock::time_point()> clock;
};

class HostModel : public QObject {
    Q_OBJECT
public:
    using Section = HostSection;

    struct Point {
        std::chrono::system_clock::time_point date;
        std::optional<double> cpu;
        std::optional<double> memory;

        static Point of(const HostSnapshot &snapshot);
        bool operator==(const Point &) const = default;
    };

    // What the terminal section starts.
    using TerminalCommand = app::TerminalCommand;

    using Services = HostModelServices;

    static constexpr std::size_t historyLimit = 120;

    HostModel(AppModel &app, const Uuid &hostID, Services services = {}, QObject *parent = nullptr);
    ~HostModel() override;

    AppModel &app() { return m_app; }
    const Uuid &hostID() const { return m_hostID; }
    bool isThisComputer() const;
    // The library's server of this window; absent for this computer and for a server removed.
    std::optional<SSHHostProfile> server() const;

    static QString sectionTitle(Section section);
    static constexpr Section allSections[] = {Section::overview, Section::files, Section::services, Section::terminal,
                                              Section::databases};
    // The sidebar's sections: every one, "File" left out for this computer.
    std::vector<Section> sidebarSections() const;

    // Absent: no sidebar row is selected (the window shows the overview).
    std::optional<Section> section() const { return m_section; }
    void setSection(std::optional<Section> section);

    const std::optional<HostSnapshot> &snapshot() const { return m_snapshot; }
    const std::vector<Point> &history() const { return m_history; }
    const std::vector<DatabaseService> &services() const { return m_services; }
    bool isLoadingSnapshot() const { return m_loadingSnapshot; }
    bool isLoadingServices() const { return m_loadingServices; }
    const std::optional<std::string> &busyService() const { return m_busyService; }
    const std::optional<QString> &error() const { return m_error; }
    // Why the last facts read failed; absent once one succeeds. With a snapshot, its figures are
    // those of an earlier read.
    const std::optional<QString> &factsError() const { return m_factsError; }
    // Why the services shown are not the whole list, or not current; absent when they are both.
    const std::optional<QString> &servicesIncomplete() const { return m_servicesIncomplete; }
    void setError(std::optional<QString> error);
    const std::optional<std::string> &selectedServiceID() const { return m_selectedServiceID; }
    void setSelectedServiceID(std::optional<std::string> id);
    // The first service whose identity is the selected one.
    std::optional<DatabaseService> selectedService() const;

    QString title() const;
    QString subtitle() const;

    // Where the window's scripts run: this computer, or the server through its control master
    // (remembered, not connected here); absent when the server left the library.
    std::shared_ptr<const CommandExecutor> executor();
    const std::shared_ptr<SSHMaster> &master() const { return m_master; }

    // The facts loop: a read at once (the first one may ask the user through ssh's prompts),
    // then a quiet one 5 s after each read ends, until stopPolling().
    void startPolling();
    void stopPolling();
    bool isPolling() const { return m_polling; }
    // One facts read; `interactive` lets ssh's prompts reach the user.
    void refresh(bool interactive);
    // The user's retry after a failed read: an interactive read whose password prompt asks the
    // user (a refused stored password is not sent again).
    void retry();
    // Reads that have started and not yet ended.
    int runningReads() const { return m_runningReads; }

    void loadServices();
    void perform(DatabaseService::Action action, const DatabaseService &service);

    // What a terminal tab starts, handed to `done` on the GUI thread (absent: the server is gone).
    void terminalCommand(std::function<void(std::optional<TerminalCommand>)> done);

    // The saved connections of this machine, in library order.
    std::vector<ConnectionProfile> databases() const;

    // The sudo prompt's texts.
    QString sudoPromptTitle() const;
    static QString sudoPromptMessage(DatabaseService::Action action, const DatabaseService &service);

signals:
    // Any field other than the history changed.
    void changed();
    // A point was added to the history (with the snapshot it came from).
    void historyChanged();
    void sectionChanged();
    // The library changed: title, subtitle, the toolbar item and the databases may follow.
    void libraryChanged();

private:
    struct ActionOutcome;
    void schedulePoll(int generation);
    void pollCycle(int generation);
    void readFacts(bool interactive, std::function<void()> done);
    void runAction(DatabaseService::Action action, const DatabaseService &service,
                   std::optional<std::string> typedPassword, bool remember);
    void finishAction(bool failed);
    // A discovery; a successful one clears the error when `clearsError`.
    void discoverServices(bool clearsError, std::function<void()> done);
    void setLoadingSnapshot(bool loading);
    void setLoadingServices(bool loading);
    void setBusyService(std::optional<std::string> id);
    SSHManager &manager() const;
    std::shared_ptr<const CommandExecutor> wrapped(std::shared_ptr<const CommandExecutor> executor) const;

    AppModel &m_app;
    const Uuid m_hostID;
    Services m_deps;
    std::optional<Section> m_section = Section::overview;
    std::optional<HostSnapshot> m_snapshot;
    std::vector<Point> m_history;
    std::vector<DatabaseService> m_services;
    bool m_loadingSnapshot = false;
    bool m_loadingServices = false;
    std::optional<std::string> m_busyService;
    std::optional<QString> m_error;
    std::optional<QString> m_factsError;
    std::optional<QString> m_servicesIncomplete;
    std::optional<std::string> m_selectedServiceID;
    std::shared_ptr<SSHMaster> m_master;
    // The loop: one generation per start, so that a stopped loop's pending read and timer end it.
    bool m_polling = false;
    int m_pollGeneration = 0;
    bool m_nextCycleInteractive = true;
    QTimer m_pollTimer;
    int m_runningReads = 0;
};

} // namespace pelmar::app
