#include "app/library/connection_table_model.h"

#include <algorithm>

#include "app/library/connection_card_text.h"
#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"
#include "core/base/unicode.h"

namespace pelmar::app {

namespace {

QString environmentText(const ConnectionProfile &profile)
{
    return qText(label(profile.environment));
}

// Code point order after canonical composition: case-sensitive, upper case first.
int plainCompare(const QString &a, const QString &b)
{
    const QList<uint> left = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> right = b.normalized(QString::NormalizationForm_C).toUcs4();
    if (std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end()))
        return -1;
    return left == right ? 0 : 1;
}

} // namespace

bool isSortable(ConnectionColumn column)
{
    return column == ConnectionColumn::name || column == ConnectionColumn::database || column == ConnectionColumn::environment;
}

std::vector<TableSortKey> afterHeaderClick(const std::vector<TableSortKey> &order, ConnectionColumn column)
{
    if (!isSortable(column))
        return order;
    if (!order.empty() && order.front().column == column) {
        std::vector<TableSortKey> next = order;
        next.front().ascending = !next.front().ascending;
        return next;
    }
    std::vector<TableSortKey> next{{column, true}};
    for (const TableSortKey &key : order)
        if (key.column != column)
            next.push_back(key);
    return next;
}

std::vector<std::size_t> sortedRows(const std::vector<ConnectionProfile> &items, const std::vector<TableSortKey> &order)
{
    // The values are computed once per item, not once per comparison.
    struct Values {
        std::string nameKey; // the locale's numeric, case-insensitive order as bytes
        QString database, environment;
    };
    std::vector<Values> values;
    values.reserve(items.size());
    for (const ConnectionProfile &profile : items)
        values.push_back({standardSortKey(profile.displayName()), connectionDetailText(profile), environmentText(profile)});
    std::vector<std::size_t> rows(items.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = i;
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        for (const TableSortKey &key : order) {
            int result = 0;
            switch (key.column) {
            case ConnectionColumn::name: result = values[a].nameKey.compare(values[b].nameKey); break;
            case ConnectionColumn::database: result = plainCompare(values[a].database, values[b].database); break;
            case ConnectionColumn::environment: result = plainCompare(values[a].environment, values[b].environment); break;
            default: break;
            }
            if (result != 0)
                return key.ascending ? result < 0 : result > 0;
        }
        return false;
    });
    return rows;
}

ConnectionTableModel::ConnectionTableModel(QObject *parent) : QAbstractTableModel(parent) {}

void ConnectionTableModel::setItems(std::vector<ConnectionProfile> items, std::vector<SSHHostProfile> hosts)
{
    // Unchanged contents keep the rows, the current index and a press in progress.
    if (items == m_items && hosts == m_hosts)
        return;
    beginResetModel();
    m_items = std::move(items);
    m_hosts = std::move(hosts);
    m_rows = sortedRows(m_items, m_order);
    endResetModel();
}

void ConnectionTableModel::setHealth(HealthLookup health)
{
    m_health = std::move(health);
    if (!m_items.empty())
        emit dataChanged(index(0, int(ConnectionColumn::status)), index(rowCount() - 1, int(ConnectionColumn::status)));
}

void ConnectionTableModel::clickHeader(ConnectionColumn column)
{
    const std::vector<TableSortKey> next = afterHeaderClick(m_order, column);
    if (next == m_order)
        return;
    m_order = next;
    resort();
}

void ConnectionTableModel::resort()
{
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    std::vector<Uuid> ids;
    for (const QModelIndex &index : before)
        ids.push_back(m_items[m_rows[std::size_t(index.row())]].id);
    m_rows = sortedRows(m_items, m_order);
    QModelIndexList after;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        int row = 0;
        while (std::size_t(row) < m_rows.size() && m_items[m_rows[std::size_t(row)]].id != ids[i])
            ++row;
        after.push_back(index(row, before[qsizetype(i)].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void ConnectionTableModel::sort(int column, Qt::SortOrder)
{
    // The view's header reports clicks through sort(); the order follows the click rule.
    if (column >= 0 && column < connectionColumnCount)
        clickHeader(ConnectionColumn(column));
}

const ConnectionProfile &ConnectionTableModel::profileAt(int row) const
{
    return m_items[m_rows[std::size_t(row)]];
}

std::vector<Uuid> ConnectionTableModel::shownIds() const
{
    std::vector<Uuid> ids;
    for (std::size_t row : m_rows)
        ids.push_back(m_items[row].id);
    return ids;
}

int ConnectionTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ConnectionTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : connectionColumnCount;
}

QString ConnectionTableModel::serverText(const ConnectionProfile &profile) const
{
    if (profile.sshHostID)
        for (const SSHHostProfile &host : m_hosts)
            if (host.id == *profile.sshHostID)
                return QString::fromStdString(host.displayName());
    return QStringLiteral("—");
}

QString ConnectionTableModel::statusText(const ConnectionProfile &profile) const
{
    const std::optional<monitor::HealthSample> sample = m_health ? m_health(profile.id) : std::nullopt;
    if (!sample)
        return QStringLiteral("—");
    if (sample->latencyMilliseconds)
        return latencyText(*sample->latencyMilliseconds);
    QString text = QString::fromStdString(monitor::healthStateTitle(sample->state));
    return text;
}

QVariant ConnectionTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ConnectionProfile &profile = profileAt(index.row());
    switch (role) {
    case IdRole: return QString::fromStdString(profile.id.text());
    case FavoriteRole: return profile.isFavorite;
    case HealthStateRole: {
        const auto sample = m_health ? m_health(profile.id) : std::nullopt;
        return sample ? QVariant(int(sample->state)) : QVariant();
    }
    case Qt::ToolTipRole:
        if (ConnectionColumn(index.column()) == ConnectionColumn::status) {
            const auto sample = m_health ? m_health(profile.id) : std::nullopt;
            if (sample && sample->message && !sample->message->empty())
                return QString::fromStdString(monitor::healthStateTitle(sample->state) + ": " + *sample->message);
        }
        return {};
    case Qt::DisplayRole:
        switch (ConnectionColumn(index.column())) {
        case ConnectionColumn::name: return shownName(profile.displayName(), 200);
        case ConnectionColumn::database: return connectionDetailText(profile);
        case ConnectionColumn::environment: return environmentText(profile);
        case ConnectionColumn::server: return serverText(profile);
        case ConnectionColumn::status: return statusText(profile);
        }
        return {};
    default: return {};
    }
}

QVariant ConnectionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char *const titles[] = {"Nome", "Database", "Ambiente", "Server SSH", "Stato"};
    return section >= 0 && section < connectionColumnCount ? QString::fromUtf8(titles[section]) : QVariant();
}

} // namespace pelmar::app
