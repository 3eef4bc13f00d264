// ImportShareModel: the import share sheet without widgets. The plan of a decoded share file
// against the library as it stands (recomputed on every library change), its texts, and the
// import: the records in one batch of the library, then the passwords off the GUI thread. A
// sealed file is opened first with the passphrase the user types (off the GUI thread: the key
// derivation takes a moment), and shows nothing of its content until then.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/import/share_file.h"

namespace pelmar::app {

class AppModel;

class ImportShareModel : public QObject {
    Q_OBJECT
public:
    // A share file as handed to the program: decoded, or still sealed.
    struct Incoming {
        std::optional<ShareFile> file;
        std::string sealed;
    };

    ImportShareModel(AppModel &app, Incoming incoming, QString name, QObject *parent = nullptr);

    bool needsPassphrase() const { return !m_file.has_value(); }
    bool isOpening() const { return m_opening; }
    // The reason the last passphrase did not open the file; empty when none.
    const QString &passphraseProblem() const { return m_passphraseProblem; }
    void open(const QString &passphrase);

    const ImportPlan &plan() const { return m_plan; }
    QString title() const;
    // Absent lines are empty texts.
    QString emptyText() const;
    QString hostsLine() const;
    QString skippedLine() const;
    QString refusedLine() const;
    bool canImport() const { return m_file && !m_plan.connections.empty() && !m_importing; }

    void importPlan();

signals:
    void changed();
    // The ids of the connections just added, in plan order.
    void imported(const std::vector<Uuid> &ids);

private:
    void replan();

    AppModel &m_app;
    std::optional<ShareFile> m_file;
    std::string m_sealed;
    QString m_name;
    ImportPlan m_plan;
    QString m_passphraseProblem;
    bool m_opening = false;
    bool m_importing = false;
};

} // namespace pelmar::app
