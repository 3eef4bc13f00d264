// The CSV import plan: mapping, batching as the records are read, and the checked run.
#include "export/import/csv_import_plan.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/hex.h"
#include "core/library/database_engine.h"
#include "export/csv/csv_reader.h"
#include "export/csv/csv_writer.h"

namespace pelmar {

namespace {

std::string normalisedName(std::string_view name)
{
    std::string out;
    int32_t i = 0;
    const int32_t length = int32_t(name.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0 || !u_isalnum(c))
            continue;
        c = u_tolower(c);
        char bytes[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(bytes, n, 4, c, error);
        if (!error)
            out.append(bytes, std::size_t(n));
    }
    return out;
}

} // namespace

std::vector<std::optional<std::string>> CSVImportPlan::automaticTargets(const std::vector<std::string> &headers,
                                                                        const std::vector<std::string> &columns)
{
    std::map<std::string, std::string> lookup;
    for (const auto &column : columns)
        lookup.emplace(normalisedName(column), column);
    std::vector<std::optional<std::string>> targets;
    for (const auto &header : headers) {
        auto found = lookup.find(normalisedName(header));
        targets.push_back(found == lookup.end() ? std::nullopt : std::optional<std::string>(found->second));
    }
    return targets;
}

namespace {

// The records of a list, by reference.
CSVImportPlan::RecordOpener recordsOf(const CSVImportPlan::Records &rows)
{
    return [&rows]() -> Result<CSVImportPlan::RecordReader> {
        return CSVImportPlan::RecordReader(
            [&rows, index = std::size_t(0)]() mutable -> Result<std::optional<CSVRecord>> {
                if (index == rows.size())
                    return std::optional<CSVRecord>();
                CSVRecord record(rows[index++]);
                record.line = std::int64_t(index);
                return std::optional<CSVRecord>(std::move(record));
            });
    };
}

// The INSERT statements of a plan built from records as they are read: a batch holds its
// statement, the file rows of its records, and the records themselves until the next batch.
class BatchStream {
public:
    BatchStream(const CSVImportPlan &plan, CSVImportPlan::RecordReader read, const SQLDialect &dialect,
                std::int64_t batchSize)
        : m_plan(plan), m_read(std::move(read)), m_dialect(dialect),
          m_size(std::size_t(std::max<std::int64_t>(1, batchSize)))
    {
        for (std::size_t i = 0; i < plan.targets.size(); ++i)
            if (plan.targets[i])
                m_mapped.emplace_back(i, *plan.targets[i]);
        m_head = "INSERT INTO " + dialect.qualifiedName(plan.table) + " (";
        for (std::size_t m = 0; m < m_mapped.size(); ++m)
            m_head += (m ? ", " : "") + dialect.quoteIdentifier(m_mapped[m].second);
        m_head += ") VALUES ";
    }

    // The next batch, absent after the last (at once when no column is mapped).
    Result<std::optional<CSVImportPlan::Batch>> next()
    {
        m_records.clear();
        if (m_mapped.empty())
            return std::optional<CSVImportPlan::Batch>();
        CSVImportPlan::Batch batch;
        while (m_records.size() < m_size) {
            auto record = m_read();
            if (!record)
                return unexpected(std::move(record).error());
            if (!*record)
                break;
            // A record the file does not close, or one of another width, stops the import before
            // its statement goes: padding or cutting it would import other values than the file's.
            if (auto problem = m_shape.check(**record))
                return unexpected(Error(problem->text(m_plan.firstRowIsHeader)));
            const std::int64_t fileRow = ++m_fileRow;
            if ((fileRow == 1 && m_plan.firstRowIsHeader) || isBlankRecord(**record))
                continue;
            auto values = tuple(**record);
            if (!values)
                return unexpected(Error("Riga " + std::to_string(fileRow) + " del file: " + values.error()));
            batch.statement += m_records.empty() ? m_head : std::string(", ");
            batch.statement += *values;
            batch.fileRows.push_back(fileRow);
            m_records.push_back(std::move(**record));
        }
        if (m_records.empty())
            return std::optional<CSVImportPlan::Batch>();
        return std::optional<CSVImportPlan::Batch>(std::move(batch));
    }

    // The batch last handed out as one statement per record.
    std::vector<CSVImportPlan::Batch> lastAsSingles(const std::vector<std::int64_t> &fileRows) const
    {
        std::vector<CSVImportPlan::Batch> singles;
        for (std::size_t i = 0; i < m_records.size() && i < fileRows.size(); ++i)
            singles.push_back({m_head + tuple(m_records[i]).valueOr(std::string()), {fileRows[i]}});
        return singles;
    }

private:
    // The record's values, or why a field cannot be one.
    Result<std::string, std::string> tuple(const CSVRecord &record) const
    {
        std::string text = "(";
        for (std::size_t m = 0; m < m_mapped.size(); ++m) {
            const std::size_t field = m_mapped[m].first;
            std::string_view value = field < record.size() ? std::string_view(record[field]) : std::string_view();
            text += m ? ", " : "";
            // An empty field is NULL in a column that holds no text, and, with the option on,
            // where it was not quoted; a quoted empty field is the empty text.
            const bool nothing = value.empty() && (m_plan.nonTextColumns.count(m_mapped[m].second) ||
                                                   (m_plan.emptyIsNull && !record.isQuoted(field)));
            if (!nothing && m_plan.binaryColumns.count(m_mapped[m].second) &&
                (value.starts_with("0x") || value.starts_with("0X"))) {
                auto bytes = bytesFromHex(value.substr(2));
                if (!bytes)
                    return unexpected("il valore della colonna " + m_mapped[m].second +
                                      " comincia con 0x ma non è una sequenza di byte esadecimali.");
                text += m_dialect.bytesLiteral(*bytes);
                continue;
            }
            text += nothing ? "NULL" : m_dialect.quoteLiteral(value);
        }
        return text + ")";
    }

    const CSVImportPlan &m_plan;
    CSVImportPlan::RecordReader m_read;
    const SQLDialect &m_dialect;
    std::size_t m_size;
    std::vector<std::pair<std::size_t, std::string>> m_mapped;
    std::string m_head;
    std::int64_t m_fileRow = 0;
    std::vector<CSVRecord> m_records;
    CSVShapeCheck m_shape;
};

} // namespace

bool CSVImportPlan::holdsText(std::string_view dataType)
{
    std::string type;
    for (char c : dataType)
        type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view word : {"char", "text", "clob", "string", "enum", "set(", "blob", "binary", "bytea", "name"})
        if (type.find(word) != std::string::npos)
            return true;
    // SQLite takes any value in a column without a type.
    return type.empty();
}

CSVImportPlan::RecordOpener CSVImportPlan::fileRecords(std::string path, TextEncoding encoding, std::string delimiter,
                                                       std::size_t pieceSize)
{
    return [path = std::move(path), encoding, delimiter = std::move(delimiter), pieceSize]() -> Result<RecordReader> {
        auto opened = CSVReader::open(path, encoding, delimiter, pieceSize);
        if (!opened)
            return unexpected(std::move(opened).error());
        auto reader = std::make_shared<CSVReader>(std::move(opened).value());
        return RecordReader([reader] { return reader->next(); });
    };
}

bool CSVImportPlan::hasMappedColumns() const
{
    return std::any_of(targets.begin(), targets.end(), [](const auto &t) { return t.has_value(); });
}

std::int64_t CSVImportPlan::dataRowCount(const Records &rows) const
{
    std::int64_t count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        count += (i == 0 && firstRowIsHeader) || isBlankRecord(rows[i]) ? 0 : 1;
    return count;
}

std::int64_t CSVImportPlan::statementCount(std::int64_t dataRows) const
{
    if (!hasMappedColumns())
        return 0;
    const std::int64_t size = std::max<std::int64_t>(1, rowsPerStatement);
    return (dataRows + size - 1) / size;
}

std::int64_t CSVImportPlan::statementCount(const Records &rows) const
{
    return statementCount(dataRowCount(rows));
}

std::vector<CSVImportPlan::Batch> CSVImportPlan::batches(const Records &rows, const SQLDialect &dialect,
                                                         std::optional<std::int64_t> rowsPerStatementOverride) const
{
    BatchStream stream(*this, *recordsOf(rows)(), dialect, rowsPerStatementOverride.value_or(rowsPerStatement));
    std::vector<Batch> all;
    while (auto batch = stream.next()) {
        if (!*batch)
            break;
        all.push_back(std::move(**batch));
    }
    return all;
}

Result<void, ImportFailure> CSVImportPlan::run(const Records &rows, SQLSession &session,
                                               const StatementCheck &progress) const
{
    return run(recordsOf(rows), session, progress);
}

Result<void, ImportFailure> CSVImportPlan::run(const RecordOpener &open, SQLSession &session,
                                               const StatementCheck &progress) const
{
    const TransactionSupport support = session.transactionSupport();
    if (support == TransactionSupport::none)
        return unexpected(
            ImportFailure{std::nullopt,
                          {std::string(displayName(session.engine())) +
                               " non ha transazioni che Pelmar possa verificare: l'import non è disponibile.",
                           {},
                           {}}});
    const SQLDialect dialect = session.dialect();
    auto reader = open();
    if (!reader)
        return unexpected(ImportFailure{std::nullopt, reader.error().text()});
    BatchStream stream(*this, std::move(*reader), dialect, rowsPerStatement);
    std::vector<std::int64_t> lastRows;
    std::size_t handedOut = 0;
    const StatementSource statements = [&]() -> SessionResult<std::optional<std::string>> {
        auto batch = stream.next();
        if (!batch)
            return unexpected(SessionError(std::move(batch).error()));
        if (!*batch)
            return std::optional<std::string>();
        ++handedOut;
        lastRows = std::move((*batch)->fileRows);
        return std::optional<std::string>(std::move((*batch)->statement));
    };
    std::atomic<std::size_t> succeeded{0};
    auto outcome =
        session.executeAtomicallyFrom(statements, [&](const std::string &statement, const QueryResult &result) {
            succeeded.fetch_add(1);
            return progress ? progress(statement, result) : SessionResult<void>{};
        });
    if (outcome)
        return {};
    const ErrorText first = outcome.error().text();
    const std::size_t k = succeeded.load();
    // Only a statement of the file that the server refused is looked for record by record (not
    // a record that could not be read, nor the COMMIT).
    if (support != TransactionSupport::checked || handedOut != k + 1)
        return unexpected(ImportFailure{std::nullopt, first});

    // The check: the batches before the failing one, read again, then its records one by one,
    // in a transaction that the last check always rolls back.
    const auto singles = stream.lastAsSingles(lastRows);
    auto again = open();
    if (!again)
        return unexpected(ImportFailure{std::nullopt, first});
    BatchStream replay(*this, std::move(*again), dialect, rowsPerStatement);
    const std::size_t total = k + singles.size();
    std::size_t taken = 0;
    const StatementSource checks = [&]() -> SessionResult<std::optional<std::string>> {
        if (taken == total)
            return std::optional<std::string>();
        if (taken++ >= k)
            return std::optional<std::string>(singles[taken - 1 - k].statement);
        auto batch = replay.next();
        if (!batch)
            return unexpected(SessionError(std::move(batch).error()));
        if (!*batch)
            return unexpected(SessionError(Error("Il file è cambiato durante la verifica.")));
        return std::optional<std::string>(std::move((*batch)->statement));
    };
    std::atomic<std::size_t> checked{0};
    auto probe = session.executeAtomicallyFrom(checks, [&](const std::string &, const QueryResult &) {
        if (checked.fetch_add(1) + 1 == total)
            return SessionResult<void>(unexpected(SessionError(Error("Verifica conclusa."))));
        return SessionResult<void>{};
    });
    if (probe || checked.load() == total)
        return unexpected(ImportFailure{std::nullopt, first});
    const std::size_t done = checked.load();
    if (done < k || done - k >= singles.size())
        return unexpected(ImportFailure{std::nullopt, first});
    return unexpected(ImportFailure{CSVImportError{singles[done - k].fileRows.front(), probe.error().text()}, first});
}

} // namespace pelmar
