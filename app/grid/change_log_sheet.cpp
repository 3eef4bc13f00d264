// The change-log sheet: layout and input over ChangeLogModel.
#include "app/grid/change_log_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/grid/sql_text_pane.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard_prompt.h"

namespace pelmar::app {

namespace {

QString colour(const QColor &color)
{
    return QStringLiteral("color: %1;").arg(color.name());
}

QLabel *caption(const QString &text, const QString &style, bool semibold)
{
    // Captions carry notes and server messages: shown as they are.
    QLabel *label = plainLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setStyleSheet(style);
    return label;
}

} // namespace

ChangeLogSheet::ChangeLogSheet(SQLWorkspaceModel &workspace, QWidget *parent) : QDialog(parent), m_model(workspace)
{
    setObjectName("changeLog.sheet");
    setWindowTitle(ChangeLogModel::title());
    setWindowModality(Qt::WindowModal);
    setFixedSize(760, 520);
    const bool dark = darkAppearanceInUse();
    const QString secondary = colour(secondaryText.resolve(dark));
    const QColor red = EditorColors::red.resolve(dark);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(ChangeLogModel::title());
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    m_database = plainLabel(QString());
    m_database->setStyleSheet(secondary);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(m_database);
    layout->addLayout(header);

    auto *explanation = new QLabel(ChangeLogModel::explanation());
    explanation->setWordWrap(true);
    explanation->setStyleSheet(secondary);
    QFont callout = explanation->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.92);
    explanation->setFont(callout);
    layout->addWidget(explanation);

    m_body = new QStackedWidget;
    auto *empty = new QWidget;
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    auto *emptyIcon = new QLabel;
    // A list, not the circling arrows of a reload that would read as work under way.
    emptyIcon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(40, 40));
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto *emptyTitle = new QLabel(ChangeLogModel::emptyTitle());
    QFont emptyFont = emptyTitle->font();
    emptyFont.setPointSizeF(emptyFont.pointSizeF() * 1.2);
    emptyFont.setWeight(QFont::DemiBold);
    emptyTitle->setFont(emptyFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto *emptyText = new QLabel(ChangeLogModel::emptyDescription());
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    emptyText->setStyleSheet(secondary);
    emptyLayout->addWidget(emptyIcon);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    m_body->addWidget(empty);

    auto *filled = new QWidget;
    auto *row = new QHBoxLayout(filled);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    m_list = new QListWidget;
    m_list->setObjectName("changeLog.list");
    m_list->setFixedWidth(250);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // A light tint keeps the secondary captions of the chosen row readable.
    QColor chosen = brandAccent.resolve(dark);
    chosen.setAlphaF(0.22f);
    m_list->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: rgba(%1, %2, %3, %4); }")
                              .arg(chosen.red())
                              .arg(chosen.green())
                              .arg(chosen.blue())
                              .arg(chosen.alphaF()));
    row->addWidget(m_list);

    m_detail = new QStackedWidget;
    auto *none = new QLabel(ChangeLogModel::noSelectionText());
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(secondary);
    m_detail->addWidget(none);
    auto *detail = new QWidget;
    auto *detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(6);
    detailLayout->addWidget(caption(tr("Eseguito"), secondary, true));
    m_applied = new SQLTextPane(&workspace.settings());
    m_applied->setObjectName("changeLog.applied");
    detailLayout->addWidget(m_applied, 1);
    detailLayout->addWidget(caption(tr("Per annullare"), secondary, true));
    m_undoArea = new QStackedWidget;
    m_undo = new SQLTextPane(&workspace.settings());
    m_undo->setObjectName("changeLog.undo");
    m_undoProblem = plainLabel(QString());
    m_undoProblem->setObjectName("changeLog.undoProblem");
    m_undoProblem->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_undoProblem->setWordWrap(true);
    m_undoProblem->setStyleSheet(secondary);
    m_undoArea->addWidget(m_undo);
    m_undoArea->addWidget(m_undoProblem);
    detailLayout->addWidget(m_undoArea, 1);
    m_note = caption(QString(), secondary, false);
    m_note->setObjectName("changeLog.note");
    m_note->setWordWrap(true);
    detailLayout->addWidget(m_note);
    m_detail->addWidget(detail);
    row->addWidget(m_detail, 1);
    m_body->addWidget(filled);
    layout->addWidget(m_body, 1);

    m_errorRow = new QWidget;
    auto *errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    auto *errorIcon = new QLabel;
    errorIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(16, 16));
    errorIcon->setAlignment(Qt::AlignTop);
    m_error = plainLabel(QString());
    m_error->setObjectName("changeLog.error");
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_error->setStyleSheet(colour(red));
    errorLayout->addWidget(errorIcon);
    errorLayout->addWidget(m_error, 1);
    layout->addWidget(m_errorRow);

    auto *buttons = new QHBoxLayout;
    m_copies = new QPushButton(tr("Copie di sicurezza"));
    m_copies->setObjectName("changeLog.safetyCopies");
    m_copies->setAutoDefault(false);
    m_copies->setToolTip(
        tr("Apre la cartella con le copie salvate prima delle operazioni che cambiano un'intera tabella"));
    m_spinner = new QProgressBar;
    m_spinner->setRange(0, 0);
    m_spinner->setFixedSize(48, 10);
    m_spinner->setTextVisible(false);
    m_close = new QPushButton(tr("Chiudi"));
    m_close->setObjectName("changeLog.close");
    m_close->setAutoDefault(false);
    m_undoButton = new QPushButton(tr("Annulla queste modifiche"));
    m_undoButton->setObjectName("changeLog.undoButton");
    m_undoButton->setDefault(true);
    m_undoButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 5px; padding: "
                                               "4px 14px; } QPushButton:disabled { background: %3; color: %4; }")
                                    .arg(brandAccent.resolve(dark).name(),
                                         (dark ? EditorColors::background.resolve(true) : QColor(Qt::white)).name(),
                                         EditorColors::gridLine.resolve(dark).name(),
                                         secondaryText.resolve(dark).name()));
    buttons->addWidget(m_copies);
    buttons->addStretch(1);
    buttons->addWidget(m_spinner);
    buttons->addWidget(m_close);
    buttons->addWidget(m_undoButton);
    layout->addLayout(buttons);

    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_undoButton, &QPushButton::clicked, &m_model, &ChangeLogModel::undoSelected);
    connect(m_copies, &QPushButton::clicked, &m_model, &ChangeLogModel::openSafetyCopies);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int index) {
        if (m_filling || index < 0 || std::size_t(index) >= m_listed.size())
            return;
        m_model.setSelection(m_listed[std::size_t(index)]);
    });
    connect(&m_model, &ChangeLogModel::changed, this, &ChangeLogSheet::sync);

    if (WriteGuard *guard = workspace.writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);
    sync();
}

ChangeLogSheet::~ChangeLogSheet() = default;

void ChangeLogSheet::fillList()
{
    const bool dark = darkAppearanceInUse();
    const QString secondary = colour(secondaryText.resolve(dark));
    std::vector<Uuid> ids;
    std::vector<bool> undone;
    for (const ChangeLogEntry &entry : m_model.entries()) {
        ids.push_back(entry.id);
        undone.push_back(entry.undoneAt.has_value());
    }
    if (ids == m_listed && undone == m_listedUndone)
        return;
    m_filling = true;
    m_list->clear();
    for (const ChangeLogEntry &entry : m_model.entries()) {
        auto *cell = new QWidget;
        auto *lines = new QVBoxLayout(cell);
        lines->setContentsMargins(6, 4, 6, 4);
        lines->setSpacing(2);
        auto *first = new QHBoxLayout;
        QLabel *name = plainLabel(QString::fromStdString(entry.table));
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        first->addWidget(name, 1);
        if (entry.undoneAt)
            first->addWidget(caption(tr("Annullata"), secondary, false));
        lines->addLayout(first);
        lines->addWidget(caption(ChangeLogModel::rowCaption(entry), secondary, false));
        auto *item = new QListWidgetItem;
        item->setSizeHint(cell->sizeHint());
        m_list->addItem(item);
        m_list->setItemWidget(item, cell);
    }
    m_listed = std::move(ids);
    m_listedUndone = std::move(undone);
    m_filling = false;
}

void ChangeLogSheet::sync()
{
    m_database->setText(m_model.databaseText());
    const bool empty = m_model.entries().empty();
    m_body->setCurrentIndex(empty ? 0 : 1);
    fillList();
    int selected = -1;
    for (std::size_t i = 0; i < m_listed.size(); ++i)
        if (m_model.selection() == m_listed[i])
            selected = int(i);
    m_filling = true;
    m_list->setCurrentRow(selected);
    m_filling = false;

    const ChangeLogEntry *entry = m_model.selectedEntry();
    m_detail->setCurrentIndex(entry ? 1 : 0);
    if (entry) {
        m_applied->setSql(ChangeLogModel::appliedSQL(*entry), m_model.flavor());
        if (entry->undo) {
            m_undo->setSql(ChangeLogModel::undoText(*entry), m_model.flavor());
            m_undoArea->setCurrentIndex(0);
        } else {
            m_undoProblem->setText(ChangeLogModel::undoText(*entry));
            m_undoArea->setCurrentIndex(1);
        }
    }
    const auto note = m_model.manualUndoNote();
    m_note->setVisible(note.has_value());
    m_note->setText(note.value_or(QString()));
    m_errorRow->setVisible(m_model.error().has_value());
    m_error->setText(m_model.error().value_or(QString()));
    m_spinner->setVisible(m_model.isUndoing());
    m_undoButton->setEnabled(m_model.canUndoSelected());
}

} // namespace pelmar::app
