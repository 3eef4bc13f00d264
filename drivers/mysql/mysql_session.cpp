// MySQLSession: opening and set-up, statements and their results, cancel, transactions,
// switching database, ping, close and reopen.
#include "drivers/mysql/mysql_session.h"

#include <cctype>
#include <thread>

#include "core/base/ascii.h"
#include "core/safety/statement_safety.h"
#include "core/session/transaction_runner.h"
#include "drivers/connect/atomic_unit.h"
#include "drivers/connect/broken_transaction.h"
#include "drivers/connect/catalog_rows.h"
#include "drivers/connect/driver_session_error.h"
#include "drivers/connect/network_errors.h"
#include "drivers/connect/statement_text.h"

namespace pelmar {

namespace {

std::optional<std::string> cellText(const DBValue &value)
{
    if (value.isNull())
        return std::nullopt;
    if (value.isBytes())
        return mysql::utf8Text(value.bytesValue());
    return std::string(value.payload());
}

std::optional<std::int64_t> signedDecimal(const std::optional<std::string> &text)
{
    if (!text || text->empty())
        return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if ((*text)[0] == '+' || (*text)[0] == '-') {
        negative = (*text)[0] == '-';
        i = 1;
    }
    if (i == text->size())
        return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (std::uint64_t(INT64_MAX) + 1 - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (!negative && value > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return negative ? std::int64_t(0 - value) : std::int64_t(value);
}

// The result a statement shows: the last one with columns, else the last one, else an empty one.
MySQLConnection::RawResult chooseResult(std::vector<MySQLConnection::RawResult> &results)
{
    for (auto it = results.rbegin(); it != results.rend(); ++it)
        if (!it->columns.empty())
            return std::move(*it);
    if (!results.empty())
        return std::move(results.back());
    return {};
}

void replaceAll(std::string &text, std::string_view what)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

// Whether a statement may change the rules literals are built by (character sets, sql_mode,
// the session's tracking of them): it holds SET (SET NAMES, SET sql_mode, SET STATEMENT …, a
// compound block's SET), CHARSET, CALL or EXECUTE (a prepared or immediate text can hide a SET) as
// a word anywhere, executable comments, strings and names included. Stored functions and
// triggers run under their own saved character sets and sql_mode and put the caller's back;
// what a procedure leaves changed is caught by CALL. Any other statement leaves the rules as they
// were, so they are not read again after it.
bool mayChangeSessionRules(std::string_view sql)
{
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    std::size_t i = 0;
    while (i < sql.size()) {
        if (!letter(sql[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < sql.size() && (letter(sql[i]) || (sql[i] >= '0' && sql[i] <= '9')))
            ++i;
        const std::string_view word = sql.substr(start, i - start);
        for (std::string_view keyword : {"SET", "CHARSET", "CALL", "EXECUTE"})
            if (asciiEqualsIgnoringCase(word, keyword))
                return true;
    }
    return false;
}

const char *const characterSetRestored =
    "Il set di caratteri della connessione è stato riportato a utf8mb4: Pelmar invia e legge i testi solo in "
    "UTF-8.";

// The server reports a change of the connection's character sets only for the variables it
// tracks: they are added to the session's list when it lacks them.
MySQLResult<void> trackCharacterSets(MySQLConnection &connection)
{
    auto results = connection.query("SELECT @@SESSION.session_track_system_variables", 1);
    if (!results)
        return unexpected(std::move(results).error());
    std::string list;
    if (!results->empty() && !results->back().rows.empty() && !results->back().rows.front().empty())
        list = cellText(results->back().rows.front()[0]).value_or(std::string());
    if (list == "*")
        return {};
    // The list is the server's text; a quote or backslash in it could not come from variable names.
    if (list.find_first_of("'\\") != std::string::npos)
        return {};
    std::string wanted = list;
    for (const char *name : {"character_set_client", "character_set_connection", "character_set_results"})
        if (("," + list + ",").find(std::string(",") + name + ",") == std::string::npos)
            wanted += (wanted.empty() ? "" : ",") + std::string(name);
    if (wanted == list)
        return {};
    auto set = connection.query("SET SESSION session_track_system_variables = '" + wanted + "'", std::nullopt);
    if (!set)
        return unexpected(std::move(set).error());
    return {};
}

} // namespace

// The rows of SHOW WARNINGS as lines: level, code and message.
std::vector<std::string> MySQLSession::warningLines(const RawResult &warnings)
{
    std::vector<std::string> lines;
    for (const ResultRow &row : warnings.rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                line += ' ';
            line += cellText(row[i]).value_or(std::string());
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

SessionError MySQLSession::sessionError(MySQLError error)
{
    return driverSessionError(error);
}

MySQLResult<MySQLSession::SetUp> MySQLSession::setUp(MySQLConnection &connection, bool readOnly)
{
    if (readOnly)
        if (auto done = connection.query("SET SESSION TRANSACTION READ ONLY", std::nullopt); !done)
            return unexpected(std::move(done).error());
    auto results =
        connection.query("SELECT @@SESSION.sql_mode, DATABASE(), @@max_allowed_packet, @@character_set_client", 1);
    if (!results)
        return unexpected(std::move(results).error());
    CatalogRow row;
    if (!results->empty() && !results->back().rows.empty())
        for (const DBValue &value : results->back().rows.front())
            row.push_back(cellText(value));
    auto cell = [&](std::size_t i) { return i < row.size() ? row[i] : std::nullopt; };
    connection.setMaxAllowedPacket(signedDecimal(cell(2)));
    if (cell(3) != std::optional<std::string>("utf8mb4"))
        if (auto done = connection.query("SET NAMES utf8mb4", std::nullopt); !done)
            return unexpected(std::move(done).error());
    if (connection.tracksSessionState())
        if (auto tracked = trackCharacterSets(connection); !tracked)
            return unexpected(std::move(tracked).error());
    (void)connection.takeCharsetChange();
    return SetUp{cell(0).value_or(std::string()), cell(1)};
}

SessionResult<std::unique_ptr<MySQLConnection>> MySQLSession::connect(const ConnectParameters &parameters,
                                                                      const std::string &database,
                                                                      const MySQLAuthOptions &options, SetUp *setUpOut)
{
    return openConnection(parameters.endpoint, [&](MySQLConnection &connection) -> MySQLResult<void> {
        if (MySQLResult<void> loggedIn = connection.handshake(parameters, database, options); !loggedIn)
            return loggedIn;
        auto prepared = setUp(connection, parameters.readOnly);
        if (!prepared)
            return unexpected(std::move(prepared).error());
        if (setUpOut)
            *setUpOut = std::move(prepared).value();
        return {};
    });
}

SessionResult<std::shared_ptr<MySQLSession>> MySQLSession::open(const ConnectParameters &parameters,
                                                                const MySQLAuthOptions &options)
{
    SetUp prepared;
    auto connection = connect(parameters, parameters.database, options, &prepared);
    if (!connection)
        return unexpected(std::move(connection).error());
    const bool backslashEscapes = !hasMode(prepared.sqlMode, "NO_BACKSLASH_ESCAPES");
    auto session = std::make_shared<MySQLSession>(parameters, options, std::move(connection).value(),
                                                  prepared.database.value_or(parameters.database), backslashEscapes);
    session->m_ansiQuotes.store(hasMode(prepared.sqlMode, "ANSI_QUOTES"));
    return session;
}

bool MySQLSession::hasMode(std::string_view sqlMode, std::string_view mode)
{
    while (!sqlMode.empty()) {
        const std::size_t comma = sqlMode.find(',');
        if (sqlMode.substr(0, comma) == mode)
            return true;
        sqlMode = comma == std::string_view::npos ? std::string_view() : sqlMode.substr(comma + 1);
    }
    return false;
}

std::optional<long> MySQLSession::versionNumber(const std::string &version)
{
    std::string_view text = version;
    // MariaDB announces itself to old clients as "5.5.5-" followed by its own version.
    if (text.starts_with("5.5.5-"))
        text.remove_prefix(6);
    long parts[3] = {0, 0, 0};
    std::size_t part = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + (c - '0');
            if (parts[part] > 99 && part > 0)
                return std::nullopt;
            digits = true;
        } else if (c == '.' && digits && part < 2) {
            ++part;
            digits = false;
        } else {
            break;
        }
    }
    if (part != 2 || !digits)
        return std::nullopt;
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

MySQLSession::MySQLSession(ConnectParameters parameters, MySQLAuthOptions options,
                           std::unique_ptr<MySQLConnection> connection, std::string database, bool backslashEscapes)
    : WireSQLSession(std::move(parameters), std::move(database)), m_options(std::move(options)),
      m_backslashEscapes(backslashEscapes)
{
    m_engine = connection->isMariaDB() ? DatabaseEngine::mariadb : DatabaseEngine::mysql;
    adopt(std::move(connection));
}

MySQLSession::~MySQLSession() = default;

void MySQLSession::adopt(std::unique_ptr<MySQLConnection> connection)
{
    m_runningConnectionID.store(connection->connectionID());
    m_versionNumber.store(versionNumber(connection->serverVersion()).value_or(0));
    setConnection(std::move(connection));
}

void MySQLSession::followStatus()
{
    m_backslashEscapes.store(!(m_connection->serverStatus() & mysql::statusNoBackslashEscapes));
}

SQLDialect MySQLSession::dialect() const
{
    SQLDialect dialect(SQLFlavor::mysql, m_backslashEscapes.load());
    dialect.ansiQuotes = m_ansiQuotes.load();
    if (const long version = m_versionNumber.load(); version > 0)
        dialect.serverVersion = version;
    dialect.isMariaDB = m_engine == DatabaseEngine::mariadb;
    return dialect;
}

std::string MySQLSession::versionText(bool isMariaDB, const std::string &version)
{
    if (!isMariaDB)
        return "MySQL " + version;
    std::string text = version;
    replaceAll(text, "5.5.5-");
    replaceAll(text, "-MariaDB");
    return "MariaDB " + text;
}

std::string MySQLSession::serverVersion()
{
    std::lock_guard lock(m_operationMutex);
    return versionText(m_connection->isMariaDB(), m_connection->serverVersion());
}

namespace {

ResultColumn resultColumn(const mysql::Column &column)
{
    ResultColumn out;
    out.typeName = std::string(mysql::typeName(column.type, column.charset));
    out.isNumeric = mysql::isNumericType(column.type);
    if (!column.originalTable.empty() && !column.originalName.empty())
        out.origin = ColumnOrigin{column.schema.empty() ? std::nullopt : std::optional(column.schema),
                                  column.originalTable, column.originalName};
    out.name = column.name;
    return out;
}

} // namespace

QueryResult MySQLSession::makeResult(RawResult &&raw, std::string statement, std::chrono::nanoseconds duration,
                                     std::vector<std::string> messages)
{
    QueryResult result;
    result.statement = std::move(statement);
    result.columns.reserve(raw.columns.size());
    for (const mysql::Column &column : raw.columns)
        result.columns.push_back(resultColumn(column));
    // Every row has one cell per column: parseRow reads exactly that many.
    result.rows = std::move(raw.rows);
    if (result.columns.empty()) {
        // A count beyond the signed range is shown as the largest one the result can hold.
        if (raw.affectedRows)
            result.affectedRows = std::int64_t(std::min<std::uint64_t>(*raw.affectedRows, INT64_MAX));
        result.commandTag = "OK";
    }
    result.messages = std::move(messages);
    result.duration = duration;
    result.isTruncated = raw.truncated;
    return result;
}

SessionResult<QueryResult> MySQLSession::executeStatement(std::string_view sql, std::optional<std::size_t> maxRows,
                                                          StatementStop *stop, RowSinkFeed *feed)
{
    if (stop && stop->isRequested())
        return unexpected(SessionError(statementStoppedError()));
    const auto start = Clock::now();
    if (auto ready = readyFor(ReopenCaller::statement); !ready)
        return unexpected(std::move(ready).error());
    std::shared_ptr<MySQLConnection> connection = m_connection;
    if (auto fits = connection->checkPacketSize(sql); !fits)
        return unexpected(sessionError(std::move(fits).error()));
    // Any statement may set the session's own mode (SET, a routine, a prepared text).
    forgetSessionMode();
    // A change reported with an error of an earlier statement is undone before this one is sent.
    (void)restoreCharacterSet(*connection, false);
    const bool wasInTransaction = connection->serverStatus() & mysql::statusInTransaction;
    const AttachedStop attached = attachStop(stop);
    // Fed, each row set's rows go on in batches as they are read; a further row set (a
    // procedure's) starts with its own columns.
    std::optional<std::size_t> fedSet;
    bool cancelAsked = false;
    const MySQLConnection::RowBatches batches = [&](RawResult &raw, std::size_t index) {
        if (fedSet != index) {
            std::vector<ResultColumn> columns;
            columns.reserve(raw.columns.size());
            for (const mysql::Column &column : raw.columns)
                columns.push_back(resultColumn(column));
            if (fedSet)
                feed->nextRowSet(columns);
            else
                feed->columns(columns);
            fedSet = index;
        }
        feed->rows(raw.rows);
        raw.rows.clear();
        cancelAfterSinkFailure(*feed, cancelAsked,
                               [&] { return !wasInTransaction && !StatementSafety(sql, dialect()).isWrite(); });
    };
    auto execution = connection->sharedWire()->request([&]() -> MySQLResult<MySQLConnection::Execution> {
        // A read-only session sets the server's read-only mode again before each statement, so
        // that a statement that turned it off (a stored routine, say) cannot open the next
        // transaction read-write. The transaction already open keeps the mode it began with.
        if (m_parameters.readOnly)
            if (auto reasserted = connection->runQuery("SET SESSION TRANSACTION READ ONLY", std::nullopt); !reasserted)
                return unexpected(std::move(reasserted).error());
        return connection->execute(sql, maxRows, *m_cancelGuard, feed ? &batches : nullptr);
    });
    followStatus();
    // A change the server's tracking reported is undone even after a statement that cannot
    // have made it knowingly.
    const bool restored =
        mayChangeSessionRules(sql) ? verifyRules(*connection) : restoreCharacterSet(*connection, false);
    if (!execution) {
        // Said now rather than letting the next statement run in autocommit as if nothing happened.
        if (!isServerError(execution.error()) && wasInTransaction)
            return unexpected(brokenTransactionError(*connection, mayEndMySQLTransaction(sql)));
        if (!isServerError(execution.error()) && connection->requestSent() && StatementSafety(sql, dialect()).isWrite())
            return unexpected(SessionError(ConnectionError::network(statementOutcomeUnknownText)));
        return unexpected(sessionError(std::move(execution).error()));
    }
    const auto duration = Clock::now() - start;
    if (execution->database)
        m_database = *execution->database;
    RawResult chosen = chooseResult(execution->results);
    std::vector<std::string> messages;
    if (execution->warnings)
        messages = warningLines(*execution->warnings);
    if (chosen.info && !chosen.info->empty())
        messages.insert(messages.begin(), *chosen.info);
    if (restored)
        messages.push_back(characterSetRestored);
    return makeResult(std::move(chosen), std::string(sql), duration, std::move(messages));
}

SessionResult<bool> MySQLSession::sessionModeIsReadOnly()
{
    // MariaDB names the mode tx_read_only (and transaction_read_only too from 11.1 on), MySQL 8
    // transaction_read_only alone.
    auto shown = executeStatement(
        "SHOW SESSION VARIABLES WHERE Variable_name IN ('transaction_read_only', 'tx_read_only')", std::nullopt, nullptr,
        nullptr);
    if (!shown)
        return unexpected(std::move(shown).error());
    for (const auto &row : shown->rows)
        if (row.size() > 1 && asciiUppercased(row[1].stringValue().value_or(std::string())) == "ON")
            return true;
    return false;
}

void MySQLSession::cancelGeneration(std::int64_t generation)
{
    const std::uint32_t connectionID = m_runningConnectionID.load();
    std::thread([guard = m_cancelGuard, generation, parameters = m_parameters, options = m_options, connectionID]() {
        sendCancelWhileRunning(*guard, generation, [&] {
            auto opened = WireConnection::open(parameters.endpoint, connectTimeout);
            if (!opened)
                return;
            MySQLConnection side(std::shared_ptr<WireConnection>(std::move(opened).value()));
            WireConnection &wire = side.wire();
            wire.setDeadline(Clock::now() + MySQLConnection::loginTimeout);
            if (side.handshake(parameters, "", options)) {
                if (guard->claimSend(generation)) {
                    (void)side.query("KILL QUERY " + std::to_string(connectionID), std::nullopt);
                    guard->finishSend();
                }
                wire.acquireTurn();
                if (wire.isUsable())
                    (void)side.quit();
                wire.close();
                wire.releaseTurn();
                return;
            }
            wire.close();
        });
    }).detach();
}

bool MySQLSession::restoreCharacterSet(MySQLConnection &connection, bool holdsTurn, bool known)
{
    if (!connection.takeCharsetChange() && !known)
        return false;
    // Texts go out and are read as UTF-8, and literals are built for utf8mb4 alone: in another
    // character set (gbk) a value could end its literal early. Back to utf8mb4 at once, or the
    // connection is not used again.
    const std::string_view restore = "SET NAMES utf8mb4";
    auto done = holdsTurn ? connection.runQuery(restore, std::nullopt) : connection.query(restore, std::nullopt);
    if (!done || connection.takeCharsetChange())
        connection.wire().poison();
    return true;
}

SessionResult<void> MySQLSession::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each)
{
    const StatementTurn turn(*this);
    // A transaction lost with the old connection is told now, and the unit does not run in the new one.
    if (auto reopened = reopenIfNeeded(ReopenCaller::statement); !reopened)
        return reopened;
    std::shared_ptr<MySQLConnection> connection = m_connection;
    forgetSessionMode();
    const StatementSource screened =
        screenedStatements(next, [&connection](std::string_view sql) -> std::optional<SessionError> {
            if (auto fits = connection->checkPacketSize(sql); !fits)
                return sessionError(std::move(fits).error());
            return std::nullopt;
        });
    // The program's own writes (staged edits, imports, structure changes) run in a strict session
    // mode, so that a value the column cannot hold fails the unit instead of being cut with a
    // warning; the session's mode comes back afterwards. Each statement's warnings travel in its
    // result's messages, where the unit's check and its caller read them.
    std::optional<std::string> savedMode;
    bool modeSet = false;
    std::vector<std::string> warnings;
    const auto query = [&](std::string_view sql) -> MySQLResult<std::vector<RawResult>> {
        if (!modeSet) {
            modeSet = true;
            auto mode = connection->runQuery("SELECT @@SESSION.sql_mode", 1);
            if (!mode)
                return unexpected(std::move(mode).error());
            if (!mode->empty() && !mode->back().rows.empty() && !mode->back().rows.front().empty())
                savedMode = cellText(mode->back().rows.front()[0]).value_or(std::string());
            if (savedMode && !hasMode(*savedMode, "STRICT_ALL_TABLES")) {
                const std::string strict = savedMode->empty() ? "STRICT_ALL_TABLES" : *savedMode + ",STRICT_ALL_TABLES";
                if (auto set =
                        connection->runQuery("SET SESSION sql_mode = " + dialect().quoteLiteral(strict), std::nullopt);
                    !set)
                    return unexpected(std::move(set).error());
            } else {
                savedMode.reset(); // already strict: nothing to restore
            }
        }
        warnings.clear();
        auto results = connection->runQuery(sql, std::nullopt);
        if (results && !results->empty() && results->back().warnings != 0)
            if (auto shown = connection->runQuery("SHOW WARNINGS", warningsShown); shown && !shown->empty())
                warnings = warningLines(shown->back());
        return results;
    };
    return runAtomicUnit(
        *connection, screened, each, {"START TRANSACTION", "COMMIT", "ROLLBACK"}, query,
        [](const MySQLError &error) { return isServerError(error); },
        [](MySQLError error) { return sessionError(std::move(error)); },
        [&warnings](std::vector<RawResult> &results, std::string_view sql) -> SessionResult<QueryResult> {
            return makeResult(chooseResult(results), std::string(sql), std::chrono::nanoseconds(0),
                              std::exchange(warnings, {}));
        },
        [this, &connection, &savedMode] {
            if (savedMode && connection->wire().isUsable())
                (void)connection->runQuery("SET SESSION sql_mode = " + dialect().quoteLiteral(*savedMode),
                                           std::nullopt);
            followStatus();
            restoreCharacterSet(*connection, true);
        },
        (connection->serverStatus() & mysql::statusInTransaction) != 0);
}

std::optional<bool> MySQLSession::isInTransaction()
{
    const StatementTurn turn(*this);
    return transactionIsOpen();
}

bool MySQLSession::transactionIsOpen()
{
    return (m_connection->serverStatus() & mysql::statusInTransaction) != 0;
}

SessionResult<void> MySQLSession::useDatabase(const std::string &name)
{
    const StatementTurn turn(*this);
    if (auto reopened = reopenIfNeeded(); !reopened)
        return reopened;
    auto done = m_connection->command(mysql::commandInitDB, name);
    followStatus();
    if (!done)
        return unexpected(sessionError(std::move(done).error()));
    m_database = name;
    return {};
}

SessionResult<void> MySQLSession::ping()
{
    return boundedPing([this] { return m_connection->command(mysql::commandPing, ""); });
}

void MySQLSession::close()
{
    closeAfterCancel([this] {
        WireConnection &wire = m_connection->wire();
        wire.acquireTurn();
        if (wire.isUsable())
            (void)m_connection->quit();
        wire.close();
        wire.releaseTurn();
    });
}

bool MySQLSession::verifyRules(MySQLConnection &connection)
{
    if (!connection.wire().isUsable())
        return false;
    // Asked after every statement of the user that may change them: session tracking reports a
    // change only while the user's own SQL leaves it on, and turning it off is itself not reported.
    auto results = connection.query("SELECT @@character_set_client, @@character_set_connection, "
                                    "@@character_set_results, @@SESSION.sql_mode, "
                                    "@@SESSION.session_track_system_variables",
                                    1);
    followStatus();
    if (!results || results->empty() || results->back().rows.empty() || results->back().rows.front().size() < 5) {
        // Rules that cannot be read are not guessed: the connection is not used again.
        connection.wire().poison();
        return false;
    }
    const ResultRow row = results->back().rows.front();
    bool restored = false;
    for (std::size_t i = 0; i < 3; ++i)
        if (cellText(row[i]) != std::optional<std::string>("utf8mb4")) {
            restored = restoreCharacterSet(connection, false, true);
            break;
        }
    const auto mode = cellText(row[3]);
    m_ansiQuotes.store(mode && hasMode(*mode, "ANSI_QUOTES"));
    // Tracking cut down by the user is put back, so that reported changes keep being undone at once.
    const std::string tracked = "," + cellText(row[4]).value_or(std::string()) + ",";
    if (connection.tracksSessionState() && tracked != ",*," &&
        tracked.find(",character_set_client,") == std::string::npos)
        if (auto put = trackCharacterSets(connection); !put)
            connection.wire().poison();
    (void)connection.takeCharsetChange();
    return restored;
}

SessionResult<void> MySQLSession::reopen()
{
    SetUp prepared;
    auto connection = connect(m_parameters, m_database, m_options, &prepared);
    if (!connection)
        return unexpected(std::move(connection).error());
    m_ansiQuotes.store(hasMode(prepared.sqlMode, "ANSI_QUOTES"));
    adopt(std::move(connection).value());
    followStatus();
    return {};
}

bool MySQLSession::takeLostTransaction()
{
    if (!(m_connection->serverStatus() & mysql::statusInTransaction))
        return false;
    m_connection->forgetTransaction();
    return true;
}

SessionResult<std::vector<MySQLSession::CatalogRow>> MySQLSession::rowsOnce(const std::string &sql)
{
    if (auto ready = readyFor(); !ready)
        return unexpected(std::move(ready).error());
    std::shared_ptr<MySQLConnection> connection = m_connection;
    if (auto fits = connection->checkPacketSize(sql); !fits)
        return unexpected(sessionError(std::move(fits).error()));
    auto results = boundedCatalogRead(
        *connection,
        [&] {
            return connection->sharedWire()->request([&] {
                if (!m_cancelGuard->begin())
                    return MySQLResult<std::vector<RawResult>>(unexpected(MySQLError(statementStoppedError())));
                auto found = connection->runQuery(sql, std::nullopt);
                m_cancelGuard->end();
                m_cancelGuard->settle();
                return found;
            });
        },
        [this] { followStatus(); });
    if (!results)
        return unexpected(std::move(results).error());
    return lastResultRows(*results, [](const DBValue &value) { return cellText(value); });
}

SessionResult<std::vector<MySQLSession::CatalogRow>> MySQLSession::rows(const std::string &sql)
{
    return onceMoreUnlessDatabaseError([&] { return rowsOnce(sql); });
}

} // namespace pelmar
