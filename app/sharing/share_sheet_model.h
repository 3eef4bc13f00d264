// ShareSheetModel: the share sheet without widgets. The connections to share (as the library
// holds them now, by display name), the chosen method, and the two roads: a share file written
// by the user (sealed with a passphrase when it carries passwords), or one connection shared in
// the cloud through the share location, with its invitation link to copy or mail and the stop of
// the share for everyone.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <set>
#include <vector>

#include "core/base/uuid.h"
#include "core/library/connection_profile.h"

namespace pelmar::app {

class AppModel;

class ShareSheetModel : public QObject {
    Q_OBJECT
public:
    enum class Method { file, cloud };
    // What the cloud method shows for the connections of the sheet.
    enum class CloudState { several, needsLocation, ready };

    ShareSheetModel(AppModel &app, std::set<Uuid> ids, QObject *parent = nullptr);
    ~ShareSheetModel() override;

    std::vector<ConnectionProfile> profiles() const;
    QString title() const;
    Method method() const { return m_method; }
    void setMethod(Method method);

    bool includesPasswords() const { return m_includesPasswords; }
    void setIncludesPasswords(bool on);
    QString fileFooter() const;
    // The proposed name of the file, with its extension.
    QString proposedFileName() const;
    // False, with the problem set, when the file carries passwords and the passphrase (typed
    // twice) cannot seal it.
    bool acceptsPassphrase(const QString &passphrase, const QString &repeated);
    // Writes the file at `path`: sealed with `passphrase` (typed twice) when it carries
    // passwords. Off the GUI thread; saved() on success, else the problem.
    void saveFile(const QString &path, const QString &passphrase, const QString &repeated);
    bool isSaving() const { return m_saving; }

    CloudState cloudState() const;
    QString cloudText() const;
    // Where the share goes, for the user to see before inviting.
    QString locationText() const;
    bool isShared() const;
    QString invitationLink() const;
    // The mail that carries the link, for the desktop's mail program.
    QUrl invitationMail() const;
    // Makes the share (or refreshes its title) and so its link.
    void invite();
    void stopSharing();
    bool isInviting() const { return m_inviting; }
    bool isStopping() const { return m_stopping; }

    const QString &problem() const { return m_problem; }

signals:
    void changed();
    void saved();

private:
    std::optional<ConnectionProfile> onlyProfile() const;
    void setProblem(QString text);

    AppModel &m_app;
    std::set<Uuid> m_ids;
    Method m_method = Method::file;
    bool m_includesPasswords = false;
    bool m_saving = false;
    bool m_inviting = false;
    bool m_stopping = false;
    QString m_problem;
    int m_observer = 0;
};

} // namespace pelmar::app
