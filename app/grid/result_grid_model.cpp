// The query result's grid model: order, filter, sort, staged edits.
#include "app/grid/result_grid_model.h"

#include <numeric>
#include <utility>

#include "core/base/unicode.h"
#include "core/query/row_order.h"

namespace pelmar::app {

namespace {

// Shows the loaded rows through m_order, a list of source row indices that filtering, sorting,
// appending and applying edits rebuild or extend. Grid positions go through that list before a
// cell is read or staged, while staged edits are keyed by source row, so an edit stays with its
// row when the view is reordered. Reads prefer a staged text over the loaded value. After
// setResult() the owner must call applyOrder(), because until then m_order still describes the
// previous rows.
const DBValue &nullValue()
{
    // Static, because loadedValue() hands out references to it that outlive the call.
    static const DBValue null;
    return null;
}

// Line breaks are rejected before isSpace(), which would count them as blanks; a filter holding
// only a newline therefore remains a needle.
bool isTrimmedBlank(QChar c)
{
    if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == QChar(0x85) || c == QChar(0x2028) ||
        c == QChar(0x2029))
        return false;
    return c.isSpace();
}

// Decimal text as a server prints a number: an optional sign, digits with an optional fraction,
// an optional exponent.
bool isDecimalText(std::string_view text)
{
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    std::size_t count = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        count += digits();
    }
    // Digits on either side of the point are enough: "5." and ".5" pass with a count of 1, while
    // "-" and "." stop here with 0.
    if (count == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // The whole text must be consumed: "-1.5e3" ends at its size, but "12 " stops at 2 of 3 and is
    // no number.
    return i == text.size();
}

// An applied text as the loaded value it becomes: a number stays a number in a numeric column, so
// that sorting and JSON copies keep treating it as one.
DBValue appliedValue(const std::optional<std::string> &text, const ResultColumn *column, const DBValue &loaded)
{
    if (!text)
        return DBValue::null();
    // The column's description covers a cell that was loaded as NULL and so cannot tell by itself
    // that it belongs to a numeric column.
    const bool numeric = loaded.isNumber() || (column && column->isNumeric);
    if (numeric && isDecimalText(*text))
        return DBValue::number(*text);
    return DBValue::text(*text);
}

} // namespace

QString trimmedFilterText(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmedBlank(text[start]))
        ++start;
    while (end > start && isTrimmedBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

ResultGridModel::ResultGridModel(QueryResult result, QObject *parent) : QObject(parent), m_result(std::move(result))
{
    m_order.resize(m_result.rows.size());
    // Position and source index start out equal: three rows give 0, 1, 2.
    std::iota(m_order.begin(), m_order.end(), std::size_t(0));
    m_pendingFilter.setSingleShot(true);
    m_pendingFilter.setInterval(filterDelayMs);
    m_pendingFilter.setTimerType(Qt::PreciseTimer);
    connect(&m_pendingFilter, &QTimer::timeout, this, &ResultGridModel::applyOrder);
}

void ResultGridModel::setFilterText(const QString &text)
{
    // Stored before the delay, so an applyOrder() run for another reason, such as a new sort,
    // already filters by the new text. Each further write restarts the wait.
    m_filterText = text;
    m_pendingFilter.stop();
    if (text.isEmpty())
        applyOrder();
    else
        m_pendingFilter.start();
}

// The needle must already have gone through searchFolded(). NULL cells never match, so a row
// holding only NULLs disappears under any filter.
bool ResultGridModel::rowMatches(const ResultRow &row, const std::string &foldedNeedle) const
{
    for (const DBValue &cell : row) {
        if (cell.isNull())
            continue;
        switch (cell.kind()) {
        case DBValueKind::text:
        case DBValueKind::number:
        case DBValueKind::json:
        case DBValueKind::temporal:
            if (searchContains(cell.payload(), foldedNeedle))
                return true;
            break;
        default:
            if (searchContains(*cell.stringValue(), foldedNeedle))
                return true;
        }
    }
    return false;
}

void ResultGridModel::applyOrder()
{
    // This run uses the current filter text, so a timer still waiting would only repeat the work.
    m_pendingFilter.stop();
    const std::size_t count = m_result.rows.size();
    const QString needle = trimmedFilterText(m_filterText);
    // Flags are indexed by source row, not by grid position, so they can be computed before the
    // sort. Left empty, they mean that no filter applies.
    std::vector<bool> keep;
    if (!needle.isEmpty()) {
        const std::string folded = searchFolded(needle.toStdString());
        keep.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            keep[i] = rowMatches(m_result.rows[i], folded);
    }
    std::vector<std::size_t> order;
    // The sort is remembered by column name and looked up on each run; if the result has no such
    // column, the rows fall back to their loaded order and the sort stays set.
    std::optional<std::size_t> sortColumn = m_sort ? m_result.columnIndex(m_sort->column) : std::nullopt;
    if (sortColumn) {
        order = sortedRowOrder(m_result.rows, *sortColumn, m_sort->ascending);
    } else {
        order.resize(count);
        std::iota(order.begin(), order.end(), std::size_t(0));
    }
    // Removal keeps the relative order, so the sort survives the filter: order 2, 0, 1 with row 1
    // rejected becomes 2, 0.
    if (!keep.empty())
        std::erase_if(order, [&](std::size_t index) { return !keep[index]; });
    // A replaced result was announced when it was set.
    if (order != m_order && !m_rowsReplaced)
        emit rowsAboutToMove();
    if (order != m_order || std::exchange(m_rowsReplaced, false))
        ++m_layoutRevision;
    m_order = std::move(order);
    ++m_revision;
    emit gridChanged();
}

void ResultGridModel::appendRows(const ResultRows &rows)
{
    if (rows.empty())
        return;
    const std::size_t before = m_result.rows.size();
    for (const ResultRow row : rows)
        m_result.rows.push_back(row);
    // A sort or a filter places the new rows among the others; without them they go at the end,
    // and the rows shown stay where they are.
    if (m_sort || !trimmedFilterText(m_filterText).isEmpty() || m_rowsReplaced) {
        applyOrder();
        return;
    }
    // With 100 rows held and 50 arriving, indices 100 to 149 are added at the end. No shown row
    // moves, so neither rowsAboutToMove() nor a new layout revision is needed.
    m_order.reserve(m_result.rows.size());
    for (std::size_t index = before; index < m_result.rows.size(); ++index)
        m_order.push_back(index);
    ++m_revision;
    emit gridChanged();
}

void ResultGridModel::finishRows(QueryResult account)
{
    // The rows must be moved into the account first, since the assignment below replaces the whole
    // result. Any rows the account brought are dropped, and m_order stays valid because the
    // indices do not change.
    account.rows = std::move(m_result.rows);
    m_result = std::move(account);
    ++m_revision;
    emit gridChanged();
}

// Edits are looked up by source row, so rows hidden by a filter are updated too. The editor's
// staged edits are not cleared here; until the editor drops them, value() keeps returning the
// staged text.
void ResultGridModel::applyEdits(const ResultEditMap &edits)
{
    ResultRows rows;
    rows.reserve(m_result.rows.size());
    std::vector<DBValue> cells;
    for (std::size_t r = 0; r < m_result.rows.size(); ++r) {
        const ResultRow row = m_result.rows[r];
        const auto staged = edits.find(r);
        if (staged == edits.end()) {
            rows.push_back(row);
            continue;
        }
        cells.assign(row.begin(), row.end());
        for (const auto &[column, text] : staged->second) {
            if (column < 0 || std::size_t(column) >= cells.size())
                continue;
            const std::size_t index = std::size_t(column);
            const ResultColumn *described = index < m_result.columns.size() ? &m_result.columns[index] : nullptr;
            cells[index] = appliedValue(text, described, cells[index]);
        }
        rows.push_back(cells);
    }
    m_result.rows = std::move(rows);
    // New values can change a row's place in the sort or whether it matches the filter.
    applyOrder();
}

// The pointer leads into the editor's own map, so it must not be kept across a change of the
// staged edits.
const std::map<int, std::optional<std::string>> *ResultGridModel::stagedRow(int row) const
{
    if (!m_editor || row < 0 || std::size_t(row) >= m_order.size())
        return nullptr;
    const auto &edits = m_editor->edits();
    const auto found = edits.find(m_order[std::size_t(row)]);
    return found == edits.end() ? nullptr : &found->second;
}

const DBValue &ResultGridModel::loadedValue(int row, int column) const
{
    if (row < 0 || std::size_t(row) >= m_order.size() || column < 0)
        return nullValue();
    // A result replaced without applyOrder() yet may be shorter than the order.
    const std::size_t source = m_order[std::size_t(row)];
    if (source >= m_result.rows.size())
        return nullValue();
    const ResultRow cells = m_result.rows[source];
    return std::size_t(column) < cells.size() ? cells[std::size_t(column)] : nullValue();
}

DBValue ResultGridModel::value(int row, int column) const
{
    if (const auto *staged = stagedRow(row)) {
        const auto found = staged->find(column);
        // An entry without a text is a staged NULL, which differs from having no entry. A staged
        // text is shown as text even in a numeric column; it becomes a number only in
        // applyEdits().
        if (found != staged->end())
            return found->second ? DBValue::text(*found->second) : DBValue::null();
    }
    return loadedValue(row, column);
}

const DBValue *ResultGridModel::shownValue(int row, int column) const
{
    // A staged cell has no stored DBValue to point at; nullptr sends the caller to value().
    if (const auto *staged = stagedRow(row); staged && staged->contains(column))
        return nullptr;
    return &loadedValue(row, column);
}

GridCellState ResultGridModel::cellState(int row, int column) const
{
    const auto *staged = stagedRow(row);
    return staged && staged->contains(column) ? GridCellState::edited : GridCellState::unchanged;
}

void ResultGridModel::setValue(const std::optional<std::string> &text, int row, int column)
{
    if (!m_editor || row < 0 || std::size_t(row) >= m_order.size() || !m_editor->editableColumns().contains(column))
        return;
    // The loaded value is passed, not the shown one: with 5 loaded and 6 staged, typing 5 again is
    // compared with 5 and drops the edit. The order is not rebuilt, so the row stays in place
    // while it is being edited, even in a sorted column.
    m_editor->stage(text, m_order[std::size_t(row)], column, loadedValue(row, column));
    ++m_revision;
    emit gridChanged();
}

void ResultGridModel::setGridSort(const GridSort &sort)
{
    m_sort = sort;
    applyOrder();
}

bool ResultGridModel::isColumnEditable(int column) const
{
    return m_editor && m_editor->editableColumns().contains(column);
}

} // namespace pelmar::app
