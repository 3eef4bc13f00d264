// SyncSheet: the sheet of a file browser that synchronises the server pane's folder with this
// computer's pane's folder: which way files travel and how a change is seen (stored settings shared
// by every window), a dry run ("Simula") that lists the planned steps to tick, and "Sincronizza",
// which hands the ticked steps to the window's queue as one item; a plan that deletes is always
// shown, and confirmed, first. SyncSheetModel holds its state and rules (QtCore only).
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/remote_files/sync_plan_text.h"
#include "core/base/json.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace pelmar {
class SettingsStore;
class SFTPCancellation;
} // namespace pelmar

namespace pelmar::app {

class FileBrowserModel;

class SyncSheetModel : public QObject {
    Q_OBJECT
public:
    SyncSheetModel(FileBrowserModel &browser, SettingsStore &settings, QObject *parent = nullptr);
    ~SyncSheetModel() override;

    static SyncSettings storedSettings(const SettingsStore &settings);
    const SyncSettings &settings() const { return m_settings; }
    bool deleteExtras() const { return m_deleteExtras; }
    const std::optional<std::vector<SyncAction>> &actions() const { return m_actions; }
    const std::set<std::string> &chosen() const { return m_chosen; }
    bool isAnalysing() const { return m_analysing; }
    const std::optional<QString> &error() const { return m_error; }
    std::string serverFolder() const;
    std::string localFolder() const;
    QString serverTitle() const;
    static QString computerTitle();

    QString planDescription() const;
    bool canAnalyse() const;
    bool canRun() const;
    QString runTitle() const;
    // The ticked steps, in the plan's order.
    std::vector<SyncAction> keptActions() const;

    void setSides(bool toComputer, bool toServer);
    void setPriority(const std::string &raw);
    void setComparison(const std::string &raw);
    void setSkipNewer(bool on);
    void setSkipMatching(bool on);
    void setExcluded(const std::string &text);
    void setRecentOnly(bool on);
    void setRecentDays(long long days);
    void setDeleteExtras(bool on);
    void setChosen(const std::string &id, bool on);

    void discardPlan();
    void analyse(bool thenRun);
    // Queues the ticked steps; true when an item was queued (the sheet then closes).
    bool run();
    // Stops an analysis under way; what it finds afterwards is dropped.
    void cancel();

signals:
    void changed();
    // A sync item was queued: the sheet is done.
    void queued();

private:
    void store(const std::string &key, Json value);

    FileBrowserModel &m_browser;
    SettingsStore &m_settingsStore;
    SyncSettings m_settings;
    bool m_deleteExtras = false;
    std::optional<std::vector<SyncAction>> m_actions;
    std::vector<SyncFile> m_remoteWalk;
    std::vector<SyncFile> m_localWalk;
    std::set<std::string> m_chosen;
    bool m_analysing = false;
    std::optional<QString> m_error;
    std::shared_ptr<SFTPCancellation> m_cancel;
    std::uint64_t m_generation = 0;
};

class SyncSheet : public QDialog {
    Q_OBJECT
public:
    SyncSheet(FileBrowserModel &browser, SettingsStore &settings, QWidget *parent = nullptr);
    ~SyncSheet() override;

    SyncSheetModel &model() { return *m_model; }

protected:
    void reject() override;

private:
    void refresh();
    void refreshPlan();
    void confirmRun();

    SyncSheetModel *m_model = nullptr;
    QToolButton *m_toComputer = nullptr;
    QToolButton *m_toServer = nullptr;
    QComboBox *m_comparison = nullptr;
    QLabel *m_priorityLabel = nullptr;
    QComboBox *m_priority = nullptr;
    QCheckBox *m_skipNewer = nullptr;
    QCheckBox *m_deleteExtras = nullptr;
    QCheckBox *m_skipMatching = nullptr;
    QLineEdit *m_excluded = nullptr;
    QCheckBox *m_recentOnly = nullptr;
    QSpinBox *m_recentDays = nullptr;
    QLabel *m_days = nullptr;
    QLabel *m_description = nullptr;
    QLabel *m_summary = nullptr;
    QLabel *m_equal = nullptr;
    QTreeWidget *m_plan = nullptr;
    QLabel *m_error = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_analysing = nullptr;
    QPushButton *m_simulate = nullptr;
    QPushButton *m_sync = nullptr;
    QPushButton *m_runPlan = nullptr;
    // The ids of the plan the list shows, so that a tick does not rebuild it.
    std::vector<std::string> m_shownIDs;
};

} // namespace pelmar::app
