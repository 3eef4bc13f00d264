// The merge window's rows and the minimal changes between two lists of them.
#include "app/sync/merge_rows_model.h"

#include <unordered_map>
#include <unordered_set>

#include "app/kit/qt_text.h"

namespace pelmar::app {

// Holds the rows of the merge list, answers the view's queries about them and turns a new set of
// rows into removals, insertions and changes. An answer arrives through setData, which passes it
// to the callback without touching the row; the row shows it once showChoice or apply brings it
// back. Opening an addition is the exception: that state lives in the row and changes at once.
// Lookups by key use an index that apply rebuilds at its end.
SyncMergeRows::SyncMergeRows(Answer answer, QObject *parent) : QAbstractListModel(parent), m_answer(std::move(answer))
{
}

int SyncMergeRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant SyncMergeRows::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row &shown = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // Questions and differences take their title from the pair; their `text` is not read here.
        return shown.kind == Kind::question || shown.kind == Kind::difference ? shownName(shown.pair.name, 200)
                                                                              : shown.text;
    case KindRole: return static_cast<int>(shown.kind);
    case PairIDRole: return qText(shown.pair.id);
    case ChoiceRole:
        // An unanswered row gives an empty string, not an invalid value.
        return shown.shown ? QString::fromLatin1(SyncMerge::rawValue(*shown.shown).data()) : QString();
    case ExpandedRole: return shown.expanded;
    case NamesRole: return shown.names;
    default: return {};
    }
}

// Returns false for a role the row's kind does not accept and for text that is no known choice.
// For a choice, true means that it was accepted, not that the row has already changed.
bool SyncMergeRows::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.row() >= rowCount())
        return false;
    Row &target = m_rows[static_cast<std::size_t>(index.row())];
    if (role == ExpandedRole && target.kind == Kind::addition) {
        target.expanded = value.toBool();
        emit dataChanged(index, index, {ExpandedRole});
        return true;
    }
    if (role != ChoiceRole || (target.kind != Kind::question && target.kind != Kind::difference))
        return false;
    const std::optional<SyncMerge::Choice> choice = SyncMerge::choiceFromRawValue(value.toString().toStdString());
    // A row of differing settings keeps one side or the other; only a question keeps both.
    if (!choice || (target.kind == Kind::difference && *choice == SyncMerge::Choice::both))
        return false;
    if (m_answer)
        m_answer(target.pair.id, *choice); // may change this list: `target` is not used after it
    return true;
}

Qt::ItemFlags SyncMergeRows::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Kind kind = row(index.row()).kind;
    return kind == Kind::header || kind == Kind::note ? Qt::ItemIsEnabled
                                                      : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

int SyncMergeRows::rowOf(const std::string &key) const
{
    const auto found = m_index.find(key);
    return found == m_index.end() ? -1 : static_cast<int>(found->second);
}

// Positions shift with each insertion or removal, so the whole index is rebuilt in one pass. Until
// then rowOf still answers with the old positions.
void SyncMergeRows::reindex()
{
    m_index.clear();
    for (std::size_t index = 0; index < m_rows.size(); ++index)
        m_index.emplace(m_rows[index].key, index);
}

// The prefix is part of the key, so a pair whose login starts or stops differing counts as another
// row: apply removes the old one and inserts the new one in its section.
std::string SyncMergeRows::pairKey(const SyncMerge::Pair &pair)
{
    return (pair.loginDiffers() ? "question:" : "difference:") + pair.id;
}

// With A, B, C, D shown and A, D, E coming, the first loop removes rows 1 to 2 in one step, and
// the second keeps A and D and inserts E at row 2. The order must hold: from A, B to B, A, the
// second loop would insert B before A and leave the old B at the end.
void SyncMergeRows::apply(std::vector<Row> rows)
{
    // Both lists follow one total order and a key keeps its place in it, so the rows that stay
    // are in the same order in both: remove the rows that go, then insert the rows that come.
    std::unordered_set<std::string> coming;
    for (const Row &row : rows)
        coming.insert(row.key);
    // Goes from the back so that a removal leaves the positions still to be visited unchanged.
    // Neighbouring rows that go are gathered into one removal, with `end` one past the last.
    for (std::size_t end = m_rows.size(); end > 0;) {
        if (coming.contains(m_rows[end - 1].key)) {
            --end;
            continue;
        }
        std::size_t begin = end - 1;
        while (begin > 0 && !coming.contains(m_rows[begin - 1].key))
            --begin;
        beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end) - 1);
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(begin),
                     m_rows.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
        end = begin;
    }
    std::size_t at = 0;
    for (std::size_t next = 0; next < rows.size();) {
        if (at < m_rows.size() && m_rows[at].key == rows[next].key) {
            Row &kept = m_rows[at];
            // The opened state is carried over before the comparison, since the new row replaces
            // the old one whole if anything else differs.
            rows[next].expanded = kept.kind == Kind::addition ? kept.expanded : rows[next].expanded;
            if (!kept.sameContent(rows[next])) {
                kept = std::move(rows[next]);
                const QModelIndex changed = index(static_cast<int>(at));
                emit dataChanged(changed, changed);
            }
            ++at;
            ++next;
            continue;
        }
        std::size_t runEnd = next;
        // The run takes at least one row, because the keys at `at` and `next` differ or the old
        // list is used up; the outer loop therefore always advances.
        while (runEnd < rows.size() && (at >= m_rows.size() || rows[runEnd].key != m_rows[at].key))
            ++runEnd;
        beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (runEnd - next)) - 1);
        m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(next)),
                      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(runEnd)));
        endInsertRows();
        at += runEnd - next;
        next = runEnd;
    }
    reindex();
}

// A pair's row is under one of two keys, and the caller does not say which, so both are tried. A
// pair without a row, or a choice already shown, sends no signal.
void SyncMergeRows::showChoice(const std::string &pairID, std::optional<SyncMerge::Choice> choice)
{
    for (const char *section : {"question:", "difference:"}) {
        const int found = rowOf(section + pairID);
        if (found < 0)
            continue;
        Row &target = m_rows[static_cast<std::size_t>(found)];
        if (target.shown == choice)
            return;
        target.shown = choice;
        const QModelIndex changed = index(found);
        emit dataChanged(changed, changed, {ChoiceRole});
        return;
    }
}

} // namespace pelmar::app
