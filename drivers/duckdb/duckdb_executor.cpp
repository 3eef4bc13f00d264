// The DuckDB command-line executor and its reading of the program's JSON output.
#include "drivers/duckdb/duckdb_executor.h"

#include <signal.h>
#include <string.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/process/process_runner.h"
#include "core/safety/statement_safety.h"
#include "drivers/duckdb/flat_rows.h"
#include "drivers/remote/json_cells.h"
#include "drivers/remote/json_reply_stream.h"

namespace pelmar {

namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

std::string_view trimmed(std::string_view text)
{
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// Trimmed, then every trailing ";" dropped.
std::string stripped(std::string_view statement)
{
    std::string_view text = trimmed(statement);
    while (!text.empty() && text.back() == ';')
        text.remove_suffix(1);
    return std::string(text);
}

std::string upperPrefix(std::string_view text, std::size_t length)
{
    std::string prefix(text.substr(0, length));
    for (char &c : prefix)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return prefix;
}

bool isWholeNumber(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isExecutable(const std::string &path)
{
    if (path.empty())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    std::string folder = home ? home : "";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// One lock per database file for every executor of this program: the file takes one writing
// process at a time, and a second program would fail on its lock.
std::shared_ptr<std::mutex> lockOfFile(const std::string &path)
{
    static std::mutex registryLock;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::error_code error;
    std::string key = std::filesystem::weakly_canonical(path, error).string();
    if (error || key.empty())
        key = path;
    std::lock_guard guard(registryLock);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    auto &slot = registry[key];
    if (auto lock = slot.lock())
        return lock;
    auto lock = std::make_shared<std::mutex>();
    slot = lock;
    return lock;
}

// A file descriptor closed with its owner.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

Status fileFailure(const char *description, const std::string &path, int error)
{
    return unexpected(Error(description, path + ": " + systemErrorText(error)));
}

// The whole-file record lock that duckdb programs take on their database (shared to read,
// exclusive to write), waiting up to `wait` while another program holds a conflicting one.
// Record locks belong to the process: this program's own runs are kept out by the file's mutex.
// 0, or the system's error: EAGAIN when the other program kept its lock past `wait`.
int lockWholeFile(int fd, short type, std::chrono::milliseconds wait)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno != EACCES && errno != EAGAIN)
            return errno;
        if (std::chrono::steady_clock::now() >= deadline)
            return EAGAIN;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Everything of `from` from its start written to `to` at its position, then made durable.
bool copyContent(int from, int to)
{
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer.data() + written, std::size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return false;
            written += put;
        }
    }
    return ::fsync(to) == 0;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

SessionError databaseError(std::string message)
{
    DatabaseError error;
    error.message = std::move(message);
    return SessionError(std::move(error));
}

// Reads the top-level array of objects as it is parsed. Cells are kept in the order of the first
// object's keys; a nested value is gathered and written back as compact JSON with its keys in
// their order (a map's entries and a struct's fields are ordered in DuckDB).
class OutputReader : public nlohmann::json::json_sax_t {
public:
    static constexpr int deepestNesting = 128;

    // `names`, when given, are the columns of rows read before (a streamed answer's next batch):
    // they, not this batch's first object, give the cells' order.
    OutputReader(std::optional<std::size_t> cap, const std::vector<std::string> *names) : m_cap(cap)
    {
        if (names) {
            m_names = *names;
            m_named = true;
        }
    }

    bool arrayOfObjects() const { return m_shapeValid && m_sawArray; }
    std::size_t objects() const { return m_objects; }
    const std::vector<std::string> &names() const { return m_names; }
    ResultRows &rows() { return m_rows; }

    bool null() override { return value(DBValue::null(), nullptr); }
    bool boolean(bool v) override { return value(DBValue::boolean(v), v); }
    bool number_integer(number_integer_t v) override { return value(DBValue::number(fmt::format("{}", v)), v); }
    bool number_unsigned(number_unsigned_t v) override { return value(DBValue::number(fmt::format("{}", v)), v); }
    bool number_float(number_float_t v, const string_t &lexeme) override { return value(DBValue::number(lexeme), v); }
    bool string(string_t &v) override { return value(DBValue::text(v), v); }
    bool binary(binary_t &) override { return value(DBValue::null(), nullptr); }

    bool start_object(std::size_t) override
    {
        if (!deeper())
            return false;
        if (m_depth == 1) {
            m_shapeValid = false;
        } else if (m_depth == 2) {
            if (!m_shapeValid)
                return true;
            m_currentValues.clear();
            m_currentKeys.clear();
            m_key.clear();
        } else {
            m_nested.push_back(nlohmann::ordered_json::object());
        }
        return true;
    }
    bool key(string_t &k) override
    {
        if (m_depth == 2) {
            m_key = k;
        } else if (m_depth > 2) {
            m_nestedKeys.resize(m_nested.size());
            m_nestedKeys.back() = k;
        }
        return true;
    }
    bool end_object() override
    {
        if (m_depth > 2) {
            closeNested();
        } else if (m_depth == 2 && m_shapeValid) {
            finishObject();
        }
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (!deeper())
            return false;
        if (m_depth == 1)
            m_sawArray = true;
        else if (m_depth > 2)
            m_nested.push_back(nlohmann::ordered_json::array());
        else
            m_shapeValid = false; // an array element that is not an object
        return true;
    }
    bool end_array() override
    {
        if (m_depth > 2)
            closeNested();
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::json::exception &error) override
    {
        m_error = fmt::format("Risposta di DuckDB non leggibile alla posizione {}: {}", position, error.what());
        return false;
    }
    const std::optional<std::string> &error() const { return m_error; }

private:
    // One level further in; refused past the bound, so that a value nested without end cannot
    // make the text grow or its writing recurse without end.
    bool deeper()
    {
        if (++m_depth <= deepestNesting + 2)
            return true;
        m_error = fmt::format("DuckDB ha inviato un valore annidato oltre {} livelli.", deepestNesting);
        return false;
    }

    // `raw` by reference: a cell's string is not copied once more for the nested case alone.
    template <typename Raw> bool value(DBValue cell, const Raw &raw)
    {
        if (m_depth == 2) {
            if (m_shapeValid)
                m_currentKeys.push_back(m_key), m_currentValues.push_back(std::move(cell));
        } else if (m_depth > 2) {
            addNested(nlohmann::ordered_json(raw));
        } else if (m_depth == 1) {
            m_shapeValid = false; // a scalar element
        } else {
            m_shapeValid = false; // a scalar root
        }
        return true;
    }

    void addNested(nlohmann::ordered_json item)
    {
        nlohmann::ordered_json &top = m_nested.back();
        if (top.is_object())
            top[m_nestedKeys.size() >= m_nested.size() ? m_nestedKeys[m_nested.size() - 1] : std::string()] =
                std::move(item);
        else
            top.push_back(std::move(item));
    }

    void closeNested()
    {
        nlohmann::ordered_json done = std::move(m_nested.back());
        m_nested.pop_back();
        if (m_nestedKeys.size() > m_nested.size())
            m_nestedKeys.resize(m_nested.size());
        if (!m_nested.empty()) {
            addNested(std::move(done));
            return;
        }
        if (m_shapeValid) {
            const std::string text = done.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            m_currentKeys.push_back(m_key);
            m_currentValues.push_back(DBValue::json(text));
        }
    }

    void finishObject()
    {
        if (m_objects == 0 && !m_named)
            m_names = m_currentKeys;
        ++m_objects;
        if (m_cap && m_rows.size() >= *m_cap)
            return;
        // The members nearly always come with the same names in the same order row after row:
        // where each column's cell lies is found once for them, not name by name in each row.
        if (m_currentKeys != m_layoutKeys) {
            m_layoutKeys = m_currentKeys;
            m_layout = layoutOf(m_names, m_layoutKeys);
        }
        // Each row goes straight into the result's own blocks.
        m_rows.beginRow(m_layout.size());
        for (const std::size_t member : m_layout) {
            if (member == noMember)
                m_rows.appendNull();
            else
                m_rows.append(m_currentValues[member]);
        }
    }

    static constexpr std::size_t noMember = std::size_t(-1);

    // For each column, the member that holds its cell: the column that is the k-th of its name
    // takes the k-th member of that name (a statement may name two columns alike), none without
    // one. No member goes to two columns.
    static std::vector<std::size_t> layoutOf(const std::vector<std::string> &names,
                                             const std::vector<std::string> &keys)
    {
        std::vector<std::size_t> layout(names.size(), noMember);
        if (names == keys) {
            for (std::size_t column = 0; column < names.size(); ++column)
                layout[column] = column;
            return layout;
        }
        // The members of each name in their order, and how many of them earlier columns took.
        std::unordered_map<std::string_view, std::pair<std::vector<std::size_t>, std::size_t>> members;
        for (std::size_t member = 0; member < keys.size(); ++member)
            members[keys[member]].first.push_back(member);
        for (std::size_t column = 0; column < names.size(); ++column) {
            const auto found = members.find(names[column]);
            if (found == members.end())
                continue;
            auto &[positions, taken] = found->second;
            if (taken < positions.size())
                layout[column] = positions[taken++];
        }
        return layout;
    }

    std::optional<std::size_t> m_cap;
    bool m_named = false;
    int m_depth = 0;
    bool m_sawArray = false;
    bool m_shapeValid = true;
    std::size_t m_objects = 0;
    std::vector<std::string> m_names;
    ResultRows m_rows;
    // The member names of the row read last and where each column's cell lay among them.
    std::vector<std::string> m_layoutKeys;
    std::vector<std::size_t> m_layout;
    // The members of the object being read, in their order.
    std::vector<std::string> m_currentKeys;
    std::vector<DBValue> m_currentValues;
    std::string m_key;
    std::vector<nlohmann::ordered_json> m_nested;
    std::vector<std::string> m_nestedKeys;
    std::optional<std::string> m_error;
};

bool isWrappable(const std::string &verb)
{
    return verb == "SELECT" || verb == "WITH" || verb == "FROM" || verb == "VALUES" || verb == "TABLE";
}

} // namespace

DuckDBExecutor::DuckDBExecutor(std::string tool, std::string path, bool readOnly)
    : m_tool(std::move(tool)), m_path(std::move(path)), m_readOnly(readOnly), m_fileLock(lockOfFile(m_path))
{
}

SessionResult<std::shared_ptr<DuckDBExecutor>> DuckDBExecutor::open(std::string path, bool readOnly)
{
    auto tool = locateProgram();
    if (!tool)
        return unexpected(SessionError(ConnectionError::unsupported(
            "DuckDB non si trova: questa copia di Pelmar non lo contiene. Installalo con «brew install duckdb» o "
            "scarica Pelmar di nuovo.")));
    // Absolute, so that a name starting with "-" is never read as an option.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        absolute = std::filesystem::path(path);
    return std::make_shared<DuckDBExecutor>(std::move(*tool), absolute.lexically_normal().string(), readOnly);
}

std::optional<std::string> DuckDBExecutor::locateProgram()
{
    std::vector<std::string> candidates;
    const char *configured = std::getenv("PELMAR_DUCKDB");
    candidates.push_back(configured ? configured : "");
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    candidates.push_back(error ? std::string() : (self.parent_path() / "duckdb").string());
    candidates.push_back("/home/linuxbrew/.linuxbrew/bin/duckdb");
    candidates.push_back("/usr/local/bin/duckdb");
    const std::string home = homeFolder();
    if (!home.empty()) {
        candidates.push_back(home + "/.duckdb/cli/latest/duckdb");
        candidates.push_back(home + "/.local/bin/duckdb");
    }
    for (const std::string &candidate : candidates)
        if (isExecutable(candidate))
            return candidate;
    return std::nullopt;
}

std::string DuckDBExecutor::databaseName(std::string_view path)
{
    return std::filesystem::path(std::string(path)).stem().string();
}

std::vector<std::string> DuckDBExecutor::fileArguments(std::vector<std::string> mode, bool readOnly) const
{
    std::vector<std::string> arguments;
    if (m_readOnly || readOnly)
        arguments.push_back("-readonly");
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    arguments.push_back(m_path);
    return arguments;
}

std::optional<std::size_t> DuckDBExecutor::dotCommandLine(std::string_view input)
{
    enum class State { code, literal, quotedName, dollar };
    State state = State::code;
    std::string dollarTag;
    std::size_t line = 1;
    bool lineStart = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '\n') {
            ++line;
            lineStart = true;
            continue;
        }
        if (state == State::code && lineStart) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
                continue;
            if (c == '.')
                return line;
        }
        lineStart = false;
        switch (state) {
        case State::code:
            if (c == '\'') {
                state = State::literal;
            } else if (c == '"') {
                state = State::quotedName;
            } else if (c == '$') {
                // $tag$ ... $tag$, the tag empty or a name
                std::size_t end = i + 1;
                while (end < input.size() &&
                       (std::isalnum(static_cast<unsigned char>(input[end])) || input[end] == '_'))
                    ++end;
                if (end < input.size() && input[end] == '$' &&
                    (end == i + 1 || !std::isdigit(static_cast<unsigned char>(input[i + 1])))) {
                    dollarTag = std::string(input.substr(i, end - i + 1));
                    state = State::dollar;
                    i = end;
                }
            }
            break;
        case State::literal:
            if (c == '\'')
                state = State::code; // a doubled quote reopens at once
            break;
        case State::quotedName:
            if (c == '"')
                state = State::code;
            break;
        case State::dollar:
            if (c == '$' && input.substr(i, dollarTag.size()) == dollarTag) {
                i += dollarTag.size() - 1;
                state = State::code;
            }
            break;
        }
    }
    return std::nullopt;
}

std::string DuckDBExecutor::signalEndText(int signal)
{
    const char *name = ::sigabbrev_np(signal);
    const std::string which = name ? fmt::format("{} (SIG{})", signal, name) : std::to_string(signal);
    switch (signal) {
    case SIGKILL:
        return fmt::format("Il programma duckdb è stato terminato dal segnale {}: di solito il sistema lo chiude "
                           "così quando la memoria si esaurisce. L'esito dell'istruzione non è noto.",
                           which);
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
        return fmt::format("Il programma duckdb si è interrotto per un errore interno (segnale {}). L'esito "
                           "dell'istruzione non è noto.",
                           which);
    default:
        return fmt::format("Il programma duckdb è stato terminato dal segnale {}. L'esito dell'istruzione non è noto.",
                           which);
    }
}

SessionResult<std::string> DuckDBExecutor::run(const std::vector<std::string> &arguments,
                                               std::optional<std::string> input, bool *signalled, StatementStop *stop,
                                               std::function<bool(std::string_view)> standardOutput)
{
    if (input) {
        if (const auto line = dotCommandLine(*input))
            return unexpected(databaseError(
                fmt::format("La riga {} inizia con un punto: il programma duckdb la leggerebbe come un suo comando, "
                            "perciò l'istruzione non è stata eseguita.",
                            *line)));
        input->push_back('\n');
    }
    const bool onFile = !arguments.empty() && arguments.back() == m_path;
    std::unique_lock<std::mutex> fileGuard(*m_fileLock, std::defer_lock);
    if (onFile)
        fileGuard.lock();
    auto cancel = std::make_shared<ProcessCancel>();
    // Armed once the file is this run's: a stop asked while it waited starts no program.
    if (stop && !stop->arm([cancel] { cancel->cancel(); }))
        return unexpected(SessionError(statementStoppedError()));
    {
        std::lock_guard guard(m_runningLock);
        m_running = cancel;
    }
    ProcessRunOptions options;
    options.input = std::move(input);
    options.cancel = cancel;
    options.standardOutput = std::move(standardOutput);
    auto output = ProcessRunner::run(m_tool, arguments, options);
    if (stop)
        stop->disarm();
    if (!output)
        return unexpected(SessionError(Error(output.error().text())));
    const std::string errorText(trimmed(output->errorText()));
    if (output->wasSignalled && signalled)
        *signalled = true;
    // Only a stop or cancel of ours is a cancel; at the output limit the signal is the runner's
    // own; any other signal ended the program itself.
    if (output->wasSignalled && cancel->isCancelled())
        return unexpected(databaseError("Istruzione annullata."));
    if (output->outputLimitReached)
        return unexpected(databaseError("La risposta di DuckDB supera il limite di memoria di una risposta: "
                                        "limita le righe con LIMIT."));
    if (output->wasSignalled)
        return unexpected(databaseError(signalEndText(output->status)));
    if (output->status == 0 && errorText.find("Error:") == std::string::npos) {
        // Text that is valid already (the program's JSON is) goes on as read, not copied: an
        // answer near the bound is held once.
        if (isValidUTF8(output->stdoutBytes))
            return std::move(output->stdoutBytes);
        return output->text();
    }
    if (!errorText.empty())
        return unexpected(databaseError(errorText));
    return unexpected(databaseError(fmt::format("DuckDB è uscito con il codice {}.", output->status)));
}

bool DuckDBExecutor::returnsRows(std::string_view sql)
{
    const std::string head = upperPrefix(trimmed(sql), 12);
    for (const std::string_view verb :
         {"SELECT", "WITH", "FROM", "VALUES", "SHOW", "DESCRIBE", "SUMMARIZE", "TABLE", "PRAGMA", "EXPLAIN"})
        if (std::string_view(head).starts_with(verb))
            return true;
    return false;
}

SessionResult<QueryResult> DuckDBExecutor::parseOutput(std::string_view output, std::string_view statement,
                                                       std::optional<std::size_t> maxRows,
                                                       const std::vector<std::string> *names)
{
    QueryResult result;
    result.statement = std::string(statement);
    const std::string_view text = trimmed(output);
    if (!text.starts_with('['))
        return result;
    std::optional<OutputReader> read(std::in_place, maxRows, names);
    if (!readFlatRows(text, *read)) {
        // Anything but plain rows: the general parser reads the answer again from its start.
        read.emplace(maxRows, names);
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &*read))
            return unexpected(databaseError(read->error().value_or("Risposta di DuckDB non leggibile.")));
    }
    OutputReader &reader = *read;
    if (!reader.arrayOfObjects())
        return result;
    auto &rows = reader.rows();
    for (const std::string &name : reader.names()) {
        const std::size_t index = result.columns.size();
        bool anyValue = false;
        bool allNumbers = true;
        for (const ResultRow row : rows) {
            const DBValue &cell = row[index];
            if (cell.kind() == DBValueKind::null)
                continue;
            anyValue = true;
            allNumbers = allNumbers && cell.kind() == DBValueKind::number;
        }
        result.columns.push_back(ResultColumn{name, std::string(), anyValue && allNumbers, std::nullopt, std::nullopt});
    }
    result.rows = std::move(rows);
    result.isTruncated = maxRows && reader.objects() > *maxRows;
    return result;
}

SessionResult<QueryResult> DuckDBExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return execute(sql, maxRows, false);
}

SessionResult<QueryResult> DuckDBExecutor::executeStreaming(std::string_view sql, RowSink &sink)
{
    RowSinkFeed feed(sink);
    // The rows gather as their JSON texts in a batch, parsed and handed on once it is full; a
    // batch left at the end of an answer that handed none on is the whole answer, read as
    // execute() reads one.
    std::string batch = "[";
    std::size_t batched = 0;
    std::optional<std::vector<std::string>> names;
    std::vector<ResultColumn> columns;
    std::optional<SessionError> unreadable;
    const auto parsedBatch = [&] {
        batch += ']';
        auto parsed = parseOutput(batch, sql, std::nullopt, names ? &*names : nullptr);
        batch = "[";
        batched = 0;
        return parsed;
    };
    const auto handOn = [&] {
        auto parsed = parsedBatch();
        if (!parsed) {
            unreadable = parsed.error();
            return false;
        }
        if (!names) {
            columns = parsed->columns;
            names.emplace();
            for (const ResultColumn &column : columns)
                names->push_back(column.name);
            feed.columns(columns);
        }
        feed.rows(parsed->rows);
        return !feed.failure();
    };
    // One row in flight is bounded as a whole answer read at once is.
    JSONReplyStream reply("DuckDB", {}, std::nullopt, false, ProcessRunOptions().outputLimit);
    reply.setRowHandler([&](std::string_view row) {
        if (batched++ > 0)
            batch += ',';
        batch.append(row);
        return batched < RowSinkFeed::batchRows && batch.size() < RowSinkFeed::batchBytes ? true : handOn();
    });
    bool wrote = false;
    bool refused = false;
    auto output = run(fileArguments({"-json"}, false), std::string(sql), nullptr, nullptr, [&](std::string_view piece) {
        wrote = wrote || piece.find_first_not_of(" \t\r\n") != std::string_view::npos;
        refused = !reply.feed(piece);
        return !refused;
    });
    if (feed.failure()) {
        QueryResult stopped;
        stopped.statement = std::string(sql);
        return feed.finish(stopped);
    }
    if (unreadable)
        return unexpected(*unreadable);
    // An answer the reader refused (past its bound, not JSON) ended the program: the refusal is
    // what is said, not the signal.
    if (refused)
        if (auto read = reply.finish(); !read)
            return unexpected(read.error());
    if (!output)
        return unexpected(output.error());
    if (wrote)
        if (auto read = reply.finish(); !read)
            return unexpected(read.error());
    if (!names) {
        auto whole = parsedBatch();
        if (!whole)
            return unexpected(whole.error());
        return feed.finish(completed(std::move(whole).value(), sql, false));
    }
    if (batched > 0 && !handOn() && unreadable)
        return unexpected(*unreadable);
    QueryResult result;
    result.statement = std::string(sql);
    result.columns = std::move(columns);
    return feed.finish(std::move(result));
}

SessionResult<QueryResult> DuckDBExecutor::executeReadOnly(std::string_view sql, std::optional<std::size_t> maxRows)
{
    return execute(sql, maxRows, true);
}

SessionResult<QueryResult> DuckDBExecutor::executeStoppable(std::string_view sql, std::optional<std::size_t> maxRows,
                                                            StatementStop &stop)
{
    return execute(sql, maxRows, false, &stop);
}

SessionResult<QueryResult>
DuckDBExecutor::executeReadOnlyStoppable(std::string_view sql, std::optional<std::size_t> maxRows, StatementStop &stop)
{
    return execute(sql, maxRows, true, &stop);
}

SessionResult<QueryResult> DuckDBExecutor::execute(std::string_view sql, std::optional<std::size_t> maxRows,
                                                   bool readOnly, StatementStop *stop)
{
    const std::string statement = stripped(sql);
    const StatementSafety safety(sql, SQLFlavor::postgresql);
    SessionResult<std::string> output = unexpected(databaseError(std::string()));
    bool ran = false;
    if (maxRows && isWrappable(safety.verb()) && !safety.isWrite()) {
        bool signalled = false;
        output = run(fileArguments({"-json"}, readOnly),
                     fmt::format("SELECT * FROM (\n{}\n) LIMIT {}", statement, *maxRows + 1), &signalled, stop);
        // A statement stopped, killed or crashed is not run a second time.
        ran = bool(output) || signalled;
    }
    if (!ran)
        output = run(fileArguments({"-json"}, readOnly), std::string(sql), nullptr, stop);
    if (!output)
        return unexpected(output.error());
    auto parsed = parseOutput(*output, sql, maxRows);
    if (!parsed)
        return unexpected(parsed.error());
    return completed(std::move(parsed).value(), sql, readOnly);
}

SessionResult<QueryResult> DuckDBExecutor::completed(QueryResult result, std::string_view sql, bool readOnly)
{
    const std::string statement = stripped(sql);
    const bool rowsExpected = returnsRows(sql);
    if (result.columns.empty() && rowsExpected) {
        // A query with an empty answer prints nothing: its columns come from DESCRIBE.
        if (auto described = run(fileArguments({"-json"}, readOnly), "DESCRIBE " + statement)) {
            if (auto table = parseOutput(*described, "DESCRIBE " + statement, std::nullopt)) {
                for (std::size_t row = 0; row < table->rows.size(); ++row) {
                    const ResultRow cells = table->rows[row];
                    if (cells.empty())
                        continue;
                    const auto name = cells[0].stringValue();
                    if (!name)
                        continue;
                    const std::string type = cells.size() > 1 ? cells[1].stringValue().value_or("") : "";
                    result.columns.push_back(ResultColumn{*name, asciiLowercased(type), isNumericTypeName(type),
                                                          std::nullopt, std::nullopt});
                }
            }
        }
    }
    if (result.columns.size() == 1 && result.columns[0].name == "Count" && !rowsExpected && !result.rows.empty()) {
        const auto count = result.rows[0].at(0).stringValue();
        if (count && isWholeNumber(*count)) {
            QueryResult changed;
            changed.statement = std::string(sql);
            changed.affectedRows = std::strtoll(count->c_str(), nullptr, 10);
            changed.commandTag = "OK";
            return changed;
        }
    }
    if (result.columns.empty())
        result.commandTag = "OK";
    return result;
}

SessionResult<void> DuckDBExecutor::executeAtomicallyFrom(const StatementSource &next, const StatementCheck &)
{
    // The unit is one request: its statements are gathered first.
    auto gathered = gatheredStatements(next);
    if (!gathered)
        return unexpected(std::move(gathered).error());
    const std::vector<std::string> &statements = *gathered;
    std::string script = "BEGIN TRANSACTION";
    for (const std::string &statement : statements)
        script += ";\n" + stripped(statement);
    script += ";\nCOMMIT;";
    auto output = run(fileArguments({"-bail", "-json"}), std::move(script));
    if (!output)
        return unexpected(output.error());
    return {};
}

std::string DuckDBExecutor::serverVersion()
{
    auto output = run({"-version"}, std::nullopt);
    std::string version;
    if (output) {
        const std::string_view text = *output;
        std::size_t start = 0;
        while (start < text.size() && text[start] == ' ')
            ++start;
        std::size_t end = start;
        while (end < text.size() && text[end] != ' ')
            ++end;
        version = std::string(trimmed(text.substr(start, end - start)));
        if (version.starts_with('v'))
            version.erase(0, 1);
    }
    return "DuckDB " + version;
}

Status DuckDBExecutor::copyDatabase(const std::string &from, const std::string &to, std::chrono::milliseconds wait)
{
    const std::string log = from + ".wal";
    const std::string copyLog = to + ".wal";
    if (exists(copyLog))
        return fileFailure("La copia del file del database non è riuscita.", copyLog, EEXIST);
    const auto runs = lockOfFile(from);
    std::lock_guard guard(*runs);
    Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        return fileFailure("La copia del file del database non è riuscita.", from, errno);
    if (const int error = lockWholeFile(source.fd, F_RDLCK, wait); error == EAGAIN)
        return unexpected(Error("Un altro programma sta scrivendo nel database: Pelmar non può copiarlo ora.", from));
    else if (error != 0)
        return fileFailure("La copia del file del database non è riuscita.", from, error);
    Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (target.fd < 0)
        return fileFailure("La copia del file del database non è riuscita.", to, errno);
    // A copy that could not be made whole is taken away: no half-written file is left that
    // looks like a copy.
    const auto failed = [&](const std::string &path, int error) {
        ::unlink(to.c_str());
        return fileFailure("La copia del file del database non è riuscita.", path, error);
    };
    if (!copyContent(source.fd, target.fd))
        return failed(to, errno);
    // The log holds what the file does not hold yet: the copy is not whole without it.
    Descriptor sourceLog(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (sourceLog.fd < 0)
        return errno == ENOENT ? Status() : failed(log, errno);
    Descriptor targetLog(::open(copyLog.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (targetLog.fd < 0)
        return failed(copyLog, errno);
    if (!copyContent(sourceLog.fd, targetLog.fd)) {
        const int error = errno;
        ::unlink(copyLog.c_str());
        return failed(copyLog, error);
    }
    return {};
}

Status DuckDBExecutor::replaceDatabase(const std::string &copy, const std::string &to, std::chrono::milliseconds wait)
{
    const std::string copyLog = copy + ".wal";
    const std::string log = to + ".wal";
    Descriptor source(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        return fileFailure("Il ripristino del file del database non è riuscito.", copy, errno);
    Descriptor sourceLog(::open(copyLog.c_str(), O_RDONLY | O_CLOEXEC));
    if (sourceLog.fd < 0 && errno != ENOENT)
        return fileFailure("Il ripristino del file del database non è riuscito.", copyLog, errno);
    const auto runs = lockOfFile(to);
    std::lock_guard guard(*runs);
    Descriptor target(::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (target.fd < 0)
        return fileFailure("Il ripristino del file del database non è riuscito.", to, errno);
    if (const int error = lockWholeFile(target.fd, F_WRLCK, wait); error == EAGAIN)
        return unexpected(Error("Un altro programma ha aperto il database: Pelmar non può ripristinarlo ora.", to));
    else if (error != 0)
        return fileFailure("Il ripristino del file del database non è riuscito.", to, error);
    // The copy and its log are written beside the file first and then put in its place, so a
    // write that fails part way leaves the database as it was. The file's own log belongs to the
    // state that is replaced, never to the copy.
    const std::string staged = to + ".pelmar-restore";
    const std::string stagedLog = log + ".pelmar-restore";
    const auto stage = [](int from, const std::string &path) {
        Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        return out.fd >= 0 && copyContent(from, out.fd) && ::fsync(out.fd) == 0;
    };
    const auto failed = [&](const std::string &path) {
        const int error = errno;
        ::unlink(staged.c_str());
        ::unlink(stagedLog.c_str());
        return fileFailure("Il ripristino del file del database non è riuscito.", path, error);
    };
    if (!stage(source.fd, staged))
        return failed(to);
    // The file keeps its access rights.
    if (struct stat rights{}; ::fstat(target.fd, &rights) != 0 || ::chmod(staged.c_str(), rights.st_mode & 07777) != 0)
        return failed(to);
    if (sourceLog.fd >= 0 && !stage(sourceLog.fd, stagedLog))
        return failed(log);
    if (::unlink(log.c_str()) != 0 && errno != ENOENT)
        return failed(log);
    if (::rename(staged.c_str(), to.c_str()) != 0)
        return failed(to);
    if (sourceLog.fd >= 0 && ::rename(stagedLog.c_str(), log.c_str()) != 0)
        return failed(log);
    return {};
}

void DuckDBExecutor::cancel()
{
    std::lock_guard guard(m_runningLock);
    if (m_running)
        m_running->cancel();
}

} // namespace pelmar
