// The status row of cloud sync under its toggle: what the controller does or why it cannot run.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>

#include "app/kit/sync_controller.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace pelmar::app {

class AppModel;

// What the row draws, read from the controller each time.
struct CloudSyncStatusFace {
    QString text;
    bool isError = false;
    bool showsSpinner = false;
    bool showsButton = false;
    bool buttonEnabled = false;
};

// The first rule that applies wins: not available, last error, reason, pending merge, syncing,
// last sync told from now, waiting.
QString cloudSyncStatusText(const SyncController &sync, std::chrono::system_clock::time_point now);
CloudSyncStatusFace cloudSyncStatusFace(const SyncController &sync, std::chrono::system_clock::time_point now);

// Observes the application model's controller; draws nothing while there is none.
class CloudSyncStatus : public QWidget {
    Q_OBJECT
public:
    explicit CloudSyncStatus(AppModel &app, QWidget *parent = nullptr);

private:
    void refresh();

    AppModel &m_app;
    QProgressBar *m_spinner;
    QLabel *m_text;
    QPushButton *m_button;
    QLabel *m_problems;
    // The user's choice for records a damaged library file left unread.
    QWidget *m_unread;
    QPushButton *m_restoreUnread;
    QPushButton *m_releaseUnread;
    // The user's choice for guards a synced record took away.
    QWidget *m_guards;
    QPushButton *m_acceptGuards;
    QPushButton *m_keepGuards;
};

} // namespace pelmar::app
