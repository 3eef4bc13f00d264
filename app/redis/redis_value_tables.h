// The item models of the Redis value view's collections: the two-column table of a list, set,
// sorted set or hash, and the stream's entries with their fields. Each holds its own copy of the
// loaded value (at most 1000 elements), so it never points into a value the window model replaces.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <optional>

#include "core/redis/redis_value.h"

namespace pelmar::app {

// One row of a collection table: its position, and the texts of its two columns.
struct IndexedPair {
    int index = 0;
    QString first;
    QString second;
};

// The rows and the column titles of a collection value; none for a string, a stream or none.
struct PairTable {
    QString firstTitle;
    QString secondTitle;
    std::vector<IndexedPair> rows;
};
std::optional<PairTable> pairTable(const RedisValue &value);

class RedisPairTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void setTable(PairTable table);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    PairTable m_table;
};

// The stream entry as the view lists it: its id and its fields' display texts.
struct StreamEntryTexts {
    QString id;
    std::vector<std::pair<QString, QString>> fields;
};
std::vector<StreamEntryTexts> streamEntries(const RedisValue::Stream &stream);

} // namespace pelmar::app
