// The Snowflake SQL API executor and its catalogue settings.
#include "drivers/snowflake/snowflake_executor.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "core/base/uuid.h"

namespace pelmar {

namespace {

// Returns a pointer into the given object, so the result is valid only while that JSON lives
// unchanged. A missing key and a value that is not an object both give null, which lets callers
// chain lookups without checking each level.
const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A body that does not parse, or parses to an array or a scalar, becomes an empty object. Later
// lookups then find nothing, and the HTTP status alone decides the outcome.
Json objectOf(std::string_view body)
{
    auto parsed = parsedBody(body);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// Accepts only ASCII letters, digits, dot, hyphen and underscore, with no dot or hyphen in front:
// "acme-eu1" passes, while "acme/x", "acme:80" and "user@acme" fail on their separators. An empty
// text fails too, and create() relies on that to refuse addresses it could not use.
bool isHostText(std::string_view host)
{
    if (host.empty() || host.front() == '.' || host.front() == '-')
        return false;
    for (const char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return true;
}

// Copies the rows out of "data" and drops entries that are not arrays, so callers may index each
// row. Missing data gives an empty array, never null.
Json rowsOf(const Json &reply)
{
    const Json *data = member(reply, "data");
    Json rows = Json::array();
    if (data && data->is_array())
        for (const auto &row : *data)
            if (row.is_array())
                rows.push_back(row);
    return rows;
}

std::optional<std::int64_t> integerText(std::string_view text)
{
    // std::from_chars takes a minus sign but not a plus, so a leading plus is removed first.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12" gives 12, while "12 rows", an empty text or a value
    // beyond 64 bits gives nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

SnowflakeExecutor::SnowflakeExecutor(std::string base, std::string token, std::map<std::string, std::string> context,
                                     SnowflakeService service)
    : m_base(std::move(base)), m_token(std::move(token)), m_service(std::move(service)), m_context(std::move(context))
{
}

// Turns the account setting into the statements address, checking the host before the token. No
// request is made here, so a wrong account or token shows only when the first statement is sent.
SessionResult<std::shared_ptr<SnowflakeExecutor>>
SnowflakeExecutor::create(const std::string &account, const std::optional<std::string> &token,
                          const std::string &database, const std::string &warehouse, SnowflakeService service)
{
    const std::string trimmed = trimmedSpaces(account);
    std::string host = trimmed;
    if (trimmed.find("://") != std::string::npos) {
        const auto parts = urlParts(trimmed);
        // An address that does not parse or is not https leaves the host empty, and the host check
        // below then refuses it. From a full address only the host is kept.
        host = parts && parts->scheme == "https" ? parts->host : std::string();
    }
    // The token goes to this host: only a plain host name is accepted, never a text that could
    // put a path, a port or credentials in front of the account domain.
    if (!isHostText(host))
        return unexpected(SessionError(ConnectionError::unsupported(account)));
    // A bare account name gets the domain appended; a host that already ends with it stays as it
    // is.
    if (!host.ends_with(accountDomain))
        host += accountDomain;
    if (!token || token->empty())
        return unexpected(SessionError(ConnectionError::missingPassword()));
    // Empty settings are left out of the context, so the request carries no such key rather than
    // an empty name.
    std::map<std::string, std::string> context;
    if (!database.empty())
        context["database"] = database;
    if (!warehouse.empty())
        context["warehouse"] = warehouse;
    // An origin set in the service replaces the account's host as the place requests go to; the
    // account must still pass the checks above.
    const std::string origin = service.origin.value_or("https://" + host);
    return std::make_shared<SnowflakeExecutor>(origin + "/api/v2/statements", *token, std::move(context),
                                               std::move(service));
}

std::vector<std::string> SnowflakeExecutor::requestHeaders() const
{
    return {"Content-Type: application/json", "Authorization: Bearer " + m_token,
            "X-Snowflake-Authorization-Token-Type: PROGRAMMATIC_ACCESS_TOKEN", "Accept: application/json"};
}

// The address of one submitted statement. Polling reads it as it is, fetching a partition appends
// a query to it, and cancelling appends "/cancel".
std::string SnowflakeExecutor::statementURL(const std::string &handle) const
{
    return m_base + "/" + percentEncoded(handle);
}

// Statuses 401 and 403 become authentication errors, and every other one a database error with the
// server's code if it sent one. Without a message in the reply the text is the status, such as
// "HTTP 503".
SessionError SnowflakeExecutor::replyError(const Json &reply, long status)
{
    const std::string message = stringMember(reply, "message").value_or(fmt::format("HTTP {}", status));
    if (status == 401 || status == 403)
        return ConnectionError::authentication(message);
    DatabaseError error;
    error.message = message;
    error.code = stringMember(reply, "code");
    return error;
}

// Cells are expected as JSON strings whatever their column type, and the type from the metadata
// selects the kind of value. A JSON null, or any cell that is not a string, becomes null.
DBValue SnowflakeExecutor::cellValue(const Json &cell, std::size_t index,
                                     const std::vector<std::optional<std::string>> &types)
{
    if (!cell.is_string())
        return DBValue::null();
    const std::string &text = cell.get_ref<const std::string &>();
    // A row longer than the metadata, or a column without a type, falls back to text instead of
    // failing.
    if (index >= types.size() || !types[index])
        return DBValue::text(text);
    const std::string &type = *types[index];
    if (type == "fixed" || type == "real")
        return DBValue::number(text);
    // Only the exact text "true" is true; any other text gives false.
    if (type == "boolean")
        return DBValue::boolean(text == "true");
    if (type == "date" || type == "time" || type == "timestamp_ltz" || type == "timestamp_ntz" ||
        type == "timestamp_tz")
        return DBValue::temporal(text);
    if (type == "object" || type == "array" || type == "variant")
        return DBValue::json(text);
    return DBValue::text(text);
}

// Forgets the running statement only if it is still the given one, so a call that ends does not
// erase the handle another call has recorded since. Without a handle it clears whatever is there.
void SnowflakeExecutor::clearRunning(const std::optional<std::string> &handle)
{
    std::lock_guard lock(m_runningLock);
    if (!handle || m_running == handle)
        m_running.reset();
}

// Every statement goes through here: it posts the SQL, polls while the server answers 202, then
// hands the final reply to makeResult. Errors from the requests and the reply pass through
// withoutSecret with the token before they leave.
SessionResult<QueryResult> SnowflakeExecutor::submit(std::string_view sql, int statementCount,
                                                     std::optional<std::size_t> maxRows, const HTTPTransport &transport,
                                                     RowSinkFeed *feed)
{
    const auto start = std::chrono::steady_clock::now();
    // The deadline is the earlier of the service's time-out and the transport's own, so a bounded
    // caller such as ping() also shortens the time-out sent to the server. Rounding up turns 1.5
    // seconds left into 2.
    auto deadline = start + m_service.statementTimeout;
    if (transport.deadline)
        deadline = std::min(deadline, *transport.deadline);
    // Whole seconds, as the API takes them; at least one, since 0 would mean the account's limit.
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(deadline - start).count());
    Json body{{"statement", std::string(sql)}, {"timeout", seconds}};
    {
        // The lock covers only the copying of the context, so useDatabase() does not wait for a
        // running statement.
        std::lock_guard lock(m_contextLock);
        for (const auto &[key, value] : m_context)
            body[key] = value;
    }
    // The API runs a single statement unless told the number, and refuses a text whose number of
    // statements differs from it. The count passed in must therefore match the script.
    if (statementCount >= 2)
        body["parameters"] = {{"MULTI_STATEMENT_COUNT", std::to_string(statementCount)}};
    // Each submission carries a fresh request id, so running the same SQL twice counts as two
    // requests.
    auto reply = sendRequest(transport, m_base + "?requestId=" + Uuid::random().text(), requestHeaders(),
                             compactText(body));
    if (!reply)
        return unexpected(withoutSecret(reply.error(), m_token));
    Json parsed = objectOf(reply->body);
    const std::optional<std::string> handle = stringMember(parsed, "statementHandle");
    {
        // Recorded before polling starts, so that cancel() can find the statement from another
        // thread while this one waits.
        std::lock_guard lock(m_runningLock);
        m_running = handle;
    }
    long status = reply->status;
    // 202 means the statement is still running. Without a handle there is nothing to poll, so the
    // loop is skipped and the status check below reports the 202 as an error.
    while (status == 202 && handle) {
        // The poll never outlasts the time-out the statement was sent with: past it the statement
        // is cancelled on the server and fails here.
        if (std::chrono::steady_clock::now() + m_service.pollInterval > deadline) {
            sendCancel(*handle);
            clearRunning(handle);
            return unexpected(SessionError(ConnectionError::timeout()));
        }
        std::this_thread::sleep_for(m_service.pollInterval);
        auto poll = sendRequest(transport, statementURL(*handle), requestHeaders(), std::nullopt);
        if (!poll) {
            clearRunning(handle);
            return unexpected(withoutSecret(poll.error(), m_token));
        }
        parsed = objectOf(poll->body);
        status = poll->status;
    }
    if (status != 200) {
        clearRunning(handle);
        return unexpected(withoutSecret(replyError(parsed, status), m_token));
    }
    // The handle stays recorded while the result is built, because further partitions may still be
    // fetched under it.
    auto result = makeResult(parsed, sql, maxRows, handle, transport, feed);
    clearRunning(handle);
    if (!result)
        return unexpected(withoutSecret(result.error(), m_token));
    return result;
}

// Builds the result from the final reply, in one of three forms: a command tag when there is no
// usable column metadata, a count of affected rows, or rows gathered over all partitions. With a
// feed the rows go to it batch by batch and result.rows stays empty.
SessionResult<QueryResult> SnowflakeExecutor::makeResult(const Json &reply, std::string_view sql,
                                                         std::optional<std::size_t> maxRows,
                                                         const std::optional<std::string> &handle,
                                                         const HTTPTransport &transport, RowSinkFeed *feed)
{
    QueryResult result;
    result.statement = std::string(sql);
    const Json *meta = member(reply, "resultSetMetaData");
    const Json *rowType = meta ? member(*meta, "rowType") : nullptr;
    // One column entry that is not an object makes the whole metadata unusable, so the loop below
    // can read names and types from each entry.
    bool objects = rowType && rowType->is_array();
    if (objects)
        for (const auto &column : *rowType)
            objects = objects && column.is_object();
    if (!meta || !meta->is_object() || !objects) {
        result.commandTag = stringMember(reply, "message").value_or("OK");
        return result;
    }
    if (rowType->size() > resultColumnLimit)
        return unexpected(SessionError(ConnectionError::protocolViolation(columnsRefusedMessage(rowType->size()))));
    std::vector<std::optional<std::string>> types;
    for (const auto &column : *rowType) {
        ResultColumn info;
        info.name = stringMember(column, "name").value_or("");
        types.push_back(stringMember(column, "type"));
        info.typeName = types.back().value_or("");
        // The same two types that cellValue turns into numbers; keep both places in step.
        info.isNumeric = info.typeName == "fixed" || info.typeName == "real";
        result.columns.push_back(std::move(info));
    }
    Json rows = rowsOf(reply);
    const Json *partitions = member(*meta, "partitionInfo");
    // Without partition information the rows in the reply itself count as the only partition.
    const std::size_t partitionCount = partitions && partitions->is_array() ? partitions->size() : 1;
    std::optional<std::size_t> total;
    // The server's total, not the rows received; a negative number is taken as 0. It stays unset
    // when absent, and the truncation test then falls back to the rows seen.
    if (const Json *count = member(*meta, "numRows"); count && count->is_number())
        total = std::size_t(std::max<std::int64_t>(0, count->get<std::int64_t>()));
    // Data changes report their count as an ordinary row: a first column named "number of rows
    // inserted" with the cell "3" becomes affectedRows 3 and no rows. This returns before anything
    // reaches the feed.
    if (!result.columns.empty() && result.columns.front().name.starts_with("number of rows") && !rows.empty() &&
        !rows[0].empty() && rows[0][0].is_string()) {
        QueryResult counted;
        counted.id = result.id;
        counted.statement = std::move(result.statement);
        counted.affectedRows = integerText(rows[0][0].get<std::string>());
        counted.commandTag = stringMember(reply, "message");
        return counted;
    }
    // Each partition's rows are made cells at once (and with a feed handed on), so that one
    // partition's JSON is held at a time.
    std::size_t seen = 0;
    const auto take = [&](const Json &partition) {
        ResultRows batch;
        ResultRows &into = feed ? batch : result.rows;
        for (const auto &row : partition) {
            if (!maxRows || seen < *maxRows) {
                std::vector<DBValue> cells;
                cells.reserve(row.size());
                for (std::size_t c = 0; c < row.size(); ++c)
                    cells.push_back(cellValue(row[c], c, types));
                into.push_back(cells);
            }
            // Rows past the cap are counted but not kept, which is how capExceeded can tell a
            // result of exactly the cap's size from a longer one.
            ++seen;
        }
        if (feed) {
            feed->columns(result.columns);
            feed->rows(batch);
        }
    };
    take(rows);
    // Releases this copy of the first partition's rows before the next ones are fetched.
    rows = Json();
    const auto capExceeded = [&] { return maxRows && seen > *maxRows; };
    if (partitionCount >= 2 && handle && !capExceeded()) {
        // Partition 0 came with the reply, so fetching starts at 1. It stops early once the feed
        // reports a failure or the cap is passed.
        for (std::size_t i = 1; i < partitionCount && !(feed && feed->failure()); ++i) {
            auto part = sendRequest(transport, statementURL(*handle) + fmt::format("?partition={}", i),
                                    requestHeaders(), std::nullopt);
            if (!part)
                return unexpected(part.error());
            // A partition that does not arrive fails the statement: a result without it would
            // pass for complete.
            if (part->status != 200)
                return unexpected(replyError(objectOf(part->body), part->status));
            take(rowsOf(objectOf(part->body)));
            if (capExceeded())
                break;
        }
    }
    // With a cap of 100 and 150 rows seen, 100 are kept. That is less than a total of 1000, or
    // than the 150 seen when no total came, so the result is marked as cut; exactly 100 rows out
    // of 100 are not.
    const std::size_t kept = maxRows ? std::min(seen, *maxRows) : seen;
    // Cut whenever rows of the statement are missing, by the cap or otherwise.
    result.isTruncated = kept < total.value_or(seen);
    return result;
}

SessionResult<QueryResult> SnowflakeExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return submit(sql, 1, maxRows);
}

// Runs without a row cap. The feed receives the rows during submit(), and finish() then settles
// the outcome from both the feed and the returned result.
SessionResult<QueryResult> SnowflakeExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    return feed.finish(submit(sql, 1, std::nullopt, m_service.transport, &feed));
}

SessionResult<void> SnowflakeExecutor::ping()
{
    return boundedPing(m_service.transport,
                       [this](const HTTPTransport &bounded) { return submit("SELECT 1", 1, 1, bounded); });
}

// Joins the statements into one script between BEGIN and COMMIT, so the statements "A;" and "B"
// are sent as BEGIN, A, B and COMMIT with a count of 4.
SessionResult<void> SnowflakeExecutor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &)
{
    // The unit is one request: its statements are gathered first.
    auto gathered = gatheredStatements(next);
    if (!gathered)
        return unexpected(std::move(gathered).error());
    const std::vector<std::string> &statements = *gathered;
    std::vector<std::string> parts{"BEGIN"};
    parts.insert(parts.end(), statements.begin(), statements.end());
    parts.push_back("COMMIT");
    std::string script;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        // One trailing semicolon is dropped because the join adds its own; two in a row would
        // leave an empty statement between them.
        if (part.ends_with(';'))
            part.remove_suffix(1);
        if (i > 0)
            script += ";\n";
        script += part;
    }
    // The 2 stands for BEGIN and COMMIT. A cap of 0 keeps no rows, since only success or failure
    // matters here.
    auto result = submit(script, int(statements.size()) + 2, 0);
    if (!result)
        return unexpected(result.error());
    return {};
}

// A failed query or an empty result does not surface as an error: the caller then gets the product
// name without a version.
std::string SnowflakeExecutor::serverVersion()
{
    auto result = submit("SELECT CURRENT_VERSION()", 1, 1);
    if (!result || result->rows.empty() || result->rows.front().size() == 0)
        return "Snowflake ";
    return "Snowflake " + result->rows.front().at(0).stringValue().value_or(std::string());
}

// Sends nothing: the name is stored and goes out with each later statement, so a database that
// does not exist is noticed only then. A statement already submitted keeps the earlier one.
SessionResult<void> SnowflakeExecutor::useDatabase(const std::string &name)
{
    std::lock_guard lock(m_contextLock);
    m_context["database"] = name;
    return {};
}

void SnowflakeExecutor::sendCancel(const std::string &handle) const
{
    // The request runs on its own thread so the caller does not wait for the network. Everything
    // it needs is captured by value because the thread may outlive this executor. Its reply is
    // ignored.
    std::thread([transport = m_service.transport, url = statementURL(handle) + "/cancel", headers = requestHeaders()] {
        (void)sendRequest(transport, url, headers, std::string("{}"));
    }).detach();
}

// Copies the handle under the lock and sends after releasing it. With no statement recorded it
// does nothing. The waiting submit() is not woken; it learns of the cancellation from the server's
// next reply.
void SnowflakeExecutor::cancel()
{
    std::optional<std::string> running;
    {
        std::lock_guard lock(m_runningLock);
        running = m_running;
    }
    if (running)
        sendCancel(*running);
}

// The path is quoted twice: each part as an identifier, then the whole as a string literal,
// because GET_DDL takes the object's name as text. A missing or empty schema means PUBLIC, and any
// kind other than a view is asked for as a table.
std::string SnowflakeExecutor::definitionStatement(const std::string &database, const DBObjectRef &object)
{
    const SQLDialect quoting = dialect();
    const SQLFlavor flavor = SQLFlavor::postgresql;
    const std::string path =
        quoteIdentifier(flavor, database) + "." +
        quoteIdentifier(flavor, object.schema && !object.schema->empty() ? *object.schema : "PUBLIC") + "." +
        quoteIdentifier(flavor, object.name);
    return fmt::format("SELECT GET_DDL('{}', {})", object.kind == DBObjectKind::view ? "VIEW" : "TABLE",
                       quoting.quoteLiteral(path));
}

// Describes this server to the shared information-schema catalogue. Identifiers are quoted in the
// PostgreSQL manner, with double quotes, as in definitionStatement.
InformationSchemaCatalog::Settings SnowflakeExecutor::catalogSettings()
{
    InformationSchemaCatalog::Settings settings;
    settings.hasSchemas = true;
    settings.dialect = dialect();
    // Each database has its own information_schema, so the view is qualified with the database; an
    // empty name leaves it to the request's current database.
    settings.schemaView = [](const std::string &database) {
        return database.empty() ? std::string("information_schema")
                                : quoteIdentifier(SQLFlavor::postgresql, database) + ".information_schema";
    };
    settings.databaseList = InformationSchemaCatalog::firstCells(
        "SELECT database_name FROM snowflake.information_schema.databases ORDER BY 1");
    settings.hiddenSchemas = {"INFORMATION_SCHEMA"};
    settings.filtersCatalog = false;
    settings.defaultSchemaName = "PUBLIC";
    settings.ddl = [](const QueryRunner &run, const std::string &database,
                      const DBObjectRef &object) -> SessionResult<std::optional<std::string>> {
        auto rows = run(definitionStatement(database, object));
        if (!rows)
            return unexpected(rows.error());
        // No row or no cell means no definition, which is a success with an empty value and not an
        // error.
        if (rows->empty() || rows->front().empty())
            return std::optional<std::string>();
        return rows->front().front();
    };
    return settings;
}

} // namespace pelmar
