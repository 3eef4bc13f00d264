// WorkspaceDetailsModel: the state of the SQL window's details column: whether it is shown
// ("workspaceInspector") and which page ("workspaceInspectorPage": details, history, saved), and
// what the details page shows for the selected tab: the fields of the one row selected in a table
// tab's data, the columns and statement of the result set a query tab has on screen, or why there
// is nothing to show.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/query/query_model.h"
#include "app/table_browser/table_browser_model.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class SQLWorkspaceModel;

class WorkspaceDetailsModel : public QObject {
    Q_OBJECT
public:
    enum class Page { details, history, saved };
    static constexpr Page pages[] = {Page::details, Page::history, Page::saved};
    static QString title(Page page);
    static std::string rawValue(Page page);
    static std::optional<Page> pageOf(const std::string &raw);

    struct Details {
        enum class Kind { nothing, row, resultColumns };
        Kind kind = Kind::nothing;
        // The table tab and its grid row of kind row; `identity` changes with the row and with
        // every reload of the page, so that the fields start afresh.
        TableBrowserModel *table = nullptr;
        int row = -1;
        QString identity;
        // The placeholder of kind nothing.
        QString title;
        QString description;
        // Name and type of every column, and the statement, of kind resultColumns.
        std::vector<std::pair<QString, QString>> columns;
        QString statement;
    };

    // Both outlive the model.
    // The column and its page follow the settings, whoever writes them (another window, the
    // toolbar band).
    WorkspaceDetailsModel(SQLWorkspaceModel &workspace, SettingsStore &settings, QObject *parent = nullptr);
    ~WorkspaceDetailsModel() override;

    bool isShown() const;
    void setShown(bool shown);
    Page page() const;
    void setPage(Page page);
    Details details() const;
    SQLWorkspaceModel &workspace() const { return m_workspace; }

signals:
    void changed();

private:
    void followSelectedTab();

    SQLWorkspaceModel &m_workspace;
    SettingsStore &m_settings;
    QMetaObject::Connection m_results;
    QPointer<QueryModel> m_followed;
    QPointer<TableBrowserModel> m_followedTable;
    std::vector<int> m_settingsObservers;
};

} // namespace pelmar::app
