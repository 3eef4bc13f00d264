// QueryTabView: one query tab on screen: the SQL editor with its bar of controls above, and below
// the result sets of the last run in the result grid with the list of messages under them. Every
// control calls the tab's QueryModel; the view keeps no state of the run.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/query/result_export.h"
#include "app/query_library/save_query_model.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

// The editor's share of a query tab's height when no other is stored.
inline constexpr double defaultEditorFraction = 0.42;

class AppModel;
class DataGridView;
class MessagesList;
class SaveQuerySheet;
class ResultGridModel;
class QueryModel;
class ResizableSplit;
class QueryParametersSheet;
class ResultEditBar;
class ResultEditor;
class ReviewChangesSheet;
class SQLEditorView;

// The result bar's row summary: the result's own summary while every row shows, else the shown
// and loaded row counts ("12 di 1.500 righe").
QString resultRowSummary(const ResultGridModel &grid);

class QueryTabView : public QWidget {
    Q_OBJECT
public:
    // The model outlives the view (the workspace holds it in the tab's content).
    QueryTabView(QueryModel *model, QWidget *parent = nullptr);

    ~QueryTabView() override;

    // Lets the save button store the tab among the saved queries of `app`'s library, for the
    // window's connection (its id, name and engine); without it the button stays disabled.
    void setSaveTarget(AppModel &app, SaveQueryRequest connection);
    // The editor's share of the tab's height follows the setting "queryEditorFraction", one for
    // every query tab: dragging the split here stores it, and a change made elsewhere moves it.
    // Without settings the split starts at the default share and keeps what is dragged.
    void useSettings(SettingsStore &settings);
    ResizableSplit *split() const { return m_split; }
    // Updates the linked saved query, else opens the save sheet (the save button and Ctrl+S).
    void save();
    // The open save sheet, while the user names a new saved query.
    SaveQuerySheet *saveSheet() const { return m_saveSheet; }
    QPushButton *saveButton() const { return m_save; }

    QueryModel *model() const { return m_model; }
    SQLEditorView *editor() const { return m_editor; }
    DataGridView *grid() const { return m_grid; }
    MessagesList *messagesList() const { return m_messages; }
    // The choice between the result sets of a script ("Risultato 2 di 3"), shown with more than one.
    QPushButton *resultPicker() const { return m_resultPicker; }
    QPushButton *runButton() const { return m_run; }
    QPushButton *stopButton() const { return m_stop; }
    QPushButton *moreButton() const { return m_more; }
    QPushButton *exportButton() const { return m_export; }
    QLineEdit *searchField() const { return m_search; }
    QLabel *resultSummaryLabel() const { return m_resultSummary; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *problemLabel() const { return m_problem; }
    QLabel *emptyNotice() const { return m_empty; }
    ResultEditBar *editBar() const { return m_editBar; }
    // The review sheet open over the tab for the shown result's editor.
    ReviewChangesSheet *reviewSheet() const;
    // The open parameters sheet, while the model waits for values.
    QueryParametersSheet *parametersSheet() const { return m_parameters; }
    // A new menu of the further actions, as the more-actions button shows it; first the bar's
    // buttons that a narrow tab left out of the bar.
    QMenu *buildMoreMenu(QWidget *parent);

    // Replaces the text and the title by the file's; the Italian problem when it cannot be read.
    std::optional<QString> openFile(const QString &path);
    // Writes the text as UTF-8; the Italian problem when the file cannot be written.
    std::optional<QString> saveFile(const QString &path);
    void copyAll();
    // The dialogs of "Apri file SQL" (Ctrl+O) and "Salva come file SQL" (Ctrl+Shift+S): the chosen
    // file is opened or written when the dialog is accepted.
    void chooseFileToOpen();
    void chooseFileToSave();
    // The open or save dialog of an SQL file, while it is shown.
    QFileDialog *fileDialog() const { return m_fileDialog.data(); }
    // The export menu of the result bar: the four file forms and the TSV copy.
    QMenu *buildExportMenu(QWidget *parent);
    // Writes the shown result set's shown rows; the Italian problem, also shown in the tab, when
    // the export fails.
    std::optional<QString> exportResults(ResultExportFormat format, const QString &path);
    // Every shown row with the header line on the clipboard as tab-separated text.
    void copyResultsAsTSV();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void openAssistant();
    // Leaves out of the editor bar, into the more-actions menu, the buttons it has no room for:
    // "Assistente" first, then "Formatta", then "Salva"; run, stop and the menu always stay.
    void fitEditorBar();
    void syncText();
    void syncRunning();
    void syncResults();
    void syncMessages();
    void syncParameters();
    void syncSave();
    void syncEditor();
    void presentReview();
    void showProblem(const std::optional<QString> &problem);
    void chooseExportFile(ResultExportFormat format);
    const ResultGridModel *shownResult() const;

    QueryModel *m_model;
    SQLEditorView *m_editor;
    QWidget *m_bar;
    QPushButton *m_assistant;
    ResizableSplit *m_split;
    QPushButton *m_run;
    QPushButton *m_stop;
    QPushButton *m_more;
    QPushButton *m_format;
    QPushButton *m_save;
    QPushButton *m_export;
    QLabel *m_status;
    QLabel *m_problem;
    QStackedWidget *m_resultArea;
    QLabel *m_empty;
    QPushButton *m_resultPicker;
    QLabel *m_resultSummary;
    QLineEdit *m_search;
    QMetaObject::Connection m_gridWatch;
    DataGridView *m_grid;
    MessagesList *m_messages;
    QTimer *m_clock;
    QueryParametersSheet *m_parameters = nullptr;
    AppModel *m_app = nullptr;
    SaveQueryRequest m_connection;
    SaveQuerySheet *m_saveSheet = nullptr;
    ResultEditBar *m_editBar;
    QPointer<ResultEditor> m_watchedEditor;
    QPointer<ReviewChangesSheet> m_review;
    QPointer<QFileDialog> m_fileDialog;
    int m_formatRequest = 0;
    SettingsStore *m_settings = nullptr;
    int m_fractionObserver = -1;
    // Within the model's update from one of the editor's edits.
    bool m_followingEditor = false;
    // Within the editor's taking of the model's text.
    bool m_showingModelText = false;
};

} // namespace pelmar::app
