// RelationSheet: turns a link drawn on the relations canvas into a relation. The user picks the
// kind (many to one either way, one to one, many to many), names the new column or the junction
// table and its columns, and picks what deleting a referenced row does; the planned statements
// are shown as they change, before anything runs, and "Applica" runs them through the designer
// model under the window's write guard, whose questions appear over the sheet.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/relations/relations_model.h"
#include "core/ddl/ddl_plan.h"
#include "core/relations/relation_planner.h"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace pelmar::app {

class ReadOnlySQLView;
class RoundedFrame;
class WriteGuardPrompt;

class RelationSheet : public QDialog {
    Q_OBJECT
public:
    enum class Choice { manyToOne, oneToMany, oneToOne, manyToMany };

    RelationSheet(RelationsModel &model, RelationsModel::Proposal proposal, QWidget *parent = nullptr);
    ~RelationSheet() override;

    Choice kind() const { return m_kind; }
    // The request the fields make now; none when either table has no design.
    std::optional<RelationRequest> request() const;
    // The statements, each ending in one semicolon, an empty line between them.
    static QString statementsText(const DDLPlan &plan);
    WriteGuardPrompt *guardPrompt() const { return m_prompt.get(); }
    // The server's warnings about the applied statements, shown until read; absent when none.
    QMessageBox *appliedReport() const { return m_report; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        QLabel *label = nullptr;
        QWidget *field = nullptr;
    };
    void chooseKind(Choice kind);
    void suggestNames();
    void refresh();
    void apply();
    const std::string &child() const;
    const std::string &parentTable() const;
    QString columnsLine() const;
    QString explanation() const;
    std::variant<std::monostate, RelationPlan, RelationProblem> planResult() const;

    RelationsModel &m_model;
    const RelationsModel::Proposal m_proposal;
    QPointer<QMessageBox> m_report;
    Choice m_kind = Choice::manyToOne;
    bool m_applying = false;
    bool m_suggested = false;

    QButtonGroup *m_kinds = nullptr;
    QLabel *m_explanation = nullptr;
    Row m_junctionRow;
    Row m_columnRow;
    Row m_otherRow;
    Row m_ruleRow;
    QLineEdit *m_junction = nullptr;
    QLineEdit *m_column = nullptr;
    QLineEdit *m_otherColumn = nullptr;
    QComboBox *m_onDelete = nullptr;
    ReadOnlySQLView *m_plan = nullptr;
    RoundedFrame *m_planBox = nullptr;
    QLabel *m_planProblem = nullptr;
    QWidget *m_planProblemRow = nullptr;
    QLabel *m_problem = nullptr;
    QWidget *m_problemRow = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_apply = nullptr;
    std::unique_ptr<WriteGuardPrompt> m_prompt;
};

} // namespace pelmar::app
