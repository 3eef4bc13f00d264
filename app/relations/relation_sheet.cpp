// The relation definition sheet: its fields, the derived request and plan, and the apply.
#include "app/relations/relation_sheet.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/kit/applied_report.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/rounded_frame.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/workspace/write_guard_prompt.h"

namespace pelmar::app {

namespace {

// The colour is read at the moment of the call and baked into the style sheet text, so a label
// styled in the constructor keeps that appearance's colour until its sheet is set again.
QString colour(const ColorPair &pair)
{
    return QStringLiteral("color: %1;").arg(pair.current().name());
}

} // namespace

// A proposal with fromColumn comes from dragging a column; without it, two whole tables are being
// related. That one distinction decides which kinds are offered, which fields show and where the
// key's name comes from. All the widgets are built here and then filled by refresh().
RelationSheet::RelationSheet(RelationsModel &model, RelationsModel::Proposal proposal, QWidget *parent)
    : QDialog(parent), m_model(model), m_proposal(std::move(proposal))
{
    setObjectName(QStringLiteral("relations.sheet"));
    setWindowTitle(tr("Nuova relazione"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(600);
    const QString from = qText(m_proposal.from);
    const QString to = qText(m_proposal.to);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto *title = plainLabel(tr("Relazione tra «%1» e «%2»").arg(from, to));
    title->setObjectName(QStringLiteral("relations.sheet.title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);

    // Written once, here, and not touched by refresh(): neither the kind nor the fields can change
    // which columns were dragged.
    if (m_proposal.fromColumn) {
        auto *line = plainLabel(columnsLine());
        line->setObjectName(QStringLiteral("relations.sheet.columns"));
        line->setFont(QFont(QStringLiteral("monospace")));
        layout->addWidget(symbolRow(QStringLiteral("point.3.connected.trianglepath.dotted"), brandAccent.current(), line));
    }

    // The kinds a column drag cannot be: those that put the key in the other table or in a
    // junction, since the dragged column is the key.
    auto *kinds = new QHBoxLayout;
    kinds->setSpacing(12);
    kinds->addWidget(new QLabel(tr("Tipo")), 0, Qt::AlignTop);
    auto *options = new QVBoxLayout;
    options->setSpacing(4);
    m_kinds = new QButtonGroup(this);
    // With a dragged column this gives two choices, many to one and one to one; without it, all
    // four. The lambda runs at once so that the list can be const.
    const std::vector<std::pair<Choice, QString>> offered = [&] {
        std::vector<std::pair<Choice, QString>> out{{Choice::manyToOne, tr("Molti «%1» → un «%2»").arg(from, to)}};
        if (!m_proposal.fromColumn)
            out.emplace_back(Choice::oneToMany, tr("Molti «%1» → un «%2»").arg(to, from));
        out.emplace_back(Choice::oneToOne, tr("Uno a uno"));
        if (!m_proposal.fromColumn)
            out.emplace_back(Choice::manyToMany, tr("Molti a molti"));
        return out;
    }();
    for (const auto &[choice, text] : offered) {
        auto *button = new QRadioButton(mnemonicSafe(text));
        button->setObjectName(QStringLiteral("relations.sheet.kind%1").arg(static_cast<int>(choice)));
        button->setChecked(choice == m_kind);
        // The enum value doubles as the button's id, which is what lets the idClicked handler cast
        // the id straight back to a Choice. That signal comes from clicks, so the setChecked()
        // above does not run chooseKind().
        m_kinds->addButton(button, static_cast<int>(choice));
        options->addWidget(button);
    }
    connect(m_kinds, &QButtonGroup::idClicked, this, [this](int id) { chooseKind(static_cast<Choice>(id)); });
    kinds->addLayout(options);
    kinds->addStretch(1);
    layout->addLayout(kinds);

    m_explanation = plainLabel(QString());
    m_explanation->setObjectName(QStringLiteral("relations.sheet.explanation"));
    m_explanation->setWordWrap(true);
    m_explanation->setStyleSheet(colour(secondaryText));
    layout->addWidget(m_explanation);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    // Label and field are kept together in a Row so that refresh() can hide both at once. A new
    // QGridLayout already reports one row, so the four rows land at 1 to 4 and row 0 stays empty,
    // taking no space.
    auto addRow = [grid](Row &row, QWidget *field, const char *name) {
        row.label = plainLabel(QString());
        row.field = field;
        field->setObjectName(QString::fromLatin1(name));
        const int at = grid->rowCount();
        grid->addWidget(row.label, at, 0);
        grid->addWidget(field, at, 1);
    };
    m_junction = new QLineEdit;
    m_column = new QLineEdit;
    m_otherColumn = new QLineEdit;
    m_onDelete = new QComboBox;
    // The second argument is the SQL rule that request() reads back through currentData(). The
    // visible text is translated, so no logic may depend on it.
    m_onDelete->addItem(tr("Impedisci se usata"), QStringLiteral("NO ACTION"));
    m_onDelete->addItem(tr("Elimina anche le righe collegate"), QStringLiteral("CASCADE"));
    m_onDelete->addItem(tr("Svuota il collegamento"), QStringLiteral("SET NULL"));
    addRow(m_junctionRow, m_junction, "relations.sheet.junction");
    addRow(m_columnRow, m_column, "relations.sheet.column");
    addRow(m_otherRow, m_otherColumn, "relations.sheet.otherColumn");
    addRow(m_ruleRow, m_onDelete, "relations.sheet.onDelete");
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    // textEdited fires for typing but not for setText(), so the names written by suggestNames() do
    // not start a refresh per field. Code that fills the fields must call refresh() itself.
    for (QLineEdit *edit : {m_junction, m_column, m_otherColumn})
        connect(edit, &QLineEdit::textEdited, this, &RelationSheet::refresh);
    // Connected after the items are added: the first addItem() changes the current index from -1
    // to 0, and refresh() would then use the plan widgets before they exist.
    connect(m_onDelete, &QComboBox::currentIndexChanged, this, &RelationSheet::refresh);

    m_plan = new ReadOnlySQLView;
    m_plan->setObjectName(QStringLiteral("relations.sheet.sql"));
    m_planBox = new RoundedFrame(m_plan);
    m_planBox->setObjectName(QStringLiteral("relations.sheet.sqlBox"));
    m_planBox->setMinimumHeight(140);
    layout->addWidget(m_planBox, 1);
    m_planProblem = plainLabel(QString());
    m_planProblem->setObjectName(QStringLiteral("relations.sheet.planProblem"));
    m_planProblem->setWordWrap(true);
    m_planProblem->setStyleSheet(colour(EditorColors::orange));
    // The row holds the icon and the label, so refresh() shows or hides the row, not the label
    // alone.
    m_planProblemRow =
        symbolRow(QStringLiteral("exclamationmark.triangle.fill"), EditorColors::orange.current(), m_planProblem);
    layout->addWidget(m_planProblemRow);
    m_problem = plainLabel(QString());
    m_problem->setObjectName(QStringLiteral("relations.sheet.problem"));
    m_problem->setWordWrap(true);
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_problem->setStyleSheet(colour(EditorColors::red));
    m_problemRow = symbolRow(QStringLiteral("xmark.octagon.fill"), EditorColors::red.current(), m_problem);
    m_problemRow->hide();
    layout->addWidget(m_problemRow);

    auto *buttons = new QHBoxLayout;
    m_busy = new QProgressBar;
    // An empty range turns the bar into an endless busy indicator, since an apply reports no
    // progress here.
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(40);
    m_busy->setTextVisible(false);
    m_busy->hide();
    buttons->addWidget(m_busy);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"));
    cancel->setObjectName(QStringLiteral("relations.sheet.cancel"));
    cancel->setMinimumWidth(92);
    // In a dialog, an auto-default button takes over Enter when it has the focus. Switching that
    // off leaves Enter to Applica.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_apply = new QPushButton(tr("Applica"));
    m_apply->setObjectName(QStringLiteral("relations.sheet.apply"));
    m_apply->setMinimumWidth(92);
    m_apply->setDefault(true);
    m_apply->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: %2; padding: 4px 14px; }")
                               .arg(brandAccent.current().name(), darkAppearanceInUse() ? "#191A21" : "#FFFFFF"));
    connect(m_apply, &QPushButton::clicked, this, &RelationSheet::apply);
    buttons->addWidget(m_apply);
    layout->addLayout(buttons);

    // Without a write guard in the workspace, m_prompt stays null and the sheet works without one.
    if (WriteGuard *guard = m_model.workspace().writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);
    // Last on purpose: it reads the fields and sets the visibility of widgets created all along
    // the constructor.
    refresh();
}

// Defaulted in this file, where WriteGuardPrompt is a complete type, as destroying the object
// owned by m_prompt requires.
RelationSheet::~RelationSheet() = default;

// Names are suggested on the first show only. A dialog can get further show events, and suggesting
// again would overwrite what the user has typed.
void RelationSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_suggested) {
        m_suggested = true;
        suggestNames();
        refresh();
    }
}

// The table that receives the foreign key. Dragging from "orders" to "customers" makes "orders"
// the child, except for one to many, where the key goes into "customers". For many to many this is
// simply the from side, as the keys live in the junction.
const std::string &RelationSheet::child() const
{
    return m_kind == Choice::oneToMany ? m_proposal.to : m_proposal.from;
}

const std::string &RelationSheet::parentTable() const
{
    return m_kind == Choice::oneToMany ? m_proposal.from : m_proposal.to;
}

// The target is the dropped-on column if there is one, else the first primary key column of the
// target's design, else "?". So "orders", "customer_id" and "customers" with key "id" read as
// orders.customer_id → customers.id.
QString RelationSheet::columnsLine() const
{
    std::string referenced = "?";
    if (m_proposal.toColumn) {
        referenced = *m_proposal.toColumn;
    } else if (const auto design = m_model.design(m_proposal.to)) {
        const auto key = std::find_if(design->columns.begin(), design->columns.end(),
                                      [](const auto &column) { return column.isPrimaryKey; });
        if (key != design->columns.end())
            referenced = key->name;
    }
    return qText(m_proposal.from + "." + m_proposal.fromColumn.value_or("") + "  \u2192  " + m_proposal.to + "." +
              referenced);
}

QString RelationSheet::explanation() const
{
    const QString from = qText(m_proposal.from);
    const QString to = qText(m_proposal.to);
    switch (m_kind) {
    case Choice::manyToOne:
        return tr("Ogni riga di «%1» punta a una riga di «%2»: una chiave esterna in «%1».").arg(from, to);
    case Choice::oneToMany:
        return tr("Ogni riga di «%1» punta a una riga di «%2»: una chiave esterna in «%1».").arg(to, from);
    // The names are swapped because the key sits in the from table: its uniqueness is what limits
    // a row of the to table to one match.
    case Choice::oneToOne:
        return tr("Come molti a uno, ma unica: a ogni riga di «%1» corrisponde al massimo una riga di «%2».")
            .arg(to, from);
    case Choice::manyToMany:
        return tr("Una tabella di collegamento con una chiave esterna verso ciascuna; la sua chiave primaria è la "
                  "coppia.");
    }
    return {};
}

// Builds the request from the current fields, or returns nothing while either table's design is
// unavailable.
std::optional<RelationRequest> RelationSheet::request() const
{
    auto childDesign = m_model.design(child());
    auto parentDesign = m_model.design(parentTable());
    if (!childDesign || !parentDesign)
        return std::nullopt;
    RelationRequest request;
    // One to many has no kind of its own in the request. It goes out as many to one, since child()
    // and parentTable() have already swapped the tables.
    request.kind = m_kind == Choice::oneToOne    ? RelationRequest::Kind::oneToOne
                   : m_kind == Choice::manyToMany ? RelationRequest::Kind::manyToMany
                                                  : RelationRequest::Kind::manyToOne;
    request.child = std::move(*childDesign);
    request.parent = std::move(*parentDesign);
    // A column drag is the key column itself.
    request.column = m_proposal.fromColumn && m_kind != Choice::manyToMany ? *m_proposal.fromColumn
                                                                           : m_column->text().toStdString();
    request.otherColumn = m_otherColumn->text().toStdString();
    request.junction = m_junction->text().toStdString();
    const std::string rule = m_onDelete->currentData().toString().toStdString();
    // NO ACTION is expressed by leaving onDelete as the request was constructed.
    if (rule != "NO ACTION")
        request.onDelete = rule;
    // toColumn may still be empty after a column drag, and then the request names no referenced
    // column.
    if (m_proposal.fromColumn)
        request.referencedColumn = m_proposal.toColumn;
    return request;
}

// Three outcomes: monostate when a design is missing, the planner's problem when it refuses the
// request, or the finished plan. It is worked out afresh on each call, so refresh() and apply()
// both see the current fields.
std::variant<std::monostate, RelationPlan, RelationProblem> RelationSheet::planResult() const
{
    const auto made = request();
    if (!made)
        return std::monostate{};
    auto planned = RelationPlanner{DDLGenerator(m_model.workspace().session()->dialect())}.plan(*made);
    if (!planned)
        return planned.error();
    return std::move(*planned);
}

// Text for display; apply() hands over the plan itself. A statement lacking its final semicolon
// gets one, and a blank line separates statements.
QString RelationSheet::statementsText(const DDLPlan &plan)
{
    QStringList texts;
    for (const auto &statement : plan.allStatements())
        texts << qText(statement.ends_with(';') ? statement : statement + ";");
    return texts.join(QStringLiteral("\n\n"));
}

// Clicking the kind already chosen returns early, which keeps names the user has edited. A real
// change replaces them, because the key may now point at another table.
void RelationSheet::chooseKind(Choice kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    suggestNames();
    refresh();
}

void RelationSheet::suggestNames()
{
    // The dragged column is the key, so its name is fixed and needs no design.
    if (m_proposal.fromColumn) {
        m_column->setText(qText(*m_proposal.fromColumn));
        return;
    }
    const auto parent = m_model.design(parentTable());
    const auto childDesign = m_model.design(child());
    if (!parent || !childDesign)
        return;
    // In a junction this field names the column pointing at the from table, hence the child's
    // design. In the other kinds the key points at the parent, so the parent's design gives the
    // name.
    m_column->setText(qText(RelationPlanner::suggestedColumnName(m_kind == Choice::manyToMany ? *childDesign : *parent)));
    m_otherColumn->setText(qText(RelationPlanner::suggestedColumnName(*parent)));
    // Relating "orders" to "tags" suggests "orders_tags". It is filled in for the other kinds too,
    // where the field is hidden.
    m_junction->setText(qText(m_proposal.from + "_" + m_proposal.to));
}

// Brings labels, visibility, plan and buttons in line with the current state. It writes to no
// input field, so it can run at every keystroke without disturbing the cursor.
void RelationSheet::refresh()
{
    const QString childName = qText(child());
    const QString parentName = qText(parentTable());
    m_explanation->setText(explanation());
    const bool manyToMany = m_kind == Choice::manyToMany;
    m_junctionRow.label->setText(tr("Tabella di collegamento"));
    m_columnRow.label->setText(manyToMany ? tr("Colonna per «%1»").arg(qText(m_proposal.from))
                                          : tr("Colonna in «%1»").arg(childName));
    m_otherRow.label->setText(tr("Colonna per «%1»").arg(qText(m_proposal.to)));
    m_ruleRow.label->setText(tr("Eliminando una riga di «%1»").arg(parentName));
    const bool columnShown = manyToMany || !m_proposal.fromColumn;
    for (QWidget *widget : {static_cast<QWidget *>(m_junctionRow.label), m_junctionRow.field,
                            static_cast<QWidget *>(m_otherRow.label), m_otherRow.field})
        widget->setVisible(manyToMany);
    m_columnRow.label->setVisible(columnShown);
    m_columnRow.field->setVisible(columnShown);

    // plan and problem point into result, which must stay alive and unchanged while they are used.
    // With a design missing both are null: the SQL and the problem row are hidden and Applica is
    // disabled.
    const auto result = planResult();
    const auto *plan = std::get_if<RelationPlan>(&result);
    const auto *problem = std::get_if<RelationProblem>(&result);
    m_planBox->setVisible(plan != nullptr);
    if (plan)
        m_plan->show(statementsText(plan->plan), m_model.workspace().session()->dialect().flavor,
                     m_model.workspace().settings().number("editorFontSize").value_or(13));
    m_planProblemRow->setVisible(problem != nullptr);
    if (problem)
        m_planProblem->setText(qText(problem->errorDescription()));
    m_busy->setVisible(m_applying);
    // Once applied, while its report is read, nothing is applied again.
    m_apply->setEnabled(!m_applying && plan != nullptr && !m_report);
}

void RelationSheet::apply()
{
    if (m_applying)
        return;
    auto result = planResult();
    auto *plan = std::get_if<RelationPlan>(&result);
    if (!plan)
        return;
    // Set before refresh(), which reads it to show the busy bar and disable Applica; it also makes
    // a second call return at once.
    m_applying = true;
    m_problemRow->hide();
    refresh();
    // The sheet may be destroyed before the callback runs. The QPointer then becomes null, where a
    // captured this would dangle.
    QPointer<RelationSheet> self(this);
    m_model.apply(std::move(*plan), [self](std::optional<RelationsModel::ApplyFailure> failure) {
        // Closed meanwhile: the apply ran to its end, and nothing is left to show it in.
        if (!self)
            return;
        if (!failure) {
            // What the server said stays in view until it has been read; then the sheet closes.
            if (const auto &report = self->m_model.appliedReport()) {
                self->m_applying = false;
                self->m_report = openAppliedReport(*report, QStringLiteral("relationSheet.applied"), self, [self] {
                    if (self)
                        self->accept();
                });
                // Runs after m_report is set, since that is what keeps Applica disabled now that
                // m_applying is false again.
                self->refresh();
                return;
            }
            self->m_applying = false;
            self->accept();
            return;
        }
        self->m_applying = false;
        // A cancelled apply shows no message. Any other failure stays in view until the next apply
        // hides it, and in both cases the fields keep their contents so the user can try again.
        if (!failure->cancelled) {
            self->m_problem->setText(failure->message);
            self->m_problemRow->show();
        }
        self->refresh();
    });
}

} // namespace pelmar::app
