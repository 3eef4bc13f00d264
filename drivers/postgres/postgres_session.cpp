// PostgresSession: opening, type names, statements and their results, cancel, transactions,
// switching database and reopen.
#include "drivers/postgres/postgres_session.h"

#include <algorithm>
#include <thread>

#include "core/safety/statement_safety.h"
#include "core/session/bounded_rows.h"
#include "core/session/transaction_runner.h"
#include "drivers/connect/atomic_unit.h"
#include "drivers/connect/broken_transaction.h"
#include "drivers/connect/catalog_rows.h"
#include "drivers/connect/driver_session_error.h"
#include "drivers/connect/network_errors.h"
#include "drivers/connect/statement_text.h"
#include "drivers/postgres/pg_protocol.h"
#include "drivers/postgres/pg_types.h"

namespace pelmar {

namespace {

bool carriesAffectedRows(std::string_view word)
{
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" || word == "COPY";
}

std::optional<std::int64_t> affectedRows(const std::optional<std::string> &tag)
{
    if (!tag)
        return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view text = *tag;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos)
            blank = text.size();
        if (blank > start)
            pieces.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    if (pieces.empty() || !carriesAffectedRows(pieces.front()))
        return std::nullopt;
    return pg::parseSignedDecimal(pieces.back());
}

// Whether the text holds one statement at most whatever its literals and comments say:
// PostgreSQL ends a statement only at a semicolon, and this text has none but a run at its end
// (blanks between). A text with any other semicolon, one inside a literal too, is not taken for
// one statement.
bool holdsOneStatementAtMost(std::string_view sql)
{
    std::size_t end = sql.size();
    while (end > 0 && (sql[end - 1] == ';' || sql[end - 1] == ' ' || sql[end - 1] == '\n' || sql[end - 1] == '\t' ||
                       sql[end - 1] == '\r' || sql[end - 1] == '\f' || sql[end - 1] == '\v'))
        --end;
    return sql.substr(0, end).find(';') == std::string_view::npos;
}

// A text the server would not read is refused for its size first, with the words the message
// that would carry it is refused with, before it is scanned (for a 0 byte, for semicolons): a
// text of gigabytes costs no pass over it.
std::optional<SessionError> postgresTextRefusal(std::string_view sql)
{
    if (pg::tooLongForAQuery(sql))
        return SessionError(pg::messageTooLongError());
    return statementTextRefusal(sql);
}

const char *const clientEncodingRestored =
    "La codifica del client è stata riportata a UTF8: Pelmar invia e legge i testi solo in UTF-8.";

} // namespace

SessionError PostgresSession::sessionError(PGError error)
{
    return driverSessionError(error);
}

SessionResult<std::unique_ptr<PGConnection>> PostgresSession::connect(const ConnectParameters &parameters,
                                                                      const std::string &database)
{
    return openConnection(parameters.endpoint, [&](PGConnection &connection) {
        PGResult<void> loggedIn = connection.negotiateTLS(parameters.tls, parameters.tlsOptions());
        if (loggedIn)
            loggedIn = connection.startup(parameters.username, database, parameters.password, parameters.readOnly);
        return loggedIn;
    });
}

SessionResult<std::shared_ptr<PostgresSession>> PostgresSession::open(const ConnectParameters &parameters)
{
    std::string database = parameters.database.empty() ? "postgres" : parameters.database;
    auto connection = connect(parameters, database);
    if (!connection)
        return unexpected(std::move(connection).error());
    auto session = std::make_shared<PostgresSession>(parameters, std::move(connection).value(), database);
    std::lock_guard lock(session->m_operationMutex);
    session->loadTypeNames();
    return session;
}

PostgresSession::PostgresSession(ConnectParameters parameters, std::unique_ptr<PGConnection> connection,
                                 std::string database)
    : WireSQLSession(std::move(parameters), std::move(database))
{
    adopt(std::move(connection));
}

PostgresSession::~PostgresSession() = default;

void PostgresSession::adopt(std::unique_ptr<PGConnection> connection)
{
    // Statements prepared under a name are PostgreSQL's own; the servers that speak its protocol
    // get them unnamed.
    if (m_parameters.engine != DatabaseEngine::postgresql)
        connection->refuseNamedStatements();
    setConnection(std::move(connection));
    {
        std::lock_guard lock(m_cancelMutex);
        if (m_connection->backendKey())
            m_cancelTarget = CancelTarget{*m_connection->backendKey(), m_connection->tlsOptions()};
        else
            m_cancelTarget.reset();
    }
    followServerParameters();
}

void PostgresSession::followServerParameters()
{
    m_backslashEscapes.store(m_connection->standardStringsOff());
}

SQLDialect PostgresSession::dialect() const
{
    return SQLDialect(SQLFlavor::postgresql, m_backslashEscapes.load());
}

void PostgresSession::loadTypeNames()
{
    if (!m_typeNames.empty())
        return;
    auto results = m_connection->simpleQuery("SELECT oid, pg_catalog.format_type(oid, NULL) FROM "
                                             "pg_catalog.pg_type",
                                             std::nullopt, PGConnection::Cells::text);
    if (!results || results->empty())
        return;
    for (const ResultRow &row : results->back().rows) {
        if (row.size() < 2 || row[0].isNull() || row[1].isNull())
            continue;
        if (auto oid = pg::parseUInt32(row[0].payload()))
            m_typeNames[*oid] = std::string(row[1].payload());
    }
}

SessionResult<QueryResult> PostgresSession::statementResult(std::vector<PGConnection::RawResult> &results,
                                                            std::string_view statement,
                                                            std::chrono::nanoseconds duration) const
{
    SessionResult<QueryResult> outcome;
    QueryResult &result = *outcome;
    result.statement = statement;
    result.messages = m_notices;
    result.duration = duration;
    auto shown = std::find_if(results.rbegin(), results.rend(),
                              [](const PGConnection::RawResult &raw) { return raw.hasRowDescription; });
    if (shown == results.rend()) {
        if (results.empty())
            return outcome;
        shown = results.rbegin();
    }
    PGConnection::RawResult &raw = *shown;
    result.columns.reserve(raw.columns.size());
    for (PGConnection::Column &column : raw.columns)
        result.columns.push_back(resultColumn(column, std::move(column.name)));
    result.rows = std::move(raw.rows);
    result.rows.limitWidth(result.columns.size());
    result.affectedRows = raw.hasRowDescription ? std::nullopt : affectedRows(raw.commandTag);
    result.commandTag = std::move(raw.commandTag);
    result.isTruncated = raw.truncated;
    return outcome;
}

ResultColumn PostgresSession::resultColumn(const PGConnection::Column &column) const
{
    return resultColumn(column, column.name);
}

ResultColumn PostgresSession::resultColumn(const PGConnection::Column &column, std::string name) const
{
    ResultColumn out;
    out.name = std::move(name);
    if (auto it = m_typeNames.find(column.typeOID); it != m_typeNames.end())
        out.typeName = it->second;
    out.isNumeric = pg::isNumericType(column.typeOID);
    if (column.table != 0)
        out.originID = ColumnOriginID{column.table, column.attribute};
    return out;
}

std::string PostgresSession::serverVersion()
{
    std::lock_guard lock(m_operationMutex);
    auto fromParameter = [&]() {
        auto version = m_connection->parameter("server_version");
        return version ? "PostgreSQL " + *version : std::string("PostgreSQL");
    };
    if (m_parameters.engine == DatabaseEngine::postgresql)
        return fromParameter();
    auto rows = catalogRows("SELECT pg_catalog.version()");
    if (!rows || rows->empty() || rows->front().empty() || !rows->front().front())
        return fromParameter();
    return versionText(*rows->front().front());
}

std::string PostgresSession::versionText(const std::string &version)
{
    return version.substr(0, version.find(" ("));
}

SessionResult<void> PostgresSession::ping()
{
    return boundedPing([this] {
        auto results = m_connection->simpleQuery("SELECT 1", 1);
        followServerParameters();
        return results;
    });
}

void PostgresSession::close()
{
    closeAfterCancel([this] { m_connection->close(); });
}

SessionResult<QueryResult> PostgresSession::executeStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                             StatementStop *stop, RowSinkFeed *feed)
{
    if (auto refusal = postgresTextRefusal(sql))
        return unexpected(std::move(*refusal));
    if (stop && stop->isRequested())
        return unexpected(SessionError(statementStoppedError()));
    const auto start = Clock::now();
    if (auto ready = readyFor(ReopenCaller::statement); !ready)
        return unexpected(std::move(ready).error());
    std::shared_ptr<PGConnection> connection = m_connection;
    if (m_parameters.readOnly)
        if (auto reasserted = reassertReadOnly(*connection); !reasserted)
            return unexpected(std::move(reasserted).error());
    connection->dropNotices();
    std::optional<std::int64_t> cap;
    if (maxRows)
        cap = static_cast<std::int64_t>(std::min<std::size_t>(*maxRows, INT64_MAX));
    const AttachedStop attached = attachStop(stop);
    const bool wasInTransaction = connection->transactionStatus() != 'I';
    bool cancelAsked = false;
    const auto feedBatch = [&](PGConnection::RawResult &raw) {
        if (!feed->columnsSent()) {
            std::vector<ResultColumn> columns;
            for (const PGConnection::Column &column : raw.columns)
                columns.push_back(resultColumn(column));
            feed->columns(columns);
        }
        feed->rows(raw.rows);
        raw.rows.clear();
        cancelAfterSinkFailure(*feed, cancelAsked,
                               [&] { return !wasInTransaction && !StatementSafety(sql, dialect()).isWrite(); });
    };
    // Made only for a feed: a statement read whole pays for no callable.
    std::optional<PGConnection::RowBatches> batches;
    if (feed)
        batches.emplace(feedBatch);
    // One round trip of the simple protocol where it does the same work: one statement (the
    // extended protocol refuses a second, which the simple one would run) without a row cap
    // (which only Execute takes) and without parameters. The extended one parses, binds and
    // describes as three more messages, which cost the server as much again for a short read.
    auto results = !cap && holdsOneStatementAtMost(sql)
                       ? connection->guardedQuery(sql, std::nullopt, PGConnection::Cells::typed, *m_cancelGuard,
                                                  batches ? &*batches : nullptr)
                       : connection->extendedQuery(sql, cap, *m_cancelGuard, batches ? &*batches : nullptr);
    const auto duration = Clock::now() - start;
    m_notices = connection->takeNotices();
    followServerParameters();
    if (restoreClientEncoding(*connection, false))
        m_notices.push_back(clientEncodingRestored);
    if (!results) {
        // Said only once: the next operation reopens without repeating it.
        if (!isServerError(results.error()) && connection->transactionStatus() != 'I')
            return unexpected(brokenTransactionError(*connection, mayEndPostgresTransaction(sql)));
        if (!isServerError(results.error()) && connection->replyLost() && StatementSafety(sql, dialect()).isWrite())
            return unexpected(SessionError(ConnectionError::network(statementOutcomeUnknownText)));
        return unexpected(sessionError(std::move(results).error()));
    }
    return statementResult(*results, sql, duration);
}

SessionResult<void> PostgresSession::reassertReadOnly(PGConnection &connection)
{
    // Before each statement of a read-only session the server's read-only mode is set again, so
    // that a statement that turned it off (set_config() in a function, say) cannot leave the next
    // one read-write: the session default outside a transaction, and inside one the transaction
    // too (going read-only is allowed at any point). A failed transaction runs nothing anyway.
    const char status = connection.transactionStatus();
    if (status == 'E')
        return {};
    const std::string_view sql = status == 'I' ? "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"
                                               : "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY; "
                                                 "SET TRANSACTION READ ONLY";
    auto done = connection.simpleQuery(sql, 0);
    followServerParameters();
    if (!done) {
        if (!isServerError(done.error()) && status != 'I')
            return unexpected(brokenTransactionError(connection, false));
        return unexpected(sessionError(std::move(done).error()));
    }
    return {};
}

void PostgresSession::cancelGeneration(std::int64_t generation)
{
    std::optional<CancelTarget> target;
    {
        std::lock_guard lock(m_cancelMutex);
        target = m_cancelTarget;
    }
    if (!target)
        return;
    std::thread([guard = m_cancelGuard, generation, endpoint = m_parameters.endpoint, target = *target]() {
        sendCancelWhileRunning(*guard, generation, [&] {
            if (!guard->claimSend(generation))
                return;
            PGConnection::cancel(endpoint, target.key, target.tls,
                                 [&] { return guard->runningGeneration() == std::optional<std::int64_t>(generation); });
            guard->finishSend();
        });
    }).detach();
}

SessionResult<void> PostgresSession::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each)
{
    const StatementSource screened =
        screenedStatements(next, [](std::string_view sql) { return postgresTextRefusal(sql); });
    const StatementTurn turn(*this);
    // A transaction lost with the old connection is told now, and the unit does not run in the new one.
    if (auto reopened = reopenIfNeeded(ReopenCaller::statement); !reopened)
        return reopened;
    std::shared_ptr<PGConnection> connection = m_connection;
    return runAtomicUnit(
        *connection, screened, each, {}, [&](std::string_view sql) { return connection->query(sql, std::nullopt); },
        [](const PGError &error) { return isServerError(error); },
        [](PGError error) { return sessionError(std::move(error)); },
        [this, &connection](std::vector<PGConnection::RawResult> &results,
                            std::string_view sql) -> SessionResult<QueryResult> {
            SessionResult<QueryResult> result = statementResult(results, sql, std::chrono::nanoseconds(0));
            // The notices this statement raised (a trigger's, a cascade's), never those of the
            // statement the session ran before the unit.
            result->messages = connection->takeNotices();
            return result;
        },
        [this, &connection] {
            followServerParameters();
            restoreClientEncoding(*connection, true);
        },
        connection->transactionStatus() != 'I');
}

bool PostgresSession::restoreClientEncoding(PGConnection &connection, bool holdsTurn)
{
    if (!connection.clientEncodingIsForeign())
        return false;
    // Texts go out and are read as UTF-8, and literals are built for it alone: the server's
    // ParameterStatus told of another encoding, which is undone at once, or the connection is
    // not used again.
    const std::string_view restore = "SET client_encoding TO 'UTF8'";
    auto done = holdsTurn ? connection.query(restore, 0) : connection.simpleQuery(restore, 0);
    if (!done || !connection.parameterIs("client_encoding", "UTF8"))
        connection.wire().poison();
    return true;
}

std::optional<bool> PostgresSession::isInTransaction()
{
    const StatementTurn turn(*this);
    return transactionIsOpen();
}

bool PostgresSession::transactionIsOpen()
{
    return m_connection->transactionStatus() != 'I';
}

SessionResult<void> PostgresSession::useDatabase(const std::string &name)
{
    const StatementTurn turn(*this);
    if (name == m_database)
        return {};
    auto connection = connect(m_parameters, name);
    if (!connection)
        return unexpected(std::move(connection).error());
    std::shared_ptr<PGConnection> previous = m_connection;
    adopt(std::move(connection).value());
    m_database = name;
    m_typeNames.clear();
    loadTypeNames();
    previous->close();
    return {};
}

SessionResult<void> PostgresSession::reopen()
{
    auto connection = connect(m_parameters, m_database);
    if (!connection)
        return unexpected(std::move(connection).error());
    adopt(std::move(connection).value());
    loadTypeNames();
    return {};
}

bool PostgresSession::takeLostTransaction()
{
    if (m_connection->transactionStatus() == 'I')
        return false;
    m_connection->forgetTransaction();
    return true;
}

SessionResult<std::vector<PostgresSession::CatalogRow>> PostgresSession::catalogRowsOnce(const std::string &sql)
{
    if (auto ready = readyFor(); !ready)
        return unexpected(std::move(ready).error());
    std::shared_ptr<PGConnection> connection = m_connection;
    auto results = boundedCatalogRead(
        *connection,
        [&] { return connection->guardedQuery(sql, std::nullopt, PGConnection::Cells::text, *m_cancelGuard); },
        [this] { followServerParameters(); });
    if (!results)
        return unexpected(std::move(results).error());
    return lastResultRows(*results, [](const DBValue &value) {
        return value.isNull() ? std::nullopt : std::optional<std::string>(value.payload());
    });
}

SessionResult<std::vector<PostgresSession::CatalogRow>> PostgresSession::catalogRows(const std::string &sql)
{
    return onceMoreUnlessDatabaseError([&] { return catalogRowsOnce(sql); });
}

SessionResult<std::vector<std::vector<PostgresSession::CatalogRow>>>
PostgresSession::catalogRowsTogetherOnce(const std::vector<PGConnection::PipelinedStatement> &statements)
{
    if (auto ready = readyFor(); !ready)
        return unexpected(std::move(ready).error());
    std::shared_ptr<PGConnection> connection = m_connection;
    auto results = boundedCatalogRead(
        *connection,
        [&]() -> PGResult<std::vector<std::vector<PGConnection::RawResult>>> {
            // One fails them all: they run as one transaction, answered at once.
            std::vector<PGConnection::PipelinedStatement> together = statements;
            for (std::size_t i = 0; i < together.size(); ++i)
                together[i].sharesTransaction = i + 1 < together.size();
            auto outcomes = connection->pipelinedQueries(together, {}, *m_cancelGuard);
            const auto mixedUp = [](const PGResult<std::vector<PGConnection::RawResult>> &outcome) {
                return !outcome && PGConnection::isNamedStatementMixUp(outcome.error());
            };
            if (outcomes && std::any_of(outcomes->begin(), outcomes->end(), mixedUp)) {
                connection->refuseNamedStatements();
                outcomes = connection->pipelinedQueries(std::move(together), {}, *m_cancelGuard);
            }
            if (!outcomes)
                return unexpected(std::move(outcomes).error());
            std::vector<std::vector<PGConnection::RawResult>> each;
            each.reserve(outcomes->size());
            for (auto &outcome : *outcomes) {
                if (!outcome)
                    return unexpected(std::move(outcome).error());
                each.push_back(std::move(outcome).value());
            }
            return each;
        },
        [this] { followServerParameters(); });
    if (!results)
        return unexpected(std::move(results).error());
    std::vector<std::vector<CatalogRow>> rows;
    rows.reserve(results->size());
    for (const auto &statement : *results)
        rows.push_back(catalogRowsOf(statement));
    return rows;
}

std::vector<PostgresSession::CatalogRow>
PostgresSession::catalogRowsOf(const std::vector<PGConnection::RawResult> &results)
{
    return lastResultRows(results, [](const DBValue &value) {
        return value.isNull() ? std::nullopt : std::optional<std::string>(value.payload());
    });
}

FirstTableRead PostgresSession::firstTableRead(const DBObjectRef &ref, const FirstTableReadPlan &plan,
                                               StatementStop &stop)
{
    std::unique_lock lock(m_operationMutex);
    // The server's read-only mode is set again before each statement of a read-only session, and
    // statements sent together inside a transaction would share its fate: one after the other.
    const auto oneAfterTheOther = [&] {
        if (lock.owns_lock())
            lock.unlock();
        return SQLSession::firstTableRead(ref, plan, stop);
    };
    if (!isTableLike(ref.kind) || m_parameters.readOnly || stop.isRequested())
        return oneAfterTheOther();
    // The page is the user's statement: a transaction lost with a dead connection is told to it,
    // once, after the structure was read, as when they are read one after the other.
    if (auto ready = readyFor(ReopenCaller::statement); !ready) {
        FirstTableRead read;
        read.structure = structureLocked(ref);
        read.pageSQL = plan.pageStatement(read.structure ? &*read.structure : nullptr);
        read.refusal = plan.refusal(read.pageSQL);
        if (!read.refusal)
            read.page = unexpected(std::move(ready).error());
        return read;
    }
    std::shared_ptr<PGConnection> connection = m_connection;
    if (connection->transactionStatus() != 'I')
        return oneAfterTheOther();

    using Statement = PGConnection::PipelinedStatement;
    std::vector<Statement> statements = structureStatements(StructureTarget::named, dialect().qualifiedName(ref));
    // The columns and the indexes, which the page's order needs, come in one transaction and one
    // reply; the foreign keys follow in their own.
    statements[0].sharesTransaction = true;
    FirstTableRead read;
    std::optional<SessionError> textRefusal;
    bool pageSent = false;
    bool boundEnded = false;
    bool timedOut = false;
    std::optional<Clock::time_point> pageStart, pageEnd;
    const auto structureOf = [](const std::vector<CatalogRow> &columns, const std::vector<CatalogRow> &indexes,
                                const std::vector<CatalogRow> &foreignKeys) {
        std::map<std::string, TableStructure> found = structuresFrom(columns, indexes, foreignKeys);
        return found.empty() ? TableStructure{} : std::move(found.begin()->second);
    };
    // Whether a page read asks for the estimate: it is full enough or cut by its bytes.
    const auto wantsEstimate = [&](const SessionResult<QueryResult> &page) {
        return plan.estimateFrom && page && pageWantsEstimate(*page, *plan.estimateFrom);
    };
    // The estimate a page that asks for it has; absent inside when its read failed or the engine
    // had none.
    const auto estimateFor =
        [&](bool wanted, const PGConnection::StatementOutcomes &each) -> std::optional<std::optional<std::int64_t>> {
        if (!wanted)
            return std::nullopt;
        return each.size() > 4 && each[4] ? estimateFrom(catalogRowsOf(*each[4])) : std::nullopt;
    };
    // The page's rows are kept as they arrive within the plan's bounds, as readPageStoppable()
    // keeps them: past the bytes the rest of the page is read and dropped (its rows are capped),
    // so that the statements behind it still answer.
    BoundedRows pageRows(plan.maxRows.value_or(SIZE_MAX), plan.pageBytes);
    RowSinkFeed pageFeed(pageRows);
    const PGConnection::RowBatches pageBatches = [&](PGConnection::RawResult &raw) {
        if (!pageFeed.columnsSent()) {
            std::vector<ResultColumn> columns;
            for (const PGConnection::Column &column : raw.columns)
                columns.push_back(resultColumn(column));
            pageFeed.columns(columns);
        }
        pageFeed.rows(raw.rows);
        raw.rows.clear();
    };
    const auto pageOf = [&](PGResult<std::vector<PGConnection::RawResult>> &outcome) {
        // Here the page is read on past its bound to its row cap, so a failure is the read's own
        // (a stop, a timeout, a lost connection), never the cut: it must not pass as a cut page.
        if (!outcome)
            return SessionResult<QueryResult>(unexpected(sessionError(outcome.error())));
        return pageRows.kept(std::move(*statementResult(*outcome, read.pageSQL, *pageEnd - *pageStart)), read.pageSQL);
    };
    // A page read to its end, after a structure read whole that gives the statement sent, goes to
    // the tab while the estimate is still on its way: unless the server told something meanwhile
    // (notices or a changed encoding, which the page would have to carry).
    bool delivered = false;
    bool deliveredWantsEstimate = false;
    const auto deliverAhead = [&](PGConnection::StatementOutcomes &outcomes) {
        if (!plan.pageRead || !plan.estimateFrom || !pageSent || outcomes.size() != 4 || !outcomes[0] || !outcomes[1] ||
            !outcomes[2] || !outcomes[3] || !connection->notices().empty() ||
            !connection->parameterIs("client_encoding", "UTF8"))
            return;
        TableStructure whole =
            structureOf(catalogRowsOf(*outcomes[0]), catalogRowsOf(*outcomes[1]), catalogRowsOf(*outcomes[2]));
        if (plan.pageStatement(&whole) != read.pageSQL)
            return;
        m_notices.clear();
        FirstTableRead ahead;
        ahead.structure = std::move(whole);
        ahead.pageSQL = read.pageSQL;
        ahead.page = pageOf(outcomes[3]);
        deliveredWantsEstimate = wantsEstimate(*ahead.page);
        delivered = true;
        plan.pageRead(std::move(ahead));
    };
    // The page's order needs the columns and the indexes alone: it goes out (with the estimate
    // behind it) while the server still reads the foreign keys.
    const PGConnection::PipelineFollowUp followUp =
        [&](std::size_t index, PGConnection::StatementOutcomes &outcomes) -> std::vector<Statement> {
        if (index == 2) {
            boundEnded = true;
            timedOut = endCatalogBound(*connection);
        }
        if (index == 3) {
            pageEnd = Clock::now();
            deliverAhead(outcomes);
        }
        if (index != 1)
            return {};
        std::optional<TableStructure> known;
        if (outcomes[0] && outcomes[1])
            known = structureOf(catalogRowsOf(*outcomes[0]), catalogRowsOf(*outcomes[1]), {});
        read.pageSQL = plan.pageStatement(known ? &*known : nullptr);
        read.refusal = plan.refusal(read.pageSQL);
        if (read.refusal)
            return {};
        if ((textRefusal = postgresTextRefusal(read.pageSQL)))
            return {};
        pageSent = true;
        pageStart = Clock::now();
        std::vector<Statement> more{{read.pageSQL, PGConnection::Cells::typed,
                                     plan.maxRows ? std::optional<std::int64_t>(static_cast<std::int64_t>(
                                                        std::min<std::size_t>(*plan.maxRows, INT64_MAX)))
                                                  : std::nullopt}};
        more.front().batches = &pageBatches;
        if (plan.estimateFrom)
            more.push_back({estimateStatement(ref), PGConnection::Cells::text, std::nullopt});
        return more;
    };
    (void)connection->takeNotices();
    std::optional<PGResult<PGConnection::StatementOutcomes>> outcomes;
    {
        const AttachedStop attached = attachStop(&stop);
        beginCatalogBound(*connection);
        outcomes = connection->pipelinedQueries(std::move(statements), followUp, *m_cancelGuard);
    }
    if (!boundEnded)
        timedOut = endCatalogBound(*connection);
    m_notices = connection->takeNotices();
    followServerParameters();
    if (restoreClientEncoding(*connection, false))
        m_notices.push_back(clientEncodingRestored);
    if (delivered) {
        FirstTableRead rest;
        rest.pageDelivered = true;
        if (*outcomes)
            rest.estimate = estimateFor(deliveredWantsEstimate, **outcomes);
        return rest;
    }
    if (!*outcomes) {
        // A link that failed before the page went out may have died unseen: the reads are made
        // again one after the other, on a connection opened anew.
        if (!pageSent)
            return oneAfterTheOther();
        SessionError failure = sessionError(std::move(*outcomes).error());
        read.structure = unexpected(failure);
        read.page = unexpected(std::move(failure));
        return read;
    }
    PGConnection::StatementOutcomes &each = **outcomes;
    // Named statements mixed up on the way (a pool in between) are not used again, and the reads
    // are made again one after the other.
    if (std::any_of(each.begin(), each.begin() + 3, [](const PGResult<std::vector<PGConnection::RawResult>> &outcome) {
            return !outcome && PGConnection::isNamedStatementMixUp(outcome.error());
        })) {
        connection->refuseNamedStatements();
        return oneAfterTheOther();
    }
    // The first catalogue read that failed fails the structure, as a read of it alone would.
    std::optional<SessionError> structureFailure;
    for (std::size_t i = 0; i < 3 && !structureFailure; ++i)
        if (!each[i])
            structureFailure = catalogReadError(each[i].error(), timedOut);
    if (structureFailure)
        read.structure = unexpected(std::move(*structureFailure));
    else
        read.structure = structureOf(catalogRowsOf(*each[0]), catalogRowsOf(*each[1]), catalogRowsOf(*each[2]));
    // What the whole structure gives is the page statement; where it differs from the one sent
    // (the foreign keys' read failed), the page is read again with it.
    const std::string wanted = plan.pageStatement(read.structure ? &*read.structure : nullptr);
    if (wanted != read.pageSQL) {
        lock.unlock();
        read.pageSQL = wanted;
        read.refusal = plan.refusal(wanted);
        read.page.reset();
        if (read.refusal)
            return read;
        read.page = readPageStoppable(wanted, plan.maxRows, stop, false, plan.pageBytes);
        if (wantsEstimate(*read.page))
            read.estimate = estimatedRowCount(ref);
        return read;
    }
    if (read.refusal)
        return read;
    if (textRefusal) {
        read.page = unexpected(std::move(*textRefusal));
        return read;
    }
    read.page = pageOf(each[3]);
    read.estimate = estimateFor(wantsEstimate(*read.page), each);
    return read;
}

SessionResult<std::vector<std::vector<PostgresSession::CatalogRow>>>
PostgresSession::catalogRowsTogether(const std::vector<PGConnection::PipelinedStatement> &statements)
{
    return onceMoreUnlessDatabaseError([&] { return catalogRowsTogetherOnce(statements); });
}

} // namespace pelmar
