// The assistant's settings pane and its rows.
#include "app/assistant/assistant_settings_pane.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/assistant/local_models_model.h"
#include "app/assistant/ollama_watch.h"
#include "app/kit/elided_label.h"
#include "app/kit/notices.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "core/assistant/assistant_settings.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace fs = std::filesystem;

namespace {

QString sizeText(std::int64_t bytes) { return qText(LocalModelFit::sizeText(bytes)); }

// Secondary text; short figures beside others stay on one line.
QLabel *secondary(const QString &content, QWidget *parent, bool wrap = true)
{
    // The colour is resolved to a fixed name when the label is made, so a label keeps it until a
    // rebuild of the pane creates a new one.
    auto *label = plainLabel(content, parent);
    label->setWordWrap(wrap);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

QLabel *strong(const QString &content, QWidget *parent)
{
    auto *label = plainLabel(content, parent);
    // Only the weight changes, on a copy of the label's own font, so family and size stay those
    // the label already has.
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel *inUse(QWidget *parent)
{
    auto *label = new QLabel(QObject::tr("✓ In uso"), parent);
    label->setObjectName(QStringLiteral("inUse"));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(brandAccent.current().name()));
    return label;
}

QString homeAbbreviated(const fs::path &path)
{
    const QString shown = qText(path.string());
    const QString home = QDir::homePath();
    // A home of "/home/ada" turns "/home/ada/models" into "~/models" and leaves
    // "/home/adams/models" alone, because the match needs either the whole path or a slash right
    // after the home. An empty home or "/" is ruled out first, otherwise the abbreviation would
    // stand for nothing or for the root itself.
    if (!home.isEmpty() && home != QLatin1String("/") && (shown == home || shown.startsWith(home + QLatin1Char('/'))))
        return QStringLiteral("~") + shown.mid(home.size());
    return shown;
}

// The theme's symbol, or its name in words where the desktop has no such icon.
QToolButton *symbolButton(const QString &icon, const QString &help, const QString &name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    const QIcon symbol = themedIcon(icon, secondaryText.current());
    if (symbol.isNull())
        button->setText(name);
    else
        button->setIcon(symbol);
    button->setToolTip(help);
    // Set in both cases, so a button that shows just an icon still has a name for screen readers.
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    return button;
}

QGroupBox *section(const QString &title, QWidget *parent, const QString &name)
{
    auto *box = new QGroupBox(title, parent);
    box->setObjectName(QStringLiteral("assistant.section.") + name);
    // The layout installs itself on the box. Callers add their rows through box->layout(), and the
    // catalogue and the others section cast it to QVBoxLayout to add a header line, so the type
    // chosen here has to stay a QVBoxLayout.
    new QVBoxLayout(box);
    return box;
}

void revealFolder(const fs::path &folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(qText(folder.string())));
}

} // namespace

// The models object is held by reference and used up to the destructor, so it must outlive the
// pane. The first rebuild runs before any watch exists, so the Ollama row starts with its
// "checking" text.
AssistantSettingsPane::AssistantSettingsPane(LocalModelsModel &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_column(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("assistant.settings.pane"));
    m_column->setContentsMargins(12, 12, 12, 12);
    connect(&m_models, &LocalModelsModel::changed, this, &AssistantSettingsPane::sync);
    // The observer can be called from whichever thread changed a setting, while widgets may be
    // touched on the pane's own thread alone. A change made on that thread syncs at once; one made
    // elsewhere is queued to it, and Qt drops the queued call if the pane is destroyed first. Keys
    // outside "assistant." are ignored.
    m_settingsObserver = m_models.settings().observe("", [this](const std::string &key) {
        if (!key.starts_with("assistant."))
            return;
        if (QThread::currentThread() == thread())
            sync();
        else
            QMetaObject::invokeMethod(this, &AssistantSettingsPane::sync, Qt::QueuedConnection);
    });
    rebuild();
}

// The observer's lambda captures this, so it has to be removed before the pane goes; a later
// settings change would otherwise call into a destroyed object.
AssistantSettingsPane::~AssistantSettingsPane() { m_models.settings().removeObserver(m_settingsObserver); }

void AssistantSettingsPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The Ollama server is watched only while the pane is on screen.
    if (!m_watch) {
        // A show event can also arrive for a pane that already has its watch, for example when the
        // window is restored; the null check keeps a second one from being created and the first
        // from being lost.
        m_watch = new OllamaWatch(m_models.settings(), this);
        connect(m_watch, &OllamaWatch::changed, this, &AssistantSettingsPane::sync);
    }
    m_models.refresh();
    // Called whether or not the refresh reported a change. If nothing the sections depend on is
    // different, this costs one key comparison and an update of the progress lines.
    sync();
}

// Makes an engine's whole row clickable. The filter sits on the row widget, which receives
// releases that its labels leave unhandled; the radio button and the pickers handle their own
// clicks. The engine comes from the row's "engineKind" property, which engineSection sets just on
// the rows that can be chosen.
bool AssistantSettingsPane::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        if (const auto kind = assistantEngineKind(watched->property("engineKind").toString().toStdString())) {
            // Changing the engine may rebuild the pane while this row is still delivering its
            // event. That works because rebuild defers the deletion of the old content, so the
            // watched row outlives this call.
            AssistantSettings(m_models.settings(), &m_models.engine()).setEngine(*kind);
            return true;
        }
    return QWidget::eventFilter(watched, event);
}

void AssistantSettingsPane::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The key of the built content is left as it is. After this the Ollama part of structureKey
    // falls back to its "no status" marker, so the next sync sees a difference if a status was on
    // display, and the pane does not go on showing an old answer as current.
    delete m_watch;
    m_watch = nullptr;
}

QString AssistantSettingsPane::remainingText(std::optional<double> seconds)
{
    if (!seconds)
        return tr("Avvio del download…");
    // Fractions of a second are cut off and a negative estimate counts as zero, so 59.9 gives "0
    // min 59 s" and -3 gives "0 min 0 s".
    const auto total = static_cast<long long>(std::max(0.0, *seconds));
    QString amount;
    // Two neighbouring units are shown, the larger one chosen by size: 90061 s is 1 day and 3661 s
    // over, so "1 g 1 h"; 3900 s gives "1 h 5 min"; 125 s gives "2 min 5 s". The lower unit is
    // truncated, not rounded.
    if (total >= 86400)
        amount = tr("%1 g %2 h").arg(total / 86400).arg(total % 86400 / 3600);
    else if (total >= 3600)
        amount = tr("%1 h %2 min").arg(total / 3600).arg(total % 3600 / 60);
    else
        amount = tr("%1 min %2 s").arg(total / 60).arg(total % 60);
    return tr("circa %1 alla fine").arg(amount);
}

// Builds a fingerprint of the state that decides which widgets the sections contain. Whatever a
// section starts to depend on has to be added here too, or sync will find the key unchanged and
// leave the old widgets standing. Received bytes and remaining time are left out on purpose of the
// design: with them each step of a download would rebuild the pane and close an open picker.
QString AssistantSettingsPane::structureKey() const
{
    const AssistantSettings settings(m_models.settings(), &m_models.engine());
    QStringList parts;
    parts << qText(std::string(rawValue(settings.engine()))) << qText(settings.localModel().value_or(""))
          << qText(settings.ollamaModel().value_or("")) << qText(m_models.store().modelsFolder().string())
          << QString::number(m_models.memory());
    for (const auto &[id, model] : m_models.list().installed)
        parts << qText(id) << QString::number(model.bytes);
    // The prefixes keep the same id apart in different lists. A model that goes from downloading
    // to interrupted changes "d:x" into "i:x" plus its reason, and one that is merely found
    // elsewhere does not look installed.
    for (const auto &model : m_models.list().elsewhere)
        parts << QStringLiteral("e:") + qText(model.id);
    for (const auto &[id, why] : m_models.list().unsupported)
        parts << QStringLiteral("u:") + qText(id);
    for (const auto &[id, download] : m_models.downloads())
        parts << QStringLiteral("d:") + qText(id);
    for (const auto &[id, why] : m_models.interrupted())
        parts << QStringLiteral("i:") + qText(id) + why;
    for (const auto &id : m_models.moving())
        parts << QStringLiteral("m:") + qText(id);
    for (const auto &[id, why] : m_models.moveProblems())
        parts << QStringLiteral("p:") + qText(id) + why;
    // One entry per catalogue model, empty when there is no problem, so the position tells which
    // model a problem belongs to and a problem that moves from one model to another changes the
    // key.
    for (const auto &model : LocalModel::catalogue())
        parts << m_models.downloadProblem(model).value_or(QString());
    // Until the watch has a first status, and while there is no watch, a fixed marker stands in
    // its place. The first answer therefore always alters the key and replaces the "checking" text
    // in the engine row.
    if (m_watch && m_watch->status()) {
        parts << m_watch->statusText();
        for (const auto &model : m_watch->status()->models)
            parts << qText(model.name);
    } else {
        parts << QStringLiteral("ollama?");
    }
    // The separator is a control character that names and paths are not expected to contain, so
    // the parts "ab", "c" and "a", "bc" give different keys.
    return parts.join(QChar(0x1F));
}

// Signals from the models and the watch, the settings observer and the handlers below all lead
// here, and one action may call it more than once. That is harmless: the first call rebuilds and
// stores the new key, the next finds it equal.
void AssistantSettingsPane::sync()
{
    if (structureKey() != m_builtKey)
        rebuild();
    else
        updateProgress();
}

void AssistantSettingsPane::rebuild()
{
    // The map holds bare pointers to bars and labels inside the old content. It is emptied before
    // that content goes, so updateProgress cannot reach deleted widgets; downloadProgress fills it
    // again for the new ones.
    m_progress.clear();
    if (m_content) {
        // A button of the old content may be the one whose click led here: it goes later, but
        // out of the pane at once, so that nothing finds it any more.
        m_content->hide();
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    // The section builders take m_content as the parent of their boxes, so it has to point to the
    // new widget before the first of them is called.
    m_content = new QWidget(this);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(engineSection());
    column->addWidget(folderSection());
    column->addWidget(catalogueSection());
    // These builders return null when they have nothing to list, and the section is then left out
    // altogether. The order in the braces is the order on screen.
    for (QWidget *optional : {othersSection(), elsewhereSection(), outdatedSection()})
        if (optional)
            column->addWidget(optional);
    column->addStretch();
    m_column->addWidget(m_content);
    // Shown now: a layout shows a child added to a visible pane only on a later turn of the event
    // loop, and a paint in between (a rebuild as Ollama's status arrives) showed an empty pane.
    m_content->show();
    // Stored so that the next sync can compare against what has just been built. The update that
    // follows gives new progress rows their first figures, since downloadProgress creates them
    // with empty labels.
    m_builtKey = structureKey();
    updateProgress();
}

QWidget *AssistantSettingsPane::engineSection()
{
    auto *box = section(tr("Modello dell'Assistente"), m_content, QStringLiteral("engines"));
    const AssistantSettings settings(m_models.settings(), &m_models.engine());
    const auto chosen = settings.engine();
    const auto usable = m_models.usable();

    // Adds one engine's row to the box. A problem changes four things together: the row gets no
    // click filter, its radio button is disabled, an info button explains the reason, and the
    // texts are dimmed. The accessory, a model picker or null, is not affected by it.
    const auto row = [&](AssistantEngineKind kind, const QString &title, const QString &detail,
                         const std::optional<QString> &problem, QWidget *accessory) {
        auto *line = new QWidget(box);
        line->setObjectName(QStringLiteral("assistant.engineRow.") + qText(std::string(rawValue(kind))));
        auto *layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 4, 0, 4);
        // The whole row is the tap target, unless the engine cannot answer.
        if (!problem) {
            line->setProperty("engineKind", qText(std::string(rawValue(kind))));
            line->installEventFilter(this);
        }
        auto *radio = new QRadioButton(line);
        radio->setFixedSize(radio->sizeHint());
        radio->setObjectName(QStringLiteral("assistant.engine.") + qText(std::string(rawValue(kind))));
        radio->setAccessibleName(title);
        // Each radio button has its own row as parent, so Qt's automatic exclusivity, which works
        // among siblings, does not link the rows. They agree because each one is set here from the
        // same stored engine whenever the pane is rebuilt.
        radio->setChecked(chosen == kind);
        radio->setEnabled(!problem);
        connect(radio, &QRadioButton::clicked, this, [this, kind] {
            AssistantSettings(m_models.settings(), &m_models.engine()).setEngine(kind);
        });
        layout->addWidget(radio, 0, Qt::AlignTop);
        auto *texts = new QWidget(line);
        auto *textColumn = new QVBoxLayout(texts);
        textColumn->setContentsMargins(0, 0, 0, 0);
        auto *titleLine = new QHBoxLayout;
        titleLine->addWidget(strong(title, texts));
        if (problem) {
            auto *why = new InfoButton(tr("Perché non è disponibile"), *problem, texts);
            why->setObjectName(radio->objectName() + QStringLiteral(".why"));
            titleLine->addWidget(why);
        }
        titleLine->addStretch();
        textColumn->addLayout(titleLine);
        textColumn->addWidget(secondary(detail, texts));
        if (problem) {
            // Dimmed, as the row cannot be chosen.
            auto *effect = new QGraphicsOpacityEffect(texts);
            // The effect covers everything inside texts, the info button included, but only its
            // look: the button still works. The radio button and the picker are outside and keep
            // full opacity.
            effect->setOpacity(0.55);
            texts->setGraphicsEffect(effect);
        }
        layout->addWidget(texts, 1);
        if (accessory)
            layout->addWidget(accessory, 0, Qt::AlignTop);
        box->layout()->addWidget(line);
    };

    // A problem text is passed here unconditionally, so this row is always shown dimmed with its
    // explanation and cannot be selected.
    row(AssistantEngineKind::apple, tr("Modello di sistema"),
        tr("Integrato nel sistema, nessun download. Va bene per query semplici; per quelle complesse meglio un modello "
           "più grande."),
        qText(std::string(systemModelProblem)), nullptr);

    QWidget *ollamaPicker = nullptr;
    // Stands as the problem until a status has arrived, which keeps the row from being chosen
    // before it is known whether Ollama answers. A status then clears it or replaces it with its
    // own problem.
    std::optional<QString> ollamaProblem = tr("Controllo di Ollama in corso…");
    if (m_watch && m_watch->status()) {
        const auto &status = *m_watch->status();
        ollamaProblem.reset();
        if (auto problem = status.problem())
            ollamaProblem = qText(*problem);
        // The picker depends on a running server that has models, not on the absence of a problem.
        // A row that cannot be chosen yet can thus still offer the list from which to pick a
        // model.
        if (status.running && !status.models.empty()) {
            auto *combo = new QComboBox(box);
            combo->setObjectName(QStringLiteral("assistant.ollamaPicker"));
            for (const auto &model : status.models)
                combo->addItem(qText(model.name) + QStringLiteral(" · ") + sizeText(model.size), qText(model.name));
            // The stored name is matched against the item data, which is the bare name without the
            // size. If that model is no longer in the list, findData returns -1 and the picker
            // shows no selection instead of a wrong one.
            combo->setCurrentIndex(combo->findData(qText(settings.ollamaModel().value_or(""))));
            // The activated signal comes from a choice by the user and not from setCurrentIndex,
            // so building the picker never writes a setting.
            connect(combo, &QComboBox::activated, this, [this, combo](int index) {
                AssistantSettings(m_models.settings()).setOllamaModel(combo->itemData(index).toString().toStdString());
            });
            ollamaPicker = combo;
        }
    }
    row(AssistantEngineKind::ollama, tr("Ollama"), tr("Usa un modello che hai già in Ollama, se è avviato."),
        ollamaProblem, ollamaPicker);

    QWidget *localPicker = nullptr;
    std::optional<QString> localProblem;
    if (usable.empty()) {
        localProblem = tr("Non hai ancora scaricato un modello: scegline uno qui sotto (Pelmar ne consiglia uno adatto a "
                          "questo computer) e premi Scarica.");
    } else {
        auto *combo = new QComboBox(box);
        combo->setObjectName(QStringLiteral("assistant.localPicker"));
        const auto current = settings.localModel();
        // Tells whether the stored model is among the usable ones. If it is not, an extra first
        // item asks for a choice. With usable models a and b, a stored "c" gives the items prompt,
        // a, b with index 0; a stored "b" gives a, b with index 1.
        bool known = false;
        for (const auto &model : usable)
            known = known || (current && model.id == *current);
        if (!known)
            combo->addItem(tr("Scegli un modello"), QString());
        for (const auto &model : usable) {
            QString label = qText(model.name);
            if (model.source == InstalledModel::Source::own)
                label += tr(" (tuo)");
            else if (model.source == InstalledModel::Source::lmStudio)
                label += tr(" (LM Studio)");
            combo->addItem(label, qText(model.id));
        }
        combo->setCurrentIndex(known ? combo->findData(qText(*current)) : 0);
        connect(combo, &QComboBox::activated, this, [this, combo](int index) {
            const auto id = combo->itemData(index).toString().toStdString();
            // The prompt item carries an empty id, which is turned into "no model" so that an
            // empty string is not saved as if it named one.
            AssistantSettings(m_models.settings()).setLocalModel(id.empty() ? std::nullopt : std::optional(id));
        });
        localPicker = combo;
    }
    row(AssistantEngineKind::local, tr("Modello sul computer (llama.cpp)"),
        tr("Un modello della lista qui sotto o uno GGUF che hai già, usato senza connessione."), localProblem,
        localPicker);

    auto *footer = secondary(tr("Tutti e tre funzionano su questo computer: l'Assistente vede i nomi di tabelle e "
                                "colonne, mai i dati, e niente esce dal computer."),
                             box);
    box->layout()->addWidget(footer);
    return box;
}

QWidget *AssistantSettingsPane::folderSection()
{
    auto *box = section(tr("Cartella dei modelli"), m_content, QStringLiteral("folder"));
    const bool busy = !m_models.downloads().empty();
    // The button handlers below capture this copy, so they show the folder as it was when the
    // section was built; a change of folder alters structureKey and brings a new section.
    const auto folder = m_models.store().modelsFolder();
    auto *line = new QWidget(box);
    auto *layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *path = new ElidedLabel(homeAbbreviated(folder), line);
    path->setObjectName(QStringLiteral("assistant.folder.path"));
    path->setElideMode(Qt::ElideMiddle);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(path, 1);
    layout->addWidget(new InfoButton(
        tr("Cartella dei modelli"),
        tr("Pelmar scarica qui i modelli della lista e usa anche quelli GGUF che ci metti tu (una cartella per modello, "
           "con il file .gguf). Se cambi cartella, i modelli di quella vecchia restano dove sono e compaiono sotto con "
           "Sposta. Durante un download la cartella non si cambia."),
        line));
    auto *reveal = new QPushButton(tr("Mostra nella cartella"), line);
    reveal->setObjectName(QStringLiteral("assistant.folder.reveal"));
    // The folder may not exist yet, so it is created before it is opened. The result is not
    // examined: the desktop is asked to open the folder in either case.
    connect(reveal, &QPushButton::clicked, this, [folder] {
        (void)AppPaths::createFolder(folder);
        revealFolder(folder);
    });
    layout->addWidget(reveal);
    auto *choose = new QPushButton(tr("Scegli"), line);
    choose->setObjectName(QStringLiteral("assistant.folder.choose"));
    connect(choose, &QPushButton::clicked, this, [this, folder] {
        QFileDialog dialog(window(), tr("Dove Pelmar scarica i modelli dell'Assistente e cerca quelli GGUF che hai già."),
                           qText(folder.string()));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setLabelText(QFileDialog::Accept, tr("Usa questa cartella"));
        // The dialog runs its own event loop, so a download may begin while it is open. The
        // downloads are therefore checked again after it closes, and a choice made in the meantime
        // is dropped.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || !m_models.downloads().empty())
            return;
        m_models.store().setModelsFolder(dialog.selectedFiles().front().toStdString());
        // The lists still describe the previous folder at this point. They are refreshed first, so
        // that sync compares and builds from the contents of the new one.
        m_models.refresh();
        sync();
    });
    layout->addWidget(choose);
    // Disabling the line disables all it contains, so during a download the button that shows the
    // folder is off as well as the one that chooses it.
    line->setEnabled(!busy);
    box->layout()->addWidget(line);
    // Both paths are normalised as text, so "/data/x/../models" counts as "/data/models" and no
    // pointless reset button appears. The disk is not consulted, so a symbolic link to the default
    // folder counts as a different one.
    if (!(fs::path(folder).lexically_normal() == m_models.store().defaultFolder().lexically_normal())) {
        auto *reset = new QPushButton(tr("Torna alla cartella predefinita"), box);
        reset->setObjectName(QStringLiteral("assistant.folder.reset"));
        reset->setEnabled(!busy);
        connect(reset, &QPushButton::clicked, this, [this] {
            // Checked at the click as well, because the button's enabled state dates from the last
            // rebuild.
            if (!m_models.downloads().empty())
                return;
            m_models.store().setModelsFolder(m_models.store().defaultFolder());
            m_models.refresh();
            sync();
        });
        box->layout()->addWidget(reset);
    }
    return box;
}

QWidget *AssistantSettingsPane::downloadProgress(const std::string &id, QWidget *parent)
{
    auto *column = new QWidget(parent);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 2, 0, 2);
    auto *bar = new QProgressBar(column);
    bar->setObjectName(QStringLiteral("assistant.progress"));
    // A thousand steps instead of a hundred let the bar move visibly on files of many gigabytes.
    // updateProgress scales to this same range, so the two must change together.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setStyleSheet(QStringLiteral("QProgressBar::chunk { background: %1; }").arg(brandAccent.current().name()));
    layout->addWidget(bar);
    auto *numbers = new QHBoxLayout;
    auto *amounts = secondary(QString(), column, false);
    amounts->setObjectName(QStringLiteral("assistant.progress.amounts"));
    auto *remaining = secondary(QString(), column, false);
    remaining->setObjectName(QStringLiteral("assistant.progress.remaining"));
    numbers->addWidget(amounts);
    numbers->addStretch();
    numbers->addWidget(remaining);
    layout->addLayout(numbers);
    layout->addWidget(secondary(
        tr("Puoi chiudere le Impostazioni: il download continua e Pelmar ti avvisa quando è pronto."), column));
    // The widgets belong to column and live as long as the current content; the map just refers to
    // them. Call this during a rebuild only, after the map has been cleared.
    m_progress[id] = {bar, amounts, remaining};
    return column;
}

void AssistantSettingsPane::updateProgress()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto &[id, widgets] : m_progress) {
        const auto found = m_models.downloads().find(id);
        // The row may outlast its download for a moment. Such an entry is skipped here, since the
        // missing id also changes structureKey and the next sync rebuilds the row.
        if (found == m_models.downloads().end())
            continue;
        const auto &download = found->second;
        // A total not yet known, below 1, counts as no progress and avoids a division by zero, and
        // receiving more than announced stays at a full bar. 750 of 3000 bytes give 0.25 and so a
        // bar value of 250.
        const double fraction = download.total < 1 ? 0.0 : std::min(1.0, double(download.received) / double(download.total));
        widgets.bar->setValue(static_cast<int>(fraction * 1000));
        widgets.amounts->setText(tr("%1 di %2").arg(sizeText(download.received), sizeText(download.total)));
        widgets.remaining->setText(remainingText(download.remaining(now)));
    }
}

QWidget *AssistantSettingsPane::moveButton(const InstalledModel &model, QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    // While a move is running there is a label and no button, so the same move cannot be started
    // twice from here. After a failed one the reason appears beside the button, which stays
    // available for another try.
    if (m_models.moving().contains(model.id)) {
        layout->addWidget(secondary(tr("Spostamento…"), holder));
        return holder;
    }
    if (const auto problem = m_models.moveProblems().find(model.id); problem != m_models.moveProblems().end())
        layout->addWidget(new InfoButton(tr("Non si è spostato"), problem->second, holder));
    auto *move = new QPushButton(tr("Sposta qui"), holder);
    move->setObjectName(QStringLiteral("assistant.move"));
    move->setToolTip(tr("Sposta il modello nella cartella dei modelli attuale"));
    // The model is captured by value. The caller's object comes from a list, or a local copy of
    // one, that may be gone by the time the button is clicked.
    connect(move, &QPushButton::clicked, this, [this, model] { m_models.move(model); });
    layout->addWidget(move);
    return holder;
}

QWidget *AssistantSettingsPane::catalogueSection()
{
    auto *box = section(QString(), m_content, QStringLiteral("catalogue"));
    auto *header = new QHBoxLayout;
    header->addWidget(strong(tr("Modelli da scaricare"), box));
    header->addStretch();
    header->addWidget(
        secondary(tr("Questo computer: %1 di memoria").arg(qText(LocalModelFit::gigabytes(m_models.memory()))), box, false));
    header->addWidget(new InfoButton(
        tr("Quali modelli puoi scaricare"),
        tr("Pelmar propone solo modelli che stanno comodi nella metà della memoria di questo computer (%1): il resto "
           "serve al sistema, alle altre app e ai database. Quelli più grandi restano disattivati. «Consigliato» è il "
           "più capace tra quelli che ci stanno.")
            .arg(qText(LocalModelFit::gigabytes(m_models.memory() / 2))),
        box));
    static_cast<QVBoxLayout *>(box->layout())->addLayout(header);

    const auto recommended = m_models.recommended();
    const auto catalogue = LocalModel::catalogue();
    for (std::size_t index = 0; index < catalogue.size(); ++index) {
        const auto &model = catalogue[index];
        // Rows are named by their position in the catalogue, and badges and buttons add a suffix,
        // such as "assistant.catalogue.0.download". Reordering the catalogue moves these names to
        // other models.
        const auto name = QStringLiteral("assistant.catalogue.%1").arg(index);
        const auto memoryProblem = LocalModelFit::memoryProblem(model.bytes, m_models.memory());
        auto *row = new QWidget(box);
        row->setObjectName(name);
        auto *rows = new QVBoxLayout(row);
        rows->setContentsMargins(0, 2, 0, 2);
        auto *titleLine = new QHBoxLayout;
        titleLine->addWidget(strong(qText(model.name), row));
        if (recommended && recommended->id == model.id) {
            auto *badge = new QLabel(tr("Consigliato"), row);
            badge->setObjectName(name + QStringLiteral(".recommended"));
            QColor fill = brandAccent.current();
            fill.setAlphaF(0.15);
            // The fill is written with its alpha, as #AARRGGBB. The plain colour name would drop
            // the 0.15 and give a solid background in the same colour as the text.
            badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 7px; padding: 1px 6px; "
                                                "font-weight: bold; }")
                                     .arg(brandAccent.current().name(), fill.name(QColor::HexArgb)));
            titleLine->addWidget(badge);
        }
        if (memoryProblem)
            titleLine->addWidget(new InfoButton(tr("Troppo grande per questo computer"), qText(*memoryProblem), row));
        titleLine->addStretch();
        titleLine->addWidget(secondary(sizeText(model.bytes), row, false));

        const auto installed = m_models.list().installed.find(model.id);
        // Points into the current list, so it is good just for this pass; moveButton copies the
        // model before it puts it in a handler.
        const InstalledModel *elsewhere = m_models.list().elsewhereModel(model.id);
        const auto button = [&](const QString &label, const QString &suffix) {
            auto *b = new QPushButton(label, row);
            b->setObjectName(name + QStringLiteral(".") + suffix);
            titleLine->addWidget(b);
            return b;
        };
        const auto deleteButton = [&](const InstalledModel &record) {
            auto *trash = symbolButton(QStringLiteral("user-trash"), tr("Elimina il modello da questo computer"), tr("Elimina"), row);
            trash->setObjectName(name + QStringLiteral(".delete"));
            connect(trash, &QToolButton::clicked, this, [this, record] { confirmDelete(record); });
            titleLine->addWidget(trash);
        };
        // The first state that applies decides the buttons: installed, found elsewhere,
        // downloading, interrupted, then not downloaded. A model that is installed here and also
        // lies in another folder is therefore treated as installed and offers no move.
        if (installed != m_models.list().installed.end()) {
            if (m_models.isInUse(model.id))
                titleLine->addWidget(inUse(row));
            else
                connect(button(tr("Usa"), QStringLiteral("use")), &QPushButton::clicked, this,
                        [this, id = model.id] { m_models.use(id); });
            deleteButton(installed->second);
        } else if (elsewhere) {
            titleLine->addWidget(moveButton(*elsewhere, row));
        } else if (m_models.downloads().contains(model.id)) {
            connect(button(tr("Annulla"), QStringLiteral("cancel")), &QPushButton::clicked, this,
                    [this, id = model.id] { m_models.cancelDownload(id); });
        } else if (m_models.interrupted().contains(model.id)) {
            // Resuming goes through the same call as a first download, and the trash button next
            // to it uses the same call as cancelling a running one.
            connect(button(tr("Riprendi"), QStringLiteral("resume")), &QPushButton::clicked, this,
                    [this, model] { m_models.download(model); });
            auto *trash = symbolButton(QStringLiteral("user-trash"), tr("Elimina i file scaricati finora"), tr("Elimina"), row);
            trash->setObjectName(name + QStringLiteral(".discard"));
            connect(trash, &QToolButton::clicked, this, [this, id = model.id] { m_models.cancelDownload(id); });
            titleLine->addWidget(trash);
        } else {
            const auto problem = m_models.downloadProblem(model);
            auto *download = button(tr("Scarica"), QStringLiteral("download"));
            download->setEnabled(!problem);
            connect(download, &QPushButton::clicked, this, [this, model] { m_models.download(model); });
            // A model too big for the memory already has an info button after its name, so a
            // second one is added here only for other problems. The download button is disabled in
            // both cases.
            if (problem && !memoryProblem)
                titleLine->addWidget(new InfoButton(std::nullopt, *problem, row));
        }
        rows->addLayout(titleLine);
        rows->addWidget(secondary(qText(model.summary), row));
        // Placed under the summary, at most one of the two: a running download shows its progress,
        // and the reason for an earlier interruption appears only when none is running.
        if (m_models.downloads().contains(model.id)) {
            rows->addWidget(downloadProgress(model.id, row));
        } else if (const auto why = m_models.interrupted().find(model.id); why != m_models.interrupted().end()) {
            auto *line = plainLabel(QStringLiteral("⚠ ") + why->second, row);
            line->setObjectName(name + QStringLiteral(".interrupted"));
            line->setWordWrap(true);
            line->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
            rows->addWidget(line);
        }
        if (memoryProblem) {
            auto *effect = new QGraphicsOpacityEffect(row);
            // This dims the whole row, buttons included, but disables nothing. A model that is too
            // big yet already installed can still be deleted from here.
            effect->setOpacity(0.55);
            row->setGraphicsEffect(effect);
        }
        box->layout()->addWidget(row);
    }
    return box;
}

QWidget *AssistantSettingsPane::othersSection()
{
    const auto others = m_models.list().others();
    if (others.empty())
        return nullptr;
    auto *box = section(QString(), m_content, QStringLiteral("others"));
    auto *header = new QHBoxLayout;
    header->addWidget(strong(tr("Altri modelli GGUF su questo computer"), box));
    header->addWidget(new InfoButton(
        std::nullopt,
        tr("Modelli in formato GGUF che Pelmar ha trovato nella cartella dei modelli (messi da te) o in quella di LM "
           "Studio. Si usano dove sono: Pelmar non li sposta e non li elimina."),
        box));
    header->addStretch();
    static_cast<QVBoxLayout *>(box->layout())->addLayout(header);
    for (const auto &model : others) {
        auto *row = new QWidget(box);
        row->setObjectName(QStringLiteral("assistant.other"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        // Decides the rest of the row: with a problem the texts are dimmed and neither the "in
        // use" mark nor the use button is added. Size and the button that shows the folder remain,
        // so the user can still find the file.
        const auto problem = m_models.list().problem(model, m_models.memory());
        auto *texts = new QWidget(row);
        auto *column = new QVBoxLayout(texts);
        column->setContentsMargins(0, 0, 0, 0);
        auto *titleLine = new QHBoxLayout;
        titleLine->addWidget(strong(qText(model.name), texts));
        if (problem)
            titleLine->addWidget(new InfoButton(tr("Perché non è disponibile"), qText(*problem), texts));
        titleLine->addStretch();
        column->addLayout(titleLine);
        column->addWidget(secondary(model.source == InstalledModel::Source::lmStudio ? tr("Da LM Studio")
                                                                                     : tr("Nella cartella dei modelli"),
                                    texts));
        if (problem) {
            auto *effect = new QGraphicsOpacityEffect(texts);
            effect->setOpacity(0.55);
            texts->setGraphicsEffect(effect);
        }
        layout->addWidget(texts, 1);
        layout->addWidget(secondary(sizeText(model.bytes), row, false));
        if (!problem) {
            if (m_models.isInUse(model.id)) {
                layout->addWidget(inUse(row));
            } else {
                auto *use = new QPushButton(tr("Usa"), row);
                use->setObjectName(QStringLiteral("assistant.other.use"));
                connect(use, &QPushButton::clicked, this, [this, id = model.id] { m_models.use(id); });
                layout->addWidget(use);
            }
        }
        auto *reveal = symbolButton(QStringLiteral("folder-open"), tr("Mostra nella cartella"), tr("Mostra nella cartella"), row);
        // The folder is copied into the handler, because the loop's model is gone once the section
        // has been built.
        connect(reveal, &QToolButton::clicked, this, [folder = model.folder] { revealFolder(folder); });
        layout->addWidget(reveal);
        box->layout()->addWidget(row);
    }
    return box;
}

QWidget *AssistantSettingsPane::elsewhereSection()
{
    std::vector<InstalledModel> models;
    // Models that are in the catalogue already have their move button in their catalogue row.
    // Leaving them out here keeps them from appearing twice.
    for (const auto &model : m_models.list().elsewhere)
        if (!LocalModel::catalogueEntry(model.id))
            models.push_back(model);
    if (models.empty())
        return nullptr;
    auto *box = section(tr("In un'altra cartella"), m_content, QStringLiteral("elsewhere"));
    for (const auto &model : models) {
        auto *row = new QWidget(box);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto *texts = new QVBoxLayout;
        texts->addWidget(strong(qText(model.name), row));
        // The parent is shown because model.folder is the model's own folder: "/home/ada/old/m1"
        // appears as "~/old", the models folder it was left in.
        auto *where = new ElidedLabel(homeAbbreviated(model.folder.parent_path()), row);
        where->setElideMode(Qt::ElideMiddle);
        where->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
        texts->addWidget(where);
        layout->addLayout(texts, 1);
        layout->addWidget(secondary(sizeText(model.bytes), row, false));
        layout->addWidget(moveButton(model, row));
        box->layout()->addWidget(row);
    }
    box->layout()->addWidget(
        secondary(tr("Sono nella cartella dei modelli usata prima. Sposta li porta in quella attuale."), box));
    return box;
}

QWidget *AssistantSettingsPane::outdatedSection()
{
    const auto outdated = m_models.list().outdated();
    if (outdated.empty())
        return nullptr;
    auto *box = section(tr("Non più proposti"), m_content, QStringLiteral("outdated"));
    for (const auto &model : outdated) {
        auto *row = new QWidget(box);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto *texts = new QVBoxLayout;
        texts->addWidget(strong(qText(model.name), row));
        texts->addWidget(secondary(tr("Funziona ancora, ma la lista ora ha modelli migliori: eliminalo e scaricane uno "
                                      "di quelli sopra."),
                                   row));
        layout->addLayout(texts, 1);
        layout->addWidget(secondary(sizeText(model.bytes), row, false));
        auto *remove = new QPushButton(tr("Elimina"), row);
        remove->setObjectName(QStringLiteral("assistant.outdated.delete"));
        // The model is captured by value, so the confirmation still has its name, size and id if
        // the lists change while the question is open.
        connect(remove, &QPushButton::clicked, this, [this, model] { confirmDelete(model); });
        layout->addWidget(remove);
        box->layout()->addWidget(row);
    }
    return box;
}

void AssistantSettingsPane::confirmDelete(const InstalledModel &model)
{
    QMessageBox box(QMessageBox::Warning, tr("Eliminare"), QString(), QMessageBox::NoButton, window());
    box.setObjectName(QStringLiteral("assistant.deleteConfirm"));
    // The name is put into the text, and a message box would otherwise guess the format and could
    // render a name with tags as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setText(tr("Eliminare %1?").arg(qText(model.name)));
    setPlainInformativeText(&box, tr("Libera %1 sul disco. Potrai scaricarlo di nuovo.").arg(sizeText(model.bytes)));
    QPushButton *confirm = box.addButton(tr("Elimina"), QMessageBox::DestructiveRole);
    box.addButton(tr("Annulla"), QMessageBox::RejectRole);
    box.exec();
    // Deletion needs a click on this very button. Cancel, Escape or closing the window leave
    // another button or none as the clicked one, and nothing is deleted.
    if (box.clickedButton() == confirm)
        m_models.deleteModel(model.id);
}

} // namespace pelmar::app
