#include "app/table_browser/object_tree_model.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/object_tree_statements.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/base/error.h"
#include "core/base/unicode.h"
#include "core/changelog/delete_reach.h"
#include "core/ddl/sqlite_rebuild.h"

namespace pelmar::app {

namespace {

ObjectMenuEntry entry(ObjectAction action, QString text, bool separatorBefore = false, bool destructive = false)
{
    ObjectMenuEntry made{action, std::move(text), separatorBefore, destructive, true, QString(), false};
    return made;
}

ObjectMenuEntry unavailable(ObjectAction action, QString text, bool separatorBefore, QString reason)
{
    ObjectMenuEntry made = entry(action, std::move(text), separatorBefore);
    made.enabled = false;
    made.disabledReason = std::move(reason);
    return made;
}

ObjectMenuEntry naming(ObjectAction action, QString text, bool separatorBefore)
{
    ObjectMenuEntry made = entry(action, std::move(text), separatorBefore);
    made.asksName = true;
    return made;
}

// Spaces and tabs at either end; line breaks stay.
QString trimmedSpaces(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto space = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && space(text[start]))
        ++start;
    while (end > start && space(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

const QString unavailableExport = QStringLiteral("L'esportazione non è ancora disponibile da questa finestra.");
const QString unavailableImport = QStringLiteral("L'importazione CSV non è ancora disponibile da questa finestra.");

} // namespace

ObjectTreeModel::ObjectTreeModel(SQLWorkspaceModel &workspace, WriteGuard *guard, QObject *parent)
    : QObject(parent), m_workspace(workspace), m_guard(guard)
{
    connect(&m_workspace, &SQLWorkspaceModel::changed, this, &ObjectTreeModel::changed);
}

void ObjectTreeModel::setFilter(const QString &text)
{
    if (text == m_filter)
        return;
    m_filter = text;
    emit changed();
}

void ObjectTreeModel::setCollapsed(DBObjectKind kind, bool collapsed)
{
    if (collapsed == isCollapsed(kind))
        return;
    if (collapsed)
        m_collapsed.insert(kind);
    else
        m_collapsed.erase(kind);
    emit changed();
}

std::vector<ObjectTreeGroup> ObjectTreeModel::groups() const
{
    const std::string needle = searchFolded(trimmedSpaces(m_filter).toStdString());
    std::vector<ObjectTreeGroup> out;
    for (DBObjectKind kind : allDBObjectKinds) {
        ObjectTreeGroup group{kind, {}};
        for (const DBObject &object : m_workspace.objects())
            if (object.ref.kind == kind && (needle.empty() || searchContains(object.ref.name, needle)))
                group.objects.push_back(object);
        if (!group.objects.empty())
            out.push_back(std::move(group));
    }
    return out;
}

std::vector<DBObject> ObjectTreeModel::pinnedObjects() const
{
    std::vector<DBObject> out;
    for (const std::string &id : m_workspace.pinnedObjectIDs())
        for (const DBObject &object : m_workspace.objects())
            if (object.id() == id) {
                out.push_back(object);
                break;
            }
    return out;
}

QString ObjectTreeModel::adminTitle() const
{
    return style(m_workspace.profile().engine) == ConnectionStyle::file ? tr("Database") : tr("Server");
}

std::vector<AdminKind> ObjectTreeModel::adminKinds() const
{
    return availableAdminKinds(m_workspace.session()->admin());
}

ObjectTreeModel::EmptyState ObjectTreeModel::emptyState() const
{
    if (!m_workspace.objects().empty())
        return EmptyState::none;
    if (m_workspace.isLoadingObjects() || m_workspace.isReadingCatalogue())
        return EmptyState::loading;
    if (!m_workspace.catalogError())
        return EmptyState::emptyDatabase;
    return EmptyState::none;
}

bool ObjectTreeModel::isReadingCatalogue() const
{
    return m_workspace.isReadingCatalogue();
}

void ObjectTreeModel::stopLoading()
{
    m_workspace.stopLoadingCatalog();
}

std::optional<QString> ObjectTreeModel::catalogError() const
{
    return m_workspace.catalogError();
}

QString ObjectTreeModel::sectionTitle(DBObjectKind kind)
{
    return QCoreApplication::translate("DBObjectKind", pluralLabel(kind).c_str());
}

QString ObjectTreeModel::symbol(DBObjectKind kind)
{
    return qText(std::string(symbolName(kind)));
}

QString ObjectTreeModel::adminSymbol(AdminKind kind)
{
    switch (kind) {
    case AdminKind::processes: return QStringLiteral("cpu");
    case AdminKind::users: return QStringLiteral("person.2");
    case AdminKind::databaseSizes: return QStringLiteral("externaldrive");
    case AdminKind::tableSizes: return QStringLiteral("chart.bar.doc.horizontal");
    case AdminKind::variables: return QStringLiteral("slider.horizontal.3");
    case AdminKind::status: return QStringLiteral("waveform.path.ecg");
    }
    return {};
}

QString ObjectTreeModel::tooltip(const DBObject &object)
{
    if (object.comment && !object.comment->empty())
        return qText(*object.comment);
    return qText(object.ref.displayName());
}

std::optional<DBObject> ObjectTreeModel::object(const std::string &nodeID) const
{
    std::string_view id = nodeID;
    if (id.starts_with("pin:"))
        id.remove_prefix(4);
    for (const DBObject &object : m_workspace.objects())
        if (object.id() == id)
            return object;
    return std::nullopt;
}

void ObjectTreeModel::setSelection(const std::optional<std::string> &nodeID)
{
    if (nodeID == m_selection)
        return;
    m_selection = nodeID;
    emit changed();
    if (!nodeID)
        return;
    if (nodeID->starts_with("admin:")) {
        if (std::optional<AdminKind> kind = adminKindFromRawValue(std::string_view(*nodeID).substr(6))) {
            m_workspace.openAdmin(std::string(rawValue(*kind)));
            return;
        }
    }
    if (std::optional<DBObject> found = object(*nodeID))
        m_workspace.openTable(found->ref, true);
}

void ObjectTreeModel::openPermanently(const std::string &nodeID)
{
    if (std::optional<DBObject> found = object(nodeID)) {
        m_workspace.openTable(found->ref, false);
    }
}

bool ObjectTreeModel::readOnly() const
{
    return m_workspace.profile().isReadOnly;
}

QString ObjectTreeModel::dropEntryText(DBObjectKind kind)
{
    return tr("Elimina %1").arg(QCoreApplication::translate("DBObjectKind", singularLabel(kind).c_str()).toLower());
}

std::vector<ObjectMenuEntry> ObjectTreeModel::menu(const DBObject &object) const
{
    const DBObjectKind kind = object.ref.kind;
    const SQLDialect dialect = m_workspace.session()->dialect();
    const bool pinned = std::find(m_workspace.pinnedObjectIDs().begin(), m_workspace.pinnedObjectIDs().end(),
                                  object.id()) != m_workspace.pinnedObjectIDs().end();
    const DatabaseEngine engine = m_workspace.profile().engine;
    const bool structureEditing = engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql ||
                                  engine == DatabaseEngine::mariadb || engine == DatabaseEngine::sqlite;

    std::vector<ObjectMenuEntry> entries;
    entries.push_back(entry(ObjectAction::open, tr("Apri")));
    entries.push_back(entry(ObjectAction::togglePin, pinned ? tr("Togli dalle fissate") : tr("Fissa in alto")));
    if (isTableLike(kind))
        entries.push_back(entry(ObjectAction::selectQuery, tr("Nuova query SELECT")));
    entries.push_back(entry(ObjectAction::showDefinition, tr("Mostra definizione")));
    if (!readOnly() && structureEditing) {
        bool first = true;
        if (kind == DBObjectKind::table) {
            entries.push_back(entry(ObjectAction::editStructure, tr("Modifica struttura"), true));
            first = false;
        }
        entries.push_back(entry(ObjectAction::newTable, tr("Nuova tabella"), first));
    }
    if (isTableLike(kind)) {
        entries.push_back(m_workspace.canRequestExport()
                              ? entry(ObjectAction::exportObject, tr("Esporta"), true)
                              : unavailable(ObjectAction::exportObject, tr("Esporta"), true, unavailableExport));
        if (kind == DBObjectKind::table && !readOnly() &&
            m_workspace.session()->transactionSupport() != TransactionSupport::none)
            entries.push_back(m_workspace.canRequestImport()
                                  ? entry(ObjectAction::importCSV, tr("Importa CSV"))
                                  : unavailable(ObjectAction::importCSV, tr("Importa CSV"), false, unavailableImport));
    }
    entries.push_back(entry(ObjectAction::copyName, tr("Copia nome"), true));
    if (!readOnly()) {
        bool first = true;
        if (ObjectTreeStatements::canRename(dialect, kind)) {
            entries.push_back(naming(ObjectAction::rename, tr("Rinomina…"), first));
            first = false;
        }
        if (kind == DBObjectKind::table && ObjectTreeStatements::canDuplicate(dialect)) {
            entries.push_back(naming(ObjectAction::duplicate, tr("Duplica…"), first));
            first = false;
        }
        if (kind == DBObjectKind::table) {
            entries.push_back(entry(ObjectAction::truncate, tr("Svuota tabella"), true, true));
            entries.push_back(entry(ObjectAction::drop, dropEntryText(kind), false, true));
        } else {
            entries.push_back(entry(ObjectAction::drop, dropEntryText(kind), !first, true));
        }
    }
    return entries;
}

QString ObjectTreeModel::copyNameText(const DBObject &object) const
{
    return qText(m_workspace.session()->dialect().qualifiedName(object.ref));
}

QString ObjectTreeModel::newNameLabel(ObjectAction action)
{
    return action == ObjectAction::duplicate ? tr("Nome della copia:") : tr("Nuovo nome:");
}

std::optional<QString> ObjectTreeModel::nameProblem(const DBObject &object, const QString &name) const
{
    if (name.trimmed().isEmpty())
        return tr("Scrivi un nome.");
    if (name != name.trimmed())
        return tr("Il nome non può iniziare o finire con uno spazio.");
    if (name.contains(QChar(0)))
        return tr("Il nome contiene un carattere non valido.");
    if (name.toStdString() == object.ref.name)
        return tr("Il nome è quello attuale.");
    return std::nullopt;
}

void ObjectTreeModel::trigger(ObjectAction action, const DBObject &object)
{
    switch (action) {
    case ObjectAction::open: openPermanently(object.id()); return;
    case ObjectAction::togglePin: m_workspace.togglePinnedObject(object.ref); return;
    case ObjectAction::selectQuery: m_workspace.openSelectQuery(object.ref); return;
    case ObjectAction::showDefinition:
        // A permanent tab of the object, switched to its definition.
        m_workspace.openTable(object.ref, false);
        if (WorkspaceTab *tab = m_workspace.selectedTab())
            if (auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get()))
                content->model().setMode(TableBrowserModel::Mode::definition);
        return;
    case ObjectAction::truncate: confirmTruncate(object); return;
    case ObjectAction::drop: confirmDrop(object); return;
    case ObjectAction::exportObject:
        if (m_workspace.canRequestExport())
            m_workspace.requestExport({object.ref});
        return;
    case ObjectAction::importCSV:
        if (object.ref.kind == DBObjectKind::table && !readOnly() && m_workspace.canRequestImport())
            m_workspace.requestImport(object.ref);
        return;
    case ObjectAction::editStructure:
        if (object.ref.kind == DBObjectKind::table && !readOnly())
            m_workspace.editStructure(SchemaEditorTarget{object.ref}, SchemaEditorPage::columns);
        return;
    case ObjectAction::newTable:
        if (!readOnly())
            m_workspace.editStructure(SchemaEditorTarget{}, SchemaEditorPage::columns);
        return;
    case ObjectAction::copyName:
    case ObjectAction::rename:
    case ObjectAction::duplicate:
        // Handled by the view (clipboard), or asked for a name first.
        return;
    }
}

QString ObjectTreeModel::truncateTitle(const DBObject &object)
{
    return tr("Svuotare «%1»?").arg(qText(object.ref.name));
}

QString ObjectTreeModel::dropTitle(const DBObject &object)
{
    return tr("Eliminare «%1»?").arg(qText(object.ref.name));
}

void ObjectTreeModel::present(ObjectTreeConfirmation confirmation)
{
    m_confirmation = std::move(confirmation);
    emit confirmationChanged();
}

namespace {

// The tables whose rows SQLite deletes or changes, through their foreign keys' ON DELETE actions,
// when every row of `table` goes (an emptied or dropped table: SQLite deletes the rows first);
// cascades are followed down, each table once. PostgreSQL and MariaDB refuse instead.
QString cascadeNote(SQLSession &session, const DBObjectRef &table)
{
    const SQLDialect dialect = session.dialect();
    std::vector<std::pair<DBObjectRef, std::string>> reached;
    std::vector<DBObjectRef> pending{table};
    std::vector<std::string> seen{table.displayName()};
    // A bound on the tables read, whatever the keys form.
    for (std::size_t read = 0; !pending.empty() && read < 100; ++read) {
        const DBObjectRef current = pending.back();
        pending.pop_back();
        const auto statement = DeleteReach::referencingKeysStatement(dialect, current);
        if (!statement)
            return {};
        auto structure = session.structure(current);
        auto answer = session.execute(*statement, std::nullopt);
        if (!answer || !structure)
            return QCoreApplication::translate("ObjectTreeModel",
                                               "Non si sa se altre tabelle perderanno righe per le loro chiavi "
                                               "esterne (ON DELETE CASCADE o SET NULL).");
        for (const ReferencingKey &key : DeleteReach::referencingKeys(*answer, structure->primaryKey())) {
            const std::string name = key.table.displayName();
            if (std::find(seen.begin(), seen.end(), name) != seen.end())
                continue;
            seen.push_back(name);
            reached.emplace_back(key.table, key.onDelete);
            if (key.onDelete == "CASCADE")
                pending.push_back(key.table);
        }
    }
    if (reached.empty())
        return {};
    QString list;
    for (const auto &[other, action] : reached)
        list += (list.isEmpty() ? QString() : QStringLiteral(", ")) +
                QStringLiteral("«%1» (ON DELETE %2)").arg(qText(other.displayName()), qText(action));
    return QCoreApplication::translate("ObjectTreeModel",
                                       "Con le sue righe SQLite elimina o cambia anche le righe che le puntano "
                                       "con le chiavi esterne di altre tabelle: %1.")
        .arg(list);
}

} // namespace

void ObjectTreeModel::presentWithNote(ObjectTreeConfirmation confirmation)
{
    const bool cascades = confirmation.table && confirmation.table->kind == DBObjectKind::table &&
                          m_workspace.session()->dialect().flavor == SQLFlavor::sqlite;
    if (!confirmation.table || (!m_safety.note && !cascades)) {
        present(std::move(confirmation));
        return;
    }
    ++m_busy;
    emit changed();
    runTask(
        this,
        [note = m_safety.note, table = *confirmation.table, browser = m_workspace.browser(), cascades] {
            std::vector<QString> notes;
            if (cascades)
                notes.push_back(cascadeNote(*browser, table));
            if (note)
                notes.push_back(note(table).value_or(QString()));
            return notes;
        },
        [this, confirmation](std::vector<QString> notes) mutable {
            --m_busy;
            emit changed();
            for (const QString &note : notes)
                if (!note.isEmpty())
                    confirmation.message += QStringLiteral("\n\n") + note;
            present(std::move(confirmation));
        });
}

void ObjectTreeModel::dismissConfirmation()
{
    if (!m_confirmation)
        return;
    m_confirmation.reset();
    emit confirmationChanged();
}

void ObjectTreeModel::fail(const QString &text)
{
    m_workspace.setCatalogError(text);
}

void ObjectTreeModel::confirmTruncate(const DBObject &object)
{
    ObjectTreeConfirmation confirmation;
    const std::string statement = ObjectTreeStatements::truncate(m_workspace.session()->dialect(), object.ref);
    confirmation.title = truncateTitle(object);
    confirmation.message =
        tr("Tutte le righe verranno eliminate. L'operazione non si può annullare.\n\n") + qText(statement);
    confirmation.statements = {statement};
    confirmation.table = object.ref;
    presentWithNote(std::move(confirmation));
}

void ObjectTreeModel::confirmDrop(const DBObject &object)
{
    const SQLDialect dialect = m_workspace.session()->dialect();
    auto finish = [this, object](std::optional<std::string> statement) {
        if (!statement) {
            fail(tr("«%1» non è più nel catalogo: ricarica gli oggetti.").arg(qText(object.ref.name)));
            return;
        }
        ObjectTreeConfirmation confirmation;
        confirmation.title = dropTitle(object);
        confirmation.message =
            tr("L'oggetto verrà eliminato dal database. L'operazione non si può annullare.\n\n") + qText(*statement);
        confirmation.statements = {*statement};
        if (object.ref.kind == DBObjectKind::table)
            confirmation.table = object.ref;
        presentWithNote(std::move(confirmation));
    };
    if (!ObjectTreeStatements::needsSignature(dialect, object.ref)) {
        finish(ObjectTreeStatements::drop(dialect, object.ref));
        return;
    }
    // The routine's name and argument types are read apart from the catalogue, so that the
    // statement quotes each of them instead of pasting the listed text.
    auto browser = m_workspace.browser();
    const std::string query = ObjectTreeStatements::signatureQuery(dialect, object.ref);
    ++m_busy;
    emit changed();
    runTask(
        this, [browser, query] { return browser->execute(query, std::nullopt); },
        [this, dialect, object, finish](SessionResult<QueryResult> rows) {
            --m_busy;
            emit changed();
            if (!rows) {
                fail(qText(errorMessage(rows.error())));
                return;
            }
            std::optional<RoutineSignature> signature = ObjectTreeStatements::signatureFrom(*rows);
            finish(signature ? ObjectTreeStatements::drop(dialect, object.ref, signature) : std::nullopt);
        });
}

void ObjectTreeModel::confirmRename(const DBObject &object, const QString &newName)
{
    if (std::optional<QString> problem = nameProblem(object, newName)) {
        fail(*problem);
        return;
    }
    // Its tab's staged edits name the old table: they would be left with nothing to apply to.
    if (m_workspace.hasStagedEdits(object.ref)) {
        fail(SQLWorkspaceModel::renameWithStagedEditsText(qText(object.ref.name)));
        return;
    }
    const std::optional<std::string> statement =
        ObjectTreeStatements::rename(m_workspace.session()->dialect(), object.ref, newName.toStdString());
    if (!statement)
        return;
    ObjectTreeConfirmation confirmation;
    confirmation.title = tr("Rinominare «%1»?").arg(qText(object.ref.name));
    confirmation.message = tr("«%1» diventerà «%2».\n\n").arg(qText(object.ref.name), newName) + qText(*statement);
    confirmation.statements = {*statement};
    present(std::move(confirmation));
}

void ObjectTreeModel::confirmDuplicate(const DBObject &object, const QString &newName)
{
    if (std::optional<QString> problem = nameProblem(object, newName)) {
        fail(*problem);
        return;
    }
    const SQLDialect dialect = m_workspace.session()->dialect();
    auto finish = [this, object, newName, dialect](const std::optional<TableStructure> &structure) {
        std::vector<std::string> statements =
            ObjectTreeStatements::duplicate(dialect, object.ref, newName.toStdString(), structure);
        if (statements.empty())
            return;
        ObjectTreeConfirmation confirmation;
        confirmation.title = tr("Duplicare «%1»?").arg(qText(object.ref.name));
        QString text;
        for (const std::string &statement : statements)
            text += qText(statement) + QStringLiteral(";\n");
        confirmation.message =
            tr("Verrà creata la tabella «%1» con le righe di «%2».\n\n").arg(newName, qText(object.ref.name)) +
            text.trimmed();
        confirmation.statements = std::move(statements);
        confirmation.atomic = ObjectTreeStatements::duplicateIsAtomic(dialect);
        present(std::move(confirmation));
    };
    if (!ObjectTreeStatements::duplicateNeedsStructure(dialect)) {
        finish(std::nullopt);
        return;
    }
    auto browser = m_workspace.browser();
    const DBObjectRef ref = object.ref;
    ++m_busy;
    emit changed();
    runTask(
        this,
        [browser, ref]() -> SessionResult<TableStructure> {
            auto structure = browser->structure(ref);
            if (!structure || browser->dialect().flavor != SQLFlavor::sqlite)
                return structure;
            // SQLite's catalogue reports every lone INTEGER PRIMARY KEY as counting; the copy has
            // AUTOINCREMENT only where the table's own definition asks for it.
            auto stored = SQLWorkspaceModel::readSQLiteTable(*browser, ref);
            if (!stored)
                return unexpected(stored.error());
            // The copy is written from the structure: what its definition holds beyond it (CHECK,
            // COLLATE, STRICT, generated columns) would be lost, so such a table is not copied.
            const std::vector<std::string> features = SQLiteRebuild::unsupportedFeatures(stored->tableSQL);
            if (!features.empty()) {
                std::string list;
                for (const std::string &feature : features)
                    list += (list.empty() ? "" : ", ") + feature;
                return unexpected(SessionError(Error("La copia di «" + ref.name +
                                                     "» perderebbe ciò che Pelmar non "
                                                     "sa ricreare: " +
                                                     list + ". Nessuna copia creata.")));
            }
            if (!SQLiteRebuild::hasCounter(stored->tableSQL))
                for (ColumnInfo &column : structure->columns)
                    column.isAutoIncrement = false;
            return structure;
        },
        [this, finish](SessionResult<TableStructure> structure) {
            --m_busy;
            emit changed();
            if (!structure) {
                fail(qText(errorMessage(structure.error())));
                return;
            }
            finish(*structure);
        });
}

void ObjectTreeModel::run(ObjectTreeConfirmation confirmation)
{
    if (!m_guard) {
        fail(tr("Questa finestra non può eseguire scritture."));
        emit runFinished(false);
        return;
    }
    QPointer<ObjectTreeModel> self(this);
    auto afterName = [self, confirmation](bool confirmed) {
        if (!self)
            return;
        if (!confirmed) {
            emit self->runFinished(false);
            return;
        }
        if (std::optional<QString> refusal = self->m_guard->readOnlyRefusal()) {
            self->fail(*refusal);
            emit self->runFinished(false);
            return;
        }
        self->m_guard->requestUnlock([self, confirmation](bool allowed) {
            if (!self)
                return;
            if (!allowed) {
                emit self->runFinished(false);
                return;
            }
            self->execute(confirmation);
        });
    };
    if (m_guard->isProduction() && confirmation.table) {
        m_guard->confirmByTypingName(qText(confirmation.table->name), afterName);
        return;
    }
    afterName(true);
}

void ObjectTreeModel::execute(ObjectTreeConfirmation confirmation)
{
    auto browser = m_workspace.browser();
    // The copy of the table goes first; its failure keeps the statements from running.
    std::function<std::optional<QString>(const DBObjectRef &)> copy = confirmation.table ? m_safety.copy : nullptr;
    ++m_busy;
    emit changed();
    runTask(
        this,
        [browser, copy, table = confirmation.table, statements = confirmation.statements,
         atomic = confirmation.atomic]() -> std::optional<QString> {
            if (copy)
                if (std::optional<QString> failed = copy(*table))
                    return failed;
            SessionResult<void> done;
            if (atomic) {
                done = browser->executeAtomically(statements, {});
            } else {
                for (const std::string &statement : statements)
                    if (auto ran = browser->execute(statement, 0); !ran) {
                        done = unexpected(std::move(ran).error());
                        break;
                    }
            }
            if (!done)
                return QString::fromStdString(errorMessage(done.error()));
            return std::nullopt;
        },
        [this](std::optional<QString> failed) {
            --m_busy;
            emit changed();
            if (failed) {
                fail(*failed);
                emit runFinished(false);
                return;
            }
            m_workspace.reloadObjects([this] { emit runFinished(true); });
        });
}

} // namespace pelmar::app
