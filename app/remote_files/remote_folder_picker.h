// RemoteFolderPicker: the sheet in which the user picks a folder on a server by browsing its
// folders over an SFTP channel of its own (links to folders included); it writes nothing on the
// server and closes its channel when it goes. RemoteFolderPickerModel holds its state (QtCore).
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/sftp/sftp_path.h"
#include "ssh/sftp/sftp_wire.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace pelmar {
class SFTPClient;
class SSHMaster;
}

namespace pelmar::app {

class ElidedLabel;

class RemoteFolderPickerModel : public QObject {
    Q_OBJECT
public:
    using Opener = std::function<Result<std::shared_ptr<SFTPClient>, SFTPError>()>;

    // `opener` absent: through the server's control master when it stands for exactly this login,
    // else through a master of the picker's own that ends with it (the login may be an editor's
    // unsaved copy, which never replaces the server's master).
    RemoteFolderPickerModel(SSHHostProfile host, std::optional<std::string> start, Opener opener = {},
                            QObject *parent = nullptr);
    ~RemoteFolderPickerModel() override;

    const std::string &path() const { return m_path; }
    std::vector<SFTPEntry> visibleFolders() const;
    const std::optional<std::string> &selection() const { return m_selection; }
    bool showHidden() const { return m_showHidden; }
    bool isLoading() const { return m_loading > 0 || m_connecting; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &notice() const { return m_notice; }
    bool canGoUp() const { return !m_path.empty() && m_path != "/" && !isLoading(); }
    bool canChoose() const { return !m_path.empty() && !m_error; }
    // What confirming hands back: the selected row, else the folder shown.
    std::string chosen() const { return m_selection ? *m_selection : m_path; }

    void connectToServer();
    void open(const std::string &folder, std::optional<std::string> fallback = std::nullopt);
    void goUp();
    void setSelection(std::optional<std::string> path);
    void setShowHidden(bool show);

signals:
    void changed();

private:
    SSHHostProfile m_host;
    std::optional<std::string> m_start;
    Opener m_opener;
    // The master of the picker's own, when it needed one.
    std::shared_ptr<SSHMaster> m_ownMaster;
    std::shared_ptr<SFTPClient> m_client;
    std::string m_path;
    std::vector<SFTPEntry> m_folders;
    std::optional<std::string> m_selection;
    bool m_showHidden = false;
    bool m_connecting = false;
    int m_loading = 0;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
};

class RemoteFolderPicker : public QDialog {
    Q_OBJECT
public:
    RemoteFolderPicker(std::unique_ptr<RemoteFolderPickerModel> model, std::function<void(const std::string &)> choose,
                       QWidget *parent = nullptr);
    ~RemoteFolderPicker() override;

    RemoteFolderPickerModel &model() { return *m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void confirm();

    std::unique_ptr<RemoteFolderPickerModel> m_model;
    std::function<void(const std::string &)> m_choose;
    bool m_started = false;
    QToolButton *m_up = nullptr;
    ElidedLabel *m_path = nullptr;
    QProgressBar *m_busy = nullptr;
    QLabel *m_notice = nullptr;
    QStackedWidget *m_main = nullptr;
    QLabel *m_errorText = nullptr;
    QListWidget *m_list = nullptr;
    QLabel *m_empty = nullptr;
    QCheckBox *m_hidden = nullptr;
    QPushButton *m_confirm = nullptr;
    // What the list shows, in its order, and the row of each path: a refresh compares and selects
    // without reading every row back.
    std::vector<std::string> m_shownPaths;
    std::unordered_map<std::string, int> m_rowOf;
};

} // namespace pelmar::app
