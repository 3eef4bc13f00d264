// The link dispatch, the key lookup, the file sniff and the confirmation texts.
#include "app/links/app_links.h"

#include <QUrl>
#include <QUrlQuery>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>
#include <map>
#include <variant>

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/task.h"
#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/links/incoming_link.h"
#include "core/paths/app_paths.h"
#include "sync/shares/sealed_share_file.h"

namespace pelmar::app {

namespace {

// The split that the rest of the file relies on: a SQLite or DuckDB profile is described by its
// file path, while the others have a host or socket, a user and a TLS mode. quickProfile(),
// defaultName() and confirmationDetails() branch on it.
bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

// Outside text with its invisible characters written out ("\\u{202E}"): a bidi override or a
// zero-width space in a link must not reorder or hide what the confirmation says.
QString revealed(const std::string &text)
{
    const QString value = QString::fromStdString(text);
    QString out;
    for (const char32_t c : value.toUcs4()) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Format || category == QChar::Other_Control ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            out += QStringLiteral("\\u{%1}").arg(QString::number(static_cast<uint>(c), 16).toUpper());
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

// The marks show where outside text starts and ends, so words inside a name do not read on into
// the sentence around it.
QString quoted(const std::string &text)
{
    return QStringLiteral("«") + revealed(text) + QStringLiteral("»");
}

// A link's SQL set apart from the lines above it: each of its lines behind a bar, so that none can
// pass for a line of the address ("Server: …"), its invisible characters written out, and at most
// 400 characters and 12 lines of it.
QString quotedSQL(const std::string &sql)
{
    QString text = QString::fromStdString(sql);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\t'), QStringLiteral("    "));
    bool cut = text.size() > 400;
    if (cut)
        text = text.left(400);
    QStringList shown = text.split(QLatin1Char('\n'));
    if (shown.size() > 12) {
        shown = shown.mid(0, 12);
        cut = true;
    }
    QStringList lines;
    for (const QString &line : shown)
        lines << QStringLiteral("│ ") + revealed(line.toStdString());
    // back() has a line to work on even for an empty text, since split() then still gives one
    // empty element.
    if (cut)
        lines.back() += QStringLiteral("…");
    return lines.join(QLatin1Char('\n'));
}

// The host as the address names it: a name in another script in its ASCII (punycode) form, so
// that a look-alike of a known name cannot pass for it.
QString hostAsNamed(const std::string &host)
{
    const QString name = QString::fromStdString(host);
    // toAce() gives an empty result for a name that is not a valid host. The text is then shown as
    // written, with its invisible characters spelled out. For example "münchen.example" is shown
    // as "xn--mnchen-3ya.example".
    const QByteArray ace = QUrl::toAce(name);
    return ace.isEmpty() ? revealed(host) : revealed(ace.toStdString());
}

QString tlsText(TLSMode mode)
{
    // There is no default case, so a compiler that checks enum switches can point here when a mode
    // is added. The empty text below is for a value outside the enum.
    switch (mode) {
    case TLSMode::disabled: return AppLinks::tr("TLS disattivato: i dati viaggiano in chiaro");
    case TLSMode::preferred: return AppLinks::tr("TLS se il server lo offre");
    case TLSMode::required: return AppLinks::tr("TLS richiesto");
    case TLSMode::verifyFull: return AppLinks::tr("TLS richiesto, con verifica del certificato e del nome");
    }
    return {};
}

} // namespace

// The model is held by reference and must outlive this object. The window opener is called without
// a test, so it must hold a callable.
AppLinks::AppLinks(AppModel &app, OpenWindow openWindow, QObject *parent)
    : QObject(parent), m_app(app), m_openWindow(std::move(openWindow))
{
}

// Sorts the text by scheme: files first, then database URLs, then pelmar links by their host. A
// false return leaves the request, the problem and the waiting imports as they were.
bool AppLinks::handle(const QString &text)
{
    // Strict parsing does not repair stray characters. A plain path need not be a valid URL, which
    // is why the test below also looks at the first character of the text itself.
    const QUrl url(text, QUrl::StrictMode);
    const std::string scheme = asciiLowercased(url.scheme().toStdString());
    if (url.isLocalFile() || scheme == "file" || text.startsWith(QLatin1Char('/'))) {
        // A file: URL or a path (a start with a file argument): the checked absolute path.
        auto checked = checkIncomingLink(text.toStdString());
        if (checked && checked->kind == IncomingLink::Kind::file)
            return openFile(checked->path);
        // When the check does not yield a file, the path is still passed on, so that openFile()
        // can report the problem by file name instead of the link vanishing without a word.
        return openFile(text.startsWith(QLatin1Char('/')) ? text.toStdString() : url.toLocalFile().toStdString());
    }
    if (isDatabaseLinkScheme(scheme))
        return connect(text.toStdString());
    if (scheme != "pelmar")
        return false;

    // Later items win; an item without a value is the empty text; "+" stays a plus sign.
    std::map<std::string, std::string> items;
    // Decoded fully, so %26 or %3D inside a value arrives as the character itself; the split into
    // items happens before that.
    for (const auto &[name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        items[name.toStdString()] = value.toStdString();
    const auto item = [&](const std::string &name) -> std::optional<std::string> {
        if (const auto found = items.find(name); found != items.end())
            return found->second;
        return std::nullopt;
    };

    const std::string host = asciiLowercased(url.host(QUrl::FullyEncoded).toStdString());
    if (host.empty() || host == "library") {
        m_openWindow(WindowKind::library, std::nullopt);
        return true;
    }
    if (host == "open" || host == "query") {
        std::string key;
        if (const auto name = item("name"))
            key = *name;
        else if (const auto id = item("id"))
            key = *id;
        else {
            const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (!parts.isEmpty())
                key = parts.front().toStdString();
        }
        auto sql = item("sql");
        // An empty sql item counts as none, so the confirmation does not announce a query that has
        // no text.
        if (sql && sql->empty())
            sql.reset();
        openOrQuery(key, sql);
        return true;
    }
    // A missing url item becomes the empty text and goes through the same parser, which decides
    // between a problem and a request.
    if (host == "connect")
        return connect(item("url").value_or(std::string()));
    if (host == "share") {
        m_openWindow(WindowKind::library, std::nullopt);
        // Stored before the signal, so a slot can call takeInvitation() at once. The whole link is
        // kept, and a newer one replaces an invitation not yet taken.
        m_invitation = text.toStdString();
        emit invitationWaiting();
        return true;
    }
    return false;
}

// Turns a key into a waiting request for a saved or recent connection. Nothing is opened here but
// the library window; the workspace comes from confirm().
void AppLinks::openOrQuery(const std::string &key, const std::optional<std::string> &sql)
{
    const auto profile = resolveConnection(key);
    if (!profile) {
        m_openWindow(WindowKind::library, std::nullopt);
        setProblem(tr("Nessun database si chiama «%1».").arg(QString::fromStdString(key)));
        return;
    }
    LinkRequest asked{*profile, false, std::nullopt, sql, {}};
    // Two saved connections with the same name: the link does not pick one for the user.
    if (!Uuid::parse(key))
        if (auto named = connectionsNamed(key); named.size() > 1)
            asked.candidates = std::move(named);
    request(std::move(asked));
}

std::vector<ConnectionProfile> AppLinks::connectionsNamed(const std::string &key) const
{
    const std::string folded = searchFolded(key);
    std::vector<ConnectionProfile> found;
    for (const auto &connection : m_app.library().connections())
        if (searchFolded(connection.displayName()) == folded)
            found.push_back(connection);
    return found;
}

bool AppLinks::connect(const std::string &urlText)
{
    auto parsed = ConnectionURL::parse(urlText);
    if (!parsed) {
        m_openWindow(WindowKind::library, std::nullopt);
        setProblem(QString::fromStdString(parsed.error().errorDescription()));
        return true;
    }
    ConnectionProfile profile = quickProfile(*parsed);
    profile.name = defaultName(profile);
    // The password travels in the request, not in the profile, and reaches openQuickConnection()
    // only if the user confirms.
    request({std::move(profile), true, parsed->password, std::nullopt, {}});
    return true;
}

ConnectionProfile AppLinks::quickProfile(const ConnectionURL &url)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = url.engine;
    profile.createdAt = Timestamp::now().wholeSeconds();
    url.apply(profile);
    // Must follow url.apply(), because the test for this computer looks at what the URL put in the
    // profile. A server elsewhere with no TLS mode in its URL gets "required"; one on this
    // computer keeps the profile's default.
    if (!url.tls && !isFileEngine(profile.engine)) {
        // Redis says TLS by its scheme (rediss://); elsewhere a host off this computer gets
        // TLS required unless the URL asks otherwise.
        if (profile.engine == DatabaseEngine::redis)
            profile.tls = TLSMode::disabled;
        else if (!profile.isOnThisMac())
            profile.tls = TLSMode::required;
    }
    return profile;
}

bool AppLinks::openFile(const std::filesystem::path &file)
{
    // Tidied as text only, without touching the disk: /data/../tmp/a.db becomes /tmp/a.db.
    // Symbolic links are not followed, so the comparison with saved connections below is between
    // spellings of a path.
    const std::filesystem::path path = file.lexically_normal();
    const std::string fileName = path.filename().string();
    const std::string extension = asciiLowercased(path.extension().string());
    // path::extension() includes the dot, hence the one added here. Share files are told by their
    // ending, database files further down by their content.
    if (extension == "." + std::string(ShareFile::fileExtension)) {
        m_openWindow(WindowKind::library, std::nullopt);
        // Read off the GUI thread: a file on a slow disk or a network folder must not stop the
        // windows.
        runTask(
            this,
            [path, name = path.stem().string()]() -> std::variant<ShareImport, std::uintmax_t, std::monostate> {
                // A file over the limit is refused unread, saying its size.
                std::error_code error;
                // An error here is not reported. The check only serves to name the size of an
                // oversized regular file, and in other cases the read below decides.
                const auto status = std::filesystem::status(path, error);
                if (!error && std::filesystem::is_regular_file(status))
                    if (const auto size = std::filesystem::file_size(path, error);
                        !error && size > AppPaths::outsideFileLimit)
                        return size;
                auto bytes = AppPaths::readOutsideFile(path);
                if (!bytes)
                    return std::monostate{};
                // A sealed file is opened by the import sheet, with the passphrase.
                if (SealedShareFile::isSealed(*bytes))
                    return ShareImport{std::nullopt, std::move(bytes).value(), name};
                auto decoded = ShareFile::decode(*bytes);
                if (!decoded)
                    return std::monostate{};
                return ShareImport{std::move(decoded).value(), {}, name};
            },
            [this, fileName](std::variant<ShareImport, std::uintmax_t, std::monostate> incoming) {
                const QString shown = QString::fromStdString(fileName);
                if (const auto *size = std::get_if<std::uintmax_t>(&incoming)) {
                    const auto megabytes = [](std::uintmax_t bytes) {
                        // Rounds up to whole megabytes: 5 MB and one byte gives 6. Rounding down
                        // would show 5, and a file just over a 5 MB limit would seem to fit.
                        return countText(static_cast<long long>((bytes + (1u << 20) - 1) >> 20));
                    };
                    setProblem(tr("«%1» è troppo grande per un file di condivisione: %2 MB, al massimo %3 MB.")
                                   .arg(shown, megabytes(*size), megabytes(AppPaths::outsideFileLimit)));
                    return;
                }
                auto *share = std::get_if<ShareImport>(&incoming);
                if (!share) {
                    setProblem(tr("«%1» non è un file di condivisione di Pelmar.").arg(shown));
                    return;
                }
                // Stored before the signal, so that the slot finds it through takeShareImport(). A
                // share not yet taken is replaced.
                m_share = std::move(*share);
                emit shareImportWaiting();
            });
        return true;
    }
    const auto engine = databaseEngine(path);
    if (!engine) {
        m_openWindow(WindowKind::library, std::nullopt);
        setProblem(tr("«%1» non è un database SQLite né DuckDB.").arg(QString::fromStdString(fileName)));
        return true;
    }
    // A file that the library already knows opens under its saved connection, with that
    // connection's id, instead of becoming a second entry among the recents. The engine must match
    // as well as the path.
    for (const auto &saved : m_app.library().connections()) {
        if (saved.engine != *engine || !saved.filePath)
            continue;
        std::string stored = *saved.filePath;
        // The incoming path has no "~", so the stored one is expanded before comparing: with
        // HOME=/home/x, "~/a.db" becomes "/home/x/a.db". Without HOME it stays as stored and does
        // not match an absolute path.
        if (stored.starts_with("~"))
            if (const char *home = std::getenv("HOME"))
                stored = home + stored.substr(1);
        if (std::filesystem::path(stored).lexically_normal() == path) {
            m_openWindow(WindowKind::workspace, saved.id);
            return true;
        }
    }
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = fileName;
    profile.engine = *engine;
    profile.filePath = path.string();
    profile.createdAt = Timestamp::now().wholeSeconds();
    // Opens without a confirmation, unlike a link to a server, but still marked as coming from
    // outside.
    openQuickConnection(std::move(profile), std::nullopt, true);
    return true;
}

void AppLinks::openQuickConnection(ConnectionProfile profile, const std::optional<std::string> &password, bool fromOutside)
{
    if (trimmingSpacesAndTabs(profile.name).empty())
        profile.name = defaultName(profile);
    const auto stored = m_app.quickConnections().remember(profile, password, !fromOutside);
    m_app.quickConnectionsEdited();
    // Uses the id of the record that remember() returned, not the one in the profile passed in, so
    // the window refers to what the recents hold.
    m_openWindow(WindowKind::workspace, stored.id);
}

// Examples: /data/shop.db gives "shop.db"; host db.example.com with database shop gives
// "db.example.com/shop"; Redis gives the host alone. An empty host reads as 127.0.0.1. User and
// port are left out, so two servers on one host can share a default name.
std::string AppLinks::defaultName(const ConnectionProfile &profile)
{
    if (isFileEngine(profile.engine)) {
        if (profile.filePath && !profile.filePath->empty())
            return std::filesystem::path(*profile.filePath).filename().string();
        return std::string(displayName(profile.engine));
    }
    const std::string host = profile.host.empty() ? "127.0.0.1" : profile.host;
    if (profile.engine == DatabaseEngine::redis || profile.database.empty())
        return host;
    return host + "/" + profile.database;
}

// Judges by content, so a database with an unusual extension is recognised and a text file named
// .sqlite is not. The extension matters only when there are no bytes to judge.
std::optional<DatabaseEngine> AppLinks::databaseEngine(const std::filesystem::path &file)
{
    // Only a regular file: opening a pipe or a device could wait for ever.
    auto opened = AppPaths::openOutsideFile(file);
    if (!opened)
        return std::nullopt;
    unsigned char bytes[16] = {};
    std::size_t read = 0;
    // One read() may return fewer bytes than asked for, or be interrupted by a signal, so it
    // repeats until 16 bytes are in or the file ends.
    while (read < sizeof bytes) {
        const ssize_t count = ::read(*opened, bytes + read, sizeof bytes - read);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            read = 0;
            break;
        }
        if (count == 0)
            break;
        read += static_cast<std::size_t>(count);
    }
    ::close(*opened);
    // An empty file has no header yet, but SQLite accepts one as a new database. The extension
    // then decides: new.duckdb and new.ddb are DuckDB, another name is SQLite.
    if (read == 0) {
        const std::string extension = asciiLowercased(file.extension().string());
        return extension == ".duckdb" || extension == ".ddb" ? DatabaseEngine::duckdb : DatabaseEngine::sqlite;
    }
    // The literal has 15 characters, and its closing zero byte is the sixteenth byte of the SQLite
    // header, so all 16 are compared.
    if (read == 16 && std::memcmp(bytes, "SQLite format 3", 16) == 0)
        return DatabaseEngine::sqlite;
    // The DuckDB mark occupies bytes 8 to 11, so at least 12 bytes must have been read before
    // looking for it.
    if (read < 12)
        return std::nullopt;
    if (std::memcmp(bytes + 8, "DUCK", 4) == 0)
        return DatabaseEngine::duckdb;
    return std::nullopt;
}

std::optional<ConnectionProfile> AppLinks::resolveConnection(const std::string &key) const
{
    // A key that parses as a UUID but names no profile is not refused: it goes on to the
    // comparison by name, as a display name may itself look like a UUID.
    if (const auto id = Uuid::parse(key))
        if (auto found = m_app.profile(*id))
            return found;
    const std::string folded = searchFolded(key);
    for (const auto &connection : m_app.library().connections())
        if (searchFolded(connection.displayName()) == folded)
            return connection;
    for (const auto &connection : m_app.quickConnections().items())
        if (searchFolded(connection.displayName()) == folded)
            return connection;
    return std::nullopt;
}

// There is one slot, so a new request replaces one still waiting. It is stored before the signal,
// so that slots reading pendingRequest() see the new one.
void AppLinks::request(LinkRequest request)
{
    m_openWindow(WindowKind::library, std::nullopt);
    m_request = std::move(request);
    emit requestChanged();
}

void AppLinks::confirm(std::size_t choice)
{
    if (!m_request)
        return;
    LinkRequest request = std::move(*m_request);
    // With no candidates the size is 0 and the choice is ignored. An index past the end leaves the
    // profile as it was, which is the first candidate.
    if (choice < request.candidates.size())
        request.profile = request.candidates[choice];
    // The request is moved to a local and the slot emptied before signals go out and windows open,
    // so a second confirm() finds nothing, and a request that arrives meanwhile is not wiped.
    // Moving alone would leave the optional holding a value.
    m_request.reset();
    emit requestChanged();
    if (request.isQuick) {
        openQuickConnection(std::move(request.profile), request.password, true);
        return;
    }
    // Queued under the profile's id before its window is asked for, so the query is already there
    // when the workspace opens.
    if (request.sql)
        m_app.addPendingQuery(request.profile.id, {*request.sql, true});
    m_openWindow(WindowKind::workspace, request.profile.id);
}

// Drops the request together with any password the link carried; no window opens.
void AppLinks::decline()
{
    if (!m_request)
        return;
    m_request.reset();
    emit requestChanged();
}

// The order of the tests matters: a request with several candidates may also carry SQL, and the
// question of which one comes first. Here both values go through a single arg() call, so a name
// containing "%2" is not taken for a place marker.
QString AppLinks::confirmationText(const LinkRequest &request)
{
    if (!request.candidates.empty())
        return tr("Un collegamento chiede di aprire %1, ma %2 database hanno questo nome: quale?")
            .arg(quoted(request.profile.displayName()), countText(static_cast<long long>(request.candidates.size())));
    if (request.sql)
        return tr("Un collegamento chiede di aprire %1 con una query").arg(quoted(request.profile.displayName()));
    if (request.isQuick)
        return tr("Un collegamento chiede di connettersi a %1").arg(quoted(request.profile.displayName()));
    return tr("Un collegamento chiede di aprire %1").arg(quoted(request.profile.displayName()));
}

QString AppLinks::choiceText(const ConnectionProfile &profile)
{
    return QString::fromUtf8(displayName(profile.engine)) + QStringLiteral(" · ") + revealed(profile.addressText());
}

QString AppLinks::confirmationDetails(const LinkRequest &request)
{
    if (!request.candidates.empty()) {
        QStringList lines;
        // Numbered from 1 for the reader, while confirm() counts from 0: the line "2." is choice
        // 1.
        for (std::size_t i = 0; i < request.candidates.size(); ++i)
            lines << QStringLiteral("%1. ").arg(i + 1) + choiceText(request.candidates[i]);
        if (request.sql)
            lines << tr("La query si apre in una nuova scheda, segnata come venuta da un collegamento, e non viene "
                        "eseguita.");
        return lines.join(QLatin1Char('\n'));
    }
    const ConnectionProfile &p = request.profile;
    QStringList lines;
    // Each part of the address on its own line, in its own words: a user name or a database name
    // that reads like an address cannot stand in for the server.
    lines << tr("Motore: %1").arg(QString::fromUtf8(displayName(p.engine)));
    if (isFileEngine(p.engine)) {
        lines << tr("File: %1").arg(quoted(p.filePath.value_or(std::string())));
    } else {
        // A socket path takes the place of the server line, so host and port are not shown beside
        // it.
        if (p.socketPath && !p.socketPath->empty()) {
            lines << tr("Socket: %1").arg(quoted(*p.socketPath));
        } else {
            QString server = hostAsNamed(p.host.empty() ? std::string("127.0.0.1") : p.host);
            if (const auto port = p.effectivePort())
                server += QStringLiteral(":") + QString::number(*port);
            lines << tr("Server: %1").arg(server);
        }
        if (!p.username.empty())
            lines << tr("Utente: %1").arg(quoted(p.username));
        if (!p.database.empty())
            lines << tr("Database: %1").arg(quoted(p.database));
        lines << tlsText(p.tls);
    }
    if (request.isQuick) {
        // Says whether the link brings a password, without showing the password itself.
        lines << (request.password ? tr("Con la password scritta nel collegamento.")
                                   : tr("Nessuna password salvata viene inviata: Pelmar la chiederà se serve."));
        lines << tr("Non viene salvata nella libreria: resta nei Recenti.");
    } else {
        lines << tr("La connessione salvata nella libreria, con le sue impostazioni.");
    }
    if (request.sql) {
        lines << tr("La query si apre in una nuova scheda, segnata come venuta da un collegamento, e non viene eseguita:");
        lines << quotedSQL(*request.sql);
    }
    return lines.join(QLatin1Char('\n'));
}

// Holds one problem at a time: a later text replaces the earlier one, and the signal goes out even
// if the two are equal.
void AppLinks::setProblem(const QString &text)
{
    m_problem = text;
    emit problemChanged();
}

void AppLinks::clearProblem()
{
    // Silent when there is nothing to clear, so a slot on problemChanged() that calls this does
    // not set off an endless round of signals.
    if (m_problem.isEmpty())
        return;
    m_problem.clear();
    emit problemChanged();
}

std::optional<std::string> AppLinks::takeInvitation()
{
    auto taken = std::move(m_invitation);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would hand out an emptied link instead of nothing.
    m_invitation.reset();
    return taken;
}

std::optional<AppLinks::ShareImport> AppLinks::takeShareImport()
{
    auto taken = std::move(m_share);
    // Needed for the same reason as in takeInvitation(): hasShareImport() would otherwise stay
    // true after the share was taken.
    m_share.reset();
    return taken;
}

} // namespace pelmar::app
