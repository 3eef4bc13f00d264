#include "app/transfer/import_csv_model.h"
#include "app/kit/formatting.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <algorithm>

#include "app/kit/applied_report.h"
#include "app/kit/qt_text.h"
#include "app/workspace/write_guard.h"
#include "core/paths/app_paths.h"
#include "export/csv/csv_writer.h"

namespace pelmar::app {

namespace {

// The first rows that decide how many columns the file has.
constexpr std::size_t sampledRows = 50;

bool isFileDatabase(const ConnectionProfile &profile)
{
    return (profile.engine == DatabaseEngine::sqlite || profile.engine == DatabaseEngine::duckdb) && profile.filePath &&
           !profile.filePath->empty();
}

// The database file and its companions copied under "<date time> <name>"; the copy's path.
Result<std::filesystem::path, Error> copyDatabaseFile(const std::filesystem::path &folder, const std::string &file)
{
    auto made = AppPaths::createFolder(folder);
    if (!made)
        return unexpected(made.error());
    const std::filesystem::path source(file);
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")).toStdString();
    const std::filesystem::path copy = folder / (stamp + " " + source.filename().string());
    std::error_code error;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return unexpected(Error("La copia di sicurezza del database non è riuscita.", error.message()));
    for (const char *suffix : {"-wal", "-shm", ".wal"}) {
        const std::filesystem::path companion = source.string() + suffix;
        std::error_code ignored;
        if (std::filesystem::exists(companion, ignored))
            std::filesystem::copy_file(companion, copy.string() + suffix,
                                       std::filesystem::copy_options::overwrite_existing, ignored);
    }
    return copy;
}

} // namespace

const std::vector<ImportCSVModel::Encoding> &ImportCSVModel::encodings()
{
    static const std::vector<Encoding> list{{QStringLiteral("UTF-8"), TextEncoding::utf8},
                                            {QStringLiteral("Windows-1252 (Excel)"), TextEncoding::windows1252},
                                            {QStringLiteral("ISO Latin 1"), TextEncoding::isoLatin1},
                                            {QStringLiteral("UTF-16"), TextEncoding::utf16LittleEndian},
                                            {QStringLiteral("UTF-16 (big endian)"), TextEncoding::utf16BigEndian}};
    return list;
}

std::vector<ImportCSVModel::Delimiter> ImportCSVModel::delimiters()
{
    return {
        {tr("Virgola"), ","}, {tr("Punto e virgola"), ";"}, {tr("Tabulazione"), "\t"}, {tr("Barra verticale"), "|"}};
}

ImportCSVModel::ImportCSVModel(WriteGuard &guard, ConnectionProfile profile, std::shared_ptr<SQLSession> browser,
                               DBObjectRef table, bool safetyCopies, std::filesystem::path safetyFolder,
                               QObject *parent)
    : QObject(parent), m_guard(guard), m_profile(std::move(profile)), m_browser(std::move(browser)),
      m_table(std::move(table)), m_safetyCopies(safetyCopies), m_safetyFolder(std::move(safetyFolder))
{
    if (m_safetyFolder.empty())
        m_safetyFolder = AppPaths::supportFolder() / "Copie di sicurezza";
}

ImportCSVModel::~ImportCSVModel() = default;

void ImportCSVModel::loadColumns(std::function<void()> done)
{
    auto browser = m_browser;
    const DBObjectRef table = m_table;
    m_columnsTask.start(
        this,
        [browser, table]() -> std::vector<ColumnInfo> {
            auto structure = browser->structure(table);
            return structure ? structure->columns : std::vector<ColumnInfo>{};
        },
        [this, done = std::move(done)](std::vector<ColumnInfo> columns) {
            m_columns = std::move(columns);
            autoMap();
            if (done)
                done();
        });
}

QString ImportCSVModel::chooserMessage() const
{
    return tr("Scegli il file CSV da importare in «%1»").arg(QString::fromStdString(m_table.name));
}

void ImportCSVModel::chooseFile(const std::string &path)
{
    if (m_phase != Phase::mapping)
        return;
    read(path, std::nullopt, std::nullopt, [this, path](Result<CSVFileSummary> read) {
        m_file = path;
        if (!read) {
            fail(QString::fromStdString(errorMessage(read.error())));
            return;
        }
        m_encoding = read->encoding;
        m_delimiter = read->delimiter;
        m_document = std::move(read).value();
        autoMap();
    });
}

void ImportCSVModel::reload()
{
    if (!m_file)
        return;
    read(*m_file, m_encoding, m_delimiter, [this](Result<CSVFileSummary> read) {
        if (read)
            m_document = std::move(read).value();
        else
            m_document.reset();
        autoMap();
    });
}

void ImportCSVModel::read(const std::string &path, std::optional<TextEncoding> encoding,
                          std::optional<std::string> delimiter, std::function<void(Result<CSVFileSummary>)> done)
{
    auto watch = std::make_shared<ReadWatch>();
    std::error_code error;
    const auto size = std::filesystem::is_regular_file(path, error) ? std::filesystem::file_size(path, error) : 0;
    // Without an encoding the file is read through twice: once to find it, once to sum it up.
    watch->total = error ? 0 : std::uintmax_t(size) * (encoding ? 1 : 2);
    m_readWatch = watch;
    m_readingFile = path;
    const std::size_t piece = pieceSize;
    m_readTask.start(
        this,
        [path, encoding, delimiter, piece, watch]() -> std::optional<Result<CSVFileSummary>> {
            return CSVFileSummary::read(path, encoding, delimiter, sampledRows, piece, [watch](std::uint64_t bytes) {
                watch->bytes.store(bytes, std::memory_order_relaxed);
                return !watch->stop.load(std::memory_order_relaxed);
            });
        },
        [this, done = std::move(done)](std::optional<Result<CSVFileSummary>> read) {
            m_readWatch.reset();
            m_beforeRead.reset();
            done(std::move(*read));
        },
        [watch] { watch->stop.store(true, std::memory_order_relaxed); });
    emit changed();
}

std::optional<int> ImportCSVModel::readingProgress() const
{
    if (!m_readWatch || m_readWatch->total == 0)
        return std::nullopt;
    const std::uint64_t bytes = m_readWatch->bytes.load(std::memory_order_relaxed);
    return int(std::min<std::uint64_t>(1000, bytes * 1000 / m_readWatch->total));
}

void ImportCSVModel::stopReading()
{
    if (!m_readTask.isRunning())
        return;
    m_readTask.cancel();
    m_readWatch.reset();
    if (m_beforeRead) {
        m_encoding = m_beforeRead->first;
        m_delimiter = m_beforeRead->second;
        m_beforeRead.reset();
    }
    emit changed();
}

void ImportCSVModel::setEncoding(TextEncoding encoding)
{
    if (m_file && !m_beforeRead)
        m_beforeRead.emplace(m_encoding, m_delimiter);
    m_encoding = encoding;
    reload();
}

void ImportCSVModel::setDelimiter(const std::string &delimiter)
{
    if (m_file && !m_beforeRead)
        m_beforeRead.emplace(m_encoding, m_delimiter);
    m_delimiter = delimiter.empty() ? std::string(",") : delimiter;
    reload();
}

void ImportCSVModel::setFirstRowIsHeader(bool on)
{
    m_firstRowIsHeader = on;
    autoMap();
}

void ImportCSVModel::setTarget(std::size_t column, std::optional<std::string> target)
{
    if (column < m_targets.size())
        m_targets[column] = std::move(target);
    emit changed();
}

void ImportCSVModel::autoMap()
{
    std::vector<std::string> names;
    for (const auto &column : m_columns)
        names.push_back(column.name);
    std::vector<std::string> headers;
    for (const QString &name : fileColumns())
        headers.push_back(name.toStdString());
    if (m_firstRowIsHeader) {
        m_targets = CSVImportPlan::automaticTargets(headers, names);
    } else {
        m_targets.clear();
        for (std::size_t i = 0; i < headers.size(); ++i)
            m_targets.push_back(i < names.size() ? std::optional<std::string>(names[i]) : std::nullopt);
    }
    emit changed();
}

std::vector<QString> ImportCSVModel::fileColumns() const
{
    std::vector<QString> columns;
    if (!m_document || m_document->head.empty())
        return columns;
    const auto &rows = m_document->head;
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::min(rows.size(), sampledRows); ++i)
        count = std::max(count, rows[i].size());
    for (std::size_t i = 0; i < count; ++i) {
        if (m_firstRowIsHeader && i < rows[0].size() && !rows[0][i].empty())
            columns.push_back(QString::fromStdString(rows[0][i]));
        else
            columns.push_back(tr("Colonna %1").arg(i + 1));
    }
    return columns;
}

QString ImportCSVModel::sample(std::size_t column) const
{
    const std::size_t row = m_firstRowIsHeader ? 1 : 0;
    if (!m_document || row >= m_document->head.size() || column >= m_document->head[row].size())
        return {};
    return QString::fromStdString(m_document->head[row][column]);
}

CSVImportPlan ImportCSVModel::makePlan() const
{
    CSVImportPlan plan;
    plan.table = m_table;
    plan.targets = m_targets;
    plan.firstRowIsHeader = m_firstRowIsHeader;
    plan.emptyIsNull = emptyIsNull;
    for (const ColumnInfo &column : m_columns) {
        if (!CSVImportPlan::holdsText(column.dataType))
            plan.nonTextColumns.insert(column.name);
        if (isBinaryColumnType(column.dataType))
            plan.binaryColumns.insert(column.name);
    }
    plan.rowsPerStatement = 500;
    return plan;
}

std::int64_t ImportCSVModel::rowsToImport() const
{
    return m_document ? m_document->dataRecords(m_firstRowIsHeader) : 0;
}

bool ImportCSVModel::canImport() const
{
    if (m_phase != Phase::mapping || !m_document || isReading() || m_document->problem)
        return false;
    if (std::none_of(m_targets.begin(), m_targets.end(), [](const auto &target) { return target.has_value(); }))
        return false;
    return rowsToImport() > 0;
}

QString ImportCSVModel::footer() const
{
    if (m_document && m_document->problem)
        return QString::fromStdString(m_document->problem->text(m_firstRowIsHeader)) +
               tr(" Il file non può essere importato così: correggilo e sceglilo di nuovo.");
    return rowsText(qlonglong(rowsToImport())) +
           tr(" da importare. Le colonne con lo stesso nome sono abbinate da sole; i valori arrivano al "
              "server come testo e li converte lui, come se li scrivessi a mano.");
}

QString ImportCSVModel::statementText() const
{
    return tr("Importa %1 in «%2».")
        .arg(rowsText(qlonglong(rowsToImport())), QString::fromStdString(m_table.displayName()));
}

QString ImportCSVModel::failedSentence()
{
    return tr("Nessuna riga importata: la transazione è stata annullata.");
}

void ImportCSVModel::fail(const QString &text)
{
    m_message = text;
    m_phase = Phase::failed;
    emit changed();
}

void ImportCSVModel::start()
{
    if (!canImport())
        return;
    CSVImportPlan plan = makePlan();
    const std::int64_t rowCount = rowsToImport();
    m_total = plan.statementCount(rowCount);
    m_counter = std::make_shared<std::atomic<std::int64_t>>(0);
    run(std::move(plan), rowCount);
}

void ImportCSVModel::run(CSVImportPlan plan, std::int64_t rowCount)
{
    if (const auto refusal = m_guard.readOnlyRefusal()) {
        fail(*refusal);
        return;
    }
    QPointer<ImportCSVModel> self(this);
    m_guard.check(statementText(), std::nullopt, [self, plan = std::move(plan), rowCount](bool allowed) {
        // A declined question leaves the form as it was.
        if (!self || !allowed)
            return;
        ImportCSVModel &model = *self;
        model.m_phase = Phase::running;
        model.m_warnings = {};
        emit model.changed();
        struct Outcome {
            bool ok = false;
            QString message;
            ServerWarnings warnings;
        };
        auto browser = model.m_browser;
        auto counter = model.m_counter;
        // The file is read again as the statements go, with the encoding and delimiter shown.
        const auto records =
            CSVImportPlan::fileRecords(*model.m_file, model.m_encoding, model.m_delimiter, model.pieceSize);
        const bool copy = model.m_safetyCopies && isFileDatabase(model.m_profile);
        const std::string file = model.m_profile.filePath.value_or("");
        const auto folder = model.m_safetyFolder;
        model.m_runTask.start(
            &model,
            [=]() {
                Outcome outcome;
                if (copy) {
                    auto copied = copyDatabaseFile(folder, file);
                    if (!copied) {
                        outcome.message = QString::fromStdString(errorMessage(copied.error()));
                        return outcome;
                    }
                }
                auto ran =
                    plan.run(records, *browser, [counter, &outcome](const std::string &, const QueryResult &result) {
                        counter->fetch_add(1, std::memory_order_relaxed);
                        outcome.warnings.add(result);
                        return SessionResult<void>{};
                    });
                outcome.ok = ran.hasValue();
                if (!ran)
                    outcome.message = QString::fromStdString(errorMessage(ran.error()));
                return outcome;
            },
            [self, rowCount](Outcome outcome) {
                if (!self)
                    return;
                if (outcome.ok) {
                    self->m_doneRows = rowCount;
                    self->m_warnings = std::move(outcome.warnings);
                    self->m_phase = Phase::done;
                    emit self->changed();
                    emit self->imported();
                } else {
                    self->fail(outcome.message);
                }
            });
    });
}

void ImportCSVModel::back()
{
    if (m_phase == Phase::failed) {
        m_phase = Phase::mapping;
        emit changed();
    }
}

QString ImportCSVModel::statusText() const
{
    return tr("%1 di %2 blocchi")
        .arg(QLocale().toString(qlonglong(blocksDone())), QLocale().toString(qlonglong(m_total)));
}

QString ImportCSVModel::resultText() const
{
    if (m_phase == Phase::done) {
        const QString table = shownName(m_table.name, 200);
        if (m_warnings.count == 0)
            return (m_doneRows == 1 ? tr("1 riga importata in «%1».")
                                    : tr("%1 righe importate in «%2».").arg(countText(qlonglong(m_doneRows))))
                .arg(table);
        // What the server said about the rows stays with the result, quoted as plain lines.
        return (m_doneRows == 1 ? tr("1 riga importata in «%1», con %2.")
                                : tr("%1 righe importate in «%2», con %3.").arg(countText(qlonglong(m_doneRows))))
                   .arg(table, AppliedReport::warningCount(m_warnings.count)) +
               QStringLiteral("\n\n") + AppliedReport::lines(m_warnings.notes());
    }
    return failedSentence() + QStringLiteral("\n\n") + m_message;
}

} // namespace pelmar::app
