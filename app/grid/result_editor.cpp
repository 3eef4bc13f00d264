// The result editor: staging, statements, the checked apply with its change-log record, and the
// editability decision of a query result.
#include "app/grid/result_editor.h"

#include <algorithm>

#include "app/kit/formatting.h"
#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/changelog/change_log.h"
#include "core/changelog/row_undo.h"
#include "core/sql/row_check.h"

namespace pelmar::app {

namespace {

const DBValue &cellOf(const QueryResult &result, std::size_t row, int column)
{
    static const DBValue null;
    if (row >= result.rows.size() || column < 0)
        return null;
    const ResultRow cells = result.rows[row];
    return std::size_t(column) < cells.size() ? cells[std::size_t(column)] : null;
}

bool sameSchema(const std::optional<std::string> &left, const std::optional<std::string> &right)
{
    return left == right;
}

// The catalogue matches a schema that either side leaves out.
bool catalogueSchemaMatches(const std::optional<std::string> &object, const std::optional<std::string> &origin)
{
    return !object || !origin || *object == *origin;
}

} // namespace

ResultEditor::ResultEditor(SQLWorkspaceModel &workspace, Plan plan) : m_workspace(workspace), m_plan(std::move(plan)) {}

std::optional<ResultEditor::Plan> ResultEditor::plan(const QueryResult &result, SQLSession &session,
                                                     SQLSession &browser, const std::vector<DBObject> &objects,
                                                     bool readOnly)
{
    if (readOnly || !result.hasColumns() || !session.supportsRowEditing())
        return std::nullopt;
    if (session.transactionSupport() != TransactionSupport::checked)
        return std::nullopt;
    const std::vector<std::optional<ColumnOrigin>> origins = session.columnOrigins(result);

    struct Candidate {
        std::optional<std::string> schema;
        std::string table;
    };
    std::vector<Candidate> candidates;
    for (const auto &origin : origins) {
        if (!origin)
            continue;
        const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate &c) {
            return c.table == origin->table && sameSchema(c.schema, origin->schema);
        });
        if (!known)
            candidates.push_back({origin->schema, origin->table});
    }

    for (const Candidate &candidate : candidates) {
        DBObjectRef ref{candidate.schema, candidate.table, DBObjectKind::table};
        const auto found = std::find_if(objects.begin(), objects.end(), [&](const DBObject &object) {
            return object.ref.name == candidate.table && catalogueSchemaMatches(object.ref.schema, candidate.schema);
        });
        if (found != objects.end()) {
            if (found->ref.kind != DBObjectKind::table)
                continue;
            ref = found->ref;
        }
        auto structure = browser.structure(ref);
        if (!structure)
            continue;
        const std::vector<std::string> primaryKey = structure->primaryKey();
        if (primaryKey.empty())
            continue;
        Plan plan;
        plan.ref = ref;
        for (std::size_t i = 0; i < origins.size(); ++i) {
            const auto &origin = origins[i];
            if (origin && origin->table == candidate.table && sameSchema(origin->schema, candidate.schema))
                plan.columns.emplace(int(i), origin->column);
        }
        for (const std::string &name : primaryKey) {
            const auto carrier = std::find_if(plan.columns.begin(), plan.columns.end(),
                                              [&](const auto &entry) { return entry.second == name; });
            if (carrier == plan.columns.end())
                break;
            plan.key.push_back({name, carrier->first});
        }
        if (plan.key.size() == primaryKey.size())
            return plan;
    }
    return std::nullopt;
}

void ResultEditor::make(const QueryResult &result, SQLWorkspaceModel &workspace, QObject *context,
                        std::function<void(std::shared_ptr<ResultEditor>)> done)
{
    std::shared_ptr<SQLSession> session = workspace.session();
    std::shared_ptr<SQLSession> browser = workspace.browser();
    const bool readOnly = workspace.profile().isReadOnly;
    if (!session || !browser || readOnly || !result.hasColumns())
        return;
    QPointer<SQLWorkspaceModel> owner(&workspace);
    // The decision reads the columns only: the rows, possibly many, stay where they are.
    QueryResult header;
    header.statement = result.statement;
    header.columns = result.columns;
    runTask(
        context,
        [header = std::move(header), session, browser, objects = workspace.objects(), readOnly] {
            return plan(header, *session, *browser, objects, readOnly);
        },
        [owner, done = std::move(done)](std::optional<Plan> found) {
            if (!found || !owner)
                return;
            done(std::make_shared<ResultEditor>(*owner, std::move(*found)));
        });
}

void ResultEditor::stage(const std::optional<std::string> &text, std::size_t row, int column, const DBValue &original)
{
    bool keep = false;
    if (text)
        keep = original.isNull() || original.stringValue() != *text;
    else
        keep = !original.isNull();
    if (keep) {
        m_edits[row][column] = text;
    } else if (auto entry = m_edits.find(row); entry != m_edits.end()) {
        entry->second.erase(column);
        if (entry->second.empty())
            m_edits.erase(entry);
    }
    emit editsChanged();
}

void ResultEditor::discardChanges()
{
    m_edits.clear();
    emit editsChanged();
    if (m_grid)
        m_grid->applyOrder();
}

void ResultEditor::setRequestReview(bool request)
{
    if (request == m_requestReview)
        return;
    m_requestReview = request;
    emit requestReviewChanged();
}

ResultEditor::Batch ResultEditor::batch(const QueryResult &result) const
{
    Batch out;
    const SQLDialect dialect = m_workspace.session()->dialect();
    const RowUndo undo{dialect, m_plan.ref};
    std::vector<std::string> undos;
    bool everyRowUndoable = true;
    for (const auto &[row, cells] : m_edits) {
        if (row >= result.rows.size())
            continue;
        RowKey key;
        for (const KeyColumn &column : m_plan.key)
            key.emplace_back(column.column, cellOf(result, row, column.index));
        ColumnValues assignments;
        RowKey oldValues;
        for (const auto &[column, text] : cells) {
            const auto name = m_plan.columns.find(column);
            if (name == m_plan.columns.end())
                continue;
            assignments.emplace_back(name->second, text);
            oldValues.emplace_back(name->second, cellOf(result, row, column));
        }
        if (assignments.empty())
            continue;
        out.statements.push_back(dialect.updateStatement(m_plan.ref, assignments, key));
        if (auto statement = undo.undoUpdates(oldValues, assignments, key))
            undos.push_back(std::move(*statement));
        else
            everyRowUndoable = false;
    }
    if (out.statements.empty())
        return out;
    std::reverse(undos.begin(), undos.end());
    out.entry = ChangeLogEntry(Uuid::random(), Timestamp::now(), m_workspace.profile().id,
                               m_workspace.currentDatabase(), m_plan.ref.displayName(), out.statements,
                               everyRowUndoable ? std::optional(std::move(undos)) : std::nullopt,
                               everyRowUndoable ? std::nullopt : std::optional(binaryUndoProblem().toStdString()));
    return out;
}

QStringList ResultEditor::statements() const
{
    QStringList out;
    if (!m_grid)
        return out;
    for (const std::string &statement : batch(m_grid->result()).statements)
        out.push_back(QString::fromStdString(statement));
    return out;
}

void ResultEditor::apply(std::function<void(std::optional<Error>)> done)
{
    if (m_applying) {
        done(Error(tr("Le modifiche si stanno già applicando.").toStdString()));
        return;
    }
    if (!m_grid) {
        done(std::nullopt);
        return;
    }
    Batch work = batch(m_grid->result());
    if (work.statements.empty()) {
        done(std::nullopt);
        return;
    }
    const ResultEditMap applied = m_edits;
    std::shared_ptr<SQLSession> session = m_workspace.session();
    m_applying = true;
    emit applyingChanged();
    m_appliedWarnings = {};
    struct Outcome {
        std::optional<Error> error;
        bool recorded = false;
        ServerWarnings warnings;
    };
    runTask(
        this,
        [session, work = std::move(work)]() -> Outcome {
            // The edits run on the user's own query session: a transaction opened there by hand
            // would be committed (MySQL) or swallowed by ours, behind the user's back.
            if (session->isInTransaction().value_or(false))
                return {Error(openTransactionText().toStdString()), false, {}};
            ServerWarnings warnings;
            auto ran = session->executeAtomically(
                work.statements, [&warnings](const std::string &statement, const QueryResult &result) {
                    warnings.add(result);
                    return RowCheck::check(statement, result);
                });
            if (!ran)
                return {Error(ran.error().text()), false, {}};
            // Recorded here, right after the commit, so that the log never misses an applied edit
            // even when the screen is gone before the answer arrives.
            if (work.entry)
                ChangeLog::shared().record(*work.entry);
            return {std::nullopt, work.entry.has_value(), std::move(warnings)};
        },
        [this, applied, done = std::move(done)](Outcome outcome) {
            m_applying = false;
            emit applyingChanged();
            if (outcome.error) {
                done(outcome.error);
                return;
            }
            m_appliedWarnings = std::move(outcome.warnings);
            if (outcome.recorded)
                m_workspace.noteChangeLogged();
            if (m_grid)
                m_grid->applyEdits(applied);
            m_edits.clear();
            emit editsChanged();
            m_workspace.reloadTables(m_plan.ref);
            done(std::nullopt);
        });
}

QString ResultEditor::editableLabel() const
{
    return tr("Modificabile: %1").arg(tableName());
}

QString ResultEditor::editableHelp() const
{
    return tr("Le colonne di %1 si modificano con un doppio clic; le altre restano in sola lettura. Le modifiche si "
              "rivedono e si applicano in una transazione.")
        .arg(tableName());
}

QString ResultEditor::editedRowsText() const
{
    const int count = editedRows();
    return count == 1 ? tr("1 riga modificata") : tr("%1 righe modificate").arg(countText(qlonglong(count)));
}

QString ResultEditor::openTransactionText()
{
    return tr("In questa scheda c'è una transazione aperta: chiudila con COMMIT o ROLLBACK prima di modificare i "
              "risultati.");
}

QString ResultEditor::binaryUndoProblem()
{
    return tr("Non annullabile: un valore binario.");
}

} // namespace pelmar::app
