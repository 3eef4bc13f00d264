// ServicesView: the services section of a server window: the database services of the machine in
// a table with "Avvia", "Ferma" and "Riavvia" (the last two after a confirmation), the busy and
// loading marks and "Aggiorna"; the selected service's log below, in a split whose share is kept
// in the setting "servicesFraction"; the model's error in a banner on top.
#pragma once

#include <QWidget>
#include <array>
#include <string>

#include "host/services/service_manager.h"

class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QLabel;
class QTableView;
class QToolButton;

namespace pelmar::app {

class ErrorBanner;
class HostModel;
class ResizableSplit;
class ServiceLogView;
class ServicesTableModel;
class UnavailableNotice;

class ServicesView : public QWidget {
    Q_OBJECT
public:
    explicit ServicesView(HostModel &model, QWidget *parent = nullptr);
    ~ServicesView() override;

    static constexpr double defaultFraction = 0.45;

    QTableView *table() const { return m_table; }
    ServiceLogView *logView() const { return m_log; }
    ResizableSplit *split() const { return m_split; }
    // The confirmation on screen, if any.
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    void showEvent(QShowEvent *event) override;
    // Closing while a service action runs asks first: the action goes on on the server, but its
    // outcome would no longer be shown.
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();
    void syncSelection();
    void refreshLog();
    void act(DatabaseService::Action action);

    HostModel &m_model;
    ErrorBanner *m_banner = nullptr;
    QLabel *m_incomplete = nullptr;
    ResizableSplit *m_split = nullptr;
    ServicesTableModel *m_rows = nullptr;
    QTableView *m_table = nullptr;
    QStackedWidget *m_tableStack = nullptr;
    UnavailableNotice *m_empty = nullptr;
    std::array<QPushButton *, 3> m_actions{};
    QProgressBar *m_busy = nullptr;
    QProgressBar *m_loading = nullptr;
    QToolButton *m_refresh = nullptr;
    QStackedWidget *m_logStack = nullptr;
    UnavailableNotice *m_noSelection = nullptr;
    ServiceLogView *m_log = nullptr;
    std::string m_logServiceID;
    QMessageBox *m_confirmation = nullptr;
    int m_fractionObserver = 0;
    bool m_syncing = false;
};

} // namespace pelmar::app
