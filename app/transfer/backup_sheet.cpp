/*
 * Shows one backup or restore as a dialog over a BackupSheetModel, which holds the choices and the
 * state of the run. The constructor creates the widgets its mode needs and leaves the others null.
 * Input handlers write into the model, and update() copies the model back into the widgets; it
 * runs once at the end of construction, on the model's changed signal, after inputs that affect
 * other controls, and every 500 ms during a run. start() hands the work to the model, whose phase
 * then decides which buttons show and whether the dialog may be dismissed.
 */
#include "app/transfer/backup_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/badges.h"
#include "app/kit/plain_text.h"
#include "app/kit/system_dialogs.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Paints the connection's badge at the left and its environment tag at the right. The texts
// between them are child labels that the sheet lays out on this widget. The fixed height of 40
// leaves 2 pixels above and below the 36 pixel badge.
class Header : public QWidget {
public:
    Header(const ConnectionProfile &profile, QWidget *parent) : QWidget(parent), m_profile(profile)
    {
        setFixedHeight(40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintConnectionBadge(painter, QRectF(0, 2, 36, 36), m_profile);
        const bool prominent = m_profile.environment == ConnectionEnvironment::production;
        const QString tag = environmentLabel(m_profile.environment, m_profile.isOnThisMac());
        // The tag is as wide as its text plus 20 and ends at the right edge. With a text of 60 in
        // a header 500 wide, it is 80 wide and starts at 420.
        const qreal tagWidth = QFontMetricsF(font()).horizontalAdvance(tag) + 20;
        paintEnvironmentTag(painter, QRectF(width() - tagWidth, 10, tagWidth, 20), m_profile.environment, prominent,
                            m_profile.isOnThisMac());
    }

private:
    // A copy, because painting goes on long after the constructor's argument is gone.
    ConnectionProfile m_profile;
};

// The tool's version line, on one line in the form's field column.
constexpr int toolTextWidth = 320;

// The colour is read at each call, so a label gets the one in force when its style is set.
QString secondaryStyle()
{
    return QStringLiteral("color: %1;").arg(secondaryText.current().name());
}

} // namespace

// `database` and `services` are moved into the model, so the body must ask the model for them;
// `profile` is copied, because the header still needs it. The form layout starts without a parent
// and belongs to m_formBox once it is set there.
BackupSheet::BackupSheet(AppModel &app, ConnectionProfile profile, std::string database, BackupSheetModel::Mode mode,
                         BackupSheetModel::Services services, QWidget *parent)
    : QDialog(parent), m_model(app, profile, std::move(database), mode, std::move(services)), m_title(new QLabel(this)),
      m_password(new QLineEdit(this)), m_runsOn(new QLabel(this)), m_tool(new QLabel(this)), m_form(new QFormLayout),
      m_formBox(new QWidget(this)), m_status(new QLabel(this)), m_busy(new QProgressBar(this)),
      m_reveal(new QPushButton(tr("Mostra nella cartella"), this)),
      m_useCopy(new QPushButton(tr("Ripristina la copia di sicurezza"), this)),
      m_cancel(new QPushButton(tr("Annulla"), this)), m_run(new QPushButton(this)),
      m_stop(new QPushButton(tr("Interrompi"), this)), m_close(new QPushButton(tr("Chiudi"), this)),
      m_tick(new QTimer(this))
{
    const bool restore = mode == BackupSheetModel::Mode::restore;
    setObjectName(QStringLiteral("backup.sheet"));
    setWindowTitle(restore ? tr("Ripristina") : tr("Backup"));
    setFixedSize(540, 470);
    // Titles, the server, the file and the tools' messages carry names and paths from outside.
    for (QLabel *label : {m_title, m_runsOn, m_status})
        makePlain(label);

    auto *header = new Header(profile, this);
    auto *headerRow = new QHBoxLayout(header);
    // The left margin of 48 keeps the labels clear of the badge, which is painted over the first
    // 36 pixels and is unknown to the layout.
    headerRow->setContentsMargins(48, 0, 0, 0);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title->setObjectName(QStringLiteral("backup.title"));
    m_title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    QLabel *name = plainLabel(QString::fromStdString(profile.displayName()), header);
    name->setStyleSheet(secondaryStyle());
    titles->addWidget(m_title);
    titles->addWidget(name);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);

    auto *form = m_form;
    // With all the rows inside one box, update() can lock every choice at once when the run
    // starts.
    m_formBox->setLayout(form);
    form->setContentsMargins(0, 0, 0, 0);
    // The widgets of the other mode stay null, and update() tests the pointers instead of the
    // mode.
    if (!restore) {
        m_format = new QComboBox(this);
        m_format->setObjectName(QStringLiteral("backup.format"));
        // Each item carries its format as an int, so the handler and update() go by that value and
        // not by the item's position.
        for (BackupFormat format : m_model.formats())
            m_format->addItem(QString::fromStdString(backupFormatTitle(format)), int(format));
        form->addRow(tr("Formato"), m_format);
        // Connected after the items are added: the first item moves the current index from -1 to
        // 0, and an earlier connection would turn that into a choice of format.
        connect(m_format, &QComboBox::currentIndexChanged, this,
                [this] { m_model.setFormat(BackupFormat(m_format->currentData().toInt())); });
        if (m_model.offersDataOptions()) {
            m_schemaOnly = new QCheckBox(tr("Solo struttura"), this);
            m_schemaOnly->setObjectName(QStringLiteral("backup.schemaOnly"));
            m_dataOnly = new QCheckBox(tr("Solo dati"), this);
            m_dataOnly->setObjectName(QStringLiteral("backup.dataOnly"));
            form->addRow(QString(), m_schemaOnly);
            form->addRow(QString(), m_dataOnly);
            // `schemaOnly` is a plain field, and writing it sends no signal, so the handler
            // refreshes the sheet itself. That refresh disables the opposite box.
            connect(m_schemaOnly, &QCheckBox::toggled, this, [this](bool on) {
                m_model.schemaOnly = on;
                update();
            });
            connect(m_dataOnly, &QCheckBox::toggled, this, [this](bool on) {
                m_model.dataOnly = on;
                update();
            });
        }
    } else {
        m_file = plainLabel(QString(), this);
        m_file->setObjectName(QStringLiteral("backup.file"));
        m_file->setMinimumWidth(200);
        auto *choose = new QPushButton(tr("Scegli"), this);
        choose->setObjectName(QStringLiteral("backup.chooseFile"));
        auto *fileRow = new QHBoxLayout;
        fileRow->addWidget(m_file, 1);
        fileRow->addWidget(choose);
        form->addRow(tr("File"), fileRow);
        m_fileFormat = new QLabel(this);
        m_fileFormat->setObjectName(QStringLiteral("backup.fileFormat"));
        form->addRow(tr("Formato"), m_fileFormat);
        // Without a destination field the names come from the file, and a fixed text takes the
        // place of the input.
        if (m_model.hasDestinationField()) {
            m_target = new QLineEdit(this);
            m_target->setObjectName(QStringLiteral("backup.target"));
            // The placeholder shows the sheet's own database, but it is not text: an untouched
            // field leaves `targetDatabase` as the model had it.
            m_target->setPlaceholderText(QString::fromStdString(m_model.database()));
            form->addRow(tr("Database di destinazione"), m_target);
            connect(m_target, &QLineEdit::textChanged, this, [this](const QString &text) {
                m_model.targetDatabase = text;
                update();
            });
        } else {
            auto *destination = new QLabel(tr("i database contenuti nel file"), this);
            destination->setStyleSheet(secondaryStyle());
            form->addRow(tr("Destinazione"), destination);
        }
        m_safetyCopy = new QCheckBox(tr("Prima salva una copia del database di destinazione"), this);
        m_safetyCopy->setObjectName(QStringLiteral("backup.safetyCopy"));
        // Set before the handler is connected, so the model's default reaches the box without
        // being written back. The replace box below follows the same order.
        m_safetyCopy->setChecked(m_model.safetyCopy);
        form->addRow(m_safetyCopy);
        // The function is looked up at the click, so it may be assigned later, as happens below,
        // or replaced by a caller. No path means the dialog was cancelled, and the earlier choice
        // stays.
        connect(choose, &QPushButton::clicked, this, [this] {
            if (auto path = askRestoreFile())
                m_model.chooseRestoreFile(*path);
        });
        connect(m_safetyCopy, &QCheckBox::toggled, this, [this](bool on) { m_model.safetyCopy = on; });
        m_replace =
            new QCheckBox(tr("Sostituisci gli oggetti che la destinazione ha già (eliminati e ricreati)"), this);
        m_replace->setObjectName(QStringLiteral("backup.replaceExisting"));
        m_replace->setChecked(m_model.replaceExisting);
        form->addRow(m_replace);
        connect(m_replace, &QCheckBox::toggled, this, [this](bool on) { m_model.replaceExisting = on; });
    }
    m_password->setObjectName(QStringLiteral("backup.password"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Password"), m_password);
    connect(m_password, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model.password = text;
        update();
    });
    m_runsOn->setObjectName(QStringLiteral("backup.runsOn"));
    m_runsOn->setStyleSheet(secondaryStyle());
    form->addRow(tr("Eseguito su"), m_runsOn);
    m_tool->setObjectName(QStringLiteral("backup.tool"));
    // Rich text because the mark before the tool's line has its own colour. For this reason the
    // label is not made plain with the others, and update() has to escape the text it puts in.
    m_tool->setTextFormat(Qt::RichText);
    form->addRow(tr("Strumento"), m_tool);
    // Decided once, at construction: update() neither creates nor hides this box.
    if (m_model.needsProductionConfirmation()) {
        m_production = new QCheckBox(tr("Confermo di voler scrivere su un database di produzione"), this);
        m_production->setObjectName(QStringLiteral("backup.confirmProduction"));
        m_production->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
        form->addRow(m_production);
        connect(m_production, &QCheckBox::toggled, this, [this](bool on) {
            m_model.confirmedProduction = on;
            update();
        });
    }

    m_status->setObjectName(QStringLiteral("backup.status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The window's size is fixed, so a long message scrolls within 120 pixels instead of pushing
    // the buttons out.
    auto *statusScroll = new QScrollArea(this);
    statusScroll->setWidget(m_status);
    statusScroll->setWidgetResizable(true);
    statusScroll->setFrameShape(QFrame::NoFrame);
    statusScroll->setMaximumHeight(120);
    m_busy->setObjectName(QStringLiteral("backup.busy"));
    // Qt draws a range of 0 to 0 as a moving bar without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(60);
    m_busy->setTextVisible(false);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(10);
    statusRow->addWidget(m_busy, 0, Qt::AlignTop);
    statusRow->addWidget(statusScroll, 1);

    m_reveal->setObjectName(QStringLiteral("backup.reveal"));
    m_useCopy->setObjectName(QStringLiteral("backup.useSafetyCopy"));
    m_cancel->setObjectName(QStringLiteral("backup.cancel"));
    m_run->setObjectName(QStringLiteral("backup.run"));
    m_run->setText(restore ? tr("Ripristina") : tr("Esegui backup"));
    m_stop->setObjectName(QStringLiteral("backup.stop"));
    m_close->setObjectName(QStringLiteral("backup.close"));
    const QString tinted =
        QStringLiteral("QPushButton:enabled { background: %1; color: #101010; }").arg(brandAccent.current().name());
    m_run->setStyleSheet(tinted);
    m_close->setStyleSheet(tinted);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_reveal);
    buttons->addWidget(m_useCopy);
    buttons->addStretch(1);
    // Buttons in a QDialog are auto-default, so Enter could press whichever has the focus. With
    // that off for these four, update() names the default for the phase.
    for (QPushButton *button : {m_cancel, m_run, m_stop, m_close}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(header);
    column->addWidget(m_formBox);
    column->addLayout(statusRow, 1);
    column->addLayout(buttons);

    // The two default choosers open the system's dialogs and turn the empty string of a cancelled
    // one into no value.
    askSavePath = [this](const QString &suggested) -> std::optional<std::string> {
        const QString path =
            QFileDialog::getSaveFileName(this, tr("Dove salvare il backup?"), QDir::home().filePath(suggested));
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };
    askRestoreFile = [this]() -> std::optional<std::string> {
        const QString path =
            QFileDialog::getOpenFileName(this, tr("Scegli il file di backup da ripristinare"), inHomeFolder());
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };

    // Cancelling goes through the override of reject(), which can refuse; closing uses accept()
    // and shows only once the run has ended.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_run, &QPushButton::clicked, this, &BackupSheet::start);
    connect(m_stop, &QPushButton::clicked, this, [this] { m_model.stop(); });
    connect(m_useCopy, &QPushButton::clicked, this, [this] { m_model.useSafetyCopy(); });
    // Opens the folder, not the backup: for /tmp/a/shop.dump it opens /tmp/a.
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (const auto &path = m_model.outputPath())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(*path)).absolutePath()));
    });
    // Connected before prepare() below, so a change it announces already reaches the sheet.
    connect(&m_model, &BackupSheetModel::changed, this, &BackupSheet::update);
    // The progress line depends on the current time, so it has to be redrawn even when the model
    // reports nothing new.
    m_tick->setInterval(500);
    connect(m_tick, &QTimer::timeout, this, &BackupSheet::update);
    m_model.prepare();
    update();
}

// Checks canRun() again instead of relying on the button being disabled. A restore already has its
// file and starts directly; a backup first asks where to save, and without a path the sheet stays
// as it was.
void BackupSheet::start()
{
    if (!m_model.canRun())
        return;
    if (m_model.mode() == BackupSheetModel::Mode::restore) {
        m_model.startRestore();
        return;
    }
    if (auto path = askSavePath(m_model.suggestedFileName(QDateTime::currentDateTime())))
        m_model.startBackup(*path);
}

// Escape and the window's close button end up here as well as the cancel button, so this one check
// covers them all.
void BackupSheet::reject()
{
    // While a run goes on the sheet is stopped, not closed.
    if (m_model.phase() == BackupSheetModel::Phase::running)
        return;
    QDialog::reject();
}

// Rebuilds the visible state from the model, whatever changed, so it can be called at any time and
// repeatedly. It hides QWidget::update(): within this class, update() means this refresh and not a
// request to repaint.
void BackupSheet::update()
{
    using Phase = BackupSheetModel::Phase;
    const Phase phase = m_model.phase();
    m_title->setText(m_model.title());
    m_formBox->setEnabled(phase == Phase::setup);
    if (m_format) {
        // Without the blocker, moving the index would call setFormat() from inside the refresh. A
        // format that is not in the list gives -1, which clears the selection.
        QSignalBlocker block(m_format);
        m_format->setCurrentIndex(m_format->findData(int(m_model.format)));
    }
    // Both boxes are created together, so one test covers them. Ticking either disables the other,
    // which keeps the two from being ticked together; unticking it frees the other again.
    if (m_schemaOnly) {
        m_schemaOnly->setEnabled(!m_model.dataOnly);
        m_dataOnly->setEnabled(!m_model.schemaOnly);
    }
    if (m_file) {
        // m_file stands for the whole restore part, the format label included. The name is cut in
        // the middle, so its beginning and extension stay readable, to the label's width or to 200
        // if that is larger. The format row appears only once a file is chosen.
        const auto &file = m_model.restoreFile();
        m_file->setText(file ? QFontMetrics(m_file->font())
                                   .elidedText(QFileInfo(QString::fromStdString(*file)).fileName(), Qt::ElideMiddle,
                                               std::max(m_file->width(), 200))
                             : tr("Nessun file"));
        m_file->setStyleSheet(file ? QString() : secondaryStyle());
        m_fileFormat->setText(QString::fromStdString(backupFormatTitle(m_model.format)));
        m_form->setRowVisible(m_fileFormat, file.has_value());
    }
    if (m_replace)
        m_form->setRowVisible(m_replace, m_model.offersReplace());
    m_form->setRowVisible(m_password, m_model.needsPassword());
    m_runsOn->setText(m_model.runsOn());
    const auto &tool = m_model.toolStatus();
    m_form->setRowVisible(m_tool, tool.has_value());
    if (tool) {
        const QColor color = m_model.toolMissing() ? EditorColors::orange.current() : EditorColors::green.current();
        // The text is shortened first and escaped after, since cutting escaped text could split an
        // entity such as &lt;. The three values go into a single arg() call, so a "%1" inside the
        // tool's text is not taken for a placeholder. The tooltip keeps the full line.
        m_tool->setText(
            QStringLiteral("<span style=\"color: %1\">%2</span> %3")
                .arg(color.name(), m_model.toolMissing() ? QStringLiteral("⚠") : QStringLiteral("✔"),
                     QFontMetrics(m_tool->font()).elidedText(*tool, Qt::ElideRight, toolTextWidth).toHtmlEscaped()));
        m_tool->setToolTip(*tool);
    }

    const bool running = phase == Phase::running;
    // Starting an active timer begins its interval again. Since update() also runs on model
    // changes, frequent ones would keep putting the tick off without this test.
    if (running && !m_tick->isActive())
        m_tick->start();
    if (!running)
        m_tick->stop();
    m_busy->setVisible(running);
    // Every phase sets both text and colour, so nothing of the previous phase remains on the
    // label.
    switch (phase) {
    case Phase::setup:
        m_status->setText(m_model.mode() == BackupSheetModel::Mode::restore ? m_model.restoreDescription() : QString());
        m_status->setStyleSheet(secondaryStyle());
        break;
    case Phase::running:
        m_status->setText(m_model.progressLine(QDateTime::currentDateTime()));
        m_status->setStyleSheet(secondaryStyle());
        break;
    case Phase::done:
        m_status->setText(QStringLiteral("✔ ") + m_model.message());
        m_status->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::green.current().name()));
        break;
    case Phase::failed:
        m_status->setText(QStringLiteral("✖ ") + m_model.message());
        m_status->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
        break;
    }
    // The phase picks the buttons: cancel and run in setup, stop while running, close after either
    // ending. The default moves from run to close with them, so Enter matches what is shown.
    m_cancel->setVisible(phase == Phase::setup);
    m_run->setVisible(phase == Phase::setup);
    m_run->setEnabled(m_model.canRun());
    m_run->setDefault(phase == Phase::setup);
    m_stop->setVisible(running);
    m_close->setVisible(phase == Phase::done || phase == Phase::failed);
    m_close->setDefault(phase == Phase::done || phase == Phase::failed);
    // Only a finished backup has a new file to show; a restore does not offer this button even
    // when it succeeds.
    m_reveal->setVisible(phase == Phase::done && m_model.mode() == BackupSheetModel::Mode::backup &&
                         m_model.outputPath().has_value());
    // Offered only if the failed run had got as far as making its safety copy.
    m_useCopy->setVisible(phase == Phase::failed && m_model.safetyCopyMade().has_value());
}

} // namespace pelmar::app
