// The write guard's decisions, its questions and their one-shot answers.
#include "app/workspace/write_guard.h"
#include "app/kit/formatting.h"

#include <QLocale>
#include <QPointer>
#include <cstdlib>

#include "core/base/unicode.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Strips just these two characters; a line break stops the trimming. For example " shop\t" becomes
// "shop", but "shop \n" stays as it is.
QString trimmedSpacesAndTabs(const QString &text)
{
    qsizetype start = 0, end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

// `profile` is a fallback copy; `live` is asked first each time the guard needs the record.
WriteGuard::WriteGuard(ConnectionProfile profile, const SettingsStore &settings, ProfileSource live,
                       std::shared_ptr<OwnerAuthentication> authentication, QObject *parent)
    : QObject(parent), m_copy(std::move(profile)), m_settings(settings), m_live(std::move(live)),
      m_authentication(std::move(authentication))
{
}

// A question still open belongs to an operation that ends with the guard.
WriteGuard::~WriteGuard() = default;

// Read afresh at every call, so turning a connection read-only or marking it as production takes
// effect at the next check without a reconnect. The copy serves when there is no source or the
// source no longer finds the record.
ConnectionProfile WriteGuard::profile() const
{
    if (m_live)
        if (auto current = m_live())
            return *current;
    return m_copy;
}

bool WriteGuard::isProduction() const
{
    return profile().environment == ConnectionEnvironment::production;
}

QString WriteGuard::displayName() const
{
    return QString::fromStdString(profile().displayName());
}

std::optional<QString> WriteGuard::readOnlyRefusal() const
{
    if (!profile().isReadOnly)
        return std::nullopt;
    return QStringLiteral("«") + displayName() +
           tr("» è in sola lettura: questa istruzione potrebbe modificare dati e Pelmar non la esegue.");
}

WritePolicy WriteGuard::policy() const
{
    // Read once, so that both flags below come from the same state of the record.
    const ConnectionProfile current = profile();
    return WritePolicy{current.isReadOnly, pelmar::isProduction(current.environment),
                       setting("confirmDangerousStatements", true), setting("confirmProductionWrites", true)};
}

bool WriteGuard::setting(const char *key, bool fallback) const
{
    return m_settings.boolean(key).value_or(fallback);
}

void WriteGuard::setUnlocked(bool unlocked)
{
    if (m_unlocked == unlocked)
        return;
    m_unlocked = unlocked;
    emit stateChanged();
}

bool WriteGuard::isLocked() const
{
    // All three must hold. A production database whose lock setting was never stored is locked,
    // since the fallback is true. The unlocking belongs to this guard and ends with it when the
    // window disconnects.
    return isProduction() && !m_unlocked && setting("lockProductionWrites", true);
}

QString WriteGuard::lockTitle() const
{
    return tr("Sbloccare le scritture su «") + displayName() + QStringLiteral("»?");
}

// Returns short statements untouched. Longer ones are cut first by characters, then by lines, and
// followed by a note with the full size, so nobody takes the excerpt for the whole.
QString WriteGuard::quotedStatement(const QString &statement)
{
    const qsizetype lines = statement.count(QLatin1Char('\n')) + 1;
    if (statement.size() <= quotedCharacterLimit && lines <= quotedLineLimit)
        return statement;
    QString head = statement.left(quotedCharacterLimit);
    qsizetype newline = -1;
    // Walks from newline to newline. With a line limit of 3, "a\nb\nc\nd" has newlines at 1, 3 and
    // 5; the loop ends on 5 and the head is cut to "a\nb\nc". Running out of newlines leaves -1,
    // meaning the head already has few enough lines.
    for (int line = 0; line < quotedLineLimit; ++line) {
        newline = head.indexOf(QLatin1Char('\n'), newline + 1);
        if (newline < 0)
            break;
    }
    if (newline >= 0)
        head.truncate(newline);
    // A surrogate pair is never split.
    if (!head.isEmpty() && head.back().isHighSurrogate())
        head.chop(1);
    return head + QStringLiteral("…\n\n") +
           tr("(istruzione di %1 caratteri e %2 righe, mostrata in parte)")
               .arg(countText(qlonglong(statement.size())))
               .arg(countText(lines));
}

// Goes from the strictest rule to the mildest: read-only refuses without a question, a locked
// production database asks to unlock, then the policy decides whether to ask for a confirmation.
// `reply` may be called before this returns or only after the user has answered, so callers must
// be ready for both.
void WriteGuard::check(const QString &statement, const std::optional<QString> &danger, Reply reply)
{
    if (readOnlyRefusal()) {
        reply(false);
        return;
    }
    const QString quoted = quotedStatement(statement);
    // The unlock question also carries the danger text, so one yes covers both and no second
    // question follows.
    if (isLocked()) {
        QString message =
            tr("È un database di produzione: le scritture sono bloccate finché non le sblocchi, per questa finestra.") +
            QStringLiteral("\n\n") + quoted;
        if (danger)
            message += QStringLiteral("\n\n") + *danger;
        askUnlock(message, std::move(reply));
        return;
    }
    // The callers compose the statements' dangers, and on production their uncertain readings,
    // into `danger`; the one decision says whether it, or production itself, is asked about.
    const WriteDecision decision = decideWrite(
        policy(), true, danger ? std::optional<std::string>(danger->toStdString()) : std::nullopt, std::nullopt);
    if (decision.kind == WriteDecision::Kind::ask && decision.reason) {
        // Key-value and document engines have no tables: their dangers are commands.
        const DatabaseEngine engine = profile().engine;
        const QString title = engine == DatabaseEngine::redis || engine == DatabaseEngine::mongodb
                                  ? tr("Eseguire un comando pericoloso?")
                                  : tr("Modificare un'intera tabella?");
        ask({Uuid::random(), title, *danger + QStringLiteral("\n\n") + quoted, tr("Esegui"), std::nullopt},
            std::move(reply));
        return;
    }
    // No particular danger was given as the reason: what is being confirmed is writing to
    // production at all.
    if (decision.kind == WriteDecision::Kind::ask) {
        ask({Uuid::random(), tr("Eseguire su un database di produzione?"),
             tr("Può modificare dati o struttura di «") + displayName() + QStringLiteral("».\n\n") + quoted,
             tr("Esegui"), std::nullopt},
            std::move(reply));
        return;
    }
    reply(true);
}

// Unlocks without a statement waiting. When nothing is locked the reply is yes at once, without a
// question.
void WriteGuard::requestUnlock(Reply reply)
{
    if (readOnlyRefusal()) {
        reply(false);
        return;
    }
    if (!isLocked()) {
        reply(true);
        return;
    }
    QPointer<WriteGuard> self(this);
    ask({Uuid::random(), lockTitle(),
         tr("È un database di produzione: le scritture sono bloccate finché non le sblocchi, per questa finestra."),
         tr("Sblocca"), std::nullopt},
        [self, reply = std::move(reply)](bool yes) mutable {
            if (!yes || !self) {
                reply(false);
                return;
            }
            self->unlockAfterYes(std::move(reply));
        });
}

// For a statement the server itself turned down while writes were locked. A yes tells the caller
// it may run the statement again.
void WriteGuard::offerUnlock(const QString &statement, const QString &serverText, Reply reply)
{
    // The state may have changed since the statement was sent: if the lock is gone the answer is
    // yes without asking, unless the connection is now read-only.
    if (readOnlyRefusal() || !isLocked()) {
        reply(!readOnlyRefusal());
        return;
    }
    const QString message =
        tr("Il server non ha eseguito l'istruzione: con le scritture bloccate gira in sola lettura, e questa "
           "modifica dati.") +
        QStringLiteral("\n\n") + serverText + QStringLiteral("\n\n") + quotedStatement(statement);
    askUnlock(message, std::move(reply));
}

void WriteGuard::askUnlock(const QString &message, Reply reply)
{
    // The question can outlast the guard, so the callback checks that it still exists and
    // otherwise answers no.
    QPointer<WriteGuard> self(this);
    ask({Uuid::random(), lockTitle(), message, tr("Sblocca ed esegui"), std::nullopt},
        [self, reply = std::move(reply)](bool yes) mutable {
            if (!yes || !self) {
                reply(false);
                return;
            }
            self->unlockAfterYes(std::move(reply));
        });
}

// Recognises the server's own refusal to write by its error code, never by its text, which depends
// on the language. An error without a code, or from an engine not listed, is not taken for one.
bool WriteGuard::isReadOnlyRefusal(const DatabaseError &error, DatabaseEngine engine)
{
    if (!error.code)
        return false;
    const std::string &code = *error.code;
    switch (engine) {
    case DatabaseEngine::postgresql:
    case DatabaseEngine::cockroachdb:
    case DatabaseEngine::redshift: return code == "25006"; // read_only_sql_transaction
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
        return code.starts_with("1792"); // cannot execute statement in a READ ONLY transaction
    case DatabaseEngine::sqlite: {
        // SQLITE_READONLY and its extended codes.
        char *end = nullptr;
        // The low byte of an extended code is its primary code: 264 is 256 + 8, so it counts like
        // plain 8. A code with anything after the digits is rejected by the test on `end`.
        const long value = std::strtol(code.c_str(), &end, 10);
        return end && *end == '\0' && (value & 0xff) == 8;
    }
    default: return false;
    }
}

// The user's yes is enough unless the setting asks for the system's owner check and one is
// available to this guard. The reply is given after the state is set, so a statement run from it
// already finds the guard unlocked.
void WriteGuard::unlockAfterYes(Reply reply)
{
    if (!setting("unlockNeedsAuthentication", false) || !m_authentication) {
        setUnlocked(true);
        reply(true);
        return;
    }
    const QString reason = tr("sbloccare le scritture su ") + displayName();
    QPointer<WriteGuard> self(this);
    m_authentication->authenticate(this, reason, [self, reply = std::move(reply)](OwnerAuthenticationOutcome outcome) {
        if (!self) {
            reply(false);
            return;
        }
        switch (outcome.kind) {
        case OwnerAuthenticationOutcome::Kind::granted:
            self->setUnlocked(true);
            reply(true);
            return;
        case OwnerAuthenticationOutcome::Kind::refused: reply(false); return;
        case OwnerAuthenticationOutcome::Kind::unavailable:
            // Fail closed: an owner check that cannot be made does not unlock.
            self->m_authenticationProblem = outcome.problem;
            emit self->stateChanged();
            reply(false);
            return;
        }
    });
}

void WriteGuard::confirmByTypingName(const QString &name, Reply reply)
{
    // Emptied before the question appears, so a name typed for an earlier one can't confirm this
    // one.
    setTypedName(QString());
    QPointer<WriteGuard> self(this);
    ask({Uuid::random(), tr("Scrivi «") + name + tr("» per confermare"),
         QStringLiteral("«") + displayName() + tr("» è un database di produzione."), tr("Conferma"), name},
        [self, name, reply = std::move(reply)](bool yes) {
            if (!yes || !self) {
                reply(false);
                return;
            }
            const std::string typed = trimmedSpacesAndTabs(self->m_typedName).toStdString();
            // Both sides are normalised, so "é" typed as one character matches "é" stored as a
            // letter plus an accent. Upper and lower case still differ, and only the typed text is
            // trimmed.
            reply(nfc(typed) == nfc(name.toStdString()));
        });
}

void WriteGuard::ask(WriteGuardRequest request, Reply reply)
{
    // A newer question wins: the older one is answered no.
    if (m_request)
        answer(false);
    // Stored only after the older question has been answered, because answer() empties both
    // members.
    m_request = std::move(request);
    m_pendingReply = std::move(reply);
    emit requestChanged();
}

void WriteGuard::answer(bool confirmed)
{
    if (!m_request)
        return;
    // Both members are cleared before the reply runs, since the reply may itself ask something
    // new; clearing afterwards would wipe that question. A second answer to the same question
    // finds no request and does nothing.
    Reply reply = std::exchange(m_pendingReply, {});
    m_request.reset();
    emit requestChanged();
    if (reply)
        reply(confirmed);
}

void WriteGuard::sheetHostShown()
{
    // A count, not a flag: with two hosts shown, hiding one still leaves the other counted.
    ++m_sheetsAsking;
    emit requestChanged();
}

void WriteGuard::sheetHostHidden()
{
    if (m_sheetsAsking > 0)
        --m_sheetsAsking;
    emit requestChanged();
}

void WriteGuard::setTypedName(const QString &name)
{
    if (m_typedName == name)
        return;
    m_typedName = name;
    emit stateChanged();
}

void WriteGuard::clearAuthenticationProblem()
{
    if (!m_authenticationProblem)
        return;
    m_authenticationProblem.reset();
    emit stateChanged();
}

} // namespace pelmar::app
