// The import sheet: its list of Host entries and its buttons.
#include "app/server_editor/ssh_import_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/kit/editor_widgets.h"
#include "app/kit/line_symbols.h"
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

// A row: the server symbol, the alias over its details, the note on the right.
class ImportRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont captionFont(const QFont &font)
    {
        QFont caption = font;
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        return caption;
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        const int texts = QFontMetrics(option.font).height() + 1 + QFontMetrics(captionFont(option.font)).height();
        return {option.rect.width(), std::max(texts, 18) + 8};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The selection tint as the style draws it, then the texts over it.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = {};
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        painter->save();
        const QRect area = option.rect.adjusted(8, 4, -8, -4);
        const QColor secondary = secondaryText.current();
        const QPixmap symbol = symbolPixmap(QStringLiteral("server.rack"), 18, secondary);
        painter->drawPixmap(area.left(), area.top() + (area.height() - 18) / 2, symbol);

        const QString note = index.data(SSHImportRows::noteRole).toString();
        const QFontMetrics metrics(option.font);
        const int noteWidth = note.isEmpty() ? 0 : std::min(metrics.horizontalAdvance(note), area.width() / 3);
        const QRect noteRect(area.right() - noteWidth, area.top(), noteWidth, area.height());
        painter->setPen(secondary);
        painter->setFont(option.font);
        painter->drawText(noteRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(note, Qt::ElideRight, noteWidth));

        const int left = area.left() + 18 + 8;
        const int width = std::max(0, noteRect.left() - 8 - left);
        const QRect aliasRect(left, area.top(), width, metrics.height());
        painter->setPen(option.palette.color(QPalette::WindowText));
        painter->drawText(aliasRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(index.data().toString(), Qt::ElideRight, width));
        const QFont caption = captionFont(option.font);
        const QFontMetrics captionMetrics(caption);
        painter->setFont(caption);
        painter->setPen(secondary);
        painter->drawText(QRect(left, aliasRect.bottom() + 1, width, captionMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          captionMetrics.elidedText(index.data(SSHImportRows::detailsRole).toString(), Qt::ElideRight, width));
        painter->restore();
    }
};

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

    m_rows = new SSHImportRows(*m_model, this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("sshImport.list"));
    m_list->setModel(m_rows);
    m_list->setItemDelegate(new ImportRowDelegate(m_list));
    // One height for every row: twenty thousand hosts are laid out as a screen of them is.
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setAlternatingRowColors(false);
    // A light tint of the accent: the rows' own texts, secondary ones too, stay readable on it.
    QColor tint = brandAccent.current();
    tint.setAlphaF(0.3);
    m_list->setStyleSheet(QStringLiteral("QListView::item:selected { background: rgba(%1, %2, %3, %4); }")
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
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &SSHImportSheet::takeSelection);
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
    for (const QModelIndex &index : m_list->selectionModel()->selectedIndexes())
        chosen.insert(index.data(Qt::UserRole).toString().toStdString());
    m_model->setChosen(std::move(chosen));
}

void SSHImportSheet::refresh()
{
    m_refreshing = true;
    // The chosen rows in runs, selected at once.
    QItemSelection selection;
    const auto &entries = m_model->entries();
    const auto &chosen = m_model->chosen();
    const int count = m_rows->rowCount();
    for (int row = 0; row < count;) {
        if (!chosen.contains(entries[std::size_t(row)].alias)) {
            ++row;
            continue;
        }
        int end = row;
        while (end + 1 < count && chosen.contains(entries[std::size_t(end + 1)].alias))
            ++end;
        selection.select(m_rows->index(row), m_rows->index(end));
        row = end + 1;
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_empty->setGeometry(m_list->rect());
    m_empty->setVisible(m_model->isLoaded() && count == 0);
    m_import->setText(m_model->importTitle());
    m_import->setEnabled(m_model->canImport());
    m_refreshing = false;
}

} // namespace pelmar::app
