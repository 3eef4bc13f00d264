#include "app/query_library/save_query_sheet.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Picker values: none (the top), a folder's id, or the "Nuova cartella" entry.
const QString newFolderValue = QStringLiteral("new");

QString firstLines(const std::string &statement, int count)
{
    const QStringList lines = QString::fromStdString(statement).split(QLatin1Char('\n'));
    return lines.mid(0, count).join(QLatin1Char('\n'));
}

} // namespace

SaveQuerySheet::SaveQuerySheet(AppModel &app, SaveQueryRequest request, QWidget *parent)
    : QDialog(parent), m_model(app, std::move(request)), m_name(new QLineEdit(this)), m_folder(new QComboBox(this)),
      m_folderNameLabel(new QLabel(tr("Nome della cartella"), this)), m_folderName(new QLineEdit(this)),
      m_database(new QLabel(this)), m_statement(new QPlainTextEdit(this)), m_problem(new QLabel(this)),
      m_save(new QPushButton(tr("Salva"), this))
{
    setObjectName(QStringLiteral("saveQuery.sheet"));
    setWindowTitle(tr("Salva query"));
    setFixedSize(460, 420);
    m_name->setObjectName(QStringLiteral("saveQuery.name"));
    m_name->setPlaceholderText(tr("Vendite per mese"));
    m_name->setText(m_model.name);
    m_folder->setObjectName(QStringLiteral("saveQuery.folder"));
    m_folderName->setObjectName(QStringLiteral("saveQuery.folderName"));
    m_folderName->setPlaceholderText(tr("Report"));
    // The database and connection names, and a problem naming the library file, shown as they are.
    makePlain(m_database);
    makePlain(m_problem);
    m_database->setObjectName(QStringLiteral("saveQuery.database"));
    m_database->setText(m_model.databaseText());
    m_database->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    m_database->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statement->setObjectName(QStringLiteral("saveQuery.statement"));
    m_statement->setReadOnly(true);
    m_statement->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    m_statement->setFont(mono);
    // The text as it will be stored: its passwords masked.
    m_statement->setPlainText(firstLines(QueryLibrary::redact(m_model.request().statement), shownLines));
    m_statement->setMaximumHeight(QFontMetrics(mono).lineSpacing() * shownLines + 12);
    m_statement->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_problem->setObjectName(QStringLiteral("saveQuery.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_save->setObjectName(QStringLiteral("saveQuery.save"));
    m_save->setDefault(true);
    m_save->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: #101010; }")
                              .arg(brandAccent.current().name()));
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("saveQuery.cancel"));

    auto *form = new QFormLayout;
    form->addRow(tr("Nome"), m_name);
    form->addRow(tr("Cartella"), m_folder);
    form->addRow(m_folderNameLabel, m_folderName);
    form->addRow(tr("Database"), m_database);
    auto *statementTitle = new QLabel(tr("Istruzione"), this);
    statementTitle->setStyleSheet(QStringLiteral("font-weight: 600;"));

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 16, 16, 16);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_save);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 0);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 0, 16, 0);
    body->addLayout(form);
    body->addWidget(statementTitle);
    body->addWidget(m_statement);
    body->addWidget(m_problem);
    body->addStretch(1);
    column->addLayout(body, 1);
    column->addWidget(divider);
    column->addLayout(buttons);

    fillFolders();
    connect(m_name, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model.name = text;
        update();
    });
    connect(m_folderName, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model.newFolderName = text;
        update();
    });
    connect(m_folder, &QComboBox::currentIndexChanged, this, [this] {
        const QString value = m_folder->currentData().toString();
        m_model.newFolder = value == newFolderValue;
        m_model.folder = value.isEmpty() || m_model.newFolder ? std::nullopt : Uuid::parse(value.toStdString());
        update();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, [this] { m_model.save(); });
    connect(&m_model, &SaveQueryModel::changed, this, [this] {
        if (!m_model.isSaving())
            fillFolders();
        update();
    });
    connect(&m_model, &SaveQueryModel::saved, this, [this](const SavedQuery &query) {
        emit saved(query);
        accept();
    });
    m_model.prepare();
    update();
}

void SaveQuerySheet::fillFolders()
{
    // The model holds the choice; the picker shows it once its folder is listed.
    const QString wanted = m_model.newFolder ? newFolderValue
                           : m_model.folder  ? QString::fromStdString(m_model.folder->text())
                                             : QString();
    QSignalBlocker block(m_folder);
    m_folder->clear();
    m_folder->addItem(tr("Nessuna (in cima all'elenco)"), QString());
    for (const SavedQueryFolder &folder : m_model.folders())
        m_folder->addItem(QString::fromStdString(folder.name), QString::fromStdString(folder.id.text()));
    m_folder->insertSeparator(m_folder->count());
    m_folder->addItem(tr("Nuova cartella"), newFolderValue);
    const int index = m_folder->findData(wanted);
    m_folder->setCurrentIndex(index >= 0 ? index : 0);
}

void SaveQuerySheet::update()
{
    m_folderNameLabel->setVisible(m_model.newFolder);
    m_folderName->setVisible(m_model.newFolder);
    m_save->setEnabled(m_model.canSave());
    m_problem->setText(m_model.problem());
    m_problem->setVisible(!m_model.problem().isEmpty());
}

} // namespace pelmar::app
