// The relations designer's tables, links and stored layout.
#include "app/relations/relations_model.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/workspace/safety_copies.h"
#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/ddl/sqlite_rebuild.h"

namespace pelmar::app {

std::string RelationsModel::Proposal::id() const
{
    // The dots stay when a column is absent, so a proposal between tables alone reads
    // "orders.→customers." and one from a field "orders.customer_id→customers.".
    return from + "." + fromColumn.value_or("") + "\u2192" + to + "." + toColumn.value_or("");
}

RelationsModel::RelationsModel(SQLWorkspaceModel &workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace), m_layouts(RelationsLayoutFile::beside(workspace.settings().file()))
{
    // The schema falls back to "main" for SQLite and to the database's name for the other engines.
    // It is fixed here for the life of the model, and it is part of the layout's key.
    if (workspace.currentSchema())
        m_schema = workspace.currentSchema();
    else if (workspace.session()->dialect().flavor == SQLFlavor::sqlite)
        m_schema = "main";
    else
        m_schema = workspace.currentDatabase();
    // Passing through setPositions also stores: a layout that only the settings held is written to
    // the file here, and a schema that has none yet gets an empty entry with the flag false.
    setPositions(storedPositions());
    // The file's move has just put under the new id the layout the connection keeps there now:
    // the tab shows that one, and never writes the positions it had over it.
    connect(&workspace, &SQLWorkspaceModel::connectionIDChanged, this, [this] {
        // With nothing stored under the new id, the cards stay where they are on the screen.
        if (!storedLayout())
            return;
        m_positions = storedPositions();
        emit changed();
    });
}

RelationsModel::~RelationsModel() = default;

namespace {

// A part of a layout's key with "%" and "." written as %25 and %2E, so that database "a.b" with
// schema "c" and database "a" with schema "b.c" keep layouts of their own. Names without either
// character keep the key they always had.
std::string keyPart(const std::string &name)
{
    // The percent sign is escaped as well, or a database named "a%2Eb" would share the key of
    // "a.b": the first gives "a%252Eb", the second "a%2Eb".
    std::string out;
    for (char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == '.')
            out += "%2E";
        else
            out += c;
    }
    return out;
}

// Card positions stay within a range a canvas can hold and scroll to.
constexpr double positionLimit = 1e6;

} // namespace

std::string RelationsModel::positionsKey() const
{
    return RelationsLayoutFile::connectionPrefix(m_workspace.profile().id) + keyPart(m_workspace.currentDatabase()) +
           "." + keyPart(m_schema.value_or(""));
}

std::string RelationsModel::unescapedPositionsKey() const
{
    return RelationsLayoutFile::connectionPrefix(m_workspace.profile().id) + m_workspace.currentDatabase() + "." +
           m_schema.value_or("");
}

std::optional<RelationsLayoutFile::Layout> RelationsModel::storedLayout() const
{
    if (auto layout = m_layouts.read(positionsKey()))
        return layout;
    // Kept in the settings before layouts had a file of their own, and before the parts of the
    // key were escaped under the old key.
    const SettingsStore &settings = m_workspace.settings();
    // The escaped key is tried first and the first hit wins, so an entry under the old key is used
    // where the newer one is missing. In the settings the positions are the value itself and the
    // flag lies apart under the key plus ".grid"; the two are joined into one layout here.
    for (const std::string &key : {positionsKey(), unescapedPositionsKey()})
        if (auto value = settings.storedValue(key)) {
            RelationsLayoutFile::Layout layout;
            layout.positions = std::move(*value);
            const auto flag = settings.storedValue(key + ".grid");
            layout.grid = flag && flag->is_boolean() && flag->get<bool>();
            return layout;
        }
    return std::nullopt;
}

void RelationsModel::storeLayout(const RelationsLayoutFile::Layout &layout)
{
    // The same layout again is not written: each write waits for the disk.
    if (m_layouts.read(positionsKey()) == layout)
        return;
    // If the write fails, the settings' copy must stay, because storedLayout falls back to it. It
    // is removed once the file holds the layout, under both keys and with both flags.
    if (!m_layouts.write(positionsKey(), layout))
        return;
    SettingsStore &settings = m_workspace.settings();
    for (const std::string &key : {positionsKey(), unescapedPositionsKey()})
        for (const char *suffix : {"", ".grid"})
            if (settings.isStored(key + suffix))
                (void)settings.remove(key + suffix);
}

CardPositions RelationsModel::storedPositions() const
{
    CardPositions out;
    const auto layout = storedLayout();
    const Json *stored = layout ? &layout->positions : nullptr;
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
    // By now every value is a list of numbers, so get<double>() fits. A list of another length,
    // such as [10] or [1, 2, 3], costs that one card its place and leaves the others.
    for (const auto &[name, value] : stored->items()) {
        if (value.size() != 2)
            continue;
        const double x = value[0].get<double>(), y = value[1].get<double>();
        // Checked before the clamp, which would let NaN through because its comparisons are false.
        // A finite 5e6 becomes 1e6.
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        out[name] = QPointF(std::clamp(x, -positionLimit, positionLimit), std::clamp(y, -positionLimit, positionLimit));
    }
    return out;
}

// Tells whether the stored layout has been arranged once on the grid; restoreLayout reads the flag
// and sets it. It is read from the store at each call, not kept in the model.
bool RelationsModel::gridFlag() const
{
    const auto layout = storedLayout();
    return layout && layout->grid;
}

// The stored form of card positions.
static RelationsLayoutFile::Layout layoutOf(const CardPositions &positions, bool grid)
{
    RelationsLayoutFile::Layout layout;
    for (const auto &[name, point] : positions)
        layout.positions[name] = Json::array({point.x(), point.y()});
    layout.grid = grid;
    return layout;
}

void RelationsModel::savePositions()
{
    // Carries the stored flag over unchanged, so that moving a card neither sets nor loses it.
    storeLayout(layoutOf(m_positions, gridFlag()));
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

void RelationsModel::dragPosition(const std::string &table, QPointF position)
{
    m_positions[table] = position;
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
    // The first 80 tables count in the order of the workspace's objects; objects of other kinds
    // take no place among them.
    for (const auto &object : m_workspace.objects())
        if (object.ref.kind == DBObjectKind::table && candidates.size() < tableLimit)
            candidates.push_back(object.ref);
    auto browser = m_workspace.browser();
    runTask(
        this,
        [browser, candidates] {
            // One catalogue round for all of them where the engine has one.
            std::vector<RelationsTable> loaded;
            auto structures = browser->structures(candidates);
            if (!structures)
                return loaded;
            // The structures answer the candidates by position, so index i must mean the same
            // table in both. An empty entry leaves its table out, and the second bound guards
            // against a shorter answer.
            for (std::size_t i = 0; i < candidates.size() && i < structures->size(); ++i)
                if (auto &structure = (*structures)[i])
                    loaded.push_back(RelationsTable{candidates[i], std::move(*structure)});
            return loaded;
        },
        [this, done = std::move(done)](std::vector<RelationsTable> loaded) {
            m_tables = std::move(loaded);
            // Needs m_tables in place, since it tests and completes the positions against them. It
            // emits `changed` itself while m_loading is still true; the signal below is the one
            // that shows the load as ended.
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
            // The schemas are compared when both sides have one and the key's is not empty;
            // otherwise the name alone decides.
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
    // The pointer must not be kept across a load, which replaces m_tables.
    return RelationsGeometry::tableNamed(m_tables, name);
}

std::optional<TableDesign> RelationsModel::design(const std::string &name) const
{
    const RelationsTable *found = table(name);
    if (!found)
        return std::nullopt;
    return TableDesign::fromStructure(found->ref, found->structure, m_workspace.session()->dialect(),
                                      m_workspace.profile().engine == DatabaseEngine::mariadb);
}

void RelationsModel::apply(RelationPlan planned, std::function<void(std::optional<ApplyFailure>)> done)
{
    const DDLPlan plan = planned.plan;
    // The workspace prepares the plan with the table's design before and after, taken from the
    // first change; a change without a `before`, or a plan without changes, gives an empty design.
    const TableChange change = planned.changes.empty() ? TableChange{} : planned.changes.front();
    // The steps below end later, when the tab may be gone; the callbacks then return without
    // calling `done`.
    QPointer<RelationsModel> self(this);
    // Cleared at the start, so that a failed or cancelled apply does not leave the report of an
    // earlier one showing.
    m_appliedReport.reset();
    auto fail = [done](QString message, bool cancelled = false) { done(ApplyFailure{std::move(message), cancelled}); };
    m_workspace.prepareStructureChange(
        plan, change.before.value_or(TableDesign{}), change.after,
        [self, done, fail](SessionResult<DDLPlan> prepared) {
            if (!self)
                return;
            if (!prepared) {
                fail(QString::fromStdString(errorMessage(prepared.error())));
                return;
            }
            WriteGuard *guard = self->m_workspace.writeGuard();
            if (!guard) {
                fail(tr("Questa finestra non può modificare la struttura."));
                return;
            }
            if (const auto refusal = guard->readOnlyRefusal()) {
                fail(*refusal);
                return;
            }
            QStringList texts;
            // The guard is given the prepared plan, not the one passed in, so the check covers the
            // statements that will run.
            for (const auto &statement : prepared->allStatements())
                texts << QString::fromStdString(statement);
            guard->check(texts.join(QStringLiteral(";\n")), std::nullopt,
                         [self, done, fail, plan = std::move(*prepared)](bool go) mutable {
                             if (!self)
                                 return;
                             if (!go) {
                                 fail(QString(), true);
                                 return;
                             }
                             self->copyAndRun(std::move(plan), done);
                         });
        });
}

void RelationsModel::copyAndRun(DDLPlan plan, std::function<void(std::optional<ApplyFailure>)> done)
{
    const ConnectionProfile profile =
        m_workspace.writeGuard() ? m_workspace.writeGuard()->profile() : m_workspace.profile();
    // A copy is made for SQLite databases that are files; the rest go straight to run().
    const bool fileCopy = m_workspace.session()->dialect().flavor == SQLFlavor::sqlite &&
                          SafetyCopies::isFileDatabase(profile);
    const bool enabled = m_workspace.settings().boolean("safetyCopies").value_or(true);
    auto browser = m_workspace.browser();
    QPointer<RelationsModel> self(this);
    auto run = [self, done](DDLPlan plan) {
        self->m_workspace.applyStructureChange(std::move(plan), [self, done](SessionResult<DDLApplied> applied) {
            if (!self)
                return;
            if (!applied) {
                done(ApplyFailure{QString::fromStdString(errorMessage(applied.error())), false});
                return;
            }
            // The report is set before the reload, so it is there when `changed` fires and when
            // `done` runs. The objects are reloaded before the designer because load() takes its
            // tables from them.
            self->m_appliedReport = AppliedReport::of(applied->serverWarnings, applied->notes);
            self->m_workspace.reloadObjects([self, done] {
                if (self)
                    self->load([done] { done(std::nullopt); });
            });
        });
    };
    if (!fileCopy) {
        run(std::move(plan));
        return;
    }
    runTask(
        this, [browser, profile, enabled] { return SafetyCopies::makeCopy(enabled, profile, std::nullopt, {}, *browser); },
        [done, run, plan = std::move(plan)](Result<std::optional<SafetyCopies::Copy>, Error> copy) mutable {
            // A failed copy stops the change before anything runs. An empty optional is a success
            // without a copy and lets the change go on.
            if (!copy) {
                done(ApplyFailure{tr("La copia di sicurezza non è riuscita, quindi Pelmar non applica la modifica: ") +
                                      QString::fromStdString(errorMessage(copy.error())),
                                  false});
                return;
            }
            run(std::move(plan));
        });
}

std::string RelationsModel::formula(const RelationsLink &link) const
{
    const SQLDialect dialect = m_workspace.session()->dialect();
    auto quotedList = [&dialect](const std::vector<std::string> &names) {
        std::string out;
        for (const auto &name : names)
            out += (out.empty() ? "" : ", ") + dialect.quoteIdentifier(name);
        return out;
    };
    const RelationsTable *target = table(link.to);
    std::string out = "CONSTRAINT " + dialect.quoteIdentifier(link.name) + "\n";
    out += "FOREIGN KEY (" + quotedList(link.columns) + ")\n";
    // A loaded target gives its qualified name, one that is not loaded just its quoted name. With
    // double quotes and one column on each side the lines read, joined: CONSTRAINT "fk" FOREIGN
    // KEY ("customer_id") REFERENCES "customers" ("id").
    out += "REFERENCES " + (target ? dialect.qualifiedName(target->ref) : dialect.quoteIdentifier(link.to)) + " (" +
           quotedList(link.referencedColumns) + ")";
    if (link.onDelete && !link.onDelete->empty())
        out += "\nON DELETE " + *link.onDelete;
    if (link.onUpdate && !link.onUpdate->empty())
        out += "\nON UPDATE " + *link.onUpdate;
    return out;
}

bool RelationsModel::isOneToOne(const RelationsLink &link) const
{
    const RelationsTable *holder = table(link.from);
    if (!holder)
        return false;
    // Compared as sets, so the order does not matter: a unique index over (b, a) fits a link over
    // (a, b). One over (a, b, c) does not, as it allows the same pair twice.
    const std::set<std::string> columns(link.columns.begin(), link.columns.end());
    return std::any_of(holder->structure.indexes.begin(), holder->structure.indexes.end(), [&](const IndexInfo &index) {
        return index.isUnique && std::set<std::string>(index.columns.begin(), index.columns.end()) == columns;
    });
}

void RelationsModel::arrange()
{
    setPositions(RelationsGeometry::arranged(m_tables, links()));
}

void RelationsModel::placeMissingTables()
{
    // All of them placed first, then stored once: a write per table would rewrite the settings
    // file as many times.
    const auto places = RelationsGeometry::missingPlaces(m_tables, m_positions);
    if (places.empty())
        return;
    for (const auto &[name, place] : places)
        m_positions[name] = place;
    savePositions();
    emit changed();
}

void RelationsModel::restoreLayout()
{
    const bool anyPlaced = std::any_of(m_tables.begin(), m_tables.end(),
                                       [this](const auto &table) { return m_positions.count(table.name()) > 0; });
    // A layout is kept when it was arranged once and still places at least one loaded table;
    // otherwise the cards are laid out from the start below. The snapped positions are stored
    // first, then the tables without a place are added.
    if (anyPlaced && gridFlag()) {
        // Tables that are no longer there leave the layout.
        std::set<std::string> present;
        for (const auto &table : m_tables)
            present.insert(table.name());
        CardPositions snapped;
        for (const auto &[name, point] : m_positions)
            if (present.count(name))
                snapped[name] =
                    QPointF(RelationsGeometry::snappedToGrid(point.x()), RelationsGeometry::snappedToGrid(point.y()));
        setPositions(std::move(snapped));
        placeMissingTables();
        return;
    }
    arrange();
    // arrange() has just stored the positions with the flag as it was. The first time that was
    // false, so the layout is stored once more with it true.
    if (!gridFlag())
        storeLayout(layoutOf(m_positions, true));
}

} // namespace pelmar::app
