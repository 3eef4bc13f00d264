// SyncMergeRows: the merge window's list, one row per section header, login question, row of
// differing settings, addition list and note, in one total order (section, then servers before
// databases, then the item's place on this computer, then in the cloud). A new set of rows is
// applied as the removals and insertions that turn the old list into it, and an answer changes
// one row: the list is never reset, so thousands of pairs stay cheap to answer.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "sync/merge/sync_merge.h"

namespace pelmar::app {

class SyncMergeRows : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { header, question, difference, addition, note };
    enum class Section { questions = 0, differences = 1, additions = 2 };

    struct Row {
        Kind kind = Kind::header;
        Section section = Section::questions;
        // Place in the total order within its section: headers first, notes last.
        std::tuple<int, std::size_t, std::size_t> place{};
        std::string key; // unique in the list
        QString text;    // a header's, a note's or an addition's title
        QStringList names; // an addition's names, in the Finder's order
        SyncMerge::Pair pair; // for a question or a difference
        std::optional<SyncMerge::Choice> shown; // the answer a question or difference row shows
        bool expanded = false; // an addition's names are shown

        auto orderKey() const { return std::tuple(static_cast<int>(section), place); }
        bool sameContent(const Row &other) const
        {
            return text == other.text && names == other.names && pair == other.pair && shown == other.shown;
        }
    };

    enum Roles { KindRole = Qt::UserRole + 1, PairIDRole, ChoiceRole, ExpandedRole, NamesRole };

    using Answer = std::function<void(const std::string &pairID, SyncMerge::Choice choice)>;

    explicit SyncMergeRows(Answer answer, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // ChoiceRole takes a choice's raw text and hands it to the answer; ExpandedRole opens an addition.
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The row as it is now; valid until the next change of the list.
    const Row &row(int index) const { return m_rows.at(static_cast<std::size_t>(index)); }
    // -1 when no row has the key.
    int rowOf(const std::string &key) const;

    // Turns the list into `rows` (ordered by orderKey, keys unique) by removing the rows that go,
    // inserting the rows that come and telling the rows that changed; an addition keeps its
    // opened state.
    void apply(std::vector<Row> rows);
    // The answer shown by the row of a pair changed.
    void showChoice(const std::string &pairID, std::optional<SyncMerge::Choice> choice);

    static std::string pairKey(const SyncMerge::Pair &pair);

private:
    void reindex();

    std::vector<Row> m_rows;
    std::unordered_map<std::string, std::size_t> m_index; // key -> row
    Answer m_answer;
};

} // namespace pelmar::app
