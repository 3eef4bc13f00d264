// The folder synchronisation sheet: its settings, the analysis, the review and the hand-over.
#include "app/files/sync_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSysInfo>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <future>

#include "app/files/file_browser_model.h"
#include "app/kit/elided_label.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "core/base/unicode.h"
#include "core/paths/path_text.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"

namespace pelmar::app {

namespace {

// What the working half of analyse hands to its finishing half. At most one of error and cancelled
// is set, and then the lists and the plan stay empty. An empty plan with neither set means that
// there is nothing to do.
struct Analysis {
    std::optional<QString> error;
    bool cancelled = false;
    std::vector<SyncFile> remote;
    std::vector<SyncFile> local;
    std::vector<SyncAction> plan;
};

} // namespace

SyncSheetModel::SyncSheetModel(FileBrowserModel &browser, SettingsStore &settings, QObject *parent)
    : QObject(parent), m_browser(browser), m_settingsStore(settings), m_settings(storedSettings(settings))
{
}

// The model may go while an analysis is running. The work holds its own reference to the
// cancellation token, so cancelling here and letting go of m_cancel leaves it a valid one.
SyncSheetModel::~SyncSheetModel()
{
    cancel();
}

// Starts from the defaults of SyncSettings and replaces those the store has a value for, so a key
// without one keeps its default.
SyncSettings SyncSheetModel::storedSettings(const SettingsStore &settings)
{
    SyncSettings stored;
    stored.direction = settings.text("files.sync.direction").value_or(stored.direction);
    stored.priority = settings.text("files.sync.priority").value_or(stored.priority);
    stored.comparison = settings.text("files.sync.comparison").value_or(stored.comparison);
    stored.skipNewer = settings.boolean("files.sync.skipNewer").value_or(stored.skipNewer);
    stored.skipMatching = settings.boolean("files.sync.skipMatching").value_or(stored.skipMatching);
    stored.excluded = settings.text("files.sync.excluded").value_or(stored.excluded);
    stored.recentOnly = settings.boolean("files.sync.recentOnly").value_or(stored.recentOnly);
    stored.recentDays = settings.integer("files.sync.recentDays").value_or(stored.recentDays);
    return stored;
}

// Asked of the browser at each call, not copied when the model is made; localFolder works the same
// way.
std::string SyncSheetModel::serverFolder() const
{
    return m_browser.remote().path();
}

std::string SyncSheetModel::localFolder() const
{
    return m_browser.local().path();
}

QString SyncSheetModel::serverTitle() const
{
    return qText(m_browser.host().displayName());
}

QString SyncSheetModel::computerTitle()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? tr("Questo computer") : name;
}

// The deletion choice is passed apart from the settings because it is not one of the stored ones.
QString SyncSheetModel::planDescription() const
{
    return SyncPlanText::description(m_settings, m_deleteExtras, serverFolder(), localFolder());
}

// An empty path on either side, or an analysis under way, blocks a new one. analyse checks this
// itself, so a second call during a run does nothing.
bool SyncSheetModel::canAnalyse() const
{
    return !m_analysing && !serverFolder().empty() && !localFolder().empty();
}

// Keeps the order of the plan, since m_chosen only answers whether an id is ticked. Ids left over
// from a discarded plan do not matter: without m_actions the result is empty, and the next plan
// clears them.
std::vector<SyncAction> SyncSheetModel::keptActions() const
{
    std::vector<SyncAction> kept;
    if (m_actions)
        for (const auto &action : *m_actions)
            if (m_chosen.count(action.id()))
                kept.push_back(action);
    return kept;
}

bool SyncSheetModel::canRun() const
{
    return m_actions && !m_analysing && !keptActions().empty();
}

// The count appears only for a partial choice: 3 ticked of 5 gives "Sincronizza 3", 5 of 5 gives
// plain "Sincronizza".
QString SyncSheetModel::runTitle() const
{
    const std::size_t ticked = keptActions().size();
    if (!m_actions || ticked == m_actions->size())
        return tr("Sincronizza");
    return tr("Sincronizza %1").arg(countText((long long)ticked));
}

// The setters of stored settings end here. The settings are read back from the store instead of
// being changed in place, so m_settings holds what the store answers. The plan is dropped because
// it was computed from the previous settings, and discardPlan emits changed for both.
void SyncSheetModel::store(const std::string &key, Json value)
{
    (void)m_settingsStore.set(key, std::move(value));
    m_settings = storedSettings(m_settingsStore);
    discardPlan();
}

// At least one direction stays on: with only the server side lit, a click on its arrow asks for
// neither side and is ignored. With both lit, switching the computer side off stores "toServer".
void SyncSheetModel::setSides(bool toComputer, bool toServer)
{
    if (!toComputer && !toServer)
        return;
    // "toMac" is the stored word for the computer side.
    store("files.sync.direction", Json(std::string(toComputer && toServer ? "both" : toComputer ? "toMac" : "toServer")));
}

void SyncSheetModel::setPriority(const std::string &raw)
{
    store("files.sync.priority", Json(raw));
}

void SyncSheetModel::setComparison(const std::string &raw)
{
    store("files.sync.comparison", Json(raw));
}

void SyncSheetModel::setSkipNewer(bool on)
{
    store("files.sync.skipNewer", Json(on));
}

void SyncSheetModel::setSkipMatching(bool on)
{
    store("files.sync.skipMatching", Json(on));
}

void SyncSheetModel::setExcluded(const std::string &text)
{
    store("files.sync.excluded", Json(text));
}

void SyncSheetModel::setRecentOnly(bool on)
{
    store("files.sync.recentOnly", Json(on));
}

void SyncSheetModel::setRecentDays(long long days)
{
    store("files.sync.recentDays", Json(std::int64_t(days)));
}

// Kept in the model and not written to the store. The choice survives a switch to both directions
// and back, but analyse applies it only to a one-way synchronisation.
void SyncSheetModel::setDeleteExtras(bool on)
{
    m_deleteExtras = on;
    discardPlan();
}

// The plan stays as it is; a tick only changes what keptActions returns, and with it the title and
// state of the run button.
void SyncSheetModel::setChosen(const std::string &id, bool on)
{
    if (on)
        m_chosen.insert(id);
    else
        m_chosen.erase(id);
    emit changed();
}

// Takes the sheet back to the state before an analysis. Ticks and walks are left behind until the
// next plan replaces them.
void SyncSheetModel::discardPlan()
{
    m_actions.reset();
    emit changed();
}

// May be called with nothing running. Raising the generation makes the finishing half of analyse
// drop its result, while the token asks the server listing to stop early. No signal is sent: the
// destructor and SyncSheet::reject call this on the way out.
void SyncSheetModel::cancel()
{
    ++m_generation;
    if (m_cancel)
        m_cancel->cancel();
    m_cancel.reset();
    m_analysing = false;
}

// Has two halves: the first walks both folders and computes the plan from copies, the second
// brings the outcome into the model. With thenRun a plan goes straight on to run, unless it is
// empty or deletes something.
void SyncSheetModel::analyse(bool thenRun)
{
    if (!canAnalyse())
        return;
    m_analysing = true;
    m_error.reset();
    emit changed();
    // Every input is taken now: a setting changed while the analysis runs does not reach it.
    const std::vector<std::string> excluded =
        m_settings.skipMatching ? SFTPSync::excludedNames(m_settings.excluded) : std::vector<std::string>{};
    const SyncDirection direction = m_settings.directionValue();
    const SyncPriority priority = m_settings.priorityValue();
    const SyncComparison comparison = m_settings.comparisonValue();
    const bool skipNewer = m_settings.skipNewer;
    // The tick can still be on while both directions are chosen and its box is hidden; isOneWay
    // keeps it from acting then.
    const bool deleteExtras = m_settings.isOneWay() && m_deleteExtras;
    // With recentDays at 7 the limit lies 168 hours back. Zero or a negative number gives the
    // present moment, as max cuts it at 0. Without recentOnly the value stays empty.
    std::optional<SFTPTime> since;
    if (m_settings.recentOnly)
        since = std::chrono::system_clock::now() - std::chrono::hours(24) * std::max<long long>(m_settings.recentDays, 0);
    const std::string remoteRoot = serverFolder();
    const std::string localRoot = localFolder();
    // The work asks this handle for its client and so has no need to reach into m_browser.
    auto files = m_browser.remoteFilesHandle();
    // Shared by the model, which cancels it, and the work, which passes it to the server listing.
    // Each holds its own reference, so m_cancel can be reset while the listing still uses the
    // token.
    m_cancel = std::make_shared<SFTPCancellation>();
    auto cancel = m_cancel;
    // The number of this run. Should run 4 be cancelled, m_generation becomes 5, and the result
    // that arrives with 4 is dropped.
    const std::uint64_t generation = ++m_generation;
    runTask(
        this,
        [=]() {
            // Uses the captured copies and touches no member of the model.
            Analysis analysis;
            auto client = files->client();
            if (!client) {
                analysis.error = qText(errorMessage(client.error()));
                return analysis;
            }
            // This computer's folder is read while the server's is listed.
            auto localWalk = std::async(std::launch::async, [&] { return SFTPSync::localFiles(localRoot, excluded); });
            auto remoteWalk = SFTPSync::remoteFiles(*client.value(), remoteRoot, excluded, cancel.get());
            // Waited for before the returns below, because the local walk refers to values held by
            // this closure. It gets no token, so a cancelled analysis still lasts until the local
            // walk is done.
            auto localFiles = localWalk.get();
            // Comes before the errors: a listing cut short by the token may come back as an error,
            // and that is not a failure to show.
            if (cancel->isCancelled()) {
                analysis.cancelled = true;
                return analysis;
            }
            // When both walks fail, the error of the local one is shown.
            if (!localFiles) {
                analysis.error = qText(errorMessage(localFiles.error()));
                return analysis;
            }
            if (!remoteWalk) {
                analysis.error = qText(errorMessage(remoteWalk.error()));
                return analysis;
            }
            analysis.remote = std::move(remoteWalk.value());
            analysis.local = std::move(localFiles.value());
            analysis.plan = SFTPSync::plan(analysis.remote, analysis.local, direction, priority, skipNewer,
                                           deleteExtras, comparison, since);
            return analysis;
        },
        [this, generation, thenRun](Analysis analysis) {
            // A cancel or a later run has taken over, so m_analysing and m_cancel are no longer
            // this run's to reset.
            if (generation != m_generation)
                return;
            m_analysing = false;
            m_cancel.reset();
            if (analysis.cancelled) {
                emit changed();
                return;
            }
            if (analysis.error) {
                m_error = analysis.error;
                emit changed();
                return;
            }
            // Kept for run, which hands enqueueSync the same walks that the plan was made from.
            m_remoteWalk = std::move(analysis.remote);
            m_localWalk = std::move(analysis.local);
            // Ticks of an earlier plan go; in the new one every action starts ticked.
            m_chosen.clear();
            bool deletes = false;
            for (const auto &action : analysis.plan) {
                m_chosen.insert(action.id());
                deletes = deletes || SyncPlanText::deletes(action);
            }
            // Set before run is called, since run reads the plan through keptActions. An empty
            // plan is set too: it is what makes the sheet say that the folders are equal.
            m_actions = std::move(analysis.plan);
            // A plan that deletes anything is shown for review first, even after "Sincronizza".
            if (thenRun && !m_actions->empty() && !deletes && run())
                return;
            // Not reached once run has queued the actions, because the queued signal has then
            // already closed the sheet.
            emit changed();
        });
}

// Queues the ticked actions only. With none ticked it answers false and sends no signal, so the
// sheet stays open; otherwise the sheet accepts itself on queued.
bool SyncSheetModel::run()
{
    const auto kept = keptActions();
    if (kept.empty())
        return false;
    m_browser.queue()->enqueueSync(kept, localFolder(), serverFolder(), m_remoteWalk, m_localWalk);
    emit queued();
    return true;
}

// The sheet.

namespace {

QLabel *secondary(const QString &text, QWidget *parent)
{
    auto *label = plainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

// One side of the picture at the top: badge, title and folder. The object name also names the
// folder label, so "syncSheet.server" gives "syncSheet.server.folder".
QWidget *card(const QString &symbol, const QString &title, const QString &folder, const QString &name, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(name);
    box->setFixedWidth(210);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *badge = new QLabel(symbol, box);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedSize(56, 56);
    badge->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 14px; font-size: 24px;")
                             .arg(tileColor.current().name(), brandAccent.current().name()));
    layout->addWidget(badge, 0, Qt::AlignHCenter);
    auto *titleLabel = new ElidedLabel(title, box);
    QFont font = titleLabel->font();
    font.setBold(true);
    titleLabel->setFont(font);
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    auto *path = new ElidedLabel(folder, box);
    path->setObjectName(name + QStringLiteral(".folder"));
    // Shortens a long path at its beginning, so that the last folders stay readable.
    path->setElideMode(Qt::ElideLeft);
    path->setAlignment(Qt::AlignCenter);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font.pointSizeF() * 0.85);
    path->setFont(mono);
    path->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    layout->addWidget(path);
    return box;
}

} // namespace

// Creates the widgets once, then connects them to the model; values, visibility and enabled states
// come from refresh, called at the end and again on each changed.
SyncSheet::SyncSheet(FileBrowserModel &browser, SettingsStore &settings, QWidget *parent)
    : QDialog(parent), m_model(new SyncSheetModel(browser, settings, this))
{
    setObjectName(QStringLiteral("syncSheet"));
    setWindowTitle(tr("Sincronizza"));
    setFixedWidth(640);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Settings and plan scroll inside this area. The button bar is added to the outer layout below
    // it and so stays in view.
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto *title = new QLabel(tr("Sincronizza"), content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto *sides = new QHBoxLayout;
    sides->setSpacing(24);
    sides->addStretch(1);
    sides->addWidget(card(QStringLiteral("▤"), m_model->serverTitle(),
                          qText(m_model->serverFolder()), QStringLiteral("syncSheet.server"), content));
    auto *arrows = new QVBoxLayout;
    arrows->setSpacing(6);
    // Appends each button to the column as it is made, so the order of the calls puts → above ←.
    auto arrow = [&](const QString &text, const QString &tip, const char *name) {
        auto *button = new QToolButton(content);
        button->setObjectName(QLatin1String(name));
        button->setText(text);
        button->setToolTip(tip);
        button->setAutoRaise(true);
        button->setFixedSize(54, 30);
        arrows->addWidget(button);
        return button;
    };
    m_toComputer = arrow(QStringLiteral("→"), tr("Dal server al computer"), "syncSheet.toComputer");
    m_toServer = arrow(QStringLiteral("←"), tr("Dal computer al server"), "syncSheet.toServer");
    sides->addLayout(arrows);
    sides->addWidget(card(QStringLiteral("▭"), SyncSheetModel::computerTitle(),
                          qText(abbreviatingWithTilde(m_model->localFolder())), QStringLiteral("syncSheet.computer"),
                          content));
    sides->addStretch(1);
    layout->addLayout(sides);

    auto divider = [&] {
        auto *line = new QFrame(content);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        layout->addWidget(line);
    };
    divider();

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->addWidget(new QLabel(tr("Usa"), content), 0, 0, Qt::AlignRight);
    auto *usesRow = new QHBoxLayout;
    m_comparison = new QComboBox(content);
    m_comparison->setObjectName(QStringLiteral("syncSheet.comparison"));
    // The item data are the raw values that go to the store, while the texts are only for display.
    // refresh finds the current item by these values, so the two must stay in step.
    m_comparison->addItem(tr("data di modifica e dimensione"), QStringLiteral("dateAndSize"));
    m_comparison->addItem(tr("data di modifica"), QStringLiteral("date"));
    m_comparison->addItem(tr("dimensione"), QStringLiteral("size"));
    usesRow->addWidget(m_comparison);
    usesRow->addWidget(new QLabel(tr("per capire se un file è cambiato"), content));
    usesRow->addStretch(1);
    grid->addLayout(usesRow, 0, 1);
    m_priorityLabel = new QLabel(tr("Se è diverso"), content);
    grid->addWidget(m_priorityLabel, 1, 0, Qt::AlignRight);
    m_priority = new QComboBox(content);
    m_priority->setObjectName(QStringLiteral("syncSheet.priority"));
    m_priority->addItem(tr("vince il più recente"), QStringLiteral("newest"));
    m_priority->addItem(tr("vince il computer"), QStringLiteral("mac"));
    m_priority->addItem(tr("vince il server"), QStringLiteral("server"));
    grid->addWidget(m_priority, 1, 1, Qt::AlignLeft);
    auto *checks = new QVBoxLayout;
    checks->setSpacing(8);
    m_skipNewer = new QCheckBox(tr("Non sostituire i file più recenti nella destinazione"), content);
    m_skipNewer->setObjectName(QStringLiteral("syncSheet.skipNewer"));
    m_deleteExtras = new QCheckBox(tr("Elimina dalla destinazione i file orfani"), content);
    m_deleteExtras->setObjectName(QStringLiteral("syncSheet.deleteExtras"));
    checks->addWidget(m_skipNewer);
    checks->addWidget(m_deleteExtras);
    auto *matching = new QHBoxLayout;
    m_skipMatching = new QCheckBox(tr("Salta gli elementi che corrispondono a"), content);
    m_skipMatching->setObjectName(QStringLiteral("syncSheet.skipMatching"));
    m_excluded = new QLineEdit(content);
    m_excluded->setObjectName(QStringLiteral("syncSheet.excluded"));
    m_excluded->setFixedWidth(180);
    m_excluded->setPlaceholderText(QStringLiteral(".DS_Store, .git, *.log"));
    matching->addWidget(m_skipMatching);
    matching->addWidget(m_excluded);
    matching->addStretch(1);
    checks->addLayout(matching);
    auto *recent = new QHBoxLayout;
    m_recentOnly = new QCheckBox(tr("Solo file modificati negli ultimi"), content);
    m_recentOnly->setObjectName(QStringLiteral("syncSheet.recentOnly"));
    m_recentDays = new QSpinBox(content);
    m_recentDays->setObjectName(QStringLiteral("syncSheet.recentDays"));
    // Negative numbers can be entered; analyse counts them as 0 days.
    m_recentDays->setRange(-100000, 100000);
    m_recentDays->setFixedWidth(64);
    m_recentDays->setAlignment(Qt::AlignRight);
    m_recentDays->setButtonSymbols(QAbstractSpinBox::NoButtons);
    m_days = new QLabel(tr("giorni"), content);
    recent->addWidget(m_recentOnly);
    recent->addWidget(m_recentDays);
    recent->addWidget(m_days);
    recent->addStretch(1);
    checks->addLayout(recent);
    grid->addLayout(checks, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    divider();

    auto *planHeading = new QLabel(tr("Ecco il piano"), content);
    QFont headingFont = planHeading->font();
    headingFont.setBold(true);
    planHeading->setFont(headingFont);
    planHeading->setStyleSheet(QStringLiteral("color: %1;").arg(brandAccent.current().name()));
    layout->addWidget(planHeading);
    m_description = plainLabel({}, content);
    m_description->setObjectName(QStringLiteral("syncSheet.description"));
    m_description->setWordWrap(true);
    layout->addWidget(m_description);
    m_equal = new QLabel(QStringLiteral("✔ ") + tr("Le due cartelle sono già uguali."), content);
    m_equal->setObjectName(QStringLiteral("syncSheet.equal"));
    m_equal->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::green.current().name()));
    layout->addWidget(m_equal);
    m_summary = plainLabel({}, content);
    m_summary->setObjectName(QStringLiteral("syncSheet.summary"));
    QFont summaryFont = m_summary->font();
    summaryFont.setWeight(QFont::Medium);
    m_summary->setFont(summaryFont);
    layout->addWidget(m_summary);
    m_plan = new QTreeWidget(content);
    m_plan->setObjectName(QStringLiteral("syncSheet.plan"));
    m_plan->setRootIsDecorated(false);
    m_plan->setHeaderHidden(true);
    m_plan->setColumnCount(3);
    m_plan->setFixedHeight(200);
    m_plan->setTextElideMode(Qt::ElideMiddle);
    // The path takes the width that the reason and the size leave over.
    m_plan->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 3; ++column)
        m_plan->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Otherwise the header would stretch the size column too, whatever its resize mode.
    m_plan->header()->setStretchLastSection(false);
    layout->addWidget(m_plan);
    m_error = plainLabel({}, content);
    m_error->setObjectName(QStringLiteral("syncSheet.error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
    layout->addWidget(m_error);
    layout->addStretch(1);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    outer->addWidget(line);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(20, 14, 20, 14);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("syncSheet.cancel"));
    // Leaves Enter to the default button: in a dialog, an auto-default button takes over that role
    // when it gets the focus.
    cancel->setAutoDefault(false);
    bar->addWidget(cancel);
    m_spinner = new QProgressBar(this);
    m_spinner->setObjectName(QStringLiteral("syncSheet.spinner"));
    // An empty range turns the bar into a busy indicator, as the length of the walks is not known
    // beforehand.
    m_spinner->setRange(0, 0);
    m_spinner->setFixedWidth(60);
    m_spinner->setTextVisible(false);
    bar->addWidget(m_spinner);
    m_analysing = secondary(tr("Confronto delle cartelle…"), this);
    bar->addWidget(m_analysing);
    bar->addStretch(1);
    m_simulate = new QPushButton(tr("Simula"), this);
    m_simulate->setObjectName(QStringLiteral("syncSheet.simulate"));
    m_simulate->setToolTip(tr("Mostra cosa verrebbe fatto, senza fare nulla"));
    m_simulate->setAutoDefault(false);
    bar->addWidget(m_simulate);
    m_sync = new QPushButton(tr("Sincronizza"), this);
    m_sync->setObjectName(QStringLiteral("syncSheet.sync"));
    // Enter starts this one until there is a plan; refresh then makes m_runPlan the default.
    m_sync->setDefault(true);
    bar->addWidget(m_sync);
    m_runPlan = new QPushButton(tr("Sincronizza"), this);
    m_runPlan->setObjectName(QStringLiteral("syncSheet.run"));
    bar->addWidget(m_runPlan);
    outer->addLayout(bar);

    // Apart from the days box and the plan list, the inputs are connected by signals that only the
    // user's own actions send (clicked, activated, textEdited). The values that refresh sets
    // therefore do not come back as changes.
    SyncSheetModel *m = m_model;
    // Each arrow flips its own side and passes the other one on as it is; setSides refuses to
    // switch off the last.
    connect(m_toComputer, &QToolButton::clicked, m, [m] {
        m->setSides(!m->settings().sendsToComputer(), m->settings().sendsToServer());
    });
    connect(m_toServer, &QToolButton::clicked, m, [m] {
        m->setSides(m->settings().sendsToComputer(), !m->settings().sendsToServer());
    });
    connect(m_comparison, &QComboBox::activated, m,
            [this, m](int index) { m->setComparison(m_comparison->itemData(index).toString().toStdString()); });
    connect(m_priority, &QComboBox::activated, m,
            [this, m](int index) { m->setPriority(m_priority->itemData(index).toString().toStdString()); });
    connect(m_skipNewer, &QCheckBox::clicked, m, &SyncSheetModel::setSkipNewer);
    connect(m_deleteExtras, &QCheckBox::clicked, m, &SyncSheetModel::setDeleteExtras);
    connect(m_skipMatching, &QCheckBox::clicked, m, &SyncSheetModel::setSkipMatching);
    connect(m_excluded, &QLineEdit::textEdited, m, [m](const QString &text) { m->setExcluded(text.toStdString()); });
    connect(m_recentOnly, &QCheckBox::clicked, m, &SyncSheetModel::setRecentOnly);
    // valueChanged is also sent when refresh sets the number. If the model holds 7 and the box is
    // set to 7, nothing is stored; without the comparison the setting would be stored again and
    // the plan discarded.
    connect(m_recentDays, &QSpinBox::valueChanged, m, [m](int days) {
        if (days != m->settings().recentDays)
            m->setRecentDays(days);
    });
    // Column 0 holds both the tick box and the id of the action. refreshPlan blocks this signal
    // while it fills the rows, so what arrives here is a tick of the user.
    connect(m_plan, &QTreeWidget::itemChanged, m, [m](QTreeWidgetItem *item, int column) {
        if (column == 0)
            m->setChosen(item->data(0, Qt::UserRole).toString().toStdString(), item->checkState(0) == Qt::Checked);
    });
    connect(cancel, &QPushButton::clicked, this, &SyncSheet::reject);
    connect(m_simulate, &QPushButton::clicked, m, [m] { m->analyse(false); });
    connect(m_sync, &QPushButton::clicked, m, [m] { m->analyse(true); });
    connect(m_runPlan, &QPushButton::clicked, this, &SyncSheet::confirmRun);
    connect(m, &SyncSheetModel::changed, this, &SyncSheet::refresh);
    connect(m, &SyncSheetModel::queued, this, &QDialog::accept);
    refresh();
}

SyncSheet::~SyncSheet() = default;

// The analysis is stopped before the dialog closes. Esc and the close button of the window come
// here as well, since QDialog sends them through reject.
void SyncSheet::reject()
{
    m_model->cancel();
    QDialog::reject();
}

// Counts the ticked deletions only, so a plan whose deletions were all unticked runs without a
// question. The direct way from analyse needs none, as it stops at a plan that deletes.
void SyncSheet::confirmRun()
{
    long long deletions = 0;
    for (const auto &action : m_model->keptActions())
        deletions += SyncPlanText::deletes(action) ? 1 : 0;
    if (deletions > 0) {
        std::unique_ptr<QMessageBox> box(plainMessageBox(
            QMessageBox::Warning, tr("Sincronizza"),
            deletions == 1 ? tr("La sincronizzazione elimina un elemento.")
                           : tr("La sincronizzazione elimina %1 elementi.").arg(countText(deletions)),
            tr("Sul server si eliminano per sempre, sul computer vanno nel Cestino."), QMessageBox::NoButton, this));
        box->setObjectName(QStringLiteral("syncSheet.deleteQuestion"));
        QPushButton *go = box->addButton(tr("Sincronizza ed elimina"), QMessageBox::DestructiveRole);
        box->addButton(tr("Annulla"), QMessageBox::RejectRole);
        box->exec();
        // Any other way out of the question, Esc included, leaves the plan and its ticks on
        // screen.
        if (box->clickedButton() != go)
            return;
    }
    m_model->run();
}

// Brings the widgets in line with the model and may run at any change, even while the user is
// typing. For that reason the text and the number are set only when they differ.
void SyncSheet::refresh()
{
    const SyncSettings &settings = m_model->settings();
    const bool oneWay = settings.isOneWay();
    // The arrows are not checkable buttons, so their state is shown by weight and colour and also
    // kept in the "lit" property.
    auto lit = [](QToolButton *button, bool on) {
        QFont font = button->font();
        font.setPointSizeF(18);
        font.setBold(on);
        button->setFont(font);
        button->setStyleSheet(on ? QStringLiteral("color: %1;").arg(brandAccent.current().name())
                                 : QStringLiteral("color: rgba(128, 128, 128, 0.5);"));
        button->setProperty("lit", on);
    };
    lit(m_toComputer, settings.sendsToComputer());
    lit(m_toServer, settings.sendsToServer());
    // findData answers -1 for a value that has no item, and max then picks the first one.
    m_comparison->setCurrentIndex(std::max(0, m_comparison->findData(qText(rawValue(settings.comparisonValue())))));
    m_priority->setCurrentIndex(std::max(0, m_priority->findData(qText(rawValue(settings.priorityValue())))));
    // The two groups take turns: the choice of a winner shows for both directions, the rules about
    // the destination for a single one.
    m_priorityLabel->setVisible(!oneWay);
    m_priority->setVisible(!oneWay);
    m_skipNewer->setVisible(oneWay);
    m_skipNewer->setChecked(settings.skipNewer);
    m_deleteExtras->setVisible(oneWay);
    m_deleteExtras->setChecked(m_model->deleteExtras());
    m_skipMatching->setChecked(settings.skipMatching);
    // Setting the text again at each key would move the cursor to the end.
    if (m_excluded->text().toStdString() != settings.excluded)
        m_excluded->setText(qText(settings.excluded));
    m_excluded->setEnabled(settings.skipMatching);
    m_recentOnly->setChecked(settings.recentOnly);
    if (m_recentDays->value() != settings.recentDays)
        m_recentDays->setValue(int(settings.recentDays));
    m_recentDays->setEnabled(settings.recentOnly);
    m_days->setStyleSheet(settings.recentOnly ? QString()
                                              : QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    m_description->setText(m_model->planDescription());
    m_description->setStyleSheet(oneWay && m_model->deleteExtras()
                                     ? QStringLiteral("color: %1;").arg(EditorColors::orange.current().name())
                                     : QString());
    refreshPlan();
    const bool analysing = m_model->isAnalysing();
    m_spinner->setVisible(analysing);
    m_analysing->setVisible(analysing);
    // An empty plan counts as a plan: the run button replaces the other two, but canRun keeps it
    // disabled.
    const bool hasPlan = m_model->actions().has_value();
    m_simulate->setVisible(!hasPlan);
    m_sync->setVisible(!hasPlan);
    m_simulate->setEnabled(m_model->canAnalyse());
    m_sync->setEnabled(m_model->canAnalyse());
    m_runPlan->setVisible(hasPlan);
    m_runPlan->setDefault(hasPlan);
    m_runPlan->setText(m_model->runTitle());
    m_runPlan->setEnabled(m_model->canRun());
    m_error->setText(m_model->error() ? QStringLiteral("⚠ ") + *m_model->error() : QString());
    m_error->setVisible(m_model->error().has_value());
    // The larger height makes room for the summary and the list of the plan.
    setFixedHeight(hasPlan ? 720 : 600);
}

// Shows one of three states: nothing without a plan, the note about equal folders for an empty
// one, summary and list for the rest.
void SyncSheet::refreshPlan()
{
    const auto &actions = m_model->actions();
    std::vector<std::string> ids;
    if (actions)
        for (const auto &action : *actions)
            ids.push_back(action.id());
    m_equal->setVisible(actions && actions->empty());
    m_summary->setVisible(actions && !actions->empty());
    m_plan->setVisible(actions && !actions->empty());
    if (!actions || actions->empty()) {
        m_plan->clear();
        // Emptied along with the list, so that the next plan is filled in afresh even if it has
        // the same ids, since its sizes and reasons may differ.
        m_shownIDs.clear();
        return;
    }
    // Describes the whole plan, ticked or not; the partial choice shows in the title of the run
    // button.
    m_summary->setText(SyncPlanText::summary(*actions));
    // A tick comes back here from within itemChanged. The ids are unchanged then, so the rows are
    // kept; rebuilding them would delete the item whose signal is still being handled and lose the
    // scroll position.
    if (ids == m_shownIDs)
        return;
    m_shownIDs = ids;
    // Setting the text and the tick of a row would otherwise send itemChanged and call setChosen
    // for each one.
    const QSignalBlocker blocker(m_plan);
    m_plan->clear();
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const auto &action : *actions) {
        auto *item = new QTreeWidgetItem(m_plan);
        const bool removes = SyncPlanText::deletes(action);
        const bool up = action.kind == SyncAction::Kind::upload;
        const bool down = action.kind == SyncAction::Kind::download;
        // Deletion is tested first; "+ " is left for actions that are neither a deletion nor a
        // transfer.
        const QString symbol = removes ? QStringLiteral("🗑 ") : up ? QStringLiteral("↑ ") : down ? QStringLiteral("↓ ") : QStringLiteral("+ ");
        item->setText(0, symbol + qText(action.path));
        item->setFont(0, mono);
        item->setForeground(0, removes ? EditorColors::red.current() : palette().text().color());
        // The way back from the row to its action: the itemChanged handler passes this id to
        // setChosen.
        item->setData(0, Qt::UserRole, qText(action.id()));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, m_model->chosen().count(action.id()) ? Qt::Checked : Qt::Unchecked);
        item->setText(1, SyncPlanText::reason(action));
        // A size is given for transfers only; the other rows leave the column empty.
        if (up || down) {
            item->setText(2, qText(byteCountText(action.size)));
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        }
        for (int column = 1; column < 3; ++column)
            item->setForeground(column, secondaryText.current());
    }
}

} // namespace pelmar::app
