// The import share sheet's widgets: the title, a row per connection to add, the lines on servers,
// duplicates and refusals, "Annulla" and "Importa".
#include "app/sharing/import_share_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/connection_row.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

// A wrapped label in the secondary colour, owned by its parent. It starts empty; the caller or
// refresh() gives it its text. The colour is read once, at creation.
QLabel *secondaryLine(QWidget *parent, const char *name)
{
    auto *label = plainLabel(QString(), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    return label;
}

} // namespace

// For a file already decoded: the sealed bytes stay empty, needsPassphrase() is false from the
// start and the passphrase panel never shows.
ImportShareSheet::ImportShareSheet(AppModel &app, ShareFile file, QString name, QWidget *parent)
    : ImportShareSheet(app, ImportShareModel::Incoming{std::move(file), {}}, std::move(name), parent)
{
}

// The model is a member, complete before the body runs. The body builds every widget once and
// leaves texts, rows and visibility to refresh(), so a new widget that depends on the model
// belongs in both places.
ImportShareSheet::ImportShareSheet(AppModel &app, ImportShareModel::Incoming incoming, QString name, QWidget *parent)
    : QDialog(parent), m_model(app, std::move(incoming), std::move(name))
{
    setObjectName(QStringLiteral("importShare.sheet"));
    setWindowTitle(tr("Importa condivisione"));
    setFixedWidth(480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    m_title = plainLabel(QString(), this);
    m_title->setObjectName(QStringLiteral("importShare.title"));
    QFont font = m_title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);
    column->addWidget(m_title);

    // A sealed file: its passphrase before anything of its content.
    m_passphrasePanel = new QWidget(this);
    auto *passphraseColumn = new QVBoxLayout(m_passphrasePanel);
    passphraseColumn->setContentsMargins(0, 0, 0, 0);
    passphraseColumn->setSpacing(6);
    auto *explanation = secondaryLine(m_passphrasePanel, "importShare.sealedText");
    explanation->setText(tr("Il file porta delle password ed è sigillato: scrivi la frase segreta che ti ha dato chi "
                            "l'ha condiviso."));
    passphraseColumn->addWidget(explanation);
    auto *passphraseRow = new QHBoxLayout;
    m_passphrase = new QLineEdit(m_passphrasePanel);
    m_passphrase->setObjectName(QStringLiteral("importShare.passphrase"));
    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setPlaceholderText(tr("Frase segreta"));
    m_open = new QPushButton(tr("Apri"), m_passphrasePanel);
    m_open->setObjectName(QStringLiteral("importShare.open"));
    // Not auto-default, so "Importa" remains the button that Enter presses; the passphrase field
    // has its own connection for Enter.
    m_open->setAutoDefault(false);
    passphraseRow->addWidget(m_passphrase, 1);
    passphraseRow->addWidget(m_open);
    passphraseColumn->addLayout(passphraseRow);
    m_passphraseProblem = plainLabel(QString(), m_passphrasePanel);
    m_passphraseProblem->setObjectName(QStringLiteral("importShare.passphraseProblem"));
    m_passphraseProblem->setWordWrap(true);
    passphraseColumn->addWidget(m_passphraseProblem);
    column->addWidget(m_passphrasePanel);

    // A file of thousands of connections scrolls inside the sheet, whose buttons stay in reach.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("importShare.scroll"));
    // Lets the scroll area stretch the rows to its own width, which is why no horizontal bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // refresh() reads this bound back for the minimum height: rows that need 120 pixels give 120,
    // rows that need 900 give 360 and scroll.
    scroll->setMaximumHeight(360);
    m_rows = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    // Holds the rows at the top. refresh() takes this stretch out with the rows and adds a new one
    // after them.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(m_rows);
    m_scroll = scroll;
    column->addWidget(scroll);
    m_empty = secondaryLine(this, "importShare.empty");
    m_hosts = secondaryLine(this, "importShare.hosts");
    m_skipped = secondaryLine(this, "importShare.skipped");
    m_refused = secondaryLine(this, "importShare.refused");
    for (QLabel *line : {m_empty, m_hosts, m_skipped, m_refused})
        column->addWidget(line);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("importShare.cancel"));
    cancel->setFixedWidth(92);
    cancel->setAutoDefault(false);
    m_import = new QPushButton(tr("Importa"), this);
    m_import->setObjectName(QStringLiteral("importShare.import"));
    m_import->setFixedWidth(92);
    m_import->setDefault(true);
    // The colours apply to the enabled state alone, so a button that cannot import keeps the
    // ordinary disabled look.
    m_import->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border-radius: 5px; padding: 4px; }")
                                .arg(brandAccent.current().name()));
    buttons->addWidget(cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_import, &QPushButton::clicked, &m_model, &ImportShareModel::importPlan);
    // Shared by the button and the Enter key. The model itself ignores a call while it is opening,
    // so the two need no guard here.
    const auto openSealed = [this] { m_model.open(m_passphrase->text()); };
    connect(m_open, &QPushButton::clicked, this, openSealed);
    // The line edit passes Enter on to the dialog too, which would press the default button. While
    // the file is sealed that button is disabled, so Enter just opens the file.
    connect(m_passphrase, &QLineEdit::returnPressed, this, openSealed);
    connect(&m_model, &ImportShareModel::changed, this, &ImportShareSheet::refresh);
    // The ids are passed on before accept(), so a directly connected receiver has them before the
    // dialog finishes.
    connect(&m_model, &ImportShareModel::imported, this, [this](const std::vector<Uuid> &ids) {
        emit imported(ids);
        accept();
    });
    // The model sends no signal for its initial state, so the first fill is made by hand.
    refresh();
}

// Brings every widget in line with the model, at the start and after each changed(). The rows are
// rebuilt from scratch, so nothing outside may keep a pointer to one.
void ImportShareSheet::refresh()
{
    m_title->setText(m_model.title());
    // takeAt() hands over the item, and a layout item does not own its widget, so both are
    // deleted. The stretch has no widget: its null pointer is harmless to delete. The loop ends
    // when the layout is empty and takeAt() returns null.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_scroll->setVisible(!m_model.plan().connections.empty());
    for (const ImportPlan::Connection &connection : m_model.plan().connections) {
        auto *row = new QWidget(m_rows);
        row->setObjectName(QStringLiteral("importShare.row"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        line->addWidget(new ConnectionBadgeView(connection.profile, row));
        // The stretch factor of 1 gives the texts the spare width and keeps the key icon at the
        // right edge of the row.
        line->addLayout(connectionTexts(connection.profile, row, QStringLiteral("importShare.address")), 1);
        if (connection.password) {
            auto *key = new QLabel(row);
            key->setObjectName(QStringLiteral("importShare.key"));
            key->setPixmap(themedIcon(QStringLiteral("dialog-password"), secondaryText.current()).pixmap(16, 16));
            // No theme icon on a bare machine: the bundled lock stands for the password.
            if (key->pixmap().isNull())
                key->setPixmap(recolouredDrawing(QStringLiteral(":/icons/lock-shield.svg"), secondaryText.current()).pixmap(16, 16));
            key->setToolTip(tr("Con la password"));
            line->addWidget(key);
        }
        m_rowsLayout->addWidget(row);
    }
    // Added after the rows, since the loop above also removed the previous stretch. Without it, a
    // few rows would spread over the height.
    m_rowsLayout->addStretch(1);
    // As tall as its rows up to the bound, so that a short list leaves no empty band.
    m_scroll->setMinimumHeight(std::min(m_rows->sizeHint().height(), m_scroll->maximumHeight()));
    // Pairs each label with its text from the model, where an empty text means no line. Hidden
    // labels take neither height nor spacing in the column, so absent lines leave no gap.
    const std::pair<QLabel *, QString> lines[] = {{m_empty, m_model.emptyText()},
                                                  {m_hosts, m_model.hostsLine()},
                                                  {m_skipped, m_model.skippedLine()},
                                                  {m_refused, m_model.refusedLine()}};
    for (const auto &[label, text] : lines) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    }
    m_rows->setVisible(!m_model.plan().connections.empty());
    // Disabled while the file is sealed, when nothing is left to add and while an import is
    // running.
    m_import->setEnabled(m_model.canImport());
    m_passphrasePanel->setVisible(m_model.needsPassphrase());
    // Set before the focus is given below, because a disabled field cannot take it.
    m_passphrase->setEnabled(!m_model.isOpening());
    m_open->setEnabled(!m_model.isOpening());
    m_passphraseProblem->setText(m_model.passphraseProblem());
    m_passphraseProblem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_passphraseProblem->setVisible(!m_model.passphraseProblem().isEmpty());
    // Disabling the field during an attempt takes its focus away. This gives it back after a
    // failed one, so the user can type again at once.
    if (m_model.needsPassphrase() && !m_model.isOpening())
        m_passphrase->setFocus();
    // Last, when every visibility and text is settled: the width is fixed, and the height follows
    // what is shown.
    adjustSize();
}

} // namespace pelmar::app
