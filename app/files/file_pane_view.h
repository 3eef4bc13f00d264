// FilePaneView: one pane column of the file browser: its header with the history buttons and the
// path, the outline of the folder (a tree over FilePaneItemModel: sorting by the header, expansion
// and selection kept across reloads, rename in place, drag and drop, the context menu and the
// pane's keys), the error overlay and the footer with the item count. It carries out the pane's
// commands on the browser model.
#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/files/file_command.h"
#include "ssh/files/file_item.h"

class QLabel;
class QMenu;
class QToolButton;
class QTreeView;

namespace pelmar::app {

class FileBrowserModel;
class FilePaneModel;
class FilePaneItemModel;

class FilePaneView : public QWidget {
    Q_OBJECT
public:
    FilePaneView(FileBrowserModel &browser, FileSide side, QWidget *parent = nullptr);

    FileSide side() const { return m_side; }
    QTreeView *outline() const { return m_outline; }
    FilePaneItemModel *itemModel() const { return m_items; }
    void perform(FileCommand command);
    // The context menu as it is for the current selection (rebuilt on each opening).
    void fillMenu(QMenu &menu);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::vector<FileItem> targets() const;
    void restoreAfterReset();
    void refreshChrome();
    void showPreview(const std::vector<std::string> &paths);
    void revealInFileManager(const std::vector<FileItem> &items);
    void paste(bool move);
    // Downloads dragged server items into the cache for another program, with progress and Stop;
    // their local URLs, or nothing when stopped or failed.
    std::optional<QList<QUrl>> downloadForDrag(const std::vector<FileItem> &items);

    FileBrowserModel &m_browser;
    FilePaneModel &m_pane;
    const FileSide m_side;
    FilePaneItemModel *m_items = nullptr;
    QTreeView *m_outline = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_path = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_footer = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
    QToolButton *m_up = nullptr;
    bool m_restoring = false;
};

} // namespace pelmar::app
