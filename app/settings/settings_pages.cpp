// Forms of the settings pages.
#include "app/settings/settings_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "app/monitor/monitor_center.h"
#include "app/settings/appearance_picker.h"
#include "app/settings/cloud_sync_status.h"
#include "app/sync/store_location_picker.h"
#include "app/settings/command_line_installer.h"
#include "app/settings/settings_pages_model.h"
#include "app/kit/about_model.h"
#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("Settings", text);
}

// Captions carry states, problems and server answers: shown as they are.
QLabel *caption(const QString &text, QWidget *parent, bool warning = false)
{
    QLabel *label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(warning ? EditorColors::red.current().name()
                                                                    : secondaryText.current().name()));
    return label;
}

// Runs `update` now and again at every change of the model, while `receiver` lives.
template <typename Update> void follow(SettingsPagesModel &model, QObject *receiver, Update update)
{
    update();
    QObject::connect(&model, &SettingsPagesModel::changed, receiver, update);
}

// A check box bound to a Boolean key.
QCheckBox *toggle(SettingsPagesModel &model, const std::string &key, bool fallback, const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(QStringLiteral("settings.") + QString::fromStdString(key));
    follow(model, box, [&model, box, key, fallback] {
        const QSignalBlocker block(box);
        box->setChecked(model.boolean(key, fallback));
    });
    QObject::connect(box, &QCheckBox::toggled, box, [&model, key](bool on) { model.set(key, on); });
    return box;
}

// A combo box of whole-number options bound to an integer key; another stored value marks nothing.
QComboBox *numberPicker(SettingsPagesModel &model, const std::string &key, long long fallback, const std::vector<int> &options,
                        const std::function<QString(int)> &label, QWidget *parent)
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("settings.") + QString::fromStdString(key));
    for (const int option : options)
        combo->addItem(label(option), option);
    follow(model, combo, [&model, combo, key, fallback] {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(combo->findData(static_cast<int>(model.integer(key, fallback))));
    });
    QObject::connect(combo, &QComboBox::activated, combo,
                     [&model, combo, key](int index) { model.setInteger(key, combo->itemData(index).toInt()); });
    return combo;
}

QComboBox *textPicker(SettingsPagesModel &model, const std::string &key, const QString &fallback,
                      const std::vector<std::pair<QString, QString>> &options, QWidget *parent,
                      std::function<void(const QString &)> write = {})
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("settings.") + QString::fromStdString(key));
    for (const auto &[value, label] : options)
        combo->addItem(label, value);
    follow(model, combo, [&model, combo, key, fallback] {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(combo->findData(model.text(key, fallback)));
    });
    QObject::connect(combo, &QComboBox::activated, combo, [&model, combo, key, write](int index) {
        const QString value = combo->itemData(index).toString();
        if (write)
            write(value);
        else
            model.setText(key, value);
    });
    return combo;
}

QLineEdit *textField(SettingsPagesModel &model, const std::string &key, const QString &placeholder, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("settings.") + QString::fromStdString(key));
    field->setPlaceholderText(placeholder);
    field->setText(model.text(key));
    QObject::connect(field, &QLineEdit::textEdited, field, [&model, key](const QString &text) { model.setText(key, text); });
    QObject::connect(&model, &SettingsPagesModel::changed, field, [&model, field, key] {
        if (!field->hasFocus() && field->text() != model.text(key))
            field->setText(model.text(key));
    });
    return field;
}

QWidget *general(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *appearanceBox = new QGroupBox(page);
    auto *appearanceRow = new QHBoxLayout(appearanceBox);
    appearanceRow->addWidget(new QLabel(tr("Aspetto"), appearanceBox));
    auto *picker = new AppearancePicker(appearanceBox);
    picker->setSelection(model.text("appearance", QStringLiteral("dark")));
    QObject::connect(picker, &AppearancePicker::chosen, picker, [&model](const QString &value) { model.setAppearance(value); });
    QObject::connect(&model, &SettingsPagesModel::changed, picker,
                     [&model, picker] { picker->setSelection(model.text("appearance", QStringLiteral("dark"))); });
    appearanceRow->addWidget(picker);
    appearanceRow->addStretch();
    column->addWidget(appearanceBox);

    auto *tables = new QGroupBox(page);
    auto *form = new QFormLayout(tables);
    form->addRow(tr("Righe per pagina nelle tabelle"),
                 numberPicker(model, "pageSize", 300, SettingsPagesModel::pageSizeOptions(),
                              [](int n) { return QString::number(n); }, tables));
    auto *density = new QWidget(tables);
    auto *densityRow = new QHBoxLayout(density);
    densityRow->setContentsMargins(0, 0, 0, 0);
    densityRow->addWidget(caption(tr("Compatta"), density));
    auto *slider = new QSlider(Qt::Horizontal, density);
    slider->setObjectName(QStringLiteral("settings.gridDensity"));
    slider->setRange(0, 100);
    slider->setValue(static_cast<int>(model.number("gridDensity", 0.33) * 100));
    QObject::connect(slider, &QSlider::valueChanged, slider, [&model](int value) { model.setNumber("gridDensity", value / 100.0); });
    densityRow->addWidget(slider, 1);
    densityRow->addWidget(caption(tr("Ampia"), density));
    form->addRow(tr("Spaziatura delle tabelle"), density);
    form->addRow(toggle(model, "gridValueColors", false, tr("Colora numeri, valori booleani e date nelle tabelle"), tables));
    form->addRow(toggle(model, "showMenuBarExtra", true, tr("Mostra Pelmar nell'area di notifica"), tables));
    form->addRow(caption(tr("Con l'icona nell'area di notifica Pelmar resta attivo anche senza finestre aperte, così il "
                            "monitoraggio continua."),
                         tables));
    column->addWidget(tables);

    auto *sync = new QGroupBox(page);
    auto *syncColumn = new QVBoxLayout(sync);
    auto *syncToggle = toggle(model, "iCloudSync", false, tr("Sincronizza con il cloud"), sync);
    follow(model, syncToggle, [&model, syncToggle] { syncToggle->setEnabled(model.syncToggleEnabled()); });
    syncColumn->addWidget(syncToggle);
    if (model.syncAvailable())
        syncColumn->addWidget(new StoreLocationPicker(model.app(), cloudSyncPlaceKeys, StoreLocationPicker::cloudSyncTexts(), sync));
    if (!model.syncStatus().isEmpty())
        syncColumn->addWidget(caption(model.syncStatus(), sync));
    // Under the toggle while sync is on, and always where it cannot run, so that the reason shows.
    auto *syncStatus = new CloudSyncStatus(model.app(), sync);
    const auto syncStatusShown = [&model, syncStatus] {
        const SyncController *controller = model.app().cloudSync();
        syncStatus->setHidden(!controller || !(model.boolean("iCloudSync", false) || !controller->isAvailable()));
    };
    follow(model, syncStatus, syncStatusShown);
    QObject::connect(&model.app(), &AppModel::cloudSyncChanged, syncStatus, syncStatusShown);
    syncColumn->addWidget(syncStatus);
    syncColumn->addWidget(caption(tr("Database, server, gruppi, icone, query salvate e preferenze, tra i computer con lo "
                                     "stesso cloud. Restano su questo computer le password (portachiavi di sistema), la "
                                     "cronologia delle query, cosa monitorare, le finestre e la sezione aperta."),
                                  sync));
    column->addWidget(sync);

    auto *sharing = new QGroupBox(tr("Condivisioni"), page);
    auto *sharingColumn = new QVBoxLayout(sharing);
    sharingColumn->addWidget(
        new StoreLocationPicker(model.app(), sharePlaceKeys, StoreLocationPicker::shareTexts(), sharing));
    sharingColumn->addWidget(caption(tr("I database che condividi nel cloud vivono qui, in una cartella per ciascuno: "
                                        "chi riceve l'invito deve poterla raggiungere. Le password non si condividono."),
                                     sharing));
    column->addWidget(sharing);

    auto *commandLine = new QGroupBox(tr("Riga di comando"), page);
    auto *commandForm = new QFormLayout(commandLine);
    QLabel *status = plainLabel(QString(), commandLine);
    status->setObjectName(QStringLiteral("settings.commandLineStatus"));
    auto *installSystem = new QPushButton(commandLine);
    installSystem->setObjectName(QStringLiteral("settings.commandLineInstall"));
    auto *installUser = new QPushButton(tr("Nella cartella personale"), commandLine);
    installUser->setObjectName(QStringLiteral("settings.commandLineInstallUser"));
    installUser->setToolTip(tr("Senza diritti di amministratore: in ~/.local/bin"));
    auto *buttonsRow = new QWidget(commandLine);
    auto *buttonsLayout = new QHBoxLayout(buttonsRow);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    buttonsLayout->addWidget(status, 1);
    buttonsLayout->addWidget(installSystem);
    buttonsLayout->addWidget(installUser);
    commandForm->addRow(tr("Comando pelmar"), buttonsRow);
    auto *problem = caption({}, commandLine, true);
    problem->setObjectName(QStringLiteral("settings.commandLineProblem"));
    commandForm->addRow(problem);
    auto *usage = caption(QString::fromStdString(CommandLineInstaller::usageLine()), commandLine);
    usage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    usage->setFont(mono);
    commandForm->addRow(usage);
    follow(model, status, [&model, status, installSystem, installUser, problem] {
        status->setText(model.commandLineStatus());
        const QString button = model.commandLineButton();
        installSystem->setText(button.isEmpty() ? tr("Installa") : button);
        installSystem->setVisible(!button.isEmpty());
        installUser->setVisible(!button.isEmpty());
        installSystem->setEnabled(model.commandLineAvailable() && !model.commandLineRunning());
        installUser->setEnabled(model.commandLineAvailable() && !model.commandLineRunning());
        problem->setText(model.commandLineProblem());
        problem->setVisible(!model.commandLineProblem().isEmpty());
    });
    QObject::connect(installSystem, &QPushButton::clicked, installSystem, [&model] { model.installCommandLine(true); });
    QObject::connect(installUser, &QPushButton::clicked, installUser, [&model] { model.installCommandLine(false); });
    column->addWidget(commandLine);
    column->addStretch();
    return page;
}

QWidget *safety(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *production = new QGroupBox(tr("Database di produzione"), page);
    auto *productionColumn = new QVBoxLayout(production);
    productionColumn->addWidget(toggle(model, "lockProductionWrites", true, tr("Scritture bloccate finché non le sblocchi"), production));
    auto *unlock = toggle(model, "unlockNeedsAuthentication", false,
                          tr("Per sbloccarle chiedi la password di sistema"), production);
    follow(model, unlock, [&model, unlock] { unlock->setEnabled(model.unlockNeedsAuthenticationEnabled()); });
    productionColumn->addWidget(unlock);
    productionColumn->addWidget(toggle(model, "confirmProductionWrites", true, tr("Chiedi conferma prima di ogni scrittura"), production));
    column->addWidget(production);

    auto *all = new QGroupBox(tr("Tutti i database"), page);
    auto *allColumn = new QVBoxLayout(all);
    allColumn->addWidget(toggle(model, "confirmDangerousStatements", true,
                                tr("Chiedi conferma per UPDATE e DELETE senza WHERE, TRUNCATE e DROP"), all));
    allColumn->addWidget(toggle(model, "safetyCopies", true, tr("Prima salva una copia della tabella o del file"), all));
    allColumn->addWidget(caption(tr("La conferma dice quante righe cambierebbero. La copia: il file per SQLite e DuckDB, "
                                    "la tabella come script SQL per gli altri motori (fino a 200.000 righe); resta 14 giorni."),
                                 all));
    column->addWidget(all);

    auto *always = new QGroupBox(page);
    auto *alwaysForm = new QFormLayout(always);
    alwaysForm->addRow(tr("Sempre attivo"),
                       caption(tr("Modifiche alle righe in una transazione, ognuna su esattamente una riga; sola lettura "
                                  "bloccata anche nell'app; Registro delle modifiche con Annulla."),
                               always));
    auto *warning = caption(tr("Alcune protezioni sono spente su questo computer."), always, true);
    warning->setObjectName(QStringLiteral("settings.safetyWarning"));
    follow(model, warning, [&model, warning] { warning->setVisible(model.showsSafetyWarning()); });
    alwaysForm->addRow(warning);
    column->addWidget(always);
    column->addStretch();
    return page;
}

QWidget *editor(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *first = new QGroupBox(page);
    auto *form = new QFormLayout(first);
    auto *size = new QWidget(first);
    auto *sizeRow = new QHBoxLayout(size);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    auto *slider = new QSlider(Qt::Horizontal, size);
    slider->setObjectName(QStringLiteral("settings.editorFontSize"));
    slider->setRange(10, 20);
    slider->setValue(static_cast<int>(model.number("editorFontSize", 13.0)));
    auto *sizeLabel = new QLabel(model.fontSizeLabel(), size);
    sizeLabel->setMinimumWidth(44);
    sizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QObject::connect(slider, &QSlider::valueChanged, slider, [&model](int value) { model.setNumber("editorFontSize", value); });
    sizeRow->addWidget(slider, 1);
    sizeRow->addWidget(sizeLabel);
    form->addRow(tr("Dimensione testo"), size);
    auto *sample = new QLabel(first);
    sample->setObjectName(QStringLiteral("settings.editorSample"));
    sample->setTextFormat(Qt::RichText);
    sample->setMargin(10);
    follow(model, sample, [&model, sample, sizeLabel] {
        const auto c = [](const ColorPair &pair) { return pair.current().name(); };
        sample->setText(QStringLiteral("<span style=\"color:%1\">SELECT </span><span style=\"color:%2\">nome, email</span><br>"
                                       "<span style=\"color:%1\">FROM </span><span style=\"color:%2\">clienti</span><br>"
                                       "<span style=\"color:%1\">WHERE </span><span style=\"color:%2\">attivo = </span>"
                                       "<span style=\"color:%3\">'sì'</span><span style=\"color:%2\">;&nbsp;&nbsp;</span>"
                                       "<span style=\"color:%4\">-- commento</span>")
                            .arg(c(EditorColors::pink), c(EditorColors::foreground), c(EditorColors::yellow),
                                 c(EditorColors::comment)));
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPointSizeF(model.number("editorFontSize", 13.0));
        sample->setFont(mono);
        sample->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;").arg(EditorColors::background.current().name()));
        sizeLabel->setText(model.fontSizeLabel());
    });
    form->addRow(sample);
    form->addRow(toggle(model, "editorHighlightsCurrentLine", false, tr("Evidenzia la riga del cursore"), first));
    form->addRow(tr("Righe massime per risultato"),
                 numberPicker(model, "editorRowLimit", 10000, SettingsPagesModel::rowLimitOptions(),
                              [](int n) { return QLocale().toString(n); }, first));
    form->addRow(caption(tr("Le righe oltre il limite vengono lette e scartate: la memoria resta sotto controllo anche "
                            "con SELECT senza LIMIT."),
                         first));
    column->addWidget(first);

    auto *completion = new QGroupBox(tr("Suggerimenti"), page);
    auto *completionForm = new QFormLayout(completion);
    completionForm->addRow(tr("Mostra i suggerimenti"),
                           textPicker(model, "completionMode", QStringLiteral("automatic"), SettingsPagesModel::completionModes(),
                                      completion));
    completionForm->addRow(toggle(model, "completionAcceptsReturn", true, tr("Invio accetta il suggerimento"), completion));
    completionForm->addRow(toggle(model, "completionAddsSpace", true, tr("Spazio dopo il suggerimento accettato"), completion));
    column->addWidget(completion);

    auto *format = new QGroupBox(tr("Formattazione"), page);
    auto *formatColumn = new QVBoxLayout(format);
    formatColumn->addWidget(toggle(model, "formatterUppercaseKeywords", true, tr("Parole chiave in maiuscolo"), format));
    column->addWidget(format);

    auto *history = new QGroupBox(tr("Cronologia"), page);
    auto *historyForm = new QFormLayout(history);
    auto *clear = new QPushButton(tr("Svuota la cronologia"), history);
    clear->setObjectName(QStringLiteral("settings.clearHistory"));
    historyForm->addRow(tr("Query eseguite"), clear);
    historyForm->addRow(caption(tr("La cronologia resta su questo computer, le password scritte nelle istruzioni sono "
                                   "mascherate e si può disattivare per singolo database (Modifica database → Opzioni). "
                                   "Le query salvate non vengono toccate."),
                                history));
    auto *clearProblem = new QLabel(history);
    clearProblem->setObjectName(QStringLiteral("settings.clearHistoryProblem"));
    clearProblem->setWordWrap(true);
    clearProblem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    historyForm->addRow(clearProblem);
    follow(model, clear, [&model, clear, clearProblem] {
        clear->setEnabled(!model.clearHistoryRunning());
        clearProblem->setText(model.clearHistoryProblem());
        clearProblem->setVisible(!model.clearHistoryProblem().isEmpty());
        clearProblem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    });
    QObject::connect(clear, &QPushButton::clicked, clear, [&model, clear] {
        QMessageBox box(QMessageBox::Warning, tr("Svuotare la cronologia di tutti i database?"), QString(),
                        QMessageBox::NoButton, clear->window());
        box.setObjectName(QStringLiteral("settings.clearHistoryConfirm"));
        box.setText(tr("Svuotare la cronologia di tutti i database?"));
        QPushButton *confirm = box.addButton(tr("Svuota"), QMessageBox::DestructiveRole);
        box.addButton(tr("Annulla"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == confirm)
            model.clearHistory();
    });
    column->addWidget(history);
    column->addStretch();
    return page;
}

QWidget *monitor(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *box = new QGroupBox(page);
    auto *form = new QFormLayout(box);
    form->addRow(tr("Controlla ogni"), numberPicker(model, "monitorInterval", 60, SettingsPagesModel::monitorIntervalOptions(),
                                                    [](int seconds) { return durationText(seconds); }, box));
    form->addRow(toggle(model, "monitorNotifications", true, tr("Notifica quando qualcosa non risponde o torna raggiungibile"), box));
    form->addRow(toggle(model, "monitorLocalHost", false, tr("Monitora anche questo computer"), box));
    auto *footer = caption(model.monitorFooter(), box);
    footer->setObjectName(QStringLiteral("settings.monitorFooter"));
    QObject::connect(&model, &SettingsPagesModel::changed, footer, [&model, footer] { footer->setText(model.monitorFooter()); });
    form->addRow(footer);
    column->addWidget(box);
    auto *items = new QGroupBox(tr("Elementi monitorati"), page);
    items->setObjectName(QStringLiteral("settings.monitoredItems"));
    auto *itemsColumn = new QVBoxLayout(items);
    auto *rows = new QWidget(items);
    auto *rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    itemsColumn->addWidget(rows);
    const auto fill = [&model, rows, rowsColumn] {
        while (QLayoutItem *item = rowsColumn->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const auto entries = model.monitoredItems();
        if (entries.empty()) {
            auto *none = caption(tr("Nessuno. Attiva «Monitora» nella scheda di un database o di un server."), rows);
            none->setObjectName(QStringLiteral("settings.monitoredNone"));
            rowsColumn->addWidget(none);
            return;
        }
        for (const MonitoredItemRow &entry : entries) {
            auto *line = new QWidget(rows);
            line->setObjectName(QStringLiteral("settings.monitoredRow"));
            auto *lineRow = new QHBoxLayout(line);
            lineRow->setContentsMargins(0, 2, 0, 2);
            QColor tone = secondaryText.current();
            switch (entry.tone) {
            case MonitoredItemRow::Tone::waiting: tone.setAlphaF(0.5); break;
            case MonitoredItemRow::Tone::up: tone = EditorColors::green.current(); break;
            case MonitoredItemRow::Tone::degraded: tone = EditorColors::orange.current(); break;
            case MonitoredItemRow::Tone::down: tone = EditorColors::red.current(); break;
            }
            auto *dot = new QLabel(line);
            dot->setFixedSize(8, 8);
            dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(tone.name(QColor::HexArgb)));
            lineRow->addWidget(dot);
            auto *name = new QLabel(entry.name, line);
            name->setTextFormat(Qt::PlainText);
            lineRow->addWidget(name, 1);
            auto *state = caption(entry.state, line);
            state->setObjectName(QStringLiteral("settings.monitoredState"));
            lineRow->addWidget(state);
            rowsColumn->addWidget(line);
        }
    };
    fill();
    QObject::connect(&model.app().monitor(), &MonitorCenter::healthChanged, rows, fill);
    QObject::connect(&model.app(), &AppModel::libraryChanged, rows, fill);
    QObject::connect(&model, &SettingsPagesModel::changed, rows, fill);
    column->addWidget(items);

    auto *buttons = new QHBoxLayout;
    auto *test = new QPushButton(tr("Notifica di prova"), page);
    test->setObjectName(QStringLiteral("settings.testNotification"));
    auto *check = new QPushButton(tr("Controlla ora"), page);
    check->setObjectName(QStringLiteral("settings.checkNow"));
    buttons->addWidget(test);
    buttons->addStretch(1);
    buttons->addWidget(check);
    follow(model, test, [&model, test] { test->setEnabled(model.testNotificationEnabled()); });
    QObject::connect(test, &QPushButton::clicked, &model, [&model] { model.sendTestNotification(); });
    QObject::connect(check, &QPushButton::clicked, &model, [&model] { model.checkNow(); });
    column->addLayout(buttons);
    column->addStretch();
    return page;
}

QWidget *mail(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *alerts = new QGroupBox(page);
    auto *alertsColumn = new QVBoxLayout(alerts);
    alertsColumn->addWidget(toggle(model, "mailAlerts", false, tr("Invia un'email quando un elemento monitorato non è raggiungibile"), alerts));
    auto *recovery = toggle(model, "mailOnRecovery", true, tr("Anche quando torna raggiungibile"), alerts);
    follow(model, recovery, [&model, recovery] { recovery->setEnabled(model.boolean("mailAlerts", false)); });
    alertsColumn->addWidget(recovery);
    column->addWidget(alerts);

    auto *messages = new QGroupBox(tr("Messaggi"), page);
    auto *messagesForm = new QFormLayout(messages);
    messagesForm->addRow(tr("A"), textField(model, "mailTo", QStringLiteral("ops@esempio.it, anna@esempio.it"), messages));
    messagesForm->addRow(tr("Mittente"), textField(model, "mailFrom", QStringLiteral("pelmar@esempio.it"), messages));
    column->addWidget(messages);

    auto *server = new QGroupBox(tr("Server"), page);
    auto *serverForm = new QFormLayout(server);
    serverForm->addRow(tr("Server SMTP"), textField(model, "mailHost", QStringLiteral("smtp.esempio.it"), server));
    std::vector<std::pair<QString, QString>> securities;
    for (const auto &option : SettingsPagesModel::mailSecurities())
        securities.emplace_back(option.value, option.label);
    serverForm->addRow(tr("Sicurezza"), textPicker(model, "mailSecurity", QStringLiteral("tls"), securities, server,
                                                   [&model](const QString &value) { model.setMailSecurity(value); }));
    auto *port = new QSpinBox(server);
    port->setObjectName(QStringLiteral("settings.mailPort"));
    port->setRange(1, 65535);
    port->setGroupSeparatorShown(false);
    follow(model, port, [&model, port] {
        const QSignalBlocker block(port);
        port->setValue(static_cast<int>(model.integer("mailPort", 465)));
    });
    QObject::connect(port, &QSpinBox::valueChanged, port, [&model](int value) { model.setInteger("mailPort", value); });
    serverForm->addRow(tr("Porta"), port);
    serverForm->addRow(tr("Utente"), textField(model, "mailUsername", tr("Facoltativo"), server));
    auto *password = new QLineEdit(server);
    password->setObjectName(QStringLiteral("settings.mailPassword"));
    password->setEchoMode(QLineEdit::Password);
    password->setEnabled(false);
    auto *saveLater = new QTimer(password);
    saveLater->setSingleShot(true);
    saveLater->setInterval(800);
    QObject::connect(saveLater, &QTimer::timeout, password, [&model] { model.saveMailPassword(); });
    QObject::connect(password, &QLineEdit::textEdited, password, [&model, saveLater](const QString &text) {
        model.setMailPassword(text);
        saveLater->start();
    });
    QObject::connect(password, &QObject::destroyed, &model, [&model] { model.saveMailPassword(); });
    auto *passwordProblem = caption({}, server, true);
    passwordProblem->setObjectName(QStringLiteral("settings.mailPasswordProblem"));
    follow(model, password, [&model, password, passwordProblem] {
        if (model.mailPasswordLoaded() && !password->isEnabled()) {
            password->setText(model.mailPassword());
            password->setEnabled(true);
        }
        passwordProblem->setText(model.mailPasswordProblem());
        passwordProblem->setVisible(!model.mailPasswordProblem().isEmpty());
    });
    serverForm->addRow(tr("Password"), password);
    serverForm->addRow(passwordProblem);
    auto *footer = caption(model.mailServerFooter(), server, model.mailFooterIsWarning());
    footer->setObjectName(QStringLiteral("settings.mailFooter"));
    QObject::connect(&model, &SettingsPagesModel::changed, footer, [&model, footer] {
        footer->setText(model.mailServerFooter());
        footer->setStyleSheet(QStringLiteral("color: %1;").arg(model.mailFooterIsWarning() ? EditorColors::orange.current().name()
                                                                                            : secondaryText.current().name()));
    });
    serverForm->addRow(footer);
    column->addWidget(server);
    auto *test = new QPushButton(tr("Invia email di prova"), page);
    test->setObjectName(QStringLiteral("settings.mailTest"));
    // The mail server's own answer can be shown here.
    QLabel *outcome = plainLabel(QString(), page);
    outcome->setObjectName(QStringLiteral("settings.mailTestResult"));
    outcome->setWordWrap(true);
    outcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
    follow(model, test, [&model, test, outcome] {
        test->setEnabled(model.mailTestEnabled());
        test->setToolTip(model.mailTestReason());
        outcome->setText(model.mailTestResult());
        outcome->setVisible(!model.mailTestResult().isEmpty());
        outcome->setStyleSheet(QStringLiteral("color: %1;").arg(model.mailTestFailed() ? EditorColors::red.current().name()
                                                                                        : EditorColors::green.current().name()));
    });
    QObject::connect(test, &QPushButton::clicked, test, [&model] { model.sendMailTest(); });
    column->addWidget(test, 0, Qt::AlignLeft);
    column->addWidget(outcome);
    column->addStretch();
    model.loadMailPassword();
    return page;
}

QWidget *ssh(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    auto *box = new QGroupBox(page);
    auto *form = new QFormLayout(box);
    QLabel *client = plainLabel(model.sshClient(), box);
    client->setObjectName(QStringLiteral("settings.sshClient"));
    auto *aliases = new QLabel(countText(qlonglong(model.sshAliases())), box);
    aliases->setObjectName(QStringLiteral("settings.sshAliases"));
    QObject::connect(&model, &SettingsPagesModel::changed, client, [&model, client, aliases] {
        client->setText(model.sshClient());
        aliases->setText(countText(qlonglong(model.sshAliases())));
    });
    form->addRow(tr("Client"), client);
    form->addRow(tr("Configurazione"), new QLabel(QStringLiteral("~/.ssh/config"), box));
    form->addRow(tr("Host definiti"), aliases);
    form->addRow(caption(tr("Pelmar usa OpenSSH di sistema: valgono il tuo ~/.ssh/config, l'agent, le chiavi e "
                            "known_hosts. Gli host nuovi vengono accettati al primo collegamento; una chiave cambiata "
                            "blocca la connessione."),
                         box));
    auto *buttons = new QWidget(box);
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto *import = new QPushButton(tr("Importa server da ~/.ssh/config"), buttons);
    import->setObjectName(QStringLiteral("settings.importSSH"));
    QObject::connect(import, &QPushButton::clicked, import, [&model] { model.importSSHServers(); });
    auto *close = new QPushButton(tr("Chiudi tutte le connessioni SSH"), buttons);
    close->setObjectName(QStringLiteral("settings.closeSSH"));
    QObject::connect(close, &QPushButton::clicked, close, [&model] { model.closeAllSSHConnections(); });
    row->addWidget(import);
    row->addStretch();
    row->addWidget(close);
    form->addRow(buttons);
    column->addWidget(box);
    column->addStretch();
    model.loadSSHFacts();
    return page;
}

QWidget *updates(SettingsPagesModel &model, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *column = new QVBoxLayout(page);
    if (model.updaterAvailable()) {
        auto *checks = new QGroupBox(page);
        auto *checksColumn = new QVBoxLayout(checks);
        auto *automatic = new QCheckBox(tr("Controlla automaticamente gli aggiornamenti"), checks);
        automatic->setObjectName(QStringLiteral("settings.automaticUpdateChecks"));
        automatic->setChecked(model.automaticUpdateChecks());
        QObject::connect(automatic, &QCheckBox::toggled, automatic, [&model](bool on) { model.setAutomaticUpdateChecks(on); });
        checksColumn->addWidget(automatic);
        checksColumn->addWidget(caption(tr("Quando c'è una nuova versione Pelmar la mostra con le note; l'installi con "
                                           "il gestore dei pacchetti o dal sito."),
                                        checks));
        column->addWidget(checks);
        auto *facts = new QGroupBox(page);
        auto *form = new QFormLayout(facts);
        form->addRow(tr("Versione installata"), new QLabel(appVersionText(), facts));
        auto *last = new QLabel(model.lastUpdateCheck(), facts);
        last->setObjectName(QStringLiteral("settings.lastUpdateCheck"));
        form->addRow(tr("Ultimo controllo"), last);
        auto *now = new QPushButton(tr("Controlla ora"), facts);
        now->setObjectName(QStringLiteral("settings.checkUpdates"));
        QObject::connect(now, &QPushButton::clicked, now, [&model, last] {
            model.checkUpdatesNow();
            last->setText(model.lastUpdateCheck());
        });
        form->addRow(now);
        column->addWidget(facts);
    } else {
        auto *inactive = new QGroupBox(page);
        auto *inactiveColumn = new QVBoxLayout(inactive);
        auto *note = caption(tr("Gli aggiornamenti non sono attivi in questa build (manca il feed firmato)."), inactive);
        note->setObjectName(QStringLiteral("settings.updatesInactive"));
        inactiveColumn->addWidget(note);
        auto *versionRow = new QFormLayout;
        versionRow->addRow(tr("Versione installata"), new QLabel(appVersionText(), inactive));
        inactiveColumn->addLayout(versionRow);
        column->addWidget(inactive);
    }
    auto *critical = new QGroupBox(page);
    auto *criticalColumn = new QVBoxLayout(critical);
    auto *heading = new QLabel(tr("Aggiornamenti critici"), critical);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    criticalColumn->addWidget(heading);
    criticalColumn->addWidget(caption(tr("Pelmar li verifica sempre, all'avvio e ogni 6 ore, anche con il controllo "
                                         "automatico spento. Se ne esce uno, ogni finestra mostra le note e chiede di "
                                         "aggiornare prima di continuare."),
                                      critical));
    column->addWidget(critical);
    column->addStretch();
    return page;
}

} // namespace

QWidget *SettingsPages::build(const QString &tab, SettingsPagesModel &model, QWidget *parent)
{
    if (tab == QLatin1String("general"))
        return general(model, parent);
    if (tab == QLatin1String("safety"))
        return safety(model, parent);
    if (tab == QLatin1String("editor"))
        return editor(model, parent);
    if (tab == QLatin1String("monitor"))
        return monitor(model, parent);
    if (tab == QLatin1String("mail"))
        return mail(model, parent);
    if (tab == QLatin1String("ssh"))
        return ssh(model, parent);
    if (tab == QLatin1String("updates"))
        return updates(model, parent);
    return nullptr;
}

} // namespace pelmar::app
