// ReviewChangesSheet: the window-modal sheet in which the user reads the statements a holder of
// staged row changes would run, confirms them on a production database and applies them in one
// transaction. It serves any StagedChanges (a table tab, an editable query result); a successful
// apply closes it, a failure stays shown in place. The window's write guard asks its questions
// over it.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <memory>

#include "app/grid/review_changes_model.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace pelmar::app {

class SQLTextPane;
class StagedChanges;
class WriteGuardPrompt;

class ReviewChangesSheet : public QDialog {
    Q_OBJECT
public:
    // `changes` outlives the sheet.
    explicit ReviewChangesSheet(StagedChanges &changes, QWidget *parent = nullptr);
    ~ReviewChangesSheet() override;

    ReviewChangesModel &model() { return m_model; }
    QLabel *summaryLabel() const { return m_summary; }
    QLabel *sideEffectsLabel() const { return m_sideEffects; }
    SQLTextPane *statementsView() const { return m_statements; }
    QCheckBox *productionCheck() const { return m_confirm; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *applyButton() const { return m_apply; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *cancelButton() const { return m_cancel; }

    // Puts the SQL text on the clipboard.
    void copySQL();
    // Reads the holder and the model again (the holder's statements may have changed).
    void sync();
    // The server's warnings about the applied statements, shown until read; absent when none.
    QMessageBox *appliedReport() const { return m_report; }

private:
    void showApplied();

    ReviewChangesModel m_model;
    QPointer<QMessageBox> m_report;
    QLabel *m_summary;
    QLabel *m_sideEffects;
    SQLTextPane *m_statements;
    QCheckBox *m_confirm;
    QLabel *m_errorIcon;
    QLabel *m_error;
    QWidget *m_errorRow;
    QProgressBar *m_spinner;
    QPushButton *m_copy;
    QPushButton *m_cancel;
    QPushButton *m_apply;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
};

} // namespace pelmar::app
