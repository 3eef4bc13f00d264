#include "app/query_library/saved_queries_model.h"

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"

#include <algorithm>
#include <functional>

namespace pelmar::app {

namespace {

struct Loaded {
    Result<std::vector<SavedQueryFolder>> folders;
    Result<std::vector<SavedQuery>> queries;
};

} // namespace

std::string SavedNode::tag() const
{
    return folder ? "f" + folder->id.text() : "q" + query->id.text();
}

SavedQueriesModel::SavedQueriesModel(AppModel &app, Uuid connection, std::string database, QObject *parent)
    : QObject(parent), m_app(app), m_store(app.queryLibrary()), m_connection(connection), m_database(std::move(database))
{
    connect(&app, &AppModel::queryLibraryChanged, this, &SavedQueriesModel::reload);
    reload();
}

void SavedQueriesModel::setDatabase(std::string database)
{
    if (database == m_database)
        return;
    m_database = std::move(database);
    reload();
}

void SavedQueriesModel::reload()
{
    std::shared_ptr<QueryLibrary> store = m_store;
    m_loadTask.start(this, [store] { return Loaded{store->folders(), store->savedQueries()}; },
                     [this](Loaded loaded) {
                         m_loadProblem.clear();
                         if (!loaded.folders)
                             m_loadProblem = QString::fromStdString(errorMessage(loaded.folders.error()));
                         else if (!loaded.queries)
                             m_loadProblem = QString::fromStdString(errorMessage(loaded.queries.error()));
                         m_folders = loaded.folders ? std::move(loaded.folders).value() : std::vector<SavedQueryFolder>{};
                         m_queries.clear();
                         if (loaded.queries)
                             for (SavedQuery &query : loaded.queries.value())
                                 if (query.matches(m_connection, m_database))
                                     m_queries.push_back(std::move(query));
                         emit changed();
                     });
}

void SavedQueriesModel::setSearch(const QString &text)
{
    m_search = text;
    emit changed();
}

std::vector<SavedNode> SavedQueriesModel::children(const std::optional<Uuid> &parent) const
{
    // Depth-first from the top: a loop in the parent chain is never reached from there, but a
    // chain that loops below a reachable folder is cut by the path check.
    std::vector<Uuid> path;
    std::function<std::vector<SavedNode>(const std::optional<Uuid> &)> level = [&](const std::optional<Uuid> &id) {
        std::vector<SavedNode> nodes;
        for (const SavedQueryFolder &folder : m_folders) {
            if (folder.parentID != id || std::find(path.begin(), path.end(), folder.id) != path.end())
                continue;
            path.push_back(folder.id);
            nodes.push_back(SavedNode{folder, std::nullopt, level(folder.id)});
            path.pop_back();
        }
        for (const SavedQuery &query : m_queries)
            if (query.folderID == id)
                nodes.push_back(SavedNode{std::nullopt, query, {}});
        return nodes;
    };
    return level(parent);
}

std::vector<SavedNode> SavedQueriesModel::displayedNodes() const
{
    const QString needle = m_search.trimmed();
    if (needle.isEmpty())
        return children(std::nullopt);
    std::vector<SavedNode> nodes;
    for (const SavedQuery &query : m_queries)
        if (QString::fromStdString(query.name).contains(needle, Qt::CaseInsensitive) ||
            QString::fromStdString(query.statement).contains(needle, Qt::CaseInsensitive))
            nodes.push_back(SavedNode{std::nullopt, query, {}});
    return nodes;
}

QString SavedQueriesModel::footer() const
{
    return tr("%1 query").arg(countText(qlonglong(m_queries.size())));
}

QString SavedQueriesModel::dragText(const SavedNode &node)
{
    return node.query ? QString::fromStdString(savedQueryDragText(node.query->id))
                      : QString::fromStdString(node.folder->name);
}

bool SavedQueriesModel::handleDrop(const std::vector<QString> &texts, const std::optional<Uuid> &folder)
{
    std::vector<SavedQuery> moved;
    for (const QString &text : texts) {
        const auto id = savedQueryFromDragText(text.toStdString());
        if (!id)
            continue;
        auto found = std::find_if(m_queries.begin(), m_queries.end(), [&](const SavedQuery &query) { return query.id == *id; });
        if (found == m_queries.end())
            continue;
        SavedQuery query = *found;
        query.folderID = folder;
        moved.push_back(std::move(query));
    }
    if (moved.empty())
        return false;
    write([moved](QueryLibrary &store) -> Status {
        for (const SavedQuery &query : moved)
            if (Status saved = store.save(query); !saved)
                return saved;
        return {};
    });
    return true;
}

SavedQueryFolder SavedQueriesModel::createFolder(const std::optional<Uuid> &parent, const QString &name)
{
    SavedQueryFolder folder{Uuid::random(), parent, name.toStdString()};
    write([folder](QueryLibrary &store) { return store.saveFolder(folder); });
    return folder;
}

void SavedQueriesModel::move(const SavedQuery &query, const std::optional<Uuid> &folder)
{
    SavedQuery moved = query;
    moved.folderID = folder;
    write([moved](QueryLibrary &store) { return store.save(moved); });
}

std::vector<LibraryMenuEntry> SavedQueriesModel::menu(const SavedNode &node) const
{
    using A = LibraryMenuEntry::Action;
    std::vector<LibraryMenuEntry> entries;
    if (node.folder) {
        entries.push_back({A::newFolderHere, tr("Nuova cartella qui")});
        entries.push_back({A::rename, tr("Rinomina")});
        entries.push_back(LibraryMenuEntry::separator());
        entries.push_back({A::remove, tr("Elimina cartella"), true});
        return entries;
    }
    entries.push_back({A::open, tr("Apri")});
    entries.push_back({A::insert, tr("Inserisci nell'editor")});
    entries.push_back({A::copy, tr("Copia")});
    entries.push_back(LibraryMenuEntry::separator());
    entries.push_back({A::rename, tr("Rinomina")});
    LibraryMenuEntry move{A::move, tr("Sposta in")};
    move.submenu.push_back({A::move, tr("Nessuna cartella")});
    for (const SavedQueryFolder &folder : m_folders)
        move.submenu.push_back({A::move, QString::fromStdString(folder.name), false, folder.id});
    entries.push_back(std::move(move));
    entries.push_back(LibraryMenuEntry::separator());
    entries.push_back({A::remove, tr("Elimina"), true});
    return entries;
}

std::optional<SavedNode> SavedQueriesModel::findNode(const std::string &tag) const
{
    std::function<std::optional<SavedNode>(const std::vector<SavedNode> &)> find =
        [&](const std::vector<SavedNode> &nodes) -> std::optional<SavedNode> {
        for (const SavedNode &node : nodes) {
            if (node.tag() == tag)
                return node;
            if (auto inner = find(node.children))
                return inner;
        }
        return std::nullopt;
    };
    return find(displayedNodes());
}

std::optional<Uuid> SavedQueriesModel::selectedFolderID(const std::optional<std::string> &tag) const
{
    if (!tag)
        return std::nullopt;
    const auto node = findNode(*tag);
    if (!node)
        return std::nullopt;
    return node->folder ? std::optional<Uuid>(node->folder->id) : node->query->folderID;
}

QString SavedQueriesModel::deleteTitle(const SavedNode &node)
{
    if (node.folder)
        return tr("Eliminare la cartella «%1»?").arg(QString::fromStdString(node.folder->name));
    return tr("Eliminare «%1»?").arg(QString::fromStdString(node.query->name));
}

QString SavedQueriesModel::deleteMessage(const SavedNode &node)
{
    return node.folder ? tr("Le query e le sottocartelle che contiene passano alla cartella superiore.") : QString();
}

void SavedQueriesModel::rename(const SavedNode &node, const QString &name)
{
    const std::string trimmed = name.trimmed().toStdString();
    if (trimmed.empty())
        return;
    if (node.folder) {
        SavedQueryFolder folder = *node.folder;
        folder.name = trimmed;
        write([folder](QueryLibrary &store) { return store.saveFolder(folder); });
    } else {
        SavedQuery query = *node.query;
        query.name = trimmed;
        query.updatedAt = Timestamp::now();
        write([query](QueryLibrary &store) { return store.save(query); });
    }
}

void SavedQueriesModel::remove(const SavedNode &node)
{
    if (node.folder) {
        const Uuid id = node.folder->id;
        write([id](QueryLibrary &store) { return store.deleteFolder(id); });
    } else {
        const Uuid id = node.query->id;
        write([id](QueryLibrary &store) { return store.deleteSavedQuery(id); });
    }
}

void SavedQueriesModel::write(std::function<Status(QueryLibrary &)> change)
{
    m_writes.start(this, m_store, std::move(change), [this] { emit changed(); });
}

QString SavedQueriesModel::problem() const
{
    if (!m_writes.problem().isEmpty())
        return m_writes.problem();
    return m_loadProblem.isEmpty() ? m_app.queryLibraryProblem() : m_loadProblem;
}

} // namespace pelmar::app
