/*
 * Flattens the pane's tree of listings into one vector of nodes, whose positions serve as the
 * internal ids of the Qt indexes. A change of the pane's version rebuilds the vector inside a
 * model reset, so ids and pointers to nodes last only until then. Expansion is passed to the pane,
 * renames and drops to callbacks; no method edits a row in place. Cell texts are formatted on
 * demand and kept in the nodes, and the form a drag is given by fill() is the one read() takes
 * apart on a drop.
 */
#include "app/files/file_pane_item_model.h"

#include <QDateTime>
#include <QFileIconProvider>
#include <QLocale>
#include <QMimeData>
#include <QUrl>
#include <sys/stat.h>

#include "app/files/drag_paths.h"
#include "app/files/server_drag_data.h"
#include "app/kit/qt_text.h"
#include "core/base/unicode.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

FilePaneItemModel::FilePaneItemModel(FilePaneModel &pane, std::string serverID, QObject *parent)
    : QAbstractItemModel(parent), m_pane(pane), m_serverID(std::move(serverID))
{
    // Rendered once for every row.
    const QFileIconProvider icons;
    m_folderIcon = icons.icon(QAbstractFileIconProvider::Folder);
    m_fileIcon = icons.icon(QAbstractFileIconProvider::File);
    rebuild();
    // changed() is also emitted for selection, loading and error changes that leave the version
    // alone. Skipping the reset then spares the view's expansion and selection, which a reset
    // clears.
    connect(&m_pane, &FilePaneModel::changed, this, [this] {
        if (m_pane.version() != m_version) {
            beginResetModel();
            rebuild();
            endResetModel();
        }
    });
}

void FilePaneItemModel::rebuild()
{
    m_version = m_pane.version();
    m_nodes.clear();
    m_top.clear();
    for (const auto &item : m_pane.items()) {
        // The node's position is taken before the push and its row after this one, so the first
        // entry gets position 0 and row 1 - 1 = 0.
        m_top.push_back(int(m_nodes.size()));
        m_nodes.push_back({item, -1, int(m_top.size()) - 1, {}, {}, {}, {}, {}});
    }
    // Children are appended after the whole top level: with a folder a holding x and y beside a
    // file b, the nodes are a 0, b 1, x 2, y 3. The pane's children can still hold a folder
    // collapsed since the last load; it gets its nodes as well.
    for (std::size_t i = 0; i < m_top.size(); ++i)
        if (auto found = m_pane.children().find(m_nodes[std::size_t(m_top[i])].item.path); found != m_pane.children().end())
            addChildren(m_top[i], found->second);
}

// Appends a folder's entries side by side before descending into them, so that an entry's row
// equals its position in the parent's list of children. The recursion ends at entries for which
// the pane holds no listing.
void FilePaneItemModel::addChildren(int node, const std::vector<FileItem> &items)
{
    for (const auto &item : items) {
        const int child = int(m_nodes.size());
        m_nodes.push_back({item, node, int(m_nodes[std::size_t(node)].children.size()), {}, {}, {}, {}, {}});
        m_nodes[std::size_t(node)].children.push_back(child);
    }
    // Copied out: the vector of nodes grows below.
    const std::vector<int> children = m_nodes[std::size_t(node)].children;
    for (int child : children)
        if (auto found = m_pane.children().find(m_nodes[std::size_t(child)].item.path); found != m_pane.children().end())
            addChildren(child, found->second);
}

// Null for the root index and for an id past the end. The pointer leads into m_nodes, so it is
// good only until the next rebuild.
const FileItem *FilePaneItemModel::item(const QModelIndex &index) const
{
    if (!index.isValid() || index.internalId() >= m_nodes.size())
        return nullptr;
    return &m_nodes[index.internalId()].item;
}

// A linear search through the nodes, nested ones included; an invalid index when the path has no
// row.
QModelIndex FilePaneItemModel::indexOf(const std::string &path) const
{
    for (std::size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].item.path == path)
            return createIndex(m_nodes[i].row, 0, quintptr(i));
    return {};
}

const std::vector<int> &FilePaneItemModel::childrenOf(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return m_top;
    return m_nodes[parent.internalId()].children;
}

QModelIndex FilePaneItemModel::index(int row, int column, const QModelIndex &parent) const
{
    // By the convention of tree models the first column alone carries children; rowCount() and
    // hasChildren() keep to the same rule.
    if (parent.isValid() && parent.column() != 0)
        return {};
    const auto &rows = childrenOf(parent);
    if (row < 0 || row >= int(rows.size()) || column < 0 || column >= columns)
        return {};
    return createIndex(row, column, quintptr(rows[std::size_t(row)]));
}

QModelIndex FilePaneItemModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const int up = m_nodes[child.internalId()].parent;
    if (up < 0)
        return {};
    // Built from the parent's own row and column 0, whichever column the child is in, so that the
    // cells of one row agree on their parent.
    return createIndex(m_nodes[std::size_t(up)].row, 0, quintptr(up));
}

int FilePaneItemModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return int(childrenOf(parent).size());
}

int FilePaneItemModel::columnCount(const QModelIndex &) const
{
    return columns;
}

// Below the root the answer comes from the entry's kind, not from its nodes: a folder not listed
// yet must show an expander, or it could not be opened and fetched. An empty folder keeps its
// expander too.
bool FilePaneItemModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return !m_top.empty();
    if (parent.column() != 0)
        return false;
    const auto &node = m_nodes[parent.internalId()];
    return node.item.isDirectory;
}

// What counts is that a listing is there, not its size: an empty folder has an entry in children()
// once listed and is not asked for again.
bool FilePaneItemModel::canFetchMore(const QModelIndex &parent) const
{
    const FileItem *folder = item(parent);
    return folder && folder->isDirectory && !m_pane.children().count(folder->path);
}

void FilePaneItemModel::fetchMore(const QModelIndex &parent)
{
    // expand() lists in a task, so no rows have been added when this returns; they come with the
    // reset that the pane's next version causes.
    if (const FileItem *folder = item(parent))
        m_pane.expand(folder->path);
}

// An empty cached string means not formatted yet. The reference leads into the node and ends with
// it at a rebuild, which also discards the cached texts, so a changed size or date is formatted
// anew.
const QString &FilePaneItemModel::cellText(const Node &node, int column) const
{
    const FileItem &entry = node.item;
    switch (column) {
    case nameColumn:
        if (node.nameText.isEmpty())
            // A line feed or a reordering mark in a name is written out, never drawn.
            node.nameText = shownName(entry.name);
        return node.nameText;
    case sizeColumn:
        if (node.sizeText.isEmpty())
            node.sizeText = entry.isDirectory || !entry.size ? QStringLiteral("—")
                                                             : QString::fromStdString(byteCountText(*entry.size));
        return node.sizeText;
    case modifiedColumn:
        if (node.modifiedText.isEmpty()) {
            if (!entry.modified) {
                node.modifiedText = QStringLiteral("—");
            } else {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.modified->time_since_epoch());
                node.modifiedText = QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms.count()), QLocale::ShortFormat);
            }
        }
        return node.modifiedText;
    default:
        if (node.permissionsText.isEmpty())
            node.permissionsText = QString::fromStdString(entry.permissionString());
        return node.permissionsText;
    }
}

QVariant FilePaneItemModel::data(const QModelIndex &index, int role) const
{
    QModelRoleData one(role);
    // A single role takes the same path as a whole span, so the two cannot answer differently.
    multiData(index, QModelRoleDataSpan(one));
    return one.data();
}

void FilePaneItemModel::multiData(const QModelIndex &index, QModelRoleDataSpan roleDataSpan) const
{
    const FileItem *entry = item(index);
    for (QModelRoleData &roleData : roleDataSpan) {
        // Roles without a value are cleared rather than skipped, because a view may reuse the span
        // and would otherwise keep the data of an earlier cell.
        if (!entry || index.column() < 0 || index.column() >= columns) {
            roleData.clearData();
            continue;
        }
        switch (roleData.role()) {
        case Qt::EditRole:
            // Renaming starts from the name itself, not from how it is shown.
            if (index.column() == nameColumn) {
                roleData.setData(QString::fromStdString(entry->name));
                break;
            }
            // The other columns have no separate edit form and answer with the text they show.
            [[fallthrough]];
        case Qt::DisplayRole:
        case Qt::ToolTipRole: roleData.setData(cellText(m_nodes[index.internalId()], index.column())); break;
        case Qt::DecorationRole:
            if (index.column() == nameColumn)
                roleData.setData(entry->isDirectory ? m_folderIcon : m_fileIcon);
            else
                roleData.clearData();
            break;
        case Qt::TextAlignmentRole:
            if (index.column() == sizeColumn)
                roleData.setData(int(Qt::AlignRight | Qt::AlignVCenter));
            else
                roleData.clearData();
            break;
        default: roleData.clearData();
        }
    }
}

QVariant FilePaneItemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case nameColumn: return tr("Nome");
    case sizeColumn: return tr("Dimensione");
    case modifiedColumn: return tr("Modificato");
    case permissionsColumn: return tr("Permessi");
    }
    return {};
}

Qt::ItemFlags FilePaneItemModel::flags(const QModelIndex &index) const
{
    // The root accepts drops, which folderFor() sends to the shown folder. A row accepts them only
    // when it is a folder, so a view offers no drop onto a plain file.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (index.column() == nameColumn)
        flags |= Qt::ItemIsEditable;
    if (const FileItem *entry = item(index); entry && entry->isDirectory)
        flags |= Qt::ItemIsDropEnabled;
    return flags;
}

bool FilePaneItemModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const FileItem *entry = item(index);
    if (!entry || role != Qt::EditRole || index.column() != nameColumn)
        return false;
    // The callback receives the entry inside m_nodes by reference: one that needs it beyond a
    // rebuild must copy it.
    if (onRename)
        onRename(*entry, value.toString());
    return false; // the listing that follows a rename shows the new name
}

QStringList FilePaneItemModel::mimeTypes() const
{
    return {QString::fromLatin1(remotePathsMimeType), QStringLiteral("text/uri-list")};
}

QMimeData *FilePaneItemModel::mimeFor(const std::vector<FileItem> &items) const
{
    return fill(new QMimeData, items);
}

// Fills the object it is given and hands the same one back, so a plain QMimeData and a
// ServerDragData get the same content. The server side sets the private type and this computer's
// side sets URLs; both add the paths as plain text, one per line.
QMimeData *FilePaneItemModel::fill(QMimeData *data, const std::vector<FileItem> &items) const
{
    QStringList paths;
    for (const auto &entry : items)
        paths << QString::fromStdString(entry.path);
    if (m_pane.side() == FileSide::remote) {
        RemotePaths carried{m_serverID, {}};
        for (const auto &entry : items)
            carried.paths.push_back(entry.path);
        data->setData(QString::fromLatin1(remotePathsMimeType), encodeRemotePaths(carried));
    } else {
        QList<QUrl> urls;
        for (const auto &entry : items)
            urls << localFileURL(entry.path);
        data->setUrls(urls);
    }
    data->setText(paths.join(QLatin1Char('\n')));
    return data;
}

QMimeData *FilePaneItemModel::mimeData(const QModelIndexList &indexes) const
{
    std::vector<FileItem> items;
    // A selected row arrives as one index per column; taking the name column alone puts its entry
    // in once.
    for (const auto &index : indexes)
        if (index.column() == nameColumn)
            if (const FileItem *entry = item(index))
                items.push_back(*entry);
    // The lambda holds its own copies of the callback and the items, so a fetch that runs later
    // does not depend on nodes a rebuild has replaced.
    if (m_pane.side() == FileSide::remote && fetchForDrag && !items.empty())
        return fill(new ServerDragData([fetch = fetchForDrag, items] { return fetch(items); }), items);
    return mimeFor(items);
}

// The private type is tried first and decides alone: when its text cannot be decoded or names
// another server the result is nothing, even if the data also holds URLs.
std::optional<DroppedItems> FilePaneItemModel::read(const QMimeData &data) const
{
    const QString type = QString::fromLatin1(remotePathsMimeType);
    if (data.hasFormat(type)) {
        // Items of another server, or a text this program did not write, are never pasted or
        // dropped here.
        const auto carried = decodeRemotePaths(data.data(type));
        if (!carried || carried->serverID != m_serverID)
            return std::nullopt;
        DroppedItems dropped{FileSide::remote, {}};
        for (const std::string &path : carried->paths) {
            FileItem entry;
            entry.path = path;
            entry.name = SFTPPath::name(path);
            // The text carries paths only, so an entry starts with a path and a name. In the
            // server pane a match in the shown folder replaces it with the full entry, including
            // kind, size and date.
            if (m_pane.side() == FileSide::remote)
                for (const auto &listed : m_pane.items())
                    if (listed.path == path)
                        entry = listed;
            dropped.items.push_back(std::move(entry));
        }
        return dropped;
    }
    if (!data.hasUrls())
        return std::nullopt;
    DroppedItems dropped{FileSide::local, {}};
    for (const QUrl &url : data.urls()) {
        const auto local = localPathOfURL(url);
        if (!local)
            continue;
        const std::string &path = *local;
        // A path from outside: only regular files and folders, never devices, pipes or sockets.
        struct stat st {};
        // lstat() does not follow links, so a symbolic link counts as neither kind and is skipped,
        // even when it leads to a regular file.
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        FileItem entry;
        entry.path = path;
        entry.name = SFTPPath::name(path);
        entry.isDirectory = S_ISDIR(st.st_mode);
        dropped.items.push_back(std::move(entry));
    }
    // URLs with nothing usable among them read as no items at all, which makes canDropMimeData()
    // refuse them.
    if (dropped.items.empty())
        return std::nullopt;
    return dropped;
}

// An invalid parent, as for a drop on the empty part of the outline, means the shown folder.
std::string FilePaneItemModel::folderFor(const QModelIndex &parent) const
{
    if (const FileItem *entry = item(parent); entry && entry->isDirectory)
        return entry->path;
    return m_pane.path();
}

// Uses the same reading as the drop itself, so what is offered here is what dropMimeData() can
// take. For file URLs that costs one lstat() per local path at each call.
bool FilePaneItemModel::canDropMimeData(const QMimeData *data, Qt::DropAction, int, int, const QModelIndex &) const
{
    return data && read(*data).has_value();
}

// Row and column are ignored: the place of an entry follows from the pane's sort order, not from
// where it was dropped.
bool FilePaneItemModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int, int,
                                     const QModelIndex &parent)
{
    if (!data)
        return false;
    auto dropped = read(*data);
    if (!dropped || dropped->items.empty() || !onDrop)
        return false;
    onDrop(std::move(*dropped), folderFor(parent), action == Qt::MoveAction);
    // The browser carries the work out itself: the view must not remove the dragged rows.
    return false;
}

} // namespace pelmar::app
