#include "app/table_browser/object_tree_view.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"

namespace pelmar::app {

namespace {

constexpr ColorPair filterBarBackground{0x21222C, 0xF5F5F7};

QPixmap tinted(const QString &symbol, const QColor &color, int size)
{
    QFile file(QStringLiteral(":/icons/tree/%1.svg").arg(symbol));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    svg.replace("#000000", color.name().toLatin1());
    QSvgRenderer renderer(svg);
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Section headers: the title, then the count in the tertiary colour.
class SectionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height() + 8, 24));
        return size;
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (index.data(ObjectTreeView::pinRole).toBool()) {
            // Drawn once per colour: a paint must not render SVG for every pinned row.
            const QColor colour = secondaryText.current();
            if (m_pin.isNull() || m_pinColour != colour) {
                m_pin = tinted(QStringLiteral("pin.fill"), colour, 10);
                m_pinColour = colour;
            }
            const QRect rect = option.rect;
            painter->drawPixmap(rect.right() - 16, rect.center().y() - 5, m_pin);
            return;
        }
        const QVariant count = index.data(ObjectTreeView::countRole);
        if (!count.isValid())
            return;
        QStyleOptionViewItem measured = option;
        initStyleOption(&measured, index);
        const int textWidth = measured.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
        QRect area = option.rect.adjusted(textWidth + 10, 0, 0, 0);
        painter->save();
        QColor tertiary = secondaryText.current();
        tertiary.setAlphaF(0.75);
        painter->setPen(tertiary);
        QFont digits = option.font;
        digits.setStyleHint(QFont::Monospace);
        painter->setFont(digits);
        painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft, count.toString());
        painter->restore();
    }

private:
    mutable QPixmap m_pin;
    mutable QColor m_pinColour;
};

QStandardItem *sectionItem(const QString &title, std::optional<int> count)
{
    auto *item = new QStandardItem(title);
    item->setFlags(Qt::ItemIsEnabled);
    QFont font = item->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.9);
    item->setFont(font);
    item->setForeground(secondaryText.current());
    if (count)
        item->setData(*count, ObjectTreeView::countRole);
    return item;
}

// What tells two rows of an object apart on screen: its id (schema, name, kind) and its tip.
std::string nodeSignature(const DBObject &object, const std::string &id)
{
    return id + '\x1f' + object.comment.value_or(std::string());
}

} // namespace

QStandardItem *ObjectTreeView::objectItem(const DBObject &object, const std::string &id, bool pinned)
{
    auto *item =
        new QStandardItem(icon(ObjectTreeModel::symbol(object.ref.kind)), QString::fromStdString(object.ref.name));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setToolTip(ObjectTreeModel::tooltip(object));
    item->setData(QString::fromStdString(id), ObjectTreeView::nodeRole);
    if (pinned)
        item->setData(true, ObjectTreeView::pinRole);
    return item;
}

QIcon ObjectTreeView::icon(const QString &symbol)
{
    const QColor accent = brandAccent.current();
    const QString key = symbol + QLatin1Char('|') + accent.name();
    if (const auto found = m_icons.find(key); found != m_icons.end())
        return found->second;
    QIcon icon;
    for (int size : {16, 32}) {
        icon.addPixmap(tinted(symbol, accent, size), QIcon::Normal);
        icon.addPixmap(tinted(symbol, Qt::white, size), QIcon::Selected);
    }
    m_icons.emplace(key, icon);
    return icon;
}

ObjectTreeView::ObjectTreeView(ObjectTreeModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("objectTree"));
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_tree = new QTreeView(this);
    m_tree->setObjectName(QStringLiteral("objectTree.list"));
    m_tree->setHeaderHidden(true);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setIndentation(12);
    m_tree->setTextElideMode(Qt::ElideMiddle);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_tree->setItemDelegate(new SectionDelegate(m_tree));
    m_items = new QStandardItemModel(this);
    m_tree->setModel(m_items);
    layout->addWidget(m_tree, 1);

    m_empty = new QWidget(m_tree->viewport());
    m_empty->setObjectName(QStringLiteral("objectTree.empty"));
    m_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setSpacing(6);
    m_tray = new QLabel(m_empty);
    m_tray->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(m_tray);
    auto *emptyTitle = new QLabel(tr("Database vuoto"), m_empty);
    emptyTitle->setAlignment(Qt::AlignCenter);
    QFont titleFont = emptyTitle->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    emptyTitle->setFont(titleFont);
    emptyLayout->addWidget(emptyTitle);
    m_emptyText = new QLabel(tr("Nessuna tabella in questo schema."), m_empty);
    m_emptyText->setObjectName(QStringLiteral("objectTree.empty.text"));
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    emptyLayout->addWidget(m_emptyText);
    m_tree->viewport()->installEventFilter(this);
    m_busy = new QProgressBar(m_tree->viewport());
    m_busy->setObjectName(QStringLiteral("objectTree.loading"));
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(80, 6);
    m_stopLoading = new QPushButton(tr("Interrompi"), m_tree->viewport());
    m_stopLoading->setObjectName(QStringLiteral("objectTree.stopLoading"));
    m_stopLoading->setToolTip(tr("Interrompe la lettura del catalogo"));
    m_stopLoading->adjustSize();
    connect(m_stopLoading, &QPushButton::clicked, this, [this] { m_model.stopLoading(); });

    auto *bar = new QWidget(this);
    m_filterBar = bar;
    bar->setObjectName(QStringLiteral("objectTree.filterBar"));
    bar->setAutoFillBackground(true);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 7, 10, 7);
    barLayout->setSpacing(6);
    m_funnel = new QLabel(bar);
    barLayout->addWidget(m_funnel);
    m_filter = new QLineEdit(bar);
    m_filter->setObjectName(QStringLiteral("objectTree.filter"));
    m_filter->setPlaceholderText(tr("Filtra"));
    m_filter->setFrame(false);
    barLayout->addWidget(m_filter, 1);
    m_clear = new QToolButton(bar);
    m_clear->setObjectName(QStringLiteral("objectTree.clearFilter"));
    m_clear->setAutoRaise(true);
    m_clear->setFocusPolicy(Qt::NoFocus);
    m_clear->setVisible(false);
    barLayout->addWidget(m_clear);
    m_reading = new QProgressBar(bar);
    m_reading->setObjectName(QStringLiteral("objectTree.reading"));
    m_reading->setRange(0, 0);
    m_reading->setTextVisible(false);
    m_reading->setFixedSize(40, 6);
    m_reading->setVisible(false);
    barLayout->addWidget(m_reading);
    m_stopReading = new QPushButton(tr("Interrompi"), bar);
    m_stopReading->setObjectName(QStringLiteral("objectTree.stopReading"));
    m_stopReading->setToolTip(tr("Interrompe la lettura del catalogo"));
    m_stopReading->setVisible(false);
    connect(m_stopReading, &QPushButton::clicked, this, [this] { m_model.stopLoading(); });
    barLayout->addWidget(m_stopReading);
    m_divider = new QFrame(this);
    m_divider->setFrameShape(QFrame::HLine);
    m_divider->setFrameShadow(QFrame::Plain);
    m_divider->setFixedHeight(1);
    layout->addWidget(m_divider);
    layout->addWidget(bar);

    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString &text) { m_model.setFilter(text); });
    connect(m_clear, &QToolButton::clicked, this, [this] { m_filter->clear(); });
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        if (m_rebuilding)
            return;
        const QString id = current.data(nodeRole).toString();
        if (!id.isEmpty())
            m_model.setSelection(id.toStdString());
    });
    connect(m_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex &index) {
        const QString id = index.data(nodeRole).toString();
        if (!id.isEmpty())
            m_model.openPermanently(id.toStdString());
    });
    auto folded = [this](const QModelIndex &index, bool collapsed) {
        if (m_rebuilding || !m_model.filter().isEmpty())
            return;
        if (auto kind = dbObjectKindFromRawValue(index.data(sectionRole).toString().toStdString()))
            m_model.setCollapsed(*kind, collapsed);
    };
    connect(m_tree, &QTreeView::collapsed, this, [folded](const QModelIndex &index) { folded(index, true); });
    connect(m_tree, &QTreeView::expanded, this, [folded](const QModelIndex &index) { folded(index, false); });
    connect(m_tree, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        const QString id = m_tree->indexAt(at).data(nodeRole).toString();
        if (QMenu *menu = buildMenu(id.toStdString(), this)) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(m_tree->viewport()->mapToGlobal(at));
        }
    });
    connect(&m_model, &ObjectTreeModel::changed, this, &ObjectTreeView::rebuild);
    connect(&m_model, &ObjectTreeModel::confirmationChanged, this, &ObjectTreeView::showConfirmation);
    applyColours();
    rebuild();
}

void ObjectTreeView::applyColours()
{
    m_darkColours = darkAppearanceInUse();
    const QColor secondary = secondaryText.current();
    m_tray->setPixmap(tinted(QStringLiteral("tray"), secondary, 30));
    QPalette textPalette = m_emptyText->palette();
    textPalette.setColor(QPalette::WindowText, secondary);
    m_emptyText->setPalette(textPalette);
    QPalette barPalette = m_filterBar->palette();
    barPalette.setColor(QPalette::Window, filterBarBackground.current());
    m_filterBar->setPalette(barPalette);
    QPalette fieldPalette = m_filter->palette();
    fieldPalette.setColor(QPalette::Base, filterBarBackground.current());
    m_filter->setPalette(fieldPalette);
    m_funnel->setPixmap(tinted(QStringLiteral("line.3.horizontal.decrease"), secondary, 14));
    m_clear->setIcon(QIcon(tinted(QStringLiteral("xmark.circle.fill"), secondary, 14)));
    QPalette dividerPalette = m_divider->palette();
    dividerPalette.setColor(QPalette::WindowText, EditorColors::gridLine.current());
    m_divider->setPalette(dividerPalette);
}

void ObjectTreeView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new application palette reaches a widget as a change of its own palette; only a change of
    // the appearance redraws the colours chosen for it, and every row drawn in them.
    if (event->type() != QEvent::PaletteChange || m_applyingColours || m_darkColours == darkAppearanceInUse())
        return;
    m_applyingColours = true;
    applyColours();
    m_shape.reset();
    m_sections.clear();
    m_leading = QStringLiteral("\x1e");
    rebuild();
    m_applyingColours = false;
}

ObjectTreeView::~ObjectTreeView() = default;

ObjectTreeView::Shape ObjectTreeView::currentShape() const
{
    const SQLWorkspaceModel &workspace = m_model.workspace();
    Shape shape;
    shape.objectsRevision = workspace.objectsRevision();
    shape.pinned = workspace.pinnedObjectIDs();
    shape.filter = m_model.filter();
    for (DBObjectKind kind : allDBObjectKinds)
        shape.expanded.push_back(m_model.isExpanded(kind));
    shape.adminKinds = m_model.showsAdmin() ? m_model.adminKinds() : std::vector<AdminKind>{};
    shape.catalogError = m_model.catalogError();
    shape.engineNote = workspace.engineMismatch().has_value();
    return shape;
}

std::vector<ObjectTreeView::Section> ObjectTreeView::wantedSections() const
{
    std::vector<Section> sections;
    if (m_model.showsPinned()) {
        Section section{QStringLiteral("pinned"), tr("Fissate"), std::nullopt, true, {}};
        for (const DBObject &object : m_model.pinnedObjects())
            section.nodeSignatures.push_back(nodeSignature(object, ObjectTreeModel::pinnedID(object)));
        section.count = static_cast<int>(section.nodeSignatures.size());
        sections.push_back(std::move(section));
    }
    for (const ObjectTreeGroup &group : m_model.groups()) {
        Section section{QString::fromUtf8(rawValue(group.kind).data(), rawValue(group.kind).size()),
                        ObjectTreeModel::sectionTitle(group.kind),
                        static_cast<int>(group.objects.size()),
                        m_model.isExpanded(group.kind),
                        {}};
        section.nodeSignatures.reserve(group.objects.size());
        for (const DBObject &object : group.objects)
            section.nodeSignatures.push_back(nodeSignature(object, object.id()));
        sections.push_back(std::move(section));
    }
    if (m_model.showsAdmin()) {
        Section section{QStringLiteral("admin"), m_model.adminTitle(), std::nullopt, true, {}};
        for (AdminKind kind : m_model.adminKinds())
            section.nodeSignatures.push_back(ObjectTreeModel::adminID(kind));
        sections.push_back(std::move(section));
    }
    return sections;
}

void ObjectTreeView::rebuild()
{
    m_rebuilding = true;
    Shape shape = currentShape();
    if (!m_shape || shape != *m_shape) {
        m_shape = std::move(shape);
        updateRows();
    }
    selectModelSelection();

    const ObjectTreeModel::EmptyState empty = m_model.emptyState();
    m_empty->setVisible(empty == ObjectTreeModel::EmptyState::emptyDatabase);
    m_busy->setVisible(empty == ObjectTreeModel::EmptyState::loading);
    m_stopLoading->setVisible(empty == ObjectTreeModel::EmptyState::loading);
    const bool readingOverRows = m_model.isReadingCatalogue() && empty != ObjectTreeModel::EmptyState::loading;
    m_reading->setVisible(readingOverRows);
    m_stopReading->setVisible(readingOverRows);
    placeOverlays();
    m_clear->setVisible(!m_model.filter().isEmpty());
    if (m_filter->text() != m_model.filter())
        m_filter->setText(m_model.filter());
    m_rebuilding = false;
}

void ObjectTreeView::updateRows()
{
    std::vector<Section> sections = wantedSections();
    const std::optional<QString> error = m_model.catalogError();
    const bool note = m_model.workspace().engineMismatch().has_value();
    const QString leading = (note ? QStringLiteral("note\x1f") : QString()) + error.value_or(QString());
    // A change of the leading rows or of the sections lays everything out again; otherwise only
    // the sections whose rows differ are filled afresh, so a click or a fold costs nothing on a
    // big schema.
    const bool sameLayout = leading == m_leading && sections.size() == m_sections.size() &&
                            std::equal(sections.begin(), sections.end(), m_sections.begin(),
                                       [](const Section &a, const Section &b) { return a.key == b.key; });
    std::vector<bool> refill(sections.size(), true);
    if (!sameLayout) {
        m_items->clear();
        m_engineNote = nullptr;
        m_engineNoteRow = QPersistentModelIndex();
        QStandardItem *root = m_items->invisibleRootItem();
        if (note) {
            auto *item = new QStandardItem;
            item->setFlags(Qt::ItemIsEnabled);
            root->appendRow(item);
            m_engineNoteRow = item->index();
            m_engineNote = makeEngineNote();
            m_tree->setIndexWidget(item->index(), m_engineNote);
            fitEngineNote();
        }
        if (error) {
            auto *item = new QStandardItem(
                QIcon(tinted(QStringLiteral("exclamationmark.triangle"), EditorColors::red.current(), 16)), *error);
            item->setFlags(Qt::ItemIsEnabled);
            item->setForeground(EditorColors::red.current());
            QFont font = item->font();
            font.setPointSizeF(font.pointSizeF() * 0.9);
            item->setFont(font);
            item->setToolTip(*error);
            root->appendRow(item);
        }
        m_firstSectionRow = root->rowCount();
        m_leading = leading;
        for (const Section &wanted : sections) {
            auto *section = sectionItem(wanted.title, wanted.count);
            if (wanted.key != QLatin1String("pinned") && wanted.key != QLatin1String("admin"))
                section->setData(wanted.key, sectionRole);
            root->appendRow(section);
        }
    } else {
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const Section &wanted = sections[i];
            const Section &shown = m_sections[i];
            QStandardItem *section = m_items->item(m_firstSectionRow + static_cast<int>(i));
            if (wanted.title != shown.title)
                section->setText(wanted.title);
            if (wanted.count != shown.count)
                section->setData(wanted.count ? QVariant(*wanted.count) : QVariant(), countRole);
            refill[i] = wanted.nodeSignatures != shown.nodeSignatures;
            if (refill[i])
                section->removeRows(0, section->rowCount());
        }
    }
    const bool anyRefill = std::find(refill.begin(), refill.end(), true) != refill.end();
    if (anyRefill) {
        const std::vector<DBObject> pinned = m_model.showsPinned() ? m_model.pinnedObjects() : std::vector<DBObject>{};
        const std::vector<ObjectTreeGroup> groups = m_model.groups();
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (!refill[i])
                continue;
            const QString &key = sections[i].key;
            QList<QStandardItem *> rows;
            if (key == QLatin1String("pinned")) {
                for (const DBObject &object : pinned)
                    rows.append(objectItem(object, ObjectTreeModel::pinnedID(object), true));
            } else if (key == QLatin1String("admin")) {
                for (AdminKind kind : m_model.adminKinds()) {
                    auto *item = new QStandardItem(icon(ObjectTreeModel::adminSymbol(kind)), adminTitle(kind));
                    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                    item->setData(QString::fromStdString(ObjectTreeModel::adminID(kind)), nodeRole);
                    rows.append(item);
                }
            } else {
                for (const ObjectTreeGroup &group : groups)
                    if (QString::fromUtf8(rawValue(group.kind).data(), rawValue(group.kind).size()) == key) {
                        rows.reserve(static_cast<qsizetype>(group.objects.size()));
                        for (const DBObject &object : group.objects)
                            rows.append(objectItem(object, object.id(), false));
                    }
            }
            // One insertion for the whole section: one signal to the view, not one per row.
            if (!rows.isEmpty())
                m_items->item(m_firstSectionRow + static_cast<int>(i))->insertRows(0, rows);
        }
        m_nodeItems.clear();
        for (std::size_t i = 0; i < sections.size(); ++i) {
            QStandardItem *section = m_items->item(m_firstSectionRow + static_cast<int>(i));
            for (int row = 0; row < section->rowCount(); ++row) {
                QStandardItem *child = section->child(row);
                m_nodeItems[child->data(nodeRole).toString().toStdString()] = child;
            }
        }
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const QModelIndex index = m_items->index(m_firstSectionRow + static_cast<int>(i), 0);
        if (m_tree->isExpanded(index) != sections[i].expanded)
            m_tree->setExpanded(index, sections[i].expanded);
    }
    m_sections = std::move(sections);
}

void ObjectTreeView::selectModelSelection()
{
    if (!m_model.selection())
        return;
    const auto found = m_nodeItems.find(*m_model.selection());
    if (found == m_nodeItems.end())
        return;
    const QModelIndex index = found->second->index();
    if (m_tree->currentIndex() != index)
        m_tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void ObjectTreeView::placeOverlays()
{
    const QRect area = m_tree->viewport()->rect();
    const int width = std::max(0, area.width() - 24);
    const int height =
        m_empty->heightForWidth(width) > 0 ? m_empty->heightForWidth(width) : m_empty->sizeHint().height();
    m_empty->setGeometry(area.center().x() - width / 2, area.center().y() - height / 2, width, height);
    m_busy->move(area.center() - QPoint(m_busy->width() / 2, m_busy->height() / 2));
    m_stopLoading->move(area.center() + QPoint(-m_stopLoading->width() / 2, m_busy->height() / 2 + 10));
}

QWidget *ObjectTreeView::makeEngineNote()
{
    const SQLWorkspaceModel &workspace = m_model.workspace();
    auto *note = new QWidget;
    note->setObjectName(QStringLiteral("objectTree.engineNote"));
    auto *column = new QVBoxLayout(note);
    column->setContentsMargins(0, 4, 8, 4);
    column->setSpacing(6);
    auto *line = new QHBoxLayout;
    line->setSpacing(5);
    const QColor orange = EditorColors::orange.current();
    auto *symbol = new QLabel(note);
    symbol->setPixmap(tinted(QStringLiteral("exclamationmark.triangle.fill"), orange, 12));
    symbol->setContentsMargins(0, 2, 0, 0);
    line->addWidget(symbol, 0, Qt::AlignTop);
    auto *text = new QLabel(workspace.engineMismatchText(), note);
    text->setObjectName(QStringLiteral("objectTree.engineNote.text"));
    text->setWordWrap(true);
    QFont caption = text->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    text->setFont(caption);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(orange.name()));
    line->addWidget(text, 1);
    column->addLayout(line);
    auto *fix = new QPushButton(workspace.adoptEngineButtonText(), note);
    fix->setObjectName(QStringLiteral("objectTree.engineNote.adopt"));
    fix->setToolTip(workspace.adoptEngineHelp());
    fix->setFont(caption);
    fix->setFocusPolicy(Qt::NoFocus);
    connect(fix, &QPushButton::clicked, this, [this] { m_model.workspace().adoptDetectedEngine(); });
    column->addWidget(fix, 0, Qt::AlignLeft);
    return note;
}

void ObjectTreeView::fitEngineNote()
{
    QStandardItem *item = m_items->itemFromIndex(m_engineNoteRow);
    if (!m_engineNote || !item)
        return;
    const int width = std::max(0, m_tree->viewport()->width() - m_tree->indentation());
    const int height =
        m_engineNote->hasHeightForWidth() ? m_engineNote->heightForWidth(width) : m_engineNote->sizeHint().height();
    if (item->sizeHint() != QSize(width, height))
        item->setSizeHint(QSize(width, height));
}

bool ObjectTreeView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_tree->viewport() && event->type() == QEvent::Resize) {
        placeOverlays();
        fitEngineNote();
    }
    return QWidget::eventFilter(watched, event);
}

QMenu *ObjectTreeView::buildMenu(const std::string &nodeID, QWidget *parent)
{
    const std::optional<DBObject> object = m_model.object(nodeID);
    if (!object)
        return nullptr;
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("objectTree.menu"));
    menu->setToolTipsVisible(true);
    for (const ObjectMenuEntry &entry : m_model.menu(*object)) {
        if (entry.separatorBefore)
            menu->addSeparator();
        QAction *action = menu->addAction(entry.text);
        action->setEnabled(entry.enabled);
        if (!entry.enabled)
            action->setToolTip(entry.disabledReason);
        const DBObject target = *object;
        connect(action, &QAction::triggered, this, [this, entry, target] {
            if (entry.action == ObjectAction::copyName) {
                QApplication::clipboard()->setText(m_model.copyNameText(target));
                return;
            }
            if (entry.asksName) {
                askName(target, entry.action);
                return;
            }
            m_model.trigger(entry.action, target);
        });
    }
    return menu;
}

void ObjectTreeView::askName(const DBObject &object, ObjectAction action)
{
    const QString proposed = action == ObjectAction::duplicate ? QString::fromStdString(object.ref.name) + tr("_copia")
                                                               : QString::fromStdString(object.ref.name);
    bool accepted = false;
    const QString name =
        QInputDialog::getText(this, action == ObjectAction::duplicate ? tr("Duplica") : tr("Rinomina"),
                              ObjectTreeModel::newNameLabel(action), QLineEdit::Normal, proposed, &accepted);
    if (!accepted)
        return;
    if (action == ObjectAction::duplicate)
        m_model.confirmDuplicate(object, name);
    else
        m_model.confirmRename(object, name);
}

void ObjectTreeView::showConfirmation()
{
    if (m_box) {
        m_box->disconnect(this);
        m_box->deleteLater();
        m_box = nullptr;
    }
    const std::optional<ObjectTreeConfirmation> &confirmation = m_model.confirmation();
    if (!confirmation)
        return;
    // The title and the message name the object as the server spells it.
    m_box = plainMessageBox(QMessageBox::Warning, confirmation->title, confirmation->title, confirmation->message,
                            QMessageBox::NoButton, window());
    m_box->setObjectName(QStringLiteral("objectTree.confirmation"));
    m_box->setWindowModality(Qt::WindowModal);
    QPushButton *run = m_box->addButton(tr("Esegui"), QMessageBox::DestructiveRole);
    run->setObjectName(QStringLiteral("objectTree.confirmation.run"));
    // The destructive role: drawn red, and never the default of Return.
    run->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; font-weight: 600; }").arg(EditorColors::red.current().name()));
    run->setAutoDefault(false);
    QPushButton *cancel = m_box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("objectTree.confirmation.cancel"));
    m_box->setDefaultButton(cancel);
    m_box->setEscapeButton(cancel);
    const ObjectTreeConfirmation shown = *confirmation;
    connect(m_box, &QMessageBox::finished, this, [this, run, shown] {
        const bool execute = m_box && m_box->clickedButton() == run;
        m_model.dismissConfirmation();
        if (execute)
            m_model.run(shown);
    });
    m_box->open();
}

} // namespace pelmar::app
