// AssistantSheet: the modal sheet of the SQL assistant over its model: the engine in the header,
// the three tasks, the request, the answer while it streams (the written SQL in a read-only SQL
// view, explanations as plain text), the server's verdict, the problem line and "Inserisci".
// Closing it in any way stops the request.
#pragma once

#include <QDialog>
#include <functional>

#include "app/assistant/assistant_sheet_model.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace pelmar::app {

class ReadOnlySQLView;

class AssistantSheet : public QDialog {
    Q_OBJECT
public:
    // `openSettings`, when given, opens the Settings window on its assistant tab (the gear button).
    AssistantSheet(AssistantSheetInputs inputs, std::function<void()> openSettings = {}, QWidget *parent = nullptr);
    ~AssistantSheet() override;

    AssistantSheetModel &model() { return *m_model; }
    void done(int result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sync();

    AssistantSheetModel *m_model;
    QLabel *m_engine;
    QButtonGroup *m_tasks;
    QStackedWidget *m_input;
    QPlainTextEdit *m_request;
    QLabel *m_explainText;
    QLabel *m_errorText;
    QStackedWidget *m_answerPages;
    QLabel *m_waiting;
    QProgressBar *m_progress;
    QPlainTextEdit *m_answerText;
    QString m_shownAnswer; // what m_answerText holds
    QWidget *m_panelRow;
    QLabel *m_panelTitle;
    QLabel *m_panelChart;
    ReadOnlySQLView *m_answerSQL;
    QLabel *m_verdict;
    QPushButton *m_betterModelLink;
    QLabel *m_problem;
    QPushButton *m_insert;
    QPushButton *m_send;
};

} // namespace pelmar::app
