// SchemaEditorModel: the state of the table-structure editor of an SQL window: the design as the
// server holds it and the design being edited, the page shown, the row selections of the three
// tables, and loading, applying and the last failure. It edits nothing on the server until the
// apply, which plans the statements, readies an SQLite rebuild from the stored table, passes the
// write guard, makes the safety copy (telling the user first when none can be made), runs the plan
// on the browsing session and refreshes the window. The model belongs to the workspace, so an
// apply under way ends even when the sheet has closed.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/applied_report.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/ddl/ddl_plan.h"
#include "core/ddl/sqlite_rebuild.h"
#include "core/ddl/table_design.h"

namespace pelmar::app {

class SchemaEditorModel : public QObject {
    Q_OBJECT
public:
    // A question of the apply that the sheet shows: the safety copy that cannot be made.
    struct Question {
        QString title;
        QString message;
        QString action; // the answer that goes ahead
    };

    // Starts loading the table (a new table is ready at once).
    SchemaEditorModel(SQLWorkspaceModel &workspace, SchemaEditorTarget target);
    ~SchemaEditorModel() override;

    SQLWorkspaceModel &workspace() const { return m_workspace; }
    const SchemaEditorTarget &target() const { return m_target; }
    const std::optional<TableDesign> &original() const { return m_original; }
    const TableDesign &design() const { return m_design; }
    SchemaEditorPage page() const { return m_page; }
    void setPage(SchemaEditorPage page);
    static QString pageTitle(SchemaEditorPage page);
    static const std::vector<SchemaEditorPage> &pages();

    bool isLoading() const { return m_loading; }
    bool isApplying() const { return m_applying; }
    const std::optional<QString> &error() const { return m_error; }
    SQLFlavor flavor() const;

    // The header.
    void setTableName(const QString &name);
    // "in " and the schema, when the flavour shows schemas; empty otherwise.
    QString schemaText() const;

    // The footer.
    std::optional<QString> validationMessage() const;
    // Why `name` cannot be a name on the engine (PostgreSQL: 63 bytes; MySQL, MariaDB: 64
    // characters); absent when it can.
    static std::optional<QString> nameLimitMessage(SQLFlavor flavor, const std::string &name);
    // The statements the apply runs, which the SQL page shows: on SQLite readied from the table
    // as it was read (a rebuild, or indexes changed in place). Empty when the change cannot be
    // made; planRefusal() says why.
    DDLPlan plan() const;
    std::optional<QString> planRefusal() const;
    // The SQL page has shown the statements plan() holds now: the apply waits for it.
    bool statementsShown() const;
    // The footer's line when the design is valid: why the change cannot be made, or that the
    // statements are to be reviewed first.
    QString footerHint() const;
    QString applyTitle() const;
    bool canApply() const;

    // Columns page.
    const std::set<Uuid> &selectedColumns() const { return m_selectedColumns; }
    void setSelectedColumns(std::set<Uuid> ids);
    void addColumn();
    void removeSelectedColumns();
    void setColumnName(const Uuid &id, const QString &name);
    void setColumnType(const Uuid &id, const QString &type);
    void setColumnNullable(const Uuid &id, bool nullable);
    // Empty text: no default; otherwise the text as typed.
    void setColumnDefault(const Uuid &id, const QString &text);
    // A key column is never nullable.
    void setColumnKey(const Uuid &id, bool key);
    void setColumnAutoIncrement(const Uuid &id, bool autoIncrement);
    void setColumnComment(const Uuid &id, const QString &text);
    QString engineNote() const;
    QString autoIncrementHelp() const;
    bool showsComments() const { return flavor() != SQLFlavor::sqlite; }
    static QString defaultHelp();

    // Indexes page.
    const std::set<Uuid> &selectedIndexes() const { return m_selectedIndexes; }
    void setSelectedIndexes(std::set<Uuid> ids);
    void addIndex();
    void removeSelectedIndexes();
    void setIndexName(const Uuid &id, const QString &name);
    void setIndexColumns(const Uuid &id, std::vector<std::string> columns);
    void setIndexUnique(const Uuid &id, bool unique);
    static QString indexesNote();

    // Foreign keys page.
    const std::set<Uuid> &selectedKeys() const { return m_selectedKeys; }
    void setSelectedKeys(std::set<Uuid> ids);
    std::vector<std::string> referenceChoices() const;
    void addForeignKey();
    void removeSelectedKeys();
    void setKeyName(const Uuid &id, const QString &name);
    void setKeyColumns(const Uuid &id, std::vector<std::string> columns);
    void setReferencedTable(const Uuid &id, const std::string &table);
    void setReferencedColumns(const Uuid &id, std::vector<std::string> columns);
    // "NO ACTION" stores no rule.
    void setOnUpdate(const Uuid &id, const std::string &rule);
    void setOnDelete(const Uuid &id, const std::string &rule);
    bool isAutomaticKeyName(const std::string &name, const std::string &referencedTable) const;
    std::vector<std::string> referencedColumnChoices(const std::string &table,
                                                     const std::optional<std::string> &schema) const;
    static const std::vector<std::string> &referentialActions();
    // The rule a picker shows: "NO ACTION" for none.
    static std::string shownRule(const std::optional<std::string> &rule);
    static QString keysNote();

    // Shared by the three pages.
    static std::string uniqueName(const std::string &base, const std::vector<std::string> &names);
    // A column picker's choice: the name leaves the list when it is there, else joins at the end.
    static std::vector<std::string> toggled(std::vector<std::string> selection, const std::string &name);
    // The picker's label: the names joined by ", ", or "Scegli".
    static QString columnsLabel(const std::vector<std::string> &selection);

    // SQL page.
    static QString previewText(const DDLPlan &plan);
    static QString atomicityNote();

    // Apply. The SQL page comes first when it has not shown these statements (the request then
    // only shows it), then the production confirmation when the connection asks for it.
    void requestApply();
    bool confirmsProduction() const { return m_confirmProduction; }
    static QString productionTitle();
    QString productionMessage() const;
    void answerProduction(bool apply);
    // What the change loses: dropped columns or tables, and type changes that may round or cut
    // values; none when it loses nothing.
    std::optional<QString> dataLossWarning() const;
    const std::optional<Question> &question() const { return m_question; }
    void answerQuestion(bool goAhead);
    void apply();
    const std::optional<AppliedReport> &appliedReport() const { return m_report; }

    // The sheet went away: an apply under way still ends, then the model goes.
    void sheetClosed();

signals:
    void changed();
    // The apply succeeded and the window was refreshed: the sheet closes.
    void applied();

private:
    TableDesign::Column *column(const Uuid &id);
    TableDesign::Index *index(const Uuid &id);
    TableDesign::Index *editableIndex(const Uuid &id);
    TableDesign::ForeignKey *key(const Uuid &id);
    void edit();
    void load();
    DDLPlan generatorPlan() const;
    Result<DDLPlan, DDLProblem> prepared() const;
    std::optional<DBObjectRef> originalRef() const;
    // Steps of the apply, each continuing the one before on the GUI thread.
    void guardAndCopy(DDLPlan prepared, bool rebuilding);
    void copyAndRun(DDLPlan prepared, bool rebuilding, std::optional<QString> warning);
    void run(DDLPlan prepared);
    void fail(const QString &message);
    void stop();
    bool safetyCopiesOn() const;

    SQLWorkspaceModel &m_workspace;
    SchemaEditorTarget m_target;
    std::optional<TableDesign> m_original;
    // What SQLite stored for the table when it was read.
    std::optional<SQLiteStoredTable> m_stored;
    TableDesign m_design;
    // The statements the SQL page last showed.
    std::optional<DDLPlan> m_shownPlan;
    std::optional<AppliedReport> m_report;
    SchemaEditorPage m_page;
    std::set<Uuid> m_selectedColumns;
    std::set<Uuid> m_selectedIndexes;
    std::set<Uuid> m_selectedKeys;
    bool m_loading = true;
    bool m_applying = false;
    bool m_sheetClosed = false;
    std::optional<QString> m_error;
    bool m_confirmProduction = false;
    std::optional<Question> m_question;
    std::function<void(bool)> m_questionReply;
};

} // namespace pelmar::app
