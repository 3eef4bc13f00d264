// Where the synced data lives, under the sync toggle of the settings: a folder that another
// program keeps in sync, or a WebDAV collection with its user. The WebDAV password goes to the
// system keyring and never into the settings.
#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar::app {

class AppModel;

class CloudSyncLocation : public QWidget {
    Q_OBJECT
public:
    explicit CloudSyncLocation(AppModel &app, QWidget *parent = nullptr);
    ~CloudSyncLocation() override;

private:
    void refresh();
    void chooseFolder();
    void useServer();
    void showProblem(const QString &text);

    AppModel &m_app;
    QComboBox *m_kind;
    QWidget *m_folderPanel;
    QLabel *m_folder;
    QWidget *m_serverPanel;
    QLineEdit *m_url;
    QLineEdit *m_user;
    QLineEdit *m_password;
    QLabel *m_problem;
    int m_observer = 0;
};

} // namespace pelmar::app
