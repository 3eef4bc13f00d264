// SchemaEditorSheet: the window-modal sheet of the structure editor, 940 × 600: the table's name
// and the page picker, the page, and the footer with the validation or the last failure, the
// progress of an apply, "Annulla" and the apply button. The production confirmation, the question
// about a safety copy that cannot be made and the write guard's questions appear over it.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <map>
#include <memory>

#include "app/sql_workspace/sql_workspace_model.h"

class QButtonGroup;
class QLabel;
class QLineEdit;

class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace pelmar::app {

class SchemaEditorModel;
class ColumnsPage;
class IndexesPage;
class KeysPage;
class SqlPage;
class WriteGuardPrompt;

class SchemaEditorSheet : public QDialog {
    Q_OBJECT
public:
    // The model is made here and belongs to the workspace, so that an apply under way ends.
    SchemaEditorSheet(SQLWorkspaceModel &workspace, const SchemaEditorTarget &target, QWidget *parent = nullptr);
    ~SchemaEditorSheet() override;

    SchemaEditorModel *model() const;
    ColumnsPage *columnsPage() const { return m_columns; }
    IndexesPage *indexesPage() const { return m_indexes; }
    KeysPage *keysPage() const { return m_keys; }
    SqlPage *sqlPage() const { return m_sql; }
    // The production confirmation or the copy question now shown.
    QMessageBox *question() const { return m_question; }
    WriteGuardPrompt *guardPrompt() const { return m_prompt.get(); }
    // The server's warnings of an apply that succeeded, shown before the sheet closes.
    QMessageBox *appliedReport() const { return m_report; }

private:
    void sync();
    void showQuestion();
    void showApplied();

    QPointer<SchemaEditorModel> m_model;
    QLineEdit *m_name = nullptr;
    QLabel *m_schema = nullptr;
    QButtonGroup *m_pages = nullptr;
    std::map<SchemaEditorPage, QToolButton *> m_pageButtons;
    QStackedWidget *m_area = nullptr;
    QWidget *m_loading = nullptr;
    ColumnsPage *m_columns = nullptr;
    IndexesPage *m_indexes = nullptr;
    KeysPage *m_keys = nullptr;
    SqlPage *m_sql = nullptr;
    QLabel *m_message = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_apply = nullptr;
    QPointer<QMessageBox> m_question;
    QPointer<QMessageBox> m_report;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
};

} // namespace pelmar::app
