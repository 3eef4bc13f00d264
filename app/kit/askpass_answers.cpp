// Choosing the answer to one ssh question.
#include "app/kit/askpass_answers.h"

#include <QCoreApplication>
#include <QThread>

#include "app/kit/app_model.h"
#include "app/kit/qt_text.h"
#include "core/library/library_store.h"
#include "core/paths/path_text.h"
#include "ssh/askpass/askpass_request.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::app {

namespace {

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

AskpassAnswers::AskpassAnswers(AppModel &app, PasswordAsker asker, Clock clock, Abort abort, QObject *parent)
    : QObject(parent), m_app(app), m_asker(std::move(asker)), m_clock(std::move(clock)), m_abort(std::move(abort))
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    if (!m_abort)
        m_abort = [](const std::optional<Uuid> &host, const std::string &message) {
            if (!host)
                return;
            SSHManager::shared().abortStarts(*host, message);
        };
}

template <typename F> auto AskpassAnswers::onGuiThread(F work)
{
    using R = std::invoke_result_t<F>;
    if (QThread::currentThread() == thread())
        return work();
    R result{};
    QMetaObject::invokeMethod(
        this, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}

std::string AskpassAnswers::requestKey(const AskpassRequest &request)
{
    return (request.hostID ? request.hostID->text() : std::string()) + "|" + request.prompt;
}

bool AskpassAnswers::isRepeated(const std::string &key) const
{
    const auto found = m_attempts.find(key);
    return found != m_attempts.end() && m_clock() - found->second < std::chrono::seconds(30);
}

void AskpassAnswers::markAnswered(const std::string &key)
{
    m_attempts[key] = m_clock();
}

bool AskpassAnswers::isOwnPrompt(const AskpassRequest &request, const SSHHostProfile &server)
{
    if (request.isServerPrompt())
        return false;
    const std::string prompt = trimmed(request.prompt);
    switch (request.kind()) {
    case AskpassRequest::Kind::password: {
        const std::string user = server.fileLogin ? server.fileLogin->username : server.username;
        if (user.empty())
            return false;
        for (const std::string &host : {server.hostname, server.configAlias.value_or(std::string())})
            if (!host.empty() && prompt == user + "@" + host + "'s password:")
                return true;
        return false;
    }
    case AskpassRequest::Kind::passphrase: {
        const auto key =
            server.fileLogin && server.fileLogin->identityFile ? server.fileLogin->identityFile : server.identityFile;
        if (!key || key->empty() || SSHKeyReference::isPublicKeyLine(*key))
            return false;
        const std::string prefix = "Enter passphrase for key '";
        if (!prompt.starts_with(prefix) || !prompt.ends_with("':"))
            return false;
        const std::string named = prompt.substr(prefix.size(), prompt.size() - prefix.size() - 2);
        return expandingTilde(named) == expandingTilde(*key);
    }
    default: return false;
    }
}

void AskpassAnswers::offerEdited(const SSHHostProfile &server, std::optional<std::string> password)
{
    m_edited[server.id] = Edited{server, std::move(password)};
    const std::string prefix = server.id.text() + "|";
    std::erase_if(m_attempts, [&](const auto &attempt) { return attempt.first.starts_with(prefix); });
}

void AskpassAnswers::withdrawEdited(const Uuid &server)
{
    m_edited.erase(server);
    // What was answered for the edited copy (the editor's test, on a master of its own) tells
    // nothing of the saved server's own secrets: its next question is a first one.
    const std::string prefix = server.text() + "|";
    std::erase_if(m_attempts, [&](const auto &attempt) { return attempt.first.starts_with(prefix); });
}

void AskpassAnswers::askUserNext(const Uuid &server)
{
    m_askUser.insert(server);
}

AskpassAnswers::Plan AskpassAnswers::plan(const AskpassRequest &request) const
{
    Plan plan;
    const auto edited = request.hostID ? m_edited.find(*request.hostID) : m_edited.end();
    const bool isEdited = edited != m_edited.end();
    const std::optional<SSHHostProfile> saved = m_app.host(request.hostID);
    plan.server = isEdited ? std::optional<SSHHostProfile>(edited->second.server) : saved;
    plan.key = requestKey(request);
    if (plan.server) {
        if (request.kind() == AskpassRequest::Kind::password)
            plan.item = KeychainItem::sshPassword(plan.server->id);
        else if (request.kind() == AskpassRequest::Kind::passphrase)
            plan.item = KeychainItem::sshPassphrase(plan.server->id);
    }
    const bool ownAndFresh = plan.server && !isRepeated(plan.key) && isOwnPrompt(request, *plan.server);
    if (isEdited && ownAndFresh && request.kind() == AskpassRequest::Kind::password)
        plan.typed = edited->second.password;
    // A server being tried in the editor logs in with what is typed there, or else what is saved,
    // and nothing else: a refused password fails the test rather than opening a prompt whose
    // answer would pass it and reach the secret store before the save.
    plan.editedCredential = isEdited && (request.kind() == AskpassRequest::Kind::password ||
                                         request.kind() == AskpassRequest::Kind::passphrase);
    plan.typedOffered = isEdited && edited->second.password.has_value();
    plan.mayUseStored =
        plan.item && plan.server->savesPassword && ownAndFresh &&
        !(plan.editedCredential && plan.typedOffered && request.kind() == AskpassRequest::Kind::password) &&
        !(request.hostID && m_askUser.contains(*request.hostID));
    // Remembering is offered only where the secret will be used: a server that keeps its passwords.
    // What the editor has not saved is not remembered behind its back: while it is being edited,
    // the saved server must keep them too.
    plan.mayRemember = plan.item && plan.server->savesPassword && (!isEdited || (saved && saved->savesPassword));
    plan.name = plan.server ? QString::fromStdString(plan.server->displayName()) : tr("server SSH");
    plan.address = plan.server ? QString::fromStdString(plan.server->subtitle()) : QString();
    return plan;
}

HeldSecretOffer AskpassAnswers::heldOffer(const Plan &plan, bool passphrase)
{
    // A key's passphrase unlocks it here; a password goes to the server.
    const QString noun = passphrase ? tr("passphrase") : tr("password");
    HeldSecretOffer offer;
    offer.note = tr("Un altro computer ha cambiato dove porta questo server: la %1 salvata è stata messa da parte. "
                    "Scrivila di nuovo, oppure usa quella salvata se il nuovo indirizzo è giusto.")
                     .arg(noun);
    offer.button = tr("Usa la %1 salvata…").arg(noun);
    // The name and the address came from another computer: a character that reorders them must
    // not make the new address read as a familiar one.
    const QString name = shownName(stdText(plan.name), 200);
    offer.question = passphrase ? tr("Usare la passphrase salvata di «%1» per il nuovo indirizzo?").arg(name)
                                : tr("Mandare la password salvata di «%1» al nuovo indirizzo?").arg(name);
    offer.details = tr("Un altro computer sincronizzato ha cambiato questo server: ora porta a %1. La %2 era stata "
                       "salvata per l'indirizzo di prima; usala solo se riconosci questo cambio.")
                        .arg(shownName(stdText(plan.address), 300), noun);
    offer.confirm = tr("Usa la %1 salvata").arg(noun);
    return offer;
}

std::optional<std::string> AskpassAnswers::answer(const AskpassRequest &request)
{
    const Plan chosen = onGuiThread([&] { return plan(request); });
    if (chosen.typed) {
        onGuiThread([&] {
            markAnswered(chosen.key);
            return 0;
        });
        return chosen.typed;
    }
    // The secret store may block (an unlock can prompt): this thread waits, not the GUI.
    if (chosen.mayUseStored)
        if (auto stored = m_app.keychain().read(*chosen.item)) {
            onGuiThread([&] {
                markAnswered(chosen.key);
                return 0;
            });
            return stored;
        }
    if (chosen.editedCredential) {
        const bool passphrase = AskpassRequest::Kind::passphrase == request.kind();
        QString why = passphrase ? tr("La chiave di %1 chiede la passphrase: la prova usa solo quella salvata.")
                      : chosen.typedOffered ? tr("%1 ha rifiutato la password scritta.")
                                            : tr("%1 chiede una password: scrivila nel campo Password per provare.");
        m_abort(request.hostID, why.arg(chosen.name).toStdString());
        return std::nullopt;
    }
    if (!request.interactive) {
        m_abort(request.hostID,
                (chosen.name + tr(" chiede una password: apri il server o il database per inserirla.")).toStdString());
        return std::nullopt;
    }
    const bool confirmation = request.kind() == AskpassRequest::Kind::confirmation;
    // A secret held back since another computer moved the server is offered, never sent unasked.
    const Keychain keychain = m_app.keychain();
    const bool held = chosen.mayUseStored && keychain.read(chosen.item->heldBack()).has_value();
    const QString title = confirmation ? tr("Conferma richiesta da ") + chosen.name : tr("Accesso a ") + chosen.name;
    const auto given = onGuiThread([&]() -> std::optional<PasswordAnswer> {
        std::optional<PasswordAnswer> typed;
        const QString message = QString::fromStdString(request.prompt);
        if (held && m_heldAsker)
            typed = m_heldAsker(title, message, !confirmation, chosen.mayRemember,
                                heldOffer(chosen, request.kind() == AskpassRequest::Kind::passphrase));
        else if (m_asker)
            typed = m_asker(title, message, !confirmation, chosen.mayRemember);
        markAnswered(chosen.key);
        if (request.hostID && !confirmation)
            m_askUser.erase(*request.hostID);
        return typed;
    });
    if (!given) {
        m_abort(request.hostID, (tr("Accesso a ") + chosen.name + tr(" annullato.")).toStdString());
        return std::nullopt;
    }
    if (given->useHeld && held) {
        // The user agreed to the new address: the server's secrets are in use again, as a
        // database's are after the same question.
        LibraryStore::releaseHeldSecrets(keychain, chosen.server->id);
        if (auto released = keychain.read(*chosen.item))
            return released;
        m_abort(request.hostID, (tr("La password salvata di ") + chosen.name + tr(" non si legge più.")).toStdString());
        return std::nullopt;
    }
    // Remembering fails quietly: the typed answer still goes to ssh. The secret typed now
    // replaces one held back for the earlier address.
    if (given->remember && chosen.mayRemember)
        if (keychain.save(given->text.toStdString(), *chosen.item))
            (void)keychain.remove(chosen.item->heldBack());
    return given->text.toStdString();
}

} // namespace pelmar::app
