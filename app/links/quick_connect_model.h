// QuickConnectModel: the quick-connect sheet without widgets. The address as typed (the field
// shows it with its secrets masked and never hands that rendering back), the password typed beside it, the TLS choice for a host off this
// computer (required unless the user lowers it), the parse on every change and the connect.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "core/library/connection_url.h"

namespace pelmar::app {

class AppLinks;

class QuickConnectModel : public QObject {
    Q_OBJECT
public:
    explicit QuickConnectModel(AppLinks &links, QObject *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    const QString &password() const { return m_password; }
    void setPassword(const QString &password) { m_password = password; }
    const QString &problem() const { return m_problem; }

    // The clipboard's text becomes the address when it is a connection URL.
    void pasteFromClipboard(const QString &clipboard);

    // The parse of the address, absent when it does not parse.
    const std::optional<ConnectionURL> &parsed() const { return m_parsed; }
    // The "Database" row and the "Password" field (a network engine; a URL without password).
    bool showsDatabaseRow() const;
    bool showsPasswordField() const;
    QString summary() const;
    // Only an address that parses connects; the problem of one that does not is shown at once.
    bool canConnect() const;

    // TLS of a network address: the URL's own choice, else required off this computer, else
    // the quick profile's; the user's choice replaces it.
    bool showsTLSChoice() const { return showsDatabaseRow(); }
    TLSMode tls() const;
    void setTLS(TLSMode mode);
    QString tlsNote() const;

    // Parses and opens; true when the sheet closes.
    bool connect();

    // The quick profile a parse gives, with the user's TLS choice.
    ConnectionProfile profile() const;

signals:
    void changed();

private:
    AppLinks &m_links;
    QString m_text;
    QString m_password;
    QString m_problem;
    std::optional<ConnectionURL> m_parsed;
    std::optional<TLSMode> m_tlsChoice;
};

} // namespace pelmar::app
