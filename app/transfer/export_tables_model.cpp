/*
 * Lets the user choose tables and a format, then exports them in a task with its own database
 * session. The choice is a set of object ids, kept apart from the filter that decides which tables
 * are listed, while format, structure and CSV options live in the settings store and are read from
 * there each time. start() copies the tables and options, and its work lambda reports through a
 * shared progress object, which the status texts read and stop() cancels. The outcome sets the
 * phase to done, failed or back to choosing.
 */
#include "app/transfer/export_tables_model.h"

#include <QLocale>

#include "core/base/display_text.h"
#include "core/base/unicode.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Other kinds of object in the list are never offered by listedTables().
bool isExportable(DBObjectKind kind)
{
    return kind == DBObjectKind::table || kind == DBObjectKind::view || kind == DBObjectKind::materializedView ||
           kind == DBObjectKind::foreignTable;
}

QString grouped(std::int64_t value)
{
    return QLocale().toString(qlonglong(value));
}

} // namespace

// The selection is kept as ids only. An id that matches none of the objects adds nothing to the
// export, because tablesToExport() walks the objects.
ExportTablesModel::ExportTablesModel(SettingsStore &settings, std::vector<DBObject> objects, std::string database,
                                     const std::vector<DBObjectRef> &selection, Companion companion, QObject *parent)
    : QObject(parent), m_settings(settings), m_objects(std::move(objects)), m_database(std::move(database)),
      m_companion(std::move(companion))
{
    for (const auto &ref : selection)
        m_chosen.insert(ref.id());
}

ExportTablesModel::~ExportTablesModel()
{
    // The work lambda holds its own reference to this object, so the request reaches it even after
    // the model is gone.
    m_progress->cancel();
}

ExportFormat ExportTablesModel::format() const
{
    // Falls back to xlsx twice: when nothing is stored, and when the stored text is not a known
    // format.
    return exportFormatFromRawValue(m_settings.text("exportFormat").value_or("xlsx")).value_or(ExportFormat::xlsx);
}

void ExportTablesModel::setFormat(ExportFormat format)
{
    (void)m_settings.set("exportFormat", exportFormatRawValue(format));
    emit changed();
}

bool ExportTablesModel::includeStructure() const
{
    return m_settings.boolean("exportIncludeStructure").value_or(true);
}

void ExportTablesModel::setIncludeStructure(bool on)
{
    (void)m_settings.set("exportIncludeStructure", on);
    emit changed();
}

std::string ExportTablesModel::delimiter() const
{
    return m_settings.text("exportCSVDelimiter").value_or(",");
}

void ExportTablesModel::setDelimiter(const std::string &delimiter)
{
    (void)m_settings.set("exportCSVDelimiter", delimiter);
    emit changed();
}

bool ExportTablesModel::byteOrderMark() const
{
    return m_settings.boolean("exportCSVBOM").value_or(true);
}

void ExportTablesModel::setByteOrderMark(bool on)
{
    (void)m_settings.set("exportCSVBOM", on);
    emit changed();
}

bool ExportTablesModel::writesSingleFile(ExportFormat format)
{
    return format == ExportFormat::xlsx || format == ExportFormat::sql;
}

QString ExportTablesModel::formatDescription(ExportFormat format)
{
    // No default case, so a compiler can warn when a new format has no text here.
    switch (format) {
    case ExportFormat::xlsx:
        return tr("Un foglio per tabella. Oltre 1.048.575 righe la tabella continua su un altro foglio; numeri con "
                  "più di 15 cifre restano testo, come le celle oltre 32.767 caratteri vengono accorciate.");
    case ExportFormat::csv: return tr("Un file per tabella nella cartella che scegli. NULL diventa un campo vuoto.");
    case ExportFormat::sql:
        return tr("Un unico script con INSERT a blocchi, tabelle nell'ordine delle chiavi esterne. Lo riapri con "
                  "Ripristina o lo esegui in un editor.");
    case ExportFormat::json: return tr("Un file per tabella con un array di oggetti.");
    }
    return {};
}

// Lists the exportable objects whose name contains the filter, in the order the model received
// them. The filter " ord er " is searched as "ord er": only the ends are trimmed. A filter of
// blanks alone becomes empty and lists everything exportable.
std::vector<DBObjectRef> ExportTablesModel::listedTables() const
{
    // Blanks are spaces and tabs; line breaks stay part of the text.
    std::string needle = filter.toStdString();
    const auto first = needle.find_first_not_of(" \t");
    needle =
        first == std::string::npos ? std::string() : needle.substr(first, needle.find_last_not_of(" \t") - first + 1);
    const std::string folded = searchFolded(needle);
    std::vector<DBObjectRef> listed;
    for (const auto &object : m_objects)
        if (isExportable(object.ref.kind) && (needle.empty() || searchContains(object.ref.name, folded)))
            listed.push_back(object.ref);
    return listed;
}

void ExportTablesModel::setChosen(const DBObjectRef &ref, bool on)
{
    if (on)
        m_chosen.insert(ref.id());
    else
        m_chosen.erase(ref.id());
    emit changed();
}

// Adds the listed tables to the choice. Those hidden by the filter keep their state, so choosing
// under several filters in turn accumulates.
void ExportTablesModel::chooseAll()
{
    for (const auto &ref : listedTables())
        m_chosen.insert(ref.id());
    emit changed();
}

void ExportTablesModel::chooseNone()
{
    if (m_chosen.empty())
        return;
    // Clears only the listed tables; a chosen table hidden by the filter stays chosen and will be
    // exported.
    for (const auto &ref : listedTables())
        m_chosen.erase(ref.id());
    emit changed();
}

QString ExportTablesModel::chosenText() const
{
    return tr("%1 selezionate").arg(m_chosen.size());
}

// Follows the order of the objects, not the order of the clicks, and ignores the filter. start()
// and the suggested name both use this list.
std::vector<DBObjectRef> ExportTablesModel::tablesToExport() const
{
    std::vector<DBObjectRef> tables;
    for (const auto &object : m_objects)
        if (m_chosen.contains(object.ref.id()))
            tables.push_back(object.ref);
    return tables;
}

// A single table gives its own name, several give the database's, and without a database name a
// generic word is used. Only the single-file formats, xlsx and sql, have an extension of their own
// here.
QString ExportTablesModel::suggestedFileName() const
{
    const auto tables = tablesToExport();
    QString base = tables.size() == 1    ? QString::fromStdString(tables.front().name)
                   : !m_database.empty() ? QString::fromStdString(m_database)
                                         : tr("esportazione");
    return base + QLatin1Char('.') + (format() == ExportFormat::sql ? QStringLiteral("sql") : QStringLiteral("xlsx"));
}

ExportOptions ExportTablesModel::options() const
{
    ExportOptions options;
    options.format = format();
    options.includeStructure = includeStructure();
    const std::string stored = delimiter();
    // One character: the first one, whole even when it is not ASCII.
    std::string first = stored.empty() ? std::string(",") : stored.substr(0, 1);
    // A set high bit marks a multi-byte UTF-8 character, whose following bytes all have the form
    // 10xxxxxx. For "§;" the bytes are C2 A7 3B: A7 is taken, 3B stops the loop, and the delimiter
    // is the two bytes of "§". Cutting after one byte would write invalid UTF-8 into the file. A
    // plain ";;" gives ";".
    if (!stored.empty() && (static_cast<unsigned char>(stored[0]) & 0x80)) {
        std::size_t length = 1;
        while (length < stored.size() && (static_cast<unsigned char>(stored[length]) & 0xC0) == 0x80)
            ++length;
        first = stored.substr(0, length);
    }
    options.csvDelimiter = first;
    options.csvByteOrderMark = byteOrderMark();
    options.batchSize = 2000;
    return options;
}

QString ExportTablesModel::statusHeadline() const
{
    // One snapshot supplies all three values, so the name, index and count are not taken from
    // separate reads while the export moves on.
    const auto snapshot = m_progress->snapshot();
    return tr("%1 (%2 di %3)")
        .arg(QString::fromStdString(snapshot.table))
        .arg(snapshot.tableIndex)
        .arg(snapshot.tableCount);
}

QString ExportTablesModel::statusRows() const
{
    return tr("%1 righe esportate").arg(grouped(m_progress->snapshot().rows));
}

QString ExportTablesModel::doneHeadline() const
{
    // Only exactly one takes the singular; zero reads "0 tabelle".
    const QString tables = m_summary.tables == 1 ? tr("1 tabella") : tr("%1 tabelle").arg(grouped(m_summary.tables));
    const QString rows = m_summary.rows == 1 ? tr("1 riga") : tr("%1 righe").arg(grouped(m_summary.rows));
    return tr("%1, %2").arg(tables, rows);
}

QString ExportTablesModel::truncatedNotice() const
{
    if (m_summary.truncatedCells < 1)
        return {};
    return tr("%1 celle superavano i 32.767 caratteri di Excel e sono state accorciate.").arg(m_summary.truncatedCells);
}

QString ExportTablesModel::changedNotice() const
{
    const auto &changed = m_summary.changedWhileRead;
    if (changed.empty())
        return {};
    QStringList names;
    // At most five names are shown and the rest are counted: seven changed tables give five names
    // and "altre 2".
    for (std::size_t i = 0; i < changed.size() && i < 5; ++i)
        names << QStringLiteral("«%1»").arg(QString::fromStdString(visibleText(changed[i], 80)));
    if (changed.size() > 5)
        names << tr("altre %1").arg(grouped(std::int64_t(changed.size() - 5)));
    return tr("Modificate da altri durante l'esportazione: %1. I file ne contengono le righe lette man mano, non "
              "quelle di un solo istante.")
        .arg(names.join(QStringLiteral(", ")));
}

void ExportTablesModel::start(const std::string &destination)
{
    if (!canExport())
        return;
    // A new object for each run, so the counts and any cancel request of an earlier export stay
    // with the earlier object.
    m_progress = std::make_shared<ExportProgress>();
    m_phase = Phase::running;
    emit changed();
    // One of three results: a summary means success, cancelled means the user stopped it, and
    // otherwise message holds the error.
    struct Outcome {
        std::optional<ExportSummary> summary;
        bool cancelled = false;
        QString message;
    };
    auto progress = m_progress;
    auto companion = m_companion;
    // Copied before the task starts, so later changes to the choice or the settings do not touch a
    // running export.
    const auto tables = tablesToExport();
    const auto options = this->options();
    m_task.start(
        this,
        [=]() {
            Outcome outcome;
            // The export asks for a session of its own inside the task; if none can be opened,
            // nothing is exported and the error becomes the failure message.
            auto session = companion();
            if (!session) {
                outcome.message = QString::fromStdString(errorMessage(session.error()));
                return outcome;
            }
            auto summary = TableExporter(**session).exportTables(tables, destination, options, *progress);
            // Closed whatever the outcome; a failed close is not the export's failure.
            (*session)->close();
            if (summary)
                outcome.summary = std::move(summary).value();
            else if (summary.error().cancelled)
                outcome.cancelled = true;
            else
                outcome.message = QString::fromStdString(errorMessage(summary.error()));
            return outcome;
        },
        [this](Outcome outcome) {
            if (outcome.summary) {
                m_summary = std::move(*outcome.summary);
                m_phase = Phase::done;
            } else if (outcome.cancelled) {
                // A stopped export returns to the choices without a message. The chosen tables
                // were not touched, so it can be started again as it was.
                m_phase = Phase::choosing;
            } else {
                m_message = outcome.message;
                m_phase = Phase::failed;
            }
            emit changed();
        },
        [progress] { progress->cancel(); });
}

// Only a request: the phase stays running until the exporter returns.
void ExportTablesModel::stop()
{
    m_progress->cancel();
}

// Leaves only the failed phase, with the chosen tables still in place; in other phases it does
// nothing.
void ExportTablesModel::back()
{
    if (m_phase == Phase::failed) {
        m_phase = Phase::choosing;
        emit changed();
    }
}

} // namespace pelmar::app
