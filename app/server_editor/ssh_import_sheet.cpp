// The import sheet: its list of Host entries and its buttons.
#include "app/server_editor/ssh_import_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/connection_editor/editor_widgets.h"
#include "app/library/library_symbols.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    auto *label = plainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

} // namespace

SSHImportSheet::SSHImportSheet(AppModel &app, SSHImportModel::Reader read, QWidget *parent)
    : QDialog(parent), m_model(std::make_unique<SSHImportModel>(app, std::move(read)))
{
    setObjectName(QStringLiteral("sshImport"));
    setWindowTitle(tr("Importa da ~/.ssh/config"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(460, 420);
    QPalette sheetPalette = palette();
    sheetPalette.setColor(QPalette::Window, EditorColors::background.current());
    setPalette(sheetPalette);
    setAutoFillBackground(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto *title = new QLabel(tr("Importa da ~/.ssh/config"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);
    auto *note = secondaryLabel(
        tr("Gli host importati restano collegati al file: le modifiche fatte lì valgono anche in Pelmar."), this);
    note->setWordWrap(true);
    column->addWidget(note);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("sshImport.list"));
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setAlternatingRowColors(false);
    // A light tint of the accent: the rows' own texts, secondary ones too, stay readable on it.
    QColor tint = brandAccent.current();
    tint.setAlphaF(0.3);
    m_list->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: rgba(%1, %2, %3, %4); }")
                              .arg(tint.red())
                              .arg(tint.green())
                              .arg(tint.blue())
                              .arg(tint.alpha()));
    column->addWidget(m_list, 1);

    // The empty state, over the list.
    m_empty = new QWidget(m_list);
    m_empty->setObjectName(QStringLiteral("sshImport.empty"));
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setAlignment(Qt::AlignCenter);
    auto *emptySymbol = new QLabel(m_empty);
    emptySymbol->setPixmap(symbolPixmap(QStringLiteral("doc"), 32, secondaryText.current()));
    emptySymbol->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptySymbol);
    auto *emptyTitle = new QLabel(tr("Nessun host"), m_empty);
    QFont bold = emptyTitle->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    emptyTitle->setFont(bold);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto *emptyText = secondaryLabel(tr("~/.ssh/config non contiene host con un nome preciso."), m_empty);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    emptyColumn->addWidget(emptyTitle);
    emptyColumn->addWidget(emptyText);
    m_empty->hide();
    // The empty state covers the list whatever its size.
    m_list->installEventFilter(this);

    auto *bar = new QHBoxLayout;
    bar->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("sshImport.cancel"));
    cancel->setAutoDefault(false);
    m_import = makeDefaultButton(m_model->importTitle(), QStringLiteral("sshImport.import"), this);
    bar->addWidget(cancel);
    bar->addWidget(m_import);
    column->addLayout(bar);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_import, &QPushButton::clicked, this, [this] {
        if (!m_model->canImport())
            return;
        const std::vector<Uuid> ids = m_model->importChosen();
        emit imported(ids);
        accept();
    });
    connect(m_list, &QListWidget::itemSelectionChanged, this, &SSHImportSheet::takeSelection);
    connect(m_model.get(), &SSHImportModel::changed, this, &SSHImportSheet::refresh);
    m_model->load();
    refresh();
}

SSHImportSheet::~SSHImportSheet() = default;

bool SSHImportSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::Resize)
        m_empty->setGeometry(m_list->rect());
    return QDialog::eventFilter(watched, event);
}

void SSHImportSheet::takeSelection()
{
    if (m_refreshing)
        return;
    std::set<std::string> chosen;
    for (const QListWidgetItem *item : m_list->selectedItems())
        chosen.insert(item->data(Qt::UserRole).toString().toStdString());
    m_model->setChosen(std::move(chosen));
}

void SSHImportSheet::refresh()
{
    m_refreshing = true;
    const auto rows = m_model->rows();
    if (m_list->count() != static_cast<int>(rows.size())) {
        m_list->clear();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const SSHImportModel::Row &row = rows[i];
            auto *item = new QListWidgetItem(m_list);
            item->setData(Qt::UserRole, row.alias);
            auto *widget = new QWidget;
            widget->setObjectName(QStringLiteral("sshImport.row.%1").arg(i));
            auto *line = new QHBoxLayout(widget);
            line->setContentsMargins(8, 4, 8, 4);
            auto *symbol = new QLabel(widget);
            symbol->setPixmap(symbolPixmap(QStringLiteral("server.rack"), 18, secondaryText.current()));
            line->addWidget(symbol);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(plainLabel(row.alias, widget));
            auto *details = secondaryLabel(row.details, widget);
            QFont caption = details->font();
            caption.setPointSizeF(caption.pointSizeF() * 0.85);
            details->setFont(caption);
            texts->addWidget(details);
            line->addLayout(texts, 1);
            auto *note = secondaryLabel(row.refusal ? tr("Nome non valido") : row.note, widget);
            note->setObjectName(QStringLiteral("sshImport.row.%1.note").arg(i));
            if (row.refusal) {
                note->setToolTip(*row.refusal);
                item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
            }
            line->addWidget(note);
            item->setSizeHint(widget->sizeHint());
            m_list->setItemWidget(item, widget);
        }
    }
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        item->setSelected(m_model->chosen().contains(item->data(Qt::UserRole).toString().toStdString()));
    }
    m_empty->setGeometry(m_list->rect());
    m_empty->setVisible(m_model->isLoaded() && rows.empty());
    m_import->setText(m_model->importTitle());
    m_import->setEnabled(m_model->canImport());
    m_refreshing = false;
}

} // namespace pelmar::app
