// The import of servers from the ssh configuration.
#include "app/server_editor/ssh_import_model.h"

#include <algorithm>
#include <climits>

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "core/import/outside_record_check.h"

namespace pelmar::app {

struct SSHImportModel::Reading {
    std::vector<SSHConfigFile::Entry> entries;
    std::vector<Row> rows;
};

SSHImportModel::SSHImportModel(AppModel &app, Reader read, QObject *parent)
    : QObject(parent), m_app(app), m_read(std::move(read))
{
    connect(&m_app, &AppModel::libraryChanged, this, [this] {
        updateNotes();
        emit changed();
    });
}

void SSHImportModel::load()
{
    auto read = m_read ? m_read : [] { return SSHConfigFile::entries(SSHConfigFile::defaultPath()); };
    // The rows and their refusals are made with the reading, off the GUI thread.
    auto reading = [read = std::move(read)] {
        Reading made;
        made.entries = read();
        made.rows.reserve(made.entries.size());
        for (const SSHConfigFile::Entry &entry : made.entries) {
            Row row;
            row.alias = qText(entry.alias);
            if (entry.user)
                row.details += qText(*entry.user) + QLatin1Char('@');
            row.details += qText(entry.hostname.value_or(entry.alias));
            if (entry.port)
                row.details += QLatin1Char(':') + QString::number(*entry.port);
            row.refusal = refusal(entry);
            made.rows.push_back(std::move(row));
        }
        return made;
    };
    runTask(this, std::move(reading), [this](Reading made) {
        m_entries = std::move(made.entries);
        m_rows = std::move(made.rows);
        m_index.clear();
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            m_index.emplace(m_entries[i].alias, i);
        updateNotes();
        const std::set<std::string> existing = existingAliases();
        m_chosen.clear();
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (!existing.contains(m_entries[i].alias) && !m_rows[i].refusal)
                m_chosen.insert(m_entries[i].alias);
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

std::optional<QString> SSHImportModel::refusal(const SSHConfigFile::Entry &entry)
{
    const auto reason = refusalReason(record(entry, Timestamp()));
    return reason ? std::optional<QString>(qText(*reason)) : std::nullopt;
}

void SSHImportModel::updateNotes()
{
    const std::set<std::string> existing = existingAliases();
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_rows[i].note = existing.contains(m_entries[i].alias) ? tr("Già presente") : QString();
}

bool SSHImportModel::isRefused(const std::string &alias) const
{
    const auto found = m_index.find(alias);
    return found == m_index.end() || m_rows[found->second].refusal.has_value();
}

void SSHImportModel::setChosen(std::set<std::string> aliases)
{
    std::erase_if(aliases, [&](const std::string &alias) { return isRefused(alias); });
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
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const SSHConfigFile::Entry &entry = m_entries[i];
            if (!m_chosen.contains(entry.alias) || m_rows[i].refusal)
                continue;
            const SSHHostProfile host = record(entry, now);
            library.saveHost(host);
            imported.push_back(host.id);
        }
    });
    return imported;
}

// MARK: rows

SSHImportRows::SSHImportRows(SSHImportModel &model, QObject *parent) : QAbstractListModel(parent), m_model(model)
{
    connect(&m_model, &SSHImportModel::changed, this, &SSHImportRows::follow);
    follow();
}

void SSHImportRows::follow()
{
    const std::vector<SSHImportModel::Row> &rows = m_model.rows();
    if (m_loaded != m_model.isLoaded() || m_shown != rows.size()) {
        beginResetModel();
        m_loaded = m_model.isLoaded();
        m_shown = rows.size();
        endResetModel();
        return;
    }
    if (m_shown > 0)
        emit dataChanged(index(0), index(int(m_shown - 1)), {noteRole});
}

int SSHImportRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(std::min<std::size_t>(m_shown, INT_MAX));
}

QVariant SSHImportRows::data(const QModelIndex &index, int role) const
{
    const std::vector<SSHImportModel::Row> &rows = m_model.rows();
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= std::min(m_shown, rows.size()))
        return {};
    const SSHImportModel::Row &row = rows[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::UserRole: return row.alias;
    case detailsRole: return row.details;
    case noteRole: return row.refusal ? tr("Nome non valido") : row.note;
    case Qt::ToolTipRole: return row.refusal ? QVariant(*row.refusal) : QVariant();
    default: return {};
    }
}

Qt::ItemFlags SSHImportRows::flags(const QModelIndex &index) const
{
    const std::vector<SSHImportModel::Row> &rows = m_model.rows();
    if (!index.isValid() || std::size_t(index.row()) >= std::min(m_shown, rows.size()))
        return Qt::NoItemFlags;
    const bool refused = rows[std::size_t(index.row())].refusal.has_value();
    return refused ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace pelmar::app
