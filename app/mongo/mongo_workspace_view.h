// MongoWorkspaceView: the screen of a MongoDB window. The server's databases and collections in a
// sidebar; beside it a header (the Documenti / Indici / Comando switch, the collection shown, the
// busy mark, new document and refresh), then the pane of the mode: the filter and sort bar over
// the documents grid with its error banner and a footer with the selected document's actions and
// the paging, the index list, or the command pane. It shows the document editor as a sheet and
// asks before a delete. It holds no state of its own beyond what it shows: the model has it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "app/mongo/mongo_workspace_model.h"
#include "app/workspace/workspace_actions.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeWidget;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class DataGridView;
class DocumentEditorSheet;
class ErrorBanner;
class MongoCommandPane;
class MongoIndexPane;

class MongoWorkspaceView : public QWidget {
    Q_OBJECT
public:
    MongoWorkspaceView(MongoWorkspaceModel &model, SettingsStore *settings, QWidget *parent = nullptr);
    ~MongoWorkspaceView() override;

    // Only "Aggiorna" (Ctrl+R): the current page again.
    WorkspaceActions actions() const;

    MongoWorkspaceModel &model() const { return m_model; }
    QTreeWidget *sidebar() const { return m_sidebar; }
    QToolButton *modeButton(MongoWorkspaceModel::Mode mode) const;
    QLabel *selectionLabel() const { return m_selectionLabel; }
    QProgressBar *busy() const { return m_busy; }
    QToolButton *newDocumentButton() const { return m_newDocument; }
    QToolButton *refreshButton() const { return m_refresh; }
    QLineEdit *filterField() const { return m_filter; }
    QLineEdit *sortField() const { return m_sort; }
    QPushButton *findButton() const { return m_find; }
    DataGridView *grid() const { return m_grid; }
    ErrorBanner *errorBanner() const { return m_banner; }
    QToolButton *editButton() const { return m_edit; }
    QToolButton *copyButton() const { return m_copy; }
    QToolButton *deleteButton() const { return m_delete; }
    QLabel *pageLabel() const { return m_pageLabel; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    MongoIndexPane *indexPane() const { return m_indexes; }
    MongoCommandPane *commandPane() const { return m_command; }
    // The editor sheet or the delete question now on screen.
    DocumentEditorSheet *editorSheet() const;
    QMessageBox *deleteQuestion() const;

    void submitQuery();
    void openEditor(bool forSelectedDocument);

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildSidebar();
    QWidget *buildHeader();
    QWidget *buildDocuments();
    void refresh();
    void rebuildSidebar();
    void syncSidebarSelection();
    void selectionChanged();
    void modeChanged();
    void askDelete();
    void applyColours();

    MongoWorkspaceModel &m_model;
    SettingsStore *m_settings;
    QTreeWidget *m_sidebar = nullptr;
    std::string m_sidebarKey;
    std::optional<std::string> m_shownSelection;
    MongoWorkspaceModel::Mode m_shownMode = MongoWorkspaceModel::Mode::documents;
    QToolButton *m_modeButtons[3] = {};
    QLabel *m_selectionLabel = nullptr;
    QLabel *m_marks = nullptr;
    QProgressBar *m_busy = nullptr;
    QToolButton *m_newDocument = nullptr;
    QToolButton *m_refresh = nullptr;
    QStackedWidget *m_panes = nullptr;
    QWidget *m_filterBar = nullptr;
    QLineEdit *m_filter = nullptr;
    QLineEdit *m_sort = nullptr;
    QPushButton *m_find = nullptr;
    DataGridView *m_grid = nullptr;
    ErrorBanner *m_banner = nullptr;
    QWidget *m_footer = nullptr;
    QToolButton *m_edit = nullptr;
    QToolButton *m_copy = nullptr;
    QToolButton *m_delete = nullptr;
    QLabel *m_pageLabel = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    MongoIndexPane *m_indexes = nullptr;
    MongoCommandPane *m_command = nullptr;
    QPointer<DocumentEditorSheet> m_editor;
    QPointer<QMessageBox> m_deleteQuestion;
    bool m_syncingGridSelection = false;
};

} // namespace pelmar::app
