// The server-administration pages an SQL window lists (processes, users and roles, sizes,
// variables, status): their stored names, titles and the statement of the engine behind each one.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/sql_session.h"

namespace pelmar::app {

enum class AdminKind { processes, users, databaseSizes, tableSizes, variables, status };
inline constexpr std::array<AdminKind, 6> allAdminKinds{AdminKind::processes,  AdminKind::users,
                                                        AdminKind::databaseSizes, AdminKind::tableSizes,
                                                        AdminKind::variables,  AdminKind::status};

// The page's stored name ("processes", "users", ...), as workspace tabs keep it.
std::string_view rawValue(AdminKind kind);
std::optional<AdminKind> adminKindFromRawValue(std::string_view text);
QString adminTitle(AdminKind kind);
const std::optional<std::string> &adminStatement(const SQLAdminSupport &admin, AdminKind kind);
// The pages whose statement the engine offers, in page order.
std::vector<AdminKind> availableAdminKinds(const SQLAdminSupport &admin);

} // namespace pelmar::app
