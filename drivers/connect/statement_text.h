// Checks on statement text made before any of it is sent.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/session_error.h"

namespace pelmar {

inline constexpr const char *nulInStatementText =
    "L'istruzione contiene un carattere NUL (codice 0): il server leggerebbe il testo solo fino a quel punto. "
    "Togli il carattere e riprova.";

// A 0 byte ends the text where the server reads it as a C string (PostgreSQL's Query and Parse)
// and would run only the part before it (a DELETE without its WHERE): such text is refused whole.
inline std::optional<SessionError> statementTextRefusal(std::string_view sql)
{
    if (sql.find('\0') != std::string_view::npos)
        return SessionError(Error(nulInStatementText));
    return std::nullopt;
}

// The text of a statement that could have ended the open transaction and whose reply was lost
// after it had been sent: the server may have committed.
inline constexpr const char *transactionOutcomeUnknownText =
    "La connessione al server si è interrotta dopo l'invio di un'istruzione che chiude o può chiudere la "
    "transazione aperta, prima della risposta: non si sa se le sue modifiche sono state salvate. Controlla i dati "
    "prima di ripetere qualcosa.";

// The text of a statement that writes, run outside a transaction (so the server commits it by
// itself), whose reply was lost after it had been sent: it may have been carried out.
inline constexpr const char *statementOutcomeUnknownText =
    "La connessione al server si è interrotta dopo l'invio dell'istruzione, prima della risposta: non si sa se è "
    "stata eseguita e se le sue modifiche sono state salvate. Controlla i dati prima di ripeterla.";

// A read in a read-only transaction of its own would end the transaction open on the connection.
inline constexpr const char *readInOpenTransactionText =
    "Sulla connessione è aperta una transazione: questa lettura si esegue solo in una transazione di sola lettura "
    "tutta sua, dopo che quella si è chiusa.";

// An atomic unit begun inside the user's own open transaction would end it (PostgreSQL's BEGIN only
// warns, and the unit's COMMIT would commit the user's changes too; MySQL's START TRANSACTION
// commits them at once), so it is refused.
inline constexpr const char *unitInOpenTransactionText =
    "Sulla connessione è aperta una transazione: queste modifiche si applicano in una transazione tutta loro, "
    "dopo che quella si è chiusa con COMMIT o ROLLBACK.";

// The first word of a statement, upper-cased, after blanks and comments ("--" to the end of the
// line, "/* */"); "" when the text starts otherwise. `executableComments`: MySQL runs a "/*!"
// comment as code, so it ends the search.
inline std::string firstStatementWord(std::string_view sql, bool executableComments)
{
    std::size_t at = 0;
    for (;;) {
        while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
            ++at;
        if (sql.substr(at, 2) == "--") {
            const std::size_t end = sql.find('\n', at);
            at = end == std::string_view::npos ? sql.size() : end + 1;
            continue;
        }
        if (sql.substr(at, 2) == "/*" && !(executableComments && sql.substr(at, 3) == "/*!")) {
            const std::size_t end = sql.find("*/", at + 2);
            if (end == std::string_view::npos)
                return {};
            at = end + 2;
            continue;
        }
        break;
    }
    std::string word;
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])))
        word += char(std::toupper(static_cast<unsigned char>(sql[at++])));
    return word;
}

// PostgreSQL: inside a transaction block only COMMIT, END and PREPARE TRANSACTION end it (a
// routine may not commit there); ROLLBACK and ABORT save nothing.
inline bool mayEndPostgresTransaction(std::string_view sql)
{
    const std::string word = firstStatementWord(sql, false);
    return word == "COMMIT" || word == "END" || word == "PREPARE";
}

// MySQL and MariaDB commit implicitly before most statements that are not plain reads or row
// changes (DDL, LOCK TABLES, START TRANSACTION, SET autocommit, CALL of a routine that commits):
// every other statement may have ended the transaction.
inline bool mayEndMySQLTransaction(std::string_view sql)
{
    static constexpr std::string_view keeping[] = {"SELECT",   "INSERT", "UPDATE",   "DELETE",    "REPLACE",
                                                   "WITH",     "VALUES", "TABLE",    "SHOW",      "EXPLAIN",
                                                   "DESCRIBE", "DESC",   "ROLLBACK", "SAVEPOINT", "DO"};
    const std::string word = firstStatementWord(sql, true);
    for (std::string_view keeps : keeping)
        if (word == keeps)
            return false;
    return true;
}

} // namespace pelmar
