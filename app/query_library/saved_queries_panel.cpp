#include "app/query_library/saved_queries_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <memory>
#include <QPushButton>
#include <QLineEdit>
#include <QMimeData>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/query_library/query_library_actions.h"
#include "app/query_library/save_query_sheet.h"
#include "app/query_library/saved_queries_model.h"
#include "app/kit/theme.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

namespace {

constexpr int dragRole = Qt::UserRole;
constexpr int folderRole = Qt::UserRole + 1; // the folder a drop on the row moves into ("" for the top)
constexpr int tagRole = Qt::UserRole + 2;

class SavedTree : public QTreeWidget {
public:
    explicit SavedTree(SavedQueriesModel &model, QWidget *parent) : QTreeWidget(parent), m_model(model)
    {
        setHeaderHidden(true);
        setDragEnabled(true);
        setAcceptDrops(true);
        setDropIndicatorShown(true);
        setDragDropMode(QAbstractItemView::DragDrop);
    }

protected:
    QStringList mimeTypes() const override { return {QStringLiteral("text/plain")}; }
    QMimeData *mimeData(const QList<QTreeWidgetItem *> &items) const override
    {
        QStringList texts;
        for (const QTreeWidgetItem *item : items)
            texts << item->data(0, dragRole).toString();
        auto *data = new QMimeData;
        data->setText(texts.join(QLatin1Char('\n')));
        return data;
    }
    bool dropMimeData(QTreeWidgetItem *parent, int, const QMimeData *data, Qt::DropAction) override
    {
        if (!parent || !data->hasText())
            return false;
        std::vector<QString> texts;
        for (const QString &line : data->text().split(QLatin1Char('\n')))
            texts.push_back(line);
        const QString folder = parent->data(0, folderRole).toString();
        std::optional<Uuid> target = folder.isEmpty() ? std::nullopt : Uuid::parse(folder.toStdString());
        return m_model.handleDrop(texts, target);
    }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }

private:
    SavedQueriesModel &m_model;
};

void addNodes(const std::vector<SavedNode> &nodes, QTreeWidget *tree, QTreeWidgetItem *parent)
{
    for (const SavedNode &node : nodes) {
        auto *item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
        item->setText(0, QString::fromStdString(node.folder ? node.folder->name : node.query->name));
        item->setData(0, dragRole, SavedQueriesModel::dragText(node));
        item->setData(0, tagRole, QString::fromStdString(node.tag()));
        const auto folder = node.folder ? std::optional<Uuid>(node.folder->id) : node.query->folderID;
        item->setData(0, folderRole, folder ? QString::fromStdString(folder->text()) : QString());
        if (node.query)
            item->setToolTip(0, QString::fromStdString(node.query->statement));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
        if (node.folder) {
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            addNodes(node.children, tree, item);
            item->setExpanded(true);
        }
    }
}

// The rename alert: a name field with "Rinomina" and "Annulla".
std::optional<QString> askForName(QWidget *parent, const QString &current)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QObject::tr("Rinomina"));
    auto *field = new QLineEdit(current, &dialog);
    field->setPlaceholderText(QObject::tr("Nome"));
    auto *buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QObject::tr("Rinomina"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QObject::tr("Annulla"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto *column = new QVBoxLayout(&dialog);
    column->addWidget(new QLabel(QObject::tr("Rinomina"), &dialog));
    column->addWidget(field);
    column->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->text();
}

bool askToDelete(QWidget *parent, const QString &title, const QString &message)
{
    const std::unique_ptr<QMessageBox> box(
        plainMessageBox(QMessageBox::Warning, title, title, message, QMessageBox::NoButton, parent));
    QPushButton *remove = box->addButton(QObject::tr("Elimina"), QMessageBox::DestructiveRole);
    box->addButton(QObject::tr("Annulla"), QMessageBox::RejectRole);
    box->exec();
    return box->clickedButton() == remove;
}

// Spaces and tabs at both ends; nothing else.
QString trimmedName(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

SavedQueriesPanel::SavedQueriesPanel(SavedQueriesModel &model, QueryLibraryActions *actions, QWidget *parent)
    : QWidget(parent), m_model(model), m_search(new QLineEdit(this)), m_tree(new SavedTree(model, this)),
      m_empty(new QLabel(this)), m_footer(new QLabel(this)), m_problem(new QLabel(this)),
      m_newFolder(new QPushButton(tr("Nuova cartella"), this)),
      m_saveCurrent(new QPushButton(tr("Salva la query aperta"), this)), m_actions(actions)
{
    askName = [this](const QString &current) { return askForName(this, current); };
    confirmDelete = [this](const QString &title, const QString &message) { return askToDelete(this, title, message); };
    m_newFolder->setObjectName(QStringLiteral("saved.newFolder"));
    m_saveCurrent->setObjectName(QStringLiteral("saved.saveCurrent"));
    m_search->setObjectName(QStringLiteral("saved.search"));
    m_search->setPlaceholderText(tr("Cerca nelle query salvate"));
    m_search->setClearButtonEnabled(true);
    m_tree->setObjectName(QStringLiteral("saved.tree"));
    m_empty->setObjectName(QStringLiteral("saved.empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setText(QStringLiteral("<b>%1</b><br>%2").arg(
        tr("Nessuna query salvata"),
        tr("Salva la query aperta con Ctrl+S, oppure una dalla cronologia con il tasto destro.").toHtmlEscaped()));
    m_footer->setObjectName(QStringLiteral("saved.footer"));
    // A problem can name the library's file.
    makePlain(m_problem);
    m_problem->setObjectName(QStringLiteral("saved.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_search);
    column->addWidget(m_tree, 1);
    column->addWidget(m_empty, 1);
    column->addWidget(m_problem);
    auto *footer = new QHBoxLayout;
    footer->addWidget(m_newFolder);
    footer->addWidget(m_saveCurrent);
    footer->addStretch(1);
    footer->addWidget(m_footer);
    column->addLayout(footer);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_model.setSearch(text); });
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, &SavedQueriesPanel::showMenu);
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (const auto node = m_model.findNode(item->data(0, tagRole).toString().toStdString()); node && node->query)
            perform(LibraryMenuEntry(LibraryMenuEntry::Action::open), *node);
    });
    connect(m_newFolder, &QPushButton::clicked, this, [this] { newFolder(m_model.selectedFolderID(selectedTag())); });
    connect(m_saveCurrent, &QPushButton::clicked, this, &SavedQueriesPanel::saveCurrent);
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &SavedQueriesPanel::refresh);
    connect(&m_model, &SavedQueriesModel::changed, this, &SavedQueriesPanel::refresh);
    if (m_actions)
        m_actions->onChange(this, [this] { refresh(); });
    refresh();
}

std::optional<std::string> SavedQueriesPanel::selectedTag() const
{
    const auto selected = m_tree->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    return selected.front()->data(0, tagRole).toString().toStdString();
}

void SavedQueriesPanel::showMenu(const QPoint &at)
{
    QTreeWidgetItem *item = m_tree->itemAt(at);
    if (!item)
        return;
    const auto node = m_model.findNode(item->data(0, tagRole).toString().toStdString());
    if (!node)
        return;
    QMenu menu(this);
    const auto add = [&](QMenu &into, const LibraryMenuEntry &entry) {
        // "Sposta in" lists the folders by name: an "&" in one is shown, never a key.
        QAction *action = into.addAction(mnemonicSafe(entry.text));
        const bool needsWindow =
            entry.action == LibraryMenuEntry::Action::open || entry.action == LibraryMenuEntry::Action::insert;
        action->setEnabled(m_actions || !needsWindow);
        connect(action, &QAction::triggered, this, [this, entry, node = *node] { perform(entry, node); });
    };
    for (const LibraryMenuEntry &entry : m_model.menu(*node)) {
        if (entry.action == LibraryMenuEntry::Action::separator)
            menu.addSeparator();
        else if (!entry.submenu.empty()) {
            QMenu *sub = menu.addMenu(mnemonicSafe(entry.text));
            for (const LibraryMenuEntry &inner : entry.submenu)
                add(*sub, inner);
        } else
            add(menu, entry);
    }
    menu.exec(m_tree->viewport()->mapToGlobal(at));
}

void SavedQueriesPanel::perform(const LibraryMenuEntry &entry, const SavedNode &node)
{
    using A = LibraryMenuEntry::Action;
    switch (entry.action) {
    case A::open:
        if (m_actions && node.query)
            m_actions->openSavedQuery(*node.query);
        break;
    case A::insert:
        if (m_actions && node.query)
            m_actions->insertIntoEditor(QString::fromStdString(node.query->statement));
        break;
    case A::copy:
        if (node.query)
            QApplication::clipboard()->setText(QString::fromStdString(node.query->statement));
        break;
    case A::rename: startRename(node); break;
    case A::move:
        if (node.query)
            m_model.move(*node.query, entry.folder);
        break;
    case A::newFolderHere:
        if (node.folder)
            newFolder(node.folder->id);
        break;
    case A::remove:
        if (!confirmDelete(SavedQueriesModel::deleteTitle(node), SavedQueriesModel::deleteMessage(node)))
            break;
        m_model.remove(node);
        if (node.query && m_actions)
            m_actions->savedQueryDeleted(node.query->id);
        break;
    default: break;
    }
}

void SavedQueriesPanel::startRename(const SavedNode &node)
{
    const QString current = QString::fromStdString(node.folder ? node.folder->name : node.query->name);
    const auto typed = askName(current);
    if (!typed)
        return;
    const QString name = trimmedName(*typed);
    if (name.isEmpty())
        return;
    m_model.rename(node, name);
    if (node.query && m_actions) {
        SavedQuery renamed = *node.query;
        renamed.name = name.toStdString();
        m_actions->savedQueryRenamed(renamed);
    }
}

void SavedQueriesPanel::newFolder(const std::optional<Uuid> &parent)
{
    const SavedQueryFolder folder = m_model.createFolder(parent, tr("Nuova cartella"));
    startRename(SavedNode{folder, std::nullopt, {}});
}

void SavedQueriesPanel::saveCurrent()
{
    if (!m_actions)
        return;
    auto request = m_actions->saveRequestForSelectedTab();
    if (!request)
        return;
    request->folderID = m_model.selectedFolderID(selectedTag());
    delete m_sheet;
    m_sheet = new SaveQuerySheet(m_model.app(), std::move(*request), this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_sheet, &QObject::destroyed, this, [this] { m_sheet = nullptr; });
    connect(m_sheet, &SaveQuerySheet::saved, this, [this](const SavedQuery &query) {
        if (m_actions)
            m_actions->linkSelectedTab(query);
    });
    m_sheet->open();
}

void SavedQueriesPanel::refresh()
{
    m_tree->clear();
    addNodes(m_model.displayedNodes(), m_tree, nullptr);
    m_tree->setVisible(!m_model.isEmpty());
    m_empty->setVisible(m_model.isEmpty());
    m_footer->setText(m_model.footer());
    m_problem->setText(m_model.problem());
    m_problem->setVisible(!m_model.problem().isEmpty());
    m_saveCurrent->setEnabled(m_actions && m_actions->saveRequestForSelectedTab().has_value());
}

} // namespace pelmar::app
