// FilePaneModel: one pane of the file browser: the folder it shows, its entries and those of the
// folders expanded inside it (as listed, and as shown: filtered and sorted), the selection, the
// sort order, hidden entries, the back and forward history, the loading state and the last
// problem. Listings run off the GUI thread; a newer navigation or reload drops an older one.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/files/file_command.h"
#include "app/files/file_order.h"
#include "ssh/files/file_item.h"

namespace pelmar::app {

class FilePaneModel : public QObject {
    Q_OBJECT
public:
    FilePaneModel(FileSide side, std::shared_ptr<FileSource> source, bool showHidden, QObject *parent = nullptr);
    ~FilePaneModel() override;

    FileSide side() const { return m_side; }
    FileSource &source() const { return *m_source; }
    const std::shared_ptr<FileSource> &sharedSource() const { return m_source; }

    const std::string &path() const { return m_path; }
    const std::vector<FileItem> &items() const { return m_items; }
    const std::map<std::string, std::vector<FileItem>> &children() const { return m_children; }
    const std::set<std::string> &expanded() const { return m_expanded; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &error() const { return m_error; }
    const std::vector<FileItem> &selection() const { return m_selection; }
    FileSortKey sortKey() const { return m_order.key; }
    bool ascending() const { return m_order.ascending; }
    bool showHidden() const { return m_order.showHidden; }
    int version() const { return m_version; }
    int focusToken() const { return m_focusToken; }
    int renameToken() const { return m_renameToken; }
    const std::optional<std::string> &renameTarget() const { return m_renameTarget; }
    const std::vector<std::string> &back() const { return m_back; }
    const std::vector<std::string> &forward() const { return m_forward; }
    const std::vector<FileItem> &raw() const { return m_raw.items; }
    // The listed entries of a folder the pane knows: the shown one or an expanded one.
    const FileItem *listedItem(const std::string &folder, const std::string &name) const;

    std::optional<std::string> pendingSelection;
    std::optional<std::string> pendingRename;

    void setSelection(std::vector<FileItem> selection);
    void setSortKey(FileSortKey key);
    void setAscending(bool ascending);
    void setShowHidden(bool show);
    void raiseFocusToken();
    // The outline forgets a collapsed folder itself.
    void collapse(const std::string &folder);

    // The first load: the folder when it exists, else the source's home.
    void start(const std::optional<std::string> &folder);
    void reload();
    void navigate(const std::string &folder, bool addToHistory);
    void goBack();
    void goForward();
    void goUp();
    bool canGoUp() const { return !m_path.empty() && m_path != "/"; }
    void expand(const std::string &folder);
    bool shows(const std::string &folder) const;
    std::optional<std::set<std::string>> names(const std::string &folder) const;
    void clearError();

signals:
    void changed();
    void focusRequested();
    void renameRequested(const QString &path);

private:
    struct Loaded;
    void load(const std::string &folder);
    void finishLoad(const std::string &folder, Loaded loaded);
    void reapply();
    void setLoading(bool loading);

    const FileSide m_side;
    const std::shared_ptr<FileSource> m_source;
    std::string m_path;
    FileListing m_raw;
    std::map<std::string, FileListing> m_rawChildren;
    std::vector<FileItem> m_items;
    std::map<std::string, std::vector<FileItem>> m_children;
    std::set<std::string> m_expanded;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    std::vector<FileItem> m_selection;
    FileOrder m_order;
    int m_version = 0;
    int m_focusToken = 0;
    int m_renameToken = 0;
    std::optional<std::string> m_renameTarget;
    std::vector<std::string> m_back;
    std::vector<std::string> m_forward;
    // The current load; a continuation of an older one is dropped.
    std::uint64_t m_loadGeneration = 0;
};

} // namespace pelmar::app
