// HistoryPanelModel: the history page of a database window: the statements run on this connection
// (or on every connection), newest first, with a search, each row's saved name, the empty-state
// texts, and deleting and clearing through the query store. Loads run off the GUI thread and
// follow every change of the store; a store failure is shown as such.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/query_library/library_menu_entry.h"
#include "app/query_library/query_library_writes.h"
#include "app/kit/task.h"
#include "core/query_library/query_library.h"

namespace pelmar::app {

class AppModel;
class QueryLibraryActions;

struct HistoryRowData {
    HistoryEntry entry;
    std::optional<std::string> savedName;
    bool showsConnection = false;
};

class HistoryPanelModel : public QObject {
    Q_OBJECT
public:
    static constexpr int loadLimit = 500;

    HistoryPanelModel(AppModel &app, Uuid connection, bool keepsHistory, QObject *parent = nullptr);
    ~HistoryPanelModel() override;

    const QString &search() const { return m_search; }
    void setSearch(const QString &text);
    // One setting for every window ("historyAllConnections").
    bool allConnections() const;
    void setAllConnections(bool all);

    void load();
    bool isLoading() const { return m_loadTask.isRunning(); }
    const std::vector<HistoryRowData> &rows() const { return m_rows; }
    const std::vector<SavedQuery> &savedQueries() const { return m_saved; }

    // The empty state: its title and its description.
    QString emptyTitle() const;
    QString emptyDescription() const;
    bool clearEnabled() const { return !m_rows.empty(); }

    void deleteEntry(const Uuid &id);

    // The row menu of rows()[row]: open (of the saved query when there is one), insert, copy,
    // save (only without a saved query), delete.
    std::vector<LibraryMenuEntry> menu(std::size_t row) const;
    // Open: the saved queries are read afresh; the entry's saved query opens as such, else the
    // statement in a new query tab. The read's end reaches `actions` only while `owner` (the
    // panel that holds them) and this model live.
    void open(const HistoryEntry &entry, QueryLibraryActions &actions, QObject &owner);
    AppModel &app() const { return m_app; }

    // A row's details line: time ago, duration, rows, repeats, then the database (or the
    // connection while all are shown); a failed run is marked by the row itself.
    static QString detailsText(const HistoryRowData &row, const Timestamp &now);
    // At most two units: days and hours, hours and minutes, or minutes and seconds.
    static QString durationText(double seconds);
    // This connection's history, or every connection's while all are shown.
    void clear();
    // The last failure of a load, a delete or a clear; empty after a success.
    // A damaged file moved aside at the store's opening shows while nothing newer failed.
    QString problem() const;

signals:
    void changed();

private:
    void write(std::function<Status(QueryLibrary &)> change);

    AppModel &m_app;
    std::shared_ptr<QueryLibrary> m_store;
    Uuid m_connection;
    bool m_keepsHistory;
    QString m_search;
    std::vector<HistoryRowData> m_rows;
    std::vector<SavedQuery> m_saved;
    QString m_loadProblem;
    TaskSlot m_loadTask;
    QueryLibraryWrites m_writes;
    int m_observer = 0;
};

} // namespace pelmar::app
