// QueryLibraryActions: what the history and saved-queries panels ask of their SQL window: opening
// and inserting statements, the selected query tab's save, and keeping the tabs linked to a saved
// query in step with it.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/query_library/save_query_model.h"
#include "core/query_library/query_records.h"

namespace pelmar::app {

class QueryLibraryActions {
public:
    virtual ~QueryLibraryActions() = default;

    // A new query tab with the text; the window's default title when none is given.
    virtual void openQuery(const QString &text, const std::optional<QString> &title,
                           std::optional<Uuid> savedQueryID) = 0;
    // Selects the query tab linked to the saved query, else opens one with its name, text and id.
    virtual void openSavedQuery(const SavedQuery &query) = 0;
    // The saved query the entry belongs to among `savedQueries` (as openSavedQuery), else a new
    // query tab with the entry's statement and the window's default title.
    virtual void openHistoryEntry(const HistoryEntry &entry, const std::vector<SavedQuery> &savedQueries) = 0;
    // Into the selected query tab at its selection; without a selected query tab, a new one.
    virtual void insertIntoEditor(const QString &text) = 0;
    // The selected query tab's text and title with the window's connection and database; none
    // when the selected tab is not a query tab.
    virtual std::optional<SaveQueryRequest> saveRequestForSelectedTab() const = 0;
    // The selected query tab takes the saved query's id and name and counts as unchanged.
    virtual void linkSelectedTab(const SavedQuery &query) = 0;
    // The query tabs linked to the saved query take its new name.
    virtual void savedQueryRenamed(const SavedQuery &query) = 0;
    // The query tabs linked to the deleted saved query keep their text and lose the link.
    virtual void savedQueryDeleted(const Uuid &id) = 0;
    // The window's connection for a history entry's save: its id, name and engine.
    virtual SaveQueryRequest windowConnection() const = 0;
    // Calls `callback` on `context`'s thread after every change of the window's tabs, while
    // `context` lives.
    virtual void onChange(QObject *context, std::function<void()> callback) = 0;
};

} // namespace pelmar::app
