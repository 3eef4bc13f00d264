// ResultEditor: the staged cell edits of one query result read from one table with a primary key.
// It records what the user types into the result grid, turns the edits into one UPDATE per
// edited row, applies them in one checked transaction on the query session, records them in the
// change log with their undo statements, writes the applied values back into the grid and can
// discard them. make() decides whether a result gets an editor at all: from the origins of its
// columns, the catalogue and the primary key of the candidate table.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/grid/result_grid_model.h"
#include "app/grid/staged_changes.h"
#include "core/changelog/change_log_entry.h"
#include "core/query/db_object.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

class ResultEditor : public QObject, public ResultGridEditor, public StagedChanges {
    Q_OBJECT
public:
    struct KeyColumn {
        std::string column; // the table's primary-key column
        int index = 0;      // the result column that carries it
        bool operator==(const KeyColumn &) const = default;
    };
    // What make() found: the table, its result columns and its key.
    struct Plan {
        DBObjectRef ref;
        std::map<int, std::string> columns;
        std::vector<KeyColumn> key;
        bool operator==(const Plan &) const = default;
    };

    // `workspace` outlives the editor (it outlives its query tabs and their grids).
    ResultEditor(SQLWorkspaceModel &workspace, Plan plan);

    // Decides off the GUI thread whether `result` can be edited; `done` runs on the GUI thread
    // with the editor, or nothing, while `context` lives. Never fails: every problem gives
    // another candidate table or no editor.
    static void make(const QueryResult &result, SQLWorkspaceModel &workspace, QObject *context,
                     std::function<void(std::shared_ptr<ResultEditor>)> done);
    // The decision itself, given the catalogue and profile read on the GUI thread. Blocking.
    static std::optional<Plan> plan(const QueryResult &result, SQLSession &session, SQLSession &browser,
                                    const std::vector<DBObject> &objects, bool readOnly);

    const DBObjectRef &ref() const { return m_plan.ref; }
    const std::vector<KeyColumn> &key() const { return m_plan.key; }
    ResultGridModel *grid() const { return m_grid; }
    // Set once by the query model, which then stores the editor in the grid model.
    void setGrid(ResultGridModel *grid) { m_grid = grid; }

    // ResultGridEditor
    const std::map<int, std::string> &editableColumns() const override { return m_plan.columns; }
    const ResultEditMap &edits() const override { return m_edits; }
    void stage(const std::optional<std::string> &text, std::size_t row, int column, const DBValue &original) override;

    void discardChanges();
    int editedRows() const { return int(m_edits.size()); }
    bool isApplying() const { return m_applying; }

    bool requestReview() const { return m_requestReview; }
    void setRequestReview(bool request);

    // StagedChanges
    SQLWorkspaceModel &workspace() const override { return m_workspace; }
    QString tableName() const override { return QString::fromStdString(m_plan.ref.displayName()); }
    QStringList statements() const override;
    void apply(std::function<void(std::optional<Error>)> done) override;
    ServerWarnings appliedWarnings() const override { return m_appliedWarnings; }

    // The edit bar's texts.
    QString editableLabel() const;
    QString editableHelp() const;
    QString editedRowsText() const;

    static QString openTransactionText();
    static QString binaryUndoProblem();

signals:
    void editsChanged();
    void requestReviewChanged();
    void applyingChanged();

private:
    struct Batch {
        std::vector<std::string> statements;
        std::optional<ChangeLogEntry> entry;
    };
    // The statements of the staged rows of `result`, and the log entry that records them.
    Batch batch(const QueryResult &result) const;

    SQLWorkspaceModel &m_workspace;
    Plan m_plan;
    QPointer<ResultGridModel> m_grid;
    ResultEditMap m_edits;
    bool m_requestReview = false;
    bool m_applying = false;
    ServerWarnings m_appliedWarnings;
};

} // namespace pelmar::app
