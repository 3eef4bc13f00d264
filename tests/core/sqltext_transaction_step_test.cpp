// transactionStep: the statements that open or end a transaction by their own words, per flavour,
// and the look-alikes that do neither (a block's BEGIN, ROLLBACK TO a savepoint, a word in a
// comment or a quoted name).
#include <gtest/gtest.h>

#include "core/sqltext/transaction_step.h"

namespace pelmar {
namespace {

TEST(TransactionStep, ReadsTheStatementsFirstWords)
{
    using S = TransactionStep;
    struct Case {
        const char16_t *statement;
        SQLFlavor flavor;
        S step;
    };
    const Case cases[] = {
        {u"BEGIN", SQLFlavor::postgresql, S::begins},
        {u"begin work", SQLFlavor::mysql, S::begins},
        {u"BEGIN ISOLATION LEVEL SERIALIZABLE", SQLFlavor::postgresql, S::begins},
        {u"BEGIN READ ONLY", SQLFlavor::postgresql, S::begins},
        {u"BEGIN IMMEDIATE TRANSACTION", SQLFlavor::sqlite, S::begins},
        {u"  -- note\n  START TRANSACTION READ WRITE", SQLFlavor::mysql, S::begins},
        {u"/* x */ Start Transaction", SQLFlavor::postgresql, S::begins},
        {u"BEGIN TRAN", SQLFlavor::sqlserver, S::begins},
        {u"BEGIN DISTRIBUTED TRANSACTION", SQLFlavor::sqlserver, S::begins},
        {u"BEGIN", SQLFlavor::sqlserver, S::none},
        {u"BEGIN SELECT 1 END", SQLFlavor::sqlserver, S::none},
        {u"BEGIN NOT ATOMIC SELECT 1; END", SQLFlavor::mysql, S::none},
        {u"BEGIN NOT DEFERRABLE", SQLFlavor::postgresql, S::begins},
        {u"START SLAVE", SQLFlavor::mysql, S::none},
        {u"COMMIT", SQLFlavor::postgresql, S::ends},
        {u"commit work", SQLFlavor::mysql, S::ends},
        {u"ROLLBACK", SQLFlavor::sqlite, S::ends},
        {u"ROLLBACK TRANSACTION", SQLFlavor::sqlserver, S::ends},
        {u"ROLLBACK TO SAVEPOINT s1", SQLFlavor::postgresql, S::none},
        {u"ROLLBACK WORK TO s1", SQLFlavor::mysql, S::none},
        {u"END", SQLFlavor::postgresql, S::ends},
        {u"END TRANSACTION", SQLFlavor::sqlite, S::ends},
        {u"END IF", SQLFlavor::mysql, S::none},
        {u"ABORT", SQLFlavor::postgresql, S::ends},
        {u"SELECT 'BEGIN'", SQLFlavor::postgresql, S::none},
        {u"\"BEGIN\"", SQLFlavor::postgresql, S::none},
        {u"-- BEGIN", SQLFlavor::postgresql, S::none},
        {u"UPDATE t SET begin = 1", SQLFlavor::postgresql, S::none},
        {u"", SQLFlavor::postgresql, S::none},
        // Neighbours: other spellings, comments after the words, a function body's block.
        {u"BEGIN TRANSACTION -- note", SQLFlavor::postgresql, S::begins},
        {u"begin\n/* x */ deferrable", SQLFlavor::postgresql, S::begins},
        {u"BEGIN ATOMIC", SQLFlavor::postgresql, S::none},
        {u"START", SQLFlavor::mysql, S::none},
        {u"COMMIT TRAN", SQLFlavor::sqlserver, S::ends},
        {u"end work", SQLFlavor::postgresql, S::ends},
        {u"ROLLBACK TO s1", SQLFlavor::sqlite, S::none},
        {u"ROLLBACK TRANSACTION TO SAVEPOINT s1", SQLFlavor::sqlite, S::none},
        {u"rollback work", SQLFlavor::mysql, S::ends},
        {u"\uFF22\uFF25\uFF27\uFF29\uFF2E", SQLFlavor::postgresql, S::none},
        {u"BEG\u0131N", SQLFlavor::postgresql, S::none},
        // A chained end opens the next transaction; AND NO CHAIN ends it only.
        {u"COMMIT AND CHAIN", SQLFlavor::postgresql, S::chains},
        {u"commit work and chain no release", SQLFlavor::mysql, S::chains},
        {u"ROLLBACK TRANSACTION AND CHAIN", SQLFlavor::postgresql, S::chains},
        {u"rollback work and chain", SQLFlavor::mysql, S::chains},
        {u"END AND CHAIN", SQLFlavor::postgresql, S::chains},
        {u"ABORT WORK AND CHAIN", SQLFlavor::postgresql, S::chains},
        {u"COMMIT AND NO CHAIN", SQLFlavor::postgresql, S::ends},
        {u"ROLLBACK WORK AND NO CHAIN", SQLFlavor::mysql, S::ends},
        {u"END AND NO CHAIN", SQLFlavor::postgresql, S::ends},
        {u"COMMIT /* AND CHAIN */", SQLFlavor::postgresql, S::ends},
        {u"COMMIT RELEASE", SQLFlavor::mysql, S::ends},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(std::u16string_view(c.statement).begin(), std::u16string_view(c.statement).end()));
        EXPECT_EQ(transactionStep(c.statement, c.flavor), c.step);
    }
}

} // namespace
} // namespace pelmar
