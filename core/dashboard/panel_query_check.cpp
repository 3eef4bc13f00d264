// The panel query rules: statement count, closed tokens, balanced parentheses, read-only words
// and statement safety; then the fit of a trial result to each chart kind.
#include "core/dashboard/panel_query_check.h"

#include <algorithm>
#include <charconv>

#include "core/base/unicode.h"
#include "core/safety/statement_safety.h"
#include "core/safety/statement_verbs.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/sql_splitter.h"

namespace pelmar {

std::string PanelQueryCheck::Problem::errorDescription() const
{
    switch (kind) {
    case Kind::severalStatements:
        return "Ci sono " + std::to_string(count) + " istruzioni: un pannello ne esegue una sola.";
    case Kind::writes: return "«" + word + "» modifica il database: un pannello può solo leggere (SELECT, WITH…).";
    case Kind::empty: return "Scrivi la query del pannello.";
    case Kind::unclosed: return "Un testo tra apici, un nome tra virgolette o un commento non è chiuso.";
    case Kind::unbalancedParentheses: return "Le parentesi non sono bilanciate.";
    case Kind::changesServer: return word + ": un pannello può solo leggere.";
    }
    return {};
}

namespace {

std::vector<std::string_view> verbsWith(StatementVerb::Property property)
{
    std::vector<std::string_view> words;
    for (const StatementVerb &verb : statementVerbs())
        if (verb.has(property))
            words.push_back(verb.word);
    return words;
}

} // namespace

const std::vector<std::string_view> &PanelQueryCheck::writeWords()
{
    static const std::vector<std::string_view> words = verbsWith(StatementVerb::refusedInPanel);
    return words;
}

const std::vector<std::string_view> &PanelQueryCheck::readStarts()
{
    static const std::vector<std::string_view> words = verbsWith(StatementVerb::startsPanel);
    return words;
}

namespace {

bool listed(const std::vector<std::string_view> &list, const std::string &word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The whole text is one double: no leading white space, nothing left over, not empty.
bool isNumber(const std::string &text)
{
    if (text.empty())
        return false;
    const char *begin = text.data();
    const char *end = begin + text.size();
    if (*begin == '+' && text.size() > 1 && begin[1] != '-' && begin[1] != '+')
        ++begin;
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    return error == std::errc() && stop == end;
}

std::optional<double> numberValue(const std::optional<std::string> &cell)
{
    if (!cell || !isNumber(*cell))
        return std::nullopt;
    const char *begin = cell->data() + (cell->front() == '+' ? 1 : 0);
    double value = 0;
    std::from_chars(begin, cell->data() + cell->size(), value);
    return value;
}

} // namespace

std::optional<PanelQueryCheck::Problem> PanelQueryCheck::check(std::string_view sql, SQLFlavor flavor,
                                                               const SQLTextRules &rules)
{
    return check(std::u16string_view(toUTF16(sql)), ServerChangeCheck(flavor, rules));
}

std::optional<PanelQueryCheck::Problem> PanelQueryCheck::check(std::u16string_view sql, SQLFlavor flavor,
                                                               const SQLTextRules &rules)
{
    return check(sql, ServerChangeCheck(flavor, rules));
}

std::optional<PanelQueryCheck::Problem> PanelQueryCheck::check(std::string_view sql, const ServerChangeCheck &changes)
{
    return check(std::u16string_view(toUTF16(sql)), changes);
}

std::optional<PanelQueryCheck::Problem> PanelQueryCheck::check(std::u16string_view sql,
                                                               const ServerChangeCheck &changes)
{
    const SQLFlavor flavor = changes.flavor();
    const SQLTextRules &rules = changes.rules();
    const SQLLexer lexer{flavor, rules};
    std::vector<std::u16string> statements;
    for (const SQLSplitter::Statement &statement : SQLSplitter{flavor, rules}.split(sql)) {
        const SQLTokens tokens = lexer.tokenize(statement.text);
        if (std::any_of(tokens.begin(), tokens.end(), [](const SQLToken &t) { return t.isSignificant(); }) ||
            std::any_of(tokens.begin(), tokens.end(), [](const SQLToken &t) { return !t.isClosed; }))
            statements.push_back(statement.text);
    }
    if (statements.empty())
        return Problem::empty();
    if (statements.size() > 1)
        return Problem::severalStatements(statements.size());

    const std::u16string &text = statements.front();
    const SQLTokens tokens = lexer.tokenize(text);
    if (std::any_of(tokens.begin(), tokens.end(), [](const SQLToken &t) { return !t.isClosed; }))
        return Problem::unclosed();

    int depth = 0;
    for (const SQLToken &token : tokens) {
        if (token.kind != SQLToken::Kind::punctuation)
            continue;
        if (token.text == u"(")
            ++depth;
        else if (token.text == u")" && --depth < 0)
            return Problem::unbalancedParentheses();
    }
    if (depth != 0)
        return Problem::unbalancedParentheses();

    std::vector<const SQLToken *> words;
    for (const SQLToken &token : tokens)
        if (token.kind == SQLToken::Kind::word)
            words.push_back(&token);
    for (const SQLToken *word : words)
        if (const std::string upper = sqltext::upperAsciiNarrow(word->text); listed(writeWords(), upper))
            return Problem::writes(upper);
    const std::string first = words.empty() ? std::string() : sqltext::upperAsciiNarrow(words.front()->text);
    if (!words.empty() && !listed(readStarts(), first))
        return Problem::writes(first);

    const ServerChange change = changes.judge(std::u16string_view(text));
    if (!change.safety.isWrite()) {
        if (change.catalogueReason)
            return Problem::changesServer(*change.catalogueReason);
        return std::nullopt;
    }
    // Find the function that makes the statement write.
    for (const SQLToken *word : words) {
        const std::u16string probe = u"SELECT " + std::u16string(word->text) + u"()";
        if (StatementSafety(std::u16string_view(probe), flavor, rules).isWrite())
            return Problem::writes(toUTF8(word->text));
    }
    return Problem::writes(first);
}

std::map<std::string, std::string>
PanelQueryCheck::checkResult(const std::vector<ResultColumn> &columns,
                             const std::vector<std::vector<std::optional<std::string>>> &rows)
{
    std::map<std::string, std::string> reasons;
    if (columns.empty() || rows.empty())
        return reasons;
    const std::size_t rowCount = rows.size();
    const std::string count = std::to_string(rowCount);
    if (rowCount > 1)
        reasons["value"] = "La query restituisce " + count +
                           " righe: il contatore mostra un solo valore. Usa LIMIT 1 o un totale (COUNT, SUM…).";

    std::optional<std::size_t> values;
    for (std::size_t column = 1; column < columns.size() && !values; ++column) {
        if (columns[column].isNumeric) {
            values = column;
            break;
        }
        bool allNumbers = true;
        bool anyValue = false;
        for (const auto &row : rows) {
            if (column >= row.size()) {
                allNumbers = false;
                break;
            }
            if (!row[column])
                continue;
            anyValue = true;
            if (!isNumber(*row[column])) {
                allNumbers = false;
                break;
            }
        }
        if (allNumbers && anyValue)
            values = column;
    }
    if (!values) {
        const std::string text = "Servono almeno due colonne: le etichette e poi un numero.";
        reasons["bar"] = text;
        reasons["line"] = text;
        reasons["pie"] = text;
        return reasons;
    }

    if (rowCount > 50)
        reasons["bar"] = count + " barre non si leggono: al massimo 50. Usa LIMIT o raggruppa di più.";
    if (rowCount == 1)
        reasons["line"] = "Una linea vuole almeno due punti: la query restituisce una riga sola.";
    if (rowCount >= 2 && rowCount <= 12) {
        std::vector<double> numbers;
        for (const auto &row : rows)
            if (*values < row.size())
                if (std::optional<double> number = numberValue(row[*values]))
                    numbers.push_back(*number);
        double sum = 0;
        for (double number : numbers)
            sum += number;
        if (numbers.empty() || std::any_of(numbers.begin(), numbers.end(), [](double n) { return n < 0; }) ||
            !(sum > 0))
            reasons["pie"] = "Una torta mostra le parti di un totale: servono numeri positivi.";
    } else {
        reasons["pie"] = "Una torta si legge con 2–12 fette: la query ne darebbe " + count + ".";
    }
    return reasons;
}

std::optional<std::string> PanelQueryCheck::columnsProblem(const std::vector<ResultColumn> &columns,
                                                           std::size_t rowCount, std::string_view kind)
{
    if (columns.empty())
        return "La query non restituisce colonne: il pannello resterà vuoto.";
    if (rowCount == 0)
        return "Per ora la query non restituisce righe: il pannello resterà vuoto finché non ce ne saranno.";
    if (kind != "bar" && kind != "line" && kind != "pie")
        return std::nullopt;
    if (columns.size() == 1)
        return "Barre e Linee vogliono almeno due colonne: le etichette e un numero. Con una colonna sola usa "
               "Contatore o Tabella.";
    if (std::any_of(columns.begin() + 1, columns.end(), [](const ResultColumn &c) { return c.isNumeric; }))
        return std::nullopt;
    return "Dopo la prima colonna (le etichette) serve almeno una colonna di numeri.";
}

} // namespace pelmar
