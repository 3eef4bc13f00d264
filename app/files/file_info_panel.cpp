/*
 * Lays out the inspector once and then keeps it in step with its model. An edit goes straight to a
 * model setter, the model emits its change signal, and refresh writes the state back into the
 * widgets, so the model's values are the ones that count. The loop ends there because the
 * connections use signals Qt emits for user actions, not for values set from code. Two pages are
 * stacked, a placeholder for an empty selection and the real content.
 */
#include "app/files/file_info_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/files/file_browser_model.h"
#include "app/files/file_info_model.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

// The browser is kept by reference and must outlive the panel's use of it; the model is a child of
// the panel and goes with it.
FileInfoPanel::FileInfoPanel(FileBrowserModel &browser, QWidget *parent) : QWidget(parent), m_browser(browser)
{
    setObjectName(QStringLiteral("files.info"));
    setFocusPolicy(Qt::ClickFocus);
    m_model = new FileInfoModel(browser, this);
    m_stack = new QStackedLayout(this);
    auto *placeholder = new QLabel(FileInfoModel::placeholderText(), this);
    placeholder->setObjectName(QStringLiteral("files.info.placeholder"));
    placeholder->setAlignment(Qt::AlignCenter);
    // First page added, so index 0; the content becomes index 1. refresh selects by these numbers.
    m_stack->addWidget(placeholder);

    auto *content = new QWidget(this);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(22);

    auto *description = new QVBoxLayout;
    description->setSpacing(4);
    m_title = plainLabel({}, content);
    m_title->setObjectName(QStringLiteral("files.info.title"));
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_kind = plainLabel({}, content);
    m_size = plainLabel({}, content);
    m_folder = plainLabel({}, content);
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_modified = plainLabel({}, content);
    for (QLabel *label : {m_title, m_kind, m_size, m_folder, m_modified})
        description->addWidget(label);
    description->addStretch();
    m_preview = new QPushButton(content);
    m_preview->setObjectName(QStringLiteral("files.info.preview"));
    connect(m_preview, &QPushButton::clicked, this, [this] { m_browser.perform(FileCommand::view); });
    description->addWidget(m_preview, 0, Qt::AlignLeft);
    auto *descriptionBox = new QWidget(content);
    // A layout cannot be given a fixed width, so this box carries it: a long name or path then
    // does not shift the matrix.
    descriptionBox->setLayout(description);
    descriptionBox->setFixedWidth(240);
    row->addWidget(descriptionBox);

    auto *matrix = new QGridLayout;
    matrix->setHorizontalSpacing(16);
    matrix->setVerticalSpacing(7);
    const QString headers[2][3] = {{tr("Lettura"), tr("Scrittura"), tr("Esecuzione")}, {tr("SUID"), tr("SGID"), tr("Sticky")}};
    // header is an index into headers, or -1 for a row that sits under the column titles already
    // placed.
    struct Row {
        QString label;
        std::uint32_t bits[3];
        int header;
    };
    const Row rows[] = {{tr("Proprietario"), {0400, 0200, 0100}, 0},
                        {tr("Gruppo"), {040, 020, 010}, -1},
                        {tr("Altri"), {04, 02, 01}, -1},
                        {tr("Speciali"), {04000, 02000, 01000}, 1}};
    // Grid line, which runs ahead of the row index because titles take lines too: titles at 0, the
    // three classes at 1 to 3, titles again at 4, the special bits at 5.
    int line = 0;
    for (const auto &r : rows) {
        if (r.header >= 0) {
            for (int c = 0; c < 3; ++c)
                matrix->addWidget(new QLabel(headers[r.header][c], content), line, c + 1, Qt::AlignCenter);
            ++line;
        }
        matrix->addWidget(new QLabel(r.label, content), line, 0, Qt::AlignRight);
        for (int c = 0; c < 3; ++c) {
            auto *cell = new QCheckBox(content);
            // The name ends in the bit written in octal without a leading zero, such as
            // files.info.bit.400 or files.info.bit.4.
            cell->setObjectName(QStringLiteral("files.info.bit.%1").arg(r.bits[c], 0, 8));
            if (r.bits[c] == 04000)
                cell->setToolTip(tr("SUID: un programma gira con i permessi del proprietario"));
            if (r.bits[c] == 02000)
                cell->setToolTip(tr("SGID: in una cartella, i file nuovi ereditano il suo gruppo"));
            if (r.bits[c] == 01000)
                cell->setToolTip(tr("Sticky: in una cartella, solo il proprietario elimina i propri file"));
            const std::uint32_t bit = r.bits[c];
            // clicked, unlike toggled, is not emitted by setChecked, so refresh can set the boxes
            // without calling setBit again. The bit is captured by value because rows ends with
            // the constructor.
            connect(cell, &QCheckBox::clicked, this, [this, bit](bool on) { m_model->setBit(bit, on); });
            matrix->addWidget(cell, line, c + 1, Qt::AlignCenter);
            m_bits.emplace_back(bit, cell);
        }
        ++line;
    }
    row->addLayout(matrix);

    auto *editing = new QVBoxLayout;
    editing->setSpacing(8);
    auto *fields = new QGridLayout;
    fields->setHorizontalSpacing(8);
    fields->setVerticalSpacing(6);
    fields->addWidget(new QLabel(tr("Ottale"), content), 0, 0);
    m_octal = new QLineEdit(content);
    m_octal->setObjectName(QStringLiteral("files.info.octal"));
    m_octal->setFixedWidth(64);
    // textEdited, unlike textChanged, stays silent when refresh calls setText; the same holds for
    // owner and group below.
    connect(m_octal, &QLineEdit::textEdited, this, [this](const QString &text) { m_model->setOctal(text); });
    fields->addWidget(m_octal, 0, 1);
    m_symbolic = new QLabel(content);
    m_symbolic->setObjectName(QStringLiteral("files.info.symbolic"));
    fields->addWidget(m_symbolic, 0, 2);
    fields->addWidget(new QLabel(tr("Proprietario"), content), 1, 0);
    m_owner = new QLineEdit(content);
    m_owner->setObjectName(QStringLiteral("files.info.owner"));
    m_owner->setMaximumWidth(160);
    connect(m_owner, &QLineEdit::textEdited, this, [this](const QString &text) { m_model->setOwner(text); });
    fields->addWidget(m_owner, 1, 1, 1, 2);
    fields->addWidget(new QLabel(tr("Gruppo"), content), 2, 0);
    m_group = new QLineEdit(content);
    m_group->setObjectName(QStringLiteral("files.info.group"));
    m_group->setMaximumWidth(160);
    connect(m_group, &QLineEdit::textEdited, this, [this](const QString &text) { m_model->setGroup(text); });
    fields->addWidget(m_group, 2, 1, 1, 2);
    // Column 3 holds no widget and takes the spare width, which keeps the fields to the left.
    fields->setColumnStretch(3, 1);
    editing->addLayout(fields);
    m_inherit = new QCheckBox(tr("I file nuovi creati qui ereditano gruppo e permessi"), content);
    m_inherit->setObjectName(QStringLiteral("files.info.inherit"));
    m_inherit->setToolTip(tr("Bit SGID sulle cartelle e, dove il server ha setfacl, permessi predefiniti per i file "
                             "nuovi. Il proprietario di un file nuovo resta chi lo crea."));
    connect(m_inherit, &QCheckBox::clicked, this, [this](bool on) { m_model->setInherit(on); });
    editing->addWidget(m_inherit);
    m_error = plainLabel({}, content);
    m_error->setObjectName(QStringLiteral("files.info.error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #d35400;"));
    editing->addWidget(m_error);
    editing->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_applyInside = new QPushButton(tr("Applica al contenuto"), content);
    m_applyInside->setObjectName(QStringLiteral("files.info.applyInside"));
    m_applyInside->setToolTip(tr("Anche a tutto ciò che c'è dentro: l'esecuzione resta solo ai file che l'avevano, le "
                                 "cartelle restano apribili"));
    connect(m_applyInside, &QPushButton::clicked, this, [this] { m_model->apply(true); });
    buttons->addWidget(m_applyInside);
    m_apply = new QPushButton(tr("Applica"), content);
    m_apply->setObjectName(QStringLiteral("files.info.apply"));
    m_apply->setDefault(true);
    connect(m_apply, &QPushButton::clicked, this, [this] { m_model->apply(false); });
    buttons->addWidget(m_apply);
    editing->addLayout(buttons);
    row->addLayout(editing, 1);
    m_stack->addWidget(content);

    connect(m_model, &FileInfoModel::changed, this, [this] { refresh(); });
    // The model filled itself before this connection existed, so the first state is drawn by hand,
    // after the widgets that refresh touches have been created.
    refresh();
}

void FileInfoPanel::refresh()
{
    const FileInfoModel &m = *m_model;
    m_stack->setCurrentIndex(m.isEmpty() ? 0 : 1);
    // The hidden page keeps its old values; the next selection overwrites them.
    if (m.isEmpty())
        return;
    m_title->setText(m.title());
    m_kind->setText(m.kind());
    m_size->setText(m.sizeText());
    m_folder->setText(m.folderText());
    m_modified->setText(m.modifiedText());
    bool anyFile = false;
    for (const auto &item : m.items())
        anyFile = anyFile || !item.isDirectory;
    m_preview->setVisible(anyFile);
    m_preview->setText(m.side() == FileSide::local ? tr("Anteprima") : tr("Scarica e mostra l'anteprima"));
    // A box mirrors one bit: with mode 0644, the 0400 box is ticked since 0644 & 0400 is not 0,
    // and the 0100 box is clear.
    for (const auto &[bit, cell] : m_bits)
        cell->setChecked((m.mode() & bit) != 0);
    // setText moves the cursor to the end and clears the undo history, so equal text is left
    // alone; otherwise the cursor would jump at each key typed in the middle of the field.
    if (m_octal->text() != m.octal())
        m_octal->setText(m.octal());
    m_symbolic->setText(m.symbolicText());
    if (m_owner->text() != m.owner())
        m_owner->setText(m.owner());
    if (m_group->text() != m.group())
        m_group->setText(m.group());
    // Owner and group are shown for a local selection too, but can be edited on the server side
    // alone.
    m_owner->setEnabled(m.side() == FileSide::remote);
    m_group->setEnabled(m.side() == FileSide::remote);
    m_inherit->setVisible(m.side() == FileSide::remote && m.containsFolders());
    m_inherit->setChecked(m.inherit());
    m_error->setText(m.error().value_or(QString()));
    m_error->setVisible(m.error().has_value());
    // A focused button that is disabled would hand the focus down the chain, to a pane, which
    // would then become the active one: the panel keeps it.
    if ((m_apply->hasFocus() || m_applyInside->hasFocus()) && m.isApplying())
        setFocus(Qt::OtherFocusReason);
    m_applyInside->setVisible(m.containsFolders());
    // Must come after the focus has moved. Recursion needs no pending edit, since the present mode
    // can be sent down to the contents as it is; the plain button below asks for a change.
    m_applyInside->setEnabled(!m.isApplying());
    m_apply->setEnabled(!m.isApplying() && m.hasChanges());
}

} // namespace pelmar::app
