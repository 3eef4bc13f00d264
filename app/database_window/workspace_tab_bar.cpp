/*
 * Draws a tab strip whose tabs can be pinned, previewed, split or marked as having pending edits.
 * Each tab's look is packed into its tab data by setLook, and the size hint, fonts, icons and
 * painting all read it back from there, so it moves with the tab. The hovered index is shared by
 * the mouse handlers, the close buttons and the painting. Painting replaces that of QTabBar, while
 * layout and selection stay with the base class.
 */
#include "app/database_window/workspace_tab_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QToolButton>

#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

constexpr int pinnedWidth = 38;
constexpr int tabHeight = 30;
constexpr int widestTab = 200;
constexpr int dotSize = 6;
// Width a pending dot adds to a tab: the 6 pixel dot and 5 of spacing.
constexpr int dotRoom = 11;
constexpr QColor pendingColor{0xFF, 0x9F, 0x0A};

// The order and number of entries must match what lookOf reads.
QVariant lookData(const TabLook &look)
{
    QVariantList list{look.symbol, look.pinned, look.preview, look.pending, look.split};
    return list;
}

// A tab whose data was not yet set yields an empty list, and so a default look.
TabLook lookOf(const QVariant &data)
{
    const QVariantList list = data.toList();
    if (list.size() != 5)
        return {};
    return TabLook{list[0].toString(), list[1].toBool(), list[2].toBool(), list[3].toBool(), list[4].toBool()};
}

} // namespace

QIcon WorkspaceTabBar::symbolIcon(const QString &symbol, const QColor &color)
{
    return recolouredDrawing(QStringLiteral(":/icons/tree/%1.svg").arg(symbol), color);
}

WorkspaceTabBar::WorkspaceTabBar(QWidget *parent) : QTabBar(parent)
{
    // Without tracking, moves arrive only while a button is held and hovering would go unnoticed.
    setMouseTracking(true);
    setIconSize(QSize(14, 14));
    connect(this, &QTabBar::currentChanged, this, [this] { updateCloseButtons(); });
}

void WorkspaceTabBar::setLook(int index, const TabLook &look)
{
    if (index < 0 || index >= count() || this->look(index) == look)
        return;
    setTabData(index, lookData(look));
    const bool closable = !look.pinned;
    QWidget *button = tabButton(index, QTabBar::RightSide);
    if (closable && !button) {
        auto *close = new QToolButton(this);
        close->setObjectName(QStringLiteral("sqlWorkspace.tabs.close"));
        close->setAutoRaise(true);
        close->setFocusPolicy(Qt::NoFocus);
        close->setFixedSize(14, 14);
        close->setToolTip(QStringLiteral("Chiudi scheda"));
        QFont font = close->font();
        font.setPixelSize(9);
        font.setBold(true);
        close->setFont(font);
        close->setText(QStringLiteral("✕"));
        close->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }")
                                 .arg(secondaryText.current().name()));
        // The index is looked up at click time because tabs shift: a button made for tab 3 belongs
        // to tab 2 once an earlier tab is removed. The loop stops after the signal, whose listener
        // may have removed the tab.
        connect(close, &QToolButton::clicked, this, [this, close] {
            for (int i = 0; i < count(); ++i)
                if (tabButton(i, QTabBar::RightSide) == close) {
                    emit tabCloseRequested(i);
                    return;
                }
        });
        setTabButton(index, QTabBar::RightSide, close);
    } else if (!closable && button) {
        setTabButton(index, QTabBar::RightSide, nullptr);
        // setTabButton only hides the button it replaces, so it is deleted here.
        button->deleteLater();
    }
    setTabIcon(index, iconFor(look, false));
    // The look changes the tab's width (the dot of staged edits, italics, the pinned form), which
    // the strip lays out again only when a title is set: a wider tab kept its old width and its
    // title was cut with room to spare.
    setTabText(index, tabText(index));
    updateCloseButtons();
    updateGeometry();
    update();
}

TabLook WorkspaceTabBar::look(int index) const
{
    return lookOf(tabData(index));
}

// Used both to measure and to paint, so an italic title gets the width it needs.
QFont WorkspaceTabBar::titleFont(int index) const
{
    QFont font = this->font();
    font.setItalic(look(index).preview);
    return font;
}

QIcon WorkspaceTabBar::iconFor(const TabLook &look, bool strong) const
{
    const QString symbol = look.split ? QStringLiteral("rectangle.righthalf.filled") : look.symbol;
    const QColor color = strong ? palette().color(QPalette::WindowText) : secondaryText.current();
    // The colour is part of the cache key, so after a theme change a new icon is drawn instead of
    // the old one being reused.
    const QString key = symbol + color.name();
    auto found = m_icons.find(key);
    if (found == m_icons.end())
        found = m_icons.emplace(key, symbolIcon(symbol, color)).first;
    return found->second;
}

// The base hint measures the upright font, so a preview tab adds the italic difference and 2
// pixels. With a base of 120, a title of 80 upright and 83 italic, and a pending dot, the width is
// 120 + 5 + 11 = 136; anything above 200 is cut to 200. Pinned tabs ignore their title.
QSize WorkspaceTabBar::tabSizeHint(int index) const
{
    const TabLook shown = look(index);
    if (shown.pinned)
        return QSize(pinnedWidth, tabHeight);
    QSize size = QTabBar::tabSizeHint(index);
    if (shown.preview) {
        const QString title = tabText(index);
        size.rwidth() += QFontMetrics(titleFont(index)).horizontalAdvance(title) -
                         QFontMetrics(font()).horizontalAdvance(title) + 2;
    }
    if (shown.pending)
        size.rwidth() += dotRoom;
    return QSize(std::min(size.width(), widestTab), tabHeight);
}

void WorkspaceTabBar::tabInserted(int index)
{
    QTabBar::tabInserted(index);
    updateCloseButtons();
}

void WorkspaceTabBar::tabRemoved(int index)
{
    QTabBar::tabRemoved(index);
    // After a removal the old index may point to a different tab; the next mouse move sets it
    // again.
    m_hovered = -1;
    updateCloseButtons();
}

void WorkspaceTabBar::mouseMoveEvent(QMouseEvent *event)
{
    QTabBar::mouseMoveEvent(event);
    // tabAt gives -1 outside the tabs, the same value that stands for no hovered tab.
    const int hovered = tabAt(event->position().toPoint());
    if (hovered != m_hovered) {
        m_hovered = hovered;
        updateCloseButtons();
        update();
    }
}

void WorkspaceTabBar::leaveEvent(QEvent *event)
{
    QTabBar::leaveEvent(event);
    m_hovered = -1;
    updateCloseButtons();
    update();
}

void WorkspaceTabBar::updateCloseButtons()
{
    for (int i = 0; i < count(); ++i)
        if (QWidget *button = tabButton(i, QTabBar::RightSide))
            button->setVisible(i == currentIndex() || i == m_hovered);
}

void WorkspaceTabBar::paintEvent(QPaintEvent *)
{
    // setVisible does nothing when the state is unchanged, so repeating this at each paint does
    // not keep triggering new ones.
    updateCloseButtons();
    QStylePainter painter(this);
    QStyleOptionTabBarBase base;
    base.initFrom(this);
    base.shape = shape();
    base.documentMode = documentMode();
    base.rect = rect();
    base.tabBarRect = rect();
    painter.drawPrimitive(QStyle::PE_FrameTabBarBase, base);
    // The selected tab last, over its neighbours.
    for (int i = 0; i < count(); ++i)
        if (i != currentIndex())
            paintTab(painter, i);
    if (currentIndex() >= 0)
        paintTab(painter, currentIndex());
}

void WorkspaceTabBar::paintTab(QPainter &painter, int index)
{
    QStyleOptionTab option;
    initStyleOption(&option, index);
    // Tabs scrolled out of view are skipped.
    if (!option.rect.intersects(rect()))
        return;
    const TabLook shown = look(index);
    const bool strong = index == currentIndex() || shown.split;
    style()->drawControl(QStyle::CE_TabBarTabShape, &option, &painter, this);
    if (index == m_hovered && index != currentIndex()) {
        QColor hover = palette().color(QPalette::WindowText);
        hover.setAlpha(20);
        painter.fillRect(option.rect.adjusted(1, 2, -1, -1), hover);
    }
    const QIcon icon = iconFor(shown, strong);
    if (shown.pinned) {
        const QRect box(option.rect.center().x() - 8, option.rect.center().y() - 8, 16, 16);
        icon.paint(&painter, box);
        if (shown.pending) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(pendingColor);
            // Places the dot over the icon's top right corner. For a pinned tab at 0,0, 38 by 30,
            // the icon box spans x 10 to 25 and y 6 to 21, so the dot starts at x 25, y 3.
            painter.drawEllipse(QRectF(box.right() - 2 + 5 - 3, box.top() - 3, dotSize, dotSize));
            painter.restore();
        }
        return;
    }
    option.icon = icon;
    const QFont font = titleFont(index);
    option.fontMetrics = QFontMetrics(font);
    // Widening the button area makes the style keep the title clear of the dot: a 14 pixel button
    // counts as 25. This, the icon and the metrics must be set before the text rectangle is asked
    // for, since the title is elided to its width.
    if (shown.pending)
        option.rightButtonSize.rwidth() += dotRoom;
    const QRect textRect = style()->subElementRect(QStyle::SE_TabBarTabText, &option, this);
    option.text = option.fontMetrics.elidedText(tabText(index), Qt::ElideRight, textRect.width());
    painter.save();
    painter.setFont(font);
    style()->drawControl(QStyle::CE_TabBarTabLabel, &option, &painter, this);
    painter.restore();
    if (shown.pending) {
        int right = option.rect.right() - 6;
        // A hidden close button is returned too, so the dot stays in place when hovering reveals
        // it. With the button's left edge at 180, the dot spans 171 to 177.
        if (const QWidget *button = tabButton(index, QTabBar::RightSide))
            right = button->geometry().left() - 3;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pendingColor);
        painter.drawEllipse(QRectF(right - dotSize, option.rect.center().y() - dotSize / 2.0, dotSize, dotSize));
        painter.restore();
    }
}

} // namespace pelmar::app
