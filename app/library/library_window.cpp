// The library window's widgets; every rule lives in LibraryViewModel.
#include "app/library/library_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHash>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QListView>
#include <QTableView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QFrame>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/files/file_browser_model.h"
#include "app/files/site_access_sheet.h"
#include "app/kit/about_model.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/badges.h"
#include "app/kit/brand_font.h"
#include "app/kit/connection_details.h"
#include "app/kit/formatting.h"
#include "app/kit/placeholder_window.h"
#include "app/kit/plain_text.h"
#include "app/kit/record_editors.h"
#include "app/kit/tab_keys.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/library/connection_grid_view.h"
#include "app/library/connection_selection.h"
#include "app/library/connection_table_model.h"
#include "app/library/library_details_view.h"
#include "app/library/library_list_models.h"
#include "app/library/library_symbols.h"
#include "app/library/server_banner_view.h"
#include "app/library/server_grid_view.h"
#include "app/library/sftp_access_tiles.h"
#include "app/library/tableplus_import_sheet.h"
#include "app/links/app_links.h"
#include "app/links/quick_connect_sheet.h"
#include "app/links/quick_connections_strip.h"
#include "app/monitor/monitor_center.h"
#include "app/remote_files/file_access_editor.h"
#include "app/server_editor/host_editor_sheet.h"
#include "app/server_editor/ssh_import_sheet.h"
#include "app/sharing/accept_share_sheet.h"
#include "app/sharing/import_share_sheet.h"
#include "app/sharing/received_shares_strip.h"
#include "app/sharing/share_sheet.h"
#include "app/sharing/shares_model.h"

namespace pelmar::app {

namespace {

// The fill behind the sidebar list, its column and the inspector (see applyAppearanceColors()).
// SidebarDelegate also strokes the plus sign in it, so the sign looks cut out of its disc; a
// separate colour there would show as a drawn cross.
constexpr ColorPair sidebarBackground{0x21222C, 0xF5F5F7};
constexpr ColorPair headingColor{0x6272A4, 0x635D97};

// Headings in the heading colour with their plus button; rows with their symbol tinted pink, the
// title, and the count or status dot at the trailing edge; the selected row on a rounded background.
class SidebarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Rendered once per symbol and colour (the appearance can change while the window is open).
    QIcon symbol(const QString &name) const
    {
        // The key is the icon name followed by the tint's hex name, for example
        // "network-server#ff0000". A new accent colour therefore misses the cache and renders a
        // new icon, while icons of the former colour stay stored under their own keys. The hash is
        // mutable because paint(), which fills it, is const.
        const QColor tint = pinkAccent.current();
        const QString key = name + tint.name();
        auto found = m_symbols.find(key);
        if (found == m_symbols.end())
            found = m_symbols.insert(key, tintedIcon(name, tint));
        return *found;
    }

    // Shared by painting and hit testing, so the two must change together. For a heading row 220
    // wide and 34 high at 0,0, right() is 219, which gives x = 189 and y = (34 - 16) / 2 = 9.
    // paint() moves the disc 4 pixels down, to 13, and sidebarClicked() widens the rectangle to
    // cover that shifted disc.
    static QRect addButtonRect(const QRect &row) { return QRect(row.right() - 30, row.top() + (row.height() - 16) / 2, 16, 16); }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Row heights depend on the kind alone, not on the font. Headings get 6 pixels more
        // because paint() pushes their text down by 8 to set them off from the rows above.
        const bool heading = index.data(SidebarListModel::KindRole).toInt() == static_cast<int>(SidebarRow::Kind::heading);
        return QSize(option.rect.width(), heading ? 34 : 28);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect r = option.rect;
        const QString title = index.data(Qt::DisplayRole).toString();
        if (index.data(SidebarListModel::KindRole).toInt() == static_cast<int>(SidebarRow::Kind::heading)) {
            QFont font = option.font;
            font.setBold(true);
            painter->setFont(font);
            painter->setPen(headingColor.current());
            // The top inset of 8 centres the text on the lower 26 pixels of the 34, around y = 21.
            // The plus disc moved down by 4 has its middle at 13 + 8 = 21 too, so text and button
            // stay on one line. The 40 pixels left free at the right keep a long heading off the
            // button.
            painter->drawText(r.adjusted(14, 8, -40, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
            if (index.data(SidebarListModel::AddButtonRole).toBool()) {
                const QRect button = addButtonRect(r).translated(0, 4);
                painter->setPen(Qt::NoPen);
                painter->setBrush(headingColor.current());
                painter->drawEllipse(button);
                painter->setPen(QPen(sidebarBackground.current(), 2));
                painter->drawLine(button.center().x() - 4, button.center().y(), button.center().x() + 4, button.center().y());
                painter->drawLine(button.center().x(), button.center().y() - 4, button.center().x(), button.center().y() + 4);
            }
            painter->restore();
            return;
        }
        // The highlight comes from the model's role and not from the style's selected state: the
        // list view runs with NoSelection (see buildColumns()), so the style state would stay off
        // here.
        if (index.data(SidebarListModel::SelectedRole).toBool()) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(EditorColors::selection.current());
            painter->drawRoundedRect(r.adjusted(10, 1, -10, -1), 8, 8);
        }
        symbol(index.data(SidebarListModel::SymbolRole).toString())
            .paint(painter, QRect(r.left() + 20, r.center().y() - 8, 16, 16));
        painter->setPen(EditorColors::foreground.current());
        painter->setFont(option.font);
        const QVariant count = index.data(SidebarListModel::CountRole);
        // The elision width has to match the insets: 42 at the left for the symbol plus 48 at the
        // right for the count or dot make 90. In a column 220 wide the title gets 130 pixels; with
        // only one of the two numbers changed, titles would be cut too early or run under the
        // count.
        painter->drawText(r.adjusted(42, 0, -48, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(title, Qt::ElideRight, r.width() - 90));
        // A count takes the trailing edge before a status dot: both use the same place, so a row
        // that has a count does not draw its dot.
        if (count.isValid()) {
            painter->setPen(secondaryText.current());
            painter->drawText(r.adjusted(0, 0, -20, 0), Qt::AlignRight | Qt::AlignVCenter, countText(count.toInt()));
        } else if (index.data(SidebarListModel::StatusDotRole).toBool()) {
            paintStatusDot(*painter, QPointF(r.right() - 26, r.center().y()), 8,
                           statusToneColor(StatusTone(index.data(SidebarListModel::StatusToneRole).toInt())));
        }
        painter->restore();
    }

private:
    mutable QHash<QString, QIcon> m_symbols;
};

// Two lines (name, address) and the engine at the trailing edge.
class TwoLineDelegate : public QStyledItemDelegate {
public:
    TwoLineDelegate(int secondRole, int trailingRole, QObject *parent)
        : QStyledItemDelegate(parent), m_secondRole(secondRole), m_trailingRole(trailingRole)
    {
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(option.rect.width(), 2 * option.fontMetrics.height() + 16);
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        const QRect r = option.rect.adjusted(12, 0, -12, 0);
        if (option.state & QStyle::State_Selected) {
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(EditorColors::selection.current());
            painter->drawRoundedRect(option.rect.adjusted(4, 2, -4, -2), 8, 8);
        }
        const int line = option.fontMetrics.height();
        const QString trailing = index.data(m_trailingRole).toString();
        const int trailingWidth = option.fontMetrics.horizontalAdvance(trailing) + 12;
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(EditorColors::foreground.current());
        painter->drawText(QRect(r.left(), r.top() + 7, r.width() - trailingWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                        r.width() - trailingWidth));
        painter->setFont(option.font);
        painter->setPen(secondaryText.current());
        painter->drawText(QRect(r.left(), r.top() + 9 + line, r.width() - trailingWidth, line), Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(index.data(m_secondRole).toString(), Qt::ElideRight,
                                                        r.width() - trailingWidth));
        painter->setPen(brandAccent.current());
        painter->drawText(r, Qt::AlignRight | Qt::AlignVCenter, trailing);
        painter->restore();
    }

private:
    int m_secondRole;
    int m_trailingRole;
};

// A cell whose texts its delegate paints itself: the style draws the background and selection.
class BareCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Paints the cell without its text and hands the text back.
    QString paintBareCell(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
    {
        // The option is const, so a copy is filled from the index. The text has to be cleared
        // after initStyleOption(), which would otherwise put it back, and before the style draws;
        // subclasses then paint the returned text at their own place without it showing twice.
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        const QString text = plain.text;
        plain.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        return text;
    }
};

// The connection table's name cell: the badge (custom icon or engine), the name, and the star of
// a favourite at the trailing edge.
class ConnectionNameDelegate : public BareCellDelegate {
public:
    using BareCellDelegate::BareCellDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The badge needs the whole profile, which only a ConnectionTableModel can hand out by
        // row. Another column or another model gets the standard painting. The index's row goes
        // straight into profileAt(), so a proxy model between table and model would end up in the
        // standard branch.
        const auto *table = qobject_cast<const ConnectionTableModel *>(index.model());
        if (index.column() != 0 || !table) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const QString text = paintBareCell(painter, option, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF r = option.rect;
        // The badge covers x from 6 to 32, and the text starts at 40, which leaves a gap of 8.
        paintConnectionBadge(*painter, QRectF(r.left() + 6, r.center().y() - 13, 26, 26), table->profileAt(index.row()));
        const bool favorite = index.data(ConnectionTableModel::FavoriteRole).toBool();
        // Room for the star is taken from the text only when there is a star. A cell 200 pixels
        // wide gives the name 200 - 40 - 4 = 156 pixels, or 130 for a favourite; the star begins
        // 24 from the right edge and the text ends 30 from it, so they do not touch.
        const double starRoom = favorite ? 26 : 0;
        if (favorite)
            paintFavoriteStar(*painter, QRectF(r.right() - 24, r.center().y() - 11, 22, 22), true);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText) : EditorColors::foreground.current());
        const QRectF textRect = r.adjusted(40, 0, -4 - starRoom, 0);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(text, Qt::ElideRight, int(textRect.width())));
        painter->restore();
    }
};

// The server table's cells: the badge beside the name, the environment tag, the status dot before
// its text; every row shows its status, also a server neither monitored nor connected.
class ServerTableDelegate : public BareCellDelegate {
public:
    using BareCellDelegate::BareCellDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The style paints background and selection first in each column; what follows draws over
        // that. In column 2 the returned text is deliberately dropped, since the tag stands in for
        // it.
        const QString text = paintBareCell(painter, option, index);
        painter->save();
        const QRectF r = option.rect;
        // A selected row's texts take the selection's text colour, readable on its fill.
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                        : index.column() == 0 ? EditorColors::foreground.current()
                                              : secondaryText.current());
        // The column numbers are those of ServerTableModel and have to agree with the widths set
        // in ensureServerPages() and the last column selected in refreshServers(). A column moved
        // in the model has to be moved in these places as well.
        switch (index.column()) {
        case 0: {
            paintServerBadge(*painter, QRectF(r.left() + 6, r.center().y() - 15, 30, 30), index.data(ServerTableModel::SymbolRole).toString(),
                             0.42, pinkAccent.current());
            const QRectF textRect = r.adjusted(46, 0, -4, 0);
            painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, option.fontMetrics.elidedText(text, Qt::ElideRight, int(textRect.width())));
            break;
        }
        case 2:
            // Rows that are not servers leave this cell with its bare background.
            if (index.data(ServerTableModel::IsServerRole).toBool())
                paintEnvironmentTag(*painter, QRectF(r.left() + 6, r.center().y() - 8, r.width() - 12, 16),
                                    ConnectionEnvironment(index.data(ServerTableModel::EnvironmentRole).toInt()), false, false);
            break;
        case 4: {
            const auto tone = StatusTone(index.data(ServerTableModel::StatusToneRole).toInt());
            paintStatusDot(*painter, QPointF(r.left() + 10, r.center().y()), 8, statusToneColor(tone));
            const QRectF textRect = r.adjusted(20, 0, -4, 0);
            painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                              option.fontMetrics.elidedText(text, Qt::ElideRight, int(textRect.width())));
            break;
        }
        default: {
            const QRectF textRect = r.adjusted(6, 0, -6, 0);
            // Columns 1 and 3 come here. They lose their middle when too narrow, so the start and
            // the end of the text both stay readable; the other columns cut the end.
            painter->drawText(textRect, (index.column() == 3 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                              option.fontMetrics.elidedText(text, Qt::ElideMiddle, int(textRect.width())));
        }
        }
        painter->restore();
    }
};

// The toolbar's symbol of a command that creates or brings in a library record.
QIcon commandIcon(LibraryCommand::Action action)
{
    // Stays null for commands without a toolbar symbol: those leave through the default branch
    // with an empty icon. Both imports share one symbol and are told apart by their titles. The
    // icon is tinted at creation, which is why refreshToolbar() also compares the colour before it
    // keeps the old buttons.
    const char *name = nullptr;
    switch (action) {
    case LibraryCommand::Action::newDatabase: name = "list-add"; break;
    case LibraryCommand::Action::newServer: name = "network-server"; break;
    case LibraryCommand::Action::quickConnect: name = "network-connect"; break;
    case LibraryCommand::Action::importSSH:
    case LibraryCommand::Action::importTablePlus: name = "document-import"; break;
    case LibraryCommand::Action::acceptShare: name = "emblem-shared"; break;
    default: return {};
    }
    return themedIcon(QString::fromLatin1(name), EditorColors::foreground.current());
}

// Creates the label empty; refresh() writes its text and, where it has one, its colour.
QLabel *label(const QString &objectName, QWidget *parent)
{
    auto *l = plainLabel(QString(), parent);
    l->setObjectName(objectName);
    return l;
}

} // namespace

// The build order matters. The view model comes first because the lambdas and list models made
// below refer to it. The two strips must exist before buildColumns(), which puts them into the
// content column. Colours, event filter and signals follow once both build steps have created
// their widgets, and the first refresh() comes last.
LibraryWindow::LibraryWindow(AppModel &app, AppEvents &events, OpenWindow openWindow, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_events(events),
      m_model(std::make_unique<LibraryViewModel>(app, openWindow))
{
    setObjectName(QStringLiteral("library.window"));
    m_links = new AppLinks(app, openWindow, this);
    // Runs when the user wants to keep a quick connection. The password is asked of the quick
    // connections at that moment and travels inside the sheet, from where showSheet() passes it to
    // the editor.
    m_quickStrip = new QuickConnectionsStrip(app, openWindow, [this](const ConnectionProfile &profile) {
        m_model->present(LibrarySheet::savingQuick(profile, m_app.quickConnections().password(profile.id)));
    });
    m_receivedStrip = new ReceivedSharesStrip(app, openWindow);
    setMinimumHeight(520);
    buildToolbar();
    buildColumns();
    // Has to follow both build steps, because it touches widgets of the toolbar and of the columns
    // without checking them. The divider of the table page is the exception: that page is built
    // later and takes its colour then.
    applyAppearanceColors();
    followAppearance(this);
    // Down and Return of the search field, once the lists it leads to exist.
    m_search->installEventFilter(this);
    // The connection editor's sheets, before the window follows the model: the refresh at the
    // end shows them at once.
    for (const auto kind : {LibrarySheet::Kind::newConnection, LibrarySheet::Kind::newExternal,
                            LibrarySheet::Kind::editConnection, LibrarySheet::Kind::saveQuick,
                            LibrarySheet::Kind::quickConnect, LibrarySheet::Kind::importTablePlus,
                            LibrarySheet::Kind::newHost, LibrarySheet::Kind::editHost, LibrarySheet::Kind::importSSH,
                            LibrarySheet::Kind::importShare, LibrarySheet::Kind::editAccess,
                            LibrarySheet::Kind::siteAccess, LibrarySheet::Kind::share, LibrarySheet::Kind::acceptShare})
        m_model->setSheetAvailable(kind, true);
    // This is the way back from the model to the widgets. A click changes the view model, the
    // model emits changed(), and refresh() rewrites the window from the model. Handlers therefore
    // call the model and leave the widgets alone.
    connect(m_model.get(), &LibraryViewModel::changed, this, &LibraryWindow::refresh);
    // The count above the list takes in the databases received from others.
    connect(&m_app.shares(), &SharesModel::changed, this, [this] { m_subtitle->setText(m_model->subtitle()); });
    connect(m_model.get(), &LibraryViewModel::deletionRequested, this, &LibraryWindow::askDeletion);
    connect(m_model.get(), &LibraryViewModel::sheetChanged, this, &LibraryWindow::showSheet);
    // A link goes through AppLinks, which answers with one of these signals: a request to confirm,
    // a problem to tell, a share to import or an invitation to accept. The last two become sheets
    // of the view model; the first two open message boxes of their own.
    connect(m_links, &AppLinks::requestChanged, this, &LibraryWindow::showLinkRequest);
    connect(m_links, &AppLinks::problemChanged, this, &LibraryWindow::showLinkProblem);
    // Taking the import moves it out of AppLinks, and an empty answer means there is nothing to
    // show. With a file at hand the sheet gets that file; otherwise it gets the sealed bytes,
    // still closed. Both end as the same importShare sheet, which tells them apart by which of the
    // two is set.
    connect(m_links, &AppLinks::shareImportWaiting, this, [this] {
        if (auto waiting = m_links->takeShareImport())
            m_model->present(waiting->file
                                 ? LibrarySheet::importingShare(std::move(*waiting->file), std::move(waiting->name))
                                 : LibrarySheet::importingSealedShare(std::move(waiting->sealed), std::move(waiting->name)));
    });
    connect(m_links, &AppLinks::invitationWaiting, this, [this] {
        if (auto link = m_links->takeInvitation())
            m_model->present(LibrarySheet::acceptingShare(std::move(*link)));
    });
    // The menu commands reach the window through the program's notifications.
    connect(&m_events, &AppEvents::newConnection, this, [this] { m_model->newDatabase(); });
    connect(&m_events, &AppEvents::newHost, this, [this] { m_model->newServer(); });
    connect(&m_events, &AppEvents::quickConnect, this, [this] { m_model->presentPlain(LibrarySheet::Kind::quickConnect); });
    connect(&m_events, &AppEvents::importSSH, this, [this] { m_model->presentPlain(LibrarySheet::Kind::importSSH); });
    connect(&m_events, &AppEvents::importTablePlus, this, [this] { m_model->presentPlain(LibrarySheet::Kind::importTablePlus); });
    connect(&m_events, &AppEvents::incomingLink, this, &LibraryWindow::showLink);
    // The window registers as a link handler after incomingLink is connected, so a link that
    // arrives from then on finds its slot. The destructor takes the registration back, and the two
    // calls have to stay paired.
    m_events.addLinkHandler();
    refresh();
}

LibraryWindow::~LibraryWindow()
{
    // Uses the AppEvents reference given to the constructor, so that object has to outlive the
    // window.
    m_events.removeLinkHandler();
}

void LibraryWindow::buildToolbar()
{
    // One row of two bars: the commands on the left give way first (into their "››" menu, the
    // least used last), while the section, the views and the search on the right always show
    // whole, whatever the window's width.
    auto *row = addToolBar(tr("Libreria"));
    row->setObjectName(QStringLiteral("library.toolbarRow"));
    row->setMovable(false);
    auto *bars = new QWidget(row);
    // Lets the pair of bars fill the whole tool bar row; without it the row would give them their
    // hint's width and the right-hand bar would not reach the window's edge.
    bars->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *barsLayout = new QHBoxLayout(bars);
    barsLayout->setContentsMargins(0, 0, 0, 0);
    barsLayout->setSpacing(0);
    row->addWidget(bars);

    m_commandBar = new QToolBar(bars);
    m_commandBar->setObjectName(QStringLiteral("library.commands"));
    m_commandBar->setMovable(false);
    m_commandBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Ignored drops the bar's width hint, so it takes just what the layout leaves over (stretch 1
    // below) and can become narrower than its buttons. That is when QToolBar moves buttons into
    // its extension menu. The bar at the right has Fixed instead and keeps the width of its
    // contents.
    m_commandBar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    barsLayout->addWidget(m_commandBar, 1);

    m_toolbar = new QToolBar(bars);
    m_toolbar->setObjectName(QStringLiteral("library.toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolbar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    barsLayout->addWidget(m_toolbar);

    m_sidebarToggle = m_commandBar->addAction(tr("Barra laterale"));
    m_sidebarToggle->setObjectName(QStringLiteral("library.toggleSidebar"));
    m_sidebarToggle->setCheckable(true);
    m_sidebarToggle->setToolTip(tr("Mostra o nascondi la barra laterale"));
    // Listens to toggled, which also fires when code calls setChecked(). refreshToolbar()
    // therefore blocks this action's signals while it copies the model's state, or a sidebar
    // hidden by the model itself would be stored as the user's choice.
    connect(m_sidebarToggle, &QAction::toggled, this, [this](bool on) { m_model->setSidebarVisible(on); });
    m_commandBar->addSeparator();
    // Marks the place of the "new item" buttons. rebuildNewItemButtons() inserts them in front of
    // this separator, so they stay between the two separators however often they are replaced.
    m_newItemAnchor = m_commandBar->addSeparator();

    m_sectionPicker = new QToolButton(m_toolbar);
    m_sectionPicker->setObjectName(QStringLiteral("library.sectionPicker"));
    m_sectionPicker->setText(tr("Sezione"));
    m_sectionPicker->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_sectionPicker->setToolTip(tr("Vai a una sezione: un server, i database esterni, tutti i database, preferiti o recenti"));
    m_sectionPicker->setPopupMode(QToolButton::InstantPopup);
    // Empty for now: refreshToolbar() fills the menu with the current sections on each refresh.
    // The picker owns it.
    m_sectionPicker->setMenu(new QMenu(m_sectionPicker));
    // The action returned here is kept because a widget inside a QToolBar is shown and hidden
    // through its action, not through the widget's own setVisible().
    m_sectionPickerAction = m_toolbar->addWidget(m_sectionPicker);

    // An action group is exclusive by default, so checking one of the two view modes unchecks the
    // other. The strings "grid" and "list" sent to the model below are the ones refresh() and
    // refreshToolbar() compare with.
    auto *modes = new QActionGroup(this);
    m_gridAction = m_toolbar->addAction(tr("Icone"));
    m_gridAction->setObjectName(QStringLiteral("library.viewGrid"));
    m_listAction = m_toolbar->addAction(tr("Elenco"));
    m_listAction->setObjectName(QStringLiteral("library.viewList"));
    for (QAction *mode : {m_gridAction, m_listAction}) {
        mode->setCheckable(true);
        mode->setToolTip(tr("Mostra come icone o come elenco"));
        modes->addAction(mode);
    }
    connect(m_gridAction, &QAction::triggered, this, [this] { m_model->setViewMode(QStringLiteral("grid")); });
    connect(m_listAction, &QAction::triggered, this, [this] { m_model->setViewMode(QStringLiteral("list")); });

    m_inspectorToggle = m_toolbar->addAction(tr("Inspector"));
    m_inspectorToggle->setObjectName(QStringLiteral("library.inspectorToggle"));
    m_inspectorToggle->setCheckable(true);
    // The click has already flipped the button's own check mark when this runs. The model decides
    // what really happens, and refreshToolbar() then sets the mark from showsInspector(). Setting
    // it does not emit triggered, so no signal has to be blocked there.
    connect(m_inspectorToggle, &QAction::triggered, this, [this] { m_model->toggleInspector(); });

    m_search = new QLineEdit(m_toolbar);
    m_search->setObjectName(QStringLiteral("library.search"));
    m_search->setClearButtonEnabled(true);
    m_search->setMinimumWidth(200);
    m_search->setMaximumWidth(280);
    // Added with an empty icon just to hold the place; applyAppearanceColors() gives it the
    // magnifier in the current secondary text colour.
    m_searchSymbol = m_search->addAction(QIcon(), QLineEdit::LeadingPosition);
    m_search->setToolTip(tr("Cerca (Ctrl+F o Ctrl+K) · ↓ porta all'elenco · Invio apre"));
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_model->setSearch(text); });
    m_toolbar->addWidget(m_search);
    // The keyboard road of a file manager: these keys reach the search from anywhere in the
    // window, before the menus' own use of Ctrl+F.
    auto *keys = new TabKeys(*this);
    for (const QKeySequence &find : {QKeySequence(Qt::CTRL | Qt::Key_F), QKeySequence(Qt::CTRL | Qt::Key_K)})
        keys->add(find, [this] {
            m_search->setFocus(Qt::ShortcutFocusReason);
            // With the old search text selected, the first letter typed replaces it, so a second
            // Ctrl+F starts a new search without clearing the field.
            m_search->selectAll();
        });
}

// Answers which list the keyboard should go to. The table's page is a plain widget holding the
// table and the SFTP tiles, so it has to be mapped to the table; the other pages are scroll areas
// themselves. A null result means there is no list, and searchKey() checks for it.
QAbstractScrollArea *LibraryWindow::currentList() const
{
    QWidget *page = m_pages->currentWidget();
    if (page == m_tablePage)
        return m_table;
    return qobject_cast<QAbstractScrollArea *>(page);
}

// Handles a key pressed in the search field. True tells eventFilter() to swallow the key, false
// lets the line edit process it as usual, so every branch that acts has to return true.
bool LibraryWindow::searchKey(const QKeyEvent &key)
{
    QAbstractScrollArea *list = currentList();
    if (key.key() == Qt::Key_Down && list) {
        // Into the list, on its first item when nothing is selected yet.
        list->setFocus(Qt::TabFocusReason);
        // The table's first row is selected directly. That fires its selectionChanged handler,
        // which brings the row into the model's selection. The row count is checked first, because
        // a search without results leaves the table empty.
        if (list == m_table) {
            if (!m_table->selectionModel()->hasSelection() && m_tableModel->rowCount({}) > 0)
                m_table->selectRow(0);
        } else if (m_model->selection().empty()) {
            // The grids have no call here for "select the first item", so they get a Down key of
            // their own and react as if the user had pressed it in the list. sendEvent() delivers
            // before it returns, which is why an event on the stack is enough.
            QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
            QApplication::sendEvent(list, &down);
        }
        return true;
    }
    // On the servers' pages Return is not taken, as it would open connections that are not on
    // screen.
    if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) {
        // The selected connections, else the first one found.
        if (list != m_table && list != m_connections)
            return false;
        // The ids come from the view and not from the view model, because the table keeps a sort
        // order of its own. With A, B and C shown and nothing selected, A opens; with an empty
        // list nothing opens, and the key is still swallowed.
        const std::vector<Uuid> shown = list == m_table ? m_tableModel->shownIds() : m_connections->shownIds();
        std::vector<Uuid> chosen = inShownOrder(shown, m_model->selection());
        if (chosen.empty() && !shown.empty())
            chosen = {shown.front()};
        if (!chosen.empty())
            openConnections(chosen);
        return true;
    }
    return false;
}

void LibraryWindow::buildColumns()
{
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("library.columns"));
    // Dragging a splitter handle stops at a column's minimum width and cannot fold the column
    // away. Hiding goes through the view model, so its idea of what is visible stays right.
    m_splitter->setChildrenCollapsible(false);

    m_sidebarModel = new SidebarListModel(*m_model, this);
    // The column: the program's identity (icon, name, version) above the list of sections.
    m_sidebarColumn = new QWidget(m_splitter);
    m_sidebarColumn->setObjectName(QStringLiteral("library.sidebarColumn"));
    m_sidebarColumn->setMinimumWidth(190);
    m_sidebarColumn->setMaximumWidth(300);
    // A plain QWidget does not paint its palette's background unless told to; without this line
    // the sidebar colour set in applyAppearanceColors() would not show.
    m_sidebarColumn->setAutoFillBackground(true);
    auto *sidebarLayout = new QVBoxLayout(m_sidebarColumn);
    sidebarLayout->setContentsMargins(0, 4, 0, 0);
    sidebarLayout->setSpacing(4);
    auto *identity = new QWidget(m_sidebarColumn);
    identity->setObjectName(QStringLiteral("library.identity"));
    auto *identityLayout = new QVBoxLayout(identity);
    identityLayout->setContentsMargins(0, 0, 0, 8);
    identityLayout->setSpacing(4);
    auto *appIcon = new QLabel(identity);
    appIcon->setObjectName(QStringLiteral("library.identity.icon"));
    appIcon->setPixmap(programIcon().pixmap(64, 64));
    appIcon->setFixedSize(64, 64);
    auto *appName = new QLabel(QStringLiteral("Pelmar"), identity);
    appName->setObjectName(QStringLiteral("library.identity.name"));
    appName->setFont(brandFont(22));
    m_appVersion = new QLabel(tr("Versione ") + appVersionText(), identity);
    m_appVersion->setObjectName(QStringLiteral("library.identity.version"));
    for (QLabel *part : {appIcon, appName, m_appVersion})
        identityLayout->addWidget(part, 0, Qt::AlignHCenter);
    sidebarLayout->addWidget(identity);
    m_sidebar = new QListView(m_sidebarColumn);
    sidebarLayout->addWidget(m_sidebar, 1);
    m_sidebar->setObjectName(QStringLiteral("library.sidebar"));
    m_sidebar->setModel(m_sidebarModel);
    m_sidebar->setItemDelegate(new SidebarDelegate(m_sidebar));
    m_sidebar->setFrameShape(QFrame::NoFrame);
    // The view keeps no selection of its own. The highlighted row is the model's current section,
    // read through SelectedRole, so it is also right when the section changes from the picker or
    // from a sheet. The clicked signal still arrives.
    m_sidebar->setSelectionMode(QAbstractItemView::NoSelection);
    m_sidebar->setMouseTracking(true);
    m_sidebar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_sidebar, &QListView::clicked, this, [this](const QModelIndex &index) {
        // The clicked signal carries the index but not the point, and sidebarClicked() needs the
        // point to tell the plus button from the rest of a heading. It is read from the cursor and
        // mapped to the viewport, the coordinates visualRect() uses.
        sidebarClicked(index, m_sidebar->viewport()->mapFromGlobal(QCursor::pos()));
    });
    connect(m_sidebar, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        // Headings and rows without a host do nothing here. This computer has a special id and no
        // stored profile, so it takes a call of its own in place of openServer(); the same split
        // returns at the banner and the server lists.
        if (const SidebarRow *row = m_sidebarModel->row(index.row()); row && row->host) {
            if (*row->host == thisMacID())
                m_model->openThisMac();
            else
                m_model->openServer(*row->host);
        }
    });
    connect(m_sidebar, &QListView::customContextMenuRequested, this, &LibraryWindow::showSidebarMenu);

    auto *content = new QWidget(m_splitter);
    content->setObjectName(QStringLiteral("library.content"));
    // With both side columns shown, the minimum widths add up to 190 + 540 + 240 = 970 pixels,
    // splitter handles not counted. Raising one of them raises the narrowest window that can show
    // all three.
    content->setMinimumWidth(540);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(8);
    m_title = label(QStringLiteral("library.title"), content);
    m_title->setFont(brandFont(22));
    m_subtitle = label(QStringLiteral("library.subtitle"), content);
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    m_problem = label(QStringLiteral("library.problem"), content);
    m_problem->setWordWrap(true);
    column->addWidget(m_problem);
    m_rescue = new QPushButton(tr("Sposta da parte e salva"), content);
    m_rescue->setObjectName(QStringLiteral("library.rescue"));
    connect(m_rescue, &QPushButton::clicked, this, [this] {
        // mayWrite() asks the question and moves the file; when that worked, refresh() reads
        // needsRescueConsent() again and hides this button together with an outdated problem text.
        if (mayWrite())
            refresh();
    });
    column->addWidget(m_rescue, 0, Qt::AlignLeft);
    m_banner = new ServerBannerView(content);
    column->addWidget(m_banner);
    connect(m_banner, &ServerBannerView::backgroundClicked, this, [this] { m_model->clearSelection(); });
    connect(m_banner, &ServerBannerView::openServerClicked, this, [this] {
        // The target is read from the banner at the click, not captured at connection time,
        // because refresh() gives the same banner view a new content whenever the section changes.
        const Uuid target = m_banner->content().target;
        if (target == thisMacID())
            m_model->openThisMac();
        else
            m_model->openServer(target);
    });
    connect(m_banner, &ServerBannerView::editClicked, this, [this] {
        if (const auto server = m_model->sectionServer())
            m_model->editServer(*server);
    });
    connect(m_banner, &ServerBannerView::tileClicked, this, [this](const BannerTile &tile, const QPoint &at) {
        // A section tile opens its part of the server window straight away. The remaining tile
        // kinds drop down the SFTP menu, which needs a stored server; on the page of this computer
        // there is none, and the click ends here.
        if (tile.action == BannerTile::Action::section) {
            m_model->openHostSection(m_banner->content().target, tile.section);
            return;
        }
        const auto server = m_model->sectionServer();
        if (!server)
            return;
        // Built afresh from the server as the library holds it at the click.
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("library.bannerSFTPMenu"));
        menu.setToolTipsVisible(true);
        for (const BannerMenuEntry &entry : bannerSFTPMenu(*server, m_model->sheetAvailable(LibrarySheet::Kind::editAccess))) {
            if (entry.action == BannerMenuEntry::Action::divider) {
                menu.addSeparator();
                continue;
            }
            QAction *action = menu.addAction(mnemonicSafe(entry.title));
            action->setEnabled(entry.enabled);
            action->setToolTip(entry.reason);
            // The lambda keeps copies of the server and the entry. The entry belongs to a list
            // that lives for the loop alone, while the action is triggered later, inside exec().
            connect(action, &QAction::triggered, this, [this, server = *server, entry] { m_model->runBannerMenu(server, entry); });
        }
        menu.exec(at);
    });

    // The strips were made in the constructor without a parent. From here on they belong to the
    // content column and are deleted with it. Whether they may show is decided per section in
    // refresh().
    m_quickStrip->setParent(content);
    column->addWidget(m_quickStrip);
    m_receivedStrip->setParent(content);
    column->addWidget(m_receivedStrip);

    m_pages = new QStackedWidget(content);
    // Holds the connections that pass the section and the search, in name order. The card grid and
    // the table both take their records from it, so it has to be refreshed before either of them.
    m_connectionModel = new ConnectionListModel(*m_model, this);
    m_connections = new ConnectionGridView(m_pages);
    m_connections->setObjectName(QStringLiteral("library.connections"));
    connect(m_connections, &ConnectionGridView::selectionChanged, this, [this](const std::set<Uuid> &ids) {
        // While refresh() writes the model's selection into the view, a signal coming back is an
        // echo and not a choice of the user. Passing it on would change the model in the middle of
        // its own refresh. The other lists below use the same guard.
        if (!m_refreshing)
            m_model->setSelection(ids);
    });
    connect(m_connections, &ConnectionGridView::openRequested, this, &LibraryWindow::openConnections);
    // Nothing is deleted yet. The request makes the view model remember the ids and emit
    // deletionRequested(), which brings askDeletion() to put the question.
    connect(m_connections, &ConnectionGridView::deleteRequested, this, [this](const std::vector<Uuid> &ids) {
        m_model->requestDeletion(std::set<Uuid>(ids.begin(), ids.end()));
    });
    connect(m_connections, &ConnectionGridView::favoriteToggled, this,
            [this](const Uuid &id, bool favorite) { m_model->setFavorite(id, favorite); });
    connect(m_connections, &ConnectionGridView::cardMenuRequested, this, &LibraryWindow::showContentMenu);
    connect(m_connections, &ConnectionGridView::tileMenuRequested, this, &LibraryWindow::showAccessMenu);
    connect(m_connections, &ConnectionGridView::emptyMenuRequested, this, [this](const QPoint &at) {
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("library.contentMenu"));
        fillCommandMenu(menu, m_model->emptySpaceMenu());
        if (!menu.isEmpty())
            menu.exec(at);
    });
    // The tile knows its login but not its server, so the server is looked up at the moment of the
    // click; if the section has none by then, nothing opens.
    connect(m_connections, &ConnectionGridView::accessOpenRequested, this, [this](const SSHFileAccess &access) {
        if (const auto server = m_model->sectionServer())
            m_model->openSFTPTarget(*server, access);
    });
    // The pages not built yet have nothing to repaint.
    connect(&m_app.monitor(), &MonitorCenter::healthChanged, this, [this] {
        // The table model gets its own health function handed back, which makes it take up the new
        // samples. The function itself reads the monitor's map when called, so it needs no change.
        if (m_tableModel)
            m_tableModel->setHealth(m_tableModel->health());
        refreshGrid();
        if (m_servers) {
            m_servers->viewport()->update();
            m_serverTableModel->statusChanged();
        }
        // The sidebar shows health as well, in the dots of its servers, so it follows each new
        // sample together with the lists and the inspector.
        m_sidebarModel->refresh();
        refreshInspector();
    });
    m_pages->addWidget(m_connections);
    column->addWidget(m_pages, 1);

    // A sibling of the pages and not one of them: refresh() shows either this widget or the stack.
    // Both have stretch 1 in the column, so the one that is visible fills the same space.
    m_empty = new QWidget(content);
    m_empty->setObjectName(QStringLiteral("library.empty"));
    auto *emptyLayout = new QVBoxLayout(m_empty);
    m_emptyTitle = label(QStringLiteral("library.emptyTitle"), m_empty);
    m_emptyTitle->setAlignment(Qt::AlignHCenter);
    QFont big = m_emptyTitle->font();
    // Enlarges the platform's own font, so the title follows the user's setting: a font of 10
    // points becomes 14.
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_emptyTitle->setFont(big);
    m_emptyDescription = label(QStringLiteral("library.emptyDescription"), m_empty);
    m_emptyDescription->setAlignment(Qt::AlignHCenter);
    m_emptyDescription->setWordWrap(true);
    // The start buttons sit right under the empty state's texts, not at the column's foot.
    m_startRow = new QWidget(m_empty);
    m_startRow->setObjectName(QStringLiteral("library.startActions"));
    m_startLayout = new QHBoxLayout(m_startRow);
    m_startLayout->setSpacing(10);
    // This stretch and its twin after the start row keep texts and buttons together in the middle
    // of the free height.
    emptyLayout->addStretch();
    emptyLayout->addWidget(m_emptyTitle);
    emptyLayout->addWidget(m_emptyDescription);
    emptyLayout->addSpacing(16);
    emptyLayout->addWidget(m_startRow);
    emptyLayout->addStretch();
    column->addWidget(m_empty, 1);

    m_inspector = new LibraryDetailsView(m_app, *m_model, m_splitter);
    m_inspector->setMinimumWidth(240);
    m_inspector->setMaximumWidth(360);
    m_inspector->setAutoFillBackground(true);
    // The inspector is a scroll area. Its inner widget must stay transparent, or it would cover
    // the sidebar colour that applyAppearanceColors() gives the area itself.
    m_inspector->widget()->setAutoFillBackground(false);
    connect(m_inspector, &LibraryDetailsView::connectionMenuRequested, this, &LibraryWindow::showContentMenu);

    m_splitter->addWidget(m_sidebarColumn);
    m_splitter->addWidget(content);
    m_splitter->addWidget(m_inspector);
    // Index 1 is the content, by the order of the three addWidget() calls above. As the only
    // column with a stretch factor it takes the width gained or lost when the window is resized,
    // and the side columns keep theirs.
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({220, 600, 280});
    setCentralWidget(m_splitter);
}

void LibraryWindow::ensureServerPages()
{
    // Both server pages are built once, at the first refresh that shows the servers, and kept from
    // then on. m_servers tells whether that has happened: refreshServers() and the health handler
    // test the same pointer before they touch the other members made here.
    if (m_servers)
        return;
    m_serverModel = new ServerListModel(*m_model, this);
    m_servers = new ServerGridView(m_pages);
    m_servers->setObjectName(QStringLiteral("library.servers"));
    connect(m_servers, &ServerGridView::selectionChanged, this, [this](const std::set<Uuid> &ids) {
        if (!m_refreshing)
            m_model->setSelection(ids);
    });
    // Captures just the window, so the connections below can each keep a copy after this function
    // has returned.
    auto openEntry = [this](const Uuid &id) {
        if (id == thisMacID())
            m_model->openThisMac();
        else
            m_model->openServer(id);
    };
    connect(m_servers, &ServerGridView::openRequested, this, openEntry);
    connect(m_servers, &ServerGridView::deleteRequested, this,
            [this](const SSHHostProfile &server) { m_model->requestServerDeletion(server); });
    connect(m_servers, &ServerGridView::menuRequested, this, &LibraryWindow::showServerMenu);
    // The servers' table ("Elenco"): the rows keep the section's order.
    m_serverTableModel = new ServerTableModel(this);
    m_serverTable = new QTableView(m_pages);
    m_serverTable->setObjectName(QStringLiteral("library.serverTable"));
    m_serverTable->setModel(m_serverTableModel);
    m_serverTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_serverTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_serverTable->setFrameShape(QFrame::NoFrame);
    m_serverTable->setShowGrid(false);
    m_serverTable->verticalHeader()->hide();
    // Leaves room for the badge of 30 pixels that ServerTableDelegate paints, with 7 above and
    // below it.
    m_serverTable->verticalHeader()->setDefaultSectionSize(44);
    m_serverTable->setItemDelegate(new ServerTableDelegate(m_serverTable));
    {
        // Columns 2, 3 and 4 keep these widths, 96 + 90 + 110 = 296 pixels together. Columns 0 and
        // 1 are set to Stretch right after and share what is left, so their first widths give way
        // to that.
        const int ideal[] = {190, 200, 96, 90, 110};
        for (int column = 0; column < 5; ++column)
            m_serverTable->setColumnWidth(column, ideal[column]);
        m_serverTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        m_serverTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    }
    m_serverTable->setContextMenuPolicy(Qt::CustomContextMenu);
    // Two filters are needed: key presses go to the table itself, mouse presses to its viewport.
    // eventFilter() handles Delete and Return from the first and right presses from the second.
    m_serverTable->installEventFilter(this);
    m_serverTable->viewport()->installEventFilter(this);
    connect(m_serverTable, &QTableView::doubleClicked, this, [this, openEntry](const QModelIndex &index) {
        if (index.isValid())
            openEntry(serverItemID(m_serverTableModel->items().at(std::size_t(index.row()))));
    });
    connect(m_serverTable, &QTableView::customContextMenuRequested, this, [this](const QPoint &position) {
        // The position of this signal is in viewport coordinates, which is what indexAt() expects;
        // it has to be mapped through the viewport, not the table, or the menu would open off by
        // the height of the header.
        const QModelIndex index = m_serverTable->indexAt(position);
        std::optional<Uuid> clicked;
        // A click below the rows leaves `clicked` empty, and showServerMenu() then offers the
        // entries of the section instead of those of a server.
        if (index.isValid())
            clicked = serverItemID(m_serverTableModel->items().at(std::size_t(index.row())));
        else
            m_serverTable->clearSelection();
        showServerMenu(clicked, m_serverTable->viewport()->mapToGlobal(position));
    });
    connect(m_serverTable->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_refreshing)
            return;
        // The set is rebuilt from the selected rows as they are now and not from the signal's
        // difference, so it cannot drift from what the table shows. Rows are translated to ids
        // because the view model knows no row numbers.
        std::set<Uuid> ids;
        for (const QModelIndex &index : m_serverTable->selectionModel()->selectedRows())
            ids.insert(serverItemID(m_serverTableModel->items().at(std::size_t(index.row()))));
        m_model->setSelection(ids);
    });
    m_pages->addWidget(m_servers);
    m_pages->addWidget(m_serverTable);
}

void LibraryWindow::ensureTablePage()
{
    // Built once, at the first refresh in list mode outside the servers' section. m_tablePage is
    // the mark for that: refreshTable() returns early while it is null, and currentList() compares
    // with it.
    if (m_tablePage)
        return;
    // The table form of the connections ("Elenco"); its rows keep their own sort order.
    m_tableModel = new ConnectionTableModel(this);
    // The model gets a function instead of a copy of the samples: it looks the connection up in
    // the monitor's current map at each call, and answers nothing for one without a sample.
    m_tableModel->setHealth([this](const Uuid &id) -> std::optional<monitor::HealthSample> {
        const auto &health = m_app.monitor().health();
        const auto found = health.find(monitor::MonitorTarget::connection(id));
        if (found == health.end())
            return std::nullopt;
        return found->second;
    });
    // The table's page: the rows, and under them a server's SFTP tiles.
    m_tablePage = new QWidget(m_pages);
    auto *tablePageLayout = new QVBoxLayout(m_tablePage);
    tablePageLayout->setContentsMargins(0, 0, 0, 0);
    tablePageLayout->setSpacing(0);
    m_table = new QTableView(m_tablePage);
    m_table->setObjectName(QStringLiteral("library.connectionTable"));
    m_table->setModel(m_tableModel);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(false);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(44);
    m_table->horizontalHeader()->setSectionsClickable(true);
    m_table->horizontalHeader()->setSortIndicatorShown(true);
    m_table->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    m_table->horizontalHeader()->setStretchLastSection(false);
    // Both lists hold five widths, so connectionColumnCount must not exceed five. A further column
    // needs an entry in each of them.
    const int ideal[] = {190, 180, 96, 100, 70};
    const int least[] = {140, 120, 80, 70, 60};
    // QHeaderView knows one minimum for all its columns, so the smallest of the list, 60, is the
    // one used.
    m_table->horizontalHeader()->setMinimumSectionSize(least[4]);
    for (int column = 0; column < connectionColumnCount; ++column)
        m_table->setColumnWidth(column, std::max(ideal[column], least[column]));
    // The name takes the room that is left; the database keeps its width (the user can change it)
    // and the short columns fit their contents.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Interactive);
    m_table->setColumnWidth(1, 120);
    m_table->setItemDelegateForColumn(0, new ConnectionNameDelegate(m_table));
    // Sizing to the contents makes the header measure rows, which costs time in a large library.
    // It is the reason why refreshTable() gives the model no rows while this page is hidden.
    for (int column = 2; column < connectionColumnCount; ++column)
        m_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->installEventFilter(this);
    m_table->viewport()->installEventFilter(this);
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        // The model sorts, and the header just draws the arrow. The model decides what a click
        // means for the order, so the arrow is set afterwards from its first sort key; the order
        // must therefore hold at least one key.
        m_tableModel->clickHeader(ConnectionColumn(column));
        const TableSortKey first = m_tableModel->sortOrder().front();
        m_table->horizontalHeader()->setSortIndicator(int(first.column), first.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    });
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            openConnections(std::vector<Uuid>{m_tableModel->profileAt(index.row()).id});
    });
    connect(m_table, &QTableView::customContextMenuRequested, this, &LibraryWindow::showTableMenu);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_refreshing)
            return;
        std::set<Uuid> ids;
        for (const QModelIndex &index : m_table->selectionModel()->selectedRows())
            ids.insert(m_tableModel->profileAt(index.row()).id);
        m_model->setSelection(ids);
    });
    tablePageLayout->addWidget(m_table, 1);
    m_tableTilesDivider = new QFrame(m_tablePage);
    m_tableTilesDivider->setFrameShape(QFrame::HLine);
    // This page is created after the constructor has applied the colours, so the divider takes its
    // colour here; later switches of the appearance reach it through applyAppearanceColors().
    m_tableTilesDivider->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::gridLine.current().name()));
    tablePageLayout->addWidget(m_tableTilesDivider);
    // A second grid view that shows nothing but the SFTP tiles of the section's server, so tiles
    // look and act the same under the table as under the cards. refreshTable() gives it its
    // content and hides it when the server has none.
    m_tableTiles = new ConnectionGridView(m_tablePage);
    m_tableTiles->setObjectName(QStringLiteral("library.tableAccessTiles"));
    tablePageLayout->addWidget(m_tableTiles);
    connect(m_tableTiles, &ConnectionGridView::selectionChanged, this, [this](const std::set<Uuid> &ids) {
        // A choice among the tiles replaces the model's selection, as one among the rows does:
        // table and tiles write to the same set.
        if (!m_refreshing)
            m_model->setSelection(ids);
    });
    connect(m_tableTiles, &ConnectionGridView::tileMenuRequested, this, &LibraryWindow::showAccessMenu);
    connect(m_tableTiles, &ConnectionGridView::accessOpenRequested, this, [this](const SSHFileAccess &access) {
        if (const auto server = m_model->sectionServer())
            m_model->openSFTPTarget(*server, access);
    });
    connect(m_tableTiles, &ConnectionGridView::emptyMenuRequested, this, [this](const QPoint &at) {
        QMenu menu(this);
        menu.setObjectName(QStringLiteral("library.contentMenu"));
        fillCommandMenu(menu, m_model->emptySpaceMenu());
        if (!menu.isEmpty())
            menu.exec(at);
    });
    m_pages->addWidget(m_tablePage);
}

void LibraryWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    static_cast<void>(event);
    // The model first hears the window's width here. Sizes set earlier are held back by
    // resizeEvent(), so the rule for narrow windows starts from the width the window really opens
    // with.
    m_model->shown(width());
    m_connections->setFocus();
}

void LibraryWindow::applyAppearanceColors()
{
    // Remembers which appearance the colours below belong to. eventFilter() hands this value to
    // appearanceSwitched() to find out whether they are out of date.
    m_appliedDark = darkAppearanceInUse();
    const QColor foreground = EditorColors::foreground.current();
    // Icons are rendered in a given colour and do not follow the palette, so each has to be made
    // again after a switch between dark and light.
    m_sidebarToggle->setIcon(themedIcon(QStringLiteral("sidebar-show"), foreground));
    m_sectionPicker->setIcon(themedIcon(QStringLiteral("view-list-tree"), foreground));
    m_gridAction->setIcon(themedIcon(QStringLiteral("view-grid"), foreground));
    m_listAction->setIcon(themedIcon(QStringLiteral("view-list-details"), foreground));
    m_inspectorToggle->setIcon(themedIcon(QStringLiteral("sidebar-show-right"), foreground));
    m_searchSymbol->setIcon(themedIcon(QStringLiteral("edit-find"), secondaryText.current()));
    m_appVersion->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    // The role differs by widget: a plain widget fills itself with Window, an item view fills its
    // viewport with Base. The palette is changed in a copy, so the other roles stay as they are.
    const auto withSidebarColor = [](QWidget *widget, QPalette::ColorRole role) {
        QPalette palette = widget->palette();
        palette.setColor(role, sidebarBackground.current());
        widget->setPalette(palette);
    };
    withSidebarColor(m_sidebarColumn, QPalette::Window);
    withSidebarColor(m_sidebar, QPalette::Base);
    withSidebarColor(m_inspector, QPalette::Window);
    // Null until ensureTablePage() has run, which may be long after the first call of this
    // function.
    if (m_tableTilesDivider)
        m_tableTilesDivider->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::gridLine.current().name()));
}

void LibraryWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // Layouts resize the window before it is on screen, with widths that do not last. Passing
    // those on could trigger the narrow form too early; showEvent() reports the first width that
    // counts.
    if (isVisible())
        m_model->setWindowWidth(width());
}

void LibraryWindow::refresh()
{
    // Rewrites the window from the model. While the flag is set, the selection handlers ignore
    // what the views report. It is cleared on the last line, so a return added in between would
    // leave it set and the user's later selections would go unheard.
    m_refreshing = true;
    const auto section = m_model->section();
    // Without a section this is false and the window falls back to the pages of the connections.
    const bool servers = section && section->kind == LibrarySection::Kind::servers;
    setWindowTitle(m_model->title());
    // Each strip belongs to one section: the recent quick connections to "recent", the received
    // shares to "all". This call only permits the strip to show.
    m_quickStrip->setAllowed(section && section->kind == LibrarySection::Kind::recent);
    m_receivedStrip->setAllowed(section && section->kind == LibrarySection::Kind::all);
    m_title->setText(m_model->title());
    m_subtitle->setText(m_model->subtitle());
    m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    const QString problem = m_model->problem();
    m_problem->setVisible(!problem.isEmpty());
    m_problem->setText(problem);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_rescue->setVisible(m_model->needsRescueConsent());
    const QString banner = m_model->bannerTitle();
    m_banner->setVisible(!banner.isEmpty());
    // The content is set just when there is a banner to show. A section without a stored server
    // passes none, and the banner then describes this computer under its local host name.
    if (!banner.isEmpty())
        m_banner->setContent(serverBanner(m_model->sectionServer(), LibraryViewModel::localHostName()));
    m_banner->setEditAvailable(m_model->sheetAvailable(LibrarySheet::Kind::editHost), LibraryViewModel::unavailableReason());

    // The list models come before the pages: refreshServers(), refreshTable() and refreshGrid()
    // copy their records from them and would otherwise show the state before the change.
    m_sidebarModel->refresh();
    m_connectionModel->refresh();
    const bool table = !servers && m_model->viewMode() == QLatin1String("list");
    const bool list = m_model->viewMode() == QLatin1String("list");
    // The pages have to exist before setCurrentWidget() below names them; until their first use
    // the pointers are null.
    if (servers)
        ensureServerPages();
    if (table)
        ensureTablePage();
    if (m_serverModel)
        m_serverModel->refresh();
    // Four pages for two questions. Servers as icons give m_servers and as a list m_serverTable;
    // connections as a list give m_tablePage and as icons m_connections. This must happen before
    // refreshTable(), which checks the current page to decide whether the table gets rows.
    m_pages->setCurrentWidget(servers ? (list ? static_cast<QWidget *>(m_serverTable) : m_servers)
                                      : table ? m_tablePage : static_cast<QWidget *>(m_connections));
    refreshServers();
    refreshTable();
    refreshInspector();
    refreshGrid();

    const bool empty = m_model->showsEmptyState();
    m_empty->setVisible(empty);
    m_pages->setVisible(!empty);
    m_emptyTitle->setText(m_model->emptyTitle());
    m_emptyDescription->setText(m_model->emptyDescription());
    m_emptyDescription->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));

    while (QLayoutItem *item = m_startLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto starts = m_model->startActions();
    m_startLayout->addStretch();
    int n = 0;
    for (const LibraryCommand &command : starts) {
        auto *button = new QPushButton(command.title, m_startRow);
        button->setObjectName(QStringLiteral("library.start.%1").arg(n++));
        button->setEnabled(command.enabled);
        button->setToolTip(command.enabled ? command.help : command.reason);
        // The counter was already raised when the name was made, so 1 stands for the first button,
        // "library.start.0". That one becomes the default.
        if (n == 1)
            button->setDefault(true);
        connect(button, &QPushButton::clicked, this, [this, command] { m_model->run(command); });
        m_startLayout->addWidget(button);
    }
    m_startLayout->addStretch();
    m_startRow->setVisible(!starts.empty());

    m_inspector->setVisible(m_model->showsInspector());
    m_sidebarColumn->setVisible(m_model->sidebarVisible());
    m_search->setPlaceholderText(m_model->searchPrompt());
    // While the user types, both texts are already equal and nothing is written. An unconditional
    // setText() would throw the cursor to the end of the field; the call is meant for a search the
    // model changed by itself.
    if (m_search->text() != m_model->search())
        m_search->setText(m_model->search());
    refreshToolbar();
    m_refreshing = false;
}

void LibraryWindow::refreshToolbar()
{
    // Made anew only when they change: every refresh (a click on a card is one) made the buttons
    // again, and the tool bar laid itself out again.
    std::vector<LibraryCommand> commands = m_model->newItemButtons();
    // The colour is compared along with the commands because the icons are tinted when they are
    // made: the same commands need new icons after the appearance has switched.
    const QColor color = EditorColors::foreground.current();
    if (commands != m_newItemCommands || color != m_newItemColor)
        rebuildNewItemButtons(std::move(commands), color);
    // The toggle is connected to toggled, which setChecked() emits as well. Without the blocker,
    // copying the model's state would come back as a request of the user to show or hide the
    // sidebar.
    const QSignalBlocker blockSidebar(m_sidebarToggle);
    m_sidebarToggle->setChecked(m_model->sidebarVisible());
    // The picker stands in for the sidebar, so it appears when the sidebar is hidden. It goes
    // through the action because the picker sits in a tool bar.
    m_sectionPickerAction->setVisible(!m_model->sidebarVisible());
    QMenu *menu = m_sectionPicker->menu();
    menu->clear();
    for (const auto &group : m_model->sectionChoices()) {
        menu->addSection(group.title);
        for (const auto &choice : group.choices) {
            // Server names are among the choices: an "&" in one is shown, never a key.
            QAction *action = menu->addAction(mnemonicSafe(choice.title));
            action->setCheckable(true);
            // The model's section is optional; when it is empty, it equals none of the choices and
            // no entry is checked.
            action->setChecked(m_model->section() == choice.section);
            const LibrarySection section = choice.section;
            connect(action, &QAction::triggered, this, [this, section] { m_model->setSection(section); });
        }
    }
    const QString mode = m_model->viewMode();
    // setChecked() does not emit triggered, the signal these three buttons are connected to, so
    // they need no blocker.
    m_gridAction->setChecked(mode == QLatin1String("grid"));
    m_listAction->setChecked(mode == QLatin1String("list"));
    m_inspectorToggle->setChecked(m_model->showsInspector());
    m_inspectorToggle->setEnabled(m_model->inspectorToggleEnabled());
    m_inspectorToggle->setToolTip(m_model->inspectorToggleHelp());
}

void LibraryWindow::rebuildNewItemButtons(std::vector<LibraryCommand> commands, const QColor &color)
{
    // The actions belong to the window, so taking them off the bar does not delete them. Deletion
    // is deferred because a rebuild can be caused by the very button that was clicked, whose
    // signal is then still being delivered.
    for (QAction *action : m_newItemActions) {
        m_commandBar->removeAction(action);
        action->deleteLater();
    }
    m_newItemActions.clear();
    int n = 0;
    for (const LibraryCommand &command : commands) {
        auto *action = new QAction(commandIcon(command.action), command.title, this);
        action->setObjectName(QStringLiteral("library.new.%1").arg(n++));
        action->setEnabled(command.enabled);
        // A disabled button puts its title before the reason, so the tooltip says what is
        // unavailable as well as why.
        action->setToolTip(command.enabled ? command.help : command.title + QStringLiteral(": ") + command.reason);
        connect(action, &QAction::triggered, this, [this, command] { m_model->run(command); });
        // Inserting before the anchor in list order keeps that order on the bar: each new button
        // lands behind the ones inserted before it.
        m_commandBar->insertAction(m_newItemAnchor, action);
        m_newItemActions.append(action);
    }
    // Kept for the comparison in refreshToolbar(). The move comes after the loop, which still
    // reads the list; the lambdas above hold copies of their commands.
    m_newItemCommands = std::move(commands);
    m_newItemColor = color;
}

// One handler for the whole sidebar: a heading reacts just to its plus button, a row switches the
// section. `position` has to be in viewport coordinates.
void LibraryWindow::sidebarClicked(const QModelIndex &index, const QPoint &position)
{
    const SidebarRow *row = m_sidebarModel->row(index.row());
    if (!row)
        return;
    if (row->kind == SidebarRow::Kind::heading) {
        // The area that takes the click is larger than the disc. For a heading 220 wide at 0,0 the
        // base rectangle starts at 189,9 and is widened to x from 183 to 210 and y from 7 to 34,
        // which takes in the disc painted at y from 13 to 28.
        if (!row->hasAddButton || !SidebarDelegate::addButtonRect(m_sidebar->visualRect(index)).adjusted(-6, -2, 6, 10).contains(position))
            return;
        // The heading is recognised by its title, so this text has to stay equal to the one the
        // view model gives that heading. With different texts the plus would start a connection
        // instead of a server.
        const bool servers = row->title == tr("Server");
        LibraryCommand command(servers ? LibraryCommand::Action::newServer : LibraryCommand::Action::newDatabase);
        const auto kind = servers ? LibrarySheet::Kind::newHost : LibrarySheet::Kind::newConnection;
        command.enabled = m_model->sheetAvailable(kind);
        if (servers)
            m_model->run(command);
        else if (command.enabled) {
            // The plus button always makes a PostgreSQL connection on this computer.
            ConnectionProfile profile;
            // A default profile with a new identity, which is not yet in the library. It reaches
            // the editor through the sheet slot, and saving there ends in selectConnection() (see
            // showSheet()).
            profile.id = Uuid::random();
            profile.createdAt = Timestamp::now().wholeSeconds();
            m_model->present(LibrarySheet::forConnection(LibrarySheet::Kind::newConnection, profile));
        }
        return;
    }
    if (row->section)
        m_model->setSection(*row->section);
}

void LibraryWindow::showSidebarMenu(const QPoint &position)
{
    // Below the last row indexAt() gives an invalid index, whose row is -1; the check on the next
    // line relies on row() answering null for it. Headings and sections without a host have no
    // menu either.
    const SidebarRow *row = m_sidebarModel->row(m_sidebar->indexAt(position).row());
    if (!row || !row->host)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("library.hostMenu"));
    fillHostMenu(menu, m_model->hostMenu(*row->host));
    menu.exec(m_sidebar->viewport()->mapToGlobal(position));
}

void LibraryWindow::fillCommandMenu(QMenu &menu, const std::vector<LibraryCommand> &commands)
{
    // QMenu does not show tooltips unless asked to, and the tooltip is where a disabled entry says
    // why it is disabled.
    menu.setToolTipsVisible(true);
    for (const LibraryCommand &command : commands) {
        if (command.action == LibraryCommand::Action::divider) {
            menu.addSeparator();
            continue;
        }
        // Titles carry server and login names: an "&" in them is shown, never a key.
        QAction *action = menu.addAction(mnemonicSafe(command.title), this, [this, command] { m_model->run(command); });
        action->setEnabled(command.enabled);
        action->setToolTip(command.enabled ? command.help : command.reason);
    }
}

void LibraryWindow::showContentMenu(const std::vector<Uuid> &ids, const QPoint &globalPosition)
{
    // Shared by the card grid and the inspector. `ids` come in the order shown, and the menu is
    // built for them at this moment, so it reflects the library as it is at the click.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("library.contentMenu"));
    fillConnectionMenu(menu, m_model->connectionMenu(ids));
    if (!menu.isEmpty())
        menu.exec(globalPosition);
}

void LibraryWindow::showAccessMenu(const SSHFileAccess &access, const QPoint &globalPosition)
{
    // The login alone is not enough to open or edit it, so without a server in the section there
    // is no menu.
    const auto server = m_model->sectionServer();
    if (!server)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("library.accessMenu"));
    menu.setToolTipsVisible(true);
    for (const AccessTileMenuEntry &entry : accessTileMenu(m_model->sheetAvailable(LibrarySheet::Kind::editAccess))) {
        QAction *action = menu.addAction(mnemonicSafe(entry.title));
        action->setEnabled(entry.enabled);
        action->setToolTip(entry.reason);
        const auto kind = entry.action;
        // Captures copies of the server and the login, so the entry acts on what was clicked even
        // if the library changes while the menu is open. Entries other than open lead to the
        // login's editor.
        connect(action, &QAction::triggered, this, [this, kind, server = *server, access] {
            if (kind == AccessTileMenuEntry::Action::open)
                m_model->openSFTPTarget(server, access);
            else
                m_model->present(LibrarySheet::editingAccess(server.id, access));
        });
    }
    menu.exec(globalPosition);
}

void LibraryWindow::refreshGrid()
{
    // Puts the grid's content together from scratch. Besides refresh(), the health signal calls
    // it, so it relies on m_connectionModel being up to date and does not refresh that model
    // itself.
    ConnectionGridContent content;
    content.items = m_connectionModel->connections();
    content.hosts = m_app.library().hosts();
    content.server = m_model->sectionServer();
    content.health = [this](const Uuid &id) -> std::optional<monitor::HealthSample> {
        const auto &health = m_app.monitor().health();
        const auto found = health.find(monitor::MonitorTarget::connection(id));
        if (found == health.end())
            return std::nullopt;
        return found->second;
    };
    m_connections->setContent(std::move(content));
    // The selection follows the content, because its ids refer to the cards and tiles just handed
    // over.
    m_connections->setSelection(m_model->selection());
}

void LibraryWindow::refreshInspector()
{
    m_inspector->refresh();
}

void LibraryWindow::refreshTable()
{
    if (!m_tablePage)
        return;
    // Rows only while the table is the page shown: hidden, it would still size its columns to the
    // contents of every row (a library of a thousand slowed the window's opening).
    m_tableModel->setItems(m_pages->currentWidget() == m_tablePage ? m_connectionModel->connections()
                                                                   : std::vector<ConnectionProfile>{},
                           m_app.library().hosts());
    // The selection is put back by id, because the new items may stand in other rows: a connection
    // selected in row 2 may be in row 5 after a rename. Each match is marked across its whole
    // width, as a click on the row would do.
    QItemSelection selection;
    for (int row = 0; row < m_tableModel->rowCount(); ++row)
        if (m_model->selection().count(m_tableModel->profileAt(row).id))
            selection.select(m_tableModel->index(row, 0), m_tableModel->index(row, connectionColumnCount - 1));
    // A single call replaces the old selection, so the table reports one change and not one per
    // row. With nothing to select, it clears the table.
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);

    // A server's logins with a user of their own follow its rows.
    const auto server = m_model->sectionServer();
    const bool tiles = server && !visibleAccesses(*server).empty();
    m_tableTilesDivider->setVisible(tiles);
    m_tableTiles->setVisible(tiles);
    // No items are given, since the table above already lists the connections: this view gets the
    // server and draws its logins as tiles.
    ConnectionGridContent content;
    content.server = server;
    content.tilesOnly = true;
    m_tableTiles->setContent(std::move(content));
    m_tableTiles->setSelection(m_model->selection());
}

// Offers the entries of the section on empty ground and the connection menu on a row. In the
// second case the current selection plays a part, and it is still intact because eventFilter()
// keeps the right press from changing it.
void LibraryWindow::showTableMenu(const QPoint &position)
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("library.contentMenu"));
    const QModelIndex index = m_table->indexAt(position);
    if (!index.isValid()) {
        // Outside every row: the selection is cleared and the section's entries are shown.
        m_table->clearSelection();
        fillCommandMenu(menu, m_model->emptySpaceMenu());
    } else {
        // The table's own order is passed along, so the menu acts on its targets in the order the
        // user sees, for example when it opens several.
        const Uuid clicked = m_tableModel->profileAt(index.row()).id;
        fillConnectionMenu(menu, m_model->connectionMenu(menuTargets(m_tableModel->shownIds(), m_model->selection(), clicked)));
    }
    if (!menu.isEmpty())
        menu.exec(m_table->viewport()->mapToGlobal(position));
}

void LibraryWindow::fillConnectionMenu(QMenu &menu, const ConnectionMenu &built)
{
    for (const ConnectionMenuEntry &entry : built.entries) {
        if (entry.action == ConnectionMenuAction::separator) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(mnemonicSafe(entry.title));
        action->setEnabled(entry.enabled);
        // This explanation is about a sheet that is not available. It does not apply to openSite,
        // whose disabled entry stays without a tooltip.
        if (!entry.enabled && entry.action != ConnectionMenuAction::openSite)
            action->setToolTip(LibraryViewModel::unavailableReason());
        if (entry.action == ConnectionMenuAction::remove)
            action->setObjectName(QStringLiteral("library.deleteAction"));
        const ConnectionMenuAction kind = entry.action;
        // `built` is captured by value on purpose. Callers pass a temporary that is gone by the
        // time exec() triggers the action, so a reference would point to nothing.
        connect(action, &QAction::triggered, this, [this, built, kind] {
            if (kind == ConnectionMenuAction::copyURL) {
                // A menu without a profile leaves the clipboard untouched instead of emptying it.
                if (built.profile) {
                    QGuiApplication::clipboard()->clear();
                    QGuiApplication::clipboard()->setText(copiedURL(*built.profile));
                }
                return;
            }
            m_model->runConnectionMenu(built, kind);
        });
    }
    menu.setToolTipsVisible(true);
}

void LibraryWindow::showServerMenu(const std::optional<Uuid> &clicked, const QPoint &globalPosition)
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("library.hostMenu"));
    // An id means a server or this computer and gives the host menu; none means a click on empty
    // ground and gives the commands of the section.
    if (clicked)
        fillHostMenu(menu, m_model->hostMenu(clicked));
    else
        fillCommandMenu(menu, m_model->emptySpaceMenu());
    if (!menu.isEmpty())
        menu.exec(globalPosition);
}

void LibraryWindow::fillHostMenu(QMenu &menu, const HostMenu &built)
{
    menu.setToolTipsVisible(true);
    for (const HostMenuEntry &entry : built.entries) {
        if (entry.action == HostMenuEntry::Action::divider) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(mnemonicSafe(entry.title));
        action->setEnabled(entry.enabled);
        action->setToolTip(entry.enabled ? entry.help : entry.reason);
        if (entry.action == HostMenuEntry::Action::remove)
            action->setObjectName(QStringLiteral("library.deleteServerAction"));
        // The menu and the entry are captured as copies, since the caller's HostMenu is a
        // temporary. runHostMenu() gets both, as an entry makes sense only with the menu it was
        // built for.
        connect(action, &QAction::triggered, this, [this, built, entry] { m_model->runHostMenu(built, entry); });
    }
}

void LibraryWindow::refreshServers()
{
    if (!m_servers)
        return;
    // Handed to both views as a function, so they ask for the status when they draw. That lets the
    // health handler simply repaint the grid, without setting the items again.
    auto status = [this](const Uuid &id) { return m_model->serverStatus(id); };
    // Taken once and used for the grid, the table and the selection below. The loop indexes this
    // list by table row, so the table model has to keep the items in the order given and add no
    // rows of its own.
    const auto items = m_serverModel->items();
    m_servers->setItems(items, status, LibraryViewModel::localHostName());
    m_servers->setSelection(m_model->selection());
    m_serverTableModel->setItems(items, status, LibraryViewModel::localHostName());
    // Column 4 is the last of the table's five, so a match is selected across the whole row.
    QItemSelection selection;
    for (int row = 0; row < m_serverTableModel->rowCount(); ++row)
        if (m_model->selection().count(serverItemID(items[std::size_t(row)])))
            selection.select(m_serverTableModel->index(row, 0), m_serverTableModel->index(row, 4));
    m_serverTable->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

bool LibraryWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The appearance switched while the window is open: the colours set on its parts follow at
    // once, and the refresh draws the rest again in the new ones.
    if (appearanceSwitched(watched, event, m_appliedDark)) {
        // The icons and palettes come first, then the banner's colours, and refresh() last, since
        // it rewrites the style sheets that carry a colour. The event is not swallowed, so the
        // widgets still react to the switch themselves.
        applyAppearanceColors();
        m_banner->applyAppearanceColors();
        refresh();
        return false;
    }
    if (watched == m_search && event->type() == QEvent::KeyPress && searchKey(*static_cast<QKeyEvent *>(event)))
        return true;
    // A right press does not select: the menu acts on the clicked row and the selection stays.
    if (((m_table && watched == m_table->viewport()) || (m_serverTable && watched == m_serverTable->viewport())) &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
        static_cast<QMouseEvent *>(event)->button() == Qt::RightButton)
        return true;
    // These keys go to the view model instead of to the table. The first selected entry in table
    // order counts, because a server is deleted or opened one at a time.
    if (watched == m_serverTable && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // One entry per command: the first selected in the order shown.
        const auto first = firstSelectedServer(m_serverTableModel->items(), m_model->selection());
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            // This computer has no host profile and cannot be deleted. The key is swallowed all
            // the same, so it has no other effect in the table.
            if (first && first->host)
                m_model->requestServerDeletion(*first->host);
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // With nothing selected Return is left to the table.
            if (!first)
                return false;
            if (first->host)
                m_model->openServer(first->host->id);
            else
                m_model->openThisMac();
            return true;
        }
    }
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            // The targets are taken in the order of the table's rows, so Delete and Return work
            // from the rows the table holds.
            const auto selected = inShownOrder(m_tableModel->shownIds(), m_model->selection());
            if (!selected.empty())
                m_model->requestDeletion(std::set<Uuid>(selected.begin(), selected.end()));
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            const auto selected = inShownOrder(m_tableModel->shownIds(), m_model->selection());
            if (selected.empty())
                return false;
            openConnections(selected);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The common way to open connections for Return, double click and the grid. The ids have to come
// in the order shown, because the windows open in that order.
void LibraryWindow::openConnections(const std::vector<Uuid> &ids)
{
    if (ids.empty())
        return;
    // The limit itself still opens at once; the question comes from one more onwards. It is there
    // because each database gets a window and a connection of its own.
    if (static_cast<int>(ids.size()) > openWithoutAsking) {
        const QString question = tr("Aprire %1 database?").arg(countText(static_cast<long long>(ids.size())));
        auto *box = new QMessageBox(QMessageBox::Question, question, question, QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("library.openMany"));
        box->setInformativeText(tr("Ogni database si apre nella sua finestra, con una connessione sua."));
        QPushButton *open = box->addButton(tr("Apri"), QMessageBox::AcceptRole);
        box->addButton(tr("Annulla"), QMessageBox::RejectRole);
        box->setDefaultButton(open);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, so the answer arrives here later. The ids are captured as a
        // copy, as the caller's list may be gone by then. Closing the box another way than with
        // its open button opens nothing.
        connect(box, &QMessageBox::finished, this, [this, box, open, ids] {
            if (box->clickedButton() == open)
                m_model->openInOrder(ids);
        });
        box->open();
        return;
    }
    m_model->openInOrder(ids);
}

// True means the library may be written now. The box runs with exec() because the callers need the
// answer before they go on; askDeletion() must not put its question before this one is settled.
bool LibraryWindow::mayWrite()
{
    if (!m_model->needsRescueConsent())
        return true;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Pelmar"), QString(), QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    box.setText(m_model->rescueQuestion());
    box.setObjectName(QStringLiteral("library.rescueQuestion"));
    QPushButton *move = box.addButton(tr("Sposta da parte e salva"), QMessageBox::AcceptRole);
    box.addButton(tr("Annulla"), QMessageBox::RejectRole);
    box.setDefaultButton(move);
    box.exec();
    // Cancel and Escape both end here, and the unreadable file stays where it is.
    if (box.clickedButton() != move)
        return false;
    m_model->rescueLibrary();
    // Asked again instead of assuming success: when the file could not be moved, the need for
    // consent remains and the caller must not write.
    return !m_model->needsRescueConsent();
}

// Runs on deletionRequested(), when the view model already holds the pending connections or the
// pending server. Whatever the answer, the pending state has to be cleared at the end, or a later
// question would find the old one.
void LibraryWindow::askDeletion()
{
    // The first edit of an unreadable library asks before anything is written.
    if (!mayWrite()) {
        m_model->cancelDeletion();
        return;
    }
    // Settled before the box opens and captured below, so the answer is applied to the kind that
    // was asked about. A pending server takes precedence over pending connections.
    const bool server = m_model->pendingServerDeletion().has_value();
    const QString title = server ? m_model->serverDeletionTitle() : m_model->deletionTitle();
    auto *box = plainMessageBox(QMessageBox::Warning, title, title,
                                server ? m_model->serverDeletionMessage() : m_model->deletionMessage(),
                                QMessageBox::NoButton, this);
    box->setObjectName(server ? QStringLiteral("library.deleteServer") : QStringLiteral("library.deleteConnections"));
    QPushButton *confirm = box->addButton(server ? tr("Elimina server") : tr("Elimina"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("library.confirmDeletion"));
    QPushButton *cancel = box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("library.cancelDeletion"));
    // Return lands on the cancel button, so a key pressed too quickly deletes nothing.
    box->setDefaultButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, confirm, server] {
        if (box->clickedButton() == confirm) {
            if (server)
                m_model->deletePendingServer();
            else
                m_model->deletePendingConnections();
        }
        // Reached after a deletion as well as after a refusal. It has to come second: the two
        // deletions above work on the pending records that this call clears.
        m_model->cancelDeletion();
    });
    box->open();
}

// Gives the editor for a login, or null when there is nothing to open: the connection or the
// server is missing, or an editor for this login was brought forward instead. showSheet() answers
// null by freeing the sheet slot.
FileAccessEditor *LibraryWindow::accessEditorFor(const LibrarySheet &sheet)
{
    if (sheet.kind == LibrarySheet::Kind::siteAccess)
        return sheet.connection ? siteAccessSheet(m_app, *sheet.connection, this) : nullptr;
    // An access of a server, new or stored; a server no longer in the library gives no sheet.
    const auto server = sheet.serverID ? m_app.library().host(*sheet.serverID) : std::nullopt;
    if (!server || !sheet.access)
        return nullptr;
    // The stored login decides between new and existing, not the kind of the sheet: an id the
    // server does not know is a new login. The stored form travels on to saveFileAccess(), which
    // can so tell what the editor started from.
    const auto opened = server->fileAccess(sheet.access->id);
    const bool isNew = !opened;
    // An editor of this login already open (in another window) is the one to use.
    if (!isNew && bringRecordEditorForward(m_app, opened->id))
        return nullptr;
    // A copy of the id, because the callback runs when the user saves, long after this function's
    // `server` is gone. For the same reason `opened` is captured by value.
    const Uuid serverID = server->id;
    const auto localFolder = isNew ? std::nullopt : FileBrowserModel::defaultLocalFolder(m_app.settings(), sheet.access->id);
    auto model = std::make_unique<FileAccessEditorModel>(
        *server, *sheet.access, localFolder, isNew,
        [this, serverID, opened](const SSHFileAccess &saved, const std::string &password,
                                 const std::optional<std::string> &folder) {
            m_model->saveFileAccess(opened, saved, password, folder, serverID);
        });
    model->setAskpassAnswers(&m_app.askpassAnswers());
    auto *dialog = new FileAccessEditor(std::move(model), this);
    // Registers the dialog under the login's id, which is what bringRecordEditorForward() above
    // looks for. A new login has no stored record that another window could open, so it is not
    // registered.
    if (!isNew)
        markRecordEditor(dialog, m_app, opened->id);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

// Opens a dialog for the sheet slot and frees the slot when the dialog ends. The window stays
// responsive, as open() does not wait.
void LibraryWindow::openSheet(QDialog *dialog, LibrarySheet::Kind kind)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The kind is compared because the slot may hold another sheet by the time this dialog ends.
    // If a quick connect dialog finishes after a share sheet was presented, the share sheet has to
    // stay in the slot.
    connect(dialog, &QDialog::finished, this, [this, kind] {
        if (m_model->presentedSheet() && m_model->presentedSheet()->kind == kind)
            m_model->sheetClosed();
    });
    dialog->open();
}

void LibraryWindow::showSheet()
{
    // Runs on each change of the slot, also when it was emptied. `sheet` refers to the model's own
    // slot and not to a copy, so it is empty after sheetClosed(); the branches below that call it
    // return without reading the sheet again.
    const auto &sheet = m_model->presentedSheet();
    if (auto *open = findChild<QMessageBox *>(QStringLiteral("library.sheet")))
        open->close();
    // A closed dialog remains a child of the window until its deferred deletion, so the visibility
    // check passes over those already on their way out.
    for (auto *editor : findChildren<ConnectionEditorSheet *>())
        if (editor->isVisible())
            editor->close();
    for (auto *editor : findChildren<HostEditorSheet *>())
        if (editor->isVisible())
            editor->close();
    if (!sheet)
        return;
    using Kind = LibrarySheet::Kind;
    // The sheet has to carry its record as well as the right kind. One that lacks its data matches
    // none of the branches that need it and ends at the message box at the bottom.
    if ((sheet->kind == Kind::newConnection || sheet->kind == Kind::newExternal ||
         sheet->kind == Kind::editConnection || sheet->kind == Kind::saveQuick) &&
        sheet->connection) {
        // Stays empty when an existing connection is edited: the selection then has no reason to
        // move.
        ConnectionEditorModel::OnSave onSave;
        switch (sheet->kind) {
        case Kind::newConnection:
        case Kind::newExternal:
            onSave = [this](const ConnectionProfile &saved) { m_model->selectConnection(saved); };
            break;
        case Kind::saveQuick:
            // Section "all" with the saved connection selected.
            onSave = [this, quick = sheet->connection->id](const ConnectionProfile &saved) {
                // Runs after the save, so the quick connection leaves its own list once it has a
                // place in the library. Its id was captured by value, since the sheet slot may
                // have changed by then. The new record is then shown in the section of all
                // connections.
                m_app.quickConnections().remove(quick);
                m_app.quickConnectionsEdited();
                m_model->revealImported({saved.id});
            };
            break;
        default: break;
        }
        // Saving a quick connection counts as new: the profile has data, but the library does not
        // hold it yet. The search for an open editor is skipped for the same reason.
        const bool isNew = sheet->kind != Kind::editConnection;
        // An editor of this connection already open (over a database window) is the one to use.
        if (!isNew && ConnectionEditorSheet::bringForward(m_app, sheet->connection->id)) {
            // The editor in the other window takes over, so this window gives its slot back. Left
            // occupied, the slot would claim a sheet that is not on screen here.
            m_model->sheetClosed();
            return;
        }
        auto editor = std::make_unique<ConnectionEditorModel>(m_app, *sheet->connection, isNew,
                                                              sheet->kind == Kind::newExternal, sheet->password,
                                                              std::move(onSave));
        auto *dialog = new ConnectionEditorSheet(std::move(editor), this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::finished, this, [this] {
            if (m_model->presentedSheet())
                m_model->sheetClosed();
        });
        dialog->open();
        return;
    }
    if (sheet->kind == Kind::quickConnect) {
        auto *dialog = new QuickConnectSheet(*m_links, this);
        openSheet(dialog, Kind::quickConnect);
        return;
    }
    if (sheet->kind == Kind::importTablePlus) {
        auto *dialog = new TablePlusImportSheet(m_app, this);
        // The dialog reports the new records by id, and the view model makes them visible and
        // selected, whatever section was open before.
        connect(dialog, &TablePlusImportSheet::imported, this,
                [this](const std::vector<Uuid> &ids) { m_model->revealImported(ids); });
        openSheet(dialog, Kind::importTablePlus);
        return;
    }
    if (sheet->kind == Kind::share || sheet->kind == Kind::acceptShare) {
        // The cast gives both branches the common type QDialog *, since the two sheet classes do
        // not convert to each other.
        QDialog *dialog = sheet->kind == Kind::share
                              ? static_cast<QDialog *>(new ShareSheet(m_app, sheet->ids, this))
                              : new AcceptShareSheet(m_app, QString::fromStdString(sheet->invitationLink), this);
        openSheet(dialog, sheet->kind);
        return;
    }
    // Needs either the opened file or the sealed bytes, the two forms the constructor's handler of
    // a waiting import can present.
    if (sheet->kind == Kind::importShare && (sheet->shareFile || !sheet->sealedShare.empty())) {
        auto *dialog = new ImportShareSheet(m_app, ImportShareModel::Incoming{sheet->shareFile, sheet->sealedShare},
                                            QString::fromStdString(sheet->fileName), this);
        connect(dialog, &ImportShareSheet::imported, this,
                [this](const std::vector<Uuid> &ids) { m_model->revealImported(ids); });
        openSheet(dialog, Kind::importShare);
        return;
    }
    if ((sheet->kind == Kind::newHost || sheet->kind == Kind::editHost) && sheet->host) {
        // An editor of this server already open (in another window) is the one to use.
        if (sheet->kind == Kind::editHost && bringRecordEditorForward(m_app, sheet->host->id)) {
            m_model->sheetClosed();
            return;
        }
        HostEditorModel::OnSave onSave;
        // After a new server is saved, serverSaved() lets the view model react to it; an edited
        // server needs no such step, and its callback stays empty.
        if (sheet->kind == Kind::newHost)
            onSave = [this](const SSHHostProfile &saved) { m_model->serverSaved(saved); };
        auto editor = std::make_unique<HostEditorModel>(m_app, *sheet->host, sheet->kind == Kind::newHost, std::move(onSave));
        auto *dialog = new HostEditorSheet(std::move(editor), this);
        openSheet(dialog, sheet->kind);
        return;
    }
    if (sheet->kind == Kind::editAccess || sheet->kind == Kind::siteAccess) {
        if (auto *editor = accessEditorFor(*sheet)) {
            // The kind is copied into the lambda, because `sheet` refers to the slot and may show
            // something else when the dialog ends.
            connect(editor, &QDialog::finished, this, [this, kind = sheet->kind] {
                if (m_model->presentedSheet() && m_model->presentedSheet()->kind == kind)
                    m_model->sheetClosed();
            });
            editor->open();
        } else {
            // Without an editor nothing would ever emit finished, so the slot has to be freed
            // here.
            m_model->sheetClosed();
        }
        return;
    }
    if (sheet->kind == Kind::importSSH) {
        auto *dialog = new SSHImportSheet(m_app, {}, this);
        openSheet(dialog, Kind::importSSH);
        return;
    }
    // The other sheets' screens land with their areas; until then a sheet says so.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Pelmar"), LibraryViewModel::unavailableReason(),
                                QMessageBox::Close, this);
    // The name is what the search at the top of this function looks for, so the next change of the
    // slot closes this box.
    box->setObjectName(QStringLiteral("library.sheet"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] { m_model->sheetClosed(); });
    box->open();
}

void LibraryWindow::showLink(const QString &url)
{
    // Just passes the text on. The answer comes back through the AppLinks signals connected in the
    // constructor.
    m_links->handle(url);
}

void LibraryWindow::showLinkRequest()
{
    if (auto *open = findChild<QMessageBox *>(QStringLiteral("library.linkConfirm")); open && open->isVisible()) {
        // The old box must not answer any more: closing it emits finished, and its handler would
        // decline the request that has just replaced the one it asked about.
        open->disconnect(this);
        open->close();
    }
    const auto &request = m_links->pendingRequest();
    // An empty request means it was settled or withdrawn; closing the old box was all there was to
    // do.
    if (!request)
        return;
    auto *box = plainMessageBox(QMessageBox::Question, QStringLiteral("Pelmar"), AppLinks::confirmationText(*request),
                                AppLinks::confirmationDetails(*request), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("library.linkConfirm"));
    // One button per connection when several share the link's name.
    QList<QPushButton *> choices;
    // Without candidates there is one button, which confirms with index 0. Otherwise button and
    // candidate share their index while the label counts from 1: of three candidates, "Apri 2" is
    // choices[1] and confirms candidate 1. The order of the list must therefore match that of the
    // candidates.
    if (request->candidates.empty()) {
        choices << box->addButton(request->isQuick ? tr("Connetti") : tr("Apri"), QMessageBox::AcceptRole);
        choices.back()->setObjectName(QStringLiteral("library.linkConfirmGo"));
    } else {
        for (std::size_t i = 0; i < request->candidates.size(); ++i) {
            choices << box->addButton(tr("Apri %1").arg(i + 1), QMessageBox::AcceptRole);
            choices.back()->setObjectName(QStringLiteral("library.linkConfirmGo.%1").arg(i));
            choices.back()->setToolTip(AppLinks::choiceText(request->candidates[i]));
        }
    }
    QPushButton *cancel = box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    // A link comes from outside the program, so neither Return nor Escape may accept it: both lead
    // to the cancel button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, choices] {
        // The cancel button is not in the list, and a box closed without a click gives a null
        // button. Both yield -1 and count as a refusal, so a request does not stay pending after
        // its box has gone.
        const auto chosen = choices.indexOf(qobject_cast<QPushButton *>(box->clickedButton()));
        if (chosen >= 0)
            m_links->confirm(std::size_t(chosen));
        else
            m_links->decline();
    });
    box->open();
}

void LibraryWindow::showLinkProblem()
{
    // The signal can also announce that the problem was cleared, as the box below does when it
    // closes; then there is nothing to show.
    if (m_links->problem().isEmpty())
        return;
    if (auto *open = findChild<QMessageBox *>(QStringLiteral("library.linkProblem")); open && open->isVisible()) {
        // Cut off before closing, or the old box's finished handler would clear the new problem
        // before it is read below.
        open->disconnect(this);
        open->close();
    }
    auto *box = plainMessageBox(QMessageBox::Warning, tr("Impossibile aprire il link"), tr("Impossibile aprire il link"),
                                m_links->problem(), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("library.linkProblem"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] { m_links->clearProblem(); });
    box->open();
}

} // namespace pelmar::app
