// The quick-connect sheet's widgets; every rule lives in QuickConnectModel.
#include "app/links/quick_connect_sheet.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/links/app_links.h"
#include "app/kit/masked_address_field.h"
#include "app/kit/theme.h"
#include "app/kit/plain_text.h"
#include "app/kit/sheet_height.h"
#include "app/kit/system_dialogs.h"

namespace pelmar::app {

namespace {

// Builds the quick-connect dialog and keeps it in step with its model. Address edits and TLS
// choices go into m_model, whose changed signal runs refresh, and refresh rewrites the widgets
// from the model's answers. The typed password travels one way, into the model. "Connetti" and
// Enter in the address field close the sheet only when the model's connect returns true, while a
// chosen file skips the model and goes straight to m_links. The signals are wired before the
// clipboard is read, so an address found there takes the same path as a typed one.
QWidget *row(const QString &title, QWidget *field, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(title, widget);
    label->setMinimumWidth(120);
    layout->addWidget(label);
    layout->addWidget(field, 1);
    field->setParent(widget);
    return widget;
}

} // namespace

QuickConnectSheet::QuickConnectSheet(AppLinks &links, QWidget *parent)
    : QDialog(parent), m_links(links), m_model(links)
{
    setObjectName(QStringLiteral("quick.sheet"));
    setWindowTitle(tr("Connessione rapida"));
    // Only the width is fixed: rows hide and show and the long texts wrap, so the height is left
    // to fitSheetHeight.
    setFixedWidth(520);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *form = new QWidget(this);
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(20, 18, 20, 12);
    column->setSpacing(10);
    auto *header = new QLabel(tr("Connessione rapida"), form);
    QFont headerFont = header->font();
    headerFont.setBold(true);
    header->setFont(headerFont);
    column->addWidget(header);

    m_address = new MaskedAddressField;
    m_address->setObjectName(QStringLiteral("quick.address"));
    m_address->setPlaceholderText(QStringLiteral("postgres://utente@host:5432/database"));
    m_address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(row(tr("Indirizzo"), m_address, form));

    m_summary = plainLabel(QString());
    m_summary->setObjectName(QStringLiteral("quick.summary"));
    m_summary->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    // The whole row is kept, not just its field, so that hiding it takes the title label away too.
    m_databaseRow = row(tr("Database"), m_summary, form);
    column->addWidget(m_databaseRow);

    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("quick.password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(tr("Se serve"));
    m_passwordRow = row(tr("Password"), m_password, form);
    column->addWidget(m_passwordRow);

    m_tls = new QComboBox;
    m_tls->setObjectName(QStringLiteral("quick.tls"));
    // Each item carries its TLSMode as data. The list can be reordered freely, because refresh
    // looks the mode up with findData and the handler reads it back with itemData, neither by
    // position.
    m_tls->addItem(tr("Richiesto"), static_cast<int>(TLSMode::required));
    m_tls->addItem(tr("Se il server lo offre"), static_cast<int>(TLSMode::preferred));
    m_tls->addItem(tr("Disattivato"), static_cast<int>(TLSMode::disabled));
    m_tls->addItem(tr("Richiesto, con verifica"), static_cast<int>(TLSMode::verifyFull));
    m_tlsRow = row(tr("TLS"), m_tls, form);
    column->addWidget(m_tlsRow);
    m_tlsNote = new QLabel(form);
    m_tlsNote->setObjectName(QStringLiteral("quick.tlsNote"));
    m_tlsNote->setWordWrap(true);
    m_tlsNote->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    column->addWidget(m_tlsNote);

    auto *open = new QPushButton(tr("Apri file"));
    open->setObjectName(QStringLiteral("quick.openFile"));
    auto *fileRow = row(tr("SQLite o DuckDB"), open, form);
    // row() gave the button stretch 1, which would spread it over the full width. A stretch is
    // appended, then the button is taken out and put back at index 1 with no stretch: label,
    // button, stretch. The button keeps its natural width beside the label.
    static_cast<QHBoxLayout *>(fileRow->layout())->addStretch(1);
    fileRow->layout()->removeWidget(open);
    static_cast<QHBoxLayout *>(fileRow->layout())->insertWidget(1, open);
    column->addWidget(fileRow);

    m_problem = new QLabel(form);
    m_problem->setObjectName(QStringLiteral("quick.problem"));
    m_problem->setWordWrap(true);
    // A QLabel otherwise guesses whether its text is rich, and markup inside a message would be
    // rendered instead of shown.
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setStyleSheet(QStringLiteral("color: %1").arg(EditorColors::red.current().name()));
    column->addWidget(m_problem);

    auto *footer = new QLabel(tr("Si apre senza salvarlo nella libreria: resta nei Recenti, la password solo finché "
                                 "Pelmar è aperto. Anche dal Terminale: xdg-open \"pelmar://connect?url=…\" oppure "
                                 "pelmar-desktop file.db."),
                              form);
    footer->setObjectName(QStringLiteral("quick.footer"));
    footer->setWordWrap(true);
    footer->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    column->addWidget(footer);
    outer->addWidget(form);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    outer->addWidget(line);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("quick.cancel"));
    cancel->setMinimumWidth(92);
    m_connect = new QPushButton(tr("Connetti"), this);
    m_connect->setObjectName(QStringLiteral("quick.connect"));
    m_connect->setMinimumWidth(92);
    m_connect->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_connect);
    outer->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_connect, &QPushButton::clicked, this, [this] {
        if (m_model.connect())
            accept();
    });
    connect(m_address, &QLineEdit::returnPressed, this, [this] {
        if (m_model.connect())
            accept();
    });
    // Each edit comes back through changed and refresh as setAddress with the same text. Should
    // that text reach setText once more, its equality check ends the round without another signal.
    connect(m_address, &MaskedAddressField::addressEdited, &m_model, &QuickConnectModel::setText);
    // setPassword emits nothing, so typing here does not run refresh.
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setPassword(text); });
    // activated comes only from the user's own pick. With currentIndexChanged, the setCurrentIndex
    // in refresh would be recorded as a choice, and the default would then stop following the
    // address.
    connect(m_tls, &QComboBox::activated, this,
            [this](int index) { m_model.setTLS(static_cast<TLSMode>(m_tls->itemData(index).toInt())); });
    connect(open, &QPushButton::clicked, this, &QuickConnectSheet::chooseFile);
    connect(&m_model, &QuickConnectModel::changed, this, &QuickConnectSheet::refresh);

    if (const QClipboard *clipboard = QApplication::clipboard())
        m_model.pasteFromClipboard(clipboard->text());
    m_address->setAddress(m_model.text());
    // A long address shows its beginning, with the scheme and host, rather than its end.
    m_address->setCursorPosition(0);
    // Needed even after the paste: a clipboard without a usable address emits no changed, and the
    // rows and the button would keep their initial state.
    refresh();
}

void QuickConnectSheet::refresh()
{
    m_address->setAddress(m_model.text());
    m_databaseRow->setVisible(m_model.showsDatabaseRow());
    m_summary->setText(m_model.summary());
    m_passwordRow->setVisible(m_model.showsPasswordField());
    m_tlsRow->setVisible(m_model.showsTLSChoice());
    const int index = m_tls->findData(static_cast<int>(m_model.tls()));
    // findData gives -1 for a mode the list does not hold; the selection then stays where it was
    // instead of going blank.
    if (index >= 0)
        m_tls->setCurrentIndex(index);
    m_tlsNote->setText(m_model.tlsNote());
    // Both conditions count: a file address hides the TLS row, and a note without its row would
    // explain nothing on screen.
    m_tlsNote->setVisible(m_model.showsTLSChoice() && !m_model.tlsNote().isEmpty());
    m_problem->setText(m_model.problem().isEmpty() ? QString() : QStringLiteral("⚠ ") + m_model.problem());
    m_problem->setVisible(!m_model.problem().isEmpty());
    m_connect->setEnabled(m_model.canConnect());
    // The footer's help wraps at the sheet's width: rows that came up push it down, not over it.
    fitSheetHeight(*this);
}

void QuickConnectSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    fitSheetHeight(*this);
}

void QuickConnectSheet::chooseFile()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Scegli un database SQLite o DuckDB"), inHomeFolder());
    // A cancelled dialog returns an empty path, and the sheet stays open with what was typed.
    if (!path.isEmpty())
        openChosenFile(path);
}

void QuickConnectSheet::openChosenFile(const QString &path)
{
    // The sheet is already closed when m_links gets the path, so nothing about the outcome of
    // openFile is shown here.
    accept();
    m_links.openFile(path.toStdString());
}

} // namespace pelmar::app
