/*
 * Draws the band over the SQL window's detail column and keeps its parts in place. TopBand
 * positions two widgets, the connection bar and the actions, from the shared WorkspaceGeometry,
 * and does so again whenever the geometry, its own frame or a part's size hint changes.
 * ToolbarBand makes one BandButton for each item of ToolbarBandModel, rereads the items when the
 * workspace reports a change, and hands clicks and menu choices back to the model's run().
 * BandButton measures and paints itself, so a change of its text or form travels up as a layout
 * request and ends in TopBand::place().
 */
#include "app/database_window/top_band.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <algorithm>

#include "app/kit/plain_text.h"
#include "app/kit/window_tooltip.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/sql_workspace/sql_workspace_model.h"

namespace pelmar::app {

namespace {

// A freedesktop icon, else the style's nearest standard one, so that a bare machine shows one.
QIcon bandIcon(const QString &name, const QStyle *style)
{
    // The plain file icon remains for names without a branch below, such as the export and import
    // entries' "document-export" and "document-import".
    QStyle::StandardPixmap fallback = QStyle::SP_FileIcon;
    if (name == QLatin1String("list-add"))
        fallback = QStyle::SP_FileDialogNewFolder;
    else if (name == QLatin1String("view-refresh"))
        fallback = QStyle::SP_BrowserReload;
    else if (name == QLatin1String("package-x-generic"))
        fallback = QStyle::SP_DriveHDIcon;
    else if (name == QLatin1String("utilities-system-monitor"))
        fallback = QStyle::SP_ComputerIcon;
    else if (name == QLatin1String("network-wired"))
        fallback = QStyle::SP_DriveNetIcon;
    else if (name == QLatin1String("document-properties"))
        fallback = QStyle::SP_FileDialogDetailedView;
    else if (name == QLatin1String("view-right-new"))
        fallback = QStyle::SP_FileDialogInfoView;
    else if (name == QLatin1String("document-save"))
        fallback = QStyle::SP_DialogSaveButton;
    else if (name == QLatin1String("document-open"))
        fallback = QStyle::SP_DialogOpenButton;
    else if (name == QLatin1String("folder"))
        fallback = QStyle::SP_DirIcon;
    else if (name == QLatin1String("view-history"))
        fallback = QStyle::SP_FileDialogContentsView;
    return QIcon::fromTheme(name, style->standardIcon(fallback));
}

// An item's own symbol, one shape per item so that the band's bare icons tell apart: the desktop
// theme's icon where the desktop names a theme, else the bundled drawing in the text's colour (the
// style's stand-ins were a drive, a screen and a sheet that looked alike).
QIcon itemIcon(const BandItem &item, const QColor &ink)
{
    if (desktopHasIconTheme() && QIcon::hasThemeIcon(item.symbol))
        return QIcon::fromTheme(item.symbol);
    using A = BandItem::Action;
    // With no default branch, compiler warnings can point out an action added to the enum without
    // a drawing here.
    switch (item.action) {
    case A::newQuery: return symbolIcon(QStringLiteral("plus.circle.fill"), ink);
    case A::refresh: return themedIcon(QStringLiteral("view-refresh"), ink);
    case A::backupMenu: return symbolIcon(QStringLiteral("externaldrive"), ink);
    case A::dashboard: return symbolIcon(QStringLiteral("chart.bar.xaxis"), ink);
    case A::relations: return symbolIcon(QStringLiteral("point.3.connected.trianglepath.dotted"), ink);
    case A::structureMenu: return symbolIcon(QStringLiteral("tablecells"), ink);
    case A::inspector: return symbolIcon(QStringLiteral("rectangle.righthalf.filled"), ink);
    }
    return {};
}

// Sets the opacity outright instead of scaling what the colour had. The colour is taken by value,
// so the caller's own stays as it was.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

} // namespace

BandButton::BandButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    // A click on the band leaves the keyboard focus where it was, for instance in a query being
    // typed.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setIconSize(QSize(iconSize, iconSize));
}

void BandButton::setShortcutHint(const QString &hint)
{
    // ToolbarBand::refresh() calls this on every workspace change, so an unchanged hint must not
    // set off a new layout. A changed one alters the width, hence updateGeometry() besides the
    // repaint.
    if (hint == m_shortcut)
        return;
    m_shortcut = hint;
    updateGeometry();
    update();
}

void BandButton::setIconOnly(bool iconOnly)
{
    if (iconOnly == m_iconOnly)
        return;
    m_iconOnly = iconOnly;
    updateGeometry();
    update();
}

// Pressed wins over hovered. At 0 paintEvent() draws no capsule at all.
double BandButton::capsuleOpacity() const
{
    if (isDown())
        return 0.16;
    return m_hovering ? 0.08 : 0.0;
}

QFont BandButton::captionFont() const
{
    QFont caption = font();
    caption.setPointSizeF(font().pointSizeF() * 0.85);
    return caption;
}

// Has to add up the same parts that paintEvent() steps through, or the text is cut off or leaves a
// hole. With icon, title and hint the width is twice the padding, the icon, two gaps and both text
// widths; the hint is measured in its own smaller font. A button that hides its title hides the
// hint too.
QSize BandButton::sizeHint() const
{
    int width = padding * 2;
    const bool symbol = !icon().isNull();
    if (symbol)
        width += iconSize;
    if (showsTitle()) {
        width += (symbol ? gap : 0) + fontMetrics().horizontalAdvance(text());
        if (!m_shortcut.isEmpty())
            width += gap + QFontMetrics(captionFont()).horizontalAdvance(m_shortcut);
    }
    return QSize(width, height);
}

bool BandButton::event(QEvent *event)
{
    // The buttons at the band's right end sit at the window's edge: their tips open leftwards
    // rather than past it.
    if (event->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
        showToolTipInsideWindow(this, static_cast<QHelpEvent *>(event)->globalPos(), toolTip(), rect());
        // Consuming the event keeps QToolButton from opening its own tip as well.
        return true;
    }
    return QToolButton::event(event);
}

void BandButton::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QToolButton::enterEvent(event);
}

void BandButton::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QToolButton::leaveEvent(event);
}

// The base class is not called, so whatever the style would add to a tool button, such as a menu
// arrow, does not appear; all that shows is drawn here.
void BandButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor textColor = palette().color(QPalette::WindowText);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, (height - 30) / 2.0 + 0.5, -0.5, -0.5);
    if (const double opacity = capsuleOpacity(); opacity > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(textColor, opacity));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    }
    // Disabled: the tertiary colour.
    const QColor ink = isEnabled() ? textColor : withAlpha(textColor, 0.3);
    int x = padding;
    const int middle = rect().height() / 2;
    if (!icon().isNull()) {
        // Asking for the pixmap at the screen's pixel ratio keeps it sharp: at ratio 2 it holds
        // twice the pixels each way, drawn into the same logical square.
        const QPixmap pixmap = icon().pixmap(QSize(iconSize, iconSize), devicePixelRatioF(),
                                             isEnabled() ? QIcon::Normal : QIcon::Disabled);
        painter.drawPixmap(QRect(x, middle - iconSize / 2, iconSize, iconSize), pixmap);
        x += iconSize + gap;
    }
    if (!showsTitle())
        return;
    painter.setPen(ink);
    const int titleWidth = fontMetrics().horizontalAdvance(text());
    // The extra pixel leaves room for rounding in the measured width, so the last letter is not
    // clipped.
    painter.drawText(QRect(x, 0, titleWidth + 1, rect().height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    x += titleWidth + gap;
    if (m_shortcut.isEmpty())
        return;
    painter.setFont(captionFont());
    // A disabled button's hint takes the same faded ink as its title, not the secondary colour, so
    // that both look off.
    painter.setPen(isEnabled() ? secondaryText.resolve(darkAppearanceInUse()) : ink);
    painter.drawText(QRect(x, 0, rect().width() - x, rect().height()), Qt::AlignVCenter | Qt::AlignLeft, m_shortcut);
}

ToolbarBand::ToolbarBand(SQLWorkspaceModel &workspace, ToolbarBandModel::Screen screen, QWidget *parent)
    : QWidget(parent), m_model(workspace), m_screen(std::move(screen))
{
    setObjectName(QStringLiteral("sqlWorkspace.band"));
    auto *row = new QHBoxLayout(this);
    // The 3 above and below leave 36 - 6 = 30 for the buttons. The 4 at each side are the 8 that
    // sizeHint() starts from, so the two have to change together.
    row->setContentsMargins(4, 3, 4, 3);
    row->setSpacing(0);
    // Buttons are made only here; refresh() and paintSymbols() update them later. Both find them
    // through m_buttons, so the loop must finish before either runs.
    for (const BandItem &item : m_model.items()) {
        auto *button = new BandButton(this);
        const auto action = item.action;
        // Indexed by the enum's value, so the names must follow the order of BandItem::Action:
        // dashboard is 3 and gives "sqlWorkspace.band.dashboard". An action inserted in the middle
        // needs its name at the same place.
        static const char *const names[] = {"query", "refresh", "backup", "dashboard", "relations", "structure",
                                            "inspector"};
        button->setObjectName(QStringLiteral("sqlWorkspace.band.") + QLatin1String(names[static_cast<int>(action)]));
        if (!item.menu.empty() || action == BandItem::Action::backupMenu ||
            action == BandItem::Action::structureMenu) {
            auto *menu = new QMenu(button);
            menu->setToolTipsVisible(true); // a disabled entry says why
            // The menu stays empty until it is about to open and is filled then, so its entries
            // fit the tab selected at that moment.
            connect(menu, &QMenu::aboutToShow, this, [this, action] { fillMenu(action); });
            button->setMenu(menu);
            button->setPopupMode(QToolButton::InstantPopup);
        } else {
            connect(button, &QToolButton::clicked, this, [this, action] { m_model.run(action, m_screen); });
        }
        row->addWidget(button);
        m_buttons.emplace_back(action, button);
    }
    setFixedHeight(TopBandLayout::height);
    paintSymbols();
    connect(&workspace, &SQLWorkspaceModel::changed, this, &ToolbarBand::refresh);
    refresh();
}

// Kept apart from refresh() because the symbols depend on the palette and the icon theme, not on
// the workspace's state.
void ToolbarBand::paintSymbols()
{
    const QColor ink = palette().color(QPalette::WindowText);
    for (const BandItem &item : m_model.items())
        button(item.action)->setIcon(itemIcon(item, ink));
}

void ToolbarBand::changeEvent(QEvent *event)
{
    // The symbols are drawn in the text's colour: an appearance switched draws them anew.
    if (event->type() == QEvent::PaletteChange)
        paintSymbols();
    QWidget::changeEvent(event);
}

// Gives null for an action without a button. The callers use the result directly, which holds as
// long as items() returns the actions it gave when the band was built.
BandButton *ToolbarBand::button(BandItem::Action action) const
{
    for (const auto &[which, button] : m_buttons)
        if (which == action)
            return button;
    return nullptr;
}

void ToolbarBand::setForm(TopBandLayout::Form form)
{
    if (form == m_form)
        return;
    m_form = form;
    refresh();
}

void ToolbarBand::refresh()
{
    for (const BandItem &item : m_model.items()) {
        BandButton *shown = button(item.action);
        shown->setText(item.title);
        // Only the three labelled items ever show their titles; a narrower band drops their hints
        // first, then their titles.
        shown->setIconOnly(!item.labelled || m_form == TopBandLayout::Form::symbols);
        // The hint goes as soon as the form is no longer whole, the title only at symbols:
        // "Aggiorna Ctrl+R" becomes "Aggiorna", then the bare icon.
        shown->setShortcutHint(m_form == TopBandLayout::Form::whole ? item.shortcut : QString());
        shown->setToolTip(item.tooltip);
        // A reader of the screen hears the item's name whether or not its title shows.
        shown->setAccessibleName(item.title);
        shown->setAccessibleDescription(item.tooltip);
        shown->setEnabled(item.enabled);
    }
    // The new texts may change the band's width; this request reaches TopBand, which then shares
    // out the room again.
    updateGeometry();
}

void ToolbarBand::fillMenu(BandItem::Action action)
{
    QMenu *menu = button(action)->menu();
    // Clearing also deletes the menu's own actions with their connections, so reopening neither
    // doubles entries nor runs a choice twice.
    menu->clear();
    for (const BandItem &item : m_model.items()) {
        if (item.action != action)
            continue;
        for (const BandMenuEntry &entry : item.menu) {
            if (entry.action == BandMenuEntry::Action::divider) {
                menu->addSeparator();
                continue;
            }
            // Entries can name the chosen table: an "&" in it is shown, never a key.
            QAction *added = menu->addAction(bandIcon(entry.symbol, style()), mnemonicSafe(entry.title));
            added->setEnabled(entry.enabled);
            if (!entry.tooltip.isEmpty())
                added->setToolTip(entry.tooltip);
            const auto which = entry.action;
            connect(added, &QAction::triggered, this, [this, which] { m_model.run(which, m_screen); });
        }
    }
}

// Adds up the buttons' hints itself, with nothing between them because the row's spacing is 0.
// TopBand::place() reserves this width before the connection bar gets any.
QSize ToolbarBand::sizeHint() const
{
    int width = 8;
    for (const auto &[action, button] : m_buttons)
        width += button->sizeHint().width();
    return QSize(width, TopBandLayout::height);
}

void ToolbarBand::paintEvent(QPaintEvent *)
{
    // The capsule behind the row: the panel colour, a hairline edge.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = darkAppearanceInUse();
    // Inset by half a pixel, the one-pixel outline falls on whole pixels and stays a crisp line
    // inside the widget.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(withAlpha(tileColor.resolve(dark), 0.92));
    painter.setPen(withAlpha(palette().color(QPalette::WindowText), 0.12));
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
}

TopBand::TopBand(WorkspaceGeometry &geometry, QWidget *parent) : QWidget(parent), m_geometry(geometry)
{
    setObjectName(QStringLiteral("sqlWorkspace.topBand"));
    setFixedHeight(reservedHeight);
    // place() takes no argument and reads the frame back from the geometry, which this widget
    // holds by reference and which must therefore outlive it.
    connect(&geometry, &WorkspaceGeometry::detailChanged, this, &TopBand::place);
}

void TopBand::setBar(QWidget *bar)
{
    if (m_bar)
        m_bar->removeEventFilter(this);
    m_bar = bar;
    if (bar) {
        // setParent() hides a widget, so show() has to follow. The filter lets eventFilter() see
        // layout requests sent to the bar itself.
        bar->setParent(this);
        bar->installEventFilter(this);
        bar->show();
    }
    place();
}

void TopBand::setActions(QWidget *actions)
{
    m_actions = actions;
    if (actions) {
        actions->setParent(this);
        actions->installEventFilter(this);
        actions->show();
    }
    place();
}

// Gives the band in this widget's coordinates. Say the window is 1280 wide, this screen runs from
// 0 to 1000 beside an inspector, and the detail column starts at 260: the frame is computed for
// 1000, so the band starts at 268, is 724 wide and ends at 992.
QRect TopBand::bandRect() const
{
    const QWidget *top = window();
    // The band ends where this screen ends: an inspector beside it holds the rest of the window.
    const int screenRight = mapTo(top, QPoint(width(), 0)).x();
    const QRect frame = TopBandLayout::frame(m_geometry.detail(), std::min(top->width(), screenRight));
    // Across: in line with the detail column. Down: 8 below the screen's top, which a window
    // toolbar above the screen may push below the window's own top.
    const QPoint origin = mapTo(top, QPoint(0, 0));
    // Only x is converted from window to local coordinates. The 8 in y already counts from this
    // widget's top, so subtracting the origin there would push the band up under a window toolbar.
    QRect band(frame.x() - origin.x(), frame.y(), frame.width(), frame.height());
    // A column beside the screen (the open inspector) is not the band's: what lay past this
    // widget's own edge was cut off ("Bac…").
    band.setRight(std::min(band.right(), rect().right() - 8));
    return band;
}

// The actions get their width first and the connection bar takes what remains. In a band from 268
// to 992, actions 500 wide leave the bar 724 - 500 - 10 = 214; the actions then start at 268 + 214
// + 10 = 492 and end at 992.
void TopBand::place()
{
    const QRect band = bandRect();
    int x = band.x();
    // Computed from x and width because QRect::right() lies one pixel short of this edge.
    const int right = band.x() + band.width();
    const int actionsWidth = m_actions ? std::min(m_actions->sizeHint().width(), band.width()) : 0;
    if (m_bar) {
        const int room = std::max(right - x - actionsWidth - (m_actions ? TopBandLayout::spacing : 0), 0);
        const QSize natural = m_bar->sizeHint().expandedTo(m_bar->minimumSize());
        const int width = std::min(natural.width(), room);
        const int height = std::min(natural.height(), band.height());
        m_bar->setGeometry(x, band.y() + (band.height() - height) / 2, width, height);
        // A bar without room is hidden and adds no spacing, so the actions then begin at the
        // band's own left edge.
        m_bar->setVisible(width > 0);
        x += width + (width > 0 ? TopBandLayout::spacing : 0);
    }
    if (m_actions) {
        const int width = std::min(actionsWidth, std::max(right - x, 0));
        m_actions->setGeometry(x, band.y(), width, band.height());
        m_actions->setVisible(width > 0);
    }
}

bool TopBand::eventFilter(QObject *watched, QEvent *event)
{
    // A filter sees the event before the part has handled it, when its size hint may still be the
    // old one. Queuing place() lets the part finish first, and the event itself is passed on.
    if (event->type() == QEvent::LayoutRequest && (watched == m_bar || watched == m_actions))
        QMetaObject::invokeMethod(this, &TopBand::place, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

bool TopBand::event(QEvent *event)
{
    // A part's updateGeometry() lands here.
    if (event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::event(event);
}

void TopBand::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// A move shifts this widget's origin in the window although its size and the detail frame may stay
// the same, so the band has to be converted anew.
void TopBand::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    place();
}

} // namespace pelmar::app
