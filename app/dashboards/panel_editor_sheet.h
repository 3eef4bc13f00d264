// PanelEditorSheet: the sheet in which a panel is made or changed: title, kind, colour, refresh
// and statement. Every run of the statement passes the panel query check first (with the
// catalogue's dangers of the workspace); only the user's "Prova" or "Salva" tries it, once, on the
// dashboard's session in the read-only form: an assistant's proposal is inserted, never run. A
// trial in flight is stopped by "Ferma" and by closing the sheet. A passed trial switches off the
// kinds that cannot show its result, and saving commits only after a trial of exactly the
// statement being saved has passed.
#pragma once

#include <QDialog>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dashboards/dashboard_model.h"
#include "core/dashboard/panel_query_check.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace pelmar::app {

class SQLEditorView;

struct PanelTrial {
    enum class Kind { none, running, passed, failed };
    Kind kind = Kind::none;
    std::string sql;
    std::vector<ResultColumn> columns;
    std::size_t rowCount = 0;
    std::optional<std::string> first;
    std::map<std::string, std::string> unsuitable;
    QString message;
};

// The green line of a passed trial.
QString trialSummary(std::size_t columnCount, std::size_t rowCount, const std::optional<std::string> &first,
                     PanelKind kind);
QString panelKindHint(PanelKind kind);
// The instructions the SQL assistant adds to a request that writes a panel's statement: one
// read-only statement, the kind that suits it, and two comment lines naming a title and that kind.
// `replyLanguage` is the language the title is asked in ("Italian" or "English").
std::string panelInstructions(const DashboardPanel &panel, std::string_view replyLanguage);

class PanelEditorSheet : public QDialog {
    Q_OBJECT
public:
    PanelEditorSheet(DashboardModel &model, DashboardPanel panel, QWidget *parent = nullptr);
    ~PanelEditorSheet() override;

    const DashboardPanel &panel() const { return m_panel; }
    const PanelTrial &trial() const { return m_trial; }
    bool trialIsCurrent() const;
    std::optional<PanelQueryCheck::Problem> statementProblem() const;
    std::map<std::string, std::string> switchedOffKinds() const;
    QString unsuitableExplanation() const;
    void setColor(PanelColor color);
    void runTrial(std::function<void(bool)> done = {});
    // Stops the trial in flight, on the server too; nothing when none runs.
    void stopTrial();
    // Closing the sheet in any way stops its trial first.
    void done(int result) override;
    void save();
    // The assistant's proposal: its statement, its title when not empty, its chart when it names a
    // kind. Nothing runs: the user's next trial settles on a kind that suits the result when the
    // proposed one does not.
    void insertProposal(const std::string &sql, const std::optional<std::string> &title,
                        const std::optional<std::string> &chart);

    QLineEdit *titleField() const { return m_title; }
    QToolButton *kindButton(PanelKind kind) const { return m_kinds.at(kind); }
    QToolButton *swatch(PanelColor color) const { return m_swatches.at(color); }
    QComboBox *refreshChoice() const { return m_refresh; }
    SQLEditorView *editor() const { return m_editor; }
    QLabel *statusLine() const { return m_status; }
    QLabel *warningLine() const { return m_warning; }
    QPushButton *tryButton() const { return m_try; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *assistantButton() const { return m_assistant; }
    QToolButton *infoButton() const { return m_info; }

private:
    void refreshState();
    void openAssistant();
    // A passed trial's result does not suit the kind: the first kind that suits it.
    void settleKind();

    DashboardModel &m_model;
    DashboardPanel m_panel;
    PanelTrial m_trial;
    std::shared_ptr<StatementStop> m_trialStop;
    bool m_settleKindAfterTrial = false;
    SQLFlavor m_flavor = SQLFlavor::postgresql;
    SQLTextRules m_rules;
    QLineEdit *m_title = nullptr;
    std::map<PanelKind, QToolButton *> m_kinds;
    QToolButton *m_info = nullptr;
    std::map<PanelColor, QToolButton *> m_swatches;
    QComboBox *m_refresh = nullptr;
    SQLEditorView *m_editor = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_warning = nullptr;
    QPushButton *m_try = nullptr;
    QPushButton *m_assistant = nullptr;
    QPushButton *m_save = nullptr;
};

} // namespace pelmar::app
