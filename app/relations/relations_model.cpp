// The relations designer's tables, links and stored layout.
#include "app/relations/relations_model.h"

#include <QPointer>

#include "app/shell/task.h"
#include "app/sql_workspace/sql_workspace_model.h"

namespace pelmar::app {

std::string RelationsModel::Proposal::id() const
{
    return from + "." + fromColumn.value_or("") + "\u2192" + to + "." + toColumn.value_or("");
}

RelationsModel::RelationsModel(SQLWorkspaceModel &workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace)
{
    if (workspace.currentSchema())
        m_schema = workspace.currentSchema();
    else if (workspace.session()->dialect().flavor == SQLFlavor::sqlite)
        m_schema = "main";
    else
        m_schema = workspace.currentDatabase();
    setPositions(storedPositions());
}

RelationsModel::~RelationsModel() = default;

std::string RelationsModel::positionsKey() const
{
    return "relations." + m_workspace.profile().id.text() + "." + m_workspace.currentDatabase() + "." +
           m_schema.value_or("");
}

CardPositions RelationsModel::storedPositions() const
{
    CardPositions out;
    const auto stored = m_workspace.settings().value(positionsKey());
    if (!stored || !stored->is_object())
        return out;
    // One value that is not a list of numbers makes the whole layout unreadable.
    for (const auto &[name, value] : stored->items()) {
        if (!value.is_array())
            return {};
        for (const auto &number : value)
            if (!number.is_number())
                return {};
    }
    for (const auto &[name, value] : stored->items())
        if (value.size() == 2)
            out[name] = QPointF(value[0].get<double>(), value[1].get<double>());
    return out;
}

bool RelationsModel::gridFlag() const
{
    return m_workspace.settings().boolean(positionsKey() + ".grid").value_or(false);
}

void RelationsModel::savePositions()
{
    Json stored = Json::object();
    for (const auto &[name, point] : m_positions)
        stored[name] = Json::array({point.x(), point.y()});
    (void)m_workspace.settings().set(positionsKey(), std::move(stored));
}

void RelationsModel::setPositions(CardPositions positions)
{
    m_positions = std::move(positions);
    savePositions();
    emit changed();
}

void RelationsModel::setPosition(const std::string &table, QPointF position)
{
    m_positions[table] = position;
    savePositions();
    emit changed();
}

void RelationsModel::setProposal(std::optional<Proposal> proposal)
{
    if (proposal == m_proposal)
        return;
    m_proposal = std::move(proposal);
    emit changed();
}

void RelationsModel::setShownLink(std::optional<RelationsLink> link)
{
    if (link == m_shownLink)
        return;
    m_shownLink = std::move(link);
    emit changed();
}

void RelationsModel::load(std::function<void()> done)
{
    m_loading = true;
    emit changed();
    std::vector<DBObjectRef> candidates;
    for (const auto &object : m_workspace.objects())
        if (object.ref.kind == DBObjectKind::table && candidates.size() < tableLimit)
            candidates.push_back(object.ref);
    auto browser = m_workspace.browser();
    runTask(
        this,
        [browser, candidates] {
            std::vector<RelationsTable> loaded;
            for (const auto &ref : candidates)
                if (auto structure = browser->structure(ref))
                    loaded.push_back(RelationsTable{ref, std::move(*structure)});
            return loaded;
        },
        [this, done = std::move(done)](std::vector<RelationsTable> loaded) {
            m_tables = std::move(loaded);
            restoreLayout();
            m_loading = false;
            emit changed();
            if (done)
                done();
        });
}

std::vector<RelationsLink> RelationsModel::links() const
{
    std::vector<RelationsLink> out;
    for (const auto &table : m_tables)
        for (const auto &key : table.structure.foreignKeys) {
            const RelationsTable *target = this->table(key.referencedTable);
            if (!target)
                continue;
            if (key.referencedSchema && target->ref.schema && !key.referencedSchema->empty() &&
                *key.referencedSchema != *target->ref.schema)
                continue;
            out.push_back(RelationsLink{table.name(), key.referencedTable, key.columns, key.referencedColumns,
                                        key.name, key.onDelete, key.onUpdate});
        }
    return out;
}

const RelationsTable *RelationsModel::table(const std::string &name) const
{
    return RelationsGeometry::tableNamed(m_tables, name);
}

void RelationsModel::arrange()
{
    setPositions(RelationsGeometry::arranged(m_tables, links()));
}

void RelationsModel::placeMissingTables()
{
    for (const auto &[name, place] : RelationsGeometry::missingPlaces(m_tables, m_positions))
        setPosition(name, place);
}

void RelationsModel::restoreLayout()
{
    const bool anyPlaced = std::any_of(m_tables.begin(), m_tables.end(),
                                       [this](const auto &table) { return m_positions.count(table.name()) > 0; });
    if (anyPlaced && gridFlag()) {
        CardPositions snapped;
        for (const auto &[name, point] : m_positions)
            snapped[name] =
                QPointF(RelationsGeometry::snappedToGrid(point.x()), RelationsGeometry::snappedToGrid(point.y()));
        setPositions(std::move(snapped));
        placeMissingTables();
        return;
    }
    arrange();
    (void)m_workspace.settings().set(positionsKey() + ".grid", true);
}

} // namespace pelmar::app
