// SSHImportModel: the import of servers from the Host entries of ~/.ssh/config (and the files it
// includes): the entries offered, which are chosen (all that are not saved yet, to start with), the
// rows' texts, and the batch that turns the chosen entries into saved servers tied to their alias.
// QtCore only.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <functional>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "core/library/ssh_host_profile.h"
#include "ssh/config/ssh_config_file.h"

namespace pelmar::app {

class AppModel;

class SSHImportModel : public QObject {
    Q_OBJECT
public:
    using Reader = std::function<std::vector<SSHConfigFile::Entry>()>;

    struct Row {
        QString alias;
        QString details;
        // "Già presente" when a saved server has the alias.
        QString note;
        // Why the entry cannot be imported (a value ssh would read as an option); it cannot be chosen.
        std::optional<QString> refusal;
    };

    // `read` defaults to the entries of ~/.ssh/config.
    explicit SSHImportModel(AppModel &app, Reader read = {}, QObject *parent = nullptr);

    // Reads the entries and preselects the ones not saved yet.
    void load();
    bool isLoaded() const { return m_loaded; }

    const std::vector<SSHConfigFile::Entry> &entries() const { return m_entries; }
    const std::set<std::string> &chosen() const { return m_chosen; }
    std::set<std::string> existingAliases() const;
    // One per entry, made once per reading (the notes follow the library).
    const std::vector<Row> &rows() const { return m_rows; }

    void setChosen(std::set<std::string> aliases);
    bool canImport() const { return !m_chosen.empty(); }
    QString importTitle() const;

    // The saved server an entry becomes; its password is not kept until the user says so.
    static SSHHostProfile record(const SSHConfigFile::Entry &entry, Timestamp now);
    // Saves the chosen entries in file order with one write of the library; their ids.
    std::vector<Uuid> importChosen();

signals:
    void changed();

private:
    struct Reading;
    static std::optional<QString> refusal(const SSHConfigFile::Entry &entry);
    void updateNotes();
    bool isRefused(const std::string &alias) const;

    AppModel &m_app;
    Reader m_read;
    std::vector<SSHConfigFile::Entry> m_entries;
    std::vector<Row> m_rows;
    // The first entry of each alias.
    std::unordered_map<std::string, std::size_t> m_index;
    std::set<std::string> m_chosen;
    bool m_loaded = false;
};

// The rows of an import model for a list view: the alias (also as Qt::UserRole), the details,
// the note ("Nome non valido" for a refused entry, whose tooltip says why and which cannot be
// selected). A new reading is one reset; a change of the notes one dataChanged.
class SSHImportRows : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { detailsRole = Qt::UserRole + 1, noteRole };

    explicit SSHImportRows(SSHImportModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void follow();

    SSHImportModel &m_model;
    std::size_t m_shown = 0;
    bool m_loaded = false;
};

} // namespace pelmar::app
