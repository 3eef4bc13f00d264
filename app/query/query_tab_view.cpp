#include "app/query/query_tab_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScopedValueRollback>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "app/assistant/assistant_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/resizable_split.h"
#include "app/grid/result_editor.h"
#include "app/grid/result_grid_model.h"
#include "app/grid/review_changes_sheet.h"
#include "app/grid/row_copies.h"
#include "app/kit/elided_label.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/system_dialogs.h"
#include "app/kit/tab_keys.h"
#include "app/query/action_menu_item.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_parameters_sheet.h"
#include "app/query/result_edit_bar.h"
#include "app/query_library/save_query_sheet.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

QString elapsedText(qint64 seconds)
{
    if (seconds >= 86400)
        return QStringLiteral("%1 g %2 h").arg(seconds / 86400).arg(seconds % 86400 / 3600);
    if (seconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
    if (seconds >= 60)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}

// A one-line text of the editor bar that yields its width to the buttons: it is cut with an
// ellipsis rather than pushing them out of the bar, and shows whole in its tooltip.
// The least width a problem in the editor's bar keeps while buttons can still leave for it.
constexpr int problemRoom = 130;

class BarText : public ElidedLabel {
public:
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
};

} // namespace

QString resultRowSummary(const ResultGridModel &grid)
{
    const std::size_t shown = grid.order().size();
    const std::size_t loaded = grid.result().rows.size();
    if (shown == loaded)
        return QString::fromStdString(grid.result().summary());
    return QueryTabView::tr("%1 di %2").arg(countText(qlonglong(shown)), rowsText(qlonglong(loaded)));
}

QueryTabView::QueryTabView(QueryModel *model, QWidget *parent) : QWidget(parent), m_model(model)
{
    const auto &session = model->context().session;
    m_editor = new SQLEditorView(session ? session->dialect().flavor : SQLFlavor::postgresql);
    if (const auto *settings = model->context().settings)
        m_editor->setEditorSettings(EditorSettings::from(*settings));
    m_editor->setSql(model->text());
    // The counter the editor compares later requests with; the first press of "Formatta" formats.
    m_editor->setFormatRequest(m_formatRequest);

    // The bar under the editor.
    auto *bar = new QWidget;
    m_bar = bar;
    bar->setObjectName("queryEditorBar");
    bar->setFixedHeight(38);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 0, 10, 0);
    barLayout->setSpacing(8);
    auto *assistant = new QPushButton(tr("Assistente"));
    m_assistant = assistant;
    assistant->setObjectName(QStringLiteral("query.assistant"));
    // The assistant reads the window's catalogue and checks its SQL on the browsing session.
    const bool inWorkspace = m_model->context().workspace != nullptr;
    assistant->setEnabled(inWorkspace);
    assistant->setToolTip(inWorkspace ? tr("Chiedi all'assistente di scrivere o spiegare l'SQL")
                                      : tr("L'assistente SQL lavora solo nella finestra di un database."));
    m_status = new BarText;
    m_status->setObjectName("queryRunStatus");
    m_problem = new BarText;
    m_problem->setObjectName("queryProblem");
    m_problem->setStyleSheet(QStringLiteral("color: #D70015;"));
    m_problem->hide();
    m_format = new QPushButton(tr("Formatta"));
    m_format->setObjectName(QStringLiteral("query.format"));
    m_format->setFixedWidth(104);
    m_format->setToolTip(tr("Formatta la selezione o tutto il testo (Ctrl+Alt+F)"));
    m_save = new QPushButton(tr("Salva"));
    m_save->setFixedWidth(104);
    m_save->setObjectName(QStringLiteral("query.save"));
    m_save->setEnabled(false);
    m_run = new QPushButton(tr("Esegui"));
    m_run->setMinimumWidth(96);
    m_run->setDefault(true);
    m_run->setToolTip(tr("Esegui la selezione o l'istruzione sotto il cursore (Ctrl+Invio)"));
    m_more = new QPushButton(QStringLiteral("▾"));
    m_more->setFixedWidth(28);
    m_more->setAccessibleName(tr("Altre azioni"));
    m_more->setObjectName(QStringLiteral("query.more"));
    m_more->setToolTip(tr("Esegui tutto (Ctrl+Maiusc+Invio), file SQL, copia"));
    m_stop = new QPushButton(tr("Interrompi"));
    m_stop->setFixedWidth(124);
    m_stop->setToolTip(tr("Interrompi (Ctrl+.)"));
    barLayout->addWidget(assistant);
    barLayout->addWidget(m_status);
    barLayout->addWidget(m_problem);
    barLayout->addStretch(1);
    barLayout->addWidget(m_format);
    barLayout->addWidget(m_save);
    barLayout->addWidget(m_stop);
    barLayout->addWidget(m_run);
    barLayout->addWidget(m_more);

    auto *editorPane = new QWidget;
    auto *editorLayout = new QVBoxLayout(editorPane);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(0);
    editorLayout->addWidget(m_editor, 1);
    editorLayout->addWidget(bar);
    // The bar never widens the tab: it leaves buttons out when the tab is narrow.
    bar->setMinimumWidth(0);
    bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    bar->installEventFilter(this);

    // The results pane: the chosen result set, or the empty notice, then the messages.
    m_resultArea = new QStackedWidget;
    m_empty = new QLabel(tr("Nessun risultato\nScrivi una query e premi Ctrl+Invio per eseguire l'istruzione "
                            "sotto il cursore."));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    auto *resultPane = new QWidget;
    auto *resultLayout = new QVBoxLayout(resultPane);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    resultLayout->setSpacing(0);
    auto *resultBar = new QWidget;
    auto *resultBarLayout = new QHBoxLayout(resultBar);
    resultBarLayout->setContentsMargins(10, 2, 10, 2);
    // The choice between the result sets of a script: a menu with one entry per result set.
    m_resultPicker = new QPushButton;
    m_resultPicker->setObjectName(QStringLiteral("query.resultPicker"));
    m_resultPicker->setAccessibleName(tr("Risultato"));
    m_resultPicker->setToolTip(tr("Lo script ha restituito più risultati"));
    m_resultPicker->setMenu(new QMenu(m_resultPicker));
    m_resultSummary = new QLabel;
    resultBarLayout->addWidget(m_resultPicker);
    resultBarLayout->addWidget(m_resultSummary);
    m_editBar = new ResultEditBar;
    resultBarLayout->addWidget(m_editBar);
    resultBarLayout->addStretch(1);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("query.search"));
    m_search->setPlaceholderText(tr("Cerca nei risultati"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(160);
    resultBarLayout->addWidget(m_search);
    m_export = new QPushButton(tr("Esporta"));
    m_export->setObjectName(QStringLiteral("query.export"));
    m_export->setMenu(buildExportMenu(m_export));
    resultBarLayout->addWidget(m_export);
    m_grid = new DataGridView;
    resultLayout->addWidget(m_grid, 1);
    resultLayout->addWidget(resultBar);
    m_resultArea->addWidget(m_empty);
    m_resultArea->addWidget(resultPane);
    m_resultArea->addWidget(new QWidget);
    m_messages = new MessagesList;
    auto *lowerPane = new QWidget;
    auto *lowerLayout = new QVBoxLayout(lowerPane);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->setSpacing(0);
    lowerLayout->addWidget(m_resultArea, 1);
    lowerLayout->addWidget(m_messages);

    m_split = new ResizableSplit(Qt::Vertical, editorPane, lowerPane, 90, 90);
    m_split->setFraction(defaultEditorFraction);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_split);

    m_clock = new QTimer(this);
    m_clock->setInterval(500);
    connect(m_clock, &QTimer::timeout, this, &QueryTabView::syncRunning);

    // The model keeps its copy of the text by the editor's edits: a copy of the whole script on
    // every key would cost more than the key at ten thousand lines.
    connect(m_editor, &SQLEditorView::sqlEdited, this, [this](int position, int removed, const QString &inserted) {
        if (m_showingModelText)
            return;
        const QScopedValueRollback following(m_followingEditor, true);
        if (!m_model->editText(position, removed, inserted))
            m_model->setEditorText(m_editor->sql());
    });
    connect(m_editor, &SQLEditorView::sqlReplaced, this, [this] {
        if (m_showingModelText)
            return;
        const QScopedValueRollback following(m_followingEditor, true);
        m_model->setEditorText(m_editor->sql());
    });
    // A selection can change without the caret moving (Ctrl+A with the caret at the end).
    const auto syncSelection = [this] { m_model->setSelectedRange(m_editor->selection()); };
    connect(m_editor, &QPlainTextEdit::cursorPositionChanged, this, syncSelection);
    connect(m_editor, &QPlainTextEdit::selectionChanged, this, syncSelection);
    connect(m_editor, &SQLEditorView::runRequested, m_model, &QueryModel::runCurrent);
    connect(m_run, &QPushButton::clicked, m_model, &QueryModel::runCurrent);
    connect(m_stop, &QPushButton::clicked, m_model, &QueryModel::cancel);
    connect(m_save, &QPushButton::clicked, this, &QueryTabView::save);
    connect(m_assistant, &QPushButton::clicked, this, &QueryTabView::openAssistant);
    // The tab's keys belong to the tab that has the focus: a button's window-wide shortcut would
    // clash with the tab shown beside this one (two owners of one key, and Qt fires neither), and
    // the menus give Ctrl+S to a selected table tab with staged changes.
    auto *keys = new TabKeys(*this);
    for (auto [sequence, button] : {std::pair{"Ctrl+S", m_save}, std::pair{"Ctrl+Alt+F", m_format}})
        keys->add(QKeySequence(QString::fromLatin1(sequence)), [button = QPointer<QPushButton>(button)] {
            if (button && button->isEnabled())
                button->animateClick();
        });
    for (auto [sequence, action] :
         {std::pair{"Ctrl+O", &QueryTabView::chooseFileToOpen},
          std::pair{"Ctrl+Shift+S", &QueryTabView::chooseFileToSave}, std::pair{"Ctrl+Alt+C", &QueryTabView::copyAll}})
        keys->add(QKeySequence(QString::fromLatin1(sequence)), [this, action] { (this->*action)(); });
    connect(m_model, &QueryModel::savedQueryChanged, this, &QueryTabView::syncSave);
    connect(m_model, &QueryModel::titleChanged, this, &QueryTabView::syncSave);
    connect(m_format, &QPushButton::clicked, this, [this] {
        // The session's rules of the moment: a SET of sql_mode or of standard_conforming_strings
        // changes where its strings end.
        if (const auto &session = m_model->context().session)
            m_editor->setTextRules(session->dialect().textRules());
        m_editor->setFormatRequest(++m_formatRequest);
    });
    connect(m_more, &QPushButton::clicked, this, [this] {
        QMenu *menu = buildMoreMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(QCursor::pos());
    });
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) {
        const int index = m_model->selectedResult();
        const auto &results = m_model->results();
        if (index >= 0 && std::size_t(index) < results.size())
            results[std::size_t(index)]->setFilterText(text);
    });
    connect(m_model, &QueryModel::textChanged, this, &QueryTabView::syncText);
    connect(m_model, &QueryModel::runningChanged, this, &QueryTabView::syncRunning);
    connect(m_model, &QueryModel::resultsChanged, this, &QueryTabView::syncResults);
    connect(m_model, &QueryModel::resultEditorsChanged, this, &QueryTabView::syncEditor);
    connect(m_model, &QueryModel::messagesChanged, this, &QueryTabView::syncMessages);
    connect(m_model, &QueryModel::pendingParametersChanged, this, &QueryTabView::syncParameters);
    connect(m_model, &QueryModel::errorRangeChanged, this, [this] { m_editor->setErrorRange(m_model->errorRange()); });

    syncRunning();
    syncResults();
    syncMessages();
    syncSave();
}

QueryTabView::~QueryTabView()
{
    if (m_settings)
        m_settings->removeObserver(m_fractionObserver);
}

void QueryTabView::useSettings(SettingsStore &settings)
{
    if (m_settings)
        m_settings->removeObserver(m_fractionObserver);
    m_settings = &settings;
    // The editor follows the editor and completion settings while the tab lives.
    m_editor->useSettings(settings);
    const auto stored = [&settings] {
        const double fraction = settings.number("queryEditorFraction").value_or(defaultEditorFraction);
        return fraction > 0 && fraction < 1 ? fraction : defaultEditorFraction;
    };
    m_split->setFraction(stored());
    disconnect(m_split, &ResizableSplit::fractionChanged, this, nullptr);
    connect(m_split, &ResizableSplit::fractionChanged, this,
            [&settings](double fraction) { (void)settings.set("queryEditorFraction", Json(fraction)); });
    QPointer<QueryTabView> self(this);
    m_fractionObserver = settings.observe("queryEditorFraction", [self, stored](const std::string &) {
        if (self && self->m_split->fraction() != stored())
            self->m_split->setFraction(stored());
    });
}

void QueryTabView::setSaveTarget(AppModel &app, SaveQueryRequest connection)
{
    m_app = &app;
    m_connection = std::move(connection);
    syncSave();
}

void QueryTabView::syncSave()
{
    m_save->setEnabled(m_app != nullptr);
    if (!m_app) {
        m_save->setToolTip(tr("Le query salvate non sono disponibili per questa scheda."));
        return;
    }
    const bool linked = m_model->savedQueryID().has_value();
    m_save->setText(linked ? tr("Salvata") : tr("Salva"));
    m_save->setToolTip(linked ? tr("Aggiorna la query salvata «%1» (Ctrl+S)").arg(m_model->title())
                              : tr("Salva tra le query salvate (Ctrl+S)"));
}

void QueryTabView::save()
{
    if (!m_app || m_saveSheet || m_model->updateSavedQuery())
        return;
    SaveQueryRequest request = m_connection;
    request.statement = m_model->text().toStdString();
    if (m_model->context().currentDatabase)
        request.database = m_model->context().currentDatabase();
    request.suggestedName = m_model->title();
    m_saveSheet = new SaveQuerySheet(*m_app, std::move(request), this);
    m_saveSheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_saveSheet, &SaveQuerySheet::saved, this, [this](const SavedQuery &query) {
        m_model->setSavedQueryID(query.id);
        m_model->setTitle(QString::fromStdString(query.name));
        m_model->keepText();
    });
    connect(m_saveSheet, &QDialog::finished, this, [this] { m_saveSheet = nullptr; });
    m_saveSheet->open();
}

bool QueryTabView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_bar && event->type() == QEvent::Resize)
        fitEditorBar();
    return QWidget::eventFilter(watched, event);
}

void QueryTabView::fitEditorBar()
{
    QLayout *row = m_bar->layout();
    const int spacing = row->spacing();
    auto width = [](const QWidget *item) {
        return std::clamp(item->sizeHint().width(), item->minimumWidth(), item->maximumWidth());
    };
    // What stays whatever the width: the run controls, and the texts at no width (they yield).
    const bool running = m_model->isRunning();
    int needed = row->contentsMargins().left() + row->contentsMargins().right();
    int shown = 0;
    for (QWidget *kept :
         {static_cast<QWidget *>(m_stop), static_cast<QWidget *>(m_run), static_cast<QWidget *>(m_more)})
        if (kept == m_stop ? running : !running) {
            needed += width(kept);
            ++shown;
        }
    // A problem keeps room for its first words (the whole text in its tooltip): the buttons that
    // can wait in the menu leave before it is cut to "Impossi…".
    const bool problem = m_problem->isVisibleTo(m_bar);
    shown += 1 + int(problem);
    const int room = std::max(m_bar->width() - needed - (shown - 1) * spacing, 0);
    m_problem->setMinimumWidth(problem ? std::min({m_problem->sizeHint().width(), problemRoom, room}) : 0);
    needed += m_problem->minimumWidth();
    QPushButton *const leaving[] = {m_assistant, m_format, m_save};
    int kept = 0;
    for (int stays = 3; stays >= 0; --stays) {
        int total = needed;
        for (int i = 3 - stays; i < 3; ++i)
            total += width(leaving[i]);
        if (total + (shown + stays - 1) * spacing <= m_bar->width() || stays == 0) {
            kept = stays;
            break;
        }
    }
    for (int i = 0; i < 3; ++i)
        leaving[i]->setVisible(i >= 3 - kept);
}

void QueryTabView::openAssistant()
{
    if (!m_model->context().workspace)
        return;
    AssistantSheetInputs inputs;
    inputs.workspace = m_model->context().workspace;
    inputs.text = m_model->text();
    const auto &messages = m_model->messages();
    for (auto message = messages.rbegin(); message != messages.rend(); ++message)
        if (message->kind == QueryModel::Message::Kind::error) {
            inputs.lastError = message->text;
            break;
        }
    // The SQL goes in where the caret is; it is never run from here.
    inputs.insert = [model = QPointer<QueryModel>(m_model)](const AssistantProposal &proposal) {
        if (model)
            model->insertText(QString::fromStdString(proposal.sql));
    };
    auto *sheet = new AssistantSheet(std::move(inputs), {}, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

QMenu *QueryTabView::buildMoreMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // The bar's buttons that the narrow tab left out, as entries that press them.
    bool left = false;
    for (auto [button, keys] :
         {std::pair{m_assistant, ""}, std::pair{m_format, "Ctrl+Alt+F"}, std::pair{m_save, "Ctrl+S"}}) {
        if (!button->isHidden())
            continue;
        QAction *entry = menu->addAction(button->text(), button, &QPushButton::click);
        entry->setEnabled(button->isEnabled());
        entry->setToolTip(button->toolTip());
        if (*keys)
            entry->setShortcut(QKeySequence(QString::fromLatin1(keys)));
        left = true;
    }
    if (left)
        menu->addSeparator();
    const bool empty = m_model->text().trimmed().isEmpty();
    QAction *runAll = menu->addAction(tr("Esegui tutto"), m_model, &QueryModel::runAll);
    runAll->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+Return")));
    QAction *dashboard = menu->addAction(tr("Aggiungi alla Live Dashboard"), this, [this] {
        if (SQLWorkspaceModel *workspace = m_model->context().workspace)
            (void)workspace->openDashboard(m_model->text(), m_model->title());
    });
    const std::optional<QString> unavailable =
        m_model->context().workspace ? m_model->context().workspace->dashboardUnavailableReason()
                                     : std::optional<QString>(tr("La Live Dashboard appartiene a una finestra SQL."));
    dashboard->setEnabled(!empty && !unavailable);
    if (empty)
        dashboard->setToolTip(tr("Scrivi prima una query."));
    else if (unavailable)
        dashboard->setToolTip(*unavailable);
    menu->addSeparator();
    menu->addAction(tr("Apri file SQL"), this, &QueryTabView::chooseFileToOpen)
        ->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    menu->addAction(tr("Salva come file SQL"), this, &QueryTabView::chooseFileToSave)
        ->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    menu->addSeparator();
    menu->addAction(tr("Copia tutto"), this, &QueryTabView::copyAll)
        ->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+C")));
    menu->setToolTipsVisible(true);
    return menu;
}

std::optional<QString> QueryTabView::openFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const auto problem = tr("Impossibile leggere «%1»: %2").arg(QFileInfo(path).fileName(), file.errorString());
        showProblem(problem);
        return problem;
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        const auto problem =
            tr("«%1» non è un testo UTF-8: il file non è stato aperto.").arg(QFileInfo(path).fileName());
        showProblem(problem);
        return problem;
    }
    m_model->openFileText(QFileInfo(path).completeBaseName(), text);
    showProblem(std::nullopt);
    return std::nullopt;
}

std::optional<QString> QueryTabView::saveFile(const QString &path)
{
    QSaveFile file(path);
    const QByteArray bytes = m_model->text().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const auto problem = tr("Impossibile salvare «%1»: %2").arg(QFileInfo(path).fileName(), file.errorString());
        showProblem(problem);
        return problem;
    }
    m_model->keepText();
    showProblem(std::nullopt);
    return std::nullopt;
}

QMenu *QueryTabView::buildExportMenu(QWidget *parent)
{
    return buildResultExportMenu(
        parent, [this](ResultExportFormat format) { chooseExportFile(format); }, [this] { copyResultsAsTSV(); });
}

const ResultGridModel *QueryTabView::shownResult() const
{
    const int index = m_model->selectedResult();
    const auto &results = m_model->results();
    return index >= 0 && std::size_t(index) < results.size() ? results[std::size_t(index)].get() : nullptr;
}

std::optional<QString> QueryTabView::exportResults(ResultExportFormat format, const QString &path)
{
    const ResultGridModel *grid = shownResult();
    if (!grid) {
        const auto problem = tr("Non c'è un risultato da esportare.");
        showProblem(problem);
        return problem;
    }
    const SQLDialect dialect =
        m_model->context().session ? m_model->context().session->dialect() : SQLDialect(SQLFlavor::postgresql);
    if (auto written = exportResult(*grid, format, path.toStdString(), dialect); !written) {
        const auto problem = QString::fromStdString(errorMessage(written.error()));
        showProblem(problem);
        return problem;
    }
    showProblem(std::nullopt);
    return std::nullopt;
}

void QueryTabView::copyResultsAsTSV()
{
    if (const ResultGridModel *grid = shownResult())
        copyShownRowsAsTSV(*grid);
}

void QueryTabView::chooseExportFile(ResultExportFormat format)
{
    const QString extension = resultExportExtension(format);
    const QString path =
        QFileDialog::getSaveFileName(this, resultExportTitle(format), inHomeFolder(resultExportFileName(format)),
                                     tr("File %1 (*.%2)").arg(extension.toUpper(), extension));
    if (path.isEmpty())
        return;
    if (const auto problem = exportResults(format, path))
        plainMessageBox(QMessageBox::Warning, tr("Esportazione non riuscita"), *problem, QString(), QMessageBox::Ok,
                        this)
            ->exec();
}

void QueryTabView::copyAll()
{
    QApplication::clipboard()->setText(m_model->text());
}

void QueryTabView::chooseFileToOpen()
{
    if (m_fileDialog)
        return;
    auto *dialog = new QFileDialog(this, tr("Apri file SQL"), inHomeFolder(), tr("File SQL (*.sql);;Testo (*.txt *)"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { openFile(path); });
    m_fileDialog = dialog;
    dialog->open();
}

void QueryTabView::chooseFileToSave()
{
    if (m_fileDialog)
        return;
    auto *dialog = new QFileDialog(this, tr("Salva come file SQL"), inHomeFolder(), tr("File SQL (*.sql)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(m_model->title() + QStringLiteral(".sql"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { saveFile(path); });
    m_fileDialog = dialog;
    dialog->open();
}

void QueryTabView::showProblem(const std::optional<QString> &problem)
{
    m_problem->setText(problem.value_or(QString()));
    m_problem->setVisible(problem.has_value());
    fitEditorBar();
}

void QueryTabView::syncParameters()
{
    if (!m_model->pendingParameterRun()) {
        if (m_parameters)
            m_parameters->close();
        return;
    }
    // A new set of statements waiting for values gets a fresh sheet.
    if (m_parameters) {
        m_parameters->disconnect(this);
        m_parameters->deleteLater();
    }
    m_parameters = new QueryParametersSheet(m_model, this);
    m_parameters->setAttribute(Qt::WA_DeleteOnClose);
    QueryParametersSheet *sheet = m_parameters;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_parameters != sheet)
            return;
        m_parameters = nullptr;
        m_model->clearPendingParameterRun();
    });
    sheet->open();
}

void QueryTabView::syncText()
{
    // The model follows the editor's own edit: the two agree already.
    if (m_followingEditor)
        return;
    if (m_editor->sql() == m_model->text())
        return;
    // The editor reports its steps while it takes the text (the old text removed, then the new
    // one): the model holds the end already, and a step taken into it would change the text
    // being shown. Once shown, the model takes the editor's plain form of it.
    {
        const QScopedValueRollback showing(m_showingModelText, true);
        m_editor->setSql(QString(m_model->text()));
    }
    const QScopedValueRollback following(m_followingEditor, true);
    m_model->setEditorText(m_editor->sql());
}

void QueryTabView::syncRunning()
{
    const bool running = m_model->isRunning();
    m_stop->setVisible(running);
    m_run->setVisible(!running);
    m_more->setVisible(!running);
    // The result on screen is the previous statement's: dimmed, and its row count hidden, until
    // the running one's rows begin to arrive.
    const bool previous = running && !m_model->showsRunningResults();
    m_resultArea->setEnabled(!previous);
    m_resultSummary->setVisible(!previous);
    if (running) {
        if (!m_clock->isActive())
            m_clock->start();
        const auto &started = m_model->startedAt();
        m_status->setText(started
                              ? tr("In esecuzione… %1").arg(elapsedText(started->secsTo(QDateTime::currentDateTime())))
                              : tr("In esecuzione…"));
    } else {
        m_clock->stop();
        m_status->setText(m_model->lastSummary() && m_model->results().empty() ? *m_model->lastSummary() : QString());
    }
    fitEditorBar();
}

void QueryTabView::syncResults()
{
    const auto &results = m_model->results();
    const int index = m_model->selectedResult();
    QMenu *choices = m_resultPicker->menu();
    choices->clear();
    for (std::size_t i = 0; i < results.size(); ++i) {
        QAction *entry = choices->addAction(tr("Risultato %1").arg(i + 1));
        entry->setCheckable(true);
        entry->setChecked(int(i) == index);
        // Queued: the choice rebuilds this menu, which must not happen inside the entry's own signal.
        connect(
            entry, &QAction::triggered, m_model, [model = m_model, i] { model->setSelectedResult(int(i)); },
            Qt::QueuedConnection);
    }
    m_resultPicker->setVisible(results.size() > 1);
    if (index >= 0 && std::size_t(index) < results.size()) {
        m_resultPicker->setText(tr("Risultato %1 di %2").arg(index + 1).arg(results.size()));
        ResultGridModel *grid = results[std::size_t(index)].get();
        m_grid->setProvider(grid, grid);
        disconnect(m_gridWatch);
        m_gridWatch = connect(grid, &ResultGridModel::gridChanged, this,
                              [this, grid] { m_resultSummary->setText(resultRowSummary(*grid)); });
        m_resultSummary->setText(resultRowSummary(*grid));
        if (m_search->text() != grid->filterText())
            m_search->setText(grid->filterText());
        m_resultArea->setCurrentIndex(1);
    } else {
        disconnect(m_gridWatch);
        m_grid->setProvider(nullptr);
        m_resultArea->setCurrentIndex(m_model->messages().empty() ? 0 : 2);
    }
    syncMessages();
    syncRunning();
    syncEditor();
}

ReviewChangesSheet *QueryTabView::reviewSheet() const
{
    return m_review.data();
}

void QueryTabView::syncEditor()
{
    ResultEditor *editor = m_model->resultEditor(m_model->selectedResult());
    m_editBar->setEditor(editor);
    if (editor == m_watchedEditor)
        return;
    if (m_watchedEditor)
        disconnect(m_watchedEditor, nullptr, this, nullptr);
    m_watchedEditor = editor;
    if (editor)
        connect(editor, &ResultEditor::requestReviewChanged, this, &QueryTabView::presentReview);
}

void QueryTabView::presentReview()
{
    ResultEditor *editor = m_watchedEditor;
    if (!editor || !editor->requestReview() || m_review)
        return;
    auto *sheet = new ReviewChangesSheet(*editor, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_review = sheet;
    QPointer<ResultEditor> watched(editor);
    connect(sheet, &QDialog::finished, this, [watched] {
        if (watched)
            watched->setRequestReview(false);
    });
    sheet->open();
}

void QueryTabView::syncMessages()
{
    m_messages->setMessages(m_model->messages());
    const bool hasMessages = !m_model->messages().empty();
    m_messages->setVisible(hasMessages);
    const bool hasResults = !m_model->results().empty();
    m_messages->setMaximumHeight(hasResults ? 110 : QWIDGETSIZE_MAX);
    if (!hasResults)
        m_resultArea->setVisible(!hasMessages);
    else
        m_resultArea->setVisible(true);
    if (!hasResults && !hasMessages)
        m_resultArea->setCurrentIndex(0);
}

} // namespace pelmar::app
