// Rows of the collection tables and of the stream list.
#include "app/redis/redis_value_tables.h"

#include <QCoreApplication>
#include <QFontDatabase>

#include "app/redis/redis_workspace_model.h"

namespace pelmar::app {

namespace {

// Turns loaded collection values into texts ready for display. pairTable picks titles and rows by
// the type the value holds, and RedisPairTableModel serves the result to a table view; a stream
// has fields nested under its entries, so streamEntries prepares it separately. Texts are
// converted once, when the rows are built, so painting a cell converts nothing. Titles are
// translated in the context of the value view, because these free functions have no tr of their
// own.
QString tr(const char *text)
{
    return QCoreApplication::translate("RedisValueView", text);
}

// Serves lists and sets alike, numbering from zero: three elements get 0, 1 and 2.
PairTable positions(const std::vector<std::string> &elements)
{
    PairTable table{QStringLiteral("#"), tr("Valore"), {}};
    table.rows.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        table.rows.push_back({static_cast<int>(i), QString::number(i), RedisWorkspaceModel::displayText(elements[i])});
    return table;
}

} // namespace

// An empty collection still gives a table, with titles and no rows; nullopt means that the value
// is not of a tabular type, and refreshValue then tries the stream.
std::optional<PairTable> pairTable(const RedisValue &value)
{
    if (const auto *list = std::get_if<RedisValue::List>(&value.value))
        return positions(list->items);
    if (const auto *set = std::get_if<RedisValue::Set>(&value.value))
        return positions(set->members);
    if (const auto *zset = std::get_if<RedisValue::ZSet>(&value.value)) {
        PairTable table{tr("Score"), tr("Membro"), {}};
        // The score is already text and is shown as received, without passing through a
        // floating-point number.
        for (std::size_t i = 0; i < zset->members.size(); ++i)
            table.rows.push_back({static_cast<int>(i), QString::fromStdString(zset->members[i].score),
                                  RedisWorkspaceModel::displayText(zset->members[i].member)});
        return table;
    }
    if (const auto *hash = std::get_if<RedisValue::Hash>(&value.value)) {
        PairTable table{tr("Campo"), tr("Valore"), {}};
        for (std::size_t i = 0; i < hash->fields.size(); ++i)
            table.rows.push_back({static_cast<int>(i), RedisWorkspaceModel::displayText(hash->fields[i].field),
                                  RedisWorkspaceModel::displayText(hash->fields[i].value)});
        return table;
    }
    return std::nullopt;
}

void RedisPairTableModel::setTable(PairTable table)
{
    // The swap has to lie between the two reset calls, so that views drop indexes into the old
    // rows before asking for new ones.
    beginResetModel();
    m_table = std::move(table);
    endResetModel();
    // The titles depend on the type: going from a list to a hash changes "#" to "Campo".
    emit headerDataChanged(Qt::Horizontal, 0, 1);
}

int RedisPairTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_table.rows.size());
}

int RedisPairTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant RedisPairTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const IndexedPair &row = m_table.rows[static_cast<std::size_t>(index.row())];
    // The tooltip repeats the cell's text, which helps where a narrow column cuts it short.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return index.column() == 0 ? row.first : row.second;
    if (role == Qt::FontRole && index.column() == 0)
        return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return {};
}

QVariant RedisPairTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return {};
    return section == 0 ? m_table.firstTitle : m_table.secondTitle;
}

std::vector<StreamEntryTexts> streamEntries(const RedisValue::Stream &stream)
{
    std::vector<StreamEntryTexts> entries;
    entries.reserve(stream.entries.size());
    for (const auto &entry : stream.entries) {
        StreamEntryTexts texts{QString::fromStdString(entry.id), {}};
        // Pairs are appended in order, so a field name that occurs twice in an entry is listed
        // twice.
        for (const auto &[field, value] : entry.fields)
            texts.fields.emplace_back(RedisWorkspaceModel::displayText(field), RedisWorkspaceModel::displayText(value));
        entries.push_back(std::move(texts));
    }
    return entries;
}

} // namespace pelmar::app
