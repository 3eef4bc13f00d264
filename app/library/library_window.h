// LibraryWindow: the library's three columns over LibraryViewModel: the sidebar of sections, the
// content (title, banners, the section's connections or servers, empty state and start buttons)
// and the inspector column; the toolbar with the new-item buttons, section picker, view switch,
// inspector toggle and search; the delete confirmations, the sheet host and the link alert.
#pragma once

#include <QColor>
#include <QMainWindow>
#include <memory>
#include <vector>

#include "app/library/library_view_model.h"

class QAbstractScrollArea;
class QDialog;
class QAction;
class QKeyEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QTableView;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QPushButton;
class QHBoxLayout;

namespace pelmar::app {

class AppEvents;
class FileAccessEditor;
class SidebarListModel;
class ConnectionListModel;
class ServerListModel;
class ConnectionTableModel;
class ConnectionGridView;
class ServerGridView;
class ServerBannerView;
class LibraryDetailsView;
class ServerTableModel;
struct HostMenu;
class AppLinks;
class QuickConnectionsStrip;
class ReceivedSharesStrip;

class LibraryWindow : public QMainWindow {
    Q_OBJECT
public:
    LibraryWindow(AppModel &app, AppEvents &events, OpenWindow openWindow, QWidget *parent = nullptr);
    ~LibraryWindow() override;

    LibraryViewModel &model() { return *m_model; }
    AppLinks &links() { return *m_links; }

    // More connections than this open only after a question.
    static constexpr int openWithoutAsking = 10;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildToolbar();
    void buildColumns();
    // The pages the first frame does not show are built when first shown: the servers' grid and
    // table, the connections' table with its SFTP tiles.
    void ensureServerPages();
    void ensureTablePage();
    void refresh();
    void refreshToolbar();
    // The colours set on the window's parts when built, in the appearance now in use.
    void applyAppearanceColors();
    void rebuildNewItemButtons(std::vector<LibraryCommand> commands, const QColor &color);
    void askDeletion();
    // True when writing may go on (the library is readable, or the user agreed to move it aside).
    bool mayWrite();
    void showSheet();
    // Shows the sheet's dialog, which deletes itself, and tells the model when it closes.
    void openSheet(QDialog *dialog, LibrarySheet::Kind kind);
    FileAccessEditor *accessEditorFor(const LibrarySheet &sheet);
    void showLink(const QString &url);
    void showLinkRequest();
    void showLinkProblem();
    void openConnections(const std::vector<Uuid> &ids);
    // The list the section shows now (cards, table or servers).
    QAbstractScrollArea *currentList() const;
    // Down and Return in the search field: into the list, or open what it found.
    bool searchKey(const QKeyEvent &key);
    void refreshGrid();
    void showAccessMenu(const SSHFileAccess &access, const QPoint &globalPosition);
    void showContentMenu(const std::vector<Uuid> &ids, const QPoint &globalPosition);
    void showTableMenu(const QPoint &position);
    void refreshTable();
    void refreshInspector();
    void showServerMenu(const std::optional<Uuid> &clicked, const QPoint &globalPosition);
    void fillHostMenu(QMenu &menu, const HostMenu &built);
    void refreshServers();
    void showSidebarMenu(const QPoint &position);
    void sidebarClicked(const QModelIndex &index, const QPoint &position);
    void fillCommandMenu(QMenu &menu, const std::vector<LibraryCommand> &commands);
    void fillConnectionMenu(QMenu &menu, const ConnectionMenu &built);

    AppModel &m_app;
    AppEvents &m_events;
    std::unique_ptr<LibraryViewModel> m_model;
    AppLinks *m_links = nullptr;
    QuickConnectionsStrip *m_quickStrip = nullptr;
    ReceivedSharesStrip *m_receivedStrip = nullptr;
    SidebarListModel *m_sidebarModel = nullptr;
    ConnectionListModel *m_connectionModel = nullptr;
    ServerListModel *m_serverModel = nullptr;

    // The commands that give way when the row is short, and the bar that always shows whole.
    QToolBar *m_commandBar = nullptr;
    QToolBar *m_toolbar = nullptr;
    QList<QAction *> m_newItemActions;
    // What the "new" buttons were made from: a refresh that finds the same makes none anew.
    std::vector<LibraryCommand> m_newItemCommands;
    QColor m_newItemColor;
    QAction *m_searchSymbol = nullptr;
    QLabel *m_appVersion = nullptr;
    bool m_appliedDark = false;
    QAction *m_newItemAnchor = nullptr;
    QToolButton *m_sectionPicker = nullptr;
    QAction *m_sectionPickerAction = nullptr;
    QAction *m_sidebarToggle = nullptr;
    QAction *m_gridAction = nullptr;
    QAction *m_listAction = nullptr;
    QAction *m_inspectorToggle = nullptr;
    QLineEdit *m_search = nullptr;

    QSplitter *m_splitter = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    QListView *m_sidebar = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    ServerBannerView *m_banner = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_rescue = nullptr;
    QStackedWidget *m_pages = nullptr;
    ConnectionGridView *m_connections = nullptr;
    ServerGridView *m_servers = nullptr;
    QTableView *m_serverTable = nullptr;
    ServerTableModel *m_serverTableModel = nullptr;
    QTableView *m_table = nullptr;
    QWidget *m_tablePage = nullptr;
    QFrame *m_tableTilesDivider = nullptr;
    ConnectionGridView *m_tableTiles = nullptr;
    ConnectionTableModel *m_tableModel = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyDescription = nullptr;
    QWidget *m_startRow = nullptr;
    QHBoxLayout *m_startLayout = nullptr;
    LibraryDetailsView *m_inspector = nullptr;
    bool m_refreshing = false;
};

} // namespace pelmar::app
