// AcceptShareSheet: takes in an invitation link, pasted or handed to the program. It shows where
// the link leads (the share's title and its location) before anything is read from there, asks
// the WebDAV password when the location has a user, and accepts through the sharing store; a
// refused link or acceptance shows its Italian reason and keeps the sheet open.
#pragma once

#include <QDialog>
#include <optional>

#include "sync/shares/share_invitation.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar::app {

class AppModel;

class AcceptShareSheet : public QDialog {
    Q_OBJECT
public:
    AcceptShareSheet(AppModel &app, const QString &link, QWidget *parent = nullptr);

private:
    void refresh();
    void acceptInvitation();

    AppModel &m_app;
    QLineEdit *m_link = nullptr;
    QLabel *m_summary = nullptr;
    QWidget *m_passwordRow = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_accept = nullptr;
    std::optional<ShareInvitation> m_invitation;
    bool m_accepting = false;
};

} // namespace pelmar::app
