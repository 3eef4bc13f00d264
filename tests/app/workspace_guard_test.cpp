// The write guard as tables of cases: read-only refusal, the production lock and its unlock, the
// dangerous-statement and production confirmations by setting, the typed-name check, the owner
// authentication (polkit's real answer when it cannot decide), a newer question winning, quoting
// of long statements, and a library edit reaching a guard that already exists.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/kit/app_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Answers the owner check at once with a fixed outcome and counts the questions.
class FixedOwnerAnswer final : public OwnerAuthentication {
public:
    explicit FixedOwnerAnswer(OwnerAuthenticationOutcome outcome) : m_outcome(std::move(outcome)) {}
    void authenticate(QObject *, const QString &, std::function<void(OwnerAuthenticationOutcome)> done) override
    {
        ++asked;
        done(m_outcome);
    }
    int asked = 0;

private:
    OwnerAuthenticationOutcome m_outcome;
};

struct GuardFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::postgresql;
        app->library().saveConnection(profile);
    }
    void setProfile(ConnectionEnvironment environment, bool readOnly)
    {
        profile.environment = environment;
        profile.isReadOnly = readOnly;
        app->library().saveConnection(profile);
    }
    std::unique_ptr<WriteGuard> guard(std::shared_ptr<OwnerAuthentication> owner = {})
    {
        const Uuid id = profile.id;
        LibraryStore *library = &app->library();
        return std::make_unique<WriteGuard>(profile, app->settings(),
                                            [library, id] { return library->connection(id); },
                                            owner ? owner : std::make_shared<FixedOwnerAnswer>(
                                                                OwnerAuthenticationOutcome::refused()));
    }
    void setting(const char *key, bool value) { ASSERT_TRUE(app->settings().set(key, value).hasValue()); }
};

// Runs `start` and records the reply; the reply may come at once or after an answer.
struct Outcome {
    std::optional<bool> reply;
    WriteGuard::Reply sink()
    {
        return [this](bool value) { reply = value; };
    }
};

TEST_F(GuardFixture, CheckDecidesByEnvironmentSettingsAndDanger)
{
    struct Case {
        const char *name;
        ConnectionEnvironment environment;
        bool readOnly;
        bool lock, confirmDangerous, confirmProduction;
        bool dangerous;
        const char *expectedTitle; // nullptr: no question
        bool replyWithoutQuestion;
    };
    using E = ConnectionEnvironment;
    const Case cases[] = {
        {"development, plain", E::development, false, true, true, true, false, nullptr, true},
        {"development, dangerous", E::development, false, true, true, true, true, "Modificare un'intera tabella?", false},
        {"development, dangerous, setting off", E::development, false, true, false, true, true, nullptr, true},
        {"read-only production", E::production, true, true, true, true, true, nullptr, false},
        {"read-only development", E::development, true, true, true, true, false, nullptr, false},
        {"production, locked", E::production, false, true, true, true, false, "Sbloccare le scritture su «Negozio»?", false},
        {"production, lock off, plain", E::production, false, false, true, true, false,
         "Eseguire su un database di produzione?", false},
        {"production, lock off, confirmation off", E::production, false, false, true, false, false, nullptr, true},
        {"production, lock off, dangerous", E::production, false, false, true, true, true,
         "Modificare un'intera tabella?", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setProfile(c.environment, c.readOnly);
        setting("lockProductionWrites", c.lock);
        setting("confirmDangerousStatements", c.confirmDangerous);
        setting("confirmProductionWrites", c.confirmProduction);
        auto g = guard();
        Outcome outcome;
        g->check(QStringLiteral("DELETE FROM ordini"),
                 c.dangerous ? std::optional<QString>(QStringLiteral("Cancella ogni riga.")) : std::nullopt,
                 outcome.sink());
        if (!c.expectedTitle) {
            EXPECT_FALSE(g->request());
            ASSERT_TRUE(outcome.reply);
            EXPECT_EQ(*outcome.reply, c.replyWithoutQuestion);
            continue;
        }
        ASSERT_TRUE(g->request());
        EXPECT_FALSE(outcome.reply);
        EXPECT_EQ(g->request()->title, QString::fromUtf8(c.expectedTitle));
        EXPECT_TRUE(g->request()->message.contains(QStringLiteral("DELETE FROM ordini")));
        g->answer(true);
        EXPECT_EQ(outcome.reply, true);
        EXPECT_FALSE(g->request());
        g->answer(false); // a second answer does nothing
        EXPECT_EQ(outcome.reply, true);
    }
}

TEST_F(GuardFixture, LockQuestionUnlocksTheWindowOnce)
{
    setProfile(ConnectionEnvironment::production, false);
    auto g = guard();
    Outcome first;
    g->check(QStringLiteral("DELETE FROM t"), QStringLiteral("Senza WHERE."), first.sink());
    ASSERT_TRUE(g->request());
    EXPECT_EQ(g->request()->action, QStringLiteral("Sblocca ed esegui"));
    EXPECT_TRUE(g->request()->message.endsWith(QStringLiteral("\n\nDELETE FROM t\n\nSenza WHERE.")));
    EXPECT_TRUE(g->isLocked());
    g->answer(true);
    EXPECT_EQ(first.reply, true);
    EXPECT_TRUE(g->isUnlocked());
    EXPECT_FALSE(g->isLocked());

    // Unlocked: the next dangerous statement gets the danger question, a plain one the production one.
    Outcome second;
    g->check(QStringLiteral("DELETE FROM t"), QStringLiteral("Senza WHERE."), second.sink());
    ASSERT_TRUE(g->request());
    EXPECT_EQ(g->request()->title, QStringLiteral("Modificare un'intera tabella?"));
    g->answer(false);
    EXPECT_EQ(second.reply, false);
    Outcome third;
    g->check(QStringLiteral("UPDATE t SET a = 1 WHERE id = 2"), std::nullopt, third.sink());
    ASSERT_TRUE(g->request());
    EXPECT_EQ(g->request()->title, QStringLiteral("Eseguire su un database di produzione?"));
    EXPECT_EQ(g->request()->message,
              QStringLiteral("Può modificare dati o struttura di «Negozio».\n\nUPDATE t SET a = 1 WHERE id = 2"));
    g->answer(true);
    EXPECT_EQ(third.reply, true);

    // The lock button closes it again.
    g->setUnlocked(false);
    EXPECT_TRUE(g->isLocked());
}

TEST_F(GuardFixture, RequestUnlockByStateAndSetting)
{
    struct Case {
        const char *name;
        ConnectionEnvironment environment;
        bool readOnly, lock;
        bool asks;
        bool replyWithoutQuestion;
    };
    using E = ConnectionEnvironment;
    const Case cases[] = {
        {"development", E::development, false, true, false, true},
        {"read-only production", E::production, true, true, false, false},
        {"production, lock off", E::production, false, false, false, true},
        {"production, locked", E::production, false, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setProfile(c.environment, c.readOnly);
        setting("lockProductionWrites", c.lock);
        auto g = guard();
        Outcome outcome;
        g->requestUnlock(outcome.sink());
        EXPECT_EQ(static_cast<bool>(g->request()), c.asks);
        if (!c.asks) {
            EXPECT_EQ(outcome.reply, c.replyWithoutQuestion);
            EXPECT_FALSE(g->isUnlocked());
            continue;
        }
        EXPECT_EQ(g->request()->action, QStringLiteral("Sblocca"));
        EXPECT_EQ(g->request()->message, QStringLiteral("È un database di produzione: le scritture sono bloccate "
                                                        "finché non le sblocchi, per questa finestra."));
        g->answer(true);
        EXPECT_EQ(outcome.reply, true);
        EXPECT_TRUE(g->isUnlocked());
    }
}

TEST_F(GuardFixture, OwnerAuthenticationGatesTheUnlock)
{
    setProfile(ConnectionEnvironment::production, false);
    setting("unlockNeedsAuthentication", true);
    struct Case {
        const char *name;
        OwnerAuthenticationOutcome outcome;
        bool unlocked;
        bool problem;
    };
    const Case cases[] = {
        {"granted", OwnerAuthenticationOutcome::granted(), true, false},
        {"cancelled", OwnerAuthenticationOutcome::refused(), false, false},
        {"cannot be checked", OwnerAuthenticationOutcome::unavailable(QStringLiteral("nessun agente")), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_shared<FixedOwnerAnswer>(c.outcome);
        auto g = guard(owner);
        Outcome outcome;
        g->requestUnlock(outcome.sink());
        g->answer(true);
        EXPECT_EQ(owner->asked, 1);
        EXPECT_EQ(outcome.reply, c.unlocked);
        EXPECT_EQ(g->isUnlocked(), c.unlocked);
        EXPECT_EQ(g->authenticationProblem().has_value(), c.problem);
    }
    // Without the setting nobody is asked.
    setting("unlockNeedsAuthentication", false);
    auto owner = std::make_shared<FixedOwnerAnswer>(OwnerAuthenticationOutcome::refused());
    auto g = guard(owner);
    Outcome outcome;
    g->requestUnlock(outcome.sink());
    g->answer(true);
    EXPECT_EQ(owner->asked, 0);
    EXPECT_EQ(outcome.reply, true);
}

TEST_F(GuardFixture, PolkitThatCannotDecideRefusesWithTheWayOut)
{
    // The action is not registered on the test machine, or no agent can ask: either way polkit
    // cannot evaluate it and the unlock is refused with the reason.
    setProfile(ConnectionEnvironment::production, false);
    setting("unlockNeedsAuthentication", true);
    auto g = guard(systemOwnerAuthentication());
    Outcome outcome;
    g->requestUnlock(outcome.sink());
    g->answer(true);
    PELMAR_WAIT_UNTIL(outcome.reply.has_value(), 20000);
    EXPECT_EQ(outcome.reply, false);
    EXPECT_FALSE(g->isUnlocked());
    ASSERT_TRUE(g->authenticationProblem());
    EXPECT_TRUE(g->authenticationProblem()->contains(QStringLiteral("le scritture restano bloccate")));
    EXPECT_TRUE(g->authenticationProblem()->contains(QStringLiteral("Impostazioni")));

    struct Status {
        int status;
        OwnerAuthenticationOutcome::Kind kind;
    };
    using K = OwnerAuthenticationOutcome::Kind;
    for (const Status &s : {Status{0, K::granted}, Status{1, K::refused}, Status{3, K::refused},
                            Status{2, K::unavailable}, Status{4, K::unavailable}, Status{127, K::unavailable}})
        EXPECT_EQ(PolkitOwnerAuthentication::outcome(s.status, QStringLiteral("x")).kind, s.kind) << s.status;
}

TEST_F(GuardFixture, TypedNameMustMatchAfterTrimmingSpacesAndTabs)
{
    setProfile(ConnectionEnvironment::production, false);
    struct Case {
        const char *typed;
        const char *name;
        bool confirmed;
    };
    const Case cases[] = {
        {"ordini", "ordini", true},
        {" ordini\t", "ordini", true},
        {"Ordini", "ordini", false},
        {"ordini\n", "ordini", false},
        {"", "ordini", false},
        {"", "", true},
        {"cafe\xCC\x81", "caf\xC3\xA9", true}, // canonical equivalence
        {"cafe", "caf\xC3\xA9", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        auto g = guard();
        g->setTypedName(QStringLiteral("left over"));
        Outcome outcome;
        g->confirmByTypingName(QString::fromUtf8(c.name), outcome.sink());
        ASSERT_TRUE(g->request());
        EXPECT_EQ(g->typedName(), QString());
        EXPECT_EQ(g->request()->expectedName, QString::fromUtf8(c.name));
        EXPECT_EQ(g->request()->title, QStringLiteral("Scrivi «") + QString::fromUtf8(c.name) +
                                           QStringLiteral("» per confermare"));
        g->setTypedName(QString::fromUtf8(c.typed));
        g->answer(true);
        EXPECT_EQ(outcome.reply, c.confirmed);
    }
}

TEST_F(GuardFixture, NewerQuestionAnswersTheOlderNo)
{
    setProfile(ConnectionEnvironment::development, false);
    auto g = guard();
    Outcome first, second;
    g->check(QStringLiteral("DELETE FROM a"), QStringLiteral("d"), first.sink());
    g->check(QStringLiteral("DELETE FROM b"), QStringLiteral("d"), second.sink());
    EXPECT_EQ(first.reply, false);
    ASSERT_TRUE(g->request());
    EXPECT_TRUE(g->request()->message.contains(QStringLiteral("DELETE FROM b")));
    g->answer(true);
    EXPECT_EQ(second.reply, true);
}

TEST_F(GuardFixture, LongStatementsAreQuotedInPartWithTheirSize)
{
    setProfile(ConnectionEnvironment::development, false);
    const QString huge = QStringLiteral("DELETE FROM t WHERE id IN (") + QString(50000, QLatin1Char('1')) +
                         QStringLiteral(")");
    auto g = guard();
    Outcome outcome;
    g->check(huge, QStringLiteral("d"), outcome.sink());
    ASSERT_TRUE(g->request());
    EXPECT_LT(g->request()->message.size(), WriteGuard::quotedCharacterLimit + 200);
    EXPECT_TRUE(g->request()->message.contains(QStringLiteral("50.028 caratteri"))) << g->request()->message.right(80).toStdString();

    QStringList manyLines;
    for (int i = 0; i < 200; ++i)
        manyLines << QStringLiteral("UPDATE t SET a = %1 WHERE id = %1;").arg(i);
    const QString quoted = WriteGuard::quotedStatement(manyLines.join(QLatin1Char('\n')));
    EXPECT_LE(quoted.count(QLatin1Char('\n')), WriteGuard::quotedLineLimit + 3);
    EXPECT_TRUE(quoted.contains(QStringLiteral("200 righe")));
    EXPECT_EQ(WriteGuard::quotedStatement(QStringLiteral("DELETE FROM t")), QStringLiteral("DELETE FROM t"));
}

TEST_F(GuardFixture, LibraryEditReachesAnExistingGuard)
{
    setProfile(ConnectionEnvironment::development, false);
    auto g = guard();
    Outcome before;
    g->check(QStringLiteral("UPDATE t SET a = 1 WHERE id = 1"), std::nullopt, before.sink());
    EXPECT_EQ(before.reply, true);

    setProfile(ConnectionEnvironment::production, false);
    EXPECT_TRUE(g->isProduction());
    Outcome production;
    g->check(QStringLiteral("UPDATE t SET a = 1 WHERE id = 1"), std::nullopt, production.sink());
    ASSERT_TRUE(g->request());
    EXPECT_EQ(g->request()->title, QStringLiteral("Sbloccare le scritture su «Negozio»?"));
    g->answer(false);

    setProfile(ConnectionEnvironment::development, true);
    Outcome readOnly;
    g->check(QStringLiteral("UPDATE t SET a = 1 WHERE id = 1"), std::nullopt, readOnly.sink());
    EXPECT_EQ(readOnly.reply, false);
    ASSERT_TRUE(g->readOnlyRefusal());
    EXPECT_EQ(*g->readOnlyRefusal(), QStringLiteral("«Negozio» è in sola lettura: questa istruzione potrebbe "
                                                    "modificare dati e Pelmar non la esegue."));

    // Removed from the library: the copy taken at the start holds.
    app->library().deleteConnections({profile.id});
    EXPECT_FALSE(g->isProduction());
    EXPECT_FALSE(g->readOnlyRefusal());
}

} // namespace
