// The three list models of the library window.
#include "app/library/library_list_models.h"

#include <QSysInfo>
#include <algorithm>

#include "app/kit/qt_text.h"
#include "core/library/database_engine.h"

namespace pelmar::app {

SidebarListModel::SidebarListModel(LibraryViewModel &model, QObject *parent) : QAbstractListModel(parent), m_model(model)
{
    refresh();
}

void SidebarListModel::refresh()
{
    // Rows keep their places; only their contents and highlight change.
    auto rows = m_model.sidebarRows();
    if (rows.size() == m_rows.size()) {
        m_rows = std::move(rows);
        if (!m_rows.empty())
            emit dataChanged(index(0), index(static_cast<int>(m_rows.size()) - 1));
        return;
    }
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int SidebarListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

const SidebarRow *SidebarListModel::row(int index) const
{
    return index >= 0 && index < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(index)] : nullptr;
}

QVariant SidebarListModel::data(const QModelIndex &index, int role) const
{
    const SidebarRow *r = row(index.row());
    if (!r)
        return {};
    switch (role) {
    case Qt::DisplayRole: return r->title;
    case Qt::ToolTipRole: return r->kind == SidebarRow::Kind::heading ? r->addHelp : r->tooltip;
    case KindRole: return static_cast<int>(r->kind);
    case CountRole: return r->count ? QVariant(*r->count) : QVariant();
    case StatusDotRole: return r->statusDot;
    case SymbolRole: return r->symbol;
    case StatusToneRole: return r->statusTone;
    case AddButtonRole: return r->hasAddButton;
    case SelectedRole: return r->section && m_model.section() == r->section;
    default: return {};
    }
}

Qt::ItemFlags SidebarListModel::flags(const QModelIndex &index) const
{
    const SidebarRow *r = row(index.row());
    if (!r || r->kind == SidebarRow::Kind::heading)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

ConnectionListModel::ConnectionListModel(LibraryViewModel &model, QObject *parent)
    : QAbstractListModel(parent), m_model(model)
{
    refresh();
}

void ConnectionListModel::refresh()
{
    // A reset would drop the view's current item and selection: only a changed list resets.
    auto connections = m_model.visibleConnections();
    if (connections == m_connections)
        return;
    beginResetModel();
    m_connections = std::move(connections);
    endResetModel();
}

int ConnectionListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_connections.size());
}

QVariant ConnectionListModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= rowCount())
        return {};
    const ConnectionProfile &c = m_connections[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return shownName(c.displayName(), 200);
    case AddressRole: return QString::fromStdString(c.addressText());
    case EngineRole: return QString::fromUtf8(displayName(c.engine).data(), static_cast<qsizetype>(displayName(c.engine).size()));
    case IdRole: return QString::fromStdString(c.id.text());
    case Qt::ToolTipRole: return QString::fromStdString(c.addressText());
    default: return {};
    }
}

ServerListModel::ServerListModel(LibraryViewModel &model, QObject *parent) : QAbstractListModel(parent), m_model(model)
{
    refresh();
}

void ServerListModel::refresh()
{
    auto items = m_model.serverItems();
    const bool same = items.size() == m_items.size() &&
                      std::equal(items.begin(), items.end(), m_items.begin(), [](const ServerItem &a, const ServerItem &b) {
                          return a.host == b.host && a.connectionCount == b.connectionCount;
                      });
    if (same)
        return;
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

int ServerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant ServerListModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= rowCount())
        return {};
    const ServerItem &item = m_items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return item.host ? QString::fromStdString(item.host->displayName()) : tr("Questo computer");
    case SubtitleRole: return item.host ? QString::fromStdString(item.host->subtitle()) : QSysInfo::machineHostName();
    case CountRole: return item.connectionCount;
    default: return {};
    }
}

} // namespace pelmar::app
