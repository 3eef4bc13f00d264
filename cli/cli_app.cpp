// The tool's run loop.
#include "cli/cli_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cli/cli_options.h"
#include "cli/cli_target.h"
#include "cli/result_writer.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/redis/redis_text.h"
#include "core/safety/catalogue_dangers.h"
#include "core/safety/redis_command_safety.h"
#include "core/safety/server_change.h"
#include "core/safety/server_plan.h"
#include "core/safety/statement_safety.h"
#include "core/safety/write_decision.h"
#include "core/session/key_value_session.h"
#include "core/session/row_sink.h"
#include "core/session/sql_session.h"
#include "core/sqltext/sql_splitter.h"

namespace pelmar::cli {

namespace {

// The server wants a password and none was sent: the drivers say so, except MySQL and MariaDB,
// which refuse the login and tell whether a password was used.
bool isMissingPassword(const OpenError &error)
{
    const SessionError *session = error.sessionError();
    if (!session)
        return false;
    if (const ConnectionError *connection = session->connectionError())
        return connection->kind() == ConnectionError::Kind::missingPassword;
    const DatabaseError *database = session->databaseError();
    return database && database->code && database->code->rfind("1045", 0) == 0 &&
           database->message.find("(using password: NO)") != std::string::npos;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// A script's bytes as UTF-16 for the SQL text tools, with the byte each unit came from: a byte
// that starts no valid UTF-8 sequence becomes one U+FFFD, so that every statement can be sent as
// the exact bytes it was read from.
struct ScriptText {
    std::u16string text;
    std::vector<std::size_t> offsets; // per unit, and one for the end

    explicit ScriptText(std::string_view bytes)
    {
        text.reserve(bytes.size());
        offsets.reserve(bytes.size() + 1);
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::size_t length = utf8SequenceLength(bytes, i);
            if (length == 0) {
                text.push_back(u'\uFFFD');
                offsets.push_back(i++);
                continue;
            }
            const auto byte = [&](std::size_t k) {
                return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k]));
            };
            char32_t code = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                code = (code << 6) | (byte(k) & 0x3F);
            if (code >= 0x10000) {
                code -= 0x10000;
                text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
                offsets.push_back(i);
                code = 0xDC00 + (code & 0x3FF);
            }
            text.push_back(static_cast<char16_t>(code));
            offsets.push_back(i);
            i += length;
        }
        offsets.push_back(bytes.size());
        m_bytes = bytes;
    }

    std::size_t byteOffset(std::size_t unit) const { return offsets[std::min(unit, offsets.size() - 1)]; }
    std::string bytesOf(std::size_t unit, std::size_t count) const
    {
        const std::size_t from = byteOffset(unit);
        return std::string(m_bytes.substr(from, byteOffset(unit + count) - from));
    }

private:
    std::string_view m_bytes;
};

// The rows of a streamed statement, straight into the writer as they arrive.
class WriterSink final : public RowSink {
public:
    explicit WriterSink(ResultWriter &writer) : m_writer(writer) {}

    // A statement's further row set (a procedure's) follows the one before as a result of its own.
    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        if (m_opened)
            m_writer.endRows();
        m_writer.beginRows(columns);
        m_opened = true;
        m_rowCount = 0;
        return status();
    }
    Result<void, Error> rows(const ResultRows &rows) override
    {
        m_writer.appendRows(rows);
        m_rowCount += std::int64_t(rows.size());
        return status();
    }
    bool opened() const { return m_opened; }
    // The rows of the row set written last.
    std::int64_t rowCount() const { return m_rowCount; }

private:
    Result<void, Error> status() const
    {
        if (m_writer.failure())
            return unexpected(*m_writer.failure());
        return {};
    }

    ResultWriter &m_writer;
    bool m_opened = false;
    std::int64_t m_rowCount = 0;
};

class Runner {
public:
    Runner(const CliEnvironment &environment, const CliOptions &options, const ConnectionProfile &profile)
        : m_environment(environment), m_options(options), m_profile(profile),
          m_writer(options.format, environment.output, environment.outputIsTerminal)
    {
    }

    void message(const std::string &text) const { m_environment.messages(text + "\n"); }

    // Whether the output could not be written: the run ends, whatever else it would do.
    bool outputFailed() const { return m_writer.failure().has_value(); }

    bool sql(SQLSession &session)
    {
        // Runs the statements of `bytes` in order, those ended by a semicolon only when `ended`;
        // returns nothing after a failure that ends the run and otherwise how many bytes were run.
        // Typed at a terminal, a failed statement leaves the user at the prompt, as psql does; from
        // -e or a pipe it ends the run. A statement that changes how the server reads text
        // (standard_conforming_strings, sql_mode) makes the rest be cut again by the new rules.
        // Each statement is sent as the bytes it was read from, so that binary values in a dump
        // reach the server unchanged.
        auto runStatements = [&](std::string_view bytes, bool ended) -> std::optional<std::size_t> {
            const ScriptText script(bytes);
            const std::u16string_view text = script.text;
            std::size_t consumed = 0;
            while (true) {
                const SQLDialect dialect = session.dialect();
                const SQLTextRules rules = dialect.textRules();
                bool changed = false;
                // The ranges are places in the text the splitter was given, which starts at `base`.
                const std::size_t base = consumed;
                const std::size_t left = text.size() - base;
                for (const auto &statement : SQLSplitter{dialect.flavor, rules}.split(text.substr(base))) {
                    const std::int64_t end = statement.range.end();
                    if (ended && (end <= 0 || end > static_cast<std::int64_t>(left) ||
                                  text[base + static_cast<std::size_t>(end) - 1] != u';'))
                        return script.byteOffset(consumed);
                    if (!statement.text.empty()) {
                        const std::size_t from = base + static_cast<std::size_t>(statement.range.location);
                        const std::size_t at = from + text.substr(from).find(statement.text.front());
                        // Where the statement starts in the whole input, for a failure's text.
                        const std::string_view before = bytes.substr(0, script.byteOffset(at));
                        m_statementLine =
                            m_linesBefore + std::size_t(std::count(before.begin(), before.end(), '\n')) + 1;
                        if (!runStatement(session, script.bytesOf(at, statement.text.size()))) {
                            m_anyFailed = true;
                            if (!interactive() || outputFailed())
                                return std::nullopt;
                        }
                    }
                    consumed =
                        base + static_cast<std::size_t>(std::min<std::int64_t>(end, static_cast<std::int64_t>(left)));
                    if (session.dialect().textRules() != rules) {
                        changed = true;
                        break;
                    }
                }
                if (!changed)
                    return ended ? script.byteOffset(consumed) : bytes.size();
            }
        };
        if (m_options.sql)
            return runStatements(*m_options.sql, false).has_value();
        const bool ended = readStatements(runStatements);
        return interactive() ? !outputFailed() : ended && !m_anyFailed;
    }

    template <typename RunStatements> bool readStatements(RunStatements &runStatements)
    {
        // A statement runs as soon as its closing semicolon has arrived, so that a pipe or a
        // terminal sees each result before the next statement is read. The pending text is cut
        // again only when a line brings a semicolon that may end it (at the end of the line, or
        // anywhere once the text has doubled since the last cut that ended nothing), so that a
        // long statement is read in linear time.
        std::string pending;
        std::string line;
        std::size_t triedAt = 0;
        prompt(pending);
        while (std::getline(*m_environment.input, line)) {
            pending += line;
            pending += '\n';
            const std::size_t semicolon = line.rfind(';');
            const bool mayEnd = semicolon != std::string::npos &&
                                (interactive() || line.find_first_not_of(" \t\r", semicolon + 1) == std::string::npos ||
                                 pending.size() >= 2 * triedAt);
            if (mayEnd) {
                const auto consumed = runStatements(pending, true);
                if (!consumed)
                    return false;
                m_linesBefore += std::size_t(std::count(pending.begin(), pending.begin() + *consumed, '\n'));
                pending.erase(0, *consumed);
                triedAt = pending.size();
            }
            prompt(pending);
        }
        return runStatements(pending, false).has_value();
    }

    // At a terminal alone: the prompt, or the continuation prompt while a statement is unfinished.
    void prompt(const std::string &pending) const
    {
        if (!interactive())
            return;
        const bool blank = pending.find_first_not_of(" \t\r\n") == std::string::npos;
        m_environment.messages(blank ? "pelmar> " : "     -> ");
    }

    bool interactive() const { return m_environment.inputIsTerminal && !m_options.sql; }

    bool redis(KeyValueSession &session)
    {
        auto runLine = [&](std::string_view line) {
            auto words = commandWords(line);
            if (!words) {
                message(errorMessage(words.error()));
                return false;
            }
            return words->empty() || runCommand(session, *words);
        };
        if (m_options.sql) {
            std::string_view text = *m_options.sql;
            while (!text.empty()) {
                const std::size_t end = text.find('\n');
                if (!runLine(text.substr(0, end)))
                    return false;
                text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            }
            return true;
        }
        std::string line;
        bool failed = false;
        while (std::getline(*m_environment.input, line)) {
            if (!runLine(line)) {
                failed = true;
                if (!interactive() || outputFailed())
                    return false;
            }
        }
        return interactive() ? !outputFailed() : !failed;
    }

private:
    std::string name() const { return m_profile.displayName(); }

    // The guards of a read-only or production connection: false, with the reason said, for a
    // statement they do not run.
    bool guardAllows(SQLSession &session, const std::string &text, const WritePolicy &policy)
    {
        // One check decides whether the statement may change the server: its tokens, judged by the
        // rules the server reads the text with now (its escapes, quotes, version), and on
        // read-only and production connections what the catalogue says of the names it uses.
        const ServerChange change = changeCheck(session).judge(std::string_view(text));
        // Where the words show no danger, the server's own plan of an UPDATE, DELETE or MERGE may.
        const std::optional<std::string> planDanger =
            planCanMatter(policy, change) ? ServerPlan::everyRowDanger(session, change, text) : std::nullopt;
        const WriteDecision decision = decideWrite(policy, change, planDanger);
        if (decision.kind == WriteDecision::Kind::refuse) {
            if (decision.reason)
                message(fmt::format("Istruzione non eseguita sulla connessione in sola lettura «{}». {}", name(),
                                    *decision.reason));
            else
                message(fmt::format("Istruzione non eseguita: la connessione «{}» è in sola lettura.", name()));
            return false;
        }
        if (decision.kind == WriteDecision::Kind::ask) {
            message(fmt::format("Istruzione non eseguita sulla connessione di produzione «{}»: {}", name(),
                                decision.reason.value_or("")));
            message("Aggiungi --yes per eseguirla comunque.");
            return false;
        }
        // What the statement makes or drops may be a danger the catalogue did not hold yet.
        if (change.safety.changesSchema())
            m_dangers.reset();
        return true;
    }

    bool runStatement(SQLSession &session, const std::string &text)
    {
        // One check decides whether the statement may change the server: its tokens, judged by the
        // rules the server reads the text with now (its escapes, quotes, version), and on
        // read-only and production connections what the catalogue says of the names it uses.
        // The tool confirms nothing interactively: what the one decision would ask about on
        // production is refused unless --yes was given, and plain production writes run.
        const WritePolicy policy{m_profile.isReadOnly, isProduction(m_profile.environment),
                                 isProduction(m_profile.environment) && !m_options.confirmDangerous, false};
        // A connection that is neither read-only nor production runs every statement unasked and
        // reads no catalogue: judging its statements would change nothing, and a dump of many
        // statements would lex each one a second time.
        if (policy.readOnly || policy.production) {
            if (!guardAllows(session, text, policy))
                return false;
        }
        if (m_environment.running)
            m_environment.running->begin([&session] { session.cancel(); });
        // Rows go out as they arrive, in every format, so that memory stays flat at any size.
        WriterSink sink(m_writer);
        auto result = session.executeStreaming(text, sink);
        const bool cancelled = m_environment.running && m_environment.running->wasCancelled();
        if (m_environment.running)
            m_environment.running->end();
        if (!result) {
            if (sink.opened())
                m_writer.abandonRows();
            (void)m_writer.flush();
            const std::string failure = errorMessage(result.error());
            message(terminalText(whereItFailed(text, result.error()) + failure));
            // A driver whose own error already says so (ClickHouse) is not repeated.
            if (cancelled && failure.find("Istruzione annullata.") == std::string::npos)
                message("Istruzione annullata.");
            return false;
        }

        for (const auto &notice : result->messages)
            message(terminalText(notice));
        if (result->hasColumns()) {
            m_writer.endRows();
            if (auto flushed = m_writer.flush(); !flushed) {
                message(errorMessage(flushed.error()));
                return false;
            }
            if (m_options.format == OutputFormat::table)
                message(result->streamedSummary(sink.rowCount()));
        } else {
            message(result->summary());
        }
        if (cancelled) {
            // The statement ended before the cancel reached it: what it did stays done, and the
            // statements after it are not run.
            message("Interrotto: l'istruzione era già conclusa quando è arrivato l'annullamento.");
            return false;
        }
        return true;
    }

    // "riga N: " of the statement's first line in the input, or of the place the server points at
    // in it ("riga N, colonna C: "); nothing for a statement given with -e on one line.
    std::string whereItFailed(std::string_view statement, const SessionError &error) const
    {
        const bool oneLine = m_options.sql && m_options.sql->find('\n') == std::string::npos;
        if (oneLine && !error.databaseError())
            return {};
        std::size_t line = m_statementLine;
        const DatabaseError *database = error.databaseError();
        if (database && database->position && *database->position >= 1) {
            // A 1-based character index into the statement.
            std::size_t characters = std::size_t(*database->position) - 1, column = 1;
            for (std::size_t i = 0; i < statement.size() && characters > 0; ++i) {
                const auto byte = static_cast<unsigned char>(statement[i]);
                if ((byte & 0xC0) == 0x80)
                    continue;
                --characters;
                if (statement[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            return fmt::format("riga {}, colonna {}: ", line, column);
        }
        if (oneLine)
            return {};
        return fmt::format("riga {}: ", line);
    }

    // The check of this connection: with its catalogue's dangers where its guards need them,
    // read when first needed and again after a statement that changes the schema; when the
    // catalogue cannot be read, every statement counts as one that may change the server.
    ServerChangeCheck changeCheck(SQLSession &session)
    {
        const SQLDialect dialect = session.dialect();
        if (!needsCatalogueDangers(m_profile.engine, m_profile.isReadOnly, m_profile.environment))
            return ServerChangeCheck(dialect.flavor, dialect.textRules());
        if (!m_dangers) {
            auto read = CatalogueDangers::read(session);
            if (!read)
                return ServerChangeCheck::unknownCatalogue(
                    dialect.flavor, dialect.textRules(),
                    "Non è stato possibile leggere dal catalogo del server le funzioni che lo modificano: " +
                        errorMessage(read.error()));
            m_dangers = std::make_shared<const CatalogueDangers>(std::move(read).value());
        }
        return ServerChangeCheck(dialect.flavor, dialect.textRules(), m_dangers);
    }

    bool runCommand(KeyValueSession &session, const std::vector<std::string> &words)
    {
        const std::string command = upper(words.front());
        if (command == "SELECT" && words.size() == 2) {
            int database = -1;
            const auto &digits = words[1];
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), database);
            if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || database < 0) {
                message(fmt::format("Numero di database non valido: {}", RedisText::display(digits)));
                return false;
            }
            if (auto selected = session.select(database); !selected) {
                message(terminalText(errorMessage(selected.error())));
                return false;
            }
            return writeOutput("OK\n");
        }
        // The session's own requests rely on its login, database and reply mode.
        if (RedisCommandSafety::changesConnectionState(words)) {
            message(fmt::format("Il comando {} cambia lo stato della connessione: pelmar non lo esegue.", command));
            return false;
        }
        const WritePolicy policy{m_profile.isReadOnly, isProduction(m_profile.environment),
                                 isProduction(m_profile.environment) && !m_options.confirmDangerous, false};
        const WriteDecision decision = decideWrite(
            policy, RedisCommandSafety::isWrite(words),
            RedisCommandSafety::isDangerous(words) ? std::optional<std::string>(command) : std::nullopt, std::nullopt);
        if (decision.kind == WriteDecision::Kind::refuse) {
            message(fmt::format("Comando non eseguito: la connessione «{}» è in sola lettura.", name()));
            return false;
        }
        if (decision.kind == WriteDecision::Kind::ask) {
            message(fmt::format("Comando {} non eseguito sulla connessione di produzione «{}».", command, name()));
            message("Aggiungi --yes per eseguirlo comunque.");
            return false;
        }
        auto reply = session.command(words);
        if (!reply) {
            message(terminalText(errorMessage(reply.error())));
            return false;
        }
        // On a terminal a carriage return or a C1 control in a value would hide or rewrite text.
        const std::string text =
            m_environment.outputIsTerminal ? terminalText(RedisText::render(*reply)) : RedisText::render(*reply);
        if (reply->kind() == RedisReply::Kind::error) {
            message(terminalText(RedisText::render(*reply)));
            return false;
        }
        return writeOutput(text + "\n");
    }

    bool writeOutput(std::string_view text)
    {
        m_writer.writeText(text);
        if (auto flushed = m_writer.flush(); !flushed) {
            message(errorMessage(flushed.error()));
            return false;
        }
        return true;
    }

    const CliEnvironment &m_environment;
    const CliOptions &m_options;
    const ConnectionProfile &m_profile;
    ResultWriter m_writer;
    std::shared_ptr<const CatalogueDangers> m_dangers;
    bool m_anyFailed = false;
    // Lines of the input before the pending text, and the first line of the statement running.
    std::size_t m_linesBefore = 0;
    std::size_t m_statementLine = 1;
};

} // namespace

Result<std::vector<std::string>, Error> commandWords(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            return words;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            const char quote = line[i];
            if (quote != '"' && quote != '\'') {
                word += line[i++];
                continue;
            }
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i < line.size()) {
                    c = line[i++];
                    switch (c) {
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'x':
                        if (i + 1 < line.size() && hexDigitValue(line[i]) >= 0 && hexDigitValue(line[i + 1]) >= 0) {
                            c = static_cast<char>(hexDigitValue(line[i]) * 16 + hexDigitValue(line[i + 1]));
                            i += 2;
                        }
                        break;
                    default: break;
                    }
                }
                word += c;
            }
            if (!closed)
                return unexpected(Error("Virgolette non chiuse nel comando."));
        }
        words.push_back(std::move(word));
    }
}

int run(const std::vector<std::string> &arguments, const CliEnvironment &environment)
{
    auto say = [&](const std::string &text) { environment.messages(text + "\n"); };
    auto options = CliOptions::parse(arguments);
    if (!options) {
        say(errorMessage(options.error()));
        return exitStatus::usage;
    }
    if (options->help) {
        if (auto written = environment.output(helpText()); !written) {
            say(errorMessage(written.error()));
            return exitStatus::failure;
        }
        return exitStatus::success;
    }
    auto target = resolveTarget(options->target, environment.libraryFile);
    if (!target) {
        say(errorMessage(target.error()));
        return exitStatus::failure;
    }
    const ConnectionProfile &profile = target->profile;
    if (dataModel(profile.engine) == DataModel::keyValue && options->format != OutputFormat::table) {
        say("--csv e --json valgono per i database SQL: i comandi Redis stampano le loro risposte.");
        return exitStatus::usage;
    }

    auto opened = ConnectionOpener::open(profile, target->host, std::nullopt, environment.services);
    if (!opened && isMissingPassword(opened.error()) && environment.ask) {
        if (auto password = environment.ask(fmt::format("Password di {}: ", profile.displayName()), false))
            opened = ConnectionOpener::open(profile, target->host, password, environment.services);
    }
    if (!opened) {
        // The server's own words may hold anything: shown as text, never as terminal commands.
        // A refused login reads in Italian first, the server's words after.
        const auto refused = refusedLoginWords(opened.error());
        say(terminalText(refused && !refused->empty() ? errorMessage(refusedLoginText(*refused))
                                                      : errorMessage(opened.error())));
        return exitStatus::failure;
    }
    const std::shared_ptr<OpenedConnection> connection = *opened;

    Runner runner(environment, *options, profile);
    bool done = false;
    if (auto sql = std::dynamic_pointer_cast<SQLSession>(connection->session())) {
        done = runner.sql(*sql);
    } else if (auto keyValue = std::dynamic_pointer_cast<KeyValueSession>(connection->session())) {
        done = runner.redis(*keyValue);
    } else {
        say(fmt::format("pelmar non esegue comandi su {}.", displayName(profile.engine)));
    }
    connection->close();
    return done ? exitStatus::success : exitStatus::failure;
}

} // namespace pelmar::cli
