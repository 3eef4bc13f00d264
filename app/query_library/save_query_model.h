// SaveQueryModel: the save-query sheet's rules: the name proposed from the caller (a default tab
// title "Query N" proposes nothing), the folder picker with "Nuova cartella", the Database row,
// when "Salva" is enabled, and the save itself off the GUI thread. A save the store refuses keeps
// the sheet open with the failure; a stored one is announced with saved().
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/kit/task.h"
#include "core/query_library/query_library.h"

namespace pelmar::app {

class AppModel;

struct SaveQueryRequest {
    std::string statement;
    Uuid connectionID;          // stored with the query
    std::string connectionName; // shown in the Database row
    std::string engine;         // raw engine value
    std::string database;       // may be empty; stored as given
    QString suggestedName;
    std::optional<Uuid> folderID;
};

class SaveQueryModel : public QObject {
    Q_OBJECT
public:
    SaveQueryModel(AppModel &app, SaveQueryRequest request, QObject *parent = nullptr);

    // Reads the folders for the picker.
    void prepare();
    const std::vector<SavedQueryFolder> &folders() const { return m_folders; }

    QString name;
    // None: the top level.
    std::optional<Uuid> folder;
    bool newFolder = false; // "Nuova cartella" chosen
    QString newFolderName;

    QString databaseText() const;
    const SaveQueryRequest &request() const { return m_request; }
    bool canSave() const;
    void save();
    bool isSaving() const { return m_saveTask.isRunning(); }
    const QString &problem() const { return m_problem; }

signals:
    void changed();
    void saved(const pelmar::SavedQuery &query);

private:
    std::shared_ptr<QueryLibrary> m_store;
    SaveQueryRequest m_request;
    std::vector<SavedQueryFolder> m_folders;
    QString m_problem;
    TaskSlot m_loadTask;
    TaskSlot m_saveTask;
};

} // namespace pelmar::app
