// The Redis window's columns, toolbar, sheets and their wiring to the window model.
#include "app/redis/redis_workspace_view.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/editor/definition_view.h"
#include "app/kit/badges.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/redis/new_redis_key_sheet.h"
#include "app/redis/redis_console_view.h"
#include "app/redis/redis_key_list_model.h"
#include "app/redis/redis_type_badge.h"
#include "app/redis/redis_value_view.h"
#include "app/redis/redis_widgets.h"
#include "app/redis/redis_workspace_model.h"

namespace pelmar::app {

namespace {

// Lays out the Redis window as three columns (databases, keys, and one pane holding either the
// value or the console) and keeps them in step with the window model. Clicks and typing call the
// model; its signals come back to refresh() and refreshSelection(), which read the state anew and
// write it into the widgets. Those writes must not return to the model as if the user had made
// them, so they run behind signal blockers, the m_selecting flag or signals that ignore setText.
// The two delegates paint the rows from item data alone. Widgets must all exist before the first
// refresh(), which ends the constructor.
constexpr int databaseRole = Qt::UserRole + 1;
// Filled by refreshDatabases() from the model's key counts; 0 stands for a database without an
// entry there and draws no badge.
constexpr int countRole = Qt::UserRole + 2;

// A key row: type badge, the key's display text cut in the middle, the timer of an expiring key.
class KeyRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The height follows the font with a floor of 24: a font 14 high gives 24, one 20 high
        // gives 28. It must not depend on the index, because the list is set to uniform item
        // sizes.
        return {option.rect.width(), std::max(24, option.fontMetrics.height() + 8)};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The style draws the background and selection from this copy. Text and icon are emptied
        // after initStyleOption has filled them in, or the key's name would appear twice, once
        // under the badge.
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        base.text.clear();
        base.icon = QIcon();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
        const QRect row = option.rect.adjusted(8, 0, -8, 0);
        const auto type = static_cast<RedisKeyType>(index.data(RedisKeyListModel::typeRole).toInt());
        // QRect::center() is a whole number, 11 for a 24-pixel row starting at 0; the added half
        // pixel puts the badge on the true middle between pixels 0 and 23.
        paintRedisTypeBadge(*painter, QPointF(row.left(), row.center().y() - RedisTypeBadge::badgeHeight / 2.0 + 0.5),
                            type);
        // A negative TTL means no timer; a TTL of 0 still shows one.
        const bool expires = index.data(RedisKeyListModel::ttlRole).toLongLong() >= 0;
        const int textLeft = row.left() + RedisTypeBadge::badgeWidth + 8;
        // The clock below reaches from 12.5 to 1.5 pixels left of the row's right edge, so the 22
        // pixels kept free leave a gap between it and the text.
        const int textRight = row.right() - (expires ? 22 : 0);
        // Cutting in the middle keeps both the prefix and the end of a key, which tell similar
        // keys apart. The lower bound of 0 covers a column too narrow for any text.
        const QString text = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                                           std::max(0, textRight - textLeft));
        // The painter is shared with the rows drawn after this one: pen, brush and antialiasing
        // set below must not leak into them.
        painter->save();
        const bool selected = option.state & QStyle::State_Selected;
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(QRect(textLeft, row.top(), textRight - textLeft, row.height()),
                          Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
        if (expires) {
            // A small clock face: the timer of a key that expires.
            painter->setRenderHint(QPainter::Antialiasing);
            // On a selected row the clock takes the text's highlight colour, since the secondary
            // grey could vanish against the selection.
            painter->setPen(
                QPen(selected ? option.palette.color(QPalette::HighlightedText) : secondaryText.current(), 1.3));
            painter->setBrush(Qt::NoBrush);
            const QPointF centre(row.right() - 7, row.center().y() + 0.5);
            painter->drawEllipse(centre, 5.5, 5.5);
            // The hands point to twelve and to three.
            painter->drawLine(centre, centre + QPointF(0, -3.5));
            painter->drawLine(centre, centre + QPointF(2.5, 0));
            // A short bar 7.5 above the centre, 2 clear of the circle of radius 5.5, is the
            // stopwatch's button.
            painter->drawLine(centre + QPointF(-1.5, -7.5), centre + QPointF(1.5, -7.5));
        }
        painter->restore();
    }
};

// A database row: the cylinder in the brand colour (white when selected), "db" and its number,
// the key count in a badge when the database has keys.
class DatabaseRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // Same rule as the key rows with more air: a font 18 high gives 28, and no row is lower
        // than 26.
        return {option.rect.width(), std::max(26, option.fontMetrics.height() + 10)};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // Clearing the text is enough here: refreshDatabases() gives its items no icon.
        base.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);
        const bool selected = option.state & QStyle::State_Selected;
        const QRect row = option.rect.adjusted(8, 0, -8, 0);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QColor icon = selected ? QColor(Qt::white) : brandAccent.current();
        const QRectF cylinder(row.left(), row.center().y() - 7, 12, 14);
        painter->setPen(QPen(icon, 1.4));
        painter->setBrush(Qt::NoBrush);
        // The lid is a whole ellipse 4 high; the two sides start 2 lower, at its widest points,
        // and end 2 above the bottom, where the arc takes over.
        painter->drawEllipse(QRectF(cylinder.left(), cylinder.top(), cylinder.width(), 4));
        painter->drawLine(QPointF(cylinder.left(), cylinder.top() + 2),
                          QPointF(cylinder.left(), cylinder.bottom() - 2));
        painter->drawLine(QPointF(cylinder.right(), cylinder.top() + 2),
                          QPointF(cylinder.right(), cylinder.bottom() - 2));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock:
        // from 180° over another 180° gives the lower half of the ellipse.
        painter->drawArc(QRectF(cylinder.left(), cylinder.bottom() - 4, cylinder.width(), 4), 180 * 16, 180 * 16);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        // The 20 pixels are the cylinder's 12 and a gap of 8.
        const QRect textArea(row.left() + 20, row.top(), row.width() - 20, row.height());
        painter->drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, index.data(Qt::DisplayRole).toString());
        const qlonglong count = index.data(countRole).toLongLong();
        if (count > 0) {
            const QString text = countText(count);
            // Six pixels of padding on either side: a number 20 pixels wide gets a badge of 32.
            // The radius of 9 is half the badge's height of 18, so its ends are round.
            const int width = option.fontMetrics.horizontalAdvance(text) + 12;
            const QRectF badge(row.right() - width, row.center().y() - 9, width, 18);
            QColor fill = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Mid);
            // The fill is the text's colour on a selected row, so a quarter of its opacity keeps
            // the number drawn over it readable.
            fill.setAlphaF(0.25);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(badge, 9, 9);
            painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
            painter->drawText(badge, Qt::AlignCenter, text);
        }
        painter->restore();
    }
};

} // namespace

RedisWorkspaceView::RedisWorkspaceView(RedisWorkspaceModel &model, SettingsStore *settings, QWidget *parent)
    : QWidget(parent), m_model(&model), m_settings(settings)
{
    setObjectName(QStringLiteral("redis.workspace"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("redis.toolbar"));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_environment = new QLabel(m_toolbar);
    m_environment->setObjectName(QStringLiteral("redis.environment"));
    m_toolbar->addWidget(m_environment);
    auto *spacer = new QWidget(m_toolbar);
    // The expanding spacer takes the free width and pushes the actions to the toolbar's right end.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_newKey = m_toolbar->addAction(tr("Nuova chiave"));
    m_newKey->setObjectName(QStringLiteral("redis.newKeyAction"));
    m_newKey->setToolTip(tr("Nuova chiave"));
    m_refresh = m_toolbar->addAction(tr("Aggiorna"));
    m_refresh->setObjectName(QStringLiteral("redis.refreshAction"));
    m_refresh->setToolTip(tr("Aggiorna (Ctrl+R)"));
    m_console = m_toolbar->addAction(tr("Console"));
    m_console->setObjectName(QStringLiteral("redis.consoleAction"));
    m_console->setCheckable(true);
    m_console->setToolTip(tr("Mostra la console dei comandi"));
    outer->addWidget(m_toolbar);

    auto *columns = new QSplitter(Qt::Horizontal, this);
    columns->setObjectName(QStringLiteral("redis.columns"));
    // Dragging a handle stops at a column's minimum width instead of hiding the column.
    columns->setChildrenCollapsible(false);
    outer->addWidget(columns, 1);

    // Databases, under their section's heading.
    auto *sidebar = new QWidget(columns);
    sidebar->setMinimumWidth(160);
    sidebar->setMaximumWidth(260);
    auto *sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);
    auto *heading = new QLabel(tr("Database"), sidebar);
    heading->setObjectName(QStringLiteral("redis.databases.heading"));
    heading->setContentsMargins(10, 8, 10, 4);
    QFont headingFont = heading->font();
    // A heading font of 10 points becomes 8.5.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 0.85);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    makeSecondary(heading);
    sidebarColumn->addWidget(heading);
    m_databases = new QListWidget(sidebar);
    m_databases->setObjectName(QStringLiteral("redis.databases"));
    // setItemDelegate() does not take ownership; the list as parent deletes the delegate.
    m_databases->setItemDelegate(new DatabaseRowDelegate(m_databases));
    m_databases->setFrameShape(QFrame::NoFrame);
    sidebarColumn->addWidget(m_databases, 1);
    columns->addWidget(sidebar);

    // Keys.
    auto *content = new QWidget(columns);
    content->setMinimumWidth(260);
    content->setMaximumWidth(520);
    auto *contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    auto *patternRow = new QHBoxLayout;
    patternRow->setContentsMargins(10, 7, 10, 7);
    patternRow->setSpacing(6);
    m_patternIcon = new QLabel(content);
    patternRow->addWidget(m_patternIcon);
    m_pattern = new QLineEdit(content);
    m_pattern->setObjectName(QStringLiteral("redis.pattern"));
    m_pattern->setPlaceholderText(tr("Pattern (es. user:*)"));
    m_pattern->setFrame(false);
    m_pattern->setText(model.pattern());
    patternRow->addWidget(m_pattern, 1);
    contentColumn->addLayout(patternRow);
    contentColumn->addWidget(redisDivider(content));

    // refresh() picks the page by number, so the order of insertion matters: the list is page 0,
    // the notice page 1.
    m_listArea = new QStackedWidget(content);
    auto *listPage = new QWidget(m_listArea);
    auto *listColumn = new QVBoxLayout(listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    m_keyModel = new RedisKeyListModel(model, this);
    m_keys = new QListView(listPage);
    m_keys->setObjectName(QStringLiteral("redis.keys"));
    m_keys->setModel(m_keyModel);
    m_keys->setItemDelegate(new KeyRowDelegate(m_keys));
    // The view measures one row and uses its size for the rest, which keeps layout cheap when
    // scans bring in thousands of keys.
    m_keys->setUniformItemSizes(true);
    m_keys->setSelectionMode(QAbstractItemView::SingleSelection);
    m_keys->setFrameShape(QFrame::NoFrame);
    // A batch merged into the list resets its model: the rows in view stay where they were.
    auto scrolled = std::make_shared<int>(0);
    // Both handlers share the saved position through the shared pointer, which lives as long as
    // their connections.
    connect(m_keyModel, &QAbstractItemModel::modelAboutToBeReset, m_keys,
            [this, scrolled] { *scrolled = m_keys->verticalScrollBar()->value(); });
    // Connected after setModel(), so the view's own reset handling, connected there, runs first
    // and cannot undo the restored position.
    connect(m_keyModel, &QAbstractItemModel::modelReset, m_keys,
            [this, scrolled] { m_keys->verticalScrollBar()->setValue(*scrolled); });
    listColumn->addWidget(m_keys, 1);
    m_more = new QPushButton(tr("Carica altre chiavi"), listPage);
    m_more->setObjectName(QStringLiteral("redis.more"));
    m_more->setFlat(true);
    m_more->setCursor(Qt::PointingHandCursor);
    listColumn->addWidget(m_more);
    m_listArea->addWidget(listPage);
    m_empty = new UnavailableNotice(m_listArea);
    m_empty->setObjectName(QStringLiteral("redis.empty"));
    m_listArea->addWidget(m_empty);
    contentColumn->addWidget(m_listArea, 1);
    m_banner = new ErrorBanner(content);
    m_banner->setObjectName(QStringLiteral("redis.errorBanner"));
    // The error is cleared in the model and not just hidden here: refresh() shows the banner again
    // for as long as the model holds one.
    m_banner->setDismiss([this] {
        if (m_model)
            m_model->clearError();
    });
    contentColumn->addWidget(m_banner);
    contentColumn->addWidget(redisDivider(content));
    auto *footer = new QWidget(content);
    footer->setFixedHeight(28);
    auto *footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(10, 0, 10, 0);
    m_count = new QLabel(footer);
    m_count->setObjectName(QStringLiteral("redis.count"));
    footerRow->addWidget(m_count);
    m_moreAvailable = new QLabel(tr("· altre disponibili"), footer);
    m_moreAvailable->setObjectName(QStringLiteral("redis.moreAvailable"));
    makeSecondary(m_moreAvailable);
    footerRow->addWidget(m_moreAvailable);
    footerRow->addStretch(1);
    m_busy = new QProgressBar(footer);
    m_busy->setObjectName(QStringLiteral("redis.busy"));
    // An empty range makes the bar run without a percentage, since a scan gives no progress figure
    // to the window.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(60, 8);
    footerRow->addWidget(m_busy);
    m_stopScan = new QPushButton(tr("Interrompi"), footer);
    m_stopScan->setObjectName(QStringLiteral("redis.stopScan"));
    m_stopScan->setToolTip(tr("Interrompi la lettura delle chiavi"));
    m_stopScan->setFlat(true);
    m_stopScan->setCursor(Qt::PointingHandCursor);
    footerRow->addWidget(m_stopScan);
    contentColumn->addWidget(footer);
    columns->addWidget(content);

    // Value or console.
    m_detail = new QStackedWidget(columns);
    m_detail->setObjectName(QStringLiteral("redis.detail"));
    columns->addWidget(m_detail);
    // Width gained by the window goes to the detail pane; the databases and keys keep theirs. The
    // sizes below are the starting shares.
    columns->setStretchFactor(0, 0);
    columns->setStretchFactor(1, 0);
    columns->setStretchFactor(2, 1);
    columns->setSizes({190, 340, 600});

    connect(m_newKey, &QAction::triggered, this, &RedisWorkspaceView::showNewKeySheet);
    connect(m_refresh, &QAction::triggered, this, [this] {
        if (m_model)
            m_model->refresh();
    });
    // toggled also fires when code changes the check mark, which is why refresh() blocks the
    // action's signals around setChecked().
    connect(m_console, &QAction::toggled, this, [this](bool on) {
        if (m_model)
            m_model->setShowConsole(on);
    });
    connect(m_databases, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        // The highlight follows the model: it moves once the server has switched.
        if (m_model)
            m_model->selectDatabase(item->data(databaseRole).toInt());
        // The click has already moved the list's current row. This puts it back on the model's
        // database: a click on db3 while db0 is open shows db0 until the model reports the change.
        refreshDatabases();
    });
    // textEdited fires for the user's typing and not for setText(), so the pattern written by
    // refresh() does not come back here.
    connect(m_pattern, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_model)
            m_model->setPattern(text);
    });
    // Enter lists again from the first cursor, whereas the button under the list goes on from the
    // cursor reached.
    connect(m_pattern, &QLineEdit::returnPressed, this, [this] {
        if (m_model)
            m_model->scan(true);
    });
    connect(m_more, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->scan(false);
    });
    connect(m_stopScan, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->stopScan();
    });
    // The selection model exists only once setModel() has run, so this connection must come after
    // it. An invalid index, as left by a reset or a cleared selection, is ignored: the list losing
    // its current row does not deselect the key in the model.
    connect(m_keys->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        if (m_selecting || !m_model || !current.isValid())
            return;
        // Key names are bytes and may hold zeros: passing the length keeps all three bytes of "a",
        // zero, "b", where a plain C string would stop after the first.
        const QByteArray bytes = current.data(RedisKeyListModel::keyBytesRole).toByteArray();
        m_model->setSelectedKey(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    });

    followAppearance(this);
    applyColours();
    connect(&model, &RedisWorkspaceModel::changed, this, &RedisWorkspaceView::refresh);
    connect(&model, &RedisWorkspaceModel::keysChanged, this, &RedisWorkspaceView::refresh);
    // Merged keys can move the selected one: three new keys sorted before row 5 put it on row 8,
    // so the highlight is set again from the model.
    connect(&model, &RedisWorkspaceModel::keysChanged, this, &RedisWorkspaceView::refreshSelection);
    connect(&model, &RedisWorkspaceModel::selectionChanged, this, &RedisWorkspaceView::refreshSelection);
    refresh();
}

RedisWorkspaceView::~RedisWorkspaceView() = default;

// Icons and style sheets hold fixed colours and do not follow a change of appearance by
// themselves. This leaves the environment label empty, so callers must run refresh() afterwards,
// as the constructor and eventFilter() do.
void RedisWorkspaceView::applyColours()
{
    // Kept for eventFilter(), which compares the appearance in use with the one last drawn.
    m_dark = darkAppearanceInUse();
    m_newKey->setIcon(themedIcon(QStringLiteral("list-add"), brandAccent.current()));
    m_refresh->setIcon(themedIcon(QStringLiteral("view-refresh"), brandAccent.current()));
    m_console->setIcon(themedIcon(QStringLiteral("utilities-terminal"), brandAccent.current()));
    m_patternIcon->setPixmap(themedIcon(QStringLiteral("edit-find"), secondaryText.current()).pixmap(14, 14));
    m_more->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 6px; } QPushButton:disabled "
                                         "{ color: %2; }")
                              .arg(brandAccent.current().name(), secondaryText.current().name()));
    // The environment mark is styled again on the next refresh.
    m_environment->clear();
}

bool RedisWorkspaceView::eventFilter(QObject *watched, QEvent *event)
{
    if (appearanceSwitched(watched, event, m_dark)) {
        applyColours();
        refresh();
    }
    // The event is passed on and not consumed, so the watched object still handles it.
    return QWidget::eventFilter(watched, event);
}

NewRedisKeySheet *RedisWorkspaceView::newKeySheet() const
{
    return m_sheet;
}

WorkspaceActions RedisWorkspaceView::actions() const
{
    WorkspaceActions actions;
    // The action captures a guarded pointer and not the view: called after the model has gone, it
    // does nothing. It restarts the listing alone, while the toolbar's refresh also reads the key
    // counts again.
    QPointer<RedisWorkspaceModel> model = m_model;
    actions.refresh = [model] {
        if (model)
            model->scan(true);
    };
    return actions;
}

// Writes the model's whole state into the widgets, whatever has changed. It runs for every scan
// step, so the costlier parts first check whether anything differs.
void RedisWorkspaceView::refresh()
{
    if (!m_model)
        return;
    const RedisWorkspaceModel &model = *m_model;
    const ConnectionProfile &profile = model.profile();
    const bool readOnly = model.isReadOnly();
    QString environment = environmentLabel(profile.environment, profile.isOnThisMac());
    if (readOnly)
        environment += tr(" · sola lettura");
    // Restyling is costly and every scan step refreshes: only a changed mark is drawn again.
    if (m_environment->text() != environment) {
        m_environment->setText(environment);
        m_environment->setStyleSheet(QStringLiteral("color: %1; font-weight: 600; padding: 0 8px;")
                                         .arg(environmentTint(profile.environment, profile.isOnThisMac()).name()));
    }
    m_newKey->setEnabled(!readOnly);
    {
        // Without the blocker setChecked() would emit toggled and call setShowConsole() from
        // within the model's own notification.
        const QSignalBlocker block(m_console);
        m_console->setChecked(model.showConsole());
    }
    // setText() moves the cursor to the end, so an unchanged pattern is left alone; otherwise each
    // refresh would disturb someone typing in the middle of it.
    if (m_pattern->text() != model.pattern())
        m_pattern->setText(model.pattern());
    refreshDatabases();

    // A SCAN cursor of "0" means the iteration is complete. The model also starts with "0", so
    // nothing more is offered before the first page.
    const bool more = model.cursor() != "0";
    m_more->setVisible(more);
    m_more->setEnabled(!model.isScanning());
    m_moreAvailable->setVisible(more);
    m_busy->setVisible(model.isScanning());
    m_stopScan->setVisible(model.isScanning());
    m_count->setText(RedisKeyListModel::countText(model.keys().size()));
    // An empty list during a scan is not yet a result: the list page stays up until the scan ends,
    // and the notice does not flash in between.
    const bool empty = model.keys().empty() && !model.isScanning();
    // A listing that failed or was stopped says so: the server may hold keys it did not list.
    if (empty && model.listingProblem())
        m_empty->setTexts(tr("Elenco non riuscito"), *model.listingProblem());
    else if (empty)
        m_empty->setTexts(tr("Nessuna chiave"), RedisKeyListModel::emptyDescription(model.pattern()));
    m_listArea->setCurrentIndex(empty ? 1 : 0);
    m_banner->setVisible(model.error().has_value());
    if (model.error())
        m_banner->setMessage(*model.error());
    refreshDetail();
}

void RedisWorkspaceView::refreshDatabases()
{
    const RedisWorkspaceModel &model = *m_model;
    const QSignalBlocker block(m_databases);
    // Rows are rebuilt only when their number changes; otherwise they are updated in place. Row n
    // is database n, which the loops and the highlight below rely on.
    if (m_databases->count() != model.databaseCount()) {
        m_databases->clear();
        for (int n = 0; n < model.databaseCount(); ++n) {
            auto *item = new QListWidgetItem(QStringLiteral("db%1").arg(n), m_databases);
            item->setData(databaseRole, n);
        }
    }
    for (int n = 0; n < m_databases->count(); ++n) {
        const auto found = model.keyspace().find(n);
        m_databases->item(n)->setData(countRole,
                                      static_cast<qlonglong>(found == model.keyspace().end() ? 0 : found->second));
    }
    // The console can reach a database beyond those listed, for example 2000 with 1024 rows; the
    // current row is then left as it is.
    if (model.database() >= 0 && model.database() < m_databases->count())
        m_databases->setCurrentRow(model.database());
}

void RedisWorkspaceView::refreshSelection()
{
    if (!m_model)
        return;
    const int row = m_model->selectedRow();
    // While this is set, the currentChanged handler returns at once. Otherwise moving the
    // highlight would select the same key in the model again, as if the user had clicked it.
    m_selecting = true;
    if (row < 0)
        m_keys->selectionModel()->clear();
    else
        m_keys->selectionModel()->setCurrentIndex(m_keyModel->index(row), QItemSelectionModel::ClearAndSelect);
    m_selecting = false;
}

// Keeps exactly one of the two panes alive. The null checks make repeated calls free, so refresh()
// can call it each time without losing what is typed in the pane shown; on the first call both are
// null and the wanted one is built.
void RedisWorkspaceView::refreshDetail()
{
    const bool console = m_model->showConsole();
    // A switch builds the pane anew: its fields start afresh.
    if (console && !m_consoleView) {
        // The pointer is set to null before the pane is deleted, so nothing run by the deletion
        // finds it dangling. Deleting a widget also takes it out of the stack.
        delete std::exchange(m_valueView, nullptr);
        m_consoleView = new RedisConsoleView(*m_model, m_detail);
        m_detail->addWidget(m_consoleView);
        m_detail->setCurrentWidget(m_consoleView);
    } else if (!console && !m_valueView) {
        delete std::exchange(m_consoleView, nullptr);
        // The value pane only asks for a deletion; the question belongs to this view, which opens
        // it over the window.
        m_valueView = new RedisValueView(
            *m_model, m_settings, [this] { confirmDelete(); }, m_detail);
        m_detail->addWidget(m_valueView);
        m_detail->setCurrentWidget(m_valueView);
    }
}

void RedisWorkspaceView::showNewKeySheet()
{
    // The read-only state is asked again here, as it is read live and may have changed since the
    // action was last enabled. A sheet already open is not doubled.
    if (!m_model || m_model->isReadOnly() || m_sheet)
        return;
    m_sheet = new NewRedisKeySheet(*m_model, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, with the sheet modal to this window; closing it deletes it.
    m_sheet->open();
}

void RedisWorkspaceView::confirmDelete()
{
    if (!m_model)
        return;
    const RedisKeyInfo *info = m_model->selectedInfo();
    QString name = info ? RedisWorkspaceModel::displayText(info->key) : QString();
    // A name of a million bytes is no question: its first 80 characters, then an ellipsis.
    if (name.size() > RedisWorkspaceModel::guardTextLimit) {
        // The limit counts UTF-16 units: a name of exactly 80 stays whole, one of 81 is cut to 80
        // and gets the ellipsis.
        name.truncate(RedisWorkspaceModel::guardTextLimit);
        // A character outside the basic plane takes two units. If the cut falls between them, the
        // half left at position 80 is dropped, leaving 79 and the ellipsis instead of a broken
        // character.
        if (name.back().isHighSurrogate())
            name.chop(1);
        name += QStringLiteral("…");
    }
    QMessageBox *box =
        plainMessageBox(QMessageBox::Warning, tr("Elimina"), tr("Eliminare la chiave «") + name + tr("»?"), QString(),
                        QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("redis.deleteQuestion"));
    QPushButton *remove = box->addButton(tr("Elimina"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("redis.deleteQuestion.delete"));
    // Enter cancels; deleting takes a deliberate choice of the other button.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<RedisWorkspaceModel> model = m_model;
    // The answer comes later, when the model may have gone, hence the guarded pointer. Any button
    // but the delete one leaves the key alone.
    connect(box, &QMessageBox::buttonClicked, this, [model, remove](QAbstractButton *button) {
        if (button == remove && model)
            model->deleteSelected();
    });
    box->open();
}

} // namespace pelmar::app
