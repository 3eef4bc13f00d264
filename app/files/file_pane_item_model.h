// FilePaneItemModel: the rows of one pane's outline: the shown folder's entries, and under each
// expanded folder its own, in four columns (name, size, modification date, permissions). It is
// rebuilt from the pane at each change of the pane's version; folders fetch their entries when the
// outline expands them. Drags carry file URLs from this computer's pane and the remote-paths text
// (the server id, then the path, per item) from the server pane; drops hand their items to the
// browser.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QList>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "app/files/file_pane_model.h"

namespace pelmar::app {

// The private type of server items between panes and windows.
inline constexpr const char *remotePathsMimeType = "application/x-pelmar-remote-paths";

// Items read from a drag or the clipboard, with the side they live on.
struct DroppedItems {
    FileSide side = FileSide::local;
    std::vector<FileItem> items;
};

class FilePaneItemModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { nameColumn, sizeColumn, modifiedColumn, permissionsColumn, columns };

    FilePaneItemModel(FilePaneModel &pane, std::string serverID, QObject *parent = nullptr);

    // A drop of items onto a folder of the pane (`into`).
    std::function<void(DroppedItems, std::string into, bool move)> onDrop;

    const FileItem *item(const QModelIndex &index) const;
    QModelIndex indexOf(const std::string &path) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Every role a cell's painting asks for, in one look-up of its row.
    void multiData(const QModelIndex &index, QModelRoleDataSpan roleDataSpan) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    bool canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                         const QModelIndex &parent) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

    // The clipboard and drag form of items of this pane.
    QMimeData *mimeFor(const std::vector<FileItem> &items) const;
    // Items from a drag or the clipboard: the remote-paths text of this browser's server, else
    // file URLs of regular files and folders of this computer; nothing for anything else.
    std::optional<DroppedItems> read(const QMimeData &data) const;

    // Local copies of dragged server items for another program (see ServerDragData); without
    // it a drag of the server pane reaches this program's panes only.
    std::function<std::optional<QList<QUrl>>(std::vector<FileItem>)> fetchForDrag;

    // Called with the new name when an edit ends.
    std::function<void(const FileItem &, const QString &)> onRename;

private:
    struct Node {
        FileItem item;
        int parent = -1;
        int row = 0;
        std::vector<int> children;
        // Formatted once, when the row is first shown: scrolling paints each row many times.
        mutable QString nameText;
        mutable QString sizeText;
        mutable QString modifiedText;
        mutable QString permissionsText;
    };
    const QString &cellText(const Node &node, int column) const;
    void rebuild();
    // `data` given the drag and clipboard form of `items`.
    QMimeData *fill(QMimeData *data, const std::vector<FileItem> &items) const;
    void addChildren(int node, const std::vector<FileItem> &items);
    const std::vector<int> &childrenOf(const QModelIndex &parent) const;
    std::string folderFor(const QModelIndex &parent) const;

    FilePaneModel &m_pane;
    std::string m_serverID;
    std::vector<Node> m_nodes;
    std::vector<int> m_top;
    int m_version = -1;
    QIcon m_folderIcon;
    QIcon m_fileIcon;
};

} // namespace pelmar::app
