// ImportShareModel: the import share sheet without widgets. The plan of a decoded share file
// against the library as it stands (recomputed on every library change), its texts, and the
// import: the records in one batch of the library, then the passwords off the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

#include "core/import/share_file.h"

namespace pelmar::app {

class AppModel;

class ImportShareModel : public QObject {
    Q_OBJECT
public:
    ImportShareModel(AppModel &app, ShareFile file, QString name, QObject *parent = nullptr);

    const ImportPlan &plan() const { return m_plan; }
    QString title() const;
    // Absent lines are empty texts.
    QString emptyText() const;
    QString hostsLine() const;
    QString skippedLine() const;
    QString refusedLine() const;
    bool canImport() const { return !m_plan.connections.empty() && !m_importing; }

    void importPlan();

signals:
    void changed();
    // The ids of the connections just added, in plan order.
    void imported(const std::vector<Uuid> &ids);

private:
    void replan();

    AppModel &m_app;
    ShareFile m_file;
    QString m_name;
    ImportPlan m_plan;
    bool m_importing = false;
};

} // namespace pelmar::app
