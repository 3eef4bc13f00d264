// SQLSession defaults.
#include "core/session/sql_session.h"

namespace pelmar {

std::optional<std::int64_t> SQLSession::estimatedRowCount(const DBObjectRef &)
{
    return std::nullopt;
}

std::vector<std::optional<ColumnOrigin>> SQLSession::columnOrigins(const QueryResult &result)
{
    std::vector<std::optional<ColumnOrigin>> origins;
    origins.reserve(result.columns.size());
    for (const ResultColumn &column : result.columns)
        origins.push_back(column.origin);
    return origins;
}

std::optional<bool> SQLSession::isInTransaction()
{
    return std::nullopt;
}

} // namespace pelmar
