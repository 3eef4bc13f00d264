// The server editor's rules, texts, SFTP accesses, connection test and save sequence.
#include "app/server_editor/host_editor_model.h"

#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/monitor/monitor_center.h"
#include "core/library/record_edits.h"
#include "core/safety/outside_value.h"
#include "core/secrets/keychain.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"
#include "ssh/session/text_lines.h"

namespace pelmar::app {

namespace {

bool isBlank(std::string_view text)
{
    return trimmingSpacesAndTabs(text).empty();
}

bool isSet(const std::optional<std::string> &text)
{
    return text && !text->empty();
}

std::string localDefaultKey(const Uuid &access)
{
    return "files." + access.text() + ".localDefault";
}

std::string loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return entry->pw_name;
    const char *user = std::getenv("USER");
    return user ? user : "";
}

std::optional<QString> problem(const std::optional<std::string> &text)
{
    return text ? std::optional<QString>(qText(*text)) : std::nullopt;
}

} // namespace

HostEditorModel::HostEditorModel(AppModel &app, SSHHostProfile host, bool isNew, OnSave onSave, Services services,
                                 QObject *parent)
    : QObject(parent), m_app(app), m_host(std::move(host)), m_isNew(isNew), m_onSave(std::move(onSave)),
      m_services(std::move(services))
{
    m_opened = m_host;
    m_mode = isSet(m_host.configAlias) ? Mode::alias : Mode::manual;
    m_portText = m_host.port ? QString::number(*m_host.port) : QString();
    for (const SSHFileAccess &access : m_host.fileAccesses)
        m_originalAccessIDs.insert(access.id);
    connect(&m_app, &AppModel::libraryChanged, this, &HostEditorModel::changed);
}

HostEditorModel::~HostEditorModel()
{
    close();
}

void HostEditorModel::open()
{
    m_closed = false;
    auto read = m_services.configEntries
                    ? m_services.configEntries
                    : [] { return SSHConfigFile::entries(SSHConfigFile::defaultPath()); };
    runTask(this, std::move(read), [this](std::vector<SSHConfigFile::Entry> entries) {
        m_aliases = std::move(entries);
        emit changed();
    });
}

AskpassAnswers &HostEditorModel::askpassAnswers() const
{
    return m_app.askpassAnswers();
}

void HostEditorModel::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_offered) {
        m_app.askpassAnswers().withdrawEdited(m_host.id);
        m_offered = false;
    }
    // A test still under way is stopped: its master is the test's own and ends with it.
    if (std::shared_ptr<SSHMaster> master = std::exchange(m_testMaster, nullptr)) {
        (void)QtConcurrent::run([master] {
            master->abort(tr("Prova annullata.").toStdString());
            master->disconnect();
        });
    }
}

std::int64_t HostEditorModel::monitorInterval() const
{
    return m_app.settings().integer("monitorInterval").value_or(60);
}

// MARK: rules

bool HostEditorModel::canSave() const
{
    const bool complete = m_mode == Mode::manual ? !isBlank(m_host.hostname) : isSet(m_host.configAlias);
    return complete && !inputProblem();
}

std::optional<QString> HostEditorModel::inputProblem() const
{
    using namespace OutsideValue;
    if (m_mode == Mode::alias) {
        if (isSet(m_host.configAlias))
            return problem(sshNameProblem(*m_host.configAlias, "Host"));
        return std::nullopt;
    }
    if (!isBlank(m_host.hostname))
        if (auto found = sshNameProblem(m_host.hostname, "Host"))
            return problem(found);
    // Digits that make no port (0, 65536, more digits than a number holds) are refused here, not
    // later by ssh's own checks under another name.
    if (!m_portText.isEmpty() && (!m_host.port || !isValidPort(*m_host.port)))
        return tr("La porta deve essere un numero da 1 a 65535.");
    if (!m_host.username.empty())
        if (auto found = sshNameProblem(m_host.username, "Utente"))
            return problem(found);
    if (m_host.identityFile)
        if (auto found = argumentProblem(*m_host.identityFile, "Chiave privata"))
            return problem(found);
    if (m_host.jumpHost)
        return problem(jumpListProblem(*m_host.jumpHost, "Jump host"));
    return std::nullopt;
}

SSHHostProfile HostEditorModel::builtHost() const
{
    SSHHostProfile record = m_host;
    if (m_mode == Mode::manual) {
        record.configAlias.reset();
    } else {
        const std::string alias = record.configAlias.value_or(std::string());
        const auto entry = std::find_if(m_aliases.begin(), m_aliases.end(),
                                        [&](const SSHConfigFile::Entry &e) { return e.alias == alias; });
        record.hostname = entry != m_aliases.end() && entry->hostname ? *entry->hostname : alias;
    }
    if (isBlank(record.name))
        record.name = m_mode == Mode::alias && isSet(record.configAlias) ? *record.configAlias : record.hostname;
    return record;
}

// MARK: texts

QString HostEditorModel::title() const
{
    return m_isNew ? tr("Nuovo server SSH") : tr("Modifica server SSH");
}

QString HostEditorModel::namePrompt() const
{
    if (m_host.configAlias)
        return qText(*m_host.configAlias);
    if (!m_host.hostname.empty())
        return qText(m_host.hostname);
    return tr("Server");
}

QString HostEditorModel::hostPrompt()
{
    return QStringLiteral("server.example.com");
}

QString HostEditorModel::userPrompt()
{
    return qText(loginName());
}

QString HostEditorModel::keyText() const
{
    return m_host.identityFile ? qText(SSHKeyReference::displayName(*m_host.identityFile)) : QString();
}

QString HostEditorModel::keyPlaceholder()
{
    return tr("Agent o chiavi predefinite");
}

QString HostEditorModel::jumpHostText() const
{
    return m_host.jumpHost ? qText(*m_host.jumpHost) : QString();
}

std::vector<HostEditorModel::AliasChoice> HostEditorModel::aliasChoices() const
{
    std::vector<AliasChoice> choices{{tr("Scegli"), QString()}};
    for (const SSHConfigFile::Entry &entry : m_aliases) {
        QString title = qText(entry.alias);
        if (entry.hostname)
            title += QStringLiteral(" — ") + qText(*entry.hostname);
        choices.push_back({title, qText(entry.alias)});
    }
    return choices;
}

std::optional<int> HostEditorModel::aliasIndex() const
{
    const QString alias = qText(m_host.configAlias.value_or(std::string()));
    const auto choices = aliasChoices();
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i].alias == alias)
            return static_cast<int>(i);
    return std::nullopt;
}

QString HostEditorModel::connectionFooter() const
{
    if (m_mode == Mode::alias)
        return tr("OpenSSH usa utente, porta, chiavi, ProxyJump e agent definiti nel tuo ~/.ssh/config.");
    return tr("Senza una chiave Pelmar usa l'agent SSH (anche quello di 1Password) e le chiavi predefinite di "
              "~/.ssh. Una chiave scelta qui viene letta direttamente dal file, senza agent.");
}

QString HostEditorModel::passwordFooter()
{
    return tr("Se serve una password o la passphrase della chiave, Pelmar la chiede al primo collegamento.");
}

QString HostEditorModel::optionsFooter() const
{
    return tr("Ogni %1 (Impostazioni → Monitoraggio) Pelmar legge lo stato del server: se non risponde, o se CPU "
              "supera il 90 % o memoria o disco il 95 %, ricevi una notifica. Senza password salvata il controllo "
              "non chiede nulla e segnala che serve l'accesso.")
        .arg(durationText(monitorInterval()));
}

QString HostEditorModel::accessesFooter() const
{
    if (m_host.fileAccesses.empty())
        return tr("Senza accessi la sezione File usa l'account SSH. Aggiungine uno per sito: il suo login (per "
                  "esempio l'utente SFTP del progetto, nel gruppo www-data) e le sue cartelle. Tunnel, terminale e "
                  "panoramica restano con l'account SSH.");
    return tr("Ogni utente SFTP si apre in una finestra sua (tasto destro sul server, tessera File, o «Accedi via "
              "SFTP» sul database). Tunnel, terminale e panoramica restano con l'account SSH.");
}

QString HostEditorModel::accessSubtitle(const SSHFileAccess &access)
{
    const QString user = access.username.empty() ? tr("account SSH") : qText(access.username);
    const QString folder = access.remoteFolder ? qText(*access.remoteFolder) : tr("cartella di login");
    return user + QStringLiteral(" · ") + folder;
}

QString HostEditorModel::testResultText(std::string_view output)
{
    std::vector<std::string> lines = nonEmptyLines(output);
    std::reverse(lines.begin(), lines.end());
    QStringList shown;
    for (const std::string &line : lines)
        shown << qText(line);
    return shown.join(QStringLiteral(" · "));
}

// MARK: editing

void HostEditorModel::setName(const QString &name)
{
    m_host.name = stdText(name);
    emit changed();
}

void HostEditorModel::setEnvironment(ConnectionEnvironment environment)
{
    m_host.environment = environment;
    emit changed();
}

void HostEditorModel::setMode(Mode mode)
{
    m_mode = mode;
    emit changed();
}

void HostEditorModel::setHostname(const QString &hostname)
{
    m_host.hostname = stdText(hostname);
    emit changed();
}

void HostEditorModel::setPortText(const QString &text)
{
    QString kept;
    for (const QChar c : text)
        if (c.isNumber())
            kept += c;
    m_portText = kept;
    // Only ASCII digits make a port; other number characters stay in the field and leave it unset.
    bool ascii = !kept.isEmpty();
    for (const QChar c : kept)
        ascii = ascii && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    bool ok = false;
    const qlonglong value = ascii ? kept.toLongLong(&ok) : 0;
    m_host.port = ok ? std::optional<std::int64_t>(value) : std::nullopt;
    emit changed();
}

void HostEditorModel::setUsername(const QString &username)
{
    m_host.username = stdText(username);
    emit changed();
}

void HostEditorModel::setIdentityFile(const std::optional<std::string> &key)
{
    m_host.identityFile = key;
    emit changed();
}

void HostEditorModel::setJumpHostText(const QString &text)
{
    m_host.jumpHost = text.isEmpty() ? std::nullopt : std::optional<std::string>(stdText(text));
    emit changed();
}

void HostEditorModel::setAlias(const QString &alias)
{
    m_host.configAlias = stdText(alias);
    emit changed();
}

void HostEditorModel::setPassword(const QString &password)
{
    m_password = password;
    emit changed();
}

void HostEditorModel::setSavesPassword(bool saves)
{
    m_host.savesPassword = saves;
    emit changed();
}

void HostEditorModel::setMonitored(bool monitored)
{
    m_host.isMonitored = monitored;
    emit changed();
}

void HostEditorModel::loadAgentKeys()
{
    auto list = m_services.agentKeys ? m_services.agentKeys : [] { return AgentKeys::list(); };
    runTask(this, std::move(list), [this](std::vector<AgentKeys::Key> keys) {
        m_agentKeys = std::move(keys);
        m_agentKeysLoaded = true;
        emit changed();
    });
}

// MARK: SFTP accesses

void HostEditorModel::addAccess()
{
    m_editingAccess = EditingAccess{SSHFileAccess{Uuid::random(), {}, {}, {}, {}}, true};
    emit changed();
    emit accessEditorRequested();
}

void HostEditorModel::editAccess(const Uuid &id)
{
    const auto found = std::find_if(m_host.fileAccesses.begin(), m_host.fileAccesses.end(),
                                    [&](const SSHFileAccess &a) { return a.id == id; });
    if (found == m_host.fileAccesses.end())
        return;
    m_editingAccess = EditingAccess{*found, false};
    emit changed();
    emit accessEditorRequested();
}

void HostEditorModel::removeAccess(const Uuid &id)
{
    std::erase_if(m_host.fileAccesses, [&](const SSHFileAccess &a) { return a.id == id; });
    emit changed();
}

void HostEditorModel::saveAccess(const SSHFileAccess &access, const std::string &password,
                                 const std::optional<std::string> &localFolder)
{
    const auto found = std::find_if(m_host.fileAccesses.begin(), m_host.fileAccesses.end(),
                                    [&](const SSHFileAccess &a) { return a.id == access.id; });
    if (found != m_host.fileAccesses.end())
        *found = access;
    else
        m_host.fileAccesses.push_back(access);
    if (!password.empty())
        m_accessPasswords[access.id] = password;
    m_localFolders[access.id] = localFolder;
    emit changed();
}

void HostEditorModel::closeAccessEditor()
{
    m_editingAccess.reset();
    emit changed();
}

std::optional<std::string> HostEditorModel::startingLocalFolder(const Uuid &access) const
{
    if (const auto typed = m_localFolders.find(access); typed != m_localFolders.end())
        return typed->second;
    return m_app.settings().text(localDefaultKey(access));
}

// MARK: test and save

SSHHostProfile HostEditorModel::promptProfile(const SSHHostProfile &record) const
{
    SSHHostProfile matched = record;
    if (m_mode == Mode::alias) {
        const auto entry = std::find_if(m_aliases.begin(), m_aliases.end(), [&](const SSHConfigFile::Entry &e) {
            return e.alias == record.configAlias.value_or(std::string());
        });
        matched.username = entry != m_aliases.end() && entry->user ? *entry->user : std::string();
    }
    // Without a user of its own ssh logs in with the account's name, and writes it in its prompt.
    if (matched.username.empty())
        matched.username = loginName();
    return matched;
}

void HostEditorModel::runTest()
{
    if (!canTest())
        return;
    m_closed = false;
    m_test = TestState::running();
    emit changed();
    const SSHHostProfile record = builtHost();
    // The typed password reaches ssh from memory through the askpass answers; nothing is written to
    // the secret store before the save.
    m_app.askpassAnswers().offerEdited(promptProfile(record),
                                       m_password.isEmpty() ? std::nullopt : std::optional<std::string>(stdText(m_password)));
    m_offered = true;
    // The test logs in on a master of its own: a live master of the saved server (and every
    // terminal and tunnel on it) stays as it is, and its login proves nothing about these fields.
    const std::shared_ptr<SSHMaster> master = SSHManager::shared().testMaster(record);
    m_testMaster = master;
    runTask(
        this,
        [master]() -> TestState {
            auto output = master->run("uname -sr; hostname", std::nullopt, std::chrono::seconds(20));
            master->disconnect();
            if (!output)
                return TestState::failure(qText(errorMessage(output.error())));
            if (output.value().status != 0)
                return TestState::failure(qText(output.value().message()));
            return TestState::success(testResultText(output.value().text()));
        },
        [this, master](TestState result) {
            if (m_testMaster == master)
                m_testMaster.reset();
            m_test = std::move(result);
            emit changed();
        });
}

void HostEditorModel::storePasswords(const SSHHostProfile &record) const
{
    if (!record.savesPassword)
        return;
    const Keychain &keychain = m_app.keychain();
    // Failures of the secret store are reported by the store itself; the next item is still written.
    if (!m_password.isEmpty())
        (void)keychain.save(stdText(m_password), KeychainItem::sshPassword(record.id));
    for (const SSHFileAccess &access : record.fileAccesses) {
        if (access.username.empty())
            continue;
        if (const auto typed = m_accessPasswords.find(access.id);
            typed != m_accessPasswords.end() && !typed->second.empty())
            (void)keychain.save(typed->second, KeychainItem::sshPassword(access.id));
    }
}

void HostEditorModel::removeUnusedSecrets(const SSHHostProfile &record) const
{
    const Keychain &keychain = m_app.keychain();
    std::set<Uuid> surviving;
    if (record.savesPassword) {
        for (const SSHFileAccess &access : record.fileAccesses)
            surviving.insert(access.id);
    } else {
        // The secret store reports its own failures to the user (its queue's failure handler).
        (void)keychain.remove(KeychainItem::sshPassword(record.id));
        (void)keychain.remove(KeychainItem::sshPassphrase(record.id));
    }
    std::set<Uuid> every = m_originalAccessIDs;
    for (const SSHFileAccess &access : record.fileAccesses)
        every.insert(access.id);
    for (const Uuid &id : every) {
        if (surviving.contains(id))
            continue;
        (void)keychain.remove(KeychainItem::sshPassword(id));
        (void)keychain.remove(KeychainItem::sshPassphrase(id));
    }
}

void HostEditorModel::save()
{
    if (!canSave())
        return;
    SSHHostProfile record = builtHost();
    LibraryStore &library = m_app.library();
    // A change of the file made outside is read first, so that this edit lands on it; another
    // editor, the library's menu or sync may have changed the server since this editor opened:
    // only the fields changed here are written over it.
    library.reloadIfChangedOutside();
    bool overlapped = false;
    if (!m_isNew)
        if (const auto stored = library.host(record.id))
            record = SSHHostProfile::withEditsOnto(m_opened, record, *stored, &overlapped);
    storePasswords(record);

    // The store keeps its last problem: it is set aside so that this write's own outcome shows
    // (a failure with the same text as an earlier one is a failure too), and on a failure the
    // sheet stays open with every secret where it was.
    const auto issueBefore = library.loadIssue();
    library.setLoadIssue(std::nullopt);
    library.saveHost(record);
    if (const auto issue = library.loadIssue()) {
        m_saveProblem = qText(*issue);
        emit changed();
        return;
    }
    library.setLoadIssue(overlapped ? std::optional<std::string>(editsOverlapText(record.displayName())) : issueBefore);
    m_opened = record;
    m_saveProblem.reset();
    removeUnusedSecrets(record);
    // A computer folder that could not be written is kept for this run and in the settings'
    // lastProblem(); the server is saved either way.
    for (const auto &[id, folder] : m_localFolders) {
        if (folder)
            (void)m_app.settings().set(localDefaultKey(id), *folder);
        else
            (void)m_app.settings().remove(localDefaultKey(id));
    }
    m_app.monitor().configure();
    m_finished = true;
    if (m_onSave)
        m_onSave(record);
    close();
    emit changed();
    emit finished();
}

} // namespace pelmar::app
