// ExportTablesModel: the export of chosen tables and views of the current database to files:
// the format and its options (kept as settings for the next time), the filtered list with its
// ticks, the run on a session of its own with progress and Interrompi, and the summary.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/kit/task.h"
#include "core/base/error.h"
#include "core/query/db_object.h"
#include "core/session/sql_session.h"
#include "export/table/table_exporter.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class ExportTablesModel : public QObject {
    Q_OBJECT
public:
    enum class Phase { choosing, running, done, failed };
    // Opens the run's own session on the window's connection; called off the GUI thread.
    using Companion = std::function<Result<std::shared_ptr<SQLSession>, Error>()>;

    ExportTablesModel(SettingsStore &settings, std::vector<DBObject> objects, std::string database,
                      const std::vector<DBObjectRef> &selection, Companion companion, QObject *parent = nullptr);
    ~ExportTablesModel() override;

    // Stored settings, read on every call.
    ExportFormat format() const;
    void setFormat(ExportFormat format);
    bool includeStructure() const;
    void setIncludeStructure(bool on);
    std::string delimiter() const;
    void setDelimiter(const std::string &delimiter);
    bool byteOrderMark() const;
    void setByteOrderMark(bool on);
    static bool writesSingleFile(ExportFormat format);
    static QString formatDescription(ExportFormat format);

    QString filter;
    std::vector<DBObjectRef> listedTables() const;
    bool isChosen(const DBObjectRef &ref) const { return m_chosen.contains(ref.id()); }
    void setChosen(const DBObjectRef &ref, bool on);
    void chooseAll();
    void chooseNone();
    QString chosenText() const;
    bool canExport() const { return !m_chosen.empty() && m_phase == Phase::choosing; }
    // The chosen refs in catalogue order; chosen refs outside the catalogue are left out.
    std::vector<DBObjectRef> tablesToExport() const;
    // "<base>.<ext>" for the save panel of the single-file formats.
    QString suggestedFileName() const;
    ExportOptions options() const;

    Phase phase() const { return m_phase; }
    const QString &message() const { return m_message; }
    const ExportSummary &summary() const { return m_summary; }
    QString statusHeadline() const;
    QString statusRows() const;
    QString doneHeadline() const;
    QString truncatedNotice() const;
    // The relations others wrote to while they were exported, or the empty text.
    QString changedNotice() const;

    // The destination: the file (xlsx, sql) or the folder (csv, json).
    void start(const std::string &destination);
    void stop();
    void back();

signals:
    void changed();

private:
    SettingsStore &m_settings;
    std::vector<DBObject> m_objects;
    std::string m_database;
    std::set<std::string> m_chosen; // ref ids
    Companion m_companion;
    Phase m_phase = Phase::choosing;
    QString m_message;
    ExportSummary m_summary;
    std::shared_ptr<ExportProgress> m_progress = std::make_shared<ExportProgress>();
    TaskSlot m_task;
};

} // namespace pelmar::app
