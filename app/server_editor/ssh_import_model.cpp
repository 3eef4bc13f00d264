// The import of servers from the ssh configuration.
#include "app/server_editor/ssh_import_model.h"

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "core/import/outside_record_check.h"

namespace pelmar::app {

SSHImportModel::SSHImportModel(AppModel &app, Reader read, QObject *parent)
    : QObject(parent), m_app(app), m_read(std::move(read))
{
    connect(&m_app, &AppModel::libraryChanged, this, &SSHImportModel::changed);
}

void SSHImportModel::load()
{
    auto read = m_read ? m_read : [] { return SSHConfigFile::entries(SSHConfigFile::defaultPath()); };
    runTask(this, std::move(read), [this](std::vector<SSHConfigFile::Entry> entries) {
        m_entries = std::move(entries);
        const std::set<std::string> existing = existingAliases();
        m_chosen.clear();
        for (const SSHConfigFile::Entry &entry : m_entries)
            if (!existing.contains(entry.alias) && !refusal(entry))
                m_chosen.insert(entry.alias);
        m_loaded = true;
        emit changed();
    });
}

std::set<std::string> SSHImportModel::existingAliases() const
{
    std::set<std::string> aliases;
    for (const SSHHostProfile &host : m_app.library().hosts())
        if (host.configAlias && !host.configAlias->empty())
            aliases.insert(*host.configAlias);
    return aliases;
}

std::optional<QString> SSHImportModel::refusal(const SSHConfigFile::Entry &entry) const
{
    const auto reason = refusalReason(record(entry, Timestamp()));
    return reason ? std::optional<QString>(qText(*reason)) : std::nullopt;
}

std::vector<SSHImportModel::Row> SSHImportModel::rows() const
{
    const std::set<std::string> existing = existingAliases();
    std::vector<Row> rows;
    for (const SSHConfigFile::Entry &entry : m_entries) {
        Row row;
        row.alias = qText(entry.alias);
        if (entry.user)
            row.details += qText(*entry.user) + QLatin1Char('@');
        row.details += qText(entry.hostname.value_or(entry.alias));
        if (entry.port)
            row.details += QLatin1Char(':') + QString::number(*entry.port);
        if (existing.contains(entry.alias))
            row.note = tr("Già presente");
        row.refusal = refusal(entry);
        rows.push_back(std::move(row));
    }
    return rows;
}

void SSHImportModel::setChosen(std::set<std::string> aliases)
{
    std::erase_if(aliases, [&](const std::string &alias) {
        const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&](const SSHConfigFile::Entry &e) { return e.alias == alias; });
        return entry == m_entries.end() || refusal(*entry);
    });
    if (aliases == m_chosen)
        return;
    m_chosen = std::move(aliases);
    emit changed();
}

QString SSHImportModel::importTitle() const
{
    if (m_chosen.empty())
        return tr("Importa");
    return tr("Importa %1").arg(countText(static_cast<long long>(m_chosen.size())));
}

SSHHostProfile SSHImportModel::record(const SSHConfigFile::Entry &entry, Timestamp now)
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = entry.alias;
    host.configAlias = entry.alias;
    host.hostname = entry.hostname.value_or(entry.alias);
    host.port = entry.port;
    host.username = entry.user.value_or(std::string());
    host.jumpHost = entry.proxyJump;
    host.environment = ConnectionEnvironment::development;
    host.isMonitored = false;
    // Keeping passwords in the secret store is the user's choice, made in the server editor.
    host.savesPassword = false;
    host.createdAt = now;
    return host;
}

std::vector<Uuid> SSHImportModel::importChosen()
{
    std::vector<Uuid> imported;
    const Timestamp now = Timestamp::now().wholeSeconds();
    LibraryStore &library = m_app.library();
    library.batch([&] {
        for (const SSHConfigFile::Entry &entry : m_entries) {
            if (!m_chosen.contains(entry.alias) || refusal(entry))
                continue;
            const SSHHostProfile host = record(entry, now);
            library.saveHost(host);
            imported.push_back(host.id);
        }
    });
    return imported;
}

} // namespace pelmar::app
