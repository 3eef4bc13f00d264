// The server window's model: facts reads and their loop, services discovery and actions with the
// sudo prompt, the terminal command and the machine's databases.
#include "app/server/host_model.h"

#include <QPointer>
#include <QSysInfo>
#include <cstdlib>

#include "app/kit/password_prompt.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/server/host_overview_content.h"
#include "core/process/process_runner.h"
#include "core/secrets/keychain_item.h"
#include "host/executor/command_executor.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::app {

namespace {

// Keeps the state of one server window, for a remote host or this computer, and runs its slow work
// through runTask. Each operation gets an executor, works on copies in the task and changes
// members in the completion handler, which then signals. Facts are read on demand or in a loop
// where the end of one read schedules the next, with a generation number retiring old loops. A
// service action may ask for a password and run once more, and it ends by listing the services
// again. This helper gathers several assignments into one flag, so that one signal covers them.
template <typename T, typename E> void assignIfChanged(T &field, E &&value, bool &changed)
{
    if (field == value)
        return;
    field = std::forward<E>(value);
    changed = true;
}

} // namespace

// The memory fraction becomes a percentage, 0.42 giving 42, on the same scale as the processor's
// figure. An unknown value stays empty rather than turning into 0.
HostModel::Point HostModel::Point::of(const HostSnapshot &snapshot)
{
    const std::optional<double> memory = snapshot.memoryUsedFraction();
    return {snapshot.takenAt, snapshot.cpuPercent, memory ? std::optional(*memory * 100) : std::nullopt};
}

// What an action's task hands back to the GUI thread. message is filled only on failure, and
// saveProblem only when the action itself succeeded.
struct HostModel::ActionOutcome {
    bool succeeded = false;
    bool sudoPasswordRequired = false;
    QString message;
    // The typed password was to be kept and the secret store refused it.
    std::optional<QString> saveProblem;
};

HostModel::HostModel(AppModel &app, const Uuid &hostID, Services services, QObject *parent)
    : QObject(parent), m_app(app), m_hostID(hostID), m_deps(std::move(services))
{
    m_pollTimer.setSingleShot(true);
    // The 5 s pace is the contract of the overview's caption: no coalescing of the wake-up.
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] { pollCycle(m_pollGeneration); });
    // Titles and the server itself are looked up in the library on each call, so a change there is
    // also a change of this model.
    connect(&m_app, &AppModel::libraryChanged, this, [this] {
        emit libraryChanged();
        emit changed();
    });
}

HostModel::~HostModel()
{
    stopPolling();
}

bool HostModel::isThisComputer() const
{
    return m_hostID == thisMacID();
}

// Empty both for this computer and for a host no longer in the library, so callers that must tell
// the two apart check isThisComputer() first.
std::optional<SSHHostProfile> HostModel::server() const
{
    if (isThisComputer())
        return std::nullopt;
    return m_app.library().host(m_hostID);
}

QString HostModel::sectionTitle(Section section)
{
    switch (section) {
    case Section::overview: return tr("Panoramica");
    case Section::files: return tr("File");
    case Section::services: return tr("Servizi");
    case Section::terminal: return tr("Terminale");
    case Section::databases: return tr("Database");
    }
    return {};
}

// The file browser is built for an SSH server profile, which this computer does not have, so its
// section is left out there.
std::vector<HostModel::Section> HostModel::sidebarSections() const
{
    std::vector<Section> sections;
    for (const Section section : allSections)
        if (section != Section::files || !isThisComputer())
            sections.push_back(section);
    return sections;
}

void HostModel::setSection(std::optional<Section> section)
{
    if (m_section == section)
        return;
    m_section = section;
    emit sectionChanged();
}

void HostModel::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit changed();
}

void HostModel::setSelectedServiceID(std::optional<std::string> id)
{
    if (m_selectedServiceID == id)
        return;
    m_selectedServiceID = std::move(id);
    emit changed();
}

// Looked up by id in the current list, so a selection survives a new listing and gives nothing
// while its service is not listed. The result is a copy, unaffected when the list is replaced.
std::optional<DatabaseService> HostModel::selectedService() const
{
    if (!m_selectedServiceID)
        return std::nullopt;
    for (const DatabaseService &service : m_services)
        if (service.id() == *m_selectedServiceID)
            return service;
    return std::nullopt;
}

QString HostModel::title() const
{
    if (isThisComputer())
        return tr("Questo computer");
    if (const auto host = server())
        return qText(host->displayName());
    return tr("Server");
}

QString HostModel::subtitle() const
{
    if (m_snapshot) {
        // Only parts with something to show are joined, so a missing distribution leaves the
        // hostname alone, without a dangling separator.
        QStringList parts;
        // The server's own words: they reach the window title, so they are made safe to show.
        for (const std::string *part : {&m_snapshot->hostname, &m_snapshot->distribution})
            if (const QString shown = shownFactText(*part); !shown.isEmpty())
                parts << shown;
        return parts.join(QStringLiteral(" · "));
    }
    if (isThisComputer()) {
        // Read once: the name does not change while the program runs.
        static const QString name = QSysInfo::machineHostName();
        return name;
    }
    if (const auto host = server())
        return qText(host->subtitle());
    return {};
}

SSHManager &HostModel::manager() const
{
    return m_deps.manager ? *m_deps.manager : SSHManager::shared();
}

std::shared_ptr<const CommandExecutor> HostModel::wrapped(std::shared_ptr<const CommandExecutor> executor) const
{
    return m_deps.wrapExecutor ? m_deps.wrapExecutor(std::move(executor)) : executor;
}

// Besides returning the executor, this stores the host's master in m_master, which readFacts()
// picks up right afterwards; for this computer m_master is left untouched. Null means the host is
// no longer in the library, and callers must handle it.
std::shared_ptr<const CommandExecutor> HostModel::executor()
{
    if (isThisComputer())
        return wrapped(std::make_shared<LocalExecutor>());
    const auto host = server();
    if (!host)
        return nullptr;
    m_master = manager().master(*host);
    return wrapped(std::make_shared<SSHExecutor>(m_master, host->displayName()));
}

void HostModel::setLoadingSnapshot(bool loading)
{
    if (m_loadingSnapshot == loading)
        return;
    m_loadingSnapshot = loading;
    emit changed();
}

void HostModel::setLoadingServices(bool loading)
{
    if (m_loadingServices == loading)
        return;
    m_loadingServices = loading;
    emit changed();
}

void HostModel::setBusyService(std::optional<std::string> id)
{
    if (m_busyService == id)
        return;
    m_busyService = std::move(id);
    emit changed();
}

// MARK: facts

void HostModel::refresh(bool interactive)
{
    readFacts(interactive, {});
}

void HostModel::retry()
{
    // Registered before the read starts, since that read is the one that will connect.
    if (!isThisComputer())
        m_app.askpassAnswers().askUserNext(m_hostID);
    refresh(true);
}

// done runs on every path, including the early one without a host, because the polling loop relies
// on it to schedule its next read.
void HostModel::readFacts(bool interactive, std::function<void()> done)
{
    const auto runner = executor();
    if (!runner) {
        if (done)
            done();
        return;
    }
    // Marks loading only before the first snapshot, so later polls do not replace facts already on
    // view with a progress state.
    setLoadingSnapshot(!m_snapshot);
    const std::shared_ptr<SSHMaster> master = m_master;
    // A count rather than a flag, since a manual refresh can overlap a read of the polling loop.
    ++m_runningReads;
    runTask(
        this,
        [runner, master, interactive]() -> Result<HostSnapshot, std::string> {
            // The connection is made first and with the caller's choice of interaction, so a
            // connect failure is reported as such and the probe is not tried.
            if (master)
                if (auto connected = master->connect(interactive); !connected)
                    return unexpected(errorMessage(connected.error()));
            auto snapshot = HostProbe::snapshot(*runner);
            if (!snapshot)
                return unexpected(errorMessage(snapshot.error()));
            return std::move(snapshot).value();
        },
        [this, done = std::move(done)](Result<HostSnapshot, std::string> read) {
            --m_runningReads;
            if (read) {
                m_snapshot = std::move(read).value();
                m_history.push_back(Point::of(*m_snapshot));
                if (m_deps.clock)
                    m_history.back().date = m_deps.clock();
                // Drops the oldest points and keeps the last historyLimit: one point over the
                // limit removes exactly the first.
                if (m_history.size() > historyLimit)
                    m_history.erase(m_history.begin(), m_history.end() - historyLimit);
                m_error.reset();
                m_factsError.reset();
                m_loadingSnapshot = false;
                emit changed();
                emit historyChanged();
            } else {
                // A poll that keeps failing with the same text changes nothing after the first
                // time, and so emits nothing.
                bool differs = false;
                assignIfChanged(m_error, std::optional(qText(read.error())), differs);
                assignIfChanged(m_factsError, std::optional(qText(read.error())), differs);
                assignIfChanged(m_loadingSnapshot, false, differs);
                if (differs)
                    emit changed();
            }
            if (done)
                done();
        });
}

// Starting twice is harmless: the second call returns before it could begin another loop. A first
// cycle runs at once, without waiting for the interval.
void HostModel::startPolling()
{
    if (m_polling)
        return;
    m_polling = true;
    m_nextCycleInteractive = true;
    pollCycle(++m_pollGeneration);
}

// Raising the generation retires a read still under way: its result is still stored, but its
// callback schedules nothing. If a loop ran as generation 1, stopping makes it 2 and restarting 3,
// so the late callback with 1 does not match and only one loop goes on.
void HostModel::stopPolling()
{
    m_polling = false;
    ++m_pollGeneration;
    m_pollTimer.stop();
}

void HostModel::pollCycle(int generation)
{
    if (!m_polling || generation != m_pollGeneration)
        return;
    // Only the first cycle after startPolling() may connect interactively; the exchange leaves
    // false for the repeated ones, so the timer does not keep raising prompts.
    const bool interactive = std::exchange(m_nextCycleInteractive, false);
    readFacts(interactive, [this, generation] { schedulePoll(generation); });
}

void HostModel::schedulePoll(int generation)
{
    if (!m_polling || generation != m_pollGeneration)
        return;
    // The interval counts from the end of a read, so reads of one loop never overlap, and a slow
    // server lengthens the cycle: a 2 s read with a 5 s interval starts again after about 7 s.
    m_pollTimer.start(m_deps.pollInterval);
}

// MARK: services

void HostModel::loadServices()
{
    discoverServices(true, {});
}

// clearsError is false for the listing after a failed action, so that a successful listing does
// not wipe that action's message. A failed listing sets its own error in either case and keeps the
// previous services.
void HostModel::discoverServices(bool clearsError, std::function<void()> done)
{
    const auto runner = executor();
    if (!runner) {
        if (done)
            done();
        return;
    }
    setLoadingServices(true);
    runTask(
        this,
        [runner]() -> Result<ServiceDiscovery, std::string> {
            auto found = ServiceManager::discover(*runner);
            if (!found)
                return unexpected(errorMessage(found.error()));
            return std::move(found).value();
        },
        [this, clearsError, done = std::move(done)](Result<ServiceDiscovery, std::string> found) {
            bool differs = false;
            if (found) {
                std::optional<QString> incomplete;
                if (found->incomplete)
                    incomplete = qText(*found->incomplete);
                assignIfChanged(m_services, std::move(found->services), differs);
                assignIfChanged(m_servicesIncomplete, std::move(incomplete), differs);
                if (clearsError)
                    assignIfChanged(m_error, std::optional<QString>(), differs);
            } else {
                assignIfChanged(m_error, std::optional(qText(found.error())), differs);
                // The list kept is that of an earlier read: it says so.
                if (!m_services.empty())
                    assignIfChanged(m_servicesIncomplete,
                                    std::optional(tr("Elenco non aggiornato: l'ultima ricerca non è riuscita.")),
                                    differs);
            }
            assignIfChanged(m_loadingServices, false, differs);
            if (differs)
                emit changed();
            if (done)
                done();
        });
}

QString HostModel::sudoPromptTitle() const
{
    return tr("Password di amministratore per %1").arg(title());
}

QString HostModel::sudoPromptMessage(DatabaseService::Action action, const DatabaseService &service)
{
    return tr("Serve sudo per eseguire «%1 %2».")
        .arg(qText(std::string(DatabaseService::label(action))).toLower(), qText(service.name));
}

// Starts with no typed password; runAction() then tries the stored one. The executor is checked
// before the service is marked busy, so a host missing from the library leaves no mark behind.
void HostModel::perform(DatabaseService::Action action, const DatabaseService &service)
{
    if (!executor())
        return;
    setBusyService(service.id());
    runAction(action, service, std::nullopt, false);
}

void HostModel::runAction(DatabaseService::Action action, const DatabaseService &service,
                          std::optional<std::string> typedPassword, bool remember)
{
    const auto runner = executor();
    if (!runner) {
        finishAction(false);
        return;
    }
    const Keychain keychain = m_app.keychain();
    const KeychainItem item = KeychainItem::sudoPassword(m_hostID);
    // Allows one prompt per action: if the typed password does not do either, the second round
    // reports the failure instead of asking again.
    const bool prompted = typedPassword.has_value();
    runTask(
        this,
        [runner, keychain, item, action, service, typedPassword = std::move(typedPassword), remember]() {
            ActionOutcome outcome;
            // The secret store may block on an unlock: read it here, off the GUI thread.
            const std::optional<std::string> password = typedPassword ? typedPassword : keychain.read(item);
            const auto done = ServiceManager::perform(action, service, *runner, password);
            if (done) {
                outcome.succeeded = true;
                // Saved only after the action succeeded, so a password that was refused is not
                // kept. One that came from the store is not written again.
                if (typedPassword && remember)
                    if (auto saved = keychain.save(*typedPassword, item); !saved)
                        outcome.saveProblem = qText(errorMessage(saved.error()));
                return outcome;
            }
            outcome.sudoPasswordRequired = done.error().kind() == ServiceError::Kind::sudoPasswordRequired;
            outcome.message = qText(errorMessage(done.error()));
            return outcome;
        },
        [this, action, service, prompted](ActionOutcome outcome) {
            if (!outcome.succeeded && outcome.sudoPasswordRequired && !prompted) {
                const PasswordAsker ask = m_deps.askPassword ? m_deps.askPassword : PasswordAsker(&PasswordPrompt::ask);
                // The user may take any time to answer, and the model may be destroyed meanwhile,
                // so no member is touched before this pointer is checked.
                QPointer<HostModel> self(this);
                const auto answer = ask(sudoPromptTitle(), sudoPromptMessage(action, service), true, true);
                if (!self)
                    return;
                // Cancelling the prompt is not an error: the busy mark goes, and neither a message
                // nor a new listing follows.
                if (!answer) {
                    setBusyService(std::nullopt);
                    return;
                }
                runAction(action, service, answer->text.toStdString(), answer->remember);
                return;
            }
            // An action that worked but whose password could not be saved also counts as failed
            // here, because otherwise the listing that follows would clear the message about it.
            const bool failed = !outcome.succeeded || outcome.saveProblem;
            if (!outcome.succeeded)
                setError(outcome.message);
            else if (outcome.saveProblem)
                setError(tr("La password di sudo non è stata salvata nel portachiavi di sistema: %1")
                             .arg(*outcome.saveProblem));
            finishAction(failed);
        });
}

// The service stays marked busy through the delay and the listing, and is released when the
// listing ends, well or badly. With the model as context, the timer does nothing if the model is
// destroyed first.
void HostModel::finishAction(bool failed)
{
    // The manager needs a moment before the new state shows in its listing. The listing that
    // follows a failed action leaves the action's error in place: it is the user's only word of it.
    QTimer::singleShot(m_deps.reloadDelay, this,
                       [this, failed] { discoverServices(!failed, [this] { setBusyService(std::nullopt); }); });
}

// MARK: terminal and databases

void HostModel::terminalCommand(std::function<void(std::optional<TerminalCommand>)> done)
{
    if (isThisComputer()) {
        TerminalCommand command = localShellCommand();
        // Queued instead of called directly, so the caller's callback runs after this function has
        // returned. It is dropped if the model is destroyed before then.
        QMetaObject::invokeMethod(
            this, [done = std::move(done), command = std::move(command)] { done(command); }, Qt::QueuedConnection);
        return;
    }
    const auto host = server();
    if (!host) {
        QMetaObject::invokeMethod(
            this, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    const std::shared_ptr<SSHMaster> master = manager().master(*host);
    runTask(
        this,
        [master]() -> std::optional<TerminalCommand> {
            // A failed connect is ssh's to tell in the terminal itself.
            (void)master->connect(true);
            return sshTerminalCommand(*master);
        },
        std::move(done));
}

// Keeps the library's order and returns copies. A remote window lists the connections whose SSH
// host is this one; for this computer the connection itself tells whether it belongs here.
std::vector<ConnectionProfile> HostModel::databases() const
{
    std::vector<ConnectionProfile> listed;
    for (const ConnectionProfile &connection : m_app.library().connections())
        if (isThisComputer() ? connection.isOnThisMac() : connection.sshHostID == m_hostID)
            listed.push_back(connection);
    return listed;
}

} // namespace pelmar::app
