// SQLSession defaults.
#include "core/session/sql_session.h"

#include <cstdint>

#include "core/session/bounded_rows.h"

namespace pelmar {

SessionResult<std::vector<std::optional<TableStructure>>>
SQLSession::structures(const std::vector<DBObjectRef> &objects)
{
    std::vector<std::optional<TableStructure>> out;
    out.reserve(objects.size());
    for (const DBObjectRef &object : objects) {
        auto structure = this->structure(object);
        out.push_back(structure ? std::optional<TableStructure>(std::move(*structure)) : std::nullopt);
    }
    return out;
}

std::optional<std::int64_t> SQLSession::estimatedRowCount(const DBObjectRef &)
{
    return std::nullopt;
}

FirstTableRead SQLSession::firstTableRead(const DBObjectRef &table, const FirstTableReadPlan &plan,
                                          StatementStop &stop)
{
    FirstTableRead read;
    read.structure = structure(table);
    read.pageSQL = plan.pageStatement(read.structure ? &*read.structure : nullptr);
    read.refusal = plan.refusal(read.pageSQL);
    if (read.refusal)
        return read;
    read.page = readPageStoppable(read.pageSQL, plan.maxRows, stop, false, plan.pageBytes);
    if (plan.estimateFrom && *read.page && pageWantsEstimate(**read.page, *plan.estimateFrom)) {
        // The estimate is one more round trip: the page goes ahead of it.
        if (plan.pageRead && read.structure) {
            plan.pageRead(std::move(read));
            read = FirstTableRead{};
            read.pageDelivered = true;
        }
        read.estimate = estimatedRowCount(table);
    }
    return read;
}

std::vector<std::optional<ColumnOrigin>> SQLSession::columnOrigins(const QueryResult &result)
{
    std::vector<std::optional<ColumnOrigin>> origins;
    origins.reserve(result.columns.size());
    for (const ResultColumn &column : result.columns)
        origins.push_back(column.origin);
    return origins;
}

SessionResult<QueryResult> SQLSession::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                        StatementStop &stop)
{
    if (!stop.arm([this] { cancel(); }))
        return unexpected(SessionError(statementStoppedError()));
    auto result = execute(sql, maxRows);
    stop.disarm();
    return result;
}

SessionResult<QueryResult> SQLSession::executeStreamingStoppable(std::string_view sql, RowSink &sink,
                                                                 std::optional<std::size_t> maxRows,
                                                                 StatementStop &stop, bool readOnly)
{
    if (!maxRows && !readOnly) {
        if (!stop.arm([this] { cancel(); }))
            return unexpected(SessionError(statementStoppedError()));
        auto result = executeStreaming(sql, sink);
        stop.disarm();
        return result;
    }
    RowSinkFeed feed(sink);
    return feed.finish(readOnly ? executeReadOnlyStoppable(sql, maxRows, stop) : executeStoppable(sql, maxRows, stop));
}

SessionResult<QueryResult> SQLSession::readPageStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                         StatementStop &stop, bool readOnly, std::size_t bytes)
{
    BoundedRows page(maxRows.value_or(SIZE_MAX), bytes);
    return page.kept(executeStreamingStoppable(sql, page, maxRows, stop, readOnly), sql);
}

SessionResult<QueryResult> SQLSession::executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return execute(sql, maxRows);
}

SessionResult<QueryResult> SQLSession::executeReadOnlyStoppable(std::string_view sql,
                                                                std::optional<std::size_t> maxRows, StatementStop &stop)
{
    if (!stop.arm([this] { cancel(); }))
        return unexpected(SessionError(statementStoppedError()));
    auto result = executeReadOnly(sql, maxRows);
    stop.disarm();
    return result;
}

SessionResult<SQLSession::TextRows> SQLSession::catalogueFirstRows(std::string_view sql)
{
    auto result = execute(sql, std::nullopt);
    if (!result)
        return unexpected(std::move(result).error());
    TextRows rows;
    rows.reserve(result->rows.size());
    for (const auto &row : result->rows) {
        auto &texts = rows.emplace_back();
        texts.reserve(row.size());
        for (const auto &value : row)
            texts.push_back(value.stringValue());
    }
    return rows;
}

std::optional<bool> SQLSession::isInTransaction()
{
    return std::nullopt;
}

} // namespace pelmar
