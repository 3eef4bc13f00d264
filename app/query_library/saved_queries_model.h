// SavedQueriesModel: the saved-queries page of a database window: the folder tree with the saved
// queries of this connection and database, the search, moving by the "pelmar-saved:" drag text,
// and folder and query changes through the query store. Reads run off the GUI thread and follow
// the store's changes; a store failure is shown as such.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/query_library/library_menu_entry.h"
#include "app/query_library/query_library_writes.h"
#include "app/kit/task.h"
#include "core/query_library/query_library.h"

namespace pelmar::app {

class AppModel;

struct SavedNode {
    std::optional<SavedQueryFolder> folder; // set for a folder row
    std::optional<SavedQuery> query;        // set for a saved-query row
    std::vector<SavedNode> children;        // folders only

    // "f" or "q" and the record's id.
    std::string tag() const;
};

class SavedQueriesModel : public QObject {
    Q_OBJECT
public:
    SavedQueriesModel(AppModel &app, Uuid connection, std::string database, QObject *parent = nullptr);

    void setDatabase(std::string database);
    void reload();
    bool isLoading() const { return m_loadTask.isRunning(); }

    const std::vector<SavedQueryFolder> &folders() const { return m_folders; }
    const std::vector<SavedQuery> &queries() const { return m_queries; }
    const QString &search() const { return m_search; }
    void setSearch(const QString &text);

    // The tree from the top level, or while searching the matching queries without folders.
    std::vector<SavedNode> displayedNodes() const;
    std::vector<SavedNode> children(const std::optional<Uuid> &parent) const;
    QString footer() const;
    bool isEmpty() const { return m_queries.empty() && m_folders.empty(); }

    static QString dragText(const SavedNode &node);
    // Moves every saved query of this window named by the texts into `folder`; false when none.
    bool handleDrop(const std::vector<QString> &texts, const std::optional<Uuid> &folder);

    // Stores a new folder and gives it back (for the rename that follows).
    SavedQueryFolder createFolder(const std::optional<Uuid> &parent, const QString &name);
    // Into `folder` (none: the top); updatedAt stays.
    void move(const SavedQuery &query, const std::optional<Uuid> &folder);

    // A row's menu: for a saved query open, insert, copy, rename, "Sposta in" (the top, then
    // every folder flat) and delete; for a folder a new folder inside it, rename and delete.
    std::vector<LibraryMenuEntry> menu(const SavedNode &node) const;
    // The node shown with this tag, searched depth first in the displayed nodes.
    std::optional<SavedNode> findNode(const std::string &tag) const;
    // The folder a selection implies: a saved query's folder, a folder itself, else the top.
    std::optional<Uuid> selectedFolderID(const std::optional<std::string> &tag) const;
    static QString deleteTitle(const SavedNode &node);
    AppModel &app() const { return m_app; }
    // Folders only; empty for a saved query.
    static QString deleteMessage(const SavedNode &node);
    void rename(const SavedNode &node, const QString &name);
    void remove(const SavedNode &node);

    // The last failure of a read or a change; empty after a success.
    // A damaged file moved aside at the store's opening shows while nothing newer failed.
    QString problem() const;

signals:
    void changed();

private:
    void write(std::function<Status(QueryLibrary &)> change);

    AppModel &m_app;
    std::shared_ptr<QueryLibrary> m_store;
    Uuid m_connection;
    std::string m_database;
    std::vector<SavedQueryFolder> m_folders;
    std::vector<SavedQuery> m_queries;
    QString m_search;
    QString m_loadProblem;
    TaskSlot m_loadTask;
    QueryLibraryWrites m_writes;
};

} // namespace pelmar::app
