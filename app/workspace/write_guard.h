// WriteGuard: the gate every write of a workspace passes. It refuses on a read-only connection,
// keeps a production connection locked until the user unlocks it for this window (with the
// owner's authentication when the setting asks for it), and asks for confirmation of dangerous
// statements and of writes to production. It reads the connection's record live, so a change in
// the library reaches windows already open, and the four safety settings at each decision. A
// question is posted as `request()` for a prompt host to show; the asking operation continues
// with the answer.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/workspace/owner_authentication.h"
#include "core/base/uuid.h"
#include "core/library/connection_profile.h"
#include "core/query/database_error.h"
#include "core/safety/write_decision.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

struct WriteGuardRequest {
    Uuid id;
    QString title;
    QString message;
    QString action;
    // Present only when the user must type this name to confirm.
    std::optional<QString> expectedName;
};

class WriteGuard : public QObject {
    Q_OBJECT
public:
    // The connection's current record; absent when it is no longer in the library.
    using ProfileSource = std::function<std::optional<ConnectionProfile>()>;
    using Reply = std::function<void(bool)>;

    WriteGuard(ConnectionProfile profile, const SettingsStore &settings, ProfileSource live = {},
               std::shared_ptr<OwnerAuthentication> authentication = systemOwnerAuthentication(),
               QObject *parent = nullptr);
    ~WriteGuard() override;

    // The live record, else the copy taken when the guard was made.
    ConnectionProfile profile() const;
    bool isProduction() const;
    // The refusal text of a read-only connection; absent otherwise.
    std::optional<QString> readOnlyRefusal() const;
    // What the one decision of whether to run, ask or refuse reads of this connection now: its
    // record and the confirmations switched on.
    WritePolicy policy() const;

    bool isUnlocked() const { return m_unlocked; }
    void setUnlocked(bool unlocked);
    // Production, still locked, and the lock setting on: what the connection bar shows. While it
    // holds, the window's statements run in the engine's read-only form, so that a write hidden
    // where no reading of the text sees it (a function that deletes) is refused by the server.
    bool isLocked() const;

    // The gate before one statement; `reply(true)` means run it. Replies run on the GUI thread,
    // at once when no question is needed.
    void check(const QString &statement, const std::optional<QString> &danger, Reply reply);
    // Makes sure writes are unlocked in this window, asking when needed.
    void requestUnlock(Reply reply);
    // The server refused `statement` as a write while it ran under the lock (`serverText` says
    // how): asks whether to unlock and run it; `reply(true)` once unlocked.
    void offerUnlock(const QString &statement, const QString &serverText, Reply reply);
    // Whether a server error is the engine's refusal of a write in its read-only form.
    static bool isReadOnlyRefusal(const DatabaseError &error, DatabaseEngine engine);
    // The stronger confirmation: the user types `name`.
    void confirmByTypingName(const QString &name, Reply reply);

    // The pending question and its answer (one-shot; a second answer does nothing).
    const std::optional<WriteGuardRequest> &request() const { return m_request; }
    void answer(bool confirmed);

    // Prompt hosts inside sheets count themselves here while they are on screen.
    int sheetsAsking() const { return m_sheetsAsking; }
    void sheetHostShown();
    void sheetHostHidden();

    const QString &typedName() const { return m_typedName; }
    void setTypedName(const QString &name);

    // Why the last unlock could not check the owner; the prompt host shows it and clears it.
    const std::optional<QString> &authenticationProblem() const { return m_authenticationProblem; }
    void clearAuthenticationProblem();

    // A statement as quoted in a prompt: whole when short, else its start and its full size.
    static QString quotedStatement(const QString &statement);
    static constexpr int quotedCharacterLimit = 1200;
    static constexpr int quotedLineLimit = 24;

signals:
    void requestChanged();
    void stateChanged();

private:
    void ask(WriteGuardRequest request, Reply reply);
    // The lock's question with `message`; yes unlocks (asking the owner's authentication first).
    void askUnlock(const QString &message, Reply reply);
    void unlockAfterYes(Reply reply);
    bool setting(const char *key, bool fallback) const;
    QString displayName() const;
    QString lockTitle() const;

    ConnectionProfile m_copy;
    const SettingsStore &m_settings;
    ProfileSource m_live;
    std::shared_ptr<OwnerAuthentication> m_authentication;
    bool m_unlocked = false;
    std::optional<WriteGuardRequest> m_request;
    Reply m_pendingReply;
    int m_sheetsAsking = 0;
    QString m_typedName;
    std::optional<QString> m_authenticationProblem;
};

} // namespace pelmar::app
