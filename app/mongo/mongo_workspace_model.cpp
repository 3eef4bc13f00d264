// The MongoDB window's state, its session calls off the GUI thread and its guarded writes.
#include "app/mongo/mongo_workspace_model.h"

#include "app/kit/formatting.h"
#include "app/kit/task.h"
#include "app/workspace/write_guard.h"
#include "core/base/error.h"
#include "core/safety/mongo_command_safety.h"

namespace pelmar::app {

namespace {

// Holds the state of a MongoDB window and runs its session calls as tasks whose results come back
// to the model. load lists databases and collections, picks a first selection and calls reload,
// which fetches a page and then its count. Generation counters let a late result be recognised and
// dropped. Writes pass the read-only test and the write guard before a task starts, and a
// successful one reloads the page. Views follow through changed, and through gridChanged for the
// grid's content and sort.
QString text(const SessionError &error) { return QString::fromStdString(errorMessage(error)); }

// The first selection: the profile's database, else the first that is not one of the server's
// own, else the first of all.
std::optional<std::string> firstDatabase(const std::string &profileDatabase, const std::vector<std::string> &databases)
{
    // The profile's database is taken without checking it against the list. If it was not listed,
    // load finds no collections for it and leaves the selection empty.
    if (!profileDatabase.empty())
        return profileDatabase;
    for (const std::string &name : databases)
        if (name != "admin" && name != "config" && name != "local")
            return name;
    if (!databases.empty())
        return databases.front();
    return std::nullopt;
}

// What load's task brings back: the database names or the error, and the collections of just those
// databases listed in this run.
struct Structure {
    SessionResult<std::vector<std::string>> databases;
    std::map<std::string, std::vector<std::string>> collections;
};

} // namespace

QString MongoWorkspaceModel::modeTitle(Mode mode)
{
    switch (mode) {
    case Mode::documents: return tr("Documenti");
    case Mode::indexes: return tr("Indici");
    case Mode::command: return tr("Comando");
    }
    return {};
}

MongoWorkspaceModel::MongoWorkspaceModel(std::shared_ptr<DocumentSession> session, ConnectionProfile profile,
                                         WriteGuard *guard, QObject *parent)
    : QObject(parent), m_session(std::move(session)), m_profile(std::move(profile)), m_guard(guard)
{
}

MongoWorkspaceModel::~MongoWorkspaceModel() = default;

// The guard's profile decides whenever there is a guard; the model's own copy counts only without
// one.
bool MongoWorkspaceModel::isReadOnly() const
{
    return m_guard ? m_guard->profile().isReadOnly : m_profile.isReadOnly;
}

// Null means the database has not been listed, while an empty vector means a listing with no
// collections to show. The pointer leads into m_collections, so callers must not keep it longer
// than the model.
const std::vector<std::string> *MongoWorkspaceModel::collections(const std::string &database) const
{
    const auto found = m_collections.find(database);
    return found == m_collections.end() ? nullptr : &found->second;
}

// Only records the choice and announces it. The page on show stays until reload is called.
void MongoWorkspaceModel::setSelection(std::optional<std::string> selection)
{
    if (selection == m_selection)
        return;
    m_selection = std::move(selection);
    emit changed();
}

// The selection is "database/collection" or a database alone: "shop/orders" and "shop" both give
// "shop".
std::optional<std::string> MongoWorkspaceModel::selectedDatabase() const
{
    if (!m_selection)
        return std::nullopt;
    const std::string &text = *m_selection;
    std::size_t start = 0;
    while (start < text.size() && text[start] == '/')
        ++start;
    const std::size_t slash = text.find('/', start);
    const std::string first = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (first.empty())
        return std::nullopt;
    return first;
}

std::optional<std::string> MongoWorkspaceModel::selectedCollection() const
{
    if (!m_selection)
        return std::nullopt;
    const std::size_t slash = m_selection->find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    // Only the first slash separates, so "shop/logs/old" gives the collection "logs/old".
    return m_selection->substr(slash + 1);
}

void MongoWorkspaceModel::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
}

void MongoWorkspaceModel::setFilter(std::string filter)
{
    if (filter == m_filter)
        return;
    m_filter = std::move(filter);
    emit changed();
}

void MongoWorkspaceModel::setSort(std::string sort)
{
    m_sort = std::move(sort);
    // The header's sort is derived here, so it cannot drift from the text. It is empty for sorts
    // the header cannot show, such as one over two fields, though the text is still used for
    // fetching.
    m_gridSort = gridSortOf(m_sort);
    emit changed();
    emit gridChanged();
}

void MongoWorkspaceModel::setPage(int page)
{
    // Pages count from 0. A negative one would give reload a negative skip.
    page = std::max(page, 0);
    if (page == m_page)
        return;
    m_page = page;
    emit changed();
}

void MongoWorkspaceModel::clearError()
{
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
}

void MongoWorkspaceModel::setRowSelection(std::set<int> rows)
{
    if (rows == m_rowSelection)
        return;
    m_rowSelection = std::move(rows);
    emit changed();
}

// Gives a document only when exactly one row is selected. The pointer leads into m_shown and is
// dead once publishPage replaces the page, so copy the document if it must outlast a reload.
const DocumentRow *MongoWorkspaceModel::selectedDocument() const
{
    if (m_rowSelection.size() != 1)
        return nullptr;
    const int row = *m_rowSelection.begin();
    // The selection may be older than the page: a failed reload empties the page but leaves the
    // selected rows as they were.
    if (row < 0 || row >= int(m_shown.documents.size()))
        return nullptr;
    return &m_shown.documents[std::size_t(row)];
}

void MongoWorkspaceModel::setCommandText(std::string text)
{
    if (text == m_commandText)
        return;
    m_commandText = std::move(text);
    emit changed();
}

// A command needs no collection, so a selected database is enough; without one the first listed
// database is used.
std::optional<std::string> MongoWorkspaceModel::commandDatabase() const
{
    if (auto database = selectedDatabase())
        return database;
    if (!m_databases.empty())
        return m_databases.front();
    return std::nullopt;
}

QString MongoWorkspaceModel::pageLabel() const
{
    if (m_shown.documents.empty())
        return tr("Nessun documento");
    // With a pageSize of 50, page 2 holding 20 documents reads 101–120. The widening to qlonglong
    // comes before the multiplication, so a high page number cannot overflow int.
    const qlonglong first = qlonglong(m_page) * pageSize + 1;
    const qlonglong last = qlonglong(m_page) * pageSize + qlonglong(m_shown.documents.size());
    const QString range = QString::number(first) + QChar(0x2013) + QString::number(last);
    if (!m_total)
        return range;
    return tr("%1 di %2").arg(range, countText(*m_total));
}

void MongoWorkspaceModel::setLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    emit changed();
}

// Lists what is not known yet, then reloads the page. It can be called again: collection lists
// already held are kept, and an existing selection is not replaced.
void MongoWorkspaceModel::load()
{
    // Each load takes a new number; a result carrying an older one is dropped when it arrives.
    const int generation = ++m_loadGeneration;
    std::set<std::string> known;
    // The names are copied here so that the task never reads m_collections, which belongs to the
    // GUI thread.
    for (const auto &[name, list] : m_collections)
        known.insert(name);
    runTask(
        this,
        [session = m_session, known] {
            Structure structure{session->listDatabases(), {}};
            // Without the database names there is nothing to go through; the error travels back
            // inside the structure.
            if (!structure.databases)
                return structure;
            // One listing after the other; a database listed before keeps its list.
            for (const std::string &name : *structure.databases) {
                if (known.contains(name))
                    continue;
                auto listed = session->listCollections(name);
                structure.collections[name] = listed ? std::move(*listed) : std::vector<std::string>{};
            }
            return structure;
        },
        [this, generation](Structure structure) {
            if (generation != m_loadGeneration)
                return;
            if (!structure.databases) {
                m_error = text(structure.databases.error());
                emit changed();
                return;
            }
            m_databases = std::move(*structure.databases);
            // emplace leaves an entry that is already there untouched.
            for (auto &[name, list] : structure.collections)
                m_collections.emplace(name, std::move(list));
            if (!m_selection) {
                if (const auto database = firstDatabase(m_profile.database, m_databases)) {
                    const auto *list = collections(*database);
                    if (list && !list->empty())
                        m_selection = *database + "/" + list->front();
                }
            }
            m_error.reset();
            emit changed();
            // With no collection selected, reload returns at once.
            reload();
        });
}

// Page and grid columns are replaced together, so column numbers mean the same in both. Pointers
// handed out by selectedDocument and shownValue end here.
void MongoWorkspaceModel::publishPage(MongoPage page)
{
    m_shown = std::move(page);
    m_gridColumns.clear();
    m_gridColumns.reserve(m_shown.columns.size());
    for (const std::string &name : m_shown.columns)
        m_gridColumns.push_back(ResultColumn{name});
}

// Fetches the page for the current selection, filter, sort and page number, and then counts the
// matches in a second task. Loading stays on until the count is in, or until the fetch fails.
void MongoWorkspaceModel::reload()
{
    const auto database = selectedDatabase();
    const auto collection = selectedCollection();
    if (!database || !collection)
        return;
    const int generation = ++m_reloadGeneration;
    setLoading(true);
    const std::string filter = m_filter;
    // The task gets copies of the inputs, so edits made while it runs do not reach it. pagedSort
    // adds the tie-breaker here, leaving m_sort as the user typed it.
    runTask(
        this,
        [session = m_session, database = *database, collection = *collection, filter, sort = pagedSort(m_sort),
         skip = std::int64_t(m_page) * pageSize]() -> SessionResult<MongoPage> {
            auto found = session->find(database, collection, filter, sort, skip, pageSize);
            if (!found)
                return unexpected(found.error());
            // The page is typed here, off the GUI thread.
            return makePage(std::move(*found));
        },
        [this, generation, database = *database, collection = *collection, filter](SessionResult<MongoPage> found) {
            // A newer reload overtook this one: its page is the one to show.
            if (generation != m_reloadGeneration)
                return;
            if (!found) {
                m_error = text(found.error());
                MongoPage empty;
                // The old columns are kept on a failed fetch, so the grid still has its headers
                // over an empty page.
                empty.columns = std::move(m_shown.columns);
                publishPage(std::move(empty));
                ++m_gridRevision;
                // Set directly rather than through setLoading, so the error, the empty page and
                // the end of loading are announced by one signal.
                m_loading = false;
                emit changed();
                emit gridChanged();
                return;
            }
            publishPage(std::move(*found));
            // Row numbers refer to the old page and would point at other documents in the new one.
            m_rowSelection.clear();
            ++m_gridRevision;
            m_error.reset();
            emit changed();
            emit gridChanged();
            // Counting starts only after the page is published, so a slow count does not hold back
            // the rows. It uses the filter the page was fetched with, even if m_filter has changed
            // since.
            runTask(
                this, [session = m_session, database, collection, filter] {
                    return session->count(database, collection, filter);
                },
                [this, generation](SessionResult<std::int64_t> counted) {
                    if (generation != m_reloadGeneration)
                        return;
                    // A failed count is not reported as an error: the total is dropped and
                    // pageLabel shows the range alone.
                    m_total = counted ? std::optional<std::int64_t>(*counted) : std::nullopt;
                    m_loading = false;
                    emit changed();
                });
        });
}

void MongoWorkspaceModel::loadIndexes()
{
    const auto database = selectedDatabase();
    const auto collection = selectedCollection();
    if (!database || !collection)
        return;
    const int generation = ++m_indexGeneration;
    runTask(
        this,
        [session = m_session, database = *database, collection = *collection] {
            return session->listIndexes(database, collection);
        },
        [this, generation](SessionResult<std::vector<std::string>> listed) {
            if (generation != m_indexGeneration)
                return;
            // A failed listing shows as an empty list; m_error is left as it was.
            m_indexes = listed ? std::move(*listed) : std::vector<std::string>{};
            emit changed();
        });
}

// Reading commands run straight away. Writing ones are refused on a read-only connection and
// otherwise wait for the guard's answer; with no guard they do not run.
void MongoWorkspaceModel::runCommand()
{
    const auto database = commandDatabase();
    if (!database)
        return;
    // Text and database are fixed now, so what runs is what the guard asked about, even if the
    // editor or selection changes before the answer.
    const std::string command = m_commandText;
    const auto run = [this, database = *database, command] {
        // Numbered when the command starts, not when the question is asked, so a command waiting
        // for confirmation does not discard the reply of one already running.
        const int generation = ++m_commandGeneration;
        runTask(
            this, [session = m_session, database, command] { return session->runCommand(database, command); },
            [this, generation](SessionResult<std::string> reply) {
                if (generation != m_commandGeneration)
                    return;
                m_commandOutput = reply ? std::move(*reply) : errorMessage(reply.error());
                emit changed();
            });
    };
    if (!MongoCommandSafety::isWrite(command)) {
        run();
        return;
    }
    if (isReadOnly()) {
        m_commandOutput = "Bloccato: «" + (m_guard ? m_guard->profile() : m_profile).displayName() +
                          "» è in sola lettura e questo comando può modificare i dati.";
        emit changed();
        return;
    }
    if (!m_guard)
        return;
    const auto danger = commandDanger(command);
    // The answer may come after the window has closed; the guarded pointer then reads null and
    // nothing runs.
    QPointer<MongoWorkspaceModel> self(this);
    m_guard->check(QString::fromStdString(command),
                   danger ? std::optional<QString>(QString::fromStdString(*danger)) : std::nullopt,
                   [self, run](bool confirmed) {
                       if (self && confirmed)
                           run();
                   });
}

void MongoWorkspaceModel::finishWrite()
{
    --m_writes;
    emit changed();
}

// Inserts when replacing is empty, otherwise updates that document. done gets std::nullopt for
// success and a message to show for anything else, including a refusal by the guard.
void MongoWorkspaceModel::saveDocument(const std::string &documentText, const std::optional<DocumentRow> &replacing,
                                       std::function<void(std::optional<QString>)> done)
{
    const auto database = selectedDatabase();
    const auto collection = selectedCollection();
    if (!database || !collection || isReadOnly() || !m_guard) {
        done(isReadOnly() ? tr("Connessione in sola lettura: il documento non è stato salvato.") : tr("Non salvato."));
        return;
    }
    // Counted before the question is asked, so the write is pending during the wait too.
    // finishWrite takes it back on refusal, failure and success alike, and must run once for each
    // increment.
    ++m_writes;
    emit changed();
    QPointer<MongoWorkspaceModel> self(this);
    const QString statement = tr("Salva un documento in «%1».").arg(QString::fromStdString(*collection));
    m_guard->check(statement, std::nullopt, [self, done, documentText, replacing, database = *database,
                                             collection = *collection](bool confirmed) {
        if (!self) {
            done(QObject::tr("Non salvato."));
            return;
        }
        if (!confirmed) {
            self->finishWrite();
            done(tr("Non salvato."));
            return;
        }
        runTask(
            self.data(),
            [session = self->m_session, database, collection, documentText, replacing]() -> SessionResult<void> {
                if (!replacing)
                    return session->insert(database, collection, documentText);
                // The stored bytes: the edit is judged against them, never against an editor's text.
                return session->update(database, collection, replacing->idJSON, replacing->bson, documentText);
            },
            [self, done](SessionResult<void> written) {
                self->finishWrite();
                if (!written) {
                    done(text(written.error()));
                    return;
                }
                // The page is fetched again rather than patched, since the saved document may now
                // sort elsewhere or no longer match the filter.
                self->reload();
                done(std::nullopt);
            });
    });
}

// Follows the same path as saveDocument but has no callback: a failed delete goes to m_error, and
// a refusal changes nothing but the pending count.
void MongoWorkspaceModel::deleteDocument(const std::string &idJSON)
{
    const auto database = selectedDatabase();
    const auto collection = selectedCollection();
    if (!database || !collection || isReadOnly() || !m_guard)
        return;
    ++m_writes;
    emit changed();
    QPointer<MongoWorkspaceModel> self(this);
    const QString statement = tr("Elimina un documento da «%1».").arg(QString::fromStdString(*collection));
    m_guard->check(statement, std::nullopt, [self, idJSON, database = *database, collection = *collection](bool confirmed) {
        if (!self)
            return;
        if (!confirmed) {
            self->finishWrite();
            return;
        }
        runTask(
            self.data(),
            [session = self->m_session, database, collection, idJSON] {
                return session->deleteDocument(database, collection, idJSON);
            },
            [self](SessionResult<void> deleted) {
                self->finishWrite();
                if (!deleted) {
                    self->m_error = text(deleted.error());
                    emit self->changed();
                    return;
                }
                self->reload();
            });
    });
}

PendingWork MongoWorkspaceModel::pendingWork() const
{
    PendingWork work;
    work.unsavedDocuments = m_editorPending ? 1 : 0;
    return work;
}

// The bounds test shared by the three cell readers below, which therefore accept any row and
// column, also those of a page since replaced.
bool MongoWorkspaceModel::insidePage(int row, int column) const
{
    return row >= 0 && column >= 0 && row < int(m_shown.documents.size()) && column < int(m_shown.columns.size());
}

// Returns a copy, and null outside the page. A missing field inside the page reads as empty text,
// so isMissing is needed to tell it apart.
DBValue MongoWorkspaceModel::value(int row, int column) const
{
    if (!insidePage(row, column))
        return DBValue::null();
    return m_shown.cells[m_shown.index(std::size_t(row), std::size_t(column))];
}

// Spares the copy that value makes, but the pointer holds only until the next publishPage.
const DBValue *MongoWorkspaceModel::shownValue(int row, int column) const
{
    if (!insidePage(row, column))
        return nullptr;
    return &m_shown.cells[m_shown.index(std::size_t(row), std::size_t(column))];
}

bool MongoWorkspaceModel::isMissing(int row, int column) const
{
    return insidePage(row, column) && m_shown.missing[m_shown.index(std::size_t(row), std::size_t(column))];
}

void MongoWorkspaceModel::setGridSort(const GridSort &sort)
{
    setSort(sortTextFor(sort));
    // A new order puts other documents on every page, so reading starts again from the first.
    setPage(0);
    QPointer<MongoWorkspaceModel> self(this);
    // Queued, so the fetch starts from the event loop after the caller has returned, and reads the
    // sort and page as they are by then.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->reload();
        },
        Qt::QueuedConnection);
}

} // namespace pelmar::app
