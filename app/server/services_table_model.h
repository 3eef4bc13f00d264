// The database services pane's rules and table: one row per service the window's model found,
// with its name and engine, its state, its manager and its details; which actions the selection
// allows; and the confirmation texts of stop and restart. QtCore only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <optional>

#include "host/services/service_manager.h"

namespace pelmar::app {

class HostModel;

namespace ServicesRules {
// Off without a selection and while any action runs; start off for a running service, stop off
// for a stopped one.
bool actionEnabled(DatabaseService::Action action, const std::optional<DatabaseService> &selected, bool busy);
// Only stop and restart ask first.
bool asksConfirmation(DatabaseService::Action action);
QString confirmationTitle(DatabaseService::Action action, const DatabaseService &service);
QString confirmationMessage();
QString actionLabel(DatabaseService::Action action);
QString emptyTitle();
QString emptyDescription();
// The empty state's title when the search did not end whole.
QString incompleteTitle();
QString noSelectionTitle();
QString noSelectionDescription();
// Running green, stopped faded, failed red, unknown orange.
QColor statusColor(DatabaseService::Status status);
} // namespace ServicesRules

class ServicesTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, status, manager, detail, columns };
    static constexpr int serviceIDRole = Qt::UserRole + 1;
    // The status and the engine (absent when unknown) as integers, for the cells' marks.
    static constexpr int statusRole = Qt::UserRole + 2;
    static constexpr int engineRole = Qt::UserRole + 3;

    explicit ServicesTableModel(HostModel &host, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The row of the service with this identity, or -1.
    int rowOf(const std::string &serviceID) const;

private:
    void refresh();

    HostModel &m_host;
    std::vector<DatabaseService> m_rows;
};

} // namespace pelmar::app
