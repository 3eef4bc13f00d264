// WriteDecision: the one run, ask or refuse answer every front end follows, from the connection's
// policy, the statement's judgement and the server's plan.
#include <gtest/gtest.h>

#include "core/safety/write_decision.h"

namespace pelmar {
namespace {

using K = WriteDecision::Kind;

TEST(WriteDecision, RunsAsksOrRefusesByPolicyJudgementAndPlan)
{
    const WritePolicy development{false, false, true, true};
    const WritePolicy production{false, true, true, true};
    const WritePolicy productionNoQuestions{false, true, true, false}; // the tool without --yes
    const WritePolicy productionYes{false, true, false, false};        // the tool with --yes
    const WritePolicy readOnly{true, false, true, true};
    const std::string plan = "DELETE che secondo il piano del server elimina tutte le righe della tabella.";
    struct Case {
        const char *name;
        WritePolicy policy;
        std::string sql;
        std::optional<std::string> planDanger;
        K kind;
        bool reason;
    };
    const Case cases[] = {
        {"a read runs anywhere", readOnly, "SELECT 1", std::nullopt, K::run, false},
        {"a plain write on development", development, "DELETE FROM t WHERE id = 1", std::nullopt, K::run, false},
        {"a danger on development", development, "DELETE FROM t", std::nullopt, K::ask, true},
        {"the plan's danger", development, "DELETE FROM t WHERE id = id + 0", plan, K::ask, true},
        {"uncertain on development runs", development, "CALL p()", std::nullopt, K::run, false},
        {"uncertain on production is asked", production, "CALL p()", std::nullopt, K::ask, true},
        {"uncertain in the tool", productionNoQuestions, "EXECUTE p", std::nullopt, K::ask, true},
        {"the tool's --yes", productionYes, "DO $$ BEGIN DELETE FROM t; END $$", std::nullopt, K::run, false},
        {"a plain production write", production, "UPDATE t SET a = 1 WHERE id = 2", std::nullopt, K::ask, false},
        {"a plain production write in the tool", productionNoQuestions, "UPDATE t SET a = 1 WHERE id = 2", std::nullopt,
         K::run, false},
        {"a danger in the tool", productionNoQuestions, "MERGE INTO k USING k2 ON z = 1 WHEN MATCHED THEN DELETE",
         std::nullopt, K::ask, true},
        {"a plain write on read-only", readOnly, "INSERT INTO t VALUES (1)", std::nullopt, K::refuse, false},
        {"uncertain on read-only names it", readOnly, "CALL p()", std::nullopt, K::refuse, true},
    };
    // Two readings of an executable comment, one deleting every row: asked everywhere, as a danger.
    EXPECT_EQ(decideWrite(
                  development,
                  ServerChangeCheck(SQLFlavor::mysql).judge(std::string_view("DELETE FROM t /*!99999 WHERE id = 1 */")))
                  .kind,
              K::ask);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ServerChange change = ServerChangeCheck(SQLFlavor::postgresql).judge(std::string_view(c.sql));
        const WriteDecision decision = decideWrite(c.policy, change, c.planDanger);
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_EQ(decision.reason.has_value(), c.reason);
    }
    // The refusal names what could not be read.
    const auto refusal =
        decideWrite(readOnly, ServerChangeCheck(SQLFlavor::mysql).judge(std::string_view("CALL p()")), std::nullopt);
    EXPECT_EQ(refusal.reason, "CALL esegue la procedura «p», memorizzata sul server, di cui Pelmar non conosce il "
                              "corpo: non viene eseguita in sola lettura.");
    // The catalogue's danger of a statement that reads is uncertain too.
    ServerChange reading = ServerChangeCheck(SQLFlavor::postgresql).judge(std::string_view("SELECT f()"));
    reading.catalogueReason = "L'istruzione usa la funzione «f», che modifica il server";
    EXPECT_EQ(decideWrite(production, reading).kind, K::ask);
    EXPECT_EQ(decideWrite(readOnly, reading).kind, K::refuse);
    EXPECT_EQ(decideWrite(development, reading).kind, K::run);
    // The plan is worth asking only where it can change the answer.
    EXPECT_TRUE(planCanMatter(
        production, ServerChangeCheck(SQLFlavor::postgresql).judge(std::string_view("DELETE FROM t WHERE id = 1"))));
    EXPECT_FALSE(planCanMatter(
        productionYes, ServerChangeCheck(SQLFlavor::postgresql).judge(std::string_view("DELETE FROM t WHERE id = 1"))));
    EXPECT_FALSE(
        planCanMatter(production, ServerChangeCheck(SQLFlavor::postgresql).judge(std::string_view("DELETE FROM t"))));
}

} // namespace
} // namespace pelmar
