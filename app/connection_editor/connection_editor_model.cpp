// The connection editor's rules, texts, tests and save sequence.
#include "app/connection_editor/connection_editor_model.h"

#include <QDir>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/remote_files/sftp_login_test.h"
#include "app/server_editor/host_editor_model.h"
#include "app/workspace/workspace_model.h"
#include "core/base/unicode.h"
#include "core/library/connection_url.h"
#include "core/library/record_edits.h"
#include "core/paths/app_paths.h"
#include "core/secrets/keychain.h"
#include "monitor/opener/connection_opener.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::app {

namespace {

// A field holding just spaces counts as empty. isComplete uses this for a libSQL host,
// normalizedProfile for the host and the name.
bool isBlank(std::string_view text)
{
    return trimmingSpacesAndTabs(text).empty();
}

bool isLocalHostName(const std::string &host)
{
    const QString lower = qText(host).toLower();
    return lower == QLatin1String("127.0.0.1") || lower == QLatin1String("localhost") || lower == QLatin1String("::1");
}

// Decides whether serverRows shows the choice between address and socket. An engine added here
// also needs a fitting path in socketPlaceholder, which falls back to the MySQL one.
bool offersSocket(DatabaseEngine engine)
{
    return engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql ||
           engine == DatabaseEngine::mariadb || engine == DatabaseEngine::redis;
}

// Hours, minutes and seconds in words, the units that are zero left out.
QString durationText(std::int64_t seconds)
{
    // For 3661 seconds the three parts are 1, 1 and 1, giving "1 ora 1 minuto 1 secondo"; for 3600
    // just "1 ora" remains.
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    const std::int64_t rest = seconds % 60;
    QStringList parts;
    if (hours)
        parts << (hours == 1 ? QObject::tr("1 ora") : QObject::tr("%1 ore").arg(hours));
    if (minutes)
        parts << (minutes == 1 ? QObject::tr("1 minuto") : QObject::tr("%1 minuti").arg(minutes));
    // The isEmpty test makes zero read "0 secondi" instead of an empty string.
    if (rest || parts.isEmpty())
        parts << (rest == 1 ? QObject::tr("1 secondo") : QObject::tr("%1 secondi").arg(rest));
    return parts.join(QStringLiteral(" "));
}

// The settings key under which a site login's local folder is kept, one per login id. open() reads
// it and applySiteAccess writes or removes it, so changing the format would lose the folders
// already chosen.
QString localDefaultKey(const Uuid &access)
{
    return QStringLiteral("files.") + qText(access.text()) + QStringLiteral(".localDefault");
}

} // namespace

// Sorts engines by the kind of form they need. The group decides which sections appear, whether a
// port is checked and whether normalizedProfile keeps the SSH server. An engine not named here
// falls into the server group, so a new file or cloud engine must be added explicitly.
EngineGroup engineGroup(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::sqlite:
    case DatabaseEngine::duckdb: return EngineGroup::file;
    case DatabaseEngine::libsql:
    case DatabaseEngine::d1:
    case DatabaseEngine::snowflake:
    case DatabaseEngine::bigquery: return EngineGroup::cloud;
    default: return EngineGroup::server;
    }
}

// What a database test hands back from its task. The text is the server's version when opened is
// true and the failure message otherwise. The engine is the one the session reported, or the
// profile's own after a failure.
struct ConnectionEditorModel::DatabaseOutcome {
    bool opened = false;
    QString text;
    DatabaseEngine engine = DatabaseEngine::postgresql;
};

// Splits the record into what the form edits. The port text, the socket choice and the direct
// choice are held beside the profile, because the profile alone cannot express a half-typed port
// or an empty host whose route is already chosen. A given password just prefills the field.
ConnectionEditorModel::ConnectionEditorModel(AppModel &app, ConnectionProfile profile, bool isNew, bool external,
                                             std::optional<std::string> password, OnSave onSave, Services services,
                                             QObject *parent)
    : QObject(parent), m_app(app), m_profile(std::move(profile)), m_isNew(isNew), m_onSave(std::move(onSave)),
      m_services(std::move(services))
{
    // The untouched copy is the base that finishSave compares against to find the fields changed
    // here. It is taken from m_profile because the parameter has already been moved from.
    m_opened = m_profile;
    m_password = password ? qText(*password) : QString();
    m_portText = m_profile.port ? QString::number(*m_profile.port) : QString();
    m_useSocket = m_profile.socketPath && !m_profile.socketPath->empty();
    m_isDirect = external || m_profile.isExternal();
    // Server names, the tunnel choices and the duplicate check read the library directly, so a
    // change there has to refresh the form.
    connect(&m_app, &AppModel::libraryChanged, this, &ConnectionEditorModel::changed);
}

// Ends test masters that are still running and withdraws an offered SFTP password. After an
// earlier close() this does nothing more.
ConnectionEditorModel::~ConnectionEditorModel()
{
    close();
}

QString ConnectionEditorModel::unavailableText()
{
    return tr("Non ancora disponibile in questa versione di Pelmar.");
}

// A manager passed in through the services wins over the shared one. The database, tunnel and SFTP
// tests all take theirs from here.
SSHManager &ConnectionEditorModel::manager() const
{
    return m_services.manager ? *m_services.manager : SSHManager::shared();
}

// An empty path in the services means the application's own icons folder. save() writes new icons
// here and finishSave removes old ones from here, so both must ask this method.
std::filesystem::path ConnectionEditorModel::iconsFolder() const
{
    return m_services.iconsFolder.empty() ? AppPaths::iconsFolder() : m_services.iconsFolder;
}

// A fixed id that stands for the "new server" entry of sshChoices. chooseSSH returns as soon as it
// sees it, before anything is written to sshHostID, so it does not end up in a profile that way.
const Uuid &ConnectionEditorModel::newServerTag()
{
    static const Uuid tag = *Uuid::parse("00000000-0000-4000-8000-0000000000FF");
    return tag;
}

// MARK: opening and closing

void ConnectionEditorModel::open()
{
    // Tests and save() clear this flag too. Otherwise the next close() would return at once and
    // leave their work running.
    m_closed = false;
    // A new connection has nothing stored under its id yet, so the lookup is skipped for it.
    if (!m_isNew) {
        const Keychain keychain = m_app.keychain();
        const KeychainItem item = KeychainItem::connectionPassword(m_profile.id);
        // The task returns just whether an item exists. The stored password does not enter the
        // model; the form merely says that there is one.
        runTask(
            this, [keychain, item] { return keychain.read(item).has_value(); },
            [this](bool found) {
                m_hasStoredPassword = found;
                emit changed();
            });
    }
    // Loaded once per editor: opening it again must not replace a site login the user has been
    // editing with the stored one.
    if (!m_siteLoaded) {
        m_siteLoaded = true;
        // Site logins are part of the SSH server's record, so the server is looked up first and
        // the profile's fileAccessID then picks the login.
        if (const auto server = m_app.library().host(m_profile.sshHostID))
            m_siteAccess = server->fileAccess(m_profile.fileAccessID);
        if (m_siteAccess)
            m_siteLocalFolder = m_app.settings().text(stdText(localDefaultKey(m_siteAccess->id)));
    }
    emit changed();
}

void ConnectionEditorModel::close()
{
    // close() can come from the owner and again from the destructor; the second call must not
    // count the generations up or withdraw anything again.
    if (m_closed)
        return;
    m_closed = true;
    // The results of running tests and saves are dropped; an opened test connection is still closed
    // by its worker.
    ++m_databaseGeneration;
    ++m_tunnelGeneration;
    ++m_sftpGeneration;
    ++m_saveGeneration;
    // Left set, this flag would make a later tunnel test on its own start the database and SFTP
    // tests as well.
    m_chainWaitsForTunnel = false;
    // A running test would stay "running" for good, because its result is now ignored. Finished
    // results are kept and are still there when the editor opens again.
    if (m_test.isRunning())
        m_test = TestState::idle();
    if (m_tunnelTest.isRunning())
        m_tunnelTest = TestState::idle();
    if (m_sftpTest.isRunning())
        m_sftpTest = TestState::idle();
    // exchange() empties m_offeredSite while handing over the id, so the typed SFTP password is
    // withdrawn once and the model no longer refers to it.
    if (m_offeredSite)
        m_app.askpassAnswers().withdrawEdited(*std::exchange(m_offeredSite, std::nullopt));
    // The tests' masters are their own: a test still under way ends with the editor.
    for (std::shared_ptr<SSHMaster> *held : {&m_tunnelMaster, &m_sftpMaster})
        if (std::shared_ptr<SSHMaster> master = std::exchange(*held, nullptr))
            (void)QtConcurrent::run([master] {
                // Ending an SSH process may take a while, so it happens on a pool thread and
                // closing does not wait. The captured shared pointer keeps the master alive until
                // both calls are done, even if the editor is gone.
                master->abort(tr("Prova annullata.").toStdString());
                master->disconnect();
            });
}

// MARK: derived values

QString ConnectionEditorModel::suggestedName() const
{
    // Serves twice: as the placeholder of the name field and, through normalizedProfile, as the
    // name really saved when that field is blank. What the user sees greyed out is therefore what
    // gets stored.
    const QString name = qText(displayName(m_profile.engine));
    switch (m_profile.engine) {
    case DatabaseEngine::libsql:
    case DatabaseEngine::d1:
    case DatabaseEngine::snowflake:
        return m_profile.host.empty() ? name : name + QStringLiteral(" · ") + qText(m_profile.host);
    case DatabaseEngine::bigquery:
        return m_profile.database.empty() ? name : name + QStringLiteral(" · ") + qText(m_profile.database);
    case DatabaseEngine::sqlite:
    case DatabaseEngine::duckdb:
        // A file database is named after its file, without the folders: "/dati/negozio.db"
        // suggests "negozio.db".
        if (m_profile.filePath && !m_profile.filePath->empty())
            return qText(std::filesystem::path(*m_profile.filePath).filename().string());
        return tr("Database %1").arg(name);
    default: return tr("%1 su %2").arg(name, m_profile.host.empty() ? QStringLiteral("127.0.0.1") : qText(m_profile.host));
    }
}

// A host that is filled in answers for itself. An empty one is ambiguous, so m_isDirect decides:
// after choosing "direct" the host may be cleared and the choice must still not jump back to this
// computer.
bool ConnectionEditorModel::isLocalChoice() const
{
    if (!m_profile.host.empty())
        return m_profile.isOnThisMac();
    return !m_isDirect;
}

bool ConnectionEditorModel::isComplete() const
{
    const auto present = [](const std::optional<std::string> &text) { return text && !text->empty(); };
    switch (m_profile.engine) {
    case DatabaseEngine::sqlite:
    case DatabaseEngine::duckdb:
    case DatabaseEngine::bigquery: return present(m_profile.filePath);
    case DatabaseEngine::libsql: return !isBlank(m_profile.host);
    case DatabaseEngine::d1: return !m_profile.host.empty() && !m_profile.database.empty();
    case DatabaseEngine::snowflake: return !m_profile.host.empty() && !m_profile.username.empty();
    default:
        // The socket choice counts just without an SSH server. m_useSocket may stay set after a
        // server is picked and is then ignored, here as in portProblem, normalizedProfile and
        // serverRows.
        if (m_useSocket && !m_profile.sshHostID)
            return present(m_profile.socketPath);
        return true;
    }
}

std::optional<QString> ConnectionEditorModel::portProblem() const
{
    // File and cloud engines, and a socket without SSH, show no port field. A leftover bad port
    // must not block saving there.
    if (engineGroup(m_profile.engine) != EngineGroup::server || (m_useSocket && !m_profile.sshHostID))
        return std::nullopt;
    if (m_portText.isEmpty())
        return std::nullopt;
    // Digits without a port value mean the number did not fit when setPortText read it. So "0",
    // "70000" and a run of thirty nines all end in the same message, while an empty field was
    // accepted just above.
    if (!m_profile.port || *m_profile.port < 1 || *m_profile.port > 65535)
        return tr("La porta deve essere un numero da 1 a 65535.");
    return std::nullopt;
}

// The profile as it would be tested and saved. It works on a copy, so the form keeps what was
// typed: a socket path entered earlier is still there when the user switches back to the socket.
ConnectionProfile ConnectionEditorModel::normalizedProfile() const
{
    ConnectionProfile p = m_profile;
    if (!(m_useSocket && !p.sshHostID))
        p.socketPath.reset();
    if (engineGroup(p.engine) == EngineGroup::server) {
        if (isBlank(p.host))
            p.host = "127.0.0.1";
    } else {
        // An SSH server chosen before switching to a file or cloud engine must not be stored with
        // it, because the form no longer shows that choice.
        p.sshHostID.reset();
    }
    if (isBlank(p.name))
        p.name = stdText(suggestedName());
    return p;
}

std::optional<SSHHostProfile> ConnectionEditorModel::sshHost() const
{
    // Looked up again on each call instead of being kept, so an edit made to the server elsewhere
    // is seen at the next refresh.
    return m_app.library().host(m_profile.sshHostID);
}

// The site login as tests and saving use it: trimmed, and named after the connection when it has
// no name of its own. m_siteAccess itself stays as typed, so spaces do not vanish under the user's
// cursor.
std::optional<SSHFileAccess> ConnectionEditorModel::siteAccessForBrowsing() const
{
    if (!m_siteAccess)
        return std::nullopt;
    SSHFileAccess access = m_siteAccess->trimmed();
    if (access.name.empty())
        access.name = normalizedProfile().displayName();
    return access;
}

QString ConnectionEditorModel::productionHelp() const
{
    if (!isProduction(m_profile.environment))
        return {};
    // A preference that was never set counts as on, so the text promises a confirmation by
    // default.
    if (m_app.settings().boolean("confirmProductionWrites").value_or(true))
        return tr("In produzione le scritture partono bloccate e ogni modifica ai dati chiede una conferma esplicita. "
                  "Si regola in Impostazioni → Sicurezza.");
    return tr("La conferma per le modifiche in produzione è disattivata: puoi riattivarla in Impostazioni → "
              "Sicurezza.");
}

QString ConnectionEditorModel::cloudAccessHelp() const
{
    switch (m_profile.engine) {
    case DatabaseEngine::libsql:
        return tr("Turso o un server sqld: l'URL e il token del database (turso db tokens create). Senza token per "
                  "un sqld locale.");
    case DatabaseEngine::d1:
        return tr("Pelmar usa l'API di Cloudflare: Account ID e ID del database sono nella pagina del database; il "
                  "token API deve avere il permesso D1 Edit.");
    case DatabaseEngine::snowflake:
        return tr("Snowflake → Impostazioni utente → Token di accesso programmatici. Warehouse e database si possono "
                  "scegliere anche dopo con USE.");
    case DatabaseEngine::bigquery:
        return tr("Il file JSON di un service account con i ruoli BigQuery Job User e Data Viewer: resta su questo "
                  "computer, Pelmar ne legge la chiave per firmare l'accesso.");
    default: return {};
    }
}

QStringList ConnectionEditorModel::serverFooter() const
{
    QStringList texts;
    if (m_profile.sshHostID)
        texts << tr("Host e porta sono quelli raggiunti dal server SSH: per un database sulla stessa macchina usa "
                    "127.0.0.1.");
    if (m_profile.tls != TLSMode::disabled && !m_useSocket) {
        if (m_profile.engine == DatabaseEngine::mongodb)
            texts << tr("Certificato client e chiave (file PEM, chiave non cifrata) per i server che li chiedono; "
                        "senza password MongoDB entra con X.509. La CA sostituisce quelle del sistema nella verifica. "
                        "I file restano su questo computer.");
        else
            texts << tr("Certificato client e chiave (file PEM, chiave non cifrata) per i server che li chiedono. La "
                        "CA sostituisce quelle del sistema nella verifica. I file restano su questo computer.");
    }
    return texts;
}

QStringList ConnectionEditorModel::optionsFooter() const
{
    const bool keyValueOrDocument =
        m_profile.engine == DatabaseEngine::redis || m_profile.engine == DatabaseEngine::mongodb;
    QStringList texts;
    texts << tr("In sola lettura Pelmar rifiuta ogni istruzione che scrive, con ogni motore; su PostgreSQL, MySQL, "
                "MariaDB, SQLite e DuckDB la sessione è in sola lettura anche sul server.");
    if (normalizedProfile().isOnThisMac())
        texts << tr("È un database di questo computer: resta qui e non va sugli altri computer, dove lo stesso "
                    "indirizzo è un altro server o nessuno. Sincronizzalo se lo hai uguale anche lì (per esempio lo "
                    "stesso Docker sulla stessa porta).");
    if (!keyValueOrDocument)
        texts << tr("La cronologia resta solo su questo computer e le password scritte nelle istruzioni (CREATE "
                    "USER… PASSWORD) vengono mascherate. Disattivala per i database con dati sensibili nelle query.");
    // With no interval set, 60 seconds are assumed, which durationText turns into "1 minuto".
    const std::int64_t interval = m_app.settings().integer("monitorInterval").value_or(60);
    texts << tr("Monitorando, Pelmar prova la connessione ogni %1 (lo cambi in Impostazioni → Monitoraggio): se non "
                "risponde ricevi una notifica, e lo stato compare come pallino sulla scheda, nell'inspector e nella "
                "barra dei menu. Si attiva anche dal menu contestuale della scheda.")
                 .arg(durationText(interval));
    return texts;
}

QString ConnectionEditorModel::siteFooter() const
{
    const auto server = sshHost();
    const QString name = server ? qText(server->displayName()) : QString();
    if (!m_siteAccess)
        return tr("Facoltativo: un utente SFTP per i file di questo sito (per esempio nel gruppo www-data), diverso "
                  "dall'account SSH di %1.")
            .arg(name);
    return tr("Si apre con «Accedi via SFTP» (tasto destro sul database) e compare nel menu Sito della sezione File "
              "di %1. Utente vuoto: l'account SSH del server. Senza chiave scelta entra come nel terminale (agente "
              "SSH, chiavi di ~/.ssh); con una chiave scelta usa solo quella. Una chiave dell'agente vale su tutti i "
              "tuoi computer, un file di chiave solo dove esiste.")
        .arg(name);
}

QString ConnectionEditorModel::databasePrompt() const
{
    if (m_profile.engine == DatabaseEngine::postgresql)
        return QStringLiteral("postgres");
    if (m_profile.engine == DatabaseEngine::mongodb)
        return QStringLiteral("admin");
    return tr("nessuno");
}

QString ConnectionEditorModel::socketPlaceholder() const
{
    if (m_profile.engine == DatabaseEngine::postgresql)
        return QStringLiteral("/tmp/.s.PGSQL.5432");
    if (m_profile.engine == DatabaseEngine::redis)
        return QStringLiteral("/tmp/redis.sock");
    return QStringLiteral("/tmp/mysql.sock");
}

QString ConnectionEditorModel::portPlaceholder() const
{
    const auto port = defaultPort(m_profile.engine);
    return port ? QString::number(*port) : QString();
}

// Redis databases are numbered, but the profile keeps the number as text. "3" gives 3; an empty or
// non-numeric text gives 0. setRedisDatabaseIndex is the way back.
int ConnectionEditorModel::redisDatabaseIndex() const
{
    bool ok = false;
    const int index = qText(m_profile.database).toInt(&ok);
    return ok ? index : 0;
}

// An explicit choice wins. Without one, databases on this computer are left out of syncing and the
// others are included.
bool ConnectionEditorModel::syncsWithICloudChoice() const
{
    return m_profile.syncsWithICloud ? *m_profile.syncsWithICloud : !m_profile.isOnThisMac();
}

// Looks in three places in turn: the colours listed here, then the engine's brand colour, then a
// neutral grey. An engine in the first list therefore ignores its brand colour.
QString ConnectionEditorModel::engineColor(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql: return QStringLiteral("#33669E");
    case DatabaseEngine::mysql: return QStringLiteral("#00758F");
    case DatabaseEngine::mariadb: return QStringLiteral("#9E6645");
    case DatabaseEngine::sqlite: return QStringLiteral("#218CCC");
    case DatabaseEngine::redis: return QStringLiteral("#CC382E");
    case DatabaseEngine::mongodb: return QStringLiteral("#3D944D");
    default: break;
    }
    const auto hex = brandColorHex(engine);
    return hex ? qText(*hex) : QStringLiteral("#808080");
}

QString ConnectionEditorModel::badgeColor() const
{
    if (m_profile.color) {
        // Accepts the colour with or without the leading sign and with spaces around it: " 1a2b3c"
        // and "#1a2b3c" both give "#1A2B3C". Names such as "red" and short forms such as "#abc"
        // fail the pattern and fall through to the engine's colour.
        QString text = qText(*m_profile.color).trimmed();
        if (text.startsWith(QLatin1Char('#')))
            text.remove(0, 1);
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{6}$"));
        if (hex.match(text).hasMatch())
            return QLatin1Char('#') + text.toUpper();
    }
    return engineColor(m_profile.engine);
}

// The order of the tests matters. A newly picked picture shows even after a reset, while the reset
// flag hides the stored icon, which stays in the profile until the save.
bool ConnectionEditorModel::showsCustomIcon() const
{
    if (!m_pendingIcon.isEmpty())
        return true;
    if (m_removesIcon)
        return false;
    return m_profile.icon.has_value();
}

QString ConnectionEditorModel::shortenedPath(const std::string &path)
{
    const QString text = qText(path);
    const QString home = QDir::homePath();
    // The slash after the home folder keeps neighbours out: with home /home/u, "/home/u/a.db"
    // becomes "~/a.db" but "/home/u2/a.db" stays whole. This is for display; the profile keeps the
    // full path.
    if (!home.isEmpty() && home != QLatin1String("/") && (text == home || text.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + text.mid(home.size());
    return text;
}

// MARK: the tunnel choice

std::vector<ConnectionEditorModel::Choice> ConnectionEditorModel::sshChoices() const
{
    std::vector<Choice> choices;
    // The ids double as the tags chooseSSH receives. "Direct" has no id, and neither do the
    // separators, so an entry must be recognised as a separator by its third member and not by a
    // missing id.
    choices.push_back({tr("Questo computer"), thisMacID()});
    choices.push_back({tr("Diretto, senza SSH"), std::nullopt});
    const auto &hosts = m_app.library().hosts();
    if (!hosts.empty())
        choices.push_back({{}, std::nullopt, true});
    for (const SSHHostProfile &host : hosts)
        choices.push_back({qText(host.displayName()), host.id});
    choices.push_back({{}, std::nullopt, true});
    choices.push_back({tr("Nuovo server SSH"), newServerTag()});
    return choices;
}

// Uses the same tags as sshChoices, so the result marks the current entry. The server is tested
// first because isLocalChoice also answers true for an empty host once a server has been chosen,
// as m_isDirect is off then.
std::optional<Uuid> ConnectionEditorModel::sshSelection() const
{
    if (m_profile.sshHostID)
        return m_profile.sshHostID;
    if (isLocalChoice())
        return thisMacID();
    return std::nullopt;
}

void ConnectionEditorModel::chooseSSH(const std::optional<Uuid> &tag)
{
    // Compared before anything else, since the tag looks like an ordinary server id and would
    // otherwise be stored by the last branch.
    if (tag == newServerTag()) {
        // The choice stays as it is until the server editor saves the new server.
        emit newServerRequested();
        return;
    }
    ConnectionProfile next = m_profile;
    if (tag == thisMacID()) {
        next.sshHostID.reset();
        m_isDirect = false;
        // Asked after the SSH server has been removed, so the answer is about the host as this
        // computer sees it. A remote host is replaced by the loopback address, a local one is left
        // as typed.
        if (!next.isOnThisMac())
            next.host = "127.0.0.1";
    } else if (!tag) {
        next.sshHostID.reset();
        m_isDirect = true;
        if (next.isOnThisMac() && next.engine != DatabaseEngine::sqlite)
            next.host.clear();
    } else {
        next.sshHostID = tag;
        m_isDirect = false;
    }
    changeProfile(std::move(next));
}

// MARK: the form

QString ConnectionEditorModel::urlPlaceholder(DatabaseEngine engine)
{
    if (engine == DatabaseEngine::postgresql)
        return QStringLiteral("postgres://utente@host:5432/database");
    // An address of the chosen engine, in the form the URL reader takes back.
    ConnectionProfile sample;
    // Both a host and a file path are filled in, and ConnectionURL takes from the sample what the
    // engine's form of address needs. Building it there keeps the example in step with the reader.
    sample.engine = engine;
    sample.username = "utente";
    sample.host = "host";
    if (const auto port = defaultPort(engine))
        sample.port = *port;
    sample.database = engine == DatabaseEngine::redis ? "0" : "database";
    sample.filePath = engine == DatabaseEngine::duckdb ? "/percorso/file.duckdb" : "/percorso/file.db";
    const std::string url = ConnectionURL::string(sample);
    return QString::fromStdString(url.substr(0, url.find('?')));
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::generalRows() const
{
    std::vector<Row> rows;
    // Each row starts with a key, by which row() finds it again, followed by label, placeholder
    // and text where they are needed. Problem rows carry just the text.
    rows.push_back({QStringLiteral("general.icon"), {}, {}, {}});
    rows.push_back({QStringLiteral("general.url"), tr("URL"), urlPlaceholder(m_profile.engine)});
    if (m_urlProblem)
        rows.push_back({QStringLiteral("general.urlProblem"), {}, {}, *m_urlProblem});
    rows.push_back({QStringLiteral("general.name"), tr("Nome"), suggestedName()});
    rows.push_back({QStringLiteral("general.engine"), tr("Motore")});
    rows.push_back({QStringLiteral("general.environment"), tr("Ambiente")});
    return rows;
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::cloudRows() const
{
    const QString stored = tr("Salvato nel portachiavi di sistema");
    // When a token is already stored, the placeholder says so instead of giving the hint. An empty
    // field then does not look like a missing token.
    const auto token = [&](const QString &label, const QString &placeholder) {
        return Row{QStringLiteral("cloud.token"), label, m_hasStoredPassword ? stored : placeholder};
    };
    std::vector<Row> rows;
    switch (m_profile.engine) {
    case DatabaseEngine::libsql:
        rows.push_back(
            {QStringLiteral("cloud.host"), tr("URL del database"), QStringLiteral("libsql://negozio-utente.turso.io")});
        rows.push_back(token(tr("Token"), tr("Token del database")));
        break;
    case DatabaseEngine::d1:
        rows.push_back({QStringLiteral("cloud.host"), tr("Account ID"), tr("ID dell'account Cloudflare")});
        rows.push_back({QStringLiteral("cloud.d1Database"), tr("ID del database"),
                        QStringLiteral("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")});
        rows.push_back(token(tr("Token API"), tr("Con il permesso D1")));
        break;
    case DatabaseEngine::snowflake:
        rows.push_back({QStringLiteral("cloud.host"), tr("Account"), QStringLiteral("orgname-account")});
        rows.push_back({QStringLiteral("cloud.username"), tr("Utente")});
        rows.push_back(token(tr("Token di accesso"), QStringLiteral("Programmatic access token")));
        rows.push_back({QStringLiteral("cloud.database"), tr("Database"), tr("facoltativo")});
        rows.push_back({QStringLiteral("cloud.warehouse"), tr("Warehouse"), tr("facoltativo")});
        break;
    case DatabaseEngine::bigquery: {
        const bool hasKey = m_profile.filePath && !m_profile.filePath->empty();
        rows.push_back({QStringLiteral("cloud.keyFile"), tr("Chiave del service account"), tr("Nessun file"),
                        hasKey ? shortenedPath(*m_profile.filePath) : QString()});
        rows.push_back({QStringLiteral("cloud.host"), tr("Progetto"), tr("Quello della chiave")});
        rows.push_back({QStringLiteral("cloud.database"), tr("Dataset"), tr("facoltativo")});
        break;
    }
    default: break;
    }
    // BigQuery signs in with the key file, so there is no typed secret to store.
    if (m_profile.engine != DatabaseEngine::bigquery)
        rows.push_back({QStringLiteral("cloud.savesPassword"), tr("Salva nel portachiavi di sistema")});
    rows.push_back({QStringLiteral("test.database"), tr("Prova database")});
    return rows;
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::accessRows() const
{
    std::vector<Row> rows;
    if (m_profile.engine == DatabaseEngine::redis)
        rows.push_back({QStringLiteral("access.redisDatabase"), tr("Database")});
    else
        rows.push_back({QStringLiteral("access.database"), tr("Database"), databasePrompt()});
    rows.push_back({QStringLiteral("access.username"), tr("Utente"),
                    m_profile.engine == DatabaseEngine::redis ? QStringLiteral("default") : QString()});
    rows.push_back({QStringLiteral("access.password"), tr("Password"),
                    m_hasStoredPassword ? tr("Salvata nel portachiavi di sistema") : QString()});
    rows.push_back({QStringLiteral("access.savesPassword"), tr("Salva la password nel portachiavi di sistema")});
    if (m_profile.engine == DatabaseEngine::mongodb)
        rows.push_back(
            {QStringLiteral("access.authDatabase"), tr("Database di autenticazione"), QStringLiteral("admin")});
    rows.push_back({QStringLiteral("test.database"), tr("Prova database")});
    return rows;
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::serverRows() const
{
    std::vector<Row> rows;
    rows.push_back({QStringLiteral("server.ssh"), tr("Server")});
    if (const auto host = sshHost()) {
        rows.push_back({QStringLiteral("server.hostSummary"), qText(host->subtitle()), {}, tr("Modifica server")});
        rows.push_back({QStringLiteral("server.tunnelTest"), tr("Prova tunnel")});
    }
    const bool noServer = !m_profile.sshHostID;
    if (noServer && offersSocket(m_profile.engine))
        rows.push_back({QStringLiteral("server.kind"), tr("Collegamento")});
    // A socket has no host, port or TLS settings, so the section ends here and those rows are left
    // out.
    if (m_useSocket && noServer) {
        rows.push_back({QStringLiteral("server.socket"), tr("Socket"), socketPlaceholder()});
        return rows;
    }
    rows.push_back({QStringLiteral("server.host"), tr("Host"), QStringLiteral("127.0.0.1")});
    rows.push_back({QStringLiteral("server.port"), tr("Porta"), portPlaceholder()});
    if (const auto problem = portProblem())
        rows.push_back({QStringLiteral("server.portProblem"), {}, {}, *problem});
    rows.push_back({QStringLiteral("server.tls"), tr("TLS")});
    if (m_profile.tls != TLSMode::disabled) {
        const auto pem = [](const QString &key, const QString &label, const std::optional<std::string> &path) {
            return Row{key, label, tr("Nessuno"), path ? shortenedPath(*path) : QString()};
        };
        rows.push_back(
            pem(QStringLiteral("server.certificate"), tr("Certificato client"), m_profile.tlsCertificatePath));
        // The key belongs to the client certificate, so its row appears once a certificate is
        // chosen. The CA stands on its own and is offered in any TLS mode except disabled.
        if (m_profile.tlsCertificatePath)
            rows.push_back(pem(QStringLiteral("server.key"), tr("Chiave del certificato"), m_profile.tlsKeyPath));
        rows.push_back(pem(QStringLiteral("server.ca"), tr("Autorità (CA)"), m_profile.tlsCAPath));
    }
    return rows;
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::siteRows() const
{
    std::vector<Row> rows;
    rows.push_back({QStringLiteral("site.dedicated"), tr("Utente SFTP dedicato")});
    if (!m_siteAccess)
        return rows;
    rows.push_back({QStringLiteral("site.username"), tr("Utente"), tr("es. l'utente SFTP del sito")});
    rows.push_back(
        {QStringLiteral("site.key"), tr("Chiave privata"), tr("Come nel terminale"),
         m_siteAccess->identityFile ? qText(SSHKeyReference::displayName(*m_siteAccess->identityFile)) : QString()});
    rows.push_back({QStringLiteral("site.password"), tr("Password SFTP"), tr("Solo se l'utente la richiede")});
    rows.push_back({QStringLiteral("site.remoteFolder"), tr("Cartella sul server"), tr("Cartella di login")});
    rows.push_back({QStringLiteral("site.test"), tr("Prova SFTP")});
    // Unlike the rows above, this folder is not part of the server's record: it is a setting of
    // this computer, stored by applySiteAccess.
    rows.push_back({QStringLiteral("site.localFolder"), tr("Cartella sul computer"), tr("L'ultima aperta"),
                    m_siteLocalFolder ? shortenedPath(*m_siteLocalFolder) : QString()});
    return rows;
}

std::vector<ConnectionEditorModel::Row> ConnectionEditorModel::optionRows() const
{
    std::vector<Row> rows;
    rows.push_back({QStringLiteral("options.readOnly"), tr("Sola lettura")});
    rows.push_back({QStringLiteral("options.monitored"), tr("Monitora disponibilità")});
    if (m_profile.engine != DatabaseEngine::redis && m_profile.engine != DatabaseEngine::mongodb)
        rows.push_back({QStringLiteral("options.history"), tr("Salva la cronologia delle query")});
    // The same test as in optionsFooter, so this switch and the paragraph explaining it come and
    // go together.
    if (normalizedProfile().isOnThisMac())
        rows.push_back({QStringLiteral("options.sync"), tr("Sincronizza con il cloud")});
    return rows;
}

std::vector<ConnectionEditorModel::Section> ConnectionEditorModel::sections() const
{
    // The whole form is built anew from the current state on each call. A new condition therefore
    // needs no update step of its own, as long as whatever changes it emits changed().
    std::vector<Section> sections;
    Section general{QStringLiteral("general"), {}, generalRows(), {}};
    if (const QString help = productionHelp(); !help.isEmpty())
        general.footer << help;
    sections.push_back(general);
    switch (engineGroup(m_profile.engine)) {
    case EngineGroup::cloud:
        sections.push_back({QStringLiteral("cloud"), tr("Accesso"), cloudRows(), {cloudAccessHelp()}});
        break;
    case EngineGroup::file: {
        Section file{QStringLiteral("file"),
                     m_profile.engine == DatabaseEngine::duckdb ? tr("File DuckDB") : tr("File"),
                     {},
                     {}};
        const bool hasFile = m_profile.filePath && !m_profile.filePath->empty();
        file.rows.push_back({QStringLiteral("file.database"), tr("Database"), tr("Nessun file"),
                             hasFile ? shortenedPath(*m_profile.filePath) : QString()});
        if (m_fileProblem)
            file.rows.push_back({QStringLiteral("file.problem"), {}, {}, *m_fileProblem});
        file.rows.push_back({QStringLiteral("test.database"), tr("Prova database")});
        sections.push_back(file);
        break;
    }
    case EngineGroup::server:
        sections.push_back({QStringLiteral("access"), tr("Accesso"), accessRows(), {}});
        sections.push_back({QStringLiteral("server"), tr("Server"), serverRows(), serverFooter()});
        // Site logins live in a server's record, so this section needs a server that the library
        // really finds, not just an id in the profile.
        if (sshHost())
            sections.push_back({QStringLiteral("site"), tr("File del sito"), siteRows(), {siteFooter()}});
        break;
    }
    sections.push_back({QStringLiteral("options"), tr("Opzioni"), optionRows(), optionsFooter()});
    sections.push_back({QStringLiteral("notes"), tr("Note"), {{QStringLiteral("notes.text")}}, {}});
    return sections;
}

// Finds a row among those shown now: "server.port", for instance, gives nothing while a socket is
// in use. It returns a copy because the list built by sections() ends with this call.
std::optional<ConnectionEditorModel::Row> ConnectionEditorModel::row(const QString &key) const
{
    for (const Section &section : sections())
        for (const Row &row : section.rows)
            if (row.key == key)
                return row;
    return std::nullopt;
}

// MARK: the bar

QString ConnectionEditorModel::testAllTitle() const
{
    return sshHost() ? tr("Prova tutto") : tr("Prova connessione");
}

bool ConnectionEditorModel::canTestDatabase() const
{
    return !m_test.isRunning() && isComplete() && !portProblem();
}

// Stricter than canTestDatabase: the chain sets the tunnel and SFTP states as well, so none of the
// three tests may be under way.
bool ConnectionEditorModel::canTestAll() const
{
    return !m_test.isRunning() && !m_tunnelTest.isRunning() && !m_sftpTest.isRunning() && isComplete() &&
           !portProblem();
}

// Running tests do not prevent a save; an unfinished save does, so a second press cannot start
// another one.
bool ConnectionEditorModel::canSave() const
{
    return isComplete() && !portProblem() && !m_saving;
}

std::optional<DatabaseEngine> ConnectionEditorModel::detectedMismatch() const
{
    // m_testedEngine outlives the test that set it. Asking for a success first keeps an old
    // finding from showing beside an idle, running or failed test.
    if (m_test.kind != TestState::Kind::success || !m_testedEngine)
        return std::nullopt;
    return mysqlFamilyCorrection(m_profile.engine, *m_testedEngine);
}

QString ConnectionEditorModel::mismatchText() const
{
    const auto detected = detectedMismatch();
    if (!detected)
        return {};
    return tr("Il server è %1, non %2").arg(qText(displayName(*detected)), qText(displayName(m_profile.engine)));
}

QString ConnectionEditorModel::useDetectedTitle() const
{
    const auto detected = detectedMismatch();
    return detected ? tr("Usa %1").arg(qText(displayName(*detected))) : QString();
}

// MARK: editing

void ConnectionEditorModel::changeProfile(ConnectionProfile next)
{
    // The setters that alter the profile arrive here through update(). Comparing the old profile
    // with the new one decides which earlier results no longer hold, so each setter need not know
    // about them.
    const ConnectionProfile before = m_profile;
    m_profile = std::move(next);
    if (m_profile.engine != before.engine) {
        // Counting up makes a test still running for the former engine drop its result when it
        // ends; setting the state alone would let that result appear later.
        ++m_databaseGeneration;
        m_test = TestState::idle();
    }
    const bool addressChanged = m_profile.host != before.host || m_profile.port != before.port ||
                                m_profile.socketPath != before.socketPath || m_profile.sshHostID != before.sshHostID;
    // An answer still on its way would belong to the old address but show beside the new one.
    if (addressChanged)
        dropRunningDatabaseTest();
    // A failure of an earlier address goes: beside the problem of the new one it would read as
    // its cause. A passed test stays until the engine changes.
    const bool loginChanged = addressChanged || m_profile.username != before.username ||
                              m_profile.database != before.database || m_profile.tls != before.tls ||
                              m_profile.authDatabase != before.authDatabase || m_profile.filePath != before.filePath ||
                              m_profile.tlsFiles() != before.tlsFiles();
    if (loginChanged)
        clearStaleFailure();
    // The user agreed to a duplicate of the former name. A new name needs its own warning, and the
    // text of the last one no longer applies.
    if (m_warnedDuplicate && m_profile.name != before.name) {
        m_warnedDuplicate.reset();
        m_saveProblem.reset();
    }
    // A tunnel result speaks for the server it was made with. The chain is stopped too, or "test
    // all" would go on to the database although the tunnel it waited for was to another server.
    if (m_profile.sshHostID != before.sshHostID) {
        ++m_tunnelGeneration;
        m_chainWaitsForTunnel = false;
        m_tunnelTest = TestState::idle();
        m_sftpTest = TestState::idle();
    }
    emit changed();
    // Someone may paste a whole address into the host field. It is moved to the URL text and taken
    // apart by applyURL, which calls this method again with the parsed profile. If it cannot be
    // parsed, the text stays in the host field and the URL problem explains why.
    if (m_profile.host != before.host && ConnectionURL::detectEngine(m_profile.host)) {
        m_urlText = qText(m_profile.host);
        applyURL();
    }
}

void ConnectionEditorModel::dropRunningDatabaseTest()
{
    if (!m_test.isRunning())
        return;
    // The task itself is not stopped: it finishes, closes its connection and finds its number out
    // of date.
    ++m_databaseGeneration;
    m_test = TestState::idle();
}

void ConnectionEditorModel::update(const std::function<void(ConnectionProfile &)> &change)
{
    // The change is made on a copy. Writing straight to m_profile would leave changeProfile
    // nothing to compare with, and outdated test results would stay.
    ConnectionProfile next = m_profile;
    change(next);
    changeProfile(std::move(next));
}

void ConnectionEditorModel::setName(const QString &name)
{
    update([&](ConnectionProfile &p) { p.name = stdText(name); });
}

void ConnectionEditorModel::setEngine(DatabaseEngine engine)
{
    update([&](ConnectionProfile &p) { p.engine = engine; });
}

void ConnectionEditorModel::setEnvironment(ConnectionEnvironment environment)
{
    update([&](ConnectionProfile &p) { p.environment = environment; });
}

void ConnectionEditorModel::setHost(const QString &host)
{
    update([&](ConnectionProfile &p) { p.host = stdText(host); });
}

void ConnectionEditorModel::setPortText(const QString &text)
{
    // Characters that are not digits are dropped, so "54 32" becomes "5432" and "abc" becomes an
    // empty field. The digits are also kept as text, because a number too large for the port would
    // otherwise disappear without portProblem noticing.
    QString digits;
    for (const QChar c : text)
        if (c.isDigit())
            digits += c;
    m_portText = digits;
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    update([&](ConnectionProfile &p) {
        if (ok && !digits.isEmpty())
            p.port = value;
        else
            p.port.reset();
    });
}

void ConnectionEditorModel::setUseSocket(bool useSocket)
{
    // This choice is not part of the profile, so changeProfile would not see it. The running test
    // is dropped and the form refreshed by hand.
    m_useSocket = useSocket;
    dropRunningDatabaseTest();
    emit changed();
}

void ConnectionEditorModel::setSocketPath(const QString &path)
{
    update([&](ConnectionProfile &p) { p.socketPath = stdText(path); });
}

void ConnectionEditorModel::setUsername(const QString &username)
{
    update([&](ConnectionProfile &p) { p.username = stdText(username); });
}

void ConnectionEditorModel::setDatabase(const QString &database)
{
    update([&](ConnectionProfile &p) { p.database = stdText(database); });
}

void ConnectionEditorModel::setRedisDatabaseIndex(int index)
{
    update([&](ConnectionProfile &p) { p.database = std::to_string(index); });
}

void ConnectionEditorModel::setAuthDatabase(const QString &database)
{
    update([&](ConnectionProfile &p) { p.authDatabase = stdText(database); });
}

void ConnectionEditorModel::setPassword(const QString &password)
{
    // The password is kept outside the profile, so the stale failure is cleared here; otherwise a
    // refused login would still be shown after a new password was typed.
    m_password = password;
    clearStaleFailure();
    emit changed();
}

void ConnectionEditorModel::clearStaleFailure()
{
    if (m_test.kind == TestState::Kind::failure)
        m_test = TestState::idle();
}

QString ConnectionEditorModel::testFailureText(const OpenError &error)
{
    // Goes from the particular to the general: a refused login with the server's message, then
    // another error reported by the database, and last everything else, such as a network failure,
    // with its own text and no lead.
    const QString text = qText(errorMessage(error.text()));
    // The server's own words (often English) after an Italian lead that says what happened.
    if (const auto refused = WorkspaceModel::credentialProblem(error); refused && refused->message)
        return tr("Il server ha rifiutato utente o password: ") + *refused->message;
    if (const SessionError *session = error.sessionError(); session && session->databaseError())
        return tr("Il server ha rifiutato la connessione: ") + text;
    return text;
}

std::optional<QString> ConnectionEditorModel::duplicateName() const
{
    // The normalized profile gives a blank name field its suggested name, so two connections left
    // unnamed on the same host are also noticed. The record being edited is skipped by its id.
    const ConnectionProfile p = normalizedProfile();
    const std::string folded = searchFolded(p.displayName());
    for (const auto &other : m_app.library().connections())
        if (other.id != p.id && searchFolded(other.displayName()) == folded)
            return qText(other.displayName());
    return std::nullopt;
}

void ConnectionEditorModel::setSavesPassword(bool saves)
{
    update([&](ConnectionProfile &p) { p.savesPassword = saves; });
}

void ConnectionEditorModel::setTLS(TLSMode mode)
{
    update([&](ConnectionProfile &p) { p.tls = mode; });
}

void ConnectionEditorModel::setCertificatePath(const std::optional<std::string> &path)
{
    update([&](ConnectionProfile &p) { p.tlsCertificatePath = path; });
}

void ConnectionEditorModel::setKeyPath(const std::optional<std::string> &path)
{
    update([&](ConnectionProfile &p) { p.tlsKeyPath = path; });
}

void ConnectionEditorModel::setCAPath(const std::optional<std::string> &path)
{
    update([&](ConnectionProfile &p) { p.tlsCAPath = path; });
}

void ConnectionEditorModel::setFilePath(const std::optional<std::string> &path)
{
    // The problem concerned the file tried before and says nothing about the new one.
    m_fileProblem.reset();
    update([&](ConnectionProfile &p) { p.filePath = path; });
}

void ConnectionEditorModel::setMonitored(bool monitored)
{
    update([&](ConnectionProfile &p) { p.isMonitored = monitored; });
}

void ConnectionEditorModel::setReadOnly(bool readOnly)
{
    update([&](ConnectionProfile &p) { p.isReadOnly = readOnly; });
}

void ConnectionEditorModel::setKeepsHistory(bool keeps)
{
    update([&](ConnectionProfile &p) { p.setEffectiveKeepsHistory(keeps); });
}

void ConnectionEditorModel::setSyncsWithICloud(bool syncs)
{
    update([&](ConnectionProfile &p) { p.syncsWithICloud = syncs; });
}

void ConnectionEditorModel::setNotes(const QString &notes)
{
    update([&](ConnectionProfile &p) { p.notes = stdText(notes); });
}

void ConnectionEditorModel::setBadgeColor(const QString &hex)
{
    update([&](ConnectionProfile &p) {
        // An empty text removes the user's colour, and badgeColor then falls back to the engine's.
        if (hex.isEmpty())
            p.color.reset();
        else
            p.color = stdText(hex.toUpper());
    });
}

void ConnectionEditorModel::setPendingIcon(const QByteArray &png)
{
    m_pendingIcon = png;
    // A name kept here means the picture is already on disk, and save() would not write it again.
    // A new picture has to be written.
    m_writtenIcon.reset();
    emit changed();
}

void ConnectionEditorModel::resetAppearance()
{
    m_pendingIcon.clear();
    m_writtenIcon.reset();
    // Nothing is deleted yet. finishSave acts on this flag, so closing the editor without saving
    // keeps the old icon. update() emits changed(), so the method needs no emit of its own.
    m_removesIcon = true;
    update([](ConnectionProfile &p) { p.color.reset(); });
}

void ConnectionEditorModel::setUrlText(const QString &text)
{
    // The text is merely held until applyURL, so a half-typed address is not reported as an error.
    m_urlText = text;
    emit changed();
}

void ConnectionEditorModel::applyURL()
{
    auto parsed = ConnectionURL::parse(stdText(m_urlText));
    if (!parsed) {
        // The profile and the typed text are left alone on failure, so the address can be
        // corrected in place.
        m_urlProblem = qText(parsed.error().errorDescription());
        emit changed();
        return;
    }
    const ConnectionURL &url = parsed.value();
    ConnectionProfile next = m_profile;
    url.apply(next);
    if (!isLocalHostName(next.host) || (next.socketPath && !next.socketPath->empty()))
        next.sshHostID.reset();
    // The port text, the socket choice and m_isDirect live outside the profile and must follow it
    // here. Without this the form would still show the former port.
    m_portText = next.port ? QString::number(*next.port) : QString();
    m_useSocket = next.socketPath && !next.socketPath->empty();
    // The password goes to the masked field only, never into the profile.
    if (url.password)
        m_password = qText(*url.password);
    m_isDirect = next.isExternal();
    // Cleared before changeProfile, whose changed() signal then redraws the form with the URL
    // field already empty.
    m_urlText.clear();
    m_urlProblem.reset();
    changeProfile(std::move(next));
}

void ConnectionEditorModel::createDatabaseFile(const std::string &path)
{
    m_fileProblem.reset();
    // For the other engines the path is just remembered and nothing is created on disk here.
    if (m_profile.engine != DatabaseEngine::sqlite) {
        setFilePath(path);
        return;
    }
    const int generation = ++m_saveGeneration;
    runTask(
        this,
        [path]() -> std::optional<QString> {
            // O_EXCL makes checking and creating one step: a file that appears in between makes
            // the call fail instead of being opened. The mode is further limited by the process's
            // umask.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return std::nullopt;
            }
            // Saved at once because the stat() below may overwrite errno, and the message at the
            // end needs the first error.
            const int error = errno;
            struct stat info {};
            if (error == EEXIST && ::stat(path.c_str(), &info) == 0) {
                // SQLite treats a file of zero bytes as a new, empty database, so such a file is
                // as good as one just created. A folder or a device does not pass the S_ISREG
                // test.
                if (S_ISREG(info.st_mode) && info.st_size == 0)
                    return std::nullopt;
                // A file that holds data is never emptied: it may be someone's database.
                return tr("«%1» esiste già e non è vuoto: Pelmar non lo sostituisce. Per aprirlo usa «Scegli».")
                    .arg(qText(std::filesystem::path(path).filename().string()));
            }
            return tr("Impossibile creare il database: %1.").arg(qText(std::strerror(error)));
        },
        [this, path, generation](std::optional<QString> problem) {
            // close() counts this number up, so a file created after the editor was closed does
            // not change the profile any more.
            if (generation != m_saveGeneration)
                return;
            if (problem) {
                m_fileProblem = problem;
                emit changed();
                return;
            }
            setFilePath(path);
        });
}

// MARK: the site login

void ConnectionEditorModel::setDedicatedSiteUser(bool on)
{
    // Turning it on twice keeps the login already there. A new one gets a random id, which later
    // names its password and its local folder. Turning it off forgets the login in the editor; the
    // server's record is not touched here.
    if (on && !m_siteAccess)
        m_siteAccess = SSHFileAccess{Uuid::random(), m_profile.displayName(), {}, {}, {}};
    else if (!on)
        m_siteAccess.reset();
    m_sftpTest = TestState::idle();
    emit changed();
}

void ConnectionEditorModel::setSiteUsername(const QString &username)
{
    // Without a dedicated login there is nothing to fill in, so the call has no effect.
    if (!m_siteAccess)
        return;
    m_siteAccess->username = stdText(username);
    m_sftpTest = TestState::idle();
    emit changed();
}

void ConnectionEditorModel::setSiteIdentityFile(const std::optional<std::string> &key)
{
    if (!m_siteAccess)
        return;
    m_siteAccess->identityFile = key;
    m_sftpTest = TestState::idle();
    emit changed();
}

void ConnectionEditorModel::setSitePassword(const QString &password)
{
    // Held apart from the site login, which becomes part of the server's record. testSFTP offers
    // it to the login prompt and applySiteAccess may put it into the keychain.
    m_sitePassword = password;
    emit changed();
}

void ConnectionEditorModel::setSiteRemoteFolder(const QString &folder)
{
    if (!m_siteAccess)
        return;
    // An empty field means the login's own folder, so the value is removed instead of storing an
    // empty path.
    if (folder.isEmpty())
        m_siteAccess->remoteFolder.reset();
    else
        m_siteAccess->remoteFolder = stdText(folder);
    m_sftpTest = TestState::idle();
    emit changed();
}

void ConnectionEditorModel::setSiteLocalFolder(const std::optional<std::string> &folder)
{
    m_siteLocalFolder = folder;
    emit changed();
}

// MARK: the key menu

void ConnectionEditorModel::loadAgentKeys()
{
    auto list = m_services.agentKeys ? m_services.agentKeys : [] { return AgentKeys::list(); };
    runTask(this, std::move(list), [this](std::vector<AgentKeys::Key> keys) {
        m_agentKeys = std::move(keys);
        // Tells an agent without keys from one that has not answered yet; the empty list looks the
        // same in both cases.
        m_agentKeysLoaded = true;
        emit changed();
    });
}

// MARK: tests

void ConnectionEditorModel::startTest()
{
    // Checked again here and not just in the button's state: the tunnel's chain also calls this
    // method, and the fields may have changed while the tunnel was being tested.
    if (!isComplete() || portProblem())
        return;
    const ConnectionProfile profile = normalizedProfile();
    const auto host = m_app.library().host(profile.sshHostID);
    // An empty field passes no password at all, which is different from passing an empty one.
    startDatabaseTest(profile, host, m_password.isEmpty() ? std::nullopt : std::optional<std::string>(stdText(m_password)));
}

// Opens a real connection in a task, notes version and engine, and closes it again. Each start
// takes a new generation number, and a result is shown just if its number is still the latest. The
// task works on copies, so edits made meanwhile do not reach it.
void ConnectionEditorModel::startDatabaseTest(const ConnectionProfile &profile,
                                              const std::optional<SSHHostProfile> &host,
                                              const std::optional<std::string> &password)
{
    m_closed = false;
    m_test = TestState::running();
    const int generation = ++m_databaseGeneration;
    emit changed();
    OpenerServices services;
    const Keychain keychain = m_app.keychain();
    // The lambda holds its own copy of the keychain, so it can still read after the editor has
    // been closed.
    services.readSecret = [keychain](const KeychainItem &item) { return keychain.read(item); };
    services.manager = &manager();
    runTask(
        this,
        [profile, host, password, services]() -> DatabaseOutcome {
            auto opened = ConnectionOpener::open(profile, host, password, services);
            if (!opened)
                return {false, testFailureText(opened.error()), profile.engine};
            const auto &session = opened.value()->session();
            // Version and engine are read while the session is still open. The engine is what the
            // server turned out to be, from which detectedMismatch can tell MySQL and MariaDB
            // apart.
            DatabaseOutcome outcome{true, qText(session->serverVersion()), session->engine()};
            // Closed before the result is shown, also when nobody waits for it any more.
            opened.value()->close();
            return outcome;
        },
        [this, generation](DatabaseOutcome outcome) {
            if (generation != m_databaseGeneration)
                return;
            if (outcome.opened) {
                m_testedEngine = outcome.engine;
                m_test = TestState::success(outcome.text);
            } else {
                m_test = TestState::failure(outcome.text);
            }
            emit changed();
        });
}

void ConnectionEditorModel::testTunnel()
{
    const auto host = sshHost();
    if (!host || m_tunnelTest.isRunning())
        return;
    m_closed = false;
    m_tunnelTest = TestState::running();
    const int generation = ++m_tunnelGeneration;
    emit changed();
    // On a master of the test's own: a live login of the server proves nothing of it, and the
    // server's master with its sessions is left alone.
    const std::shared_ptr<SSHMaster> master = manager().testMaster(*host);
    // Kept so that close() can break off a login that is still waiting.
    m_tunnelMaster = master;
    runTask(
        this,
        [master]() -> TestState {
            auto output = master->run("uname -sr; hostname", std::nullopt, std::chrono::seconds(20));
            // Called before the result is looked at, so the login ends after a failure as well as
            // after a success.
            master->disconnect();
            if (!output)
                return TestState::failure(qText(errorMessage(output.error())));
            // The shell reports the status of the last command, so this is the status of hostname,
            // not of uname.
            if (output.value().status != 0)
                return TestState::failure(qText(output.value().message()));
            return TestState::success(HostEditorModel::testResultText(output.value().text()));
        },
        [this, generation, master](TestState result) {
            // Done before the generation check, so the master is released even when its result is
            // dropped. The comparison protects a newer test, which may have stored its own master
            // meanwhile.
            if (m_tunnelMaster == master)
                m_tunnelMaster.reset();
            if (generation != m_tunnelGeneration)
                return;
            m_tunnelTest = std::move(result);
            if (m_chainWaitsForTunnel) {
                // Cleared first, so the chain runs once and a later tunnel test stays on its own.
                m_chainWaitsForTunnel = false;
                const bool passed = m_tunnelTest.kind == TestState::Kind::success;
                if (!passed) {
                    // Without the tunnel the SFTP test cannot succeed either, so its row gives the
                    // reason instead of staying silent. With no site login there is no row to
                    // explain.
                    m_sftpTest = siteAccessForBrowsing() ? TestState::failure(tr("Prima deve funzionare il tunnel."))
                                                         : TestState::idle();
                } else {
                    m_sftpTest = TestState::idle();
                    // The database and SFTP tests are started one after the other but do not wait
                    // for each other. Each one checks its own preconditions again.
                    startTest();
                    if (siteAccessForBrowsing())
                        testSFTP();
                }
            }
            emit changed();
        });
}

void ConnectionEditorModel::serverSaved(const SSHHostProfile &saved, bool created)
{
    if (created) {
        // Completes the "new server" entry of the tunnel menu: chooseSSH left the selection alone
        // until the server existed, and now it is chosen like any other.
        chooseSSH(saved.id);
        return;
    }
    // The last result was reached through the server's former settings and no longer tells whether
    // the connection works.
    m_test = TestState::idle();
    emit changed();
}

void ConnectionEditorModel::testAll()
{
    if (!canTestAll())
        return;
    // Without an SSH server there is no tunnel and no site login, so the database test is all
    // there is.
    if (!sshHost()) {
        startTest();
        return;
    }
    // Set before the tunnel test starts, because its completion reads this flag to decide whether
    // to go on.
    m_chainWaitsForTunnel = true;
    testTunnel();
    // The SFTP leg waits for the SFTP client; the row says so.
}

void ConnectionEditorModel::testSFTP()
{
    const auto host = sshHost();
    const auto access = siteAccessForBrowsing();
    if (!host || !access || m_sftpTest.isRunning())
        return;
    m_closed = false;
    m_sftpTest = TestState::running();
    const int generation = ++m_sftpGeneration;
    emit changed();
    const SSHHostProfile server = *host;
    const SSHFileAccess login = *access;
    // The server's record with the site login put in place of its own account. Its id is the one
    // under which the password is offered and later withdrawn.
    const SSHHostProfile loginHost = server.forFileAccess(login);
    // The password typed for the site's login answers OpenSSH's prompt from memory; nothing reaches
    // the secret store before the save.
    if (loginHost.fileLogin) {
        // A password offered for another login, for example before the server was changed, is
        // withdrawn first. At most one offer is remembered, and close() could not take back a
        // forgotten one.
        if (m_offeredSite && *m_offeredSite != loginHost.id)
            m_app.askpassAnswers().withdrawEdited(*m_offeredSite);
        m_app.askpassAnswers().offerEdited(
            loginHost, m_sitePassword.isEmpty() ? std::nullopt : std::optional<std::string>(stdText(m_sitePassword)));
        m_offeredSite = loginHost.id;
    }
    // A master of its own for this login: a success then comes from the site's user and not from a
    // connection the server already has open.
    const std::shared_ptr<SSHMaster> master = manager().testMaster(loginHost);
    m_sftpMaster = master;
    runTask(this, [master, server, login] { return runSFTPLoginTest(master, server, login); },
            [this, generation, master](TestState result) {
                // As in testTunnel, the master is released before the check of the generation, and
                // just if no newer test has replaced it.
                if (m_sftpMaster == master)
                    m_sftpMaster.reset();
                if (generation != m_sftpGeneration)
                    return;
                m_sftpTest = std::move(result);
                emit changed();
            });
}

void ConnectionEditorModel::useDetectedEngine(DatabaseEngine engine)
{
    // Goes through changeProfile like a manual choice, which sets the test back to idle; the
    // mismatch text disappears with it.
    setEngine(engine);
}

// MARK: saving

void ConnectionEditorModel::save()
{
    // Repeats the button's condition, so a call from elsewhere cannot start a second save or store
    // an incomplete profile.
    if (!canSave())
        return;
    // A name another connection has already: said once; pressing again saves it as it is.
    if (const auto twin = duplicateName(); twin && m_warnedDuplicate != twin) {
        // Remembers the name warned about. A second press with the same twin passes the test
        // above, while changeProfile forgets it as soon as the name is edited.
        m_warnedDuplicate = twin;
        m_saveProblem = tr("Un altro database si chiama già «%1» e non si distinguerebbero: cambia il nome, o "
                           "premi di nuovo «%2» per salvarlo così.")
                            .arg(*twin, saveTitle());
        emit changed();
        return;
    }
    m_closed = false;
    m_saving = true;
    m_saveProblem.reset();
    emit changed();
    // Fixed at this moment and carried through the task to finishSave, so changes typed in the
    // profile's fields while the keychain is busy are not half included.
    ConnectionProfile p = normalizedProfile();
    const Keychain keychain = m_app.keychain();
    const KeychainItem item = KeychainItem::connectionPassword(p.id);
    // There are three cases. A typed password is stored; a cleared switch removes the stored one;
    // a set switch with an empty field changes nothing, so the password saved earlier survives an
    // edit of other fields.
    const bool writesPassword = p.savesPassword && !m_password.isEmpty();
    const bool removesPassword = !p.savesPassword;
    const std::string password = stdText(m_password);
    // If a former attempt wrote the icon but the record could not be stored, the file is still
    // there and is not written a second time.
    const QByteArray icon = m_writtenIcon ? QByteArray() : m_pendingIcon;
    const std::filesystem::path folder = iconsFolder();
    const int generation = ++m_saveGeneration;

    // What the slow part of the save reports: a problem stops everything before the library is
    // touched, and iconName is set when a new picture was written.
    struct Outcome {
        std::optional<QString> problem;
        std::optional<std::string> iconName;
    };
    runTask(
        this,
        [keychain, item, writesPassword, removesPassword, password, icon, folder, id = p.id]() -> Outcome {
            Outcome outcome;
            // A queued store reports its failures later: reading the item back tells what was stored.
            if (writesPassword) {
                auto saved = keychain.save(password, item);
                if (!saved)
                    return {qText(errorMessage(saved.error())), {}};
                if (keychain.read(item) != password)
                    return {tr("La password non è stata salvata nel portachiavi di sistema."), {}};
            } else if (removesPassword) {
                auto removed = keychain.remove(item);
                if (!removed)
                    return {qText(errorMessage(removed.error())), {}};
                if (keychain.read(item))
                    return {tr("La password salvata non è stata tolta dal portachiavi di sistema."), {}};
            }
            // Comes after the keychain, so a password that could not be stored does not leave an
            // icon file behind.
            if (!icon.isEmpty()) {
                // A fresh name for each picture, the connection's id plus eight random characters.
                // The old file is not overwritten and remains valid should the record fail to be
                // stored.
                const std::string name = id.text() + "-" + Uuid::random().text().substr(0, 8) + ".png";
                if (AppPaths::createFolder(folder) &&
                    AppPaths::writeFileAtomically(folder / name, std::string_view(icon.constData(), icon.size())))
                    outcome.iconName = name;
            }
            return outcome;
        },
        [this, generation, p](Outcome outcome) mutable {
            if (generation != m_saveGeneration)
                return;
            if (outcome.problem) {
                // Makes the save button available again for another attempt; the library has not
                // been changed.
                m_saving = false;
                m_saveProblem = outcome.problem;
                emit changed();
                return;
            }
            if (outcome.iconName) {
                // Kept in the model and not just passed on, so that a repeated save after a
                // library failure uses the same file.
                m_writtenIcon = outcome.iconName;
                m_pendingIcon.clear();
            }
            finishSave(std::move(p), m_writtenIcon);
        });
}

void ConnectionEditorModel::applySiteAccess(ConnectionProfile &p)
{
    auto server = m_app.library().host(p.sshHostID);
    const auto access = siteAccessForBrowsing();
    if (server && access) {
        SSHFileAccess stored = *access;
        if (stored.name.empty())
            stored.name = p.displayName();
        // A login is recognised by its id: an existing one is replaced in place, a new one is
        // added at the end. Renaming it therefore does not create a second entry.
        const auto found = std::find_if(server->fileAccesses.begin(), server->fileAccesses.end(),
                                        [&](const SSHFileAccess &a) { return a.id == stored.id; });
        if (found != server->fileAccesses.end())
            *found = stored;
        else
            server->fileAccesses.push_back(stored);
        m_app.library().saveHost(*server);
        // The secret store reports its own failures to the user (its queue's failure handler); a
        // folder that could not be written is kept for this run and in the settings' lastProblem().
        if (server->savesPassword && !m_sitePassword.isEmpty() && !stored.username.empty())
            (void)m_app.keychain().save(stdText(m_sitePassword), KeychainItem::sshPassword(stored.id));
        // The folder goes into the settings and not into the server's record, since a path is
        // meaningful just on this computer. With none chosen the entry is removed.
        const std::string key = stdText(localDefaultKey(stored.id));
        if (m_siteLocalFolder)
            (void)m_app.settings().set(key, *m_siteLocalFolder);
        else
            (void)m_app.settings().remove(key);
        p.fileAccessID = stored.id;
    } else if (!m_siteAccess) {
        // The dedicated user was switched off, so the link is dropped. If a login exists but the
        // server was not found, neither branch runs and the stored link stays.
        p.fileAccessID.reset();
    }
}

// The second half of the save, after the keychain and the icon file. It merges the edits with the
// record as it is now, stores server and connection, and removes the old icon once nothing needs
// it. Only when the library reports no problem does the editor count as finished.
void ConnectionEditorModel::finishSave(ConnectionProfile p, std::optional<std::string> writtenIcon)
{
    LibraryStore &library = m_app.library();
    // Taken before the save, as the record will name the new icon afterwards. The store is asked
    // first because another editor may have changed the icon meanwhile.
    const std::optional<std::string> previousIcon = library.connection(p.id) ? library.connection(p.id)->icon : p.icon;
    if (writtenIcon)
        p.icon = writtenIcon;
    else if (m_removesIcon)
        p.icon.reset();

    // A change of the file made outside is read first, so that this edit lands on it.
    library.reloadIfChangedOutside();
    // Another editor, a star or a connection may have changed the record since this editor opened:
    // only the fields changed here are written over it.
    bool overlapped = false;
    // A comparison of three versions: the record as this editor opened it, as it was edited, and
    // as it is stored now. A new connection has no stored version to merge with.
    if (!m_isNew)
        if (const auto stored = library.connection(p.id))
            p = ConnectionProfile::withEditsOnto(m_opened, p, *stored, &overlapped);
    // The store keeps its last problem: it is set aside so that this write's own outcome shows.
    const auto issueBefore = library.loadIssue();
    library.setLoadIssue(std::nullopt);
    library.batch([&] {
        // Must come before saveConnection, because it sets the fileAccessID that is stored with
        // the connection.
        applySiteAccess(p);
        library.saveConnection(p);
    });
    if (const auto issue = library.loadIssue()) {
        // The editor stays open with everything typed, and the old icon file is not touched, since
        // the stored record may still name it.
        m_saving = false;
        m_saveProblem = qText(*issue);
        emit changed();
        return;
    }
    // If the edits overlapped with someone else's, the user is told so; otherwise the problem set
    // aside above is put back.
    library.setLoadIssue(overlapped ? std::optional<std::string>(editsOverlapText(p.displayName())) : issueBefore);
    // The next save from this editor has to compare with what was just stored. With the old base
    // it would take these edits for new ones again.
    m_opened = p;

    // The old icon file goes only once the record that no longer names it is stored.
    if (previousIcon && previousIcon != p.icon && LibraryStore::isPlainFileName(*previousIcon)) {
        // Several connections may name the same icon file, for example after a copy, so it is
        // removed just when none of them uses it any more.
        const bool stillNamed = std::any_of(library.connections().begin(), library.connections().end(),
                                            [&](const ConnectionProfile &c) { return c.icon == previousIcon; });
        if (!stillNamed) {
            std::error_code error;
            // The overload with an error code does not throw. A failure leaves an unused file
            // behind and does not undo a save that has already succeeded.
            std::filesystem::remove(iconsFolder() / *previousIcon, error);
        }
    }
    m_saving = false;
    m_finished = true;
    // Called before finished() is emitted, so the receiver has the stored profile by the time the
    // editor is reported as done.
    if (m_onSave)
        m_onSave(p);
    emit changed();
    emit finished();
}

} // namespace pelmar::app
