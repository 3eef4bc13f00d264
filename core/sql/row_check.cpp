// The single-row check of atomic edit batches.
#include "core/sql/row_check.h"

namespace pelmar {

Result<void, DatabaseError> RowCheck::verify(std::string_view statement, const QueryResult &result)
{
    const auto fail = [&](std::string message) {
        return unexpected(DatabaseError{.message = std::move(message), .detail = std::string(statement)});
    };
    if (statement.starts_with("SELECT"))
        return {};
    // A negative count is no count: only exactly one changed row is one row.
    if (!result.affectedRows || *result.affectedRows < 0) {
        if (statement.starts_with("INSERT"))
            return {};
        return fail("Il server non ha detto quante righe sono cambiate: nessuna modifica applicata.");
    }
    if (*result.affectedRows == 0)
        return fail("Nessuna riga corrisponde: forse è stata modificata o eliminata da qualcun altro. Nessuna "
                    "modifica applicata.");
    if (*result.affectedRows >= 2)
        return fail("L'istruzione avrebbe cambiato " + std::to_string(*result.affectedRows) +
                    " righe invece di una: nessuna modifica applicata.");
    return {};
}

} // namespace pelmar
