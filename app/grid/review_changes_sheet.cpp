// The review sheet of staged row changes: layout and input; the rules live in ReviewChangesModel.
#include "app/grid/review_changes_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/grid/sql_text_pane.h"
#include "app/grid/staged_changes.h"
#include "app/kit/applied_report.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "app/workspace/write_guard_prompt.h"
#include "app/kit/sheet_height.h"

namespace pelmar::app {

namespace {

// Builds the dialog once in the constructor, then keeps it current along one path: the checkbox
// and the Apply button call the model, the model emits changed, and sync copies the model's state
// back into the widgets. A successful apply takes a second path through showApplied, which closes
// the dialog at once or leaves that to the callback of the server's report. The widgets hold no
// decisions of their own, so whatever is shown or enabled has to come from the model. colourSheet
// writes the single style declaration that the coloured labels share.
QString colourSheet(const char *property, const QColor &color)
{
    // QColor::name() gives #rrggbb without alpha, so a translucent colour comes out opaque. Pure
    // red with "color" yields "color: #ff0000;".
    return QStringLiteral("%1: %2;").arg(QLatin1String(property), color.name());
}

} // namespace

ReviewChangesSheet::ReviewChangesSheet(StagedChanges &changes, QWidget *parent) : QDialog(parent), m_model(changes)
{
    setObjectName("review.sheet");
    setWindowTitle(tr("Rivedi le modifiche"));
    setWindowModality(Qt::WindowModal);
    // As wide as ever; as tall as its content needs (a long server error gets its own room).
    setFixedWidth(620);
    setMinimumHeight(420);
    // Read once here, and sync does not recolour, so the sheet keeps the appearance it was opened
    // with.
    const bool dark = darkAppearanceInUse();
    const QColor red = EditorColors::red.resolve(dark);
    const QString secondary = colourSheet("color", secondaryText.resolve(dark));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(tr("Rivedi le modifiche"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(new EnvironmentTagView(m_model.environment(), m_model.isProduction(), m_model.isLocal()));
    layout->addLayout(header);

    // The summary names the table; the error is the server's.
    m_summary = plainLabel(QString());
    m_summary->setObjectName("review.summary");
    m_summary->setStyleSheet(secondary);
    m_summary->setWordWrap(true);
    layout->addWidget(m_summary);

    auto *note = new QLabel(ReviewChangesModel::note());
    note->setWordWrap(true);
    note->setStyleSheet(secondary);
    QFont callout = note->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    note->setFont(callout);
    layout->addWidget(note);

    // Rows of other tables that the deletes take with them: said before the statements.
    m_sideEffects = plainLabel(QString());
    m_sideEffects->setObjectName("review.sideEffects");
    m_sideEffects->setWordWrap(true);
    m_sideEffects->setStyleSheet(colourSheet("color", red));
    layout->addWidget(m_sideEffects);

    // The pane takes the workspace's settings, reached through the holder, which is one more
    // reason the holder must outlive the sheet.
    m_statements = new SQLTextPane(&changes.workspace().settings());
    m_statements->setObjectName("review.statements");
    m_statements->setMinimumHeight(180);
    m_statements->setFrameShape(QFrame::NoFrame);
    m_statements->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 8px; }")
                                    .arg(EditorColors::gridLine.resolve(dark).name()));
    // The only stretch factor in the column: spare height goes to the SQL, while the other rows
    // keep the size they need.
    layout->addWidget(m_statements, 1);

    m_confirm = new QCheckBox(ReviewChangesModel::confirmationLabel());
    m_confirm->setObjectName("review.confirmProduction");
    m_confirm->setStyleSheet(colourSheet("color", red));
    layout->addWidget(m_confirm);

    // Icon and text share one container, so sync hides or shows the pair with a single call and an
    // absent error leaves no gap.
    m_errorRow = new QWidget;
    auto *errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    m_errorIcon = new QLabel;
    m_errorIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(16, 16));
    m_errorIcon->setAlignment(Qt::AlignTop);
    m_error = plainLabel(QString());
    m_error->setObjectName("review.error");
    // The text comes from the server, so a "<" or "&" in it must appear as typed and not be taken
    // for markup.
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_error->setStyleSheet(colourSheet("color", red));
    errorLayout->addWidget(m_errorIcon);
    errorLayout->addWidget(m_error, 1);
    layout->addWidget(m_errorRow);

    auto *buttons = new QHBoxLayout;
    m_copy = new QPushButton(tr("Copia SQL"));
    m_copy->setObjectName("review.copy");
    // Qt makes buttons in a dialog auto-default, and a focused one would then take the Enter key.
    // With this off for Copy and Cancel, Enter goes to Apply, the default button.
    m_copy->setAutoDefault(false);
    m_spinner = new QProgressBar;
    // An empty range makes Qt draw a moving busy bar, since an apply reports no progress.
    m_spinner->setRange(0, 0);
    m_spinner->setFixedSize(48, 10);
    m_spinner->setTextVisible(false);
    m_cancel = new QPushButton(tr("Annulla"));
    m_cancel->setObjectName("review.cancel");
    m_cancel->setAutoDefault(false);
    m_apply = new QPushButton;
    m_apply->setObjectName("review.apply");
    m_apply->setDefault(true);
    // The Apply button itself turns red on production, in addition to the environment tag in the
    // header.
    const QColor tint = m_model.isProduction() ? red : brandAccent.resolve(dark);
    m_apply->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 5px; padding: 4px "
                                          "14px; } QPushButton:disabled { background: %3; color: %4; }")
                               .arg(tint.name(),
                                    (dark ? EditorColors::background.resolve(true) : QColor(Qt::white)).name(),
                                    EditorColors::gridLine.resolve(dark).name(), secondaryText.resolve(dark).name()));
    buttons->addWidget(m_copy);
    buttons->addStretch(1);
    buttons->addWidget(m_spinner);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_apply);
    layout->addLayout(buttons);

    // The model is a member of the sheet and is wired directly to the widgets. Apply is never
    // called from sheet code, so the model's own checks always stand between the click and the
    // write.
    connect(m_copy, &QPushButton::clicked, this, &ReviewChangesSheet::copySQL);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, &m_model, &ReviewChangesModel::apply);
    connect(m_confirm, &QCheckBox::toggled, &m_model, &ReviewChangesModel::setConfirmedProduction);
    connect(&m_model, &ReviewChangesModel::changed, this, &ReviewChangesSheet::sync);
    connect(&m_model, &ReviewChangesModel::applied, this, &ReviewChangesSheet::showApplied);

    // A workspace may have no guard, and then there is no prompt. The prompt refers to this
    // dialog; as the last member declared it is destroyed first, while the dialog still exists.
    if (WriteGuard *guard = changes.workspace().writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);
    // Several labels and the Apply button were created without text, so this first pass must come
    // after all the widgets exist.
    sync();
}

// Defined here because the header only forward-declares WriteGuardPrompt, and unique_ptr needs the
// complete type to delete it.
ReviewChangesSheet::~ReviewChangesSheet() = default;

// Sets each value afresh from the model instead of tracking what changed, so it can be repeated at
// will once the constructor has made the widgets.
void ReviewChangesSheet::sync()
{
    m_summary->setText(m_model.summary());
    m_sideEffects->setText(m_model.sideEffects());
    m_sideEffects->setVisible(!m_model.sideEffects().isEmpty());
    m_statements->setSql(m_model.sqlText(), m_model.flavor());
    m_confirm->setVisible(m_model.requiresConfirmation());
    // QCheckBox emits toggled only when its state differs, so writing back the value the model
    // already took does not start another round.
    m_confirm->setChecked(m_model.confirmedProduction());
    m_errorRow->setVisible(m_model.error().has_value());
    // Clears the text when there is no error, so an old message does not linger in the hidden row.
    m_error->setText(m_model.error().value_or(QString()));
    m_spinner->setVisible(m_model.isApplying());
    m_apply->setText(m_model.applyTitle());
    m_apply->setEnabled(m_model.canApply());
    // Rows that came up (the error, the confirmation) push the sheet taller, never over the SQL.
    fitSheetHeight(*this, false);
}

void ReviewChangesSheet::showApplied()
{
    const auto &report = m_model.appliedReport();
    // Without a report there is nothing to read, and the sheet closes straight away.
    if (!report) {
        accept();
        return;
    }
    // The callback can run after the sheet has been destroyed; the QPointer is null by then and
    // the callback does nothing.
    QPointer<ReviewChangesSheet> self(this);
    // The changes have already been applied, so a second click must not run while the report is
    // open. A later sync sets this again from canApply.
    m_apply->setEnabled(false);
    m_report = openAppliedReport(*report, QStringLiteral("reviewChanges.applied"), this, [self] {
        if (self)
            self->accept();
    });
}

void ReviewChangesSheet::copySQL()
{
    // Taken from the model and not from the pane, so a partial selection there has no effect on
    // what is copied.
    QApplication::clipboard()->setText(m_model.sqlText());
}

} // namespace pelmar::app
