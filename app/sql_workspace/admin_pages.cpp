#include "app/sql_workspace/admin_pages.h"

#include <QCoreApplication>

namespace pelmar::app {

std::string_view rawValue(AdminKind kind)
{
    switch (kind) {
    case AdminKind::processes:
        return "processes";
    case AdminKind::users:
        return "users";
    case AdminKind::databaseSizes:
        return "databaseSizes";
    case AdminKind::tableSizes:
        return "tableSizes";
    case AdminKind::variables:
        return "variables";
    case AdminKind::status:
        return "status";
    }
    return "processes";
}

std::optional<AdminKind> adminKindFromRawValue(std::string_view text)
{
    for (AdminKind kind : allAdminKinds)
        if (rawValue(kind) == text)
            return kind;
    return std::nullopt;
}

QString adminTitle(AdminKind kind)
{
    switch (kind) {
    case AdminKind::processes:
        return QCoreApplication::translate("AdminPages", "Processi");
    case AdminKind::users:
        return QCoreApplication::translate("AdminPages", "Utenti e ruoli");
    case AdminKind::databaseSizes:
        return QCoreApplication::translate("AdminPages", "Dimensioni database");
    case AdminKind::tableSizes:
        return QCoreApplication::translate("AdminPages", "Dimensioni tabelle");
    case AdminKind::variables:
        return QCoreApplication::translate("AdminPages", "Variabili");
    case AdminKind::status:
        return QCoreApplication::translate("AdminPages", "Stato server");
    }
    return {};
}

const std::optional<std::string> &adminStatement(const SQLAdminSupport &admin, AdminKind kind)
{
    switch (kind) {
    case AdminKind::processes:
        return admin.processList;
    case AdminKind::users:
        return admin.users;
    case AdminKind::databaseSizes:
        return admin.databaseSizes;
    case AdminKind::tableSizes:
        return admin.tableSizes;
    case AdminKind::variables:
        return admin.serverVariables;
    case AdminKind::status:
        return admin.serverStatus;
    }
    return admin.processList;
}

std::vector<AdminKind> availableAdminKinds(const SQLAdminSupport &admin)
{
    std::vector<AdminKind> kinds;
    for (AdminKind kind : allAdminKinds)
        if (adminStatement(admin, kind))
            kinds.push_back(kind);
    return kinds;
}

} // namespace pelmar::app
