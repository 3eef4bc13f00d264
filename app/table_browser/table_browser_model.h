// TableBrowserModel: one table tab of an SQL window. It pages through an object's rows (keyset
// paging after the last key of a full page when the table has a one-column primary key and no
// sort is chosen, OFFSET otherwise), runs the filter rules and the hand-written condition, decides
// how the total is known (the page itself, the engine's estimate for large tables, COUNT(*)),
// loads the structure and the definition once, stages cell edits, new rows and deletions, and
// applies them in one checked transaction with their undo in the change log. Reads run on the
// workspace's browsing session; the SQL text comes from the query session's dialect. Every field
// is read and written on the GUI thread; session calls run in tasks.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/grid/grid_data_provider.h"
#include "app/grid/staged_changes.h"
#include "core/changelog/change_log_entry.h"
#include "core/query/db_object.h"
#include "core/query/query_result.h"
#include "core/query/table_structure.h"
#include "core/session/sql_session.h"
#include "core/sql/bit_string.h"
#include "core/sql/filter_rule.h"

namespace pelmar::app {

class SQLWorkspaceModel;
class WriteGuard;

class TableBrowserModel : public QObject, public GridDataProvider, public StagedChanges {
    Q_OBJECT
public:
    enum class Mode { data, structure, definition };
    static QString modeTitle(Mode mode);

    struct Slot {
        enum class Kind { loaded, inserted };
        Kind kind = Kind::loaded;
        int index = 0;
        bool operator==(const Slot &) const = default;
    };

    struct ChangePlan {
        std::vector<std::string> statements;
        std::optional<std::vector<std::string>> undo;
        std::optional<std::string> undoProblem;
        // The deleted rows' values by column, for the rows of other tables their delete reaches.
        std::vector<RowKey> deletedRows;
        // The edited rows' values by column as read, with the columns each edit changes: a key
        // of another table that points at a changed column may update or unlink its rows.
        std::vector<std::pair<RowKey, std::vector<std::string>>> updatedRows;
    };

    // `guard` (the window's) lets applies through; without one every apply is refused.
    // `pageSizeSetting` is the "pageSize" setting; 50 or less gives 50.
    TableBrowserModel(DBObjectRef ref, SQLWorkspaceModel &workspace, WriteGuard *guard, std::int64_t pageSizeSetting,
                      QObject *parent = nullptr);
    ~TableBrowserModel() override;

    const DBObjectRef &ref() const { return m_ref; }
    SQLWorkspaceModel &workspace() const override { return m_workspace; }
    WriteGuard *writeGuard() const { return m_guard; }

    Mode mode() const { return m_mode; }
    // A different mode reloads at once.
    void setMode(Mode mode);
    // The mode of a new tab, before its first load.
    void setInitialMode(Mode mode) { m_mode = mode; }
    const std::optional<QueryResult> &result() const { return m_result; }
    const std::optional<TableStructure> &structure() const { return m_structure; }
    const std::optional<std::string> &definition() const { return m_definition; }
    std::optional<std::int64_t> totalRows() const { return m_totalRows; }
    bool isEstimate() const { return m_isEstimate; }
    bool isCounting() const { return m_isCounting; }
    int page() const { return m_page; }
    void setPage(int page) { m_page = page; }
    int pageSize() const { return m_pageSize; }
    // A different size forgets the page starts and the counted filters; it does not load.
    void setPageSize(int size);
    // The bytes of values a page keeps (SQLSession::pageByteBound unless set): past them the page
    // ends at the row before, and the next page starts at the first row not shown.
    std::size_t pageByteBound() const { return m_pageBytes; }
    void setPageByteBound(std::size_t bytes) { m_pageBytes = bytes; }
    const std::map<int, KeysetBound> &pageStarts() const { return m_pageStarts; }
    // The number of rows before the page's first one (its OFFSET): after a page cut short by its
    // bytes, the pages that follow start that many rows earlier than whole pages would.
    std::int64_t pageOffset(int page) const;
    const std::optional<std::string> &countedFor() const { return m_countedFor; }
    const std::vector<FilterRule> &filters() const { return m_filters; }
    void setFilters(std::vector<FilterRule> filters);
    void appendFilters(const std::vector<FilterRule> &rules);
    const std::string &rawWhere() const { return m_rawWhere; }
    void setRawWhere(std::string text);
    bool showFilters() const { return m_showFilters; }
    void setShowFilters(bool shown);
    // Ctrl+F, the strip's button and the menu: with no rule, shows the bar with one empty rule;
    // else shows or hides the bar.
    void toggleFilters();
    bool showsRawWhere() const { return m_showsRawWhere; }
    void setShowsRawWhere(bool shown);
    const std::set<std::string> &hiddenColumns() const { return m_hiddenColumns; }
    void setHiddenColumns(std::set<std::string> columns);
    const std::vector<SortKey> &sort() const { return m_sort; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &error() const { return m_error; }
    void setError(std::optional<QString> error);
    const std::optional<std::string> &executedStatement() const { return m_executedStatement; }
    const std::set<int> &selection() const { return m_selection; }
    void setSelection(std::set<int> rows);
    bool requestReview() const { return m_requestReview; }
    void setRequestReview(bool requested);
    const std::map<int, std::map<int, std::optional<std::string>>> &edits() const { return m_edits; }
    const std::set<int> &deletions() const { return m_deletions; }
    const std::vector<std::map<int, std::optional<std::string>>> &insertions() const { return m_insertions; }
    const std::vector<int> &insertionAfter() const { return m_insertionAfter; }

    // Loads. `done` runs on the GUI thread when the load has ended, whatever its outcome.
    void reload(std::chrono::milliseconds delay);
    // After a change of the object's structure: forgets the structure, the definition and the
    // counted total, then reloads at once.
    void reloadStructure();
    // Drops the running load's continuation and stops the tab's own page and count reads, on the
    // server when they run; other reads on the browsing session go on.
    void cancelLoad();
    void load(std::function<void()> done = {});
    void loadPage(std::function<void()> done = {});
    void loadStructure(std::function<void()> done = {});
    void loadDefinition(std::function<void()> done = {});
    void goToPage(int page, std::function<void()> done = {});
    void applyFilters(std::function<void()> done = {});
    void addFilter(const std::optional<std::string> &column, FilterOperator op, const std::string &value);
    // Removes the rule; the last one closes the bar. Then the rules run.
    void removeFilter(const Uuid &id, std::function<void()> done = {});
    void clearFilters(std::function<void()> done = {});
    void sortBy(const GridSort &sort, std::function<void()> done = {});
    void resetPaging();
    std::optional<std::string> keysetColumn() const;
    void rememberNextPageStart(const QueryResult &answer);
    // Where the next page starts: after the last row this page showed.
    void rememberNextPageOffset(const QueryResult &answer);

    // The page statement of the current state; what loadPage() sends.
    std::string pageStatement() const;
    // The signature of the filters and the trimmed condition that a total belongs to.
    std::string filterSignature(const std::string &condition) const;
    void updateCount(const std::string &condition, std::function<void()> done = {});
    void countExactly(const std::string &condition, std::function<void()> done = {});
    void recount(std::function<void()> done = {});
    std::optional<std::int64_t> pageCount() const;
    QString rangeText() const;
    bool hasNextPage() const;

    // Staging.
    std::optional<QString> editBlockReason() const;
    // A cell the user tried to edit (a double click) that cannot be: the reason shows in the
    // tab's banner, where the user looks, instead of only on the small lock.
    void explainEditRefusal();
    bool hasPendingChanges() const { return !m_edits.empty() || !m_deletions.empty() || !m_insertions.empty(); }
    int pendingChangeCount() const;
    void addRow(std::optional<int> copying);
    void deleteRows(const std::set<int> &rows);
    void clearStagedChanges();
    // The strip's "Annulla": drops every staged change and redraws.
    void discardChanges();
    const std::vector<Slot> &rowSlots() const;
    // Called with each staged change: the tab stops being a preview tab.
    void setMarkPermanent(std::function<void()> markPermanent) { m_markPermanent = std::move(markPermanent); }

    // Applying.
    ChangePlan changePlan() const;
    RowKey keyValues(int row) const;
    QString tableName() const override;
    QStringList statements() const override;
    void apply(std::function<void(std::optional<Error>)> done) override;
    // What the staged deletes do to rows of other tables (foreign keys with ON DELETE CASCADE,
    // SET NULL, SET DEFAULT), read from the server now.
    void readSideEffects(std::function<void(QString)> done) override;
    ServerWarnings appliedWarnings() const override { return m_appliedWarnings; }
    bool isApplying() const { return m_applying; }
    // Raised after each change-log record of this tab.
    int changeLogRevision() const { return m_changeLogRevision; }
    // The newest change-log entry of this table on this connection and database, read again
    // after every page load and whenever the change log changes.
    const std::optional<ChangeLogEntry> &lastChange() const { return m_lastChange; }
    void refreshLastChange(std::function<void()> done = {});
    // The strip's undo-the-last-change button: nothing staged, a checked session, a writable
    // connection and a newest entry that can be undone.
    bool offersUndoOfLastChange() const;
    QString lastChangeHelp() const;

    // One INSERT per given grid row, in ascending order, of the values the grid shows.
    std::string insertStatements(const std::set<int> &rows) const;

    // GridDataProvider.
    const std::vector<ResultColumn> &columns() const override;
    int rowCount() const override;
    std::int64_t gridRevision() const override { return m_gridRevision; }
    // Grows when a grid row may come to show another row: a page read, rows added or taken out.
    // Staged edits and marks for deletion leave it, so that an open cell editor stays.
    std::int64_t rowLayoutRevision() const override { return m_rowLayoutRevision; }
    void bumpGridRevision();
    bool isEditable() const override;
    DBValue value(int row, int column) const override;
    GridCellState cellState(int row, int column) const override;
    void setValue(const std::optional<std::string> &text, int row, int column) override;
    std::optional<GridSort> gridSort() const override;
    void setGridSort(const GridSort &sort) override { sortBy(sort); }
    std::optional<GridCellRef> gridEditRequest() const override { return m_gridEditRequest; }
    void clearGridEditRequest() override;
    std::string rowLabel(int row) const override;
    // A generated column is the server's to compute: offered for no edit.
    bool isColumnEditable(int column) const override;

    static QString pendingChangesText();
    // The banner of a page cut short of its rows by the size of their values (`bytes` of them),
    // saying where the next page starts when one follows.
    static QString pageCutText(std::size_t rows, std::size_t bytes = SQLSession::pageByteBound,
                               bool pageFollows = true);
    static QString pendingSortText();
    static QString lostConnectionText();
    static QString multipleStatementsText();
    static QString notOneConditionText();

    // Runs one read of the page or count, which `stop` reaches alone. `condition`: the
    // hand-written condition the statement carries, which must stay one expression as the session
    // reads it; the statement then must be one statement and runs in the session's read-only form
    // (SQLSession::readPageStoppable reads it, in the read-only form with a condition).
    static SessionResult<QueryResult> runRead(SQLSession &session, const std::string &sql,
                                              std::optional<std::size_t> maxRows,
                                              const std::optional<std::string> &condition, StatementStop &stop,
                                              std::size_t bytes = SQLSession::pageByteBound);

signals:
    void changed();
    // Sent while every grid row still shows its row, just before the rows may move (a read of the
    // page, a new sort, filter or page, a row added or taken out): a text being typed into a cell
    // can still be staged on its own row.
    void rowsAboutToMove();

private:
    bool hasRows() const;
    bool isCancelled(int generation) const { return generation >= 0 && generation != m_generation; }
    void load(int generation, std::function<void()> done);
    void continueLoad(int generation, std::function<void()> done);
    void loadPage(int generation, std::function<void()> done);
    // A tab's first read, in one task on the browsing session: the structure, the first page in
    // the order the structure gives, and the engine's estimate when the count will ask for it.
    void loadStructureAndFirstPage(int generation, std::function<void()> done);
    // The page statement of the current state for a given structure, made from copies so that a
    // worker thread may call it.
    std::function<std::string(const TableStructure *)> pageStatementMaker() const;
    using StagedEdits = std::map<int, std::map<int, std::optional<std::string>>>;
    // The page read stands: edits staged since `stagedAtStart` stay on their rows.
    void showPage(QueryResult page, const StagedEdits &stagedAtStart);
    // The structure and first page of a first read, shown; the error to show instead, if any.
    std::optional<QString> showFirstRead(FirstTableRead &read, const StagedEdits &stagedAtStart);
    // After a page: the last change, then the count (`estimate`: the engine's, already read).
    void finishPage(int generation, const std::string &condition, std::optional<std::optional<std::int64_t>> estimate,
                    std::function<void()> done);
    // Whether a count of the first page's total starts from the engine's estimate.
    bool countStartsFromEstimate(const std::string &condition) const;
    void applyEstimate(std::optional<std::int64_t> estimate, const std::string &condition, std::function<void()> done);
    std::string trimmedRawWhere() const;
    // The condition as the statement carries it: a line feed ends a trailing line comment.
    std::optional<std::string> statementCondition() const;
    const Slot *slotAt(int row) const;
    // The bit-string column at a result column: its values show and are written as their bits.
    std::optional<BitColumn> bitColumnAt(int column) const;
    std::vector<std::string> bitColumnNames() const;
    // A loaded value as the tab shows and compares it: MySQL's bytes of a BIT value as its bits.
    DBValue shownValue(int column, const DBValue &loaded) const;
    std::optional<int> resultColumnIndex(const std::string &name) const;
    void markTabPermanent();
    // The grid's rows may have moved: the next grid update resets rather than updating in place.
    void noteRowsMoved();
    // Cell edits staged since `before` (what was staged when a read began), by primary key and
    // column name, so that they can be staged again on the same rows of the page read.
    struct CarriedEdit {
        RowKey key;
        std::vector<std::pair<std::string, std::optional<std::string>>> cells;
    };
    std::vector<CarriedEdit> editsSince(const std::map<int, std::map<int, std::optional<std::string>>> &before) const;
    void stageAgain(const std::vector<CarriedEdit> &edits);
    // A stop of its own for one read; cancelLoad() asks it until the read has ended.
    std::shared_ptr<StatementStop> startRead();
    void endRead(const std::shared_ptr<StatementStop> &stop);
    void finishApply(std::function<void(std::optional<Error>)> done, std::optional<Error> error);
    void runApply(ChangePlan plan, std::function<void(std::optional<Error>)> done);

    DBObjectRef m_ref;
    SQLWorkspaceModel &m_workspace;
    WriteGuard *m_guard;
    Mode m_mode = Mode::data;
    std::optional<QueryResult> m_result;
    std::optional<TableStructure> m_structure;
    std::optional<std::string> m_definition;
    std::optional<std::int64_t> m_totalRows;
    bool m_isEstimate = false;
    bool m_isCounting = false;
    int m_page = 0;
    int m_pageSize = 300;
    std::size_t m_pageBytes = SQLSession::pageByteBound;
    std::map<int, KeysetBound> m_pageStarts;
    // The offsets of the pages that follow a page read, from the rows it showed (page 0 starts at
    // 0; a page not here starts whole pages after the nearest one before it that is).
    std::map<int, std::int64_t> m_pageOffsets;
    std::optional<std::string> m_countedFor;
    std::vector<FilterRule> m_filters;
    std::string m_rawWhere;
    bool m_showFilters = false;
    bool m_showsRawWhere = false;
    std::set<std::string> m_hiddenColumns;
    std::vector<SortKey> m_sort;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    std::optional<std::string> m_executedStatement;
    std::set<int> m_selection;
    bool m_requestReview = false;
    std::map<int, std::map<int, std::optional<std::string>>> m_edits;
    std::set<int> m_deletions;
    std::vector<std::map<int, std::optional<std::string>>> m_insertions;
    std::vector<int> m_insertionAfter;
    std::optional<GridCellRef> m_gridEditRequest;
    struct SlotCache {
        int base = 0;
        std::vector<int> after;
        std::vector<Slot> rows;
    };
    mutable std::optional<SlotCache> m_slotCache;
    ServerWarnings m_appliedWarnings;
    std::int64_t m_gridRevision = 0;
    std::int64_t m_rowLayoutRevision = 0;
    int m_generation = 0; // the running reload; a newer one drops the older one's continuation
    std::vector<std::shared_ptr<StatementStop>> m_readStops; // of the page and count reads that run
    bool m_applying = false;
    int m_changeLogRevision = 0;
    std::optional<ChangeLogEntry> m_lastChange;
    std::function<void()> m_markPermanent;
};

} // namespace pelmar::app
