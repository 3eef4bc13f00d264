#include "app/transfer/export_tables_sheet.h"

#include <QButtonGroup>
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
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/theme.h"
#include "app/kit/plain_text.h"
#include "app/kit/transfer_sheet_parts.h"

namespace pelmar::app {

namespace {

// The form's size; the result page is as tall as it needs.
constexpr QSize fullSize(520, 520);

QString kindMark(DBObjectKind kind)
{
    switch (kind) {
    case DBObjectKind::view: return QObject::tr("vista");
    case DBObjectKind::materializedView: return QObject::tr("vista materializzata");
    case DBObjectKind::foreignTable: return QObject::tr("tabella esterna");
    default: return {};
    }
}

constexpr ExportFormat formatOrder[] = {ExportFormat::xlsx, ExportFormat::csv, ExportFormat::sql, ExportFormat::json};

const struct {
    const char *label;
    const char *value;
} delimiters[] = {{"Virgola", ","}, {"Punto e virgola (Excel italiano)", ";"}, {"Tabulazione", "\t"}};

} // namespace

ExportTablesSheet::ExportTablesSheet(SettingsStore &settings, std::vector<DBObject> objects, std::string database,
                                     const std::vector<DBObjectRef> &selection, ExportTablesModel::Companion companion,
                                     QWidget *parent)
    : QDialog(parent), m_model(settings, std::move(objects), std::move(database), selection, std::move(companion)),
      m_pages(new QStackedWidget(this)), m_formats(new QButtonGroup(this)), m_csvOptions(new QWidget(this)),
      m_delimiter(new QComboBox(this)), m_bom(new QCheckBox(tr("Compatibile con Excel (UTF-8 con BOM)"), this)),
      m_structure(new QCheckBox(tr("Includi la struttura (CREATE TABLE)"), this)), m_filter(new QLineEdit(this)),
      m_list(new QListWidget(this)), m_description(new QLabel(this)), m_count(new QLabel(this)),
      m_export(new QPushButton(tr("Esporta"), this)), m_headline(new QLabel(this)), m_rows(new QLabel(this)),
      m_resultSymbol(new QLabel(this)), m_resultText(new QLabel(this)), m_truncated(new QLabel(this)),
      m_back(new QPushButton(tr("Indietro"), this)), m_reveal(new QPushButton(tr("Mostra nella cartella"), this)),
      m_tick(new QTimer(this))
{
    setObjectName(QStringLiteral("export.sheet"));
    setWindowTitle(tr("Esporta tabelle"));
    setFixedSize(fullSize);
    // Progress names the table being written; the result names the folder or the failure.
    for (QLabel *label : {m_headline, m_rows, m_resultText, m_truncated})
        makePlain(label);

    // The form.
    SheetFormPage formPage = addFormPage(*m_pages);
    QWidget *form = formPage.page;
    QVBoxLayout *body = formPage.body;
    body->setSpacing(10);
    auto *formatRow = new QHBoxLayout;
    formatRow->setSpacing(0);
    formatRow->addWidget(new QLabel(tr("Formato"), form));
    formatRow->addSpacing(12);
    for (ExportFormat format : formatOrder) {
        auto *button = new QToolButton(form);
        button->setObjectName(QStringLiteral("export.format.") + QString::fromStdString(exportFormatRawValue(format)));
        button->setText(QString::fromStdString(exportFormatTitle(format)));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setMinimumWidth(90);
        button->setStyleSheet(QStringLiteral("QToolButton:checked { background: %1; color: #101010; }")
                                  .arg(brandAccent.current().name()));
        m_formats->addButton(button, int(format));
        formatRow->addWidget(button);
    }
    formatRow->addStretch(1);
    body->addLayout(formatRow);
    auto *csvForm = new QFormLayout(m_csvOptions);
    csvForm->setContentsMargins(0, 0, 0, 0);
    m_delimiter->setObjectName(QStringLiteral("export.delimiter"));
    for (const auto &item : delimiters)
        m_delimiter->addItem(tr(item.label), QString::fromUtf8(item.value));
    csvForm->addRow(tr("Separatore"), m_delimiter);
    m_bom->setObjectName(QStringLiteral("export.bom"));
    csvForm->addRow(m_bom);
    body->addWidget(m_csvOptions);
    m_structure->setObjectName(QStringLiteral("export.structure"));
    body->addWidget(m_structure);
    auto *sectionTitle = new QLabel(tr("Tabelle e viste"), form);
    sectionTitle->setStyleSheet(QStringLiteral("font-weight: 600;"));
    body->addWidget(sectionTitle);
    auto *searchRow = new QHBoxLayout;
    m_filter->setObjectName(QStringLiteral("export.filter"));
    m_filter->setPlaceholderText(tr("Filtra le tabelle"));
    m_filter->setClearButtonEnabled(true);
    auto *all = new QToolButton(form);
    all->setObjectName(QStringLiteral("export.all"));
    all->setText(tr("Tutte"));
    all->setAutoRaise(true);
    auto *none = new QToolButton(form);
    none->setObjectName(QStringLiteral("export.none"));
    none->setText(tr("Nessuna"));
    none->setAutoRaise(true);
    searchRow->addWidget(m_filter, 1);
    searchRow->addWidget(all);
    searchRow->addWidget(none);
    body->addLayout(searchRow);
    m_list->setObjectName(QStringLiteral("export.list"));
    m_list->setMinimumHeight(180);
    m_list->setSpacing(1);
    body->addWidget(m_list, 1);
    m_description->setObjectName(QStringLiteral("export.description"));
    m_description->setWordWrap(true);
    m_description->setStyleSheet(secondaryTextStyle());
    body->addWidget(m_description);
    m_export->setObjectName(QStringLiteral("export.run"));
    addButtonBar(formPage, QStringLiteral("export"), *m_export);
    m_count->setObjectName(QStringLiteral("export.count"));
    m_count->setStyleSheet(secondaryTextStyle());
    formPage.bar->insertWidget(0, m_count);

    // Running.
    auto *running = new QWidget(m_pages);
    auto *runningColumn = new QVBoxLayout(running);
    runningColumn->setSpacing(16);
    auto *busy = new QProgressBar(running);
    busy->setRange(0, 0);
    busy->setFixedWidth(200);
    busy->setTextVisible(false);
    m_headline->setObjectName(QStringLiteral("export.headline"));
    m_headline->setAlignment(Qt::AlignCenter);
    m_headline->setStyleSheet(QStringLiteral("font-weight: 600;"));
    m_rows->setObjectName(QStringLiteral("export.rows"));
    m_rows->setAlignment(Qt::AlignCenter);
    m_rows->setStyleSheet(secondaryTextStyle());
    auto *stop = new QPushButton(tr("Interrompi"), running);
    stop->setObjectName(QStringLiteral("export.stop"));
    stop->setAutoDefault(false);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(m_headline);
    lines->addWidget(m_rows);
    runningColumn->addStretch(1);
    runningColumn->addWidget(busy, 0, Qt::AlignCenter);
    runningColumn->addLayout(lines);
    runningColumn->addWidget(stop, 0, Qt::AlignCenter);
    runningColumn->addStretch(1);
    m_pages->addWidget(running);

    // Result: done or failed.
    m_truncated->setObjectName(QStringLiteral("export.truncated"));
    m_truncated->setAlignment(Qt::AlignCenter);
    m_truncated->setWordWrap(true);
    m_truncated->setTextFormat(Qt::PlainText);
    m_truncated->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
    m_back->setObjectName(QStringLiteral("export.back"));
    m_reveal->setObjectName(QStringLiteral("export.reveal"));
    QPushButton *close = addResultPage(*m_pages, QStringLiteral("export"), *m_resultSymbol, *m_resultText,
                                       {m_truncated}, {m_back, m_reveal});

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);

    askFile = [this](const QString &suggested) -> std::optional<std::string> {
        const QString extension = QFileInfo(suggested).suffix();
        const QString path = QFileDialog::getSaveFileName(this, tr("Esporta"), QDir::home().filePath(suggested),
                                                          QStringLiteral("*.") + extension);
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };
    askFolder = [this]() -> std::optional<std::string> {
        QFileDialog dialog(this, tr("Esporta qui"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setLabelText(QFileDialog::Accept, tr("Esporta qui"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().front().toStdString();
    };

    connect(m_formats, &QButtonGroup::idClicked, this, [this](int id) { m_model.setFormat(ExportFormat(id)); });
    connect(m_delimiter, &QComboBox::activated, this,
            [this] { m_model.setDelimiter(m_delimiter->currentData().toString().toStdString()); });
    connect(m_bom, &QCheckBox::toggled, this, [this](bool on) { m_model.setByteOrderMark(on); });
    connect(m_structure, &QCheckBox::toggled, this, [this](bool on) { m_model.setIncludeStructure(on); });
    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model.filter = text;
        fillList();
        update();
    });
    connect(all, &QToolButton::clicked, this, [this] {
        m_model.chooseAll();
        fillList();
    });
    connect(none, &QToolButton::clicked, this, [this] {
        m_model.chooseNone();
        fillList();
    });
    connect(m_list, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        const auto listed = m_model.listedTables();
        const int row = m_list->row(item);
        if (row >= 0 && row < int(listed.size()))
            m_model.setChosen(listed[std::size_t(row)], item->checkState() == Qt::Checked);
    });
    connect(formPage.cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_export, &QPushButton::clicked, this, &ExportTablesSheet::start);
    connect(stop, &QPushButton::clicked, this, [this] { m_model.stop(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_back, &QPushButton::clicked, this, [this] { m_model.back(); });
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (!m_model.summary().files.empty())
            QDesktopServices::openUrl(
                QUrl::fromLocalFile(QFileInfo(QString::fromStdString(m_model.summary().files.front())).absolutePath()));
    });
    connect(&m_model, &ExportTablesModel::changed, this, &ExportTablesSheet::update);
    m_tick->setInterval(250);
    connect(m_tick, &QTimer::timeout, this, &ExportTablesSheet::update);
    fillList();
    update();
}

void ExportTablesSheet::fillList()
{
    QSignalBlocker block(m_list);
    m_list->clear();
    for (const auto &ref : m_model.listedTables()) {
        const QString mark = kindMark(ref.kind);
        auto *item = new QListWidgetItem(
            QString::fromStdString(ref.name) + (mark.isEmpty() ? QString() : QStringLiteral("  ·  ") + mark), m_list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(m_model.isChosen(ref) ? Qt::Checked : Qt::Unchecked);
    }
}

void ExportTablesSheet::start()
{
    if (!m_model.canExport())
        return;
    const auto destination =
        ExportTablesModel::writesSingleFile(m_model.format()) ? askFile(m_model.suggestedFileName()) : askFolder();
    if (destination)
        m_model.start(*destination);
}

void ExportTablesSheet::reject()
{
    // A running export is stopped with "Interrompi", not by closing the sheet.
    if (m_model.phase() == ExportTablesModel::Phase::running)
        return;
    QDialog::reject();
}

void ExportTablesSheet::update()
{
    using Phase = ExportTablesModel::Phase;
    const ExportFormat format = m_model.format();
    if (auto *button = m_formats->button(int(format)))
        button->setChecked(true);
    m_csvOptions->setVisible(format == ExportFormat::csv);
    {
        QSignalBlocker block(m_delimiter);
        const int index = m_delimiter->findData(QString::fromStdString(m_model.delimiter()));
        m_delimiter->setCurrentIndex(index >= 0 ? index : 0);
    }
    {
        QSignalBlocker blockBOM(m_bom);
        QSignalBlocker blockStructure(m_structure);
        m_bom->setChecked(m_model.byteOrderMark());
        m_structure->setChecked(m_model.includeStructure());
    }
    m_structure->setVisible(format == ExportFormat::sql);
    m_description->setText(ExportTablesModel::formatDescription(format));
    m_count->setText(m_model.chosenText());
    m_export->setEnabled(m_model.canExport());

    const Phase phase = m_model.phase();
    const int page = phase == Phase::choosing ? 0 : phase == Phase::running ? 1 : 2;
    showSheetPage(*this, *m_pages, page, fullSize, page == 2);
    followRunning(*m_tick, phase == Phase::running);
    m_headline->setText(m_model.statusHeadline());
    m_rows->setText(m_model.statusRows());
    const bool done = phase == Phase::done;
    showResultMark(*m_resultSymbol, done);
    m_resultText->setText(done ? m_model.doneHeadline() : m_model.message());
    QStringList notices;
    for (const QString &notice : {m_model.truncatedNotice(), m_model.changedNotice()})
        if (done && !notice.isEmpty())
            notices << notice;
    m_truncated->setText(notices.join(QLatin1Char('\n')));
    m_truncated->setVisible(!notices.isEmpty());
    m_back->setVisible(phase == Phase::failed);
    m_reveal->setVisible(done);
}

} // namespace pelmar::app
