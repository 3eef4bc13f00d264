// The TablePlus import sheet's widgets; every rule lives in TablePlusImportModel.
#include "app/library/tableplus_import_sheet.h"

#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/kit/checkable_rows_model.h"
#include "app/kit/theme.h"
#include "app/kit/plain_text.h"
#include "app/kit/system_dialogs.h"
#include "core/base/display_text.h"

namespace pelmar::app {

namespace {

QLabel *note(const QString &text, QWidget *parent)
{
    auto *label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    return label;
}

QLabel *title(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

TablePlusImportSheet::TablePlusImportSheet(AppModel &app, QWidget *parent,
                                           std::optional<std::vector<TablePlusConnection>> local)
    : QDialog(parent), m_model(app, local ? std::move(*local) : TablePlusImport::localConnections())
{
    setObjectName(QStringLiteral("tableplus.sheet"));
    setWindowTitle(tr("Importa da TablePlus"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_screens = new QStackedWidget(this);
    outer->addWidget(m_screens);
    buildSource();
    buildList();
    buildSummary();
    connect(&m_model, &TablePlusImportModel::changed, this, &TablePlusImportSheet::refresh);
    connect(&m_model, &TablePlusImportModel::imported, this, &TablePlusImportSheet::imported);
    refresh();
}

void TablePlusImportSheet::buildSource()
{
    auto *page = new QWidget(m_screens);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(title(tr("Importa da TablePlus"), page));
    auto *intro = note(tr("In TablePlus seleziona le connessioni e scegli <b>File → Export Connections…</b>, con una "
                          "password: il file porta con sé anche le password, che Pelmar salva nel portachiavi."),
                       page);
    intro->setTextFormat(Qt::RichText);
    column->addWidget(intro);
    auto *fileRow = new QHBoxLayout;
    auto *choose = new QPushButton(tr("Scegli il file esportato"), page);
    choose->setObjectName(QStringLiteral("tableplus.choose"));
    m_fileName = note(QString(), page);
    m_fileName->setWordWrap(false);
    m_fileName->setTextFormat(Qt::PlainText);
    fileRow->addWidget(choose);
    fileRow->addWidget(m_fileName, 1);
    column->addLayout(fileRow);
    m_passwordRow = new QWidget(page);
    auto *passwordLayout = new QHBoxLayout(m_passwordRow);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    m_password = new QLineEdit(m_passwordRow);
    m_password->setObjectName(QStringLiteral("tableplus.password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(tr("Password dell'esportazione"));
    passwordLayout->addWidget(m_password);
    column->addWidget(m_passwordRow);
    m_error = new QLabel(page);
    m_error->setObjectName(QStringLiteral("tableplus.error"));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setStyleSheet(QStringLiteral("color: %1").arg(EditorColors::red.current().name()));
    column->addWidget(m_error);
    auto *localPart = new QWidget(page);
    localPart->setObjectName(QStringLiteral("tableplus.localPart"));
    auto *localColumn = new QVBoxLayout(localPart);
    localColumn->setContentsMargins(0, 0, 0, 0);
    auto *line = new QFrame(localPart);
    line->setFrameShape(QFrame::HLine);
    localColumn->addWidget(line);
    localColumn->addWidget(note(tr("Oppure usa i database di TablePlus su questo computer (le password non si possono "
                                   "leggere: Pelmar le chiederà al primo collegamento)."),
                                localPart));
    auto *useLocal = new QPushButton(tr("Usa i database di questo computer"), localPart);
    useLocal->setObjectName(QStringLiteral("tableplus.useLocal"));
    localColumn->addWidget(useLocal, 0, Qt::AlignLeft);
    localPart->setVisible(!m_model.local().empty());
    column->addWidget(localPart);
    column->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), page);
    m_open = new QPushButton(tr("Apri"), page);
    m_open->setObjectName(QStringLiteral("tableplus.open"));
    m_open->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_open);
    column->addLayout(buttons);
    // As tall as its few lines; the list's screen is the one that needs the room.
    page->setFixedWidth(520);
    m_screens->addWidget(page);

    connect(choose, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Scegli il file esportato da TablePlus"), inHomeFolder());
        if (!path.isEmpty())
            m_model.chooseFile(path.toStdString());
    });
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setPassword(text); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { m_model.openExport(); });
    connect(m_open, &QPushButton::clicked, this, [this] { m_model.openExport(); });
    connect(useLocal, &QPushButton::clicked, this, [this] { m_model.useLocalConnections(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TablePlusImportSheet::buildList()
{
    auto *page = new QWidget(m_screens);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(title(tr("Importa da TablePlus"), page));
    m_list = new QListView(page);
    m_list->setObjectName(QStringLiteral("tableplus.list"));
    m_rows = new CheckableRowsModel(m_list);
    m_rows->setOnToggled([this](int row, bool on) {
        if (row >= 0 && static_cast<std::size_t>(row) < m_rowIDs.size())
            m_model.setChosen(m_rowIDs[static_cast<std::size_t>(row)], on);
    });
    // Rows of two or three lines; laid out in batches, so that a long list shows at once.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setTextElideMode(Qt::ElideMiddle);
    m_list->setModel(m_rows);
    column->addWidget(m_list, 1);
    auto *bottom = new QHBoxLayout;
    m_listNote = note(QString(), page);
    bottom->addWidget(m_listNote, 1);
    auto *cancel = new QPushButton(tr("Annulla"), page);
    m_import = new QPushButton(page);
    m_import->setObjectName(QStringLiteral("tableplus.import"));
    m_import->setDefault(true);
    bottom->addWidget(cancel);
    bottom->addWidget(m_import);
    column->addLayout(bottom);
    page->setFixedSize(520, 460);
    m_screens->addWidget(page);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_import, &QPushButton::clicked, this, [this] { m_model.importChosen(); });
}

void TablePlusImportSheet::buildSummary()
{
    auto *page = new QWidget(m_screens);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    auto *mark = new QLabel(QStringLiteral("✔"), page);
    QFont big = mark->font();
    big.setPointSizeF(big.pointSizeF() * 2);
    mark->setFont(big);
    mark->setStyleSheet(QStringLiteral("color: %1").arg(EditorColors::green.current().name()));
    row->addWidget(mark, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_summaryTitle = title(QString(), page);
    m_summaryTitle->setObjectName(QStringLiteral("tableplus.summaryTitle"));
    m_summaryLines = note(QString(), page);
    m_summaryLines->setObjectName(QStringLiteral("tableplus.summaryLines"));
    m_summaryLines->setTextFormat(Qt::PlainText);
    texts->addWidget(m_summaryTitle);
    texts->addWidget(m_summaryLines);
    row->addLayout(texts, 1);
    column->addLayout(row);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(tr("Chiudi"), page);
    close->setObjectName(QStringLiteral("tableplus.close"));
    close->setDefault(true);
    buttons->addWidget(close);
    column->addLayout(buttons);
    page->setFixedWidth(420);
    m_screens->addWidget(page);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void TablePlusImportSheet::fillList()
{
    std::vector<CheckableRowsModel::Row> rows;
    rows.reserve(m_model.found().size());
    m_rowIDs.clear();
    m_rowIDs.reserve(m_model.found().size());
    for (const auto &connection : m_model.found()) {
        CheckableRowsModel::Row row;
        const QString name = QString::fromStdString(visibleText(connection.name, 200));
        row.text = name + QLatin1Char('\n') + TablePlusImportModel::details(connection);
        if (const auto duplicate = m_model.duplicateName(connection.id))
            row.text += QLatin1Char('\n') + QStringLiteral("⚠ ") +
                        tr("Già in Pelmar come «%1»").arg(QString::fromStdString(visibleText(*duplicate, 200)));
        row.toolTip = QString::fromStdString(visibleText(connection.name));
        row.checked = m_model.chosen().count(connection.id) > 0;
        row.checkable = connection.isSupported();
        rows.push_back(std::move(row));
        m_rowIDs.push_back(connection.id);
    }
    m_rows->setRows(std::move(rows));
}

void TablePlusImportSheet::refresh()
{
    using Screen = TablePlusImportModel::Screen;
    switch (m_model.screen()) {
    case Screen::source:
        m_screens->setCurrentIndex(0);
        m_fileName->setText(m_model.fileName());
        m_passwordRow->setVisible(m_model.fileData().has_value());
        m_error->setText(m_model.error().isEmpty() ? QString() : QStringLiteral("✖ ") + m_model.error());
        m_error->setVisible(!m_model.error().isEmpty());
        m_open->setEnabled(m_model.fileData().has_value() && !m_model.isBusy());
        break;
    case Screen::list:
        m_screens->setCurrentIndex(1);
        if (m_listedCount != static_cast<int>(m_model.found().size())) {
            m_listedCount = static_cast<int>(m_model.found().size());
            fillList();
        }
        m_listNote->setText(m_model.listNote());
        m_import->setText(m_model.importTitle());
        m_import->setEnabled(!m_model.chosen().empty() && !m_model.isBusy());
        break;
    case Screen::summary:
        m_screens->setCurrentIndex(2);
        m_summaryTitle->setText(m_model.summaryTitle());
        m_summaryLines->setText(m_model.summaryLines().join(QLatin1Char('\n')));
        break;
    }
    if (QWidget *current = m_screens->currentWidget())
        m_screens->setFixedSize(current->sizeHint().expandedTo(current->minimumSize()));
    adjustSize();
}

} // namespace pelmar::app
