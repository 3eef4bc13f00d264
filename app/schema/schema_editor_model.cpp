// The structure editor's state, rules and apply.
#include "app/schema/schema_editor_model.h"

#include <QPointer>
#include <QStringList>
#include <algorithm>

#include "app/workspace/safety_copies.h"
#include "app/kit/badges.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/workspace/write_guard.h"
#include "core/base/unicode.h"
#include "core/ddl/ddl_generator.h"
#include "core/ddl/sqlite_rebuild.h"
#include "core/ddl/type_change.h"
#include "core/safety/statement_safety.h"

namespace pelmar::app {

namespace {

// Blank: nothing but space separators and tabs (line breaks count as text).
QString trimmedBlanks(const QString &text)
{
    // Separator_Space also covers the non-breaking space, so a pasted name made of those alone
    // counts as blank. "  id\t" gives "id", while a lone line break stays and is not blank.
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

bool isBlank(const std::string &text)
{
    return trimmedBlanks(qText(text)).isEmpty();
}

// Goes through QString so that letters outside ASCII are folded too: "È" and "è" compare equal,
// which a byte-wise lowering of the UTF-8 text would miss.
std::string lower(const std::string &text)
{
    return qText(text).toLower().toStdString();
}

// Clearing a cell means "no value" and not an empty one: an emptied default or comment becomes
// nullopt in the design.
std::optional<std::string> optionalText(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<std::string>(text.toStdString());
}

// Sets one field of a design element that exists; answers whether it changed.
template <typename Item, typename Value> bool assign(Item *item, Value Item::*field, Value value)
{
    // A null item is an ordinary case, not an error: the id may belong to a row already removed,
    // or editableIndex() may have refused. An equal value also answers false, so callers skip
    // edit() and an editor that writes back what it shows sets off no new round of changed().
    if (!item || item->*field == value)
        return false;
    item->*field = std::move(value);
    return true;
}

} // namespace

// The workspace is the QObject parent, so the model goes with it at the latest; before that the
// model deletes itself once the sheet is closed and no apply is under way (see sheetClosed(),
// stop() and run()).
SchemaEditorModel::SchemaEditorModel(SQLWorkspaceModel &workspace, SchemaEditorTarget target)
    : QObject(&workspace), m_workspace(workspace), m_target(std::move(target)), m_page(workspace.schemaEditorPage())
{
    // The object list and the cached columns feed the reference pickers of the keys page.
    connect(&m_workspace, &SQLWorkspaceModel::changed, this, &SchemaEditorModel::changed);
    connect(&m_workspace, &SQLWorkspaceModel::completionRevisionChanged, this, &SchemaEditorModel::changed);
    // For an existing table this returns before the structure has been read; the design arrives
    // later, with a changed().
    load();
}

SchemaEditorModel::~SchemaEditorModel() = default;

// Fills the design in one of two ways. A new table gets its starting design at once and m_original
// stays empty, which is what marks it as new from then on; an existing table is read by a task,
// and the original and the design then start out as equal copies.
void SchemaEditorModel::load()
{
    if (!m_target.table) {
        TableDesign design;
        const SQLFlavor flavor = this->flavor();
        if (m_workspace.currentSchema())
            design.schema = m_workspace.currentSchema();
        else if (flavor == SQLFlavor::sqlite)
            design.schema = "main";
        else
            design.schema = m_workspace.currentDatabase();
        const std::string type = flavor == SQLFlavor::sqlite ? "INTEGER" : flavor == SQLFlavor::mysql ? "int" : "bigint";
        // The new table starts with one column "id" that is not nullable, is the primary key and
        // counts by itself. The leading nullopt says that it has no name in the database yet.
        design.columns.push_back(TableDesign::Column(std::nullopt, "id", type, false, std::nullopt, true, true, std::nullopt));
        m_design = std::move(design);
        m_loading = false;
        // No changed() is emitted here: this branch ends inside the constructor, before a view can
        // have connected.
        return;
    }
    const DBObjectRef ref = *m_target.table;
    auto browser = m_workspace.browser();
    const SQLDialect dialect = m_workspace.session()->dialect();
    // The first function works on copies of the browser, the reference and the dialect and does
    // not capture the model; the model's fields are touched by the second one alone, when the
    // result is in.
    runTask(
        this,
        [browser, ref, dialect]() -> SessionResult<std::pair<TableDesign, std::optional<SQLiteStoredTable>>> {
            auto structure = browser->structure(ref);
            if (!structure)
                return unexpected(structure.error());
            TableDesign design =
                TableDesign::fromStructure(ref, *structure, dialect, browser->engine() == DatabaseEngine::mariadb);
            std::optional<SQLiteStoredTable> stored;
            // SQLite alone needs the stored SQL of the table and its indexes as well: prepared()
            // hands it to the rebuild, and the two corrections below read from it what the
            // catalogue does not tell. A failed read fails the whole load.
            if (dialect.flavor == SQLFlavor::sqlite) {
                auto read = SQLWorkspaceModel::readSQLiteTable(*browser, ref);
                if (!read)
                    return unexpected(read.error());
                stored = std::move(*read);
                // SQLite's catalogue reports every lone INTEGER PRIMARY KEY alike; Auto is the
                // AUTOINCREMENT the table's own definition asks for.
                if (!SQLiteRebuild::hasCounter(stored->tableSQL))
                    for (TableDesign::Column &column : design.columns)
                        column.isAutoIncrement = false;
                // A partial index or one on an expression is kept by its stored text.
                for (TableDesign::Index &index : design.indexes)
                    for (const auto &[name, sql] : stored->indexSQL)
                        if (index.originalName == name && SQLiteRebuild::isPartialOrExpressionIndex(sql))
                            index.definition = sql;
            }
            return std::pair{std::move(design), std::move(stored)};
        },
        [this](SessionResult<std::pair<TableDesign, std::optional<SQLiteStoredTable>>> loaded) {
            if (loaded) {
                // The copy must come before the move on the next line. Both designs then hold the
                // same ids, and these ids are how dataLossWarning() tells a renamed column from a
                // removed one.
                m_original = loaded->first;
                m_design = std::move(loaded->first);
                m_stored = std::move(loaded->second);
            } else {
                m_error = qText(errorMessage(loaded.error()));
            }
            m_loading = false;
            // setPage() makes no plan while loading, so an editor that opened straight on the SQL
            // page gets its statements here.
            if (m_page == SchemaEditorPage::sql)
                m_shownPlan = plan();
            emit changed();
        });
}

const std::vector<SchemaEditorPage> &SchemaEditorModel::pages()
{
    static const std::vector<SchemaEditorPage> all = {SchemaEditorPage::columns, SchemaEditorPage::indexes,
                                                      SchemaEditorPage::keys, SchemaEditorPage::sql};
    return all;
}

QString SchemaEditorModel::pageTitle(SchemaEditorPage page)
{
    switch (page) {
    case SchemaEditorPage::columns: return tr("Colonne");
    case SchemaEditorPage::indexes: return tr("Indici");
    case SchemaEditorPage::keys: return tr("Chiavi esterne");
    case SchemaEditorPage::sql: return QStringLiteral("SQL");
    }
    return {};
}

// Opening the SQL page is what counts as reading the statements: the plan of that moment is kept
// in m_shownPlan, and statementsShown() later compares it with the current one. While the table is
// loading no plan is made; load() does it at its end.
void SchemaEditorModel::setPage(SchemaEditorPage page)
{
    if (page == m_page)
        return;
    m_page = page;
    if (m_page == SchemaEditorPage::sql && !m_loading)
        m_shownPlan = plan();
    emit changed();
}

SQLFlavor SchemaEditorModel::flavor() const
{
    return m_workspace.session()->dialect().flavor;
}

// Called after a change of the design. On the pages other than SQL m_shownPlan is left as it was
// on purpose of the comparison in statementsShown(): statements that now differ have not been
// seen, and the apply button leads back to them.
void SchemaEditorModel::edit()
{
    // The SQL page follows an edit made while it shows (the table's name).
    if (m_page == SchemaEditorPage::sql)
        m_shownPlan = plan();
    emit changed();
}

void SchemaEditorModel::setTableName(const QString &name)
{
    if (m_design.name == name.toStdString())
        return;
    m_design.name = name.toStdString();
    edit();
}

// SQLite shows no schema, although load() gives a new table the schema "main" for the generator's
// use.
QString SchemaEditorModel::schemaText() const
{
    if (!m_design.schema || flavor() == SQLFlavor::sqlite)
        return {};
    return tr("in %1").arg(qText(*m_design.schema));
}

// Answers the first problem found, or nullopt when the design can be applied. canApply() asks it,
// so each message here also blocks the apply; the checks run from the table's name down to the
// length limits, and the user meets one problem at a time.
std::optional<QString> SchemaEditorModel::validationMessage() const
{
    if (isBlank(m_design.name))
        return tr("Dai un nome alla tabella.");
    if (m_design.columns.empty())
        return tr("Serve almeno una colonna.");
    std::set<QString> seen;
    for (const auto &column : m_design.columns) {
        if (isBlank(column.name))
            return tr("Ogni colonna ha bisogno di un nome.");
        // Names are compared trimmed and in lower case, so "Id" and " id" clash here even on an
        // engine that would keep them apart.
        if (!seen.insert(trimmedBlanks(qText(column.name)).toLower()).second)
            return tr("Due colonne hanno lo stesso nome.");
    }
    // A loop of its own, so that missing or doubled names in the whole table are reported before a
    // missing type.
    for (const auto &column : m_design.columns)
        if (isBlank(column.dataType))
            return tr("Ogni colonna ha bisogno di un tipo.");
    // An index kept by its definition (one on expressions alone lists no column) is no design.
    for (const auto &index : m_design.indexes)
        if (!index.definition && (index.columns.empty() || index.name.empty()))
            return tr("Ogni indice ha bisogno di un nome e di almeno una colonna.");
    // The columns are paired by position: two columns that refer to one are refused, and so is a
    // new key whose lists are both still empty.
    for (const auto &key : m_design.foreignKeys)
        if (key.columns.empty() || key.columns.size() != key.referencedColumns.size())
            return tr("Ogni chiave esterna collega lo stesso numero di colonne da entrambe le parti.");
    // A name past the engine's limit is cut by the server (PostgreSQL) or refused late (MySQL):
    // it is stopped here, named.
    std::vector<std::string> names{m_design.name};
    for (const auto &column : m_design.columns)
        names.push_back(column.name);
    for (const auto &index : m_design.indexes)
        names.push_back(index.name);
    for (const auto &key : m_design.foreignKeys)
        names.push_back(key.name);
    // Indexes kept by their definition are measured here too, although the check on index columns
    // above passes over them.
    for (const std::string &name : names)
        if (auto limit = nameLimitMessage(flavor(), name))
            return limit;
    return std::nullopt;
}

std::optional<QString> SchemaEditorModel::nameLimitMessage(SQLFlavor flavor, const std::string &name)
{
    // size() counts the bytes of the UTF-8 text, the unit of PostgreSQL's limit: 32 letters "è"
    // make 64 bytes and are refused, while 63 plain ASCII letters pass.
    if (flavor == SQLFlavor::postgresql && name.size() > 63)
        return tr("Il nome «%1» è lungo %2 byte: PostgreSQL ne tiene al massimo 63 e taglierebbe il resto.")
            .arg(qText(name).left(40) + QStringLiteral("…"))
            .arg(name.size());
    // Counts code points, not bytes or UTF-16 units: an emoji takes two QChars in a QString but
    // counts as one here. A name of 64 passes and one of 65 is refused.
    if (flavor == SQLFlavor::mysql && QString::fromStdString(name).toUcs4().size() > 64)
        return tr("Il nome «%1» è lungo %2 caratteri: MySQL e MariaDB ne accettano al massimo 64.")
            .arg(qText(name).left(40) + QStringLiteral("…"))
            .arg(QString::fromStdString(name).toUcs4().size());
    return std::nullopt;
}

// The plan as the generator makes it from the difference between the original and the design; for
// a new table the original is empty. On SQLite this may still need the stored table, which
// prepared() adds for the page and prepareStructureChange() adds at the time of applying.
DDLPlan SchemaEditorModel::generatorPlan() const
{
    return DDLGenerator(m_workspace.session()->dialect()).plan(m_original, m_design);
}

// Turns the generator's plan into the one to show and run. It passes unchanged unless SQLite has
// to work from the table's stored SQL; in that case SQLiteRebuild completes it or answers with the
// reason why it cannot.
Result<DDLPlan, DDLProblem> SchemaEditorModel::prepared() const
{
    DDLPlan plan = generatorPlan();
    const SQLDialect dialect = m_workspace.session()->dialect();
    if (dialect.flavor != SQLFlavor::sqlite || !m_original || !m_stored ||
        !SQLiteRebuild::needsStoredTable(plan, *m_original, m_design))
        return plan;
    return SQLiteRebuild::prepare(plan, *m_original, m_design, *m_stored, dialect);
}

// A refusal reads as an empty plan, so canApply() turns false by itself and planRefusal() supplies
// the reason for the footer. Nothing is cached: each call works the plan out again from the
// current design.
DDLPlan SchemaEditorModel::plan() const
{
    auto ready = prepared();
    return ready ? std::move(*ready) : DDLPlan{};
}

std::optional<QString> SchemaEditorModel::planRefusal() const
{
    auto ready = prepared();
    if (ready)
        return std::nullopt;
    return qText(ready.error().reason);
}

// Compares the statements themselves and not a "dirty" mark: an edit that is undone brings back
// the same plan, and the statements count as shown again without another visit to the SQL page.
bool SchemaEditorModel::statementsShown() const
{
    return m_shownPlan && *m_shownPlan == plan();
}

QString SchemaEditorModel::footerHint() const
{
    if (m_loading || m_applying)
        return {};
    // The refusal goes first because it also empties the plan: canApply() is false then, and the
    // hint below would not explain why the button is off.
    if (auto refusal = planRefusal())
        return *refusal;
    if (canApply() && !statementsShown())
        return tr("Prima di applicare, controlla nella scheda SQL le istruzioni che verranno eseguite.");
    return {};
}

QString SchemaEditorModel::applyTitle() const
{
    return m_original ? tr("Applica") : tr("Crea tabella");
}

// Nothing to do counts as not applicable: a design equal to the original yields no statements.
// m_applying keeps a second apply from starting, and m_loading one on a design that has not
// arrived.
bool SchemaEditorModel::canApply() const
{
    return !m_applying && !m_loading && !plan().statements.empty() && !validationMessage() &&
           !m_workspace.profile().isReadOnly;
}

// Columns.

TableDesign::Column *SchemaEditorModel::column(const Uuid &id)
{
    // The pointer leads into the vector, so it holds only until columns are added or removed;
    // callers use it at once and do not keep it.
    for (auto &column : m_design.columns)
        if (column.id == id)
            return &column;
    return nullptr;
}

void SchemaEditorModel::setSelectedColumns(std::set<Uuid> ids)
{
    // Without this check a view that shows the selection and reports it back would keep the signal
    // going round. A selection changes no statement, so it emits changed() and does not go through
    // edit().
    if (ids == m_selectedColumns)
        return;
    m_selectedColumns = std::move(ids);
    emit changed();
}

void SchemaEditorModel::addColumn()
{
    std::vector<std::string> names;
    for (const auto &column : m_design.columns)
        names.push_back(column.name);
    const auto &types = SQLTypes::types(flavor());
    // The position of the suggested type in the flavor's list of types. It depends on the order of
    // that list; should the list be shorter, the type is left empty and validationMessage() asks
    // for one.
    const std::size_t position = flavor() == SQLFlavor::sqlite ? 2 : 8;
    // The column starts nullable and without a default, so that it can be added to a table that
    // already has rows. A second new column is named "colonna_2", by uniqueName().
    TableDesign::Column added(std::nullopt, uniqueName(tr("colonna").toStdString(), names),
                              position < types.size() ? types[position] : std::string(), true, std::nullopt, false,
                              false, std::nullopt);
    // The id is taken before the column is moved into the design. The new row becomes the whole
    // selection, so the remove button acts on it next.
    m_selectedColumns = {added.id};
    m_design.columns.push_back(std::move(added));
    edit();
}

void SchemaEditorModel::removeSelectedColumns()
{
    // The selection is read while erasing, so it is cleared afterwards. Only the design changes
    // here; the database column goes when the plan is applied.
    std::erase_if(m_design.columns, [this](const auto &column) { return m_selectedColumns.count(column.id) > 0; });
    m_selectedColumns.clear();
    edit();
}

void SchemaEditorModel::setColumnName(const Uuid &id, const QString &name)
{
    if (assign(column(id), &TableDesign::Column::name, name.toStdString()))
        edit();
}

void SchemaEditorModel::setColumnType(const Uuid &id, const QString &type)
{
    if (assign(column(id), &TableDesign::Column::dataType, type.toStdString()))
        edit();
}

void SchemaEditorModel::setColumnNullable(const Uuid &id, bool nullable)
{
    if (assign(column(id), &TableDesign::Column::isNullable, nullable))
        edit();
}

void SchemaEditorModel::setColumnDefault(const Uuid &id, const QString &text)
{
    if (assign(column(id), &TableDesign::Column::defaultValue, optionalText(text)))
        edit();
}

void SchemaEditorModel::setColumnKey(const Uuid &id, bool key)
{
    if (auto *found = column(id); found && found->isPrimaryKey != key) {
        found->isPrimaryKey = key;
        // A primary key column holds no NULL, so ticking the key takes nullability away as well.
        // Unticking does not give it back: the column stays NOT NULL until the user changes it.
        if (key)
            found->isNullable = false;
        edit();
    }
}

void SchemaEditorModel::setColumnAutoIncrement(const Uuid &id, bool autoIncrement)
{
    if (assign(column(id), &TableDesign::Column::isAutoIncrement, autoIncrement))
        edit();
}

void SchemaEditorModel::setColumnComment(const Uuid &id, const QString &text)
{
    if (assign(column(id), &TableDesign::Column::comment, optionalText(text)))
        edit();
}

QString SchemaEditorModel::engineNote() const
{
    switch (flavor()) {
    case SQLFlavor::postgresql: return tr("I cambi di tipo convertono i valori esistenti (USING colonna::tipo).");
    case SQLFlavor::mysql:
        return tr("MySQL riscrive l'intera definizione delle colonne modificate (CHANGE/MODIFY): controlla collation e "
                  "attributi nella scheda SQL.");
    case SQLFlavor::sqlite:
        return tr("SQLite cambia tipo, obbligatorietà, chiavi ed eliminazioni ricostruendo la tabella: dati e indici "
                  "vengono ricopiati.");
    default: return {};
    }
}

QString SchemaEditorModel::autoIncrementHelp() const
{
    switch (flavor()) {
    case SQLFlavor::postgresql: return QStringLiteral("GENERATED BY DEFAULT AS IDENTITY");
    case SQLFlavor::mysql: return QStringLiteral("AUTO_INCREMENT");
    default: return QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    }
}

QString SchemaEditorModel::defaultHelp()
{
    return tr("Un'espressione SQL: 0, 'testo', now(), CURRENT_TIMESTAMP");
}

// Indexes.

TableDesign::Index *SchemaEditorModel::index(const Uuid &id)
{
    for (auto &index : m_design.indexes)
        if (index.id == id)
            return &index;
    return nullptr;
}

void SchemaEditorModel::setSelectedIndexes(std::set<Uuid> ids)
{
    if (ids == m_selectedIndexes)
        return;
    m_selectedIndexes = std::move(ids);
    emit changed();
}

// Suggests an index on the first column outside the primary key, since the key has an index of its
// own; if all columns belong to the key, the first one is used. For a table "ordini" with the key
// "id" and then "cliente", the result is "idx_ordini_cliente" on "cliente".
void SchemaEditorModel::addIndex()
{
    std::string chosen;
    const auto notKey = std::find_if(m_design.columns.begin(), m_design.columns.end(),
                                     [](const auto &column) { return !column.isPrimaryKey; });
    if (notKey != m_design.columns.end())
        chosen = notKey->name;
    else if (!m_design.columns.empty())
        chosen = m_design.columns.front().name;
    std::vector<std::string> names;
    for (const auto &index : m_design.indexes)
        names.push_back(index.name);
    // Without a column to suggest, the list must be empty and not hold one empty name: the empty
    // list is what validationMessage() looks for.
    TableDesign::Index added(std::nullopt, uniqueName("idx_" + m_design.name + "_" + chosen, names),
                             chosen.empty() ? std::vector<std::string>{} : std::vector<std::string>{chosen}, false);
    m_selectedIndexes = {added.id};
    m_design.indexes.push_back(std::move(added));
    edit();
}

void SchemaEditorModel::removeSelectedIndexes()
{
    // Looks at the selection alone, so an index kept by its definition can be removed although it
    // cannot be edited.
    std::erase_if(m_design.indexes, [this](const auto &index) { return m_selectedIndexes.count(index.id) > 0; });
    m_selectedIndexes.clear();
    edit();
}

TableDesign::Index *SchemaEditorModel::editableIndex(const Uuid &id)
{
    // An index kept by its whole definition is never made again poorer from the design.
    TableDesign::Index *found = index(id);
    // The null answer goes through assign() as "nothing changed", so the index setters leave such
    // an index alone without a message.
    return found && !found->definition ? found : nullptr;
}

void SchemaEditorModel::setIndexName(const Uuid &id, const QString &name)
{
    if (assign(editableIndex(id), &TableDesign::Index::name, name.toStdString()))
        edit();
}

void SchemaEditorModel::setIndexColumns(const Uuid &id, std::vector<std::string> columns)
{
    if (assign(editableIndex(id), &TableDesign::Index::columns, std::move(columns)))
        edit();
}

void SchemaEditorModel::setIndexUnique(const Uuid &id, bool unique)
{
    if (assign(editableIndex(id), &TableDesign::Index::isUnique, unique))
        edit();
}

QString SchemaEditorModel::indexesNote()
{
    return tr("La chiave primaria si imposta dalle colonne.");
}

// Foreign keys.

TableDesign::ForeignKey *SchemaEditorModel::key(const Uuid &id)
{
    for (auto &key : m_design.foreignKeys)
        if (key.id == id)
            return &key;
    return nullptr;
}

void SchemaEditorModel::setSelectedKeys(std::set<Uuid> ids)
{
    if (ids == m_selectedKeys)
        return;
    m_selectedKeys = std::move(ids);
    emit changed();
}

// Lists the workspace's tables, then the table being designed, which lets a key refer to its own
// table even before that exists, then the tables that the keys already name, so that a picker can
// show its present value when the object list lacks it.
std::vector<std::string> SchemaEditorModel::referenceChoices() const
{
    std::vector<std::string> out;
    auto add = [&out](const std::string &name) {
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    };
    for (const auto &object : m_workspace.objects())
        if (object.ref.kind == DBObjectKind::table)
            out.push_back(object.ref.name);
    if (!m_design.name.empty())
        add(m_design.name);
    for (const auto &key : m_design.foreignKeys)
        add(key.referencedTable);
    return out;
}

void SchemaEditorModel::addForeignKey()
{
    const auto choices = referenceChoices();
    const std::string table = choices.empty() ? std::string() : choices.front();
    std::vector<std::string> names;
    for (const auto &key : m_design.foreignKeys)
        names.push_back(key.name);
    // Both column lists start empty, so the new key blocks the apply until the user has chosen
    // them. The referenced schema is the table's own, and the two missing rules mean NO ACTION.
    TableDesign::ForeignKey added(std::nullopt, uniqueName("fk_" + m_design.name + "_" + table, names), {},
                                  m_design.schema, table, {}, std::nullopt, std::nullopt);
    m_selectedKeys = {added.id};
    m_design.foreignKeys.push_back(std::move(added));
    edit();
}

void SchemaEditorModel::removeSelectedKeys()
{
    std::erase_if(m_design.foreignKeys, [this](const auto &key) { return m_selectedKeys.count(key.id) > 0; });
    m_selectedKeys.clear();
    edit();
}

void SchemaEditorModel::setKeyName(const Uuid &id, const QString &name)
{
    if (assign(key(id), &TableDesign::ForeignKey::name, name.toStdString()))
        edit();
}

void SchemaEditorModel::setKeyColumns(const Uuid &id, std::vector<std::string> columns)
{
    if (assign(key(id), &TableDesign::ForeignKey::columns, std::move(columns)))
        edit();
}

// Changes the table a key refers to and keeps in step what depends on it: a name that was
// generated follows the new table, a name the user wrote stays. With "ordini", "fk_ordini_clienti"
// becomes "fk_ordini_prodotti" when "prodotti" is chosen.
void SchemaEditorModel::setReferencedTable(const Uuid &id, const std::string &table)
{
    auto *found = key(id);
    if (!found)
        return;
    // Must run before referencedTable is overwritten, because the name is recognised by the old
    // table's name in it.
    if (isAutomaticKeyName(found->name, found->referencedTable)) {
        // The key's own name is left out of the taken names; otherwise choosing the same table
        // again would count it as a clash and append "_2".
        std::vector<std::string> others;
        for (const auto &other : m_design.foreignKeys)
            if (other.id != id)
                others.push_back(other.name);
        found->name = uniqueName("fk_" + m_design.name + "_" + table, others);
    }
    // The chosen columns belong to the old table, so they go with it; choosing the same table
    // again keeps them.
    if (table != found->referencedTable)
        found->referencedColumns.clear();
    found->referencedTable = table;
    edit();
}

void SchemaEditorModel::setReferencedColumns(const Uuid &id, std::vector<std::string> columns)
{
    if (assign(key(id), &TableDesign::ForeignKey::referencedColumns, std::move(columns)))
        edit();
}

void SchemaEditorModel::setOnUpdate(const Uuid &id, const std::string &rule)
{
    if (auto *found = key(id)) {
        // NO ACTION is what SQL does without a clause, so it is stored as no rule; shownRule()
        // turns it back into the text for the picker.
        found->onUpdate = rule == "NO ACTION" ? std::nullopt : std::optional<std::string>(rule);
        edit();
    }
}

void SchemaEditorModel::setOnDelete(const Uuid &id, const std::string &rule)
{
    if (auto *found = key(id)) {
        found->onDelete = rule == "NO ACTION" ? std::nullopt : std::optional<std::string>(rule);
        edit();
    }
}

// Tells whether a key still has the name uniqueName() would have given it: the generated base,
// alone or followed by "_" and digits, in any case. For "ordini" and "clienti",
// "fk_ordini_clienti_2" is automatic and "fk_ordini_clienti_old" is not. The base uses the table's
// present name, so after the table is renamed the earlier names no longer match and are kept.
bool SchemaEditorModel::isAutomaticKeyName(const std::string &name, const std::string &referencedTable) const
{
    const QString automatic = qText("fk_" + m_design.name + "_" + referencedTable).toLower();
    const QString given = qText(name).toLower();
    if (given == automatic)
        return true;
    if (!given.startsWith(automatic + QLatin1Char('_')))
        return false;
    const QString rest = given.mid(automatic.size() + 1);
    return std::all_of(rest.begin(), rest.end(), [](QChar c) { return c.isDigit(); });
}

std::vector<std::string> SchemaEditorModel::referencedColumnChoices(const std::string &table,
                                                                    const std::optional<std::string> &schema) const
{
    std::vector<std::string> out;
    // A key to its own table offers the columns of the design, including those not yet applied,
    // which the cached columns of the database cannot know.
    if (table == m_design.name) {
        for (const auto &column : m_design.columns)
            out.push_back(column.name);
        return out;
    }
    TableReference reference;
    if (schema)
        reference.schema = toUTF16(*schema);
    reference.name = toUTF16(table);
    const auto resolved = m_workspace.resolveTable(reference);
    if (!resolved)
        return out;
    // The columns may not be cached yet; the list is empty then, and the completionRevisionChanged
    // connection made in the constructor lets the pickers ask again.
    if (const auto columns = m_workspace.completionColumns(*resolved))
        for (const auto &column : *columns)
            out.push_back(column.name);
    return out;
}

const std::vector<std::string> &SchemaEditorModel::referentialActions()
{
    // "NO ACTION" must keep this exact spelling: setOnUpdate() and setOnDelete() compare with it,
    // and shownRule() answers it.
    static const std::vector<std::string> actions = {"NO ACTION", "RESTRICT", "CASCADE", "SET NULL", "SET DEFAULT"};
    return actions;
}

std::string SchemaEditorModel::shownRule(const std::optional<std::string> &rule)
{
    return rule ? *rule : std::string("NO ACTION");
}

QString SchemaEditorModel::keysNote()
{
    return tr("Le colonne riferite sono di solito la chiave primaria dell'altra tabella.");
}

// Shared.

std::string SchemaEditorModel::uniqueName(const std::string &base, const std::vector<std::string> &names)
{
    // Names are compared in lower case. With "colonna" and "Colonna_2" taken, the base "colonna"
    // gives "colonna_3"; the count starts at 2 because the bare base stands for the first.
    std::set<std::string> taken;
    for (const auto &name : names)
        taken.insert(lower(name));
    if (!taken.count(lower(base)))
        return base;
    for (int n = 2;; ++n) {
        const std::string candidate = base + "_" + std::to_string(n);
        if (!taken.count(lower(candidate)))
            return candidate;
    }
}

// The list keeps the order of choice, which matters for the columns of an index and for the pairs
// of a foreign key. A name taken out and chosen again goes to the end: "a" toggled twice in a, b,
// c leaves b, c, a.
std::vector<std::string> SchemaEditorModel::toggled(std::vector<std::string> selection, const std::string &name)
{
    const auto found = std::find(selection.begin(), selection.end(), name);
    if (found != selection.end())
        selection.erase(found);
    else
        selection.push_back(name);
    return selection;
}

QString SchemaEditorModel::columnsLabel(const std::vector<std::string> &selection)
{
    if (selection.empty())
        return tr("Scegli");
    QStringList names;
    for (const auto &name : selection)
        names << qText(name);
    return names.join(QStringLiteral(", "));
}

QString SchemaEditorModel::previewText(const DDLPlan &plan)
{
    QStringList texts;
    for (const auto &statement : plan.allStatements())
        texts << qText(statement);
    // A plan of nothing reads as nothing, not as a lone semicolon.
    if (texts.isEmpty())
        return QString();
    return texts.join(QStringLiteral(";\n\n")) + QStringLiteral(";");
}

QString SchemaEditorModel::atomicityNote()
{
    return tr("MySQL conferma da solo ogni modifica di struttura: se un'istruzione fallisce, quelle prima restano "
              "applicate.");
}

// Apply.

std::optional<DBObjectRef> SchemaEditorModel::originalRef() const
{
    if (!m_original)
        return std::nullopt;
    // The name as it was read, not the one in the design: until the plan has run, a renamed table
    // is still found in the database under its old name.
    return DBObjectRef{m_original->schema, m_original->name, DBObjectKind::table};
}

bool SchemaEditorModel::safetyCopiesOn() const
{
    // Copies are on unless the setting says otherwise, so a missing setting keeps the protection.
    return m_workspace.settings().boolean("safetyCopies").value_or(true);
}

QString SchemaEditorModel::productionTitle()
{
    return tr("Modificare la struttura su un database di produzione?");
}

QString SchemaEditorModel::productionMessage() const
{
    QString message = tr("«%1» su «%2». Controlla le istruzioni nella scheda SQL.")
                          .arg(qText(m_design.name), qText(m_workspace.profile().displayName()));
    // The one question asked on production must name what the change destroys.
    if (const auto warning = dataLossWarning())
        message += QStringLiteral("\n\n") + *warning;
    return message;
}

// The way to apply() passes three gates in order: the design can be applied, its statements have
// been shown, and production has been confirmed. A gate that needs the user returns here; after
// the statements are shown the user asks again, after the production question answerProduction()
// goes on.
void SchemaEditorModel::requestApply()
{
    if (!canApply())
        return;
    // The statements are reviewed before they run: the first request shows them.
    if (!statementsShown()) {
        // Set directly, because setPage() would return without renewing the plan if the SQL page
        // were already open.
        m_page = SchemaEditorPage::sql;
        m_shownPlan = plan();
        emit changed();
        return;
    }
    if (requiresProductionConfirmation(m_workspace.profile().environment, m_workspace.settings())) {
        m_confirmProduction = true;
        emit changed();
        return;
    }
    apply();
}

void SchemaEditorModel::answerProduction(bool goAhead)
{
    if (!m_confirmProduction)
        return;
    // Cleared before anything else happens, so a second answer to the same question finds nothing
    // to do and cannot start another apply.
    m_confirmProduction = false;
    emit changed();
    if (goAhead)
        apply();
}

// Collects what the change would destroy: dropped columns or tables, indexes that go with a
// dropped column, and type changes that round or cut values. nullopt means that none was found,
// and copyAndRun() relies on that to decide whether a copy is due.
std::optional<QString> SchemaEditorModel::dataLossWarning() const
{
    const DDLPlan plan = this->plan();
    const SQLDialect dialect = m_workspace.session()->dialect();
    const bool rebuilding = dialect.flavor == SQLFlavor::sqlite && SQLiteRebuild::isRebuild(plan);
    QStringList lines;
    bool drops = false;
    // Columns are matched by id, so a renamed one is not taken for a lost one. Going by the
    // statements, as the other branch does, would warn at every rebuild because of its DROP TABLE.
    if (rebuilding) {
        // A rebuild always drops the old table: what is lost is a column the design left out.
        if (m_original)
            for (const auto &old : m_original->columns)
                if (std::none_of(m_design.columns.begin(), m_design.columns.end(),
                                 [&old](const auto &column) { return column.id == old.id; }))
                    drops = true;
    } else {
        for (const auto &statement : plan.allStatements()) {
            const auto danger = StatementSafety(statement, dialect).danger();
            if (danger == StatementSafety::Danger::drop || danger == StatementSafety::Danger::dropColumn)
                drops = true;
        }
    }
    if (drops)
        lines << tr("Colonne o tabelle eliminate perdono i loro dati.");
    if (m_original)
        for (const DDLGenerator::LostIndex &lost : DDLGenerator::indexesLostWithColumns(*m_original, m_design))
            lines << tr("L'indice «%1» usa la colonna eliminata «%2»: viene eliminato anch'esso.")
                         .arg(shownName(lost.index, 200), shownName(lost.column, 200));
    if (m_original)
        for (const auto &change : TypeChange::lossyChanges(*m_original, m_design, dialect.flavor))
            lines << tr("«%1» passa da %2 a %3: i valori che il nuovo tipo non contiene vengono arrotondati o troncati.")
                         .arg(qText(change.column), qText(change.from), qText(change.to));
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(QLatin1Char('\n'));
}

// Begins the chain that ends in run(), fail() or stop(): ready the plan again, pass the write
// guard, make the copy, run. m_applying stays true throughout, also while a question waits for its
// answer.
void SchemaEditorModel::apply()
{
    if (m_applying)
        return;
    m_applying = true;
    m_error.reset();
    m_report.reset();
    emit changed();
    // The plan is kept by value before the wait, so that the comparison in the callback is with
    // what the user has seen and not with a later design.
    const DDLPlan shown = plan();
    const bool rebuilding = flavor() == SQLFlavor::sqlite && SQLiteRebuild::isRebuild(shown);
    // The steps answer later, when the model may already be gone with its workspace; the QPointer
    // is null then and the callback does nothing.
    QPointer<SchemaEditorModel> self(this);
    // Readied again from the table as it is now: a table changed since it was read would run
    // other statements than the page showed, and nothing runs then.
    m_workspace.prepareStructureChange(
        generatorPlan(), m_original.value_or(TableDesign{}), m_design,
        [self, rebuilding, shown](SessionResult<DDLPlan> prepared) {
            if (!self)
                return;
            if (!prepared)
                self->fail(qText(errorMessage(prepared.error())));
            else if (*prepared != shown)
                self->fail(tr("La tabella è cambiata da quando l'editor l'ha letta e le istruzioni mostrate non sono "
                              "più quelle da eseguire: nessuna modifica applicata. Chiudi l'editor e riaprilo."));
            else
                self->guardAndCopy(std::move(*prepared), rebuilding);
        });
}

void SchemaEditorModel::guardAndCopy(DDLPlan prepared, bool rebuilding)
{
    WriteGuard *guard = m_workspace.writeGuard();
    // Without a guard the window takes no writes at all, so the change ends here before any
    // question or copy.
    if (!guard) {
        fail(tr("«%1» non accetta scritture da questa finestra.").arg(qText(m_workspace.profile().displayName())));
        return;
    }
    if (const auto refusal = guard->readOnlyRefusal()) {
        fail(*refusal);
        return;
    }
    const std::optional<QString> warning = dataLossWarning();
    QStringList texts;
    for (const auto &statement : prepared.allStatements())
        texts << qText(statement);
    QPointer<SchemaEditorModel> self(this);
    // The lambda is mutable so that its own copy of the plan can be moved on. The warning travels
    // along too, so the copy is decided on the same warning that was shown.
    auto reply = [self, prepared, rebuilding, warning](bool go) mutable {
        if (!self)
            return;
        if (!go)
            self->stop();
        else
            self->copyAndRun(std::move(prepared), rebuilding, warning);
    };
    // Production was already asked about in requestApply(), with the data loss in its message, so
    // here the guard is asked for the unlock alone; elsewhere it gets the statements and the
    // warning to check.
    if (requiresProductionConfirmation(guard->profile().environment, m_workspace.settings()))
        guard->requestUnlock(std::move(reply));
    else
        guard->check(texts.join(QStringLiteral(";\n")), warning, std::move(reply));
}

// Chooses the copy by what is at stake. On a file database a rebuild or a warning calls for a copy
// with no single table named; elsewhere a change without a warning, or a new table, runs at once;
// what remains has its rows counted first, and the user is asked if the copy cannot be made.
void SchemaEditorModel::copyAndRun(DDLPlan prepared, bool rebuilding, std::optional<QString> warning)
{
    const ConnectionProfile profile =
        m_workspace.writeGuard() ? m_workspace.writeGuard()->profile() : m_workspace.profile();
    const bool enabled = safetyCopiesOn();
    auto browser = m_workspace.browser();
    QPointer<SchemaEditorModel> self(this);
    auto copyThenRun = [self, browser, profile, enabled](DDLPlan plan, std::optional<DBObjectRef> table,
                                                         SafetyCopies::RowCount count) {
        runTask(
            self.data(),
            [browser, profile, enabled, table, count] {
                return SafetyCopies::makeCopy(enabled, profile, table, count, *browser);
            },
            [self, plan = std::move(plan)](Result<std::optional<SafetyCopies::Copy>, Error> copy) mutable {
                // A copy that fails stops the change: the statements run only once the copy step
                // has ended without an error.
                if (!copy)
                    self->fail(tr("La copia di sicurezza non è riuscita, quindi Pelmar non applica la modifica: ") +
                               qText(errorMessage(copy.error())));
                else
                    self->run(std::move(plan));
            });
    };
    if ((rebuilding || warning) && SafetyCopies::isFileDatabase(profile)) {
        copyThenRun(std::move(prepared), std::nullopt, {});
        return;
    }
    const auto table = originalRef();
    // From here on the warning is known to hold a value and the table to exist, which the question
    // below relies on.
    if (!warning || !table) {
        run(std::move(prepared));
        return;
    }
    runTask(
        this, [browser, table] { return SafetyCopies::tableRowCount(*table, *browser); },
        [self, prepared = std::move(prepared), table, enabled, profile, warning,
         copyThenRun](SafetyCopies::RowCount count) mutable {
            // An unknown count is treated like one that is too large: without a number within the
            // limit no copy is promised. Exactly rowLimit rows are still copied.
            const bool copyable = count.rows && *count.rows <= SafetyCopies::rowLimit;
            // With copies turned off the user expects none, so no question is asked; makeCopy() is
            // still called and is told so by its first argument.
            if (!enabled || copyable) {
                copyThenRun(std::move(prepared), table, count);
                return;
            }
            // The user counts on a copy that will not be made: say so, and let them choose.
            const QString reason = SafetyCopies::decision(enabled, profile, table, count).value_or(QString());
            self->m_question = Question{tr("Applicare senza copia di sicurezza?"),
                                        reason + QStringLiteral("\n\n") + *warning, tr("Applica senza copia")};
            // The plan waits inside the reply until answerQuestion() calls it. Meanwhile
            // m_applying stays true, so no other apply can begin.
            self->m_questionReply = [self, prepared = std::move(prepared)](bool go) mutable {
                if (!self)
                    return;
                if (go)
                    self->run(std::move(prepared));
                else
                    self->stop();
            };
            emit self->changed();
        });
}

void SchemaEditorModel::answerQuestion(bool goAhead)
{
    if (!m_question)
        return;
    m_question.reset();
    // The reply is moved out and the field emptied before it is called, since it may start the
    // next step or end the attempt; a moved-from std::function has no defined content, hence the
    // explicit nullptr.
    auto reply = std::move(m_questionReply);
    m_questionReply = nullptr;
    emit changed();
    if (reply)
        reply(goAhead);
}

void SchemaEditorModel::run(DDLPlan prepared)
{
    QPointer<SchemaEditorModel> self(this);
    m_workspace.applyStructureChange(std::move(prepared), [self](SessionResult<DDLApplied> applied) {
        if (!self)
            return;
        if (!applied) {
            self->fail(qText(errorMessage(applied.error())));
            return;
        }
        self->m_report = AppliedReport::of(applied->serverWarnings, applied->notes);
        // Takes both names, the one read and the one designed, so that a rename can be followed;
        // it comes before the object list is loaded again.
        self->m_workspace.refreshAfterStructureChange(self->originalRef(), self->m_design.name);
        self->m_workspace.reloadObjects([self] {
            if (!self)
                return;
            // The change is announced only after the objects have been reloaded, so listeners find
            // the new list. m_applying falls after that, which keeps the apply closed during the
            // reload.
            emit self->applied();
            self->m_applying = false;
            emit self->changed();
            // The sheet was closed while the change ran: sheetClosed() left the model alive for
            // this callback, and the deletion falls to it now.
            if (self->m_sheetClosed)
                self->deleteLater();
        });
    });
}

void SchemaEditorModel::fail(const QString &message)
{
    // Set before stop(), whose changed() is what brings the message to the view.
    m_error = message;
    stop();
}

// Ends an attempt that did not run, whether refused, failed or cancelled. If the sheet was closed
// in the meantime, this is the last step and the model is deleted.
void SchemaEditorModel::stop()
{
    m_applying = false;
    emit changed();
    if (m_sheetClosed)
        deleteLater();
}

void SchemaEditorModel::sheetClosed()
{
    // Set before the question is answered, because the refusal goes through stop(), which reads
    // it.
    m_sheetClosed = true;
    // A question that nobody can see any more counts as a no; left open, it would keep m_applying
    // true and the model alive.
    if (m_question)
        answerQuestion(false);
    // While a change runs the deletion is left to run() or stop(). After a refused question it has
    // already been asked for, and a repeated deleteLater() has no further effect.
    if (!m_applying)
        deleteLater();
}

} // namespace pelmar::app
