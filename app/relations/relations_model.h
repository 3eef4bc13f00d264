// RelationsModel: the state behind a relations tab of an SQL window: the tables of the current
// schema (the first 80) with their structures, the foreign keys between them, where each table's
// card lies, and the link or drawn relation a sheet shows. The card layout is kept per connection,
// database and schema in the layouts file beside the settings (RelationsLayoutFile), and a layout that was arranged once is snapped to the
// grid and completed on later loads instead of being arranged again.
#pragma once

#include <QObject>
#include <QPointF>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/applied_report.h"
#include "app/relations/relations_layout_file.h"
#include "app/relations/relations_geometry.h"
#include "core/ddl/table_design.h"
#include "core/relations/relation_planner.h"

namespace pelmar::app {

class SQLWorkspaceModel;

class RelationsModel : public QObject {
    Q_OBJECT
public:
    // A link drawn by the user that is not yet a relation.
    struct Proposal {
        std::string from;
        std::string to;
        std::optional<std::string> fromColumn;
        std::optional<std::string> toColumn;

        std::string id() const;
        bool operator==(const Proposal &) const = default;
    };

    static constexpr std::size_t tableLimit = 80;

    // Reads the stored layout of the workspace's current schema; loads nothing.
    explicit RelationsModel(SQLWorkspaceModel &workspace, QObject *parent = nullptr);
    ~RelationsModel() override;

    SQLWorkspaceModel &workspace() const { return m_workspace; }
    const std::optional<std::string> &schema() const { return m_schema; }
    const std::vector<RelationsTable> &tables() const { return m_tables; }
    bool isLoading() const { return m_loading; }
    const CardPositions &positions() const { return m_positions; }
    // Every change of the positions is stored at once, but for the steps of a card's drag:
    // `dragPosition` puts the card there, and savePositions() stores the place where the drag
    // ends, so that a drag writes the settings file once instead of at every move of the pointer.
    void setPositions(CardPositions positions);
    void setPosition(const std::string &table, QPointF position);
    void dragPosition(const std::string &table, QPointF position);

    const std::optional<Proposal> &proposal() const { return m_proposal; }
    void setProposal(std::optional<Proposal> proposal);
    const std::optional<RelationsLink> &shownLink() const { return m_shownLink; }
    void setShownLink(std::optional<RelationsLink> link);

    // Reads the structures of the first 80 tables of the workspace's objects on the browsing
    // session in one catalogue round, then restores the layout; `done` runs when it has ended. A table whose structure
    // cannot be read is left out.
    void load(std::function<void()> done = {});
    // The keys between loaded tables. A key that names its schema reaches only a table of that
    // schema, so a table of another schema with the same name is never taken for it.
    std::vector<RelationsLink> links() const;
    const RelationsTable *table(const std::string &name) const;

    // Relations. The editable design of a loaded table (names compared exactly).
    std::optional<TableDesign> design(const std::string &table) const;
    // How an apply ended: nothing (it ran and the designer reloaded), the user's cancellation (a
    // declined question, shown as nothing), or the failure's text.
    struct ApplyFailure {
        QString message;
        bool cancelled = false;
    };
    // Runs a planned relation: readied as the schema editor readies a rebuild, through the write
    // guard, after a copy of an SQLite file; then the window's objects and the designer reload.
    void apply(RelationPlan planned, std::function<void(std::optional<ApplyFailure>)> done);
    // What the server said about the last apply that succeeded (its warnings and notices, rows of
    // other tables left pointing at nothing); absent when nothing.
    const std::optional<AppliedReport> &appliedReport() const { return m_appliedReport; }
    // The link as a constraint clause in the session's quoting, over several lines.
    std::string formula(const RelationsLink &link) const;
    // The holding table has a unique index over exactly the link's columns.
    bool isOneToOne(const RelationsLink &link) const;

    // The key of the layout: "relations.<connection>.<database>.<schema>", the database and schema
    // with "%" and "." escaped (%25, %2E).
    std::string positionsKey() const;
    void savePositions();
    // "Allinea": every loaded table placed afresh.
    void arrange();
    void placeMissingTables();
    void restoreLayout();

signals:
    void changed();

private:
    // The key as it was before its parts were escaped.
    std::string unescapedPositionsKey() const;
    void copyAndRun(DDLPlan plan, std::function<void(std::optional<ApplyFailure>)> done);
    CardPositions storedPositions() const;
    bool gridFlag() const;
    // The stored layout: the file's, else one the settings kept before layouts had a file.
    std::optional<RelationsLayoutFile::Layout> storedLayout() const;
    // Writes the layout to the file unless it holds it already; the settings' old copy goes then.
    void storeLayout(const RelationsLayoutFile::Layout &layout);

    SQLWorkspaceModel &m_workspace;
    std::optional<AppliedReport> m_appliedReport;
    RelationsLayoutFile m_layouts;
    std::optional<std::string> m_schema;
    std::vector<RelationsTable> m_tables;
    bool m_loading = false;
    CardPositions m_positions;
    std::optional<Proposal> m_proposal;
    std::optional<RelationsLink> m_shownLink;
};

} // namespace pelmar::app
