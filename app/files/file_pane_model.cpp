/*
 * Keeps listings in two forms: raw, as the source returned them, and arranged by the current order
 * for display. Listing runs in tasks that work on copies; a successful result is stored and passed
 * through reapply(), which rebuilds the arranged form, raises the version and emits changed().
 * Sort and visibility changes go straight to reapply() without asking the source. The path changes
 * only when a load finishes, so the old folder stays on show until then, and reload() and goUp()
 * do nothing before a first load has set it.
 */
#include "app/files/file_pane_model.h"

#include "app/kit/task.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

namespace {

QString errorText(const SFTPError &error)
{
    return QString::fromStdString(errorMessage(error));
}

} // namespace

// What a load task brings back. An expanded folder that could not be listed is simply absent from
// children; only the main folder's error is kept.
struct FilePaneModel::Loaded {
    Result<FileListing, SFTPError> listing = FileListing{};
    std::map<std::string, FileListing> children;
};

FilePaneModel::FilePaneModel(FileSide side, std::shared_ptr<FileSource> source, bool showHidden, QObject *parent)
    : QObject(parent), m_side(side), m_source(std::move(source))
{
    m_order.showHidden = showHidden;
}

FilePaneModel::~FilePaneModel() = default;

// Searches the raw listings, so hidden entries are found even while the pane leaves them out. The
// pointer leads into the held listing and ends when that is replaced.
const FileItem *FilePaneModel::listedItem(const std::string &folder, const std::string &name) const
{
    const FileListing *listing = nullptr;
    if (folder == m_path)
        listing = &m_raw;
    else if (auto found = m_rawChildren.find(folder); found != m_rawChildren.end())
        listing = &found->second;
    if (!listing)
        return nullptr;
    for (const auto &item : listing->items)
        if (item.name == name)
            return &item;
    return nullptr;
}

void FilePaneModel::setSelection(std::vector<FileItem> selection)
{
    // An equal selection emits nothing. A new one leaves the version alone, so the item model
    // keeps its rows.
    if (selection == m_selection)
        return;
    m_selection = std::move(selection);
    emit changed();
}

void FilePaneModel::setSortKey(FileSortKey key)
{
    m_order.key = key;
    reapply();
}

void FilePaneModel::setAscending(bool ascending)
{
    m_order.ascending = ascending;
    reapply();
}

void FilePaneModel::setShowHidden(bool show)
{
    m_order.showHidden = show;
    reapply();
}

void FilePaneModel::raiseFocusToken()
{
    ++m_focusToken;
    emit focusRequested();
}

void FilePaneModel::collapse(const std::string &folder)
{
    // The listing stays in m_rawChildren, so expanding again before the next load needs no
    // request. That load lists only folders still in m_expanded.
    m_expanded.erase(folder);
}

void FilePaneModel::setLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit changed();
}

void FilePaneModel::start(const std::optional<std::string> &folder)
{
    if (!m_path.empty())
        return;
    const auto generation = ++m_loadGeneration;
    setLoading(true);
    auto source = m_source;
    runTask(
        this,
        [source, folder]() -> Result<std::string, SFTPError> {
            auto home = source->home();
            if (!home)
                return home;
            const std::string candidate = folder && !folder->empty() ? *folder : home.value();
            auto present = source->exists(candidate);
            // A failed exists() counts as absent and leads to the home. A failed home() ends the
            // start even when a folder was given.
            return present && present.value() ? candidate : home.value();
        },
        [this, generation](Result<std::string, SFTPError> folder) {
            // A navigation begun meanwhile has raised the generation; this older answer must not
            // replace its folder.
            if (generation != m_loadGeneration)
                return;
            if (!folder) {
                setLoading(false);
                if (!folder.error().isCancelled()) {
                    m_error = errorText(folder.error());
                    emit changed();
                }
                return;
            }
            load(folder.value());
        });
}

void FilePaneModel::reload()
{
    if (m_path.empty())
        return;
    load(m_path);
}

void FilePaneModel::navigate(const std::string &folder, bool addToHistory)
{
    // Choosing the shown folder again does nothing, unless an error stands: then it is listed once
    // more.
    if (folder == m_path && !m_error)
        return;
    if (addToHistory && !m_path.empty()) {
        m_back.push_back(m_path);
        m_forward.clear();
    }
    m_expanded.clear();
    load(folder);
}

// With /a in m_back and /b shown, going back loads /a and leaves m_back empty and /b in m_forward.
// navigate() is told not to record, or it would push /b onto m_back and clear m_forward.
void FilePaneModel::goBack()
{
    if (m_back.empty())
        return;
    const std::string target = m_back.back();
    m_back.pop_back();
    m_forward.push_back(m_path);
    navigate(target, false);
}

void FilePaneModel::goForward()
{
    if (m_forward.empty())
        return;
    const std::string target = m_forward.back();
    m_forward.pop_back();
    m_back.push_back(m_path);
    navigate(target, false);
}

void FilePaneModel::goUp()
{
    if (!canGoUp())
        return;
    // Taken while m_path still names the folder being left.
    pendingSelection = m_path;
    navigate(SFTPPath::parent(m_path), true);
}

void FilePaneModel::load(const std::string &folder)
{
    const auto generation = ++m_loadGeneration;
    setLoading(true);
    const std::string prefix = folder == "/" ? std::string("/") : folder + "/";
    std::vector<std::string> inside;
    for (const auto &path : m_expanded)
        if (path.rfind(prefix, 0) == 0)
            inside.push_back(path);
    auto source = m_source;
    runTask(
        this,
        [source, folder, inside]() {
            Loaded loaded;
            auto listing = source->list(folder);
            if (!listing) {
                loaded.listing = unexpected(listing.error());
                return loaded;
            }
            // The collation keys are made here, off the GUI thread, once per listing.
            loaded.listing = FileListing::from(std::move(listing).value());
            for (const auto &child : inside)
                if (auto entries = source->list(child); entries)
                    loaded.children.emplace(child, FileListing::from(std::move(entries).value()));
            return loaded;
        },
        [this, generation, folder](Loaded loaded) {
            if (generation != m_loadGeneration)
                return;
            finishLoad(folder, std::move(loaded));
        });
}

void FilePaneModel::finishLoad(const std::string &folder, Loaded loaded)
{
    if (!loaded.listing) {
        m_isLoading = false;
        if (!loaded.listing.error().isCancelled()) {
            // A failed first load still adopts the folder, so that reload(), which ignores an
            // empty path, can try it again. A later failure keeps the old path and rows.
            if (m_path.empty())
                m_path = folder;
            m_error = errorText(loaded.listing.error());
            ++m_version;
        }
        emit changed();
        return;
    }
    // Reloading the same folder keeps the selection; a different folder makes its entries
    // meaningless.
    if (folder != m_path)
        m_selection.clear();
    m_path = folder;
    m_raw = std::move(loaded.listing).value();
    m_rawChildren = std::move(loaded.children);
    // An expanded folder that brought no listing, perhaps because it was deleted, stops counting
    // as expanded.
    for (auto it = m_expanded.begin(); it != m_expanded.end();)
        it = m_rawChildren.count(*it) ? std::next(it) : m_expanded.erase(it);
    m_error.reset();
    m_isLoading = false;
    reapply();
    // Comes after reapply(), so changed() has gone out with the new rows before the rename is
    // requested. Only the folder's direct entries are searched; without a match the request stays
    // pending for a later load.
    if (pendingRename) {
        for (const auto &item : m_raw.items) {
            if (item.path == *pendingRename) {
                m_renameTarget = *pendingRename;
                pendingRename.reset();
                ++m_renameToken;
                emit renameRequested(QString::fromStdString(*m_renameTarget));
                break;
            }
        }
    }
}

void FilePaneModel::expand(const std::string &folder)
{
    m_expanded.insert(folder);
    if (m_rawChildren.count(folder))
        return;
    auto source = m_source;
    runTask(
        this,
        [source, folder]() -> Result<FileListing, SFTPError> {
            auto entries = source->list(folder);
            if (!entries)
                return unexpected(entries.error());
            return FileListing::from(std::move(entries).value());
        },
        [this, folder](Result<FileListing, SFTPError> listing) {
            if (!listing) {
                m_error = errorText(listing.error());
                emit changed();
                return;
            }
            // A folder collapsed or navigated away from meanwhile keeps no row.
            if (!m_expanded.count(folder))
                return;
            m_rawChildren[folder] = std::move(listing).value();
            reapply();
        });
}

// An expanded folder counts only once its listing has arrived.
bool FilePaneModel::shows(const std::string &folder) const
{
    return folder == m_path || (m_expanded.count(folder) && m_rawChildren.count(folder));
}

// Absent means the folder has no listing here, which differs from the empty set of a listed but
// empty folder. Hidden names are included, since the raw listing is read.
std::optional<std::set<std::string>> FilePaneModel::names(const std::string &folder) const
{
    if (!m_path.empty() && folder == m_path)
        return m_raw.names();
    if (auto found = m_rawChildren.find(folder); found != m_rawChildren.end())
        return found->second.names();
    return std::nullopt;
}

void FilePaneModel::clearError()
{
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
}

void FilePaneModel::reapply()
{
    m_items = m_order.arranged(m_raw);
    m_children.clear();
    for (const auto &[folder, listing] : m_rawChildren)
        m_children.emplace(folder, m_order.arranged(listing));
    // Raised before the signal, because the item model compares versions in its handler to decide
    // whether to rebuild.
    ++m_version;
    emit changed();
}

} // namespace pelmar::app
