// The assistant sheet's widgets.
#include "app/assistant/assistant_sheet.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/kit/long_words.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Builds the dialog and keeps its widgets in step with the model. User input goes one way, from a
// widget's signal into the model; the model answers with changed, and sync rewrites the widgets
// from the model's state, so the input handlers do not update the answer area themselves. The
// integer value of a task ties three things together: the button's id, the cast back in the click
// handler and the page index of m_input. The constructor runs sync once after the widgets exist,
// and closing passes through done, which cancels the model.
QString colourStyle(const ColorPair &colour) { return QStringLiteral("color: %1;").arg(colour.current().name()); }

} // namespace

AssistantSheet::AssistantSheet(AssistantSheetInputs inputs, std::function<void()> openSettings, QWidget *parent)
    : QDialog(parent), m_model(new AssistantSheetModel(std::move(inputs), this))
{
    setWindowTitle(tr("Assistente"));
    setModal(true);
    setFixedSize(820, 620);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(tr("Assistente"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch();
    m_engine = plainLabel({});
    m_engine->setObjectName(QStringLiteral("assistant.engine"));
    m_engine->setStyleSheet(colourStyle(secondaryText));
    header->addWidget(m_engine);
    if (openSettings) {
        auto *gear = new QPushButton(QStringLiteral("\u2699"));
        gear->setObjectName(QStringLiteral("assistant.settings"));
        gear->setFlat(true);
        gear->setToolTip(tr("Scegli il modello dell'Assistente"));
        gear->setAccessibleName(tr("Scegli il modello dell'Assistente"));
        // The handler holds its own copy of openSettings, because the constructor's parameter is
        // gone by the time of a click.
        connect(gear, &QPushButton::clicked, this, [openSettings] { openSettings(); });
        header->addWidget(gear);
    }
    layout->addLayout(header);

    auto *taskRow = new QHBoxLayout;
    taskRow->setSpacing(0);
    m_tasks = new QButtonGroup(this);
    const std::pair<AssistantTask, QString> taskNames[] = {{AssistantTask::write, tr("Scrivi SQL")},
                                                           {AssistantTask::explain, tr("Spiega la query")},
                                                           {AssistantTask::error, tr("Spiega l'errore")}};
    for (const auto &[task, name] : taskNames) {
        auto *button = new QPushButton(name);
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("assistant.task.%1").arg(int(task)));
        m_tasks->addButton(button, int(task));
        taskRow->addWidget(button);
    }
    // idClicked reports clicks only, not setChecked, so the checked state that sync sets does not
    // come back here as a new task.
    connect(m_tasks, &QButtonGroup::idClicked, this, [this](int id) { m_model->setTask(AssistantTask(id)); });
    layout->addLayout(taskRow);

    // sync picks the page with int(task), so the pages have to be added in the order of the task
    // values, counted from zero.
    m_input = new QStackedWidget;
    auto *writePage = new QWidget;
    auto *writeLayout = new QVBoxLayout(writePage);
    writeLayout->setContentsMargins(0, 0, 0, 0);
    writeLayout->addWidget(new QLabel(tr("Cosa vuoi ottenere?")));
    m_request = new QPlainTextEdit;
    m_request->setObjectName(QStringLiteral("assistant.request"));
    m_request->setPlaceholderText(tr("es. i 10 clienti con più ordini nell'ultimo mese"));
    m_request->setTabChangesFocus(true);
    wrapLongWordsAnywhere(m_request);
    const int lineHeight = m_request->fontMetrics().lineSpacing();
    // Three lines of text plus 12 pixels: with a line spacing of 16 that is 60. The handler below
    // gives the same height for one to three lines, so the first keystroke does not make the field
    // jump.
    m_request->setFixedHeight(lineHeight * 3 + 12);
    m_request->installEventFilter(this);
    connect(m_request, &QPlainTextEdit::textChanged, this, [this] {
        // The model's changed runs sync during this call, and sync leaves m_request alone, so
        // typing keeps its cursor and undo history.
        m_model->setRequest(m_request->toPlainText());
        // Grows from three lines to six with its text.
        const int lines = std::clamp(int(m_request->document()->blockCount()), 3, 6);
        // blockCount counts paragraphs, not wrapped rows. At a line spacing of 16, five paragraphs
        // give 16 * 5 + 12 = 92 pixels, and nine are held at six, 108, after which the field
        // scrolls.
        m_request->setFixedHeight(m_request->fontMetrics().lineSpacing() * lines + 12);
    });
    writeLayout->addWidget(m_request);
    m_input->addWidget(writePage);
    m_explainText = new QLabel;
    m_explainText->setStyleSheet(colourStyle(secondaryText));
    m_input->addWidget(m_explainText);
    m_errorText = plainLabel({});
    m_errorText->setObjectName(QStringLiteral("assistant.lastError"));
    m_errorText->setWordWrap(true);
    m_errorText->setStyleSheet(colourStyle(secondaryText));
    m_errorText->setMaximumHeight(m_errorText->fontMetrics().lineSpacing() * 4 + 4);
    m_input->addWidget(m_errorText);
    layout->addWidget(m_input);

    // sync selects these pages by fixed numbers: 0 for the placeholder, 1 for plain text, 2 for
    // SQL. Adding a page before the end shifts them.
    m_answerPages = new QStackedWidget;
    m_answerPages->setObjectName(QStringLiteral("assistant.answer"));
    // The dot in the object name is escaped because a style sheet would otherwise read it as the
    // start of a class selector. Selecting by name also keeps the background off the child
    // widgets.
    m_answerPages->setStyleSheet(
        QStringLiteral("#assistant\\.answer { background: %1; border-radius: 12px; }").arg(tileColor.current().name()));
    auto *placeholder = new QWidget;
    auto *placeholderLayout = new QVBoxLayout(placeholder);
    placeholderLayout->addStretch();
    m_progress = new QProgressBar;
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(160);
    m_progress->setTextVisible(false);
    placeholderLayout->addWidget(m_progress, 0, Qt::AlignHCenter);
    m_waiting = new QLabel;
    m_waiting->setObjectName(QStringLiteral("assistant.waiting"));
    m_waiting->setAlignment(Qt::AlignCenter);
    m_waiting->setStyleSheet(colourStyle(secondaryText));
    placeholderLayout->addWidget(m_waiting);
    placeholderLayout->addStretch();
    m_answerPages->addWidget(placeholder);
    // The model's answer is outside text: shown as plain text, never as markup.
    m_answerText = new QPlainTextEdit;
    m_answerText->setObjectName(QStringLiteral("assistant.answerText"));
    m_answerText->setReadOnly(true);
    m_answerText->setFrameShape(QFrame::NoFrame);
    wrapLongWordsAnywhere(m_answerText);
    m_answerPages->addWidget(m_answerText);
    auto *sqlPage = new QWidget;
    auto *sqlLayout = new QVBoxLayout(sqlPage);
    sqlLayout->setContentsMargins(0, 0, 0, 0);
    sqlLayout->setSpacing(0);
    m_panelRow = new QWidget;
    auto *panelLayout = new QHBoxLayout(m_panelRow);
    panelLayout->setContentsMargins(14, 10, 14, 10);
    panelLayout->setSpacing(16);
    m_panelTitle = plainLabel({});
    m_panelChart = plainLabel({});
    panelLayout->addWidget(m_panelTitle);
    panelLayout->addWidget(m_panelChart);
    panelLayout->addStretch();
    auto *panelNote = new QLabel(tr("Titolo e grafico proposti: li cambi dopo l'inserimento."));
    panelNote->setStyleSheet(colourStyle(secondaryText));
    panelLayout->addWidget(panelNote);
    sqlLayout->addWidget(m_panelRow);
    m_answerSQL = new ReadOnlySQLView;
    m_answerSQL->setObjectName(QStringLiteral("assistant.answerSQL"));
    sqlLayout->addWidget(m_answerSQL);
    m_answerPages->addWidget(sqlPage);
    layout->addWidget(m_answerPages, 1);

    auto *verdictRow = new QHBoxLayout;
    m_verdict = new QLabel;
    m_verdict->setObjectName(QStringLiteral("assistant.verdict"));
    verdictRow->addWidget(m_verdict);
    m_betterModelLink = new QPushButton(tr("Prova a scegliere un modello migliore nelle Preferenze"));
    m_betterModelLink->setObjectName(QStringLiteral("assistant.betterModel"));
    m_betterModelLink->setFlat(true);
    m_betterModelLink->setCursor(Qt::PointingHandCursor);
    m_betterModelLink->setStyleSheet(colourStyle(brandAccent));
    if (openSettings)
        connect(m_betterModelLink, &QPushButton::clicked, this, [openSettings] { openSettings(); });
    else
        m_betterModelLink->setVisible(false);
    verdictRow->addWidget(m_betterModelLink);
    verdictRow->addStretch();
    layout->addLayout(verdictRow);
    // The hidden button stays in the row, owned by the dialog; clearing the pointer keeps sync
    // from showing a link that has nothing to open.
    if (!openSettings)
        m_betterModelLink = nullptr;

    m_problem = plainLabel({});
    m_problem->setObjectName(QStringLiteral("assistant.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(colourStyle(EditorColors::orange));
    layout->addWidget(m_problem);

    auto *footer = new QHBoxLayout;
    footer->addStretch();
    auto *close = new QPushButton(tr("Chiudi"));
    close->setObjectName(QStringLiteral("assistant.close"));
    close->setMinimumWidth(92);
    // Without this, Chiudi would become the default button on getting the focus, and Return would
    // close the sheet instead of pressing m_send.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(close);
    m_insert = new QPushButton(tr("Inserisci"));
    m_insert->setObjectName(QStringLiteral("assistant.insert"));
    m_insert->setMinimumWidth(92);
    m_insert->setAutoDefault(false);
    // The proposal is handed over before accept, which runs done and cancels the model.
    // insertProposal tests canInsert again, so a partial answer is not passed on even if the click
    // gets here.
    connect(m_insert, &QPushButton::clicked, this, [this] {
        m_model->insertProposal();
        accept();
    });
    footer->addWidget(m_insert);
    m_send = new QPushButton;
    m_send->setObjectName(QStringLiteral("assistant.send"));
    m_send->setMinimumWidth(92);
    m_send->setDefault(true);
    m_send->setStyleSheet(QStringLiteral("QPushButton { font-weight: bold; color: %1; }").arg(pinkAccent.current().name()));
    connect(m_send, &QPushButton::clicked, m_model, &AssistantSheetModel::send);
    footer->addWidget(m_send);
    layout->addLayout(footer);

    // Connected only now, because sync uses widgets created throughout the constructor. A changed
    // emitted earlier had no listener, so the first state is read by hand.
    connect(m_model, &AssistantSheetModel::changed, this, &AssistantSheet::sync);
    sync();
    if (m_model->task() == AssistantTask::write)
        m_request->setFocus();
}

AssistantSheet::~AssistantSheet() = default;

// QDialog sends accept and reject through this virtual method, so Inserisci, Chiudi and Esc all
// pass here. The cancel comes before the base call and may emit changed, so sync can still run
// once during closing.
void AssistantSheet::done(int result)
{
    // Closing the sheet in any way ends its request and any repair round.
    m_model->cancel();
    QDialog::done(result);
}

// Sees the key before the editor does, which would otherwise insert a line break. Return with Ctrl
// sends too: only Shift is tested.
bool AssistantSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_request && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & Qt::ShiftModifier)) {
            m_model->send();
            // Swallowed even when send refuses, for instance on a blank request or while one runs,
            // so Return without Shift adds no line.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void AssistantSheet::sync()
{
    const auto &model = *m_model;
    const auto task = model.task();
    m_engine->setText(tr("Sul computer, con ") + model.engineName());
    m_tasks->button(int(task))->setChecked(true);
    m_input->setCurrentIndex(int(task));
    m_explainText->setText(model.inputs().text.isEmpty() ? tr("L'editor è vuoto.")
                                                         : tr("Spiega la query dell'editor, passo per passo."));
    m_errorText->setText(model.inputs().lastError.value_or(tr("L'ultima esecuzione non ha dato errori.")));

    const bool working = model.isWorking();
    const auto &answer = model.answer();
    // An empty answer means either nothing asked yet or a request still without text; working
    // tells the two apart. m_answerText keeps its old text behind this page, and m_shownAnswer
    // still matches it, so the comparison below holds for the next answer.
    if (answer.isEmpty()) {
        m_answerPages->setCurrentIndex(0);
        m_progress->setVisible(working);
        m_waiting->setText(working ? tr("Passo la richiesta all'IA e ti fornisco la risposta…")
                                   : tr("La risposta comparirà qui."));
    } else if (task != AssistantTask::write) {
        m_answerPages->setCurrentIndex(1);
        if (answer != m_shownAnswer) {
            // A streamed answer grows at its end: only the new end is laid out.
            if (!m_shownAnswer.isEmpty() && answer.startsWith(m_shownAnswer)) {
                // With "La query" shown and "La query legge" arriving, mid(8) yields " legge",
                // inserted at the end. The cursor is separate from the editor's own, and a
                // read-only editor still accepts changes made through its document.
                QTextCursor end(m_answerText->document());
                end.movePosition(QTextCursor::End);
                end.insertText(answer.mid(m_shownAnswer.size()));
            } else {
                m_answerText->setPlainText(answer);
            }
            m_shownAnswer = answer;
        }
    } else {
        m_answerPages->setCurrentIndex(2);
        const auto &proposal = model.proposal();
        const bool panel = model.inputs().proposesPanel && (proposal.title || proposal.chart);
        m_panelRow->setVisible(panel);
        m_panelTitle->setText(QString::fromStdString(proposal.title.value_or("")));
        m_panelChart->setText(QString::fromStdString(proposal.chart.value_or("")));
        const auto fontSize = model.inputs().workspace->settings().number("editorFontSize").value_or(13);
        m_answerSQL->show(QString::fromStdString(proposal.sql), model.flavor(), fontSize);
    }

    const bool partial = !working && model.isPartial();
    // An unset verified means there is no verdict at all, which differs from false, where the
    // server still reports an error. A partial answer takes the row for its own warning, whatever
    // the task.
    const bool showVerdict = task == AssistantTask::write && !working && !partial && model.verified().has_value();
    m_verdict->setVisible(showVerdict || partial);
    if (partial) {
        m_verdict->setText(QStringLiteral("\u26A0 ") +
                           tr("Risposta incompleta: l'IA si è fermata prima della fine, non si può inserire."));
        m_verdict->setStyleSheet(colourStyle(EditorColors::orange));
    } else if (showVerdict) {
        if (*model.verified()) {
            m_verdict->setText(QStringLiteral("\u2713 ") + tr("Controllata dal server con EXPLAIN: nomi e sintassi validi."));
            m_verdict->setStyleSheet(colourStyle(secondaryText));
        } else {
            m_verdict->setText(QStringLiteral("\u26A0 ") +
                               tr("Il server segnala ancora un errore: controllala prima di eseguirla."));
            m_verdict->setStyleSheet(colourStyle(EditorColors::orange));
        }
    }
    // Offered only after a negative verdict. showVerdict is tested first because verified may be
    // unset, and dereferencing it then is undefined.
    if (m_betterModelLink)
        m_betterModelLink->setVisible(showVerdict && !*model.verified());

    // The request's own failure goes before the engine's standing problem; the label shows one of
    // them.
    const auto problem = model.problem() ? model.problem() : model.engineProblem();
    m_problem->setVisible(problem.has_value());
    m_problem->setText(QStringLiteral("\u26A0 ") + problem.value_or(QString()));

    m_insert->setVisible(model.canInsert());
    m_send->setText(answer.isEmpty() ? tr("Chiedi") : tr("Di nuovo"));
    // canSend does not look at a running request, so that is tested apart. After send empties the
    // answer the label goes back to Chiedi, and to Di nuovo once text arrives, while the button
    // stays disabled until the request ends.
    m_send->setEnabled(!working && model.canSend());
}

} // namespace pelmar::app
