// The connection bar's derived values, rows and level choice.
#include "app/workspace/connection_bar_model.h"

#include <QLocale>

#include "app/kit/app_model.h"
#include "app/workspace/connection_texts.h"
#include "drivers/mongo/mongo_session.h"

namespace pelmar::app {

std::optional<ConnectionBarModel::Detail> ConnectionBarModel::detailFromRaw(int raw)
{
    if (raw < 0 || raw > 5)
        return std::nullopt;
    return static_cast<Detail>(raw);
}

ConnectionBarModel::ConnectionBarModel(WorkspaceModel &workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace)
{
    const auto follow = [this] {
        // The guard is rebuilt with each connection: follow the current one.
        WriteGuard *guard = m_workspace.writeGuard();
        if (guard != m_observedGuard) {
            if (m_observedGuard)
                QObject::disconnect(m_observedGuard, nullptr, this, nullptr);
            m_observedGuard = guard;
            if (guard)
                QObject::connect(guard, &WriteGuard::stateChanged, this, &ConnectionBarModel::changed);
        }
        emit changed();
    };
    QObject::connect(&m_workspace, &WorkspaceModel::changed, this, follow);
    QObject::connect(&m_workspace.app(), &AppModel::libraryChanged, this, &ConnectionBarModel::changed);
    follow();
}

void ConnectionBarModel::setSQLState(SQLState state)
{
    m_sql = std::move(state);
    emit changed();
}

bool ConnectionBarModel::lockSetting() const
{
    return m_workspace.app().settings().boolean("lockProductionWrites").value_or(true);
}

std::optional<ConnectionProfile> ConnectionBarModel::currentProfile() const
{
    // The guard reads the library's record live; before it exists the window's copy stands.
    if (const WriteGuard *guard = m_workspace.writeGuard())
        return guard->profile();
    return m_workspace.profile();
}

bool ConnectionBarModel::isLocal() const
{
    const auto profile = currentProfile();
    return profile && profile->isOnThisMac() && profile->environment != ConnectionEnvironment::production;
}

QString ConnectionBarModel::environmentLabel() const
{
    if (isLocal())
        return tr("Locale");
    const auto profile = currentProfile();
    return profile && profile->environment == ConnectionEnvironment::production ? tr("Produzione") : tr("Sviluppo");
}

ConnectionBarModel::Tone ConnectionBarModel::environmentTone() const
{
    if (isLocal())
        return Tone::brandGreen;
    const auto profile = currentProfile();
    return profile && profile->environment == ConnectionEnvironment::production ? Tone::red : Tone::cyan;
}

ConnectionBarModel::Tone ConnectionBarModel::statusTone() const
{
    if (m_workspace.isLost())
        return Tone::red;
    return m_workspace.latency() ? Tone::green : Tone::secondaryHalf;
}

ConnectionBarModel::Tone ConnectionBarModel::statusTint() const
{
    if (m_workspace.isLost())
        return Tone::red;
    return m_workspace.latency() ? Tone::brandGreen : Tone::secondary;
}

QString ConnectionBarModel::statusHelp() const
{
    if (m_workspace.isLost())
        return tr("Connessione persa");
    if (!m_workspace.latency())
        return tr("Controllo della connessione");
    // The answer time also shows here, for a bar too narrow to show it beside the rest.
    const double milliseconds = std::chrono::duration<double, std::milli>(*m_workspace.latency()).count();
    return tr("Connessione attiva · risposta in %1").arg(latencyText(milliseconds));
}

QString ConnectionBarModel::versionText() const
{
    const auto profile = currentProfile();
    if (!profile)
        return {};
    const QString version = shortVersion(profile->engine, m_workspace.serverVersion());
    return fellBackToPlain() ? version + tr(" · senza TLS") : version;
}

bool ConnectionBarModel::fellBackToPlain() const
{
    const auto session = m_workspace.session();
    const auto *mongo = dynamic_cast<const MongoSession *>(session.get());
    return mongo && mongo->fellBackToPlain();
}

QString ConnectionBarModel::shortVersion(DatabaseEngine engine, const QString &serverVersion)
{
    QString version = versionHead(serverVersion);
    if (engine == DatabaseEngine::mysql || engine == DatabaseEngine::mariadb) {
        const qsizetype dash = version.indexOf(QLatin1Char('-'));
        if (dash >= 0)
            version.truncate(dash);
    }
    if (version.isEmpty())
        return version;
    const QString name = QString::fromUtf8(displayName(engine).data(), static_cast<qsizetype>(displayName(engine).size()));
    if (QLocale().toLower(version).contains(QLocale().toLower(name)))
        return version;
    return name + QLatin1Char(' ') + version;
}

std::optional<QString> ConnectionBarModel::placeText() const
{
    const auto profile = currentProfile();
    if (!profile)
        return std::nullopt;
    if (const auto host = m_workspace.app().library().host(profile->sshHostID))
        return QStringLiteral("SSH · ") + QString::fromStdString(host->displayName());
    if (profile->engine == DatabaseEngine::sqlite || profile->engine == DatabaseEngine::duckdb)
        return std::nullopt;
    if (profile->isOnThisMac())
        return std::nullopt;
    return subtitle(*profile, std::nullopt);
}

bool ConnectionBarModel::isLocked() const
{
    const WriteGuard *guard = m_workspace.writeGuard();
    return guard && guard->isProduction() && !guard->isUnlocked() && lockSetting();
}

QString ConnectionBarModel::databaseLabel() const
{
    return m_sql.currentDatabase.isEmpty() ? tr("Database") : m_sql.currentDatabase;
}

QString ConnectionBarModel::schemaLabel() const
{
    // Fixed lower-case text, not a translation.
    return m_sql.currentSchema ? *m_sql.currentSchema : QStringLiteral("schema");
}

std::vector<ConnectionBarModel::Item> ConnectionBarModel::row(Detail detail) const
{
    const auto at = [detail](Detail level) { return static_cast<int>(detail) >= static_cast<int>(level); };
    const auto profile = currentProfile();
    std::vector<Item> items;
    items.push_back({ItemKind::statusDot, {}, statusHelp()});
    items.push_back({ItemKind::environmentBadge, environmentLabel().toUpper(), {}});
    items.push_back({ItemKind::name, profile ? QString::fromStdString(profile->displayName()) : QString(), {}});
    if (at(Detail::all) && !versionText().isEmpty())
        items.push_back({ItemKind::version, versionText(),
                         fellBackToPlain() ? tr("Il server non ha accettato il TLS: la connessione è in chiaro.")
                                           : QString()});
    if (at(Detail::place))
        if (const auto place = placeText())
            items.push_back({ItemKind::place, *place, {}, true});
    if (at(Detail::database) && (m_sql.databases.size() >= 2 || m_sql.hasSchemas))
        items.push_back({ItemKind::databaseMenu, databaseLabel(), tr("Cambia database"), true});
    if (at(Detail::place) && m_sql.hasSchemas && !m_sql.schemas.isEmpty())
        items.push_back({ItemKind::schemaMenu, schemaLabel(), tr("Cambia schema"), true});
    if (at(Detail::object) && m_sql.selectedTabTitle)
        items.push_back({ItemKind::currentObject, *m_sql.selectedTabTitle, {}, true});
    items.push_back({ItemKind::spacer, {}, {}});

    const WriteGuard *guard = m_workspace.writeGuard();
    if (profile && profile->isReadOnly) {
        items.push_back({ItemKind::readOnlyLock, {}, tr("Connessione in sola lettura")});
    } else if (guard && guard->isProduction() && lockSetting()) {
        items.push_back({ItemKind::lockButton, isLocked() ? QStringLiteral("lock.fill") : QStringLiteral("lock.open.fill"),
                         isLocked() ? tr("Scritture bloccate su questo database di produzione: clic per sbloccarle "
                                         "in questa finestra")
                                    : tr("Scritture sbloccate in questa finestra: clic per bloccarle di nuovo")});
    }

    if (m_workspace.isLost()) {
        if (m_workspace.isReconnecting())
            items.push_back({ItemKind::reconnecting, {}, {}});
        else
            items.push_back({ItemKind::reconnectButton, tr("Riconnetti"),
                             tr("La connessione non risponde più: aprila di nuovo. Le schede restano.")});
    } else if (at(Detail::latency) && m_workspace.latency()) {
        const double milliseconds = std::chrono::duration<double, std::milli>(*m_workspace.latency()).count();
        items.push_back({ItemKind::latency, latencyText(milliseconds),
                         tr("Tempo di risposta del server all'ultimo controllo (ogni 30 s)")});
    }
    return items;
}

double ConnectionBarModel::naturalWidth(Detail detail, const Measure &measure) const
{
    const auto items = row(detail);
    double width = leadingPadding + (m_workspace.isLost() ? lostTrailingPadding : trailingPadding);
    for (const Item &item : items)
        width += measure(item);
    width += itemSpacing * static_cast<double>(items.size() - 1);
    return width;
}

ConnectionBarModel::Detail ConnectionBarModel::fittingDetail(double width, const Measure &measure) const
{
    for (int raw = static_cast<int>(Detail::all); raw > static_cast<int>(Detail::name); --raw)
        if (naturalWidth(static_cast<Detail>(raw), measure) <= width)
            return static_cast<Detail>(raw);
    return Detail::name;
}

void ConnectionBarModel::toggleLock()
{
    WriteGuard *guard = m_workspace.writeGuard();
    if (!guard)
        return;
    if (isLocked())
        guard->requestUnlock([](bool) {});
    else
        guard->setUnlocked(false);
}

void ConnectionBarModel::reconnect()
{
    m_workspace.reconnect();
}

void ConnectionBarModel::dismissReconnectProblem()
{
    m_workspace.setReconnectProblem(std::nullopt);
}

void ConnectionBarModel::chooseDatabase(const QString &name)
{
    if (m_sql.selectDatabase)
        m_sql.selectDatabase(name);
}

void ConnectionBarModel::chooseSchema(const QString &name)
{
    if (m_sql.currentSchema.value_or(QString()) == name)
        return;
    if (m_sql.selectSchema)
        m_sql.selectSchema(name);
}

} // namespace pelmar::app
