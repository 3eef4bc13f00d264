/*
 * Builds the whole import dialog once, then keeps it in step with its model. User actions go
 * straight to the model, and its changed() signal comes back to rebuildColumns(), which matches
 * the pickers to the file's columns, and to update(), which repaints the rest from the model's
 * state. While a file is read or rows are imported, a timer also calls update() so that the bars
 * move. The pages of the stack are picked by index, so the order in which the constructor adds
 * them matters.
 */
#include "app/transfer/import_csv_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/kit/transfer_sheet_parts.h"
#include "app/workspace/write_guard_prompt.h"
#include "app/kit/plain_text.h"
#include "app/kit/system_dialogs.h"

namespace pelmar::app {

namespace {

// The form's size; the result page is as tall as it needs.
constexpr QSize fullSize(640, 560);

// A page of work under way: the bar over its status text, and the button that stops it if any.
QWidget *progressPage(QStackedWidget &pages, QProgressBar &bar, QLabel &status, QPushButton *stop)
{
    // The page becomes a child of the stack here but gets no index yet: the caller's addWidget()
    // decides its place. The bar, label and button were created as children of the sheet, and the
    // layout moves them under this page.
    auto *page = new QWidget(&pages);
    auto *column = new QVBoxLayout(page);
    column->setSpacing(12);
    bar.setFixedWidth(280);
    bar.setTextVisible(false);
    makePlain(&status);
    status.setAlignment(Qt::AlignCenter);
    status.setStyleSheet(secondaryTextStyle());
    column->addStretch(1);
    column->addWidget(&bar, 0, Qt::AlignCenter);
    column->addWidget(&status);
    if (stop)
        column->addWidget(stop, 0, Qt::AlignCenter);
    column->addStretch(1);
    return page;
}

} // namespace

// The model is built before the widgets, which start as children of the sheet and move to their
// pages as the layouts take them. Signals are connected near the end, so filling the boxes and
// setting the checks sends nothing to the model.
ImportCSVSheet::ImportCSVSheet(WriteGuard &guard, ConnectionProfile profile, std::shared_ptr<SQLSession> browser,
                               DBObjectRef table, bool safetyCopies, QWidget *parent)
    : QDialog(parent), m_model(guard, std::move(profile), std::move(browser), std::move(table), safetyCopies),
      m_pages(new QStackedWidget(this)), m_file(new QLabel(this)), m_encoding(new QComboBox(this)),
      m_delimiter(new QComboBox(this)),
      m_header(new QCheckBox(tr("La prima riga contiene i nomi delle colonne"), this)),
      m_emptyIsNull(new QCheckBox(tr("Campi vuoti come NULL"), this)), m_columnsBox(new QWidget(this)),
      m_columnsLayout(new QVBoxLayout(m_columnsBox)), m_footer(new QLabel(this)),
      m_import(new QPushButton(tr("Importa"), this)), m_progress(new QProgressBar(this)), m_status(new QLabel(this)),
      m_readingProgress(new QProgressBar(this)), m_readingStatus(new QLabel(this)),
      m_stopReading(new QPushButton(tr("Interrompi"), this)),
      m_resultSymbol(new QLabel(this)), m_resultText(new QLabel(this)), m_back(new QPushButton(tr("Indietro"), this)),
      m_tick(new QTimer(this))
{
    setObjectName(QStringLiteral("import.sheet"));
    setWindowTitle(tr("Importa CSV"));
    setFixedSize(fullSize);
    // The result quotes the server's message.
    makePlain(m_resultText);
    m_prompt = std::make_unique<WriteGuardPrompt>(guard, *this, true);

    // The form.
    SheetFormPage formPage = addFormPage(*m_pages);
    QWidget *form = formPage.page;
    QVBoxLayout *body = formPage.body;
    auto *rows = new QFormLayout;
    m_file->setObjectName(QStringLiteral("import.file"));
    makePlain(m_file);
    auto *choose = new QPushButton(tr("Scegli"), form);
    choose->setObjectName(QStringLiteral("import.choose"));
    // Push buttons in a QDialog are auto-default, so without this the Return key could press this
    // one and open the chooser.
    choose->setAutoDefault(false);
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(m_file, 1);
    fileRow->addWidget(choose);
    rows->addRow(tr("File"), fileRow);
    m_encoding->setObjectName(QStringLiteral("import.encoding"));
    // The enum value travels as the item's int data: the activated handler casts it back, and
    // update() finds the entry again by the same int.
    for (const auto &encoding : ImportCSVModel::encodings())
        m_encoding->addItem(encoding.label, int(encoding.encoding));
    rows->addRow(tr("Codifica"), m_encoding);
    m_delimiter->setObjectName(QStringLiteral("import.delimiter"));
    for (const auto &delimiter : ImportCSVModel::delimiters())
        m_delimiter->addItem(delimiter.label, QString::fromStdString(delimiter.value));
    rows->addRow(tr("Separatore"), m_delimiter);
    m_header->setObjectName(QStringLiteral("import.header"));
    m_emptyIsNull->setObjectName(QStringLiteral("import.emptyIsNull"));
    // Both start checked to match the model's own defaults. update() does not refresh these two
    // boxes, so a change of default has to be made in both places.
    m_header->setChecked(true);
    m_emptyIsNull->setChecked(true);
    rows->addRow(m_header);
    rows->addRow(m_emptyIsNull);
    body->addLayout(rows);
    auto *columnsTitle = new QLabel(tr("Colonne"), form);
    columnsTitle->setObjectName(QStringLiteral("import.columnsTitle"));
    columnsTitle->setStyleSheet(QStringLiteral("font-weight: 600;"));
    body->addSpacing(8);
    body->addWidget(columnsTitle);
    m_columnsLayout->setContentsMargins(0, 0, 8, 0);
    auto *scroll = new QScrollArea(form);
    scroll->setObjectName(QStringLiteral("import.columns"));
    scroll->setWidget(m_columnsBox);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The stretch factor gives the list the height left over by the other rows, and a file with
    // many columns scrolls instead of stretching the fixed-size sheet.
    body->addWidget(scroll, 1);
    m_footer->setObjectName(QStringLiteral("import.footer"));
    m_footer->setWordWrap(true);
    m_footer->setStyleSheet(secondaryTextStyle());
    body->addWidget(m_footer);
    m_import->setObjectName(QStringLiteral("import.run"));
    addButtonBar(formPage, QStringLiteral("import"), *m_import);

    // Running, then reading the chosen file (its page after the result's, so that the phases keep
    // their pages' indexes).
    QWidget *running = progressPage(*m_pages, *m_progress, *m_status, nullptr);
    m_progress->setObjectName(QStringLiteral("import.progress"));
    m_status->setObjectName(QStringLiteral("import.status"));
    m_pages->addWidget(running);
    QWidget *reading = progressPage(*m_pages, *m_readingProgress, *m_readingStatus, m_stopReading);
    m_readingProgress->setObjectName(QStringLiteral("import.readingProgress"));
    m_readingStatus->setObjectName(QStringLiteral("import.readingStatus"));
    m_stopReading->setObjectName(QStringLiteral("import.stopReading"));
    m_stopReading->setAutoDefault(false);

    // Result.
    m_back->setObjectName(QStringLiteral("import.back"));
    QPushButton *close =
        addResultPage(*m_pages, QStringLiteral("import"), *m_resultSymbol, *m_resultText, {}, {m_back});

    m_pages->addWidget(reading);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pages);

    askFile = [this]() -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(this, m_model.chooserMessage(), inHomeFolder(),
                                                          tr("Testo separato (*.csv *.tsv *.txt);;Tutti i file (*)"));
        // The dialog returns an empty path when it is cancelled.
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };

    connect(choose, &QPushButton::clicked, this, &ImportCSVSheet::chooseFile);
    // activated comes only from a choice by the user, not from setCurrentIndex(), so the
    // selections made by update() never return to the model as new choices.
    connect(m_encoding, &QComboBox::activated, this,
            [this] { m_model.setEncoding(TextEncoding(m_encoding->currentData().toInt())); });
    connect(m_delimiter, &QComboBox::activated, this,
            [this] { m_model.setDelimiter(m_delimiter->currentData().toString().toStdString()); });
    connect(m_header, &QCheckBox::toggled, this, [this](bool on) { m_model.setFirstRowIsHeader(on); });
    // This writes a plain field of the model, so no changed() follows and nothing is repainted.
    connect(m_emptyIsNull, &QCheckBox::toggled, this, [this](bool on) { m_model.emptyIsNull = on; });
    connect(formPage.cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_import, &QPushButton::clicked, this, [this] { m_model.start(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_back, &QPushButton::clicked, this, [this] { m_model.back(); });
    connect(m_stopReading, &QPushButton::clicked, this, [this] { m_model.stopReading(); });
    // The timer calls update() alone; the pickers are gone over only when the model reports a
    // change.
    connect(&m_model, &ImportCSVModel::changed, this, [this] {
        rebuildColumns();
        update();
    });
    // Block progress is an atomic count that has to be polled, here four times a second.
    m_tick->setInterval(250);
    connect(m_tick, &QTimer::timeout, this, &ImportCSVSheet::update);
    rebuildColumns();
    update();
}

// Defined here because m_prompt is a unique_ptr to a class the header only declares; deleting it
// needs the full type, included above.
ImportCSVSheet::~ImportCSVSheet() = default;

// The chooser waits for the table's columns, because rebuildColumns() fills each picker from them
// when it creates it. The sheet may be closed and deleted before the load ends, so the callback
// holds a QPointer, which is then null. A file chosen in the meantime keeps the chooser from
// opening.
void ImportCSVSheet::begin()
{
    QPointer<ImportCSVSheet> self(this);
    m_model.loadColumns([self] {
        if (self && !self->m_model.file())
            self->chooseFile();
    });
}

// Cancelling the chooser with no document loaded closes the sheet, since there is nothing to show;
// with one loaded, the form stays as it was.
void ImportCSVSheet::chooseFile()
{
    const auto path = askFile();
    if (path)
        m_model.chooseFile(*path);
    else if (!m_model.document())
        QDialog::reject();
}

// Reached from the cancel button, the Escape key and the window's close button, as QDialog sends
// all of them here. During an import it returns without closing, so the sheet and the model it
// owns stay alive until the run ends.
void ImportCSVSheet::reject()
{
    if (m_model.phase() == ImportCSVModel::Phase::running)
        return;
    // A file being read has nothing to lose: the read stops with the sheet.
    m_model.stopReading();
    QDialog::reject();
}

void ImportCSVSheet::rebuildColumns()
{
    const auto columns = m_model.fileColumns();
    const auto &targets = m_model.targets();
    // The pickers are made again only when the file's columns changed; otherwise they follow.
    bool same = columns.size() == m_pickers.size();
    if (!same) {
        // Runs until the layout is empty, the closing stretch included; that item has no widget,
        // and deleting null does nothing. Deleting a row also deletes its labels and its picker.
        while (QLayoutItem *item = m_columnsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // The pickers died with their rows, so these pointers must go before new ones are added.
        m_pickers.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            auto *row = new QWidget(m_columnsBox);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 2, 0, 2);
            auto *labels = new QVBoxLayout;
            labels->setSpacing(1);
            auto *name = plainLabel(columns[i], row);
            name->setObjectName(QStringLiteral("import.columnName"));
            auto *sample = plainLabel(m_model.sample(i), row);
            sample->setObjectName(QStringLiteral("import.sample"));
            QFont small = sample->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            sample->setFont(small);
            sample->setStyleSheet(secondaryTextStyle());
            sample->setMaximumWidth(300);
            labels->addWidget(name);
            labels->addWidget(sample);
            line->addLayout(labels, 1);
            auto *picker = new QComboBox(row);
            picker->setObjectName(QStringLiteral("import.target"));
            picker->setMinimumWidth(240);
            // The null string stored here stands for a skipped column; the handler below turns it
            // into no target.
            picker->addItem(tr("— Salta —"), QString());
            // The entry shows name and type but stores the name alone, so a column "id" of type
            // "integer" reads "id  ·  integer" and is found by "id".
            for (const auto &column : m_model.columns())
                picker->addItem(QStringLiteral("%1  ·  %2")
                                    .arg(QString::fromStdString(column.name), QString::fromStdString(column.dataType)),
                                QString::fromStdString(column.name));
            // The index is captured by value and stays right for the picker's life, because a
            // change in the number of columns replaces all the rows.
            connect(picker, &QComboBox::activated, this, [this, i, picker] {
                const QString value = picker->currentData().toString();
                m_model.setTarget(i, value.isEmpty() ? std::nullopt : std::optional<std::string>(value.toStdString()));
            });
            line->addWidget(picker);
            m_columnsLayout->addWidget(row);
            m_pickers.push_back(picker);
        }
        m_columnsLayout->addStretch(1);
    }
    for (std::size_t i = 0; i < m_pickers.size(); ++i) {
        QSignalBlocker block(m_pickers[i]);
        // A target that is absent, or a list shorter than the pickers, gives a null string. With
        // targets {"id", none}, the first picker selects "id" and the second shows the skip entry;
        // a name not among the entries also falls back to index 0.
        const QString wanted = i < targets.size() && targets[i] ? QString::fromStdString(*targets[i]) : QString();
        const int index = m_pickers[i]->findData(wanted);
        m_pickers[i]->setCurrentIndex(index >= 0 ? index : 0);
        // Rows just built already have their texts. Kept rows are searched by object name, since
        // only the pickers are stored.
        if (same)
            if (auto *sample = m_pickers[i]->parentWidget()->findChild<QLabel *>(QStringLiteral("import.sample")))
                sample->setText(m_model.sample(i));
        if (same)
            if (auto *name = m_pickers[i]->parentWidget()->findChild<QLabel *>(QStringLiteral("import.columnName")))
                name->setText(columns[i]);
    }
}

// Repaints from the model without changing it, so the timer can call it as often as needed.
void ImportCSVSheet::update()
{
    using Phase = ImportCSVModel::Phase;
    const auto &file = m_model.file();
    m_file->setText(file ? QFontMetrics(m_file->font())
                               .elidedText(QFileInfo(QString::fromStdString(*file)).fileName(), Qt::ElideMiddle, 420)
                         : tr("Nessuno"));
    {
        QSignalBlocker blockEncoding(m_encoding);
        QSignalBlocker blockDelimiter(m_delimiter);
        // findData() gives -1 for a value not in the list, and max() turns that into the first
        // entry.
        m_encoding->setCurrentIndex(std::max(0, m_encoding->findData(int(m_model.encoding()))));
        m_delimiter->setCurrentIndex(std::max(0, m_delimiter->findData(QString::fromStdString(m_model.delimiter()))));
    }
    const bool hasRows = m_model.document() && m_model.document()->recordCount > 0;
    if (auto *title = findChild<QLabel *>(QStringLiteral("import.columnsTitle")))
        title->setVisible(hasRows);
    // QScrollArea puts its widget inside a viewport, so the parent is the viewport and the
    // grandparent is the scroll area to hide.
    m_columnsBox->parentWidget()->parentWidget()->setVisible(hasRows);
    m_footer->setVisible(hasRows);
    m_footer->setText(m_model.footer());
    m_import->setEnabled(m_model.canImport());

    const Phase phase = m_model.phase();
    const bool reading = m_model.isReading();
    // A read wins over the phase, since it runs while the phase is still mapping. Otherwise 0 is
    // the form, 1 the running import and 2 the result, shared by done and failed.
    const int page = reading ? 3 : phase == Phase::mapping ? 0 : phase == Phase::running ? 1 : 2;
    showSheetPage(*this, *m_pages, page, fullSize, page == 2);
    followRunning(*m_tick, phase == Phase::running || reading);
    // A file whose size is unknown (a pipe) shows a busy bar.
    const std::optional<int> share = m_model.readingProgress();
    m_readingProgress->setRange(0, share ? 1000 : 0);
    m_readingProgress->setValue(share.value_or(0));
    m_readingStatus->setText(
        tr("Lettura di «%1»…").arg(QFileInfo(QString::fromStdString(m_model.readingFile())).fileName()));
    // With a total of 0 the range would be 0 to 0, which Qt draws as a busy bar; the minimum of 1
    // gives an empty bar instead.
    m_progress->setRange(0, int(std::max<std::int64_t>(m_model.total(), 1)));
    m_progress->setValue(int(m_model.blocksDone()));
    m_status->setText(m_model.statusText());
    showResultMark(*m_resultSymbol, phase == Phase::done);
    m_resultText->setText(m_model.resultText());
    // Going back to the form is offered only after a failure; a finished import leaves just the
    // close button.
    m_back->setVisible(phase == Phase::failed);
}

} // namespace pelmar::app
