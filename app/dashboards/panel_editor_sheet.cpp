/*
 * Edits one panel in a dialog: title, kind, colour, refresh period and query, with a trial run on
 * the database before saving. The sheet works on a draft, its own copy of the panel, and hands it
 * to the model only through commit(). The controls write to the draft, and refreshState() redraws
 * what depends on it from the draft, the statement check and the last trial. A trial's outcome
 * counts only for the very text it ran. The assistant is given the draft's query and instructions,
 * and what it proposes comes back into the draft through insertProposal().
 */
#include "app/dashboards/panel_editor_sheet.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QKeySequence>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/assistant/assistant_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/kit/plain_text.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/assistant/answer_check.h"
#include "core/assistant/assistant_prompts.h"

namespace pelmar::app {

namespace {

// The second value is the period in seconds, 0 for a panel run by hand. The constructor falls back
// on the entry at index 3, so an entry put in above it changes that fallback.
const std::pair<const char *, std::int64_t> refreshChoices[] = {
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Solo a mano"), 0},
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Ogni 10 secondi"), 10},
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Ogni 30 secondi"), 30},
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Ogni minuto"), 60},
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Ogni 5 minuti"), 300},
    {QT_TRANSLATE_NOOP("PanelEditorSheet", "Ogni ora"), 3600},
};

// One colour of the "Colore" row: a capsule of three bands (lighter, the colour, darker) within
// a margin of 3 points, and on the outer edge a 2-point outline in the text colour while it is
// the chosen colour. The whole outer capsule takes the clicks.
class ColourSwatch : public QToolButton {
public:
    ColourSwatch(PanelColor color, QWidget *parent) : QToolButton(parent), m_color(color)
    {
        setCheckable(true);
        setFixedSize(30 + 2 * margin, 16 + 2 * margin);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF inner(margin, margin, 30, 16);
        QPainterPath capsule;
        capsule.addRoundedRect(inner, 8, 8);
        // The clip cuts the bands to the capsule's round ends; restore() lifts it, or the outline
        // and the focus ring, which lie outside the capsule, would not appear.
        painter.save();
        painter.setClipPath(capsule);
        const double shades[] = {0.35, 0, -0.3};
        for (int band = 0; band < 3; ++band)
            painter.fillRect(QRectF(inner.x() + band * 10.0, inner.y(), 10, 16), panelColorShaded(m_color, shades[band]));
        painter.restore();
        if (isChecked()) {
            QColor outline = palette().color(QPalette::WindowText);
            outline.setAlphaF(0.8f);
            // The pen is centred on its line: drawn 1 point in, it fills the outer 2 points.
            const QRectF outer = QRectF(rect()).adjusted(1, 1, -1, -1);
            painter.setPen(QPen(outline, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(outer, outer.height() / 2, outer.height() / 2);
        }
        if (hasFocus()) {
            QColor ring = palette().color(QPalette::Highlight);
            painter.setPen(QPen(ring, 1, Qt::DotLine));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
        }
    }

private:
    static constexpr int margin = 3;
    PanelColor m_color;
};

// Only a count of 1 takes the singular; none reads as a plural, "0 righe".
QString countWord(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? QObject::tr(one) : QObject::tr(many).arg(count);
}

} // namespace

// A panel showing a single value previews that value, the first cell. Without one, as when no row
// came back, it falls back on the counts, like the other kinds: 3 rows of 1 column read "3 righe,
// 1 colonna".
QString trialSummary(std::size_t columnCount, std::size_t rowCount, const std::optional<std::string> &first,
                     PanelKind kind)
{
    if (kind == PanelKind::value && first)
        return QObject::tr("Il database la accetta · il pannello mostrerà ") + QString::fromStdString(*first);
    return QObject::tr("Il database la accetta · ") + countWord(rowCount, "1 riga", "%1 righe") + QStringLiteral(", ") +
           countWord(columnCount, "1 colonna", "%1 colonne");
}

QString panelKindHint(PanelKind kind)
{
    switch (kind) {
    case PanelKind::value:
        return QObject::tr("Un numero in grande: la prima cella della prima riga; la seconda, se c'è, sotto in piccolo.");
    case PanelKind::bar:
    case PanelKind::line:
        return QObject::tr(
            "La prima colonna dà le etichette (testo o date), le colonne di numeri le serie (fino a quattro).");
    case PanelKind::pie:
        return QObject::tr(
            "La prima colonna dà le fette, la prima colonna di numeri la loro grandezza (da 2 a 12 fette).");
    case PanelKind::table: return QObject::tr("Tutte le righe, fino a 500: scorrono sotto i nomi dei campi.");
    }
    return {};
}

// Order matters here: refreshState() writes to widgets from every part of the sheet, so it may run
// only once all of them exist, at the very end. Without an SQL window the flavor and text rules
// keep their defaults and the assistant is off.
PanelEditorSheet::PanelEditorSheet(DashboardModel &model, DashboardPanel panel, QWidget *parent)
    : QDialog(parent), m_model(model), m_panel(std::move(panel))
{
    setObjectName(QStringLiteral("panelEditor"));
    setWindowTitle(m_model.isNewPanel() ? tr("Nuovo pannello") : tr("Modifica pannello"));
    setWindowModality(Qt::WindowModal);
    resize(600, 640);
    if (SQLWorkspaceModel *workspace = m_model.workspace()) {
        const SQLDialect dialect = workspace->session()->dialect();
        m_flavor = dialect.flavor;
        m_rules = dialect.textRules();
    }
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *form = new QFormLayout;
    form->setContentsMargins(20, 16, 20, 10);
    m_title = new QLineEdit(QString::fromStdString(m_panel.title), this);
    m_title->setObjectName(QStringLiteral("panelTitle"));
    m_title->setPlaceholderText(tr("es. Ordini di oggi"));
    // textEdited comes from typing alone; the setText in insertProposal() does not pass through
    // here, so that method writes the draft's title itself.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString &text) { m_panel.title = text.toStdString(); });
    form->addRow(tr("Titolo"), m_title);

    auto *kinds = new QHBoxLayout;
    kinds->setSpacing(0);
    auto *kindGroup = new QButtonGroup(this);
    for (PanelKind kind : allPanelKinds) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("panelKind.") + QString::fromLatin1(panelKindText(kind).data(), panelKindText(kind).size()));
        button->setText(panelKindTitle(kind));
        button->setCheckable(true);
        button->setChecked(kind == m_panel.kind);
        kindGroup->addButton(button);
        connect(button, &QToolButton::clicked, this, [this, kind] {
            m_panel.kind = kind;
            refreshState();
        });
        kinds->addWidget(button);
        m_kinds[kind] = button;
    }
    kinds->addSpacing(6);
    m_info = new QToolButton(this);
    m_info->setObjectName(QStringLiteral("panelKindInfo"));
    m_info->setIcon(QIcon::fromTheme(QStringLiteral("dialog-information")));
    if (m_info->icon().isNull())
        m_info->setText(QStringLiteral("i"));
    m_info->setAutoRaise(true);
    m_info->setToolTip(tr("Perché alcuni tipi sono spenti"));
    connect(m_info, &QToolButton::clicked, this, [this] {
        QToolTip::showText(m_info->mapToGlobal(QPoint(0, m_info->height())), literalRichText(unsuitableExplanation()),
                           m_info);
    });
    kinds->addWidget(m_info);
    kinds->addStretch();
    form->addRow(tr("Mostra"), kinds);

    auto *swatches = new QHBoxLayout;
    swatches->setSpacing(8);
    for (PanelColor color : allPanelColors) {
        auto *swatch = new ColourSwatch(color, this);
        swatch->setObjectName(QStringLiteral("panelColor.") + QString::fromLatin1(panelColorText(color).data(), panelColorText(color).size()));
        swatch->setToolTip(panelColorTitle(color));
        swatch->setAccessibleName(panelColorTitle(color));
        // The swatches are in no group. Qt unchecks a chosen swatch that is clicked again, and
        // refreshState(), called by setColor(), checks it once more.
        connect(swatch, &QToolButton::clicked, this, [this, color] { setColor(color); });
        swatches->addWidget(swatch);
        m_swatches[color] = swatch;
    }
    swatches->addStretch();
    form->addRow(tr("Colore"), swatches);

    m_refresh = new QComboBox(this);
    m_refresh->setObjectName(QStringLiteral("panelRefresh"));
    for (const auto &[text, seconds] : refreshChoices)
        m_refresh->addItem(tr(text), QVariant::fromValue<qint64>(seconds));
    // A negative period is shown as 0, by hand. A period not on offer, such as 45, is not found
    // and shows index 3, every minute.
    const int current = m_refresh->findData(QVariant::fromValue<qint64>(std::max<std::int64_t>(m_panel.refresh, 0)));
    m_refresh->setCurrentIndex(current >= 0 ? current : 3);
    // activated comes only from the user's choice, so the setCurrentIndex above leaves the draft's
    // period alone.
    connect(m_refresh, &QComboBox::activated, this,
            [this](int index) { m_panel.refresh = m_refresh->itemData(index).toLongLong(); });
    form->addRow(tr("Aggiorna"), m_refresh);
    column->addLayout(form);

    auto *statement = new QVBoxLayout;
    statement->setContentsMargins(20, 0, 20, 14);
    statement->setSpacing(8);
    auto *queryTitle = new QLabel(tr("Query"), this);
    QFont headline = queryTitle->font();
    headline.setWeight(QFont::DemiBold);
    queryTitle->setFont(headline);
    statement->addWidget(queryTitle);
    m_editor = new SQLEditorView(m_flavor, this);
    m_editor->setObjectName(QStringLiteral("panelSQL"));
    m_editor->setTextRules(m_rules);
    if (SQLWorkspaceModel *workspace = m_model.workspace())
        m_editor->useSettings(workspace->settings());
    m_editor->setSql(QString::fromStdString(m_panel.sql));
    m_editor->setMinimumHeight(160);
    // Connected after setSql: a textChanged from filling the editor would call refreshState()
    // while the labels and buttons below do not exist yet.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        m_panel.sql = m_editor->sql().toStdString();
        refreshState();
    });
    connect(m_editor, &SQLEditorView::runRequested, this, [this] {
        if (m_try->isEnabled())
            runTrial();
    });
    statement->addWidget(m_editor, 1);
    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    statement->addWidget(m_hint);
    m_status = plainLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("trialStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statement->addWidget(m_status);
    m_warning = plainLabel(QString(), this);
    m_warning->setObjectName(QStringLiteral("trialWarning"));
    m_warning->setWordWrap(true);
    m_warning->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
    statement->addWidget(m_warning);
    column->addLayout(statement, 1);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    m_try = new QPushButton(QIcon::fromTheme(QStringLiteral("emblem-default")), tr("Prova"), this);
    m_try->setObjectName(QStringLiteral("panelTry"));
    m_try->setMinimumWidth(72);
    m_try->setToolTip(tr("Esegue la query una volta sul database e mostra cosa vedrà il pannello"));
    connect(m_try, &QPushButton::clicked, this, [this] {
        if (m_trial.kind == PanelTrial::Kind::running)
            stopTrial();
        else
            runTrial();
    });
    buttons->addWidget(m_try);
    m_assistant = new QPushButton(tr("Assistente"), this);
    m_assistant->setObjectName(QStringLiteral("panelAssistant"));
    m_assistant->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    m_assistant->setToolTip(tr("Assistente SQL: scrive la query del pannello a parole, spiega la query o l'errore (Ctrl+K)"));
    // The assistant reads the schema through the dashboard's SQL window.
    m_assistant->setEnabled(m_model.workspace() != nullptr);
    connect(m_assistant, &QPushButton::clicked, this, &PanelEditorSheet::openAssistant);
    buttons->addWidget(m_assistant);
    buttons->addStretch();
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("panelCancel"));
    cancel->setFixedWidth(92);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    m_save = new QPushButton(m_model.isNewPanel() ? tr("Aggiungi") : tr("Salva"), this);
    m_save->setObjectName(QStringLiteral("panelSave"));
    m_save->setFixedWidth(92);
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &PanelEditorSheet::save);
    buttons->addWidget(m_save);
    column->addLayout(buttons);
    // The check holds the catalogue's dangers once they are read.
    if (SQLWorkspaceModel *workspace = m_model.workspace())
        connect(workspace, &SQLWorkspaceModel::catalogueDangersChanged, this, &PanelEditorSheet::refreshState);
    refreshState();
}

// Compares the whole text, so one changed blank makes the outcome stale, and undoing the change
// makes it count again. A trial under way has no outcome yet and is not current.
bool PanelEditorSheet::trialIsCurrent() const
{
    return (m_trial.kind == PanelTrial::Kind::passed || m_trial.kind == PanelTrial::Kind::failed) &&
           m_trial.sql == m_panel.sql;
}

// An empty result lets the statement be tried and saved. The SQL window's own check is preferred;
// without a window the flavor and text rules stand in.
std::optional<PanelQueryCheck::Problem> PanelEditorSheet::statementProblem() const
{
    if (SQLWorkspaceModel *workspace = m_model.workspace())
        return PanelQueryCheck::check(std::string_view(m_panel.sql), workspace->unattendedChangeCheck());
    return PanelQueryCheck::check(std::string_view(m_panel.sql), m_flavor, m_rules);
}

// The kinds that the last trial's rows do not suit, each with the reason. Without a passed trial
// of the present text the map is empty and no kind is switched off, so editing the query opens
// them all again.
std::map<std::string, std::string> PanelEditorSheet::switchedOffKinds() const
{
    if (trialIsCurrent() && m_trial.kind == PanelTrial::Kind::passed)
        return m_trial.unsuitable;
    return {};
}

// Goes through allPanelKinds and not through the map, so that the paragraphs follow the order of
// the buttons rather than the alphabet.
QString PanelEditorSheet::unsuitableExplanation() const
{
    const auto off = switchedOffKinds();
    QStringList paragraphs;
    for (PanelKind kind : allPanelKinds)
        if (const auto found = off.find(std::string(panelKindText(kind))); found != off.end())
            paragraphs << panelKindTitle(kind) + QStringLiteral(": ") + QString::fromStdString(found->second);
    return paragraphs.join(QStringLiteral("\n\n"));
}

void PanelEditorSheet::setColor(PanelColor color)
{
    // Teal is the colour of a panel without one.
    m_panel.color = color == PanelColor::teal ? std::nullopt : std::optional<PanelColor>(color);
    refreshState();
}

// A sheet deleted without being closed does not go through done(), so the trial is stopped here
// too.
PanelEditorSheet::~PanelEditorSheet()
{
    stopTrial();
}

// Only asks: the trial counts as running until its task returns, and the callback in runTrial()
// then records the end and drops the handle. With no trial under way it does nothing.
void PanelEditorSheet::stopTrial()
{
    if (m_trialStop)
        m_trialStop->request();
}

// accept() and reject() both come through here, so either way of closing asks the trial to stop.
void PanelEditorSheet::done(int result)
{
    stopTrial();
    QDialog::done(result);
}

// Runs the draft's query once, read-only, and turns the outcome into m_trial. `done`, which may be
// empty, hears true only for a passed trial; a refused call hears false at once, before runTrial()
// returns. A trial already under way refuses a second, so there is one at a time.
void PanelEditorSheet::runTrial(std::function<void(bool)> done)
{
    // Nothing runs that the check refuses, whoever asks.
    if (statementProblem() || m_trial.kind == PanelTrial::Kind::running) {
        if (done)
            done(false);
        return;
    }
    // A copy, because the editor stays open to typing while the query runs. The outcome is stored
    // with the text it belongs to, which trialIsCurrent() compares with the draft.
    const std::string sql = m_panel.sql;
    m_trial = PanelTrial{};
    m_trial.kind = PanelTrial::Kind::running;
    // Shared between the sheet, which requests the stop, and the task, which is handed it: neither
    // depends on the other still holding it.
    auto stop = std::make_shared<StatementStop>();
    m_trialStop = stop;
    refreshState();
    runTask(
        this,
        [sessions = m_model.sessions(), sql, stop] {
            return sessions->runReadOnlyStoppable(sql, DashboardModel::rowCap, *stop);
        },
        [this, sql, stop, done = std::move(done)](SessionResult<QueryResult> outcome) {
            if (m_trialStop == stop)
                m_trialStop.reset();
            PanelTrial trial;
            trial.sql = sql;
            if (outcome) {
                trial.kind = PanelTrial::Kind::passed;
                trial.columns = outcome->columns;
                trial.rowCount = outcome->rows.size();
                // Without rows `first` stays unset, and trialSummary() goes by the counts.
                if (!outcome->rows.empty() && !outcome->rows[0].empty())
                    trial.first = outcome->rows[0][0].cellText();
                std::vector<std::vector<std::optional<std::string>>> rows;
                for (const ResultRow row : outcome->rows) {
                    std::vector<std::optional<std::string>> cells;
                    for (const DBValue &cell : row)
                        cells.push_back(cell.stringValue());
                    rows.push_back(std::move(cells));
                }
                trial.unsuitable = PanelQueryCheck::checkResult(outcome->columns, rows);
            } else {
                trial.kind = PanelTrial::Kind::failed;
                // A stopped run ends up here as well; asking the handle first shows the user's own
                // stop as such rather than as an error message.
                trial.message = stop->isRequested() ? tr("Prova fermata.")
                                                    : QString::fromStdString(errorMessage(outcome.error()));
            }
            // Stored before settleKind(), which reads it through switchedOffKinds().
            m_trial = std::move(trial);
            // The flag is taken down only by a passed trial: after a failed one, && stops before
            // the exchange, and the kind is settled by the next trial that passes.
            if (m_trial.kind == PanelTrial::Kind::passed && std::exchange(m_settleKindAfterTrial, false))
                settleKind();
            refreshState();
            // Called last: save() commits the draft from here and closes the sheet, so the kind
            // must be settled by now.
            if (done)
                done(m_trial.kind == PanelTrial::Kind::passed);
        });
}

// Changes the kind only if the rows do not suit the present one, then takes the first that fits of
// bar, line, value and pie. With pie and bar switched off, a pie becomes a line; with all four
// off, it becomes a table.
void PanelEditorSheet::settleKind()
{
    const auto off = switchedOffKinds();
    if (!off.contains(std::string(panelKindText(m_panel.kind))))
        return;
    m_panel.kind = PanelKind::table;
    for (PanelKind kind : {PanelKind::bar, PanelKind::line, PanelKind::value, PanelKind::pie})
        if (!off.contains(std::string(panelKindText(kind)))) {
            m_panel.kind = kind;
            break;
        }
}

// Hands the draft's query to the assistant, along with the trial's error only if it belongs to the
// present text: an older one would tell of another query. Without an SQL window there is nothing
// to open.
void PanelEditorSheet::openAssistant()
{
    SQLWorkspaceModel *workspace = m_model.workspace();
    if (!workspace)
        return;
    AssistantSheetInputs inputs;
    inputs.workspace = workspace;
    inputs.text = QString::fromStdString(m_panel.sql);
    if (trialIsCurrent() && m_trial.kind == PanelTrial::Kind::failed)
        inputs.lastError = m_trial.message;
    // The program's texts are Italian only, so that is the localization the system prefers.
    inputs.purpose = QString::fromStdString(panelInstructions(m_panel, AssistantPrompts::replyLanguage({"it"})));
    inputs.proposesPanel = true;
    // The QPointer turns null when the editor is deleted, so a proposal that arrives later is
    // dropped.
    inputs.insert = [editor = QPointer<PanelEditorSheet>(this)](const AssistantProposal &proposal) {
        if (editor)
            editor->insertProposal(proposal.sql, proposal.title, proposal.chart);
    };
    auto *sheet = new AssistantSheet(std::move(inputs), {}, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

// Takes over a proposal without running it. A missing or empty title leaves the user's own, and a
// missing or unknown chart word leaves the kind as it is.
void PanelEditorSheet::insertProposal(const std::string &sql, const std::optional<std::string> &title,
                                      const std::optional<std::string> &chart)
{
    m_editor->setSql(QString::fromStdString(sql));
    m_panel.sql = sql;
    if (title && !title->empty()) {
        m_panel.title = *title;
        m_title->setText(QString::fromStdString(*title));
    }
    if (const auto kind = chart ? panelKindFromText(*chart) : std::nullopt)
        m_panel.kind = *kind;
    // The model's statement runs only when the user tries or saves it.
    m_settleKindAfterTrial = true;
    refreshState();
}

// Saves at once when the present text has already passed a trial; otherwise runs one first and
// saves if it passes. After a failure the sheet stays open. The guard repeats the condition that
// enables the button.
void PanelEditorSheet::save()
{
    if (statementProblem() || m_trial.kind == PanelTrial::Kind::running)
        return;
    if (trialIsCurrent() && m_trial.kind == PanelTrial::Kind::passed) {
        m_model.commit(m_panel);
        accept();
        return;
    }
    runTrial([this](bool passed) {
        if (passed) {
            m_model.commit(m_panel);
            accept();
        }
    });
}

// Derives the look of the controls from the draft, the check and the trial, and changes none of
// them; code that changes the query, kind, colour or trial has to call it afterwards. Among the
// messages, a problem in the statement comes first, then a trial under way, then its outcome if
// still current.
void PanelEditorSheet::refreshState()
{
    const auto problem = statementProblem();
    const bool running = m_trial.kind == PanelTrial::Kind::running;
    const bool allowed = !problem && !running;
    // While a trial runs, the button stops it.
    m_try->setText(running ? tr("Ferma") : tr("Prova"));
    m_try->setToolTip(running ? tr("Ferma la prova in corso sul database")
                              : tr("Esegue la query una volta sul database e mostra cosa vedrà il pannello"));
    // Stays enabled during a trial whatever the text has become, or the running query could not be
    // stopped from here.
    m_try->setEnabled(allowed || running);
    m_save->setEnabled(allowed);
    const auto off = switchedOffKinds();
    for (const auto &[kind, button] : m_kinds) {
        // The chosen kind stays enabled even when the rows do not suit it, so the choice remains
        // visible; the warning below gives the reason.
        button->setEnabled(!off.contains(std::string(panelKindText(kind))) || kind == m_panel.kind);
        button->setChecked(kind == m_panel.kind);
    }
    m_info->setVisible(!off.empty());
    const PanelColor selected = m_panel.drawnColor();
    for (const auto &[color, swatch] : m_swatches)
        swatch->setChecked(color == selected);
    m_hint->setText(panelKindHint(m_panel.kind));
    QString status;
    QString warning;
    QColor tone = secondaryText.current();
    // An empty query is a problem too and keeps both buttons off, but it is shown without a
    // warning.
    if (problem && problem->kind != PanelQueryCheck::Problem::Kind::empty) {
        status = QStringLiteral("⚠ ") + QString::fromStdString(problem->errorDescription());
        tone = EditorColors::orange.current();
    } else if (m_trial.kind == PanelTrial::Kind::running) {
        status = tr("Prova sul database…");
    } else if (trialIsCurrent() && m_trial.kind == PanelTrial::Kind::failed) {
        status = m_trial.message;
        tone = EditorColors::red.current();
    } else if (trialIsCurrent() && m_trial.kind == PanelTrial::Kind::passed) {
        status = QStringLiteral("✓ ") + trialSummary(m_trial.columns.size(), m_trial.rowCount, m_trial.first, m_panel.kind);
        tone = EditorColors::green.current();
        const std::string kindText(panelKindText(m_panel.kind));
        // The reason found in the trial's rows comes first; only without one are the columns and
        // the row count checked for the chosen kind.
        if (const auto found = m_trial.unsuitable.find(kindText); found != m_trial.unsuitable.end())
            warning = QString::fromStdString(found->second);
        else if (const auto columns = PanelQueryCheck::columnsProblem(m_trial.columns, m_trial.rowCount, kindText))
            warning = QString::fromStdString(*columns);
    }
    m_status->setText(status);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(tone.name()));
    m_warning->setText(warning.isEmpty() ? QString() : QStringLiteral("⚠ ") + warning);
    m_warning->setVisible(!warning.isEmpty());
}

// The instructions are in English whatever the reply language, which is asked for the title alone.
// insertProposal() reads a chart word with panelKindFromText, so the words offered here have to be
// ones it knows, or the kind is left unchanged.
std::string panelInstructions(const DashboardPanel &panel, std::string_view replyLanguage)
{
    std::string text =
        "It is for a dashboard panel refreshed automatically: write a single read-only SELECT (no writes, no locks).\n"
        "Choose the chart that fits the request and the data best:\n"
        "- value: one row, the number to show in the first column (a short detail may follow in the second);\n"
        "- bar: labels (text) in the first column, then one to four numeric columns; few categories (3 to 12), "
        "ordered;\n"
        "- line: dates or times in the first column, in order, then one to four numeric columns;\n"
        "- pie: labels in the first column and one positive numeric column, the parts of a whole, 2 to 8 slices;\n"
        "- table: a list of rows, at most 500, ordered.\n"
        "Follow every condition, ordering and tie-break the request asks for.\n";
    // A new panel's model chooses the kind freely; blanks already make a statement.
    if (!panel.sql.empty())
        text += "The panel is now \"" + std::string(panelKindText(panel.kind)) +
                "\": keep it unless another fits better.\n";
    text += "Start the ```sql block with exactly these two comment lines:\n";
    text += "-- title: <what the panel shows, in " + std::string(replyLanguage) +
            ", 2 to 5 words, like a dashboard label (for example \"Clienti per città\", \"Ordini di oggi\"); never "
            "words such as query, istruzioni, richiesta, SQL>\n";
    text += "-- chart: <value, bar, line, pie or table>";
    return text;
}

} // namespace pelmar::app
