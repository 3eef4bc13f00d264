#include "app/query_library/history_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QMenu>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/query_library/history_panel_model.h"
#include "app/query_library/query_library_actions.h"
#include "app/query_library/save_query_sheet.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Rows dragged out carry their statements as plain text, one per line.
class StatementList : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    QMimeData *mimeData(const QList<QListWidgetItem *> &items) const override
    {
        QStringList texts;
        for (const QListWidgetItem *item : items)
            texts << item->text();
        auto *data = new QMimeData;
        data->setText(texts.join(QLatin1Char('\n')));
        return data;
    }
    QStringList mimeTypes() const override { return {QStringLiteral("text/plain")}; }
};

} // namespace

HistoryPanel::HistoryPanel(HistoryPanelModel &model, QueryLibraryActions *actions, QWidget *parent)
    : QWidget(parent), m_model(model), m_search(new QLineEdit(this)), m_scope(new QComboBox(this)),
      m_clear(new QPushButton(tr("Svuota la cronologia"), this)), m_list(new StatementList(this)),
      m_empty(new QLabel(this)), m_problem(new QLabel(this)), m_actions(actions)
{
    m_search->setObjectName(QStringLiteral("history.search"));
    m_search->setPlaceholderText(tr("Cerca nella cronologia"));
    m_search->setClearButtonEnabled(true);
    m_scope->setObjectName(QStringLiteral("history.scope"));
    m_scope->addItem(tr("Questo database"));
    m_scope->addItem(tr("Tutti i database"));
    m_scope->setToolTip(tr("Filtro e pulizia"));
    m_clear->setObjectName(QStringLiteral("history.clear"));
    m_list->setObjectName(QStringLiteral("history.list"));
    m_list->setDragEnabled(true);
    m_list->setDragDropMode(QAbstractItemView::DragOnly);
    m_list->setWordWrap(true);
    m_empty->setObjectName(QStringLiteral("history.empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    // A problem can name the library's file.
    makePlain(m_problem);
    m_problem->setObjectName(QStringLiteral("history.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));

    auto *header = new QHBoxLayout;
    header->addWidget(m_search, 1);
    header->addWidget(m_scope);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(header);
    column->addWidget(m_list, 1);
    column->addWidget(m_empty, 1);
    column->addWidget(m_problem);
    column->addWidget(m_clear, 0, Qt::AlignLeft);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_model.setSearch(text); });
    connect(m_scope, &QComboBox::currentIndexChanged, this, [this](int index) { m_model.setAllConnections(index == 1); });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        QMessageBox box(QMessageBox::Warning, tr("Svuota la cronologia"),
                        m_model.allConnections() ? tr("Svuotare la cronologia di tutti i database?")
                                                 : tr("Svuotare la cronologia di questo database?"),
                        QMessageBox::NoButton, this);
        QPushButton *confirm = box.addButton(tr("Svuota"), QMessageBox::DestructiveRole);
        box.addButton(tr("Annulla"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == confirm)
            m_model.clear();
    });
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QListWidget::customContextMenuRequested, this, &HistoryPanel::showMenu);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        perform(LibraryMenuEntry(LibraryMenuEntry::Action::open), m_list->row(item));
    });
    connect(&m_model, &HistoryPanelModel::changed, this, &HistoryPanel::refresh);
    // "6 minuti fa" must not stay while the panel is left open.
    auto *clock = new QTimer(this);
    clock->setObjectName(QStringLiteral("history.clock"));
    clock->setInterval(30'000);
    connect(clock, &QTimer::timeout, this, &HistoryPanel::refreshTimes);
    clock->start();
    refresh();
}

namespace {

QString detailsMarkup(const HistoryRowData &row, const Timestamp &now)
{
    QString details = HistoryPanelModel::detailsText(row, now).toHtmlEscaped();
    if (row.entry.error)
        details = QStringLiteral("<span style=\"color:%1\">⨯</span> ").arg(EditorColors::red.current().name()) + details;
    return details;
}

} // namespace

void HistoryPanel::refreshTimes()
{
    const Timestamp at = now();
    const auto &rows = m_model.rows();
    for (std::size_t index = 0; index < m_details.size() && index < rows.size(); ++index)
        if (m_details[index])
            m_details[index]->setText(detailsMarkup(rows[index], at));
}

void HistoryPanel::showMenu(const QPoint &at)
{
    QListWidgetItem *item = m_list->itemAt(at);
    if (!item)
        return;
    const int row = m_list->row(item);
    QMenu menu(this);
    for (const LibraryMenuEntry &entry : m_model.menu(std::size_t(row))) {
        if (entry.action == LibraryMenuEntry::Action::separator) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(entry.text);
        const bool needsWindow =
            entry.action == LibraryMenuEntry::Action::open || entry.action == LibraryMenuEntry::Action::insert;
        action->setEnabled(m_actions || !needsWindow);
        connect(action, &QAction::triggered, this, [this, entry, row] { perform(entry, row); });
    }
    menu.exec(m_list->viewport()->mapToGlobal(at));
}

void HistoryPanel::perform(const LibraryMenuEntry &entry, int row)
{
    if (row < 0 || std::size_t(row) >= m_model.rows().size())
        return;
    const HistoryEntry history = m_model.rows()[std::size_t(row)].entry;
    const QString statement = QString::fromStdString(history.statement);
    using A = LibraryMenuEntry::Action;
    switch (entry.action) {
    case A::open:
        if (m_actions)
            m_model.open(history, *m_actions, *this);
        break;
    case A::insert:
        if (m_actions)
            m_actions->insertIntoEditor(statement);
        break;
    case A::copy: QApplication::clipboard()->setText(statement); break;
    case A::save: {
        SaveQueryRequest request = m_actions ? m_actions->windowConnection() : SaveQueryRequest{};
        request.statement = history.statement;
        request.connectionID = history.connectionID;
        request.connectionName = history.connectionName;
        if (request.engine.empty())
            request.engine = history.engine;
        request.database = history.database;
        request.suggestedName.clear();
        request.folderID.reset();
        delete m_sheet;
        m_sheet = new SaveQuerySheet(m_model.app(), std::move(request), this);
        m_sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_sheet, &QObject::destroyed, this, [this] { m_sheet = nullptr; });
        m_sheet->open();
        break;
    }
    case A::remove: m_model.deleteEntry(history.id); break;
    default: break;
    }
}

void HistoryPanel::refresh()
{
    m_scope->setCurrentIndex(m_model.allConnections() ? 1 : 0);
    m_list->clear();
    m_details.clear();
    const Timestamp at = now();
    for (const HistoryRowData &row : m_model.rows()) {
        // The item keeps the statement as its text (drags, search); its face below draws it.
        auto *item = new QListWidgetItem(QString::fromStdString(row.entry.statement), m_list);
        item->setForeground(QColor(Qt::transparent));
        QString tip = QString::fromStdString(row.entry.statement);
        if (row.entry.error)
            tip += QStringLiteral("\n\n") + QString::fromStdString(*row.entry.error);
        item->setToolTip(tip);
        if (row.savedName)
            item->setData(Qt::UserRole, QString::fromStdString(*row.savedName));
        // The row's face: the saved name, the statement's first lines, the details line.
        auto *face = new QWidget;
        auto *lines = new QVBoxLayout(face);
        lines->setContentsMargins(6, 4, 6, 4);
        lines->setSpacing(2);
        if (row.savedName) {
            auto *name = new QLabel(QString::fromStdString(*row.savedName), face);
            name->setTextFormat(Qt::PlainText);
            name->setStyleSheet(QStringLiteral("font-weight: 600;"));
            lines->addWidget(name);
        }
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(row.savedName ? 11 : 12);
        const int shown = row.savedName ? 2 : 3;
        auto *statement = new QLabel(QString::fromStdString(row.entry.statement).split(QLatin1Char('\n')).mid(0, shown).join(QLatin1Char('\n')), face);
        statement->setTextFormat(Qt::PlainText);
        statement->setFont(mono);
        statement->setWordWrap(false);
        statement->setMaximumHeight(QFontMetrics(mono).lineSpacing() * shown + 2);
        if (row.savedName)
            statement->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
        lines->addWidget(statement);
        auto *line = new QLabel(detailsMarkup(row, at), face);
        m_details.emplace_back(line);
        line->setObjectName(QStringLiteral("history.details"));
        line->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(secondaryText.current().name()));
        lines->addWidget(line);
        item->setSizeHint(face->sizeHint());
        m_list->setItemWidget(item, face);
    }
    const bool empty = m_model.rows().empty();
    m_list->setVisible(!empty);
    m_empty->setVisible(empty);
    m_empty->setText(QStringLiteral("<b>%1</b><br>%2").arg(m_model.emptyTitle().toHtmlEscaped(),
                                                            m_model.emptyDescription().toHtmlEscaped()));
    m_clear->setEnabled(m_model.clearEnabled());
    m_problem->setText(m_model.problem());
    m_problem->setVisible(!m_model.problem().isEmpty());
}

} // namespace pelmar::app
