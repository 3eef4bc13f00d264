// The BigQuery jobs executor.
#include "drivers/bigquery/bigquery_executor.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "core/base/timestamp.h"
#include "drivers/postgres/pg_auth.h"
#include "drivers/remote/json_cells.h"

namespace pelmar {

namespace {

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> integerText(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    std::string_view text = value->get_ref<const std::string &>();
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

bool isNumericType(const std::string &type)
{
    return type == "INTEGER" || type == "INT64" || type == "FLOAT" || type == "FLOAT64" || type == "NUMERIC" ||
           type == "BIGNUMERIC";
}

std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// The rows of a reply, each the "f" array of cells.
void appendRows(const Json &reply, std::vector<Json> &rows)
{
    const Json *list = member(reply, "rows");
    if (!list || !list->is_array())
        return;
    for (const auto &row : *list) {
        const Json *cells = member(row, "f");
        rows.push_back(cells && cells->is_array() ? *cells : Json::array());
    }
}

} // namespace

BigQueryExecutor::BigQueryExecutor(ServiceAccount account, std::string project, std::string dataset,
                                   GoogleService service)
    : m_project(std::move(project)), m_service(service),
      m_token(std::make_shared<BigQueryToken>(std::move(account), std::move(service))), m_dataset(std::move(dataset))
{
}

SessionResult<std::shared_ptr<BigQueryExecutor>> BigQueryExecutor::create(const std::string &keyPath,
                                                                          const std::string &project,
                                                                          const std::string &dataset,
                                                                          GoogleService service)
{
    auto account = ServiceAccount::read(keyPath);
    if (!account)
        return unexpected(account.error());
    std::string projectID = trimmedSpaces(project);
    if (projectID.empty()) {
        if (!account->projectID)
            return unexpected(SessionError(ConnectionError::unsupported("progetto BigQuery")));
        projectID = *account->projectID;
    }
    return std::make_shared<BigQueryExecutor>(std::move(*account), std::move(projectID), dataset, std::move(service));
}

std::string BigQueryExecutor::dataset() const
{
    std::lock_guard lock(m_datasetLock);
    return m_dataset;
}

void BigQueryExecutor::setDataset(std::string dataset)
{
    std::lock_guard lock(m_datasetLock);
    m_dataset = std::move(dataset);
}

SessionResult<Json> BigQueryExecutor::decodeReply(std::string_view body, long status)
{
    auto parsed = parsedBody(body);
    Json object = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    if (status >= 200 && status <= 299)
        return object;
    const Json *error = member(object, "error");
    const std::string message =
        (error ? stringMember(*error, "message") : std::nullopt).value_or(fmt::format("HTTP {}", status));
    if (status == 401 || status == 403)
        return unexpected(SessionError(ConnectionError::authentication(message)));
    DatabaseError failure;
    failure.message = message;
    failure.code = (error ? stringMember(*error, "status") : std::nullopt).value_or(std::to_string(status));
    return unexpected(SessionError(std::move(failure)));
}

SessionResult<Json> BigQueryExecutor::send(const std::vector<std::string> &path, const QueryItems &query,
                                           std::optional<std::string> body, const HTTPTransport &transport)
{
    auto token = m_token->accessToken(transport);
    if (!token)
        return unexpected(token.error());
    std::string url = m_service.apiBase;
    for (std::size_t i = 0; i < path.size(); ++i)
        url += (i ? "/" : "") + percentEncoded(path[i]);
    for (std::size_t i = 0; i < query.size(); ++i)
        url += (i ? "&" : "?") + percentEncoded(query[i].first) + "=" + percentEncoded(query[i].second);
    std::vector<std::string> headers{"Authorization: Bearer " + *token};
    if (body)
        headers.insert(headers.begin(), "Content-Type: application/json");
    auto reply = sendRequest(transport, url, std::move(headers), std::move(body));
    if (!reply)
        return unexpected(withoutSecret(reply.error(), *token));
    auto decoded = decodeReply(reply->body, reply->status);
    if (!decoded)
        return unexpected(withoutSecret(decoded.error(), *token));
    return decoded;
}

SessionResult<Json> BigQueryExecutor::post(const std::vector<std::string> &path, const Json &body,
                                           const QueryItems &query)
{
    return send(path, query, compactText(body), m_service.transport);
}

SessionResult<Json> BigQueryExecutor::get(const std::vector<std::string> &path, const QueryItems &query)
{
    return send(path, query, std::nullopt, m_service.transport);
}

DBValue BigQueryExecutor::value(const Json *cell, const std::string &type)
{
    if (!cell || cell->is_null())
        return DBValue::null();
    if (!cell->is_string())
        return jsonCellValue(*cell);
    const std::string &text = cell->get_ref<const std::string &>();
    if (isNumericType(type))
        return DBValue::number(text);
    if (type == "BOOLEAN" || type == "BOOL")
        return DBValue::boolean(text == "true");
    if (type == "DATE" || type == "DATETIME" || type == "TIME")
        return DBValue::temporal(text);
    if (type == "TIMESTAMP") {
        char *end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(seconds) && std::fabs(seconds) < 1e11)
            return DBValue::temporal(Timestamp::fromUnixSeconds(std::int64_t(std::floor(seconds))).iso8601());
        return DBValue::temporal(text);
    }
    if (type == "JSON")
        return DBValue::json(text);
    if (type == "BYTES")
        return DBValue::bytes(std::string_view(pg::base64Decode(text).value_or(std::string())));
    return DBValue::text(text);
}

void BigQueryExecutor::clearRunning(const std::string &jobID)
{
    std::lock_guard lock(m_runningLock);
    if (m_running && m_running->first == jobID)
        m_running.reset();
}

SessionResult<QueryResult> BigQueryExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return run(sql, maxRows, m_service.transport);
}

SessionResult<QueryResult> BigQueryExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    return feed.finish(run(sql, std::nullopt, m_service.transport, &feed));
}

SessionResult<void> BigQueryExecutor::ping()
{
    return boundedPing(m_service.transport,
                       [this](const HTTPTransport &bounded) { return run("SELECT 1", 1, bounded); });
}

SessionResult<QueryResult> BigQueryExecutor::run(std::string_view sql, std::optional<std::size_t> maxRows,
                                                 const HTTPTransport &transport, RowSinkFeed *feed)
{
    Json body{{"query", std::string(sql)}, {"useLegacySql", false}, {"timeoutMs", 30000}};
    if (maxRows)
        body["maxResults"] = *maxRows;
    if (const std::string defaultDataset = dataset(); !defaultDataset.empty())
        body["defaultDataset"] = {{"projectId", m_project}, {"datasetId", defaultDataset}};
    auto first = send({"projects", m_project, "queries"}, {}, compactText(body), transport);
    if (!first)
        return unexpected(first.error());
    Json reply = std::move(*first);
    std::string jobID;
    std::optional<std::string> location;
    if (const Json *reference = member(reply, "jobReference")) {
        jobID = stringMember(*reference, "jobId").value_or("");
        location = stringMember(*reference, "location");
    }
    {
        std::lock_guard lock(m_runningLock);
        m_running = std::make_pair(jobID, location);
    }
    // getQueryResults of the job: held open by the server up to 30 s while the job runs.
    // With a cap, `rows` is the number still wanted.
    const auto results = [&](std::size_t rows, const std::optional<std::string> &pageToken) -> SessionResult<Json> {
        QueryItems query{{"timeoutMs", "30000"}};
        if (location)
            query.emplace_back("location", *location);
        if (maxRows)
            query.emplace_back("maxResults", std::to_string(rows));
        if (pageToken)
            query.emplace_back("pageToken", *pageToken);
        auto next = send({"projects", m_project, "queries", jobID}, query, std::nullopt, transport);
        if (next)
            if (const Json *reference = member(*next, "jobReference"))
                if (auto id = stringMember(*reference, "jobId")) {
                    jobID = *id;
                    location = stringMember(*reference, "location");
                }
        return next;
    };
    const auto running = [](const Json &latest) {
        const Json *complete = member(latest, "jobComplete");
        return complete && complete->is_boolean() && !complete->get<bool>();
    };
    const std::string startedJob = jobID;
    while (running(reply) && !jobID.empty()) {
        auto next = results(maxRows.value_or(0), std::nullopt);
        if (!next) {
            clearRunning(startedJob);
            return unexpected(next.error());
        }
        reply = std::move(*next);
    }
    QueryResult result;
    result.statement = std::string(sql);
    const Json *schema = member(reply, "schema");
    const Json *fields = schema ? member(*schema, "fields") : nullptr;
    bool objects = fields && fields->is_array();
    if (objects)
        for (const auto &field : *fields)
            objects = objects && field.is_object();
    if (!objects) {
        clearRunning(startedJob);
        result.affectedRows = integerText(member(reply, "numDmlAffectedRows"));
        result.commandTag = "OK";
        return result;
    }
    if (fields->size() > resultColumnLimit) {
        clearRunning(startedJob);
        return unexpected(SessionError(ConnectionError::protocolViolation(columnsRefusedMessage(fields->size()))));
    }
    std::vector<std::string> types;
    for (const auto &field : *fields) {
        ResultColumn column;
        column.name = stringMember(field, "name").value_or("");
        column.typeName = upper(stringMember(field, "type").value_or(""));
        column.isNumeric = isNumericType(column.typeName);
        types.push_back(column.typeName);
        result.columns.push_back(std::move(column));
    }
    // Each page's rows are made cells at once (and with a feed handed on), so that only one
    // page's JSON is held at a time.
    std::size_t seen = 0;
    const auto take = [&](const Json &page) {
        std::vector<Json> rows;
        appendRows(page, rows);
        ResultRows batch;
        ResultRows &into = feed ? batch : result.rows;
        for (const Json &row : rows) {
            if (!maxRows || seen < *maxRows) {
                std::vector<DBValue> cells;
                cells.reserve(row.size());
                for (std::size_t c = 0; c < row.size(); ++c)
                    cells.push_back(value(member(row[c], "v"), c < types.size() ? types[c] : std::string()));
                into.push_back(cells);
            }
            ++seen;
        }
        if (feed) {
            feed->columns(result.columns);
            feed->rows(batch);
        }
        return rows.size();
    };
    take(reply);
    const std::optional<std::int64_t> totalRows = integerText(member(reply, "totalRows"));
    // The further pages of the result, until the cap, the last page or the sink's failure.
    std::optional<std::string> pageToken = stringMember(reply, "pageToken");
    while (pageToken && !jobID.empty() && (!maxRows || seen < *maxRows) && !(feed && feed->failure())) {
        auto page = results(maxRows.value_or(0) - std::min(maxRows.value_or(0), seen), pageToken);
        if (!page) {
            clearRunning(startedJob);
            return unexpected(page.error());
        }
        const std::size_t brought = take(*page);
        auto next = stringMember(*page, "pageToken");
        // A page that brings nothing and points at itself would never end.
        if (brought == 0 && next == pageToken)
            break;
        pageToken = std::move(next);
    }
    clearRunning(startedJob);
    const std::size_t kept = maxRows ? std::min(seen, *maxRows) : seen;
    // Marked cut whenever rows of the result are missing, by the cap or otherwise.
    const std::size_t total = totalRows && *totalRows >= 0 ? std::size_t(*totalRows) : seen;
    result.isTruncated = kept < std::max(total, seen);
    return result;
}

SessionResult<void> BigQueryExecutor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &)
{
    // The unit is one request: its statements are gathered first.
    auto gathered = gatheredStatements(next);
    if (!gathered)
        return unexpected(std::move(gathered).error());
    const std::vector<std::string> &statements = *gathered;
    std::vector<std::string> parts{"BEGIN TRANSACTION"};
    parts.insert(parts.end(), statements.begin(), statements.end());
    parts.push_back("COMMIT TRANSACTION");
    std::string script;
    for (const auto &part : parts) {
        if (!script.empty())
            script += '\n';
        script += part;
        if (!part.ends_with(';'))
            script += ';';
    }
    auto result = execute(script, 0);
    if (!result)
        return unexpected(result.error());
    return {};
}

void BigQueryExecutor::cancel()
{
    std::optional<std::pair<std::string, std::optional<std::string>>> running;
    {
        std::lock_guard lock(m_runningLock);
        running = m_running;
    }
    if (!running || running->first.empty())
        return;
    std::thread([token = m_token, service = m_service, project = m_project, job = *running] {
        auto access = token->accessToken();
        if (!access)
            return;
        std::string url =
            service.apiBase + "projects/" + percentEncoded(project) + "/jobs/" + percentEncoded(job.first) + "/cancel";
        if (job.second)
            url += "?location=" + percentEncoded(*job.second);
        (void)sendRequest(service.transport, url,
                          {"Content-Type: application/json", "Authorization: Bearer " + *access}, std::string("{}"));
    }).detach();
}

} // namespace pelmar
