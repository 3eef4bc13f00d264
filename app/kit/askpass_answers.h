// AskpassAnswers: how ssh's questions are answered: a stored secret when the question is
// OpenSSH's own prompt for the saved server's login or key (at most once per 30 s for one
// prompt), else the user through the password prompt, else a refusal that tells the starting SSH
// master why. A server open in the server editor answers from the editor's unsaved copy and the
// password typed there, kept in memory only. Secret-store calls run on the askpass server's
// thread; the model's state and the user's prompt on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/base/uuid.h"
#include "core/library/ssh_host_profile.h"
#include "core/secrets/keychain_item.h"

namespace pelmar {
struct AskpassRequest;
}

namespace pelmar::app {

class AppModel;

struct PasswordAnswer {
    QString text;
    bool remember = false;
    // The user agreed to send the secret held back for the server's earlier address.
    bool useHeld = false;
};

// A secret of the server kept aside because another computer moved the server elsewhere: the
// prompt says so and offers it, after a question that names the new address.
struct HeldSecretOffer {
    QString note;     // beside the field: why the saved secret is not used
    QString button;   // "Usa la password salvata…"
    QString question; // the question's text, naming the server
    QString details;  // its informative text, naming the new address
    QString confirm;  // the question's button that sends it; Cancel is its default
};

// Asks the user: the title, the message, a hidden field when `secure`, the remember choice when
// `remember`. Absent when the user cancelled.
using PasswordAsker = std::function<std::optional<PasswordAnswer>(const QString &title, const QString &message,
                                                                  bool secure, bool remember)>;
// The same, offering a held-back secret.
using HeldSecretAsker = std::function<std::optional<PasswordAnswer>(
    const QString &title, const QString &message, bool secure, bool remember, const HeldSecretOffer &offer)>;

class AskpassAnswers : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Abort = std::function<void(const std::optional<Uuid> &host, const std::string &message)>;

    // With no asker every question that needs the user is cancelled.
    AskpassAnswers(AppModel &app, PasswordAsker asker = {}, Clock clock = {}, Abort abort = {},
                   QObject *parent = nullptr);

    void setAsker(PasswordAsker asker) { m_asker = std::move(asker); }
    // Asks where the server's secret is held back; without one, such a question is asked as any.
    void setHeldSecretAsker(HeldSecretAsker asker) { m_heldAsker = std::move(asker); }

    // From any thread; waits for the GUI thread (and the user) when it must.
    std::optional<std::string> answer(const AskpassRequest &request);

    // GUI thread. The server editor's copy of a server and the password typed there (none when
    // empty): until withdrawn, they stand for the saved server in these answers, the password
    // answering OpenSSH's own password prompt from memory, never from or into the secret store.
    // A new offer forgets the earlier answers of the server, so that a corrected password is tried.
    void offerEdited(const SSHHostProfile &server, std::optional<std::string> password);
    void withdrawEdited(const Uuid &server);
    // GUI thread. The user retries a server whose login failed: its next password or passphrase
    // prompt asks the user rather than sending the stored secret again.
    void askUserNext(const Uuid &server);

    // Whether the prompt is the one OpenSSH itself writes for this server: its password prompt
    // "<user>@<host>'s password:" or the passphrase prompt naming the server's key file.
    static bool isOwnPrompt(const AskpassRequest &request, const SSHHostProfile &server);

    // The repeat rule: the request key was answered less than 30 s ago.
    bool isRepeated(const std::string &key) const;
    static std::string requestKey(const AskpassRequest &request);

private:
    struct Edited {
        SSHHostProfile server;
        std::optional<std::string> password;
    };
    struct Plan {
        std::optional<SSHHostProfile> server;
        std::optional<KeychainItem> item;
        std::optional<std::string> typed;
        bool mayUseStored = false;
        bool mayRemember = false;
        // A password or passphrase prompt for a server tried in the editor: never asked.
        bool editedCredential = false;
        bool typedOffered = false;
        std::string key;
        QString name;
        QString address;
    };
    static HeldSecretOffer heldOffer(const Plan &plan, bool passphrase);
    Plan plan(const AskpassRequest &request) const;
    void markAnswered(const std::string &key);
    template <typename F> auto onGuiThread(F work);

    AppModel &m_app;
    PasswordAsker m_asker;
    HeldSecretAsker m_heldAsker;
    Clock m_clock;
    Abort m_abort;
    std::map<std::string, std::chrono::steady_clock::time_point> m_attempts;
    std::map<Uuid, Edited> m_edited;
    std::set<Uuid> m_askUser;
};

} // namespace pelmar::app
