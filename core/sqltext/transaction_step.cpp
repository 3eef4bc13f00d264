// The first words of a statement read for the transaction it opens or ends.
#include "core/sqltext/transaction_step.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/sqltext/sql_lexer.h"

namespace pelmar {

namespace {

// The first significant tokens, words upper-cased (ASCII) and anything else as it is.
std::vector<std::u16string> firstTokens(std::u16string_view statement, SQLFlavor flavor, std::size_t count)
{
    std::vector<std::u16string> words;
    for (const SQLToken &token : SQLLexer{flavor}.tokenize(statement)) {
        if (!token.isSignificant())
            continue;
        std::u16string text(token.text);
        if (token.kind == SQLToken::Kind::word)
            std::transform(text.begin(), text.end(), text.begin(),
                           [](char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit; });
        words.push_back(std::move(text));
        if (words.size() == count)
            break;
    }
    return words;
}

bool isOneOf(const std::u16string &word, std::initializer_list<std::u16string_view> words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// COMMIT, ROLLBACK, END or ABORT [WORK | TRANSACTION] AND CHAIN: the end of a transaction that
// opens the next (AND NO CHAIN ends it only).
TransactionStep endingStep(const std::vector<std::u16string> &words)
{
    std::size_t at = 1;
    if (at < words.size() && isOneOf(words[at], {u"WORK", u"TRANSACTION"}))
        ++at;
    const bool chained = at + 1 < words.size() && words[at] == u"AND" && words[at + 1] == u"CHAIN";
    return chained ? TransactionStep::chains : TransactionStep::ends;
}

} // namespace

TransactionStep transactionStep(std::u16string_view statement, SQLFlavor flavor)
{
    const std::vector<std::u16string> words = firstTokens(statement, flavor, 5);
    if (words.empty())
        return TransactionStep::none;
    const std::u16string &first = words[0];
    const std::u16string second = words.size() > 1 ? words[1] : std::u16string();
    if (first == u"START")
        return second == u"TRANSACTION" ? TransactionStep::begins : TransactionStep::none;
    if (first == u"BEGIN") {
        if (flavor == SQLFlavor::sqlserver)
            return isOneOf(second, {u"TRAN", u"TRANSACTION", u"DISTRIBUTED"}) ? TransactionStep::begins
                                                                              : TransactionStep::none;
        // PostgreSQL's modes, SQLite's kinds, MySQL's WORK; anything else after BEGIN opens a block
        // (MariaDB's BEGIN NOT ATOMIC).
        if (second == u"NOT")
            return words.size() > 2 && words[2] == u"DEFERRABLE" ? TransactionStep::begins : TransactionStep::none;
        return second.empty() || isOneOf(second, {u"WORK", u"TRANSACTION", u"TRAN", u"DEFERRED", u"IMMEDIATE",
                                                  u"EXCLUSIVE", u"ISOLATION", u"READ", u"DEFERRABLE"})
                   ? TransactionStep::begins
                   : TransactionStep::none;
    }
    if (first == u"ROLLBACK") {
        // ROLLBACK [WORK | TRANSACTION | TRAN] TO [SAVEPOINT] name stays in the transaction.
        const bool toSavepoint = std::find(words.begin() + 1, words.end(), u"TO") != words.end();
        return toSavepoint ? TransactionStep::none : endingStep(words);
    }
    if (first == u"COMMIT" || first == u"ABORT")
        return endingStep(words);
    if (first == u"END")
        return second.empty() || isOneOf(second, {u"WORK", u"TRANSACTION", u"AND"}) ? endingStep(words)
                                                                                    : TransactionStep::none;
    return TransactionStep::none;
}

} // namespace pelmar
