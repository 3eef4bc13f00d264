// The structure editor's sheet: layout and input over SchemaEditorModel.
#include "app/schema/schema_editor_sheet.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/applied_report.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/schema/schema_editor_model.h"
#include "app/schema/schema_editor_pages.h"
#include "app/workspace/write_guard.h"
#include "app/workspace/write_guard_prompt.h"

namespace pelmar::app {

namespace {

// Lays out the structure editor's window, passes the user's actions on to the model and redraws
// from the model's state. Typing a name, picking a page and applying each call the model; its
// changed signal runs sync(), which refills the widgets and ends in showQuestion(), where a
// confirmation box opens or goes as the model's state asks. The applied signal runs showApplied(),
// which closes the sheet at once or first shows a report. The pages are built on a reference to
// the model, so it must outlive them.
QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::gridLine.current().name()));
    return line;
}

// The row has no parent until the sheet's layout takes it with addLayout(), which also gives the
// widgets already placed in it their parent.
QHBoxLayout *barRow()
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(10);
    return row;
}

} // namespace

SchemaEditorSheet::SchemaEditorSheet(SQLWorkspaceModel &workspace, const SchemaEditorTarget &target, QWidget *parent)
    : QDialog(parent), m_model(new SchemaEditorModel(workspace, target))
{
    setObjectName(QStringLiteral("schemaEditor.sheet"));
    setWindowTitle(target.table ? tr("Struttura di «%1»").arg(QString::fromStdString(target.table->name))
                                : tr("Nuova tabella"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(940, 600);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header.
    auto *header = barRow();
    auto *symbol = new QLabel;
    symbol->setPixmap(QIcon::fromTheme(QStringLiteral("x-office-spreadsheet"),
                                       style()->standardIcon(QStyle::SP_FileDialogDetailedView))
                          .pixmap(18, 18));
    header->addWidget(symbol);
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("schemaEditor.name"));
    m_name->setPlaceholderText(tr("Nome della tabella"));
    m_name->setMaximumWidth(280);
    m_name->setMinimumWidth(200);
    // textEdited fires for typing only, not for the setText() in sync(), so refilling the field
    // from the model does not come back as an edit.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) { m_model->setTableName(text); });
    header->addWidget(m_name);
    m_schema = plainLabel(QString());
    m_schema->setObjectName(QStringLiteral("schemaEditor.schema"));
    m_schema->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    header->addWidget(m_schema);
    header->addStretch(1);
    auto *picker = new QWidget;
    picker->setAccessibleName(tr("Mostra"));
    auto *segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    m_pages = new QButtonGroup(this);
    m_pages->setExclusive(true);
    const QColor accent = brandAccent.current();
    // Text on the accent: white on the light appearance's deep green, the window colour on the
    // dark appearance's bright one.
    const QString onAccent = darkAppearanceInUse() ? QStringLiteral("#282A36") : QStringLiteral("white");
    // The enum's value is the button's id, the index into the names below and the index into the
    // pages array in sync(): columns 0, indexes 1, keys 2, sql 3. Adding or moving a page means
    // changing all of these together.
    for (const SchemaEditorPage page : SchemaEditorModel::pages()) {
        auto *button = new QToolButton;
        button->setText(SchemaEditorModel::pageTitle(page));
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("schemaEditor.page.") +
                              QStringList{"columns", "indexes", "keys", "sql"}[static_cast<int>(page)]);
        button->setStyleSheet(QStringLiteral("QToolButton { padding: 3px 12px; border: 1px solid %1; }"
                                             "QToolButton:checked { background: %2; color: %3; }")
                                  .arg(EditorColors::gridLine.current().name(), accent.name(), onAccent));
        m_pages->addButton(button, static_cast<int>(page));
        m_pageButtons[page] = button;
        segments->addWidget(button);
        // clicked is not emitted by the setChecked() in sync(), so following the model's page does
        // not set it again.
        connect(button, &QToolButton::clicked, this, [this, page] { m_model->setPage(page); });
    }
    header->addWidget(picker);
    layout->addLayout(header);
    layout->addWidget(divider());

    // Pages.
    m_area = new QStackedWidget;
    auto *loading = new QWidget;
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("schemaEditor.loading"));
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    spinner->setTextVisible(false);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    loadingLayout->addStretch(1);
    m_loading = loading;
    m_area->addWidget(m_loading);
    m_columns = new ColumnsPage(*m_model);
    m_indexes = new IndexesPage(*m_model);
    m_keys = new KeysPage(*m_model);
    m_sql = new SqlPage(*m_model);
    for (QWidget *page : std::initializer_list<QWidget *>{m_columns, m_indexes, m_keys, m_sql})
        m_area->addWidget(page);
    layout->addWidget(m_area, 1);
    layout->addWidget(divider());

    // Footer.
    auto *footer = barRow();
    m_message = new QLabel;
    m_message->setObjectName(QStringLiteral("schemaEditor.message"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    footer->addWidget(m_message, 1);
    m_busy = new QProgressBar;
    m_busy->setObjectName(QStringLiteral("schemaEditor.busy"));
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(60);
    m_busy->setTextVisible(false);
    footer->addWidget(m_busy);
    m_cancel = new QPushButton(tr("Annulla"));
    m_cancel->setObjectName(QStringLiteral("schemaEditor.cancel"));
    // Push buttons in a dialog are auto-default, so this one too would otherwise take Return from
    // a cell and close the sheet.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(m_cancel);
    m_apply = new QPushButton;
    m_apply->setObjectName(QStringLiteral("schemaEditor.apply"));
    // Return finishes a cell's edit and never applies: the cells are line edits inside this
    // dialog, and a default button would take every Return. Ctrl+Return applies.
    m_apply->setAutoDefault(false);
    m_apply->setToolTip(tr("Ctrl+Invio"));
    // The shortcut goes through the button, so it obeys the same conditions that sync() puts on
    // it.
    auto *applyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(applyKey, &QShortcut::activated, this, [this] {
        if (m_apply->isEnabled())
            m_apply->click();
    });
    m_apply->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: %2; padding: 4px 14px; }")
                               .arg(accent.name(), onAccent));
    connect(m_apply, &QPushButton::clicked, this, [this] { m_model->requestApply(); });
    footer->addWidget(m_apply);
    layout->addLayout(footer);

    if (WriteGuard *guard = workspace.writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);
    // Connected once the widgets exist, because sync() touches the fields, the page buttons, the
    // pages and the footer. The direct call below fills in the first state without waiting for a
    // signal.
    connect(m_model, &SchemaEditorModel::changed, this, &SchemaEditorSheet::sync);
    connect(m_model, &SchemaEditorModel::applied, this, &SchemaEditorSheet::showApplied);
    sync();
}

// The model goes only after the pages, which edit it, are gone (and, when an apply runs, once it
// has ended).
SchemaEditorSheet::~SchemaEditorSheet()
{
    // This body runs before QWidget's destructor deletes the pages, which still refer to the
    // model, so the model is told here and not deleted here. The pointer is null if the model went
    // first.
    if (m_model)
        m_model->sheetClosed();
}

SchemaEditorModel *SchemaEditorSheet::model() const
{
    return m_model.data();
}

void SchemaEditorSheet::sync()
{
    const SchemaEditorModel &model = *m_model;
    const QString name = QString::fromStdString(model.design().name);
    // setText() moves the cursor to the end and clears the undo history, so it is skipped while
    // the field already holds the model's name, as it does after ordinary typing.
    if (m_name->text() != name)
        m_name->setText(name);
    m_schema->setText(model.schemaText());
    m_schema->setVisible(!model.schemaText().isEmpty());
    // The model's page must be one of those in SchemaEditorModel::pages(): the lookup would add a
    // null button for another one, and this call would dereference it.
    m_pageButtons[model.page()]->setChecked(true);
    // While loading, the pages are not synced at all. Afterwards the three tables follow each
    // change even when hidden, but the SQL page is refreshed only when it is the one to show, just
    // before it comes into view.
    if (model.isLoading()) {
        m_area->setCurrentWidget(m_loading);
    } else {
        m_columns->sync();
        m_indexes->sync();
        m_keys->sync();
        QWidget *pages[] = {m_columns, m_indexes, m_keys, m_sql};
        QWidget *shown = pages[static_cast<int>(model.page())];
        if (shown == m_sql)
            m_sql->sync();
        m_area->setCurrentWidget(shown);
    }
    const bool dark = darkAppearanceInUse();
    // One label serves three texts: an error comes before a validation message, and that before
    // the footer's hint.
    if (const auto &error = model.error()) {
        m_message->setText(QStringLiteral("⛔ ") + *error);
        m_message->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.resolve(dark).name()));
        // Keeps a long error from squeezing the pages in a window of fixed height: with a line
        // spacing of 16 pixels the limit is 16 * 3 + 4 = 52.
        m_message->setMaximumHeight(m_message->fontMetrics().lineSpacing() * 3 + 4);
    } else {
        m_message->setText(model.validationMessage().value_or(model.footerHint()));
        m_message->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.resolve(dark).name()));
    }
    m_busy->setVisible(model.isApplying());
    // While the statements run, the design they were made from stays as it is.
    // and once they ran, while their report is read, nothing is edited or applied again.
    const bool frozen = model.isApplying() || m_report;
    // The cancel button is not frozen: the sheet can be closed during an apply, and the model
    // stays until the apply has ended.
    m_area->setEnabled(!frozen);
    m_name->setReadOnly(frozen);
    m_apply->setText(model.applyTitle());
    m_apply->setEnabled(model.canApply() && !m_report);
    showQuestion();
}

void SchemaEditorSheet::showApplied()
{
    const auto &report = m_model->appliedReport();
    if (!report) {
        accept();
        return;
    }
    // What the server said stays in view until it has been read; then the sheet closes.
    QPointer<SchemaEditorSheet> self(this);
    // The callback holds a guarded pointer because the sheet may be gone by the time the report is
    // dismissed.
    m_report = openAppliedReport(*report, QStringLiteral("schemaEditor.applied"), this, [self] {
        if (self)
            self->accept();
    });
    // With m_report now set, this sync() is what freezes the pages, the name and the apply button
    // behind the report.
    sync();
}

// Runs at the end of each sync(), so it must bear repetition: with nothing to ask it drops the
// open box, with a box already open it leaves it alone, and otherwise it opens one. The production
// confirmation goes first when both are pending.
void SchemaEditorSheet::showQuestion()
{
    const bool production = m_model->confirmsProduction();
    const auto &question = m_model->question();
    if (!production && !question) {
        if (m_question)
            m_question->deleteLater();
        m_question = nullptr;
        return;
    }
    if (m_question)
        return;
    // The question is read only when production is false, and the early return above then
    // guarantees that it is set.
    const QString title = production ? SchemaEditorModel::productionTitle() : question->title;
    const QString message = production ? m_model->productionMessage() : question->message;
    const QString action = production ? tr("Applica") : question->action;
    auto *box = plainMessageBox(QMessageBox::Warning, title, title, message, QMessageBox::NoButton, this);
    box->setObjectName(production ? QStringLiteral("schemaEditor.production") : QStringLiteral("schemaEditor.copy"));
    QPushButton *yes = box->addButton(action, QMessageBox::DestructiveRole);
    yes->setObjectName(QStringLiteral("schemaEditor.question.yes"));
    QPushButton *no = box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    no->setObjectName(QStringLiteral("schemaEditor.question.no"));
    // Return and Escape both land on the refusal, so going ahead takes a deliberate choice of the
    // other button.
    box->setDefaultButton(no);
    box->setEscapeButton(no);
    box->setWindowModality(Qt::WindowModal);
    m_question = box;
    // production is captured by value, so the answer goes to the question that was shown even if
    // the model's state has moved on. A box closed without a clicked button counts as a refusal.
    connect(box, &QMessageBox::finished, this, [this, box, production] {
        const bool goAhead = box->clickedButton() && box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole;
        // Cleared before the model gets the answer, because the answer may lead back through
        // changed and sync() to showQuestion(), which opens nothing while m_question is set. The
        // comparison spares a newer box.
        if (m_question == box)
            m_question = nullptr;
        box->deleteLater();
        // The workspace may have taken the model with it while the box was open.
        if (!m_model)
            return;
        if (production)
            m_model->answerProduction(goAhead);
        else
            m_model->answerQuestion(goAhead);
    });
    // open() returns at once, so sync() is not held up in a nested event loop; the answer arrives
    // through finished.
    box->open();
}

} // namespace pelmar::app
