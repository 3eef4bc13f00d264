// The TablePlus import sheet's rules.
#include "app/library/tableplus_import_model.h"

#include "app/kit/app_model.h"
#include "core/paths/app_paths.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

TablePlusImportModel::TablePlusImportModel(AppModel &app, std::vector<TablePlusConnection> local, QObject *parent)
    : QObject(parent), m_app(app), m_local(std::move(local))
{
}

TablePlusImportModel::Screen TablePlusImportModel::screen() const
{
    if (m_summary)
        return Screen::summary;
    return m_found.empty() ? Screen::source : Screen::list;
}

void TablePlusImportModel::setChosen(const Uuid &id, bool on)
{
    if (on)
        m_chosen.insert(id);
    else
        m_chosen.erase(id);
    emit changed();
}

std::optional<std::string> TablePlusImportModel::duplicateName(const Uuid &id) const
{
    if (const auto found = m_duplicates.find(id); found != m_duplicates.end())
        return found->second;
    return std::nullopt;
}

void TablePlusImportModel::chooseFile(const std::filesystem::path &file)
{
    m_fileName = QString::fromStdString(file.filename().string());
    m_error.clear();
    auto bytes = AppPaths::readOutsideFile(file);
    m_fileData = bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
    emit changed();
    if (m_fileData)
        read(std::nullopt, true);
}

void TablePlusImportModel::openExport()
{
    if (!m_fileData)
        return;
    read(m_password.toStdString(), false);
}

void TablePlusImportModel::read(std::optional<std::string> password, bool silent)
{
    m_reading.start(
        this, [bytes = *m_fileData, password] { return TablePlusImport::decryptExport(bytes, password); },
        [this, silent](Result<std::vector<TablePlusConnection>, TablePlusImportError> result) {
            if (result) {
                show(std::move(*result));
                return;
            }
            if (!silent)
                m_error = QString::fromStdString(result.error().errorDescription());
            emit changed();
        });
    emit changed();
}

void TablePlusImportModel::useLocalConnections()
{
    show(m_local);
}

void TablePlusImportModel::show(std::vector<TablePlusConnection> connections)
{
    m_found = std::move(connections);
    m_duplicates.clear();
    m_chosen.clear();
    const auto &library = m_app.library();
    for (const auto &connection : m_found) {
        if (const auto existing = connection.profile(library.connections(), library.hosts()))
            m_duplicates[connection.id] = existing->displayName();
        else if (connection.isSupported())
            m_chosen.insert(connection.id);
    }
    emit changed();
}

void TablePlusImportModel::importChosen()
{
    if (m_chosen.empty() || m_importing.isRunning())
        return;
    std::vector<TablePlusConnection> chosen;
    for (const auto &connection : m_found)
        if (m_chosen.count(connection.id))
            chosen.push_back(connection);
    const TablePlusImportPlan plan = TablePlusImport::importPlan(chosen, m_app.library().hosts());
    auto &library = m_app.library();
    library.batch([&] {
        for (const auto &host : plan.hosts)
            library.saveHost(host);
        for (const auto &profile : plan.connections)
            library.saveConnection(profile);
    });
    Summary summary;
    summary.databases = static_cast<int>(plan.connections.size());
    summary.servers = static_cast<int>(plan.hosts.size());
    summary.refusedConnections = static_cast<int>(plan.refused.size());
    for (const auto &refusal : plan.refused)
        summary.refusals << QString::fromStdString(refusal.title + ": " + refusal.reason);
    for (const auto &[item, secret] : plan.secrets)
        if (item.kind() == KeychainItem::Kind::connectionPassword)
            summary.withPasswords = true;
    std::vector<Uuid> ids;
    for (const auto &profile : plan.connections)
        ids.push_back(profile.id);
    // A save is checked by reading it back: a queued store reports its failures only later.
    m_importing.start(
        this,
        [keychain = m_app.keychain(), secrets = plan.secrets] {
            int refused = 0;
            for (const auto &[item, secret] : secrets) {
                const auto saved = keychain.save(secret, item);
                if (!saved || keychain.read(item) != secret)
                    ++refused;
            }
            return refused;
        },
        [this, summary, ids](int refused) mutable {
            summary.refusedSecrets = refused;
            m_summary = summary;
            emit changed();
            emit imported(ids);
        });
    emit changed();
}

QString TablePlusImportModel::importTitle() const
{
    if (m_chosen.empty())
        return tr("Importa");
    return tr("Importa %1").arg(countText(static_cast<long long>(m_chosen.size())));
}

QString TablePlusImportModel::listNote() const
{
    if (!m_duplicates.empty())
        return tr("Quelli già in Pelmar sono senza spunta: importarli li duplica. Esclusi i motori che Pelmar non gestisce.");
    return tr("I database con motori che Pelmar non gestisce sono esclusi.");
}

QString TablePlusImportModel::summaryTitle() const
{
    if (!m_summary)
        return {};
    if (m_summary->databases == 1)
        return tr("1 database importato da TablePlus");
    return tr("%1 database importati da TablePlus").arg(m_summary->databases);
}

QStringList TablePlusImportModel::summaryLines() const
{
    QStringList lines;
    if (!m_summary)
        return lines;
    if (m_summary->servers == 1)
        lines << tr("Con 1 server SSH nuovo.");
    else if (m_summary->servers > 1)
        lines << tr("Con %1 server SSH nuovi.").arg(m_summary->servers);
    if (!m_summary->withPasswords)
        lines << tr("Le password non vengono da TablePlus: Pelmar le chiede al primo collegamento.");
    if (m_summary->refusedSecrets == 1)
        lines << tr("1 password non è stata salvata nel portachiavi: Pelmar la chiederà al primo collegamento.");
    else if (m_summary->refusedSecrets > 1)
        lines << tr("%1 password non sono state salvate nel portachiavi: Pelmar le chiederà al primo collegamento.")
                     .arg(m_summary->refusedSecrets);
    if (m_summary->refusedConnections > 0)
        lines << tr("Esclusi perché un valore non è sicuro:") + QStringLiteral(" ") + m_summary->refusals.join(QStringLiteral("; "));
    return lines;
}

QString TablePlusImportModel::details(const TablePlusConnection &c)
{
    QStringList parts;
    parts << (c.engine ? QString::fromUtf8(displayName(*c.engine))
                       : QString::fromStdString(c.driver) + tr(", non supportato"));
    if (c.engine == DatabaseEngine::sqlite) {
        parts << QString::fromStdString(c.filePath.value_or(std::string()));
    } else {
        QString address;
        if (!c.username.empty())
            address += QString::fromStdString(c.username) + QLatin1Char('@');
        address += QString::fromStdString(c.host);
        if (c.port)
            address += QLatin1Char(':') + QString::number(*c.port);
        parts << address;
    }
    if (c.ssh)
        parts << QStringLiteral("SSH ") + QString::fromStdString(c.ssh->host);
    if (c.password && !c.password->empty())
        parts << tr("con password");
    return parts.join(QStringLiteral(" · "));
}

} // namespace pelmar::app
