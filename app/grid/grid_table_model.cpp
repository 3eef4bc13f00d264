// The lazy Qt adapter of a grid provider.
#include "app/grid/grid_table_model.h"

namespace pelmar::app {

void GridTableModel::update(GridDataProvider *provider)
{
    std::vector<std::string> names;
    if (provider)
        for (const ResultColumn &column : provider->columns())
            names.push_back(column.name);
    const std::int64_t revision = provider ? provider->gridRevision() : 0;
    const std::int64_t layout = provider ? provider->rowLayoutRevision() : 0;
    const int rows = provider ? provider->rowCount() : 0;
    if (provider && provider == m_provider && names == m_signature) {
        if (revision == m_revision)
            return;
        m_revision = revision;
        if (layout == m_layoutRevision && rows >= m_rows) {
            // Every row where it was: the cells change in place, which leaves an open cell editor
            // (and what is typed in it) alone, where a reset would close it; rows that arrived
            // meanwhile come after them, leaving the selection and the scroll where they were.
            const int before = m_rows;
            if (rows > before) {
                beginInsertRows({}, before, rows - 1);
                m_rows = rows;
                endInsertRows();
            }
            if (before > 0 && columnCount() > 0)
                emit dataChanged(index(0, 0), index(before - 1, columnCount() - 1));
        } else {
            beginResetModel();
            m_layoutRevision = layout;
            m_rows = rows;
            endResetModel();
        }
        emit rowsReloaded();
        return;
    }
    // A provider that is going away is let go of before the views hear of the reset.
    if (!provider)
        m_provider = nullptr;
    beginResetModel();
    m_provider = provider;
    m_signature = std::move(names);
    m_revision = revision;
    m_layoutRevision = layout;
    m_rows = rows;
    endResetModel();
    emit columnsRebuilt();
}

int GridTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_provider ? 0 : m_provider->rowCount();
}

int GridTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_signature.size());
}

QString cellToolTip(const DBValue &value)
{
    if (value.isNull() || value.kind() == DBValueKind::boolean)
        return {};
    const std::string_view payload = value.payload();
    QString text;
    if (value.isBytes()) {
        if (payload.size() * 2 + 2 <= 80)
            return {};
        text = QString::fromStdString(*value.stringValue()); // hex: one unit per character
    } else {
        if (payload.size() <= 80) // never more characters than bytes
            return {};
        // 8004 bytes hold at least 2000 whole code points; only those are converted.
        text = QString::fromUtf8(payload.data(), qsizetype(std::min<std::size_t>(payload.size(), 8004)));
        if (text.size() <= 80)
            return {};
    }
    qsizetype cut = std::min<qsizetype>(text.size(), 2000);
    if (cut < text.size() && text[cut - 1].isHighSurrogate())
        --cut;
    return text.left(cut);
}

QVariant GridTableModel::data(const QModelIndex &index, int role) const
{
    if (!m_provider || !index.isValid())
        return {};
    const int row = index.row();
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        if (m_provider->isMissing(row, column))
            return QStringLiteral("—");
        return QString::fromStdString(m_provider->shownText(m_provider->value(row, column), column));
    case Qt::EditRole: {
        const DBValue value = m_provider->value(row, column);
        return value.isNull() ? QStringLiteral("NULL") : QString::fromStdString(*value.stringValue());
    }
    case Qt::ToolTipRole:
        if (m_provider->isMissing(row, column))
            return tr("Campo assente in questo documento");
        return cellToolTip(m_provider->value(row, column));
    case stateRole: return int(m_provider->cellState(row, column));
    case kindRole: return int(m_provider->value(row, column).kind());
    case missingRole: return m_provider->isMissing(row, column);
    default: return {};
    }
}

QVariant GridTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!m_provider)
        return {};
    if (orientation == Qt::Vertical) {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(m_provider->rowLabel(section));
        return {};
    }
    const auto &columns = m_provider->columns();
    if (section < 0 || std::size_t(section) >= columns.size())
        return {};
    const ResultColumn &column = columns[std::size_t(section)];
    switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(column.name);
    case typeNameRole: return QString::fromStdString(column.typeName);
    case Qt::ToolTipRole:
        return QString::fromStdString(column.typeName.empty() ? column.name : column.name + " — " + column.typeName);
    case Qt::TextAlignmentRole: return int((column.isNumeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    default: return {};
    }
}

bool GridTableModel::isCellEditable(int row, int column) const
{
    return m_provider && row >= 0 && row < m_provider->rowCount() && m_provider->isColumnEditable(column) &&
           m_provider->cellState(row, column) != GridCellState::deleted &&
           m_provider->value(row, column).isInlineEditable();
}

bool GridTableModel::rowsInStep() const
{
    return m_provider && m_provider->rowLayoutRevision() == m_layoutRevision && m_provider->rowCount() == m_rows;
}

Qt::ItemFlags GridTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (isCellEditable(index.row(), index.column()))
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool GridTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !m_provider || !index.isValid())
        return false;
    const DBValue current = m_provider->value(index.row(), index.column());
    if (!current.isInlineEditable())
        return false;
    const std::string typed = value.toString().toStdString();
    if (current.isNull() && (typed == "NULL" || typed.empty()))
        return false;
    if (current.stringValue() == typed)
        return false;
    m_provider->setValue(typed, index.row(), index.column());
    return true;
}

} // namespace pelmar::app
