// ImportCSVModel: one CSV file loaded into one existing table: the table's columns, the file
// summed up off the GUI thread with its progress and a stop (its first records and counts, its
// encoding and delimiter found, then chosen), each file column paired with a table column by
// name or position and then by hand, the rows to import; the run passes the write guard, copies
// a database file first, and sends the plan's INSERT statements in one transaction on the
// window's browsing session as the file is read again, with a block count.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/kit/task.h"
#include "core/library/connection_profile.h"
#include "core/query/table_structure.h"
#include "core/session/server_warnings.h"
#include "core/session/sql_session.h"
#include "export/csv/csv_reader.h"
#include "export/import/csv_import_plan.h"

namespace pelmar::app {

class WriteGuard;

class ImportCSVModel : public QObject {
    Q_OBJECT
public:
    enum class Phase { mapping, running, done, failed };
    struct Encoding {
        QString label;
        TextEncoding encoding;
    };
    struct Delimiter {
        QString label;
        std::string value;
    };
    static const std::vector<Encoding> &encodings();
    static std::vector<Delimiter> delimiters();

    // `safetyFolder`: where a database file is copied first; by default "Copie di sicurezza" in
    // the support folder.
    ImportCSVModel(WriteGuard &guard, ConnectionProfile profile, std::shared_ptr<SQLSession> browser, DBObjectRef table,
                   bool safetyCopies, std::filesystem::path safetyFolder = {}, QObject *parent = nullptr);
    ~ImportCSVModel() override;

    const DBObjectRef &table() const { return m_table; }
    const std::vector<ColumnInfo> &columns() const { return m_columns; }
    const std::optional<std::string> &file() const { return m_file; }
    // The chosen file's first records and counts, as read with its encoding and delimiter.
    const std::optional<CSVFileSummary> &document() const { return m_document; }
    TextEncoding encoding() const { return m_encoding; }
    const std::string &delimiter() const { return m_delimiter; }
    bool firstRowIsHeader() const { return m_firstRowIsHeader; }
    bool emptyIsNull = true;
    // The bytes read at a time, from the file chosen and during the import.
    std::size_t pieceSize = CSVReader::defaultPieceSize;
    const std::vector<std::optional<std::string>> &targets() const { return m_targets; }
    Phase phase() const { return m_phase; }
    const QString &message() const { return m_message; }

    // The table's columns on the browsing session; `done` runs after, whatever the outcome.
    void loadColumns(std::function<void()> done = {});
    QString chooserMessage() const;
    // Reads the chosen file with its encoding and delimiter found, off the GUI thread; an
    // unreadable file fails.
    void chooseFile(const std::string &path);
    // A read of a file is under way (a file chosen, or another encoding or delimiter): the file,
    // its share read from 0 to 1000 (absent when its size is unknown, as for a pipe).
    bool isReading() const { return m_readTask.isRunning(); }
    const std::string &readingFile() const { return m_readingFile; }
    std::optional<int> readingProgress() const;
    // Stops the read: the form stays as it was before the choice that started it.
    void stopReading();
    void setEncoding(TextEncoding encoding);
    void setDelimiter(const std::string &delimiter);
    void setFirstRowIsHeader(bool on);
    void setTarget(std::size_t column, std::optional<std::string> target);
    void autoMap();

    std::vector<QString> fileColumns() const;
    QString sample(std::size_t column) const;
    std::int64_t rowsToImport() const;
    CSVImportPlan makePlan() const;
    bool canImport() const;
    QString footer() const;
    // "Importa 1200 righe in «public.clienti»."
    QString statementText() const;

    void start();
    void back();
    std::int64_t blocksDone() const { return m_counter->load(std::memory_order_relaxed); }
    std::int64_t total() const { return m_total; }
    QString statusText() const;
    QString resultText() const;
    static QString failedSentence();

signals:
    void changed();
    // The rows are in the table.
    void imported();

private:
    struct ReadWatch {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> stop{false};
        std::uint64_t total = 0; // the bytes of every pass; 0 when unknown
    };
    void reload();
    void read(const std::string &path, std::optional<TextEncoding> encoding, std::optional<std::string> delimiter,
              std::function<void(Result<CSVFileSummary>)> done);
    void run(CSVImportPlan plan, std::int64_t rowCount);
    void fail(const QString &text);

    WriteGuard &m_guard;
    ConnectionProfile m_profile;
    std::shared_ptr<SQLSession> m_browser;
    DBObjectRef m_table;
    bool m_safetyCopies;
    std::filesystem::path m_safetyFolder;
    std::vector<ColumnInfo> m_columns;
    std::optional<std::string> m_file;
    std::optional<CSVFileSummary> m_document;
    TextEncoding m_encoding = TextEncoding::utf8;
    std::string m_delimiter = ",";
    bool m_firstRowIsHeader = true;
    std::vector<std::optional<std::string>> m_targets;
    Phase m_phase = Phase::mapping;
    QString m_message;
    std::int64_t m_doneRows = 0;
    // What the server said about the import's statements.
    ServerWarnings m_warnings;
    std::int64_t m_total = 0;
    std::shared_ptr<std::atomic<std::int64_t>> m_counter = std::make_shared<std::atomic<std::int64_t>>(0);
    std::string m_readingFile;
    std::shared_ptr<ReadWatch> m_readWatch;
    // The encoding and delimiter of the document shown, while a read with others runs.
    std::optional<std::pair<TextEncoding, std::string>> m_beforeRead;
    TaskSlot m_readTask;
    TaskSlot m_columnsTask;
    TaskSlot m_runTask;
};

} // namespace pelmar::app
