// WorkspaceDetails: the details column of an SQL window: a page picker (Dettagli, Cronologia,
// Salvate) over the details of the selected tab (the fields of a table tab's selected row, the
// columns and statement of a query tab's result set, or a placeholder), the statement history and
// the saved queries of the connection.
#pragma once

#include <QWidget>
#include <memory>

#include "app/database_window/workspace_details_model.h"

class QButtonGroup;
class QLabel;
class QStackedWidget;
class QTreeWidget;

namespace pelmar::app {

class AppModel;
class HistoryPanelModel;
class RowFieldsView;
class SavedQueriesModel;
class WorkspaceLibraryActions;

class WorkspaceDetails : public QWidget {
    Q_OBJECT
public:
    // The model and the application outlive the view.
    WorkspaceDetails(WorkspaceDetailsModel *model, AppModel &app, QWidget *parent = nullptr);
    ~WorkspaceDetails() override;

    QTreeWidget *columnsList() const { return m_columns; }
    QLabel *placeholder() const { return m_placeholder; }
    QLabel *statementLabel() const { return m_statement; }
    QStackedWidget *pages() const { return m_pages; }
    // The fields of the inspected row; none while no row is shown.
    RowFieldsView *rowFields() const { return m_rowFields; }

private:
    void sync();
    void showPage();
    void showRow(const WorkspaceDetailsModel::Details &details);
    void dropRow();

    WorkspaceDetailsModel *m_model;
    AppModel &m_app;
    QButtonGroup *m_picker;
    QStackedWidget *m_pages;
    QStackedWidget *m_details;
    QLabel *m_placeholder;
    QTreeWidget *m_columns;
    QLabel *m_statement;
    QWidget *m_resultPage;
    RowFieldsView *m_rowFields = nullptr;
    QString m_rowIdentity;
    std::unique_ptr<WorkspaceLibraryActions> m_actions;
    std::unique_ptr<HistoryPanelModel> m_history;
    std::unique_ptr<SavedQueriesModel> m_saved;
    QWidget *m_historyPage = nullptr;
    QWidget *m_savedPage = nullptr;
};

} // namespace pelmar::app
