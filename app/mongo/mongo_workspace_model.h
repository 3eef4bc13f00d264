// MongoWorkspaceModel: the state of a MongoDB window. It lists the server's databases and their
// collections, picks the first collection to show, pages through its documents 100 at a time
// under a filter and a sort (the count follows every find), feeds the page to the grid, lists the
// collection's indexes and runs the command pane's command, and writes documents (insert, update
// of the changed fields, delete) through the window's write guard. Session calls run off the GUI
// thread; a reply that a newer reload has overtaken is dropped, so the grid shows one page.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/grid/grid_data_provider.h"
#include "app/mongo/mongo_page.h"
#include "app/workspace/workspace_model.h"
#include "core/library/connection_profile.h"
#include "core/session/document_session.h"

namespace pelmar::app {

class WriteGuard;

class MongoWorkspaceModel : public QObject, public GridDataProvider, public EngineWorkspace {
    Q_OBJECT
public:
    enum class Mode { documents, indexes, command };
    static QString modeTitle(Mode mode);

    static constexpr int pageSize = 100;
    static constexpr std::string_view defaultCommand = "{ \"dbStats\": 1 }";

    // `guard` is the window's; without it (gone) nothing is written.
    MongoWorkspaceModel(std::shared_ptr<DocumentSession> session, ConnectionProfile profile, WriteGuard *guard,
                        QObject *parent = nullptr);
    ~MongoWorkspaceModel() override;

    const ConnectionProfile &profile() const { return m_profile; }
    WriteGuard *writeGuard() const { return m_guard; }
    bool isReadOnly() const;

    const std::vector<std::string> &databases() const { return m_databases; }
    // Absent: not listed yet.
    const std::vector<std::string> *collections(const std::string &database) const;
    const std::optional<std::string> &selection() const { return m_selection; }
    void setSelection(std::optional<std::string> selection);
    std::optional<std::string> selectedDatabase() const;
    std::optional<std::string> selectedCollection() const;
    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    const std::string &filter() const { return m_filter; }
    void setFilter(std::string filter);
    const std::string &sort() const { return m_sort; }
    void setSort(std::string sort);
    int page() const { return m_page; }
    void setPage(int page);
    const std::vector<DocumentRow> &documents() const { return m_shown.documents; }
    const std::vector<std::string> &columnNames() const { return m_shown.columns; }
    const std::optional<std::int64_t> &total() const { return m_total; }
    const std::vector<std::string> &indexes() const { return m_indexes; }
    bool isLoading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    void clearError();
    const std::set<int> &rowSelection() const { return m_rowSelection; }
    void setRowSelection(std::set<int> rows);
    const DocumentRow *selectedDocument() const;
    const std::string &commandText() const { return m_commandText; }
    void setCommandText(std::string text);
    const std::string &commandOutput() const { return m_commandOutput; }
    // The database the command pane's command runs on: the selected one, else the first listed.
    std::optional<std::string> commandDatabase() const;
    // "Nessun documento", "1–37" without a count, "201–300 di 1.234" with one.
    QString pageLabel() const;
    bool canGoBack() const { return m_page > 0; }
    bool canGoForward() const { return int(m_shown.documents.size()) >= pageSize; }
    // A document save or delete is on its way to the server.
    bool isWriting() const { return m_writes > 0; }
    // The document editor on screen holds a text changed and not saved.
    void setEditorPending(bool pending) { m_editorPending = pending; }
    PendingWork pendingWork() const override;
    void discardPendingEdits() override { m_editorPending = false; }

    // Lists the databases and the collections not listed yet, picks the first selection, then
    // fetches the page.
    void load();
    // The current page of the selected collection, then its count.
    void reload();
    void loadIndexes();
    void runCommand();
    // `done` gets none when the document was saved (or nothing had changed), else the text to show.
    void saveDocument(const std::string &text, const std::optional<DocumentRow> &replacing,
                      std::function<void(std::optional<QString>)> done);
    void deleteDocument(const std::string &idJSON);

    // GridDataProvider
    const std::vector<ResultColumn> &columns() const override { return m_gridColumns; }
    int rowCount() const override { return int(m_shown.documents.size()); }
    std::int64_t gridRevision() const override { return m_gridRevision; }
    DBValue value(int row, int column) const override;
    const DBValue *shownValue(int row, int column) const override;
    std::optional<GridSort> gridSort() const override { return m_gridSort; }
    void setGridSort(const GridSort &sort) override;
    bool isMissing(int row, int column) const override;

signals:
    void changed();
    void gridChanged();

private:
    bool insidePage(int row, int column) const;
    void publishPage(MongoPage page);
    void setLoading(bool loading);
    void finishWrite();

    std::shared_ptr<DocumentSession> m_session;
    ConnectionProfile m_profile;
    QPointer<WriteGuard> m_guard;
    std::vector<std::string> m_databases;
    std::map<std::string, std::vector<std::string>> m_collections;
    std::optional<std::string> m_selection;
    Mode m_mode = Mode::documents;
    std::string m_filter = "{}";
    std::string m_sort = "{}";
    int m_page = 0;
    MongoPage m_shown;
    std::optional<std::int64_t> m_total;
    std::vector<std::string> m_indexes;
    bool m_loading = false;
    std::optional<QString> m_error;
    std::set<int> m_rowSelection;
    std::string m_commandText{defaultCommand};
    std::string m_commandOutput;
    std::int64_t m_gridRevision = 0;
    std::vector<ResultColumn> m_gridColumns;
    std::optional<GridSort> m_gridSort;
    // Each reload, listing and index listing takes a number; a reply whose number is no longer
    // the latest is dropped.
    int m_reloadGeneration = 0;
    int m_loadGeneration = 0;
    int m_indexGeneration = 0;
    int m_commandGeneration = 0;
    int m_writes = 0;
    bool m_editorPending = false;
};

} // namespace pelmar::app
