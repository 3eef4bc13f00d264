// AppEvents: the program's internal notifications ("pelmar.newConnection", …) as signals of one
// object that the application owns, and the links and files handed to the program from outside.
#pragma once

#include <QObject>
#include <QString>

namespace pelmar::app {

class AppEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Emits the signal of the notification `name`; false for an unknown name.
    bool post(const QString &name);

    // Set by the window that handles incoming links (the library window) while it exists.
    bool hasLinkHandler() const { return m_linkHandlers > 0; }
    void addLinkHandler() { ++m_linkHandlers; }
    void removeLinkHandler() { --m_linkHandlers; }

signals:
    void newConnection();
    void newHost();
    void quickConnect();
    void importSSH();
    void importTablePlus();
    // A checked link or file URL for the library window.
    void incomingLink(const QString &url);

private:
    int m_linkHandlers = 0;
};

} // namespace pelmar::app
